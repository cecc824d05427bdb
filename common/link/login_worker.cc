#include "common/link/login_worker.h"

#include <pthread.h>

#include <algorithm>
#include <unordered_set>

#include "common/config/cfg_file.h"
#include "common/config/opc_prj.h"
#include "common/http/win_http_client.h"
#include "common/link/link_state.h"
#include "common/link/login.h"
#include "common/log/link_texts.h"
#include "common/log/server_log.h"
#include "common/platform/clock.h"
#include "common/platform/text.h"
#include "common/settings/sys_config.h"

// ---------------------------------------------------------------------------------------
// TLoginThread

TLoginThread::TLoginThread(NxWinHTTP& session, std::string server, std::function<void()> onDone)
    : session_(session), server_(std::move(server)), onDone_(std::move(onDone)) {
  thread_ = std::thread([this] { Run(); });
  pthread_setname_np(thread_.native_handle(), "ZelLogin");
}

TLoginThread::~TLoginThread() {
  terminate_.store(true, std::memory_order_release);
  {
    std::lock_guard lock(eventMutex_);
    signalled_ = true;
  }
  eventCv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TLoginThread::Start(std::string body) {
  body_ = std::move(body);
  Result = 0;
  Answer.clear();
  busy_.store(true, std::memory_order_release);
  {
    std::lock_guard lock(eventMutex_);
    signalled_ = true;
  }
  eventCv_.notify_one();
}

void TLoginThread::Reset() {
  body_.clear();
  Answer.clear();
  Result = 0;
  done_.store(false, std::memory_order_relaxed);
  busy_.store(false, std::memory_order_release);
}

void TLoginThread::Run() {
  for (;;) {
    {
      std::unique_lock lock(eventMutex_);
      // An end asked for while a batch ran finds the event reset: it is looked at too.
      eventCv_.wait(lock, [this] { return signalled_ || terminate_.load(std::memory_order_acquire); });
    }
    if (terminate_.load(std::memory_order_acquire)) return;
    TwhParsedURL url(server_ + kLoginPath);
    if (!url.Valid()) {
      Result = -int32_t(url.Error());  // the parser has logged the rejected URL already
    } else {
      TwhConnect conn(session_, url);
      Result = PostText(session_, conn, url, body_, "text/plain", Answer);
    }
    {
      std::lock_guard lock(eventMutex_);
      signalled_ = false;
    }
    done_.store(true, std::memory_order_release);
    if (onDone_) onDone_();
  }
}

// ---------------------------------------------------------------------------------------
// TLoginMgr

TLoginMgr::TLoginMgr(TOpcCfgFile& cfg) : cfg_(cfg), session_(std::make_unique<NxWinHTTP>("ZelHTTP", false)) {}

TLoginMgr::~TLoginMgr() {
  // Transfers in progress end now rather than at their time-outs; then the workers go.
  session_->Cancel();
  servers_.clear();
}

void TLoginMgr::Queue(TOpcPrj& prj, bool initial) {
  if (!pending_.insert(&prj).second) return;
  const std::string server = LoginServerOf(prj);
  TServer& s = servers_[server];
  if (!s.thread)
    s.thread = std::make_unique<TLoginThread>(*session_, server, [this] {
      if (onDone_) onDone_();
    });
  std::string body = DoReg(prj);
  s.queue.push_back(TEntry{&prj, prj.Name, prj.Password, std::move(body), initial});
}

void TLoginMgr::SendNext(TServer& s) {
  if (s.thread->IsBusy() || s.queue.empty()) return;
  std::string body;
  while (!s.queue.empty() && s.batch.size() < size_t(kLoginsPerPost)) {
    body += s.queue.front().body;
    body += kItemSeparator;
    s.batch.push_back(std::move(s.queue.front()));
    s.queue.pop_front();
  }
  s.thread->Start(std::move(body));
}

void TLoginMgr::Send() {
  for (auto& [server, s] : servers_) SendNext(s);
}

void TLoginMgr::Apply(const std::string& server, TServer& s, TEnded& ended) {
  TLoginThread& t = *s.thread;
  // Only projects still in the configuration, with the number, password and server they
  // were sent with, take the answer; the others left or changed meanwhile.
  std::unordered_set<const TOpcPrj*> live;
  for (const auto& p : cfg_.Prjs) live.insert(p.get());
  std::vector<TOpcPrj*> to(s.batch.size(), nullptr);
  for (size_t i = 0; i < s.batch.size(); ++i) {
    const TEntry& e = s.batch[i];
    pending_.erase(e.prj);
    if (live.count(e.prj) && e.prj->Name == e.name && e.prj->Password == e.password &&
        LoginServerOf(*e.prj) == server)
      to[i] = e.prj;
  }
  if (t.Result != 200) {
    for (TOpcPrj* p : to) {
      if (!p) continue;
      p->HttpCode = t.Result;
      SetProjectError(*p, nceNetwork);
    }
  } else {
    std::vector<std::string> items = SplitItems(t.Answer);
    // A batch whose status item is not "OK" answers for none of its projects: they stay
    // idle without a session and go to the retry list, like projects without an item.
    if (items.empty() || Trim(items[0]) != "OK") {
      if (TSysOP.LogWebErr)
        LogWebError("[LoginBatch]" + server + ",status=" + (items.empty() ? std::string() : Trim(items[0])));
    } else {
      for (size_t n = 0; n + 1 < items.size() && n < to.size(); ++n) {
        if (!to[n]) continue;
        to[n]->HttpCode = 0;
        if (ParseLoginReply(*to[n], SplitLines(items[n + 1]))) to[n]->RegTime = SteadyMs();
      }
    }
  }
  for (size_t i = 0; i < to.size(); ++i) {
    if (!to[i]) continue;
    ended.all.push_back(to[i]);
    if (s.batch[i].initial) ended.initial.push_back(to[i]);
  }
  s.batch.clear();
  t.Reset();
}

TLoginMgr::TEnded TLoginMgr::Step() {
  TEnded ended;
  for (auto& [server, s] : servers_)
    if (s.thread->IsDone()) Apply(server, s, ended);
  Send();
  // A server without logins to carry goes with its worker (a typing error in one
  // project's server does not keep a thread for good).
  std::erase_if(servers_, [](const auto& entry) {
    const TServer& s = entry.second;
    return s.queue.empty() && !s.thread->IsBusy();
  });
  return ended;
}

bool TLoginMgr::Pending(const TOpcPrj& prj) const { return pending_.count(&prj) != 0; }
