// The Win32 shell's message loop runs the OPC UA step as soon as the server's event is set
// or its timer is due, beside the 10 ms base tick, and only then (run by
// scripts/test-windows.sh): steps are counted by cause (the window's UaEventSteps against
// the host's steps); no time is checked. Prints one line per failed check; the exit code is
// the number of failures.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "server/core/main_window.h"
#include "server/runtime/zel_main.h"
#include "server/shell/win32_shell.h"
#include "tests/windows/check_count.h"

namespace {

// The OPC UA server as the window sees it: a manual-reset event plays a client's request
// (a step resets it, as uaclib's transport does) and the wait's timer is set by the case.
struct TFakeUaHost : TUaServerHost {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  int timeoutMs = -1;
  std::atomic<int> steps{0};
  ~TFakeUaHost() override { CloseHandle(event); }
  bool Start() override { return true; }
  void RunStep() override {
    ResetEvent(event);
    ++steps;
  }
  int ClientCount() override { return 0; }
  int Port() const override { return 0; }
  TWait Wait() override { return {int(reinterpret_cast<intptr_t>(event)), timeoutMs}; }
};

void RunCase(const char* name, bool request, int timeoutMs, bool wantEventSteps) {
  TZelMain main;
  TWin32Shell shell(main);
  Check(shell.Created(), std::string(name) + ": the window is made");
  if (!shell.Created()) return;
  TMainWindow w(main, shell);
  auto host = std::make_unique<TFakeUaHost>();
  TFakeUaHost& ua = *host;
  ua.timeoutMs = timeoutMs;
  w.Create(std::move(host));
  int64_t eventSteps = -1;
  std::thread driver([&] {
    auto read = [&] {
      int64_t n = 0;
      shell.RunOnMainAndWait([&] { n = w.UaEventSteps; });
      return n;
    };
    // The guard only keeps a broken case from hanging the run.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto waitSteps = [&](int n) {
      while (ua.steps < n && std::chrono::steady_clock::now() < guard) Sleep(1);
    };
    waitSteps(2);  // the first base tick started the server
    if (request) {
      // A request that a base tick happens to take first does not count: send again.
      while (read() == 0 && std::chrono::steady_clock::now() < guard) {
        const int before = ua.steps;
        SetEvent(ua.event);
        waitSteps(before + 1);
      }
    } else {
      waitSteps(ua.steps + 10);  // ten base ticks at least
      if (wantEventSteps)
        while (read() == 0 && std::chrono::steady_clock::now() < guard) waitSteps(ua.steps + 1);
    }
    eventSteps = read();
    shell.Post([&] { shell.Quit(); });
  });
  shell.Run(w);
  driver.join();
  Check((eventSteps > 0) == wantEventSteps,
        std::string(name) + ": steps outside the base tick " + std::to_string(eventSteps));
  Check(ua.steps >= 2, std::string(name) + ": the base tick ran the server");
}

}  // namespace

int main() {
  const struct {
    const char* name;
    bool request;   // the event is set
    int timeoutMs;  // the server's next timer (-1: none), sooner than the base tick
    bool eventSteps;
  } cases[] = {{"request", true, -1, true}, {"server timer", false, 3, true}, {"neither", false, -1, false}};
  for (const auto& c : cases) RunCase(c.name, c.request, c.timeoutMs, c.eventSteps);
  return CheckFailures();
}
