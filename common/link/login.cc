/*
 * Builds the login request bodies, reads the login server's answer for each project and picks each
 * project's data-server URL. LoginBatch either reuses a recent, well-formed login-cache entry or
 * queues the project on the login workers, which are made on first use on the configuration
 * object. StepLogins later collects the finished logins and hands them to AttachLoggedIn, which
 * attaches those with a session to their data server and puts the rest on cfg.RetryList.
 * ParseLoginReply, ChooseDataUrl and UsableDataAddress check the answer together, so that only a
 * complete answer leaves a project with a URL.
 */
#include "common/link/login.h"

#include "common/config/app_paths.h"
#include "common/config/cfg_file.h"
#include "common/config/opc_prj.h"
#include "common/config/reg_cache.h"
#include "common/http/win_http_client.h"
#include "common/link/data_server.h"
#include "common/link/link_state.h"
#include "common/link/login_worker.h"
#include "common/log/link_texts.h"
#include "common/log/server_log.h"
#include "common/platform/clock.h"
#include "common/platform/text.h"
#include "common/settings/sys_config.h"

std::vector<std::string> SplitItems(std::string_view text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start < text.size()) {
    size_t p = text.find(kItemSeparator, start);
    if (p == std::string_view::npos) {
      items.emplace_back(text.substr(start));
      break;
    }
    // A text that starts with a separator gives an empty item 0, and two adjacent separators give
    // an empty item between them; only a trailing separator is absorbed, because start then equals
    // the size.
    items.emplace_back(text.substr(start, p - start));
    start = p + kItemSeparator.size();
  }
  return items;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\r' && c != '\n') continue;
    lines.emplace_back(text.substr(start, i - start));
    // Only CR LF is taken as one line end; "a\n\rb" gives "a", "" and "b", because LF CR counts as
    // two ends.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::string DoReg(TOpcPrj& prj) {
  SetNetState(prj, ncsIdle);
  if (TSysOP.LogWebR) LogWebRead(LogTag(prj, "[DoReg]"));
  // The body holds the password: it is never logged.
  return Format("ZEL=%s\nPASS=%s\nSSL=1\nEXINFO=1\nXINFO=1\nAPP=ZELOPC\nAPPVER=%d\nUID=%s", prj.Name.c_str(),
                prj.Password.c_str(), 300, g_UID.c_str());
}

void ChooseDataUrl(TOpcPrj& prj) {
  if (prj.ADDRS.empty() || (!prj.CustServer.empty() && prj.CustServer.find("https:") == std::string::npos))
    prj.DataUrl = "http://" + prj.ADDR;
  else
    prj.DataUrl = "https://" + prj.ADDRS;
  prj.NetState = ncsEnum;
  prj.ErrCode = nceNone;
}

void DevRegError(TOpcPrj& prj, int serverCode) {
  SetNetState(prj, ncsError);
  prj.ErrCode = MapServerCode(serverCode);
  if (TSysOP.LogWebErr)
    LogWebError(Format("[DevRegError]%s:%s,ErrorCode=%d", prj.DispName.c_str(), prj.Name.c_str(), prj.ErrCode));
}

bool UsableDataAddress(std::string_view hostPort) {
  std::string_view host = hostPort, port;
  // The last colon splits off the port, and at most five digits keep n within uint32_t; "h:0" and
  // "h:65536" fail. Without a colon the whole text is the host.
  if (size_t colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    uint32_t n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + uint32_t(c - '0');
    }
    if (n == 0 || n > 65535) return false;
  }
  if (host.empty() || host.size() > 255) return false;
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
          c == '_'))
      return false;
  return true;
}

static std::string KeyValue(const std::vector<std::string>& lines, std::string_view key) {
  // Index 0 is the status line and is skipped; the first line whose key matches wins, and the
  // value keeps any later '='.
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    size_t eq = l.find('=');
    if (eq != std::string::npos && SameText(std::string_view(l).substr(0, eq), key)) return l.substr(eq + 1);
  }
  return {};
}

