/*
 * Runs the server's projects from the main loop's base tick. Projects made here receive this
 * object's push and close targets. RunTick starts every project's login on its first call with
 * projects; later calls handle the login answers that came, re-logins, timed retries, each
 * project's own tick and then the data link's step. The end of the process reuses the data link's
 * step without logins until queued writes are answered or given up. The status helpers turn the
 * project list into text lines for the status window and the log.
 */
#include "server/runtime/zel_main.h"

#include "common/link/data_server.h"
#include "common/link/link_state.h"
#include "common/link/login.h"
#include "common/log/link_texts.h"
#include "common/log/server_log.h"
#include "common/settings/sys_config.h"

std::unique_ptr<TZelMain> gp_Main;

TZelMain::TZelMain() = default;

TZelMain::~TZelMain() {
  // The data servers refer to our projects: they stop before the projects go.
  if (g_DataServerMgr) g_DataServerMgr->Clear();
  EndLogins(*this);
}

std::unique_ptr<TOpcPrj> TZelMain::NewPrj() {
  auto p = std::make_unique<TOpcSPrj>();
  // Projects made here belong to this object even before LoadPrjFile adopts them: the
  // data link files them in our RetryList and ReLoginList through this pointer.
  p->Owner = this;
  // A project made before SetPush or SetCloser gets null here; the setters also update the
  // projects already in Prjs, so either order ends with the same targets.
  p->Push = push_;
  p->Closer = closer_;
  return p;
}

void TZelMain::SetPush(TValuePush* push) {
  push_ = push;
  for (size_t i = 0; i < PrjCount(); ++i) SPrj(i).Push = push;
}

void TZelMain::SetCloser(TCloseScheduler* closer) {
  closer_ = closer;
  for (size_t i = 0; i < PrjCount(); ++i) SPrj(i).Closer = closer;
}

void TZelMain::BuildRuntime() {
  for (size_t i = 0; i < PrjCount(); ++i) {
    TOpcSPrj& p = SPrj(i);
    // Each build starts the project idle with no OPC UA folder, so a rebuild does not keep the
    // link state or folder of an earlier one.
    p.NetState = ncsIdle;
    p.UaFolder = 0;
    p.BuildVars();
  }
}

void TZelMain::RunTick(int64_t now) {
  // With no projects, firstTick_ stays set, so the first call that finds projects does the
  // start-up.
  if (Prjs.empty()) return;
  std::vector<TOpcPrj*> all;
  if (firstTick_) {
    firstTick_ = false;
    TickNow = now;
    // A RetryDeadline of 0 means no retry wait is running.
    RetryDeadline = 0;
    for (auto& p : Prjs) {
      p->RunStart = TickNow;
      p->LinkMode = lmRun;
      all.push_back(p.get());
    }
    // Logins from fresh cache entries attach now; the others travel on the login
    // workers and attach when their answers come (StepLogins).
    LoginBatch(*this, all, /*initial=*/true);
    AttachLoggedIn(*this, all);
    if (!RetryList.empty() && TSysOP.LogWebErr) LogSys("InitRegError:ZEL=[" + ProjectListText(RetryList) + "]");
    return;
  }
  TickNow = now;
  (void)StepLogins(*this);
  // Projects the data link filed for a new login are logged in at once. The list is swapped out
  // first, so a project filed again during the batch lands in the fresh list for a later tick.
  if (!ReLoginList.empty()) {
    if (TSysOP.LogWebErr) LogSys("ReReg:ZEL=[" + ProjectListText(ReLoginList) + "]");
    std::vector<TOpcPrj*> list;
    list.swap(ReLoginList);
    LoginBatch(*this, list);
    AttachLoggedIn(*this, list);
  }
  if (!RetryList.empty()) {
    // For example, if failures are first seen at TickNow 1000, the deadline becomes 21000, and the
    // first tick at or after 21000 retries the whole list.
    if (RetryDeadline == 0) {
      RetryDeadline = TickNow + kLoginRetryMs;
    } else if (TickNow >= RetryDeadline) {
      RetryDeadline = 0;
      if (TSysOP.LogWebErr) LogSys("ErrorRetryReg:ZEL=[" + ProjectListText(RetryList) + "]");
      std::vector<TOpcPrj*> list;
      list.swap(RetryList);
      LoginBatch(*this, list);
      AttachLoggedIn(*this, list);
    }
  }
  // Once the list is empty, a running wait is dropped, so the next failure waits a full
  // kLoginRetryMs again.
  if (RetryList.empty()) RetryDeadline = 0;
  for (size_t i = 0; i < PrjCount(); ++i) SPrj(i).OnTick();
  if (g_DataServerMgr) g_DataServerMgr->Step(TickNow);
}

