// Waits for the logins a test started: applies their answers (StepLogins, which also
// attaches the projects) until none is on its way. The data servers are not stepped.
#pragma once
#include <chrono>
#include <thread>

#include "common/config/cfg_file.h"
#include "common/link/login.h"
#include "common/platform/clock.h"

[[nodiscard]] inline bool FinishLogins(TOpcCfgFile& cfg, int ms = 20000) {
  const int64_t until = MonotonicMs() + ms;
  while (AnyLoginPending(cfg)) {
    if (MonotonicMs() >= until) return false;
    (void)StepLogins(cfg);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
