// The server main object: the server's configuration object (projects, login cache,
// retry lists), driven by the main window's base tick. It creates every project as a
// TOpcSPrj and runs the logins, the login retries and the data link's polling.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/config/cfg_file.h"
#include "server/runtime/opc_sprj.h"

inline constexpr int64_t kLoginRetryMs = 20000;
// How long the end of the process waits for its last writes to be answered. Below the
// manager's wait for a stopped server (10 s) and the service unit's stop time-out.
inline constexpr int64_t kFinalSendMs = 5000;

class TZelMain : public TOpcCfgFile {
 public:
  TZelMain();
  ~TZelMain() override;

  std::unique_ptr<TOpcPrj> NewPrj() override;
  // Logins at the first call, then the login answers that came, re-logins, retries
  // every 20 s, then the data link. Never waits on the network: logins travel on the
  // login workers. `now` is link-clock time (SteadyMs), as are TickNow and RetryDeadline.
  void RunTick(int64_t now);

  // The end of the process, in steps of the main loop (the main thread never waits on
  // the network): BeginFinalSend stops the reads and lets the queued writes go out at
  // once; FinalTick is the data link's step without logins, so only devices whose link
  // is up get them; FinalSendDone is true once no write is in flight and none waits for a
  // device whose link is up. EndFinalSend calls the end off (a COM client came back).
  void BeginFinalSend();
  void FinalTick(int64_t now);
  [[nodiscard]] bool FinalSendDone() const;
  void EndFinalSend();
  // What is left is logged as not delivered, one line per write; then the closing
  // status line with the count. Returns the number of writes given up here.
  [[nodiscard]] size_t GiveUpWrites();

  TOpcSPrj& SPrj(size_t i) { return static_cast<TOpcSPrj&>(*Prjs[i]); }
  size_t PrjCount() const { return Prjs.size(); }
  // Builds the runtime variables of every project (start-up, after the archive).
  void BuildRuntime();
  // Where the projects push values and ask for timed closes.
  void SetPush(TValuePush* push);
  void SetCloser(TCloseScheduler* closer);

  // One line per project, the status window's columns as text (display name, device
  // number, state, error, device name, counters).
  std::vector<std::string> StatusLines() const;
  std::string StatusLine(size_t i) const;
  // The projects whose NetState differs from `seen` (one entry per project, updated
  // here); all of them when the project count changed. What a status log of changes
  // needs, so that one project's change costs one line, not one per project.
  std::vector<size_t> StateChanges(std::vector<int>& seen) const;
  // One line per variable: device number, variable name, value ("%.15g"), "good"/"bad".
  // For operators and tests that need to see what the clients see.
  std::vector<std::string> ValueLines() const;
  // Lines after the projects' in the window channel's "status" answer (the MQTT edge
  // node's state); empty when none.
  std::function<std::vector<std::string>()> StatusExtra;

  int64_t TickNow = 0;
  int64_t RetryDeadline = 0;

 private:
  bool firstTick_ = true;
  TValuePush* push_ = nullptr;
  TCloseScheduler* closer_ = nullptr;
};

// The one server main object, created once at start and never replaced.
extern std::unique_ptr<TZelMain> gp_Main;