void TZelMain::BeginFinalSend() {
  if (g_DataServerMgr) g_DataServerMgr->SetFinalSend(true);
}

void TZelMain::EndFinalSend() {
  if (g_DataServerMgr) g_DataServerMgr->SetFinalSend(false);
}

void TZelMain::FinalTick(int64_t now) {
  TickNow = now;
  if (g_DataServerMgr) g_DataServerMgr->Step(now);
}

// A link counts as up only in the start or running state while the data server manager has the
// project attached; with no manager, no link is up.
static bool LinkUp(TOpcSPrj& p) {
  return (p.NetState == ncsStartRW || p.NetState == ncsRunning) && g_DataServerMgr && g_DataServerMgr->Attached(p);
}

bool TZelMain::FinalSendDone() const {
  for (size_t i = 0; i < PrjCount(); ++i) {
    TOpcSPrj& p = static_cast<TOpcSPrj&>(*Prjs[i]);
    // Writes waiting for a device whose link is down do not hold up the end, because FinalTick
    // runs no logins that could bring that link up.
    if (!p.SentQ.empty() || (!p.WriteQ.empty() && LinkUp(p))) return false;
  }
  return true;
}

size_t TZelMain::GiveUpWrites() {
  size_t n = 0;
  int64_t all = 0;
  for (size_t i = 0; i < PrjCount(); ++i) {
    TOpcSPrj& p = SPrj(i);
    // In flight or for a device whose link is up: the answer did not come in time.
    n += p.SentQ.size() + p.WriteQ.size();
    p.GiveUpWrites(!p.SentQ.empty() || LinkUp(p) ? "NoAnswer" : "NoLink");
    // The logged total is each project's NotDelivered counter, which can differ from the count
    // returned.
    all += p.NotDelivered;
  }
  LogSys("[Status]WritesNotDelivered=" + std::to_string(all));
  return n;
}

std::vector<std::string> TZelMain::StatusLines() const {
  std::vector<std::string> out;
  out.reserve(Prjs.size());
  for (size_t i = 0; i < Prjs.size(); ++i) out.push_back(StatusLine(i));
  return out;
}

std::string TZelMain::StatusLine(size_t i) const {
  const auto& p = static_cast<const TOpcSPrj&>(*Prjs[i]);
  int good = 0;
  for (const auto& v : p.Vars) good += IsGood(*v) ? 1 : 0;
  // The error column is empty when ErrCode is 0, so every line keeps the same number of
  // tab-separated columns.
  std::string line = p.DispName + "\t" + p.Name + "\t" + StateText(p.NetState) + "\t" +
                     (p.ErrCode ? ErrText(p.ErrCode, p.HttpCode) : std::string()) + "\t" + p.DevName + "\t" +
                     "Vars=" + std::to_string(p.Vars.size()) + ",Good=" + std::to_string(good);
  std::vector<std::string> counters;
  p.AppendStatusLines(counters);
  for (const auto& c : counters) line += "," + c;
  return line;
}

std::vector<size_t> TZelMain::StateChanges(std::vector<int>& seen) const {
  std::vector<size_t> out;
  // Example: on the first call with three projects, seen is empty, so all three indexes come back
  // and seen becomes their three states. On a later call where only project 1 changed, only index
  // 1 comes back.
  const bool all = seen.size() != Prjs.size();
  seen.resize(Prjs.size(), -1);
  for (size_t i = 0; i < Prjs.size(); ++i) {
    const int s = Prjs[i]->NetState;
    if (all || s != seen[i]) out.push_back(i);
    seen[i] = s;
  }
  return out;
}

std::vector<std::string> TZelMain::ValueLines() const {
  std::vector<std::string> out;
  for (const auto& up : Prjs) {
    const auto& p = static_cast<const TOpcSPrj&>(*up);
    for (const auto& v : p.Vars)
      out.push_back(p.Name + "\t" + v->Name + "\t" + FormatWriteValue(v->Value) + "\t" + (IsGood(*v) ? "good" : "bad"));
  }
  return out;
}
