/*
 * Drives the server without a window. One thread polls an eventfd for posted tasks and tick
 * requests, a signalfd for SIGTERM and SIGINT, the window channel's descriptors and the OPC UA
 * server's descriptor. Between polls it fires the window's base, scan and client-count timers, and
 * the second timer while it is enabled. Other threads hand work to this thread through Post or
 * RunOnMainAndWait: they queue under a mutex, then write the eventfd to wake the poll. Texts go to
 * stderr and the system log, and each handler runs inside Guarded.
 */
#include "server/shell/headless_shell.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <future>

#include "common/log/server_log.h"
#include "common/platform/clock.h"
#include "server/runtime/zel_main.h"

// The close callback reaches window_, which Run sets, and uses the same close code as a signal.
// The view callback reports the texts last shown.
THeadlessShell::THeadlessShell()
    : channel_([this] { Guarded(*window_, [this] { window_->RequestClose(2); }); },
               [this] { return TWindowView{"headless", lastMessage_, lastLabel_[0], lastLabel_[1], lastStatus_}; }) {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Run reads SIGTERM and SIGINT as records from this descriptor. It is non-blocking, so the loop
  // that drains it ends when none are left.
  signalFd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  // RunOnMainAndWait treats the constructing thread as the loop's thread.
  mainId_ = std::this_thread::get_id();
}

THeadlessShell::~THeadlessShell() {
  if (signalFd_ >= 0) close(signalFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

void THeadlessShell::Say(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  LogSys(text);
}

void THeadlessShell::SetMessageLabel(const std::string& text) {
  lastMessage_ = text;
  Say(text);
}
void THeadlessShell::SetStatusText(const std::string& text) {
  lastStatus_ = text;
  Say(text);
}
void THeadlessShell::SetClientLabel(bool ua, const std::string& text) {
  // The same text is not repeated, so a label set again on every tick adds no output. The bool
  // selects one of the two stored labels.
  if (lastLabel_[ua] == text) return;
  lastLabel_[ua] = text;
  Say(text);
}

void THeadlessShell::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  // The write adds to the eventfd counter, and one read in Run resets it. Several posts before the
  // loop wakes therefore cost one wake, and RunPosted takes them all.
  uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

void THeadlessShell::RequestBaseTick() {
  tickRequested_.store(true, std::memory_order_relaxed);
  uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}


void THeadlessShell::RunOnMainAndWait(const std::function<void()>& task) {
  // On the loop thread the task runs directly, because posting it and waiting would wait on the
  // loop that is blocked here.
  if (std::this_thread::get_id() == mainId_) {
    task();
    return;
  }
  PostAndWait([this](std::function<void()> t) { Post(std::move(t)); }, task);
}

void THeadlessShell::RunPosted() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    // The queue is taken under the lock and run outside it, so a task can Post again; those tasks
    // run in a later batch.
    batch.swap(tasks_);
  }
  for (auto& t : batch) t();
}

void THeadlessShell::Guarded(TMainWindow& w, const std::function<void()>& f) {
  // No exception leaves a handler: it takes the window's exception path instead.
  try {
    f();
  } catch (const std::exception& e) {
    w.OnException(e.what());
  } catch (...) {
    w.OnException("unknown exception");
  }
}

void THeadlessShell::LogStatusChanges() {
  if (!gp_Main) return;
  // Only the projects that changed: at start-up and at a re-login of thousands of
  // devices, a line for every project at every change was the main thread's largest cost.
  for (size_t i : gp_Main->StateChanges(lastStates_)) LogSys("[Status]" + gp_Main->StatusLine(i));
}

void THeadlessShell::Run(TMainWindow& w) {
  window_ = &w;
  struct TTimer {
    int64_t period;
    int64_t next;
  };
  const int64_t start = MonotonicMs();
  // The base timer is due at once and every 10 ms; the others are first due one period after
  // start.
  TTimer base{10, start}, scan{200, start + 200}, count{500, start + 500}, second{1000, start + 1000};
  bool secondWasOn = false;
  LogStatusChanges();
  while (!quit_) {
    int64_t now = MonotonicMs();
    // Enabling the second timer makes its first tick a full second from that moment, not one left
    // over from earlier.
    if (secondTimer_ && !secondWasOn) second.next = now + 1000;  // a timer starts anew when enabled
    secondWasOn = secondTimer_;
    if (now >= base.next) {
      base.next = now + base.period;
      Guarded(w, [&] { w.BaseTick(SteadyMs()); });
      LogStatusChanges();
    }
    if (!quit_ && now >= scan.next) {
      // If the loop falls more than one period behind, the timer restarts from now instead of
      // firing repeatedly. For example, with next at 1200 and now at 1450, next becomes 1400,
      // which is not after 1450, so it becomes 1650.
      scan.next += scan.period;
      if (scan.next <= now) scan.next = now + scan.period;
      Guarded(w, [&] { w.ScanTick(); });
    }
    if (!quit_ && now >= count.next) {
      count.next += count.period;
      if (count.next <= now) count.next = now + count.period;
      Guarded(w, [&] { w.ClientCountTick(); });
    }
    if (!quit_ && secondTimer_ && now >= second.next) {
      second.next += second.period;
      if (second.next <= now) second.next = now + second.period;
      Guarded(w, [&] { w.SecondTick(); });
    }
    if (quit_) break;

    int64_t wake = std::min({base.next, scan.next, count.next});
    if (secondTimer_) wake = std::min(wake, second.next);
    // The OPC UA server's requests and timers are served as they come, between ticks.
    TUaServerHost::TWait ua = w.UaWait();
    const int64_t uaDue = ua.timeoutMs >= 0 ? MonotonicMs() + ua.timeoutMs : INT64_MAX;
    wake = std::min(wake, uaDue);
    // A timer already due gives a timeout of 0, so the poll only checks the descriptors.
    int timeout = int(std::max<int64_t>(0, wake - MonotonicMs()));
    // Index 0 is the wake descriptor and index 1 is the signal descriptor. The channel appends its
    // own descriptors (Handle is told they start at 2), and the OPC UA descriptor goes last at
    // uaIndex.
    std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}, {signalFd_, POLLIN, 0}};
    channel_.AddPollFds(fds);
    const size_t uaIndex = fds.size();
    if (ua.fd >= 0) fds.push_back({ua.fd, POLLIN, 0});
    int r = poll(fds.data(), fds.size(), timeout);
    // OPC UA work is due when its descriptor is readable or when its timeout has passed, even if
    // the poll timed out.
    bool uaReady = (ua.fd >= 0 && r > 0 && fds[uaIndex].revents) || MonotonicMs() >= uaDue;
    if (uaReady && !quit_) Guarded(w, [&] { w.UaEvent(); });
    // On a timeout or a poll error, only the timers and the OPC UA work above ran in this pass.
    if (r <= 0) continue;
    if (fds[0].revents) {
      uint64_t v;
      (void)!read(wakeFd_, &v, sizeof v);
      Guarded(w, [&] { RunPosted(); });
      // A requested base tick is made due now, so it runs at the next pass of the loop.
      if (tickRequested_.exchange(false, std::memory_order_relaxed)) base.next = MonotonicMs();
    }
    if (fds[1].revents) {
      signalfd_siginfo si;
      // Every pending signal record is drained, so several signals lead to a single close request.
      while (read(signalFd_, &si, sizeof si) == ssize_t(sizeof si)) {
      }
      LogSys("Signal_SysClose");
      Guarded(w, [&] { w.RequestClose(2); });
    }
    channel_.Handle(fds, 2);
  }
  RunPosted();  // nobody waits forever on a task posted before the end
}
