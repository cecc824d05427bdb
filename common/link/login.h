// Device login through the login server ("/exlog2"), batched 50 projects per POST, with
// reuse of fresh sessions from the login cache. The POSTs travel on the login workers
// (login_worker.h); the main thread starts logins and applies their answers.
//
// Request body: per project "ZEL=<Name>\nPASS=<Password>\nSSL=1\nEXINFO=1\nXINFO=1\n
// APP=ZELOPC\nAPPVER=300\nUID=<g_UID>", each followed by kItemSeparator.
// Answer: items split at kItemSeparator; item 0 the batch status "OK", then one item per
// project: "OK" and KEY=value lines (XINFO, SID, ADDRS, ADDR), or a failure line and the
// server result code.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class TOpcPrj;
class TOpcCfgFile;

inline constexpr std::string_view kItemSeparator = "\r\n<[{#}]>\r\n";
inline constexpr const char* kLoginPath = "/exlog2";
inline constexpr const char* kDefaultLoginServer = "https://login.zelcloud.example:7443";
inline constexpr int kLoginsPerPost = 50;
inline constexpr int64_t kLoginCacheReuseMs = 420000;

// The login body of one project; also resets the project to ncsIdle without a session.
std::string DoReg(TOpcPrj& prj);
// The project's login server: its CustServer, or the default server when that is empty.
std::string LoginServerOf(const TOpcPrj& prj);
// Starts the logins of the projects: a fresh login-cache entry is used at once (the
// project is in ncsEnum when this returns); the others are reset (DoReg) and sent, in
// pieces of 50, each piece only to its projects' own login server. Their answers are
// applied by StepLogins. `initial` marks the logins of the start ("InitRegError").
void LoginBatch(TOpcCfgFile& cfg, const std::vector<TOpcPrj*>& projects, bool initial = false);
// Applies the login answers that came and attaches the projects they logged in (the
// others go to the retry list, as AttachLoggedIn does); sends the next pieces. Main
// thread, from the owner's tick. The number of projects whose login ended.
int StepLogins(TOpcCfgFile& cfg);
// The project's login is queued or travelling.
[[nodiscard]] bool LoginPending(const TOpcCfgFile& cfg, const TOpcPrj& prj);
[[nodiscard]] bool AnyLoginPending(const TOpcCfgFile& cfg);
// Ends the login workers (a transfer in progress is cancelled); later logins start new
// ones. Before whatever the done hook refers to goes.
void EndLogins(TOpcCfgFile& cfg);
// Called on a login worker whenever a login batch is done (the owner's wake-up).
void SetLoginDoneHook(TOpcCfgFile& cfg, std::function<void()> hook);
bool ParseLoginReply(TOpcPrj& prj, std::vector<std::string> lines);
void DevRegError(TOpcPrj& prj, int serverCode);
void ChooseDataUrl(TOpcPrj& prj);
// "host[:port]" with a host of letters, digits, '.', '-', '_' and a port 1..65535.
bool UsableDataAddress(std::string_view hostPort);
// Projects with a session go to their data server; the others, and those their data
// server refuses, to cfg.RetryList. Projects whose login is still pending are left for
// StepLogins.
int AttachLoggedIn(TOpcCfgFile& cfg, const std::vector<TOpcPrj*>& projects);

// Splits a text at the item separator; a separator at the very end gives no empty item.
std::vector<std::string> SplitItems(std::string_view text);
// Lines ended by CR LF, a lone CR or a lone LF; no empty line after a final line end.
std::vector<std::string> SplitLines(std::string_view text);