bool ParseLoginReply(TOpcPrj& prj, std::vector<std::string> lines) {
  // Padding makes lines[1] exist: an empty answer becomes "ERROR", "17", and a lone "OK" becomes
  // "OK", "17", which then fails for lack of XINFO with code 5.
  if (lines.size() < 2) {
    if (lines.empty()) lines.emplace_back("ERROR");
    lines.emplace_back("17");
  }
  if (lines[0] != "OK") {
    auto code = TryDecimalToInt(lines[1]);
    DevRegError(prj, code ? *code : 17);
    return false;
  }
  std::string x = KeyValue(lines, "XINFO");
  if (x.empty()) {
    DevRegError(prj, 5);
    return false;
  }
  // Only the first comma-separated field of XINFO is checked; "ABC718x" matches at offset 3 and
  // fails with code 5, which maps to nceNotSupported.
  std::string first = x.substr(0, x.find(','));
  // Characters 4 to 6 (from 1) name device families without this function.
  if (first.size() >= 6 && (first.compare(3, 3, "718") == 0 || first.compare(3, 3, "748") == 0)) {
    DevRegError(prj, 5);
    return false;
  }
  prj.SID = KeyValue(lines, "SID");
  // The key is compared only up to '=', so looking up "ADDR" does not pick up the ADDRS line.
  prj.ADDRS = LowerCase(KeyValue(lines, "ADDRS"));
  prj.ADDR = LowerCase(KeyValue(lines, "ADDR"));
  ChooseDataUrl(prj);
  // An item cut short (no session, no data-server address, or half of one) is no login:
  // it would make a data server for a garbled address. It fails like an invalid answer.
  const std::string& url = prj.DataUrl;
  // DataUrl always starts with a scheme from ChooseDataUrl, so find returns a position and the
  // check sees only host and port; an empty ADDR gives an empty host and fails.
  if (prj.SID.empty() || !UsableDataAddress(std::string_view(url).substr(url.find("//") + 2))) {
    if (TSysOP.LogWebErr)
      LogWebError(Format("[DevRegError]%s:%s,BadLoginItem,DataUrl=%s", prj.DispName.c_str(), prj.Name.c_str(),
                         url.c_str()));
    // SetNetState runs first to empty SID, the addresses and DataUrl, so no half-filled login is
    // left; SetProjectError then sets ncsError and the link-clock error time.
    SetNetState(prj, ncsIdle);
    SetProjectError(prj, nceNetwork);
    prj.HttpCode = -int32_t(kWhErrInvalidServerResponse);
    return false;
  }
  return true;
}

std::string LoginServerOf(const TOpcPrj& prj) {
  return prj.CustServer.empty() ? std::string(kDefaultLoginServer) : prj.CustServer;
}

namespace {
// The configuration object's login workers, made on first use.
TLoginMgr& Logins(TOpcCfgFile& cfg) {
  // The worker manager is made once and kept until EndLogins resets it; later calls reuse it.
  if (!cfg.Logins)
    cfg.Logins = std::unique_ptr<TLoginMgr, void (*)(TLoginMgr*)>(new TLoginMgr(cfg), [](TLoginMgr* m) { delete m; });
  return *cfg.Logins;
}
}  // namespace

void LoginBatch(TOpcCfgFile& cfg, const std::vector<TOpcPrj*>& projects, bool initial) {
  // An entry is reused only if it is at most kLoginCacheReuseMs old: at SteadyMs() 1,000,000 the
  // limit is 580,000.
  const int64_t limit = SteadyMs() - kLoginCacheReuseMs;
  bool queued = false;
  for (TOpcPrj* p : projects) {
    if (LoginPending(cfg, *p)) continue;
    const TRegCacheItem* item = cfg.RegCache.Find(p->Name);
    // A damaged cache line with an unusable address is no reusable login either.
    if (item && item->Time >= limit && !item->SID.empty() && UsableDataAddress(item->ADDR) &&
        (item->ADDRS.empty() || UsableDataAddress(item->ADDRS))) {
      p->SID = item->SID;
      p->ADDR = item->ADDR;
      p->ADDRS = item->ADDRS;
      p->RegTime = item->Time;
      ChooseDataUrl(*p);
    } else {
      Logins(cfg).Queue(*p, initial);
      queued = true;
    }
  }
  // Send runs once after the whole loop, so each server's pieces fill up to 50 projects before a
  // POST starts.
  if (queued) Logins(cfg).Send();
}

int StepLogins(TOpcCfgFile& cfg) {
  if (!cfg.Logins) return 0;
  TLoginMgr::TEnded ended = cfg.Logins->Step();
  if (ended.all.empty()) return 0;
  AttachLoggedIn(cfg, ended.all);
  std::vector<TOpcPrj*> failed;
  // Only projects from an initial batch that ended without a session are named in the start-up
  // error line.
  for (TOpcPrj* p : ended.initial)
    if (p->SID.empty()) failed.push_back(p);
  if (!failed.empty() && TSysOP.LogWebErr) LogSys("InitRegError:ZEL=[" + ProjectListText(failed) + "]");
  return int(ended.all.size());
}

bool LoginPending(const TOpcCfgFile& cfg, const TOpcPrj& prj) { return cfg.Logins && cfg.Logins->Pending(prj); }

bool AnyLoginPending(const TOpcCfgFile& cfg) { return cfg.Logins && cfg.Logins->AnyPending(); }

void EndLogins(TOpcCfgFile& cfg) { cfg.Logins.reset(); }

void SetLoginDoneHook(TOpcCfgFile& cfg, std::function<void()> hook) { Logins(cfg).SetDoneHook(std::move(hook)); }

int AttachLoggedIn(TOpcCfgFile& cfg, const std::vector<TOpcPrj*>& projects) {
  int attached = 0;
  std::vector<TOpcPrj*> retry;
  for (TOpcPrj* p : projects) {
    // A project whose login is still travelling is skipped here; StepLogins attaches it once its
    // answer has been applied.
    if (LoginPending(cfg, *p)) continue;
    // A project its data server refuses (display name taken) waits for the retry too.
    if (!p->SID.empty() && g_DataServerMgr && g_DataServerMgr->AddProject(*p)) {
      ++attached;
    } else {
      retry.push_back(p);
    }
  }
  // A project already waiting on RetryList is not added a second time.
  AppendUnique(cfg.RetryList, retry);
  return attached;
}
