// Logins off the main thread: one worker per login server carries the POST of one
// login batch (at most kLoginsPerPost bodies) at a time, so a login server that is slow
// or silent holds back only the projects that log in there, never the main thread.
//
// Threads and hand-over (the same phases as a data server's reader and writer):
//   main thread, Busy == 0      TLoginMgr::Queue/Step build the body of the next batch
//                               (DoReg of each project) and call Start: the body is
//                               handed over, Busy = 1 (release), the event is signalled;
//   worker, after the signal    posts the body to server + "/exlog2", writes Result and
//                               Answer, resets its event, then Done = 1 (release) and
//                               calls the done hook (the owner's wake-up);
//   main thread, Done == 1      (acquire) TLoginMgr::Step applies the answer to the
//                               batch's projects, then Reset clears Done and Busy.
// The worker never sees a project: the batch's projects (with the number, password and
// server each was sent with) stay on the main thread, and an answer is applied only to a
// project that is still in its configuration object with those same values, so a
// project removed or edited while its login travels is never touched by that answer.
// Only the session (thread-safe) and the log sender are used by both sides at once.
//
// Ending: ~TLoginMgr cancels the session first (a transfer in progress ends within about
// a second, whatever its time-outs), then ends and joins every worker.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class NxWinHTTP;
class TOpcCfgFile;
class TOpcPrj;

class TLoginThread {
 public:
  // onDone (may be empty) is called on the worker after each batch is done.
  TLoginThread(NxWinHTTP& session, std::string server, std::function<void()> onDone);
  ~TLoginThread();  // asks the thread to end, wakes it and joins it
  TLoginThread(const TLoginThread&) = delete;
  TLoginThread& operator=(const TLoginThread&) = delete;

  // Main thread, while !IsBusy().
  void Start(std::string body);
  void Reset();
  bool IsBusy() const { return busy_.load(std::memory_order_acquire); }
  bool IsDone() const { return done_.load(std::memory_order_acquire); }
  const std::string& Server() const { return server_; }

  // Written by the worker while busy and not done, read by the main thread once done:
  // the request's result (HTTP status, or minus an error code) and the answer body.
  int32_t Result = 0;
  std::string Answer;

 private:
  void Run();

  NxWinHTTP& session_;
  const std::string server_;
  const std::function<void()> onDone_;
  std::string body_;  // handed over by Start
  std::atomic<bool> busy_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> terminate_{false};
  std::mutex eventMutex_;  // manual-reset event
  std::condition_variable eventCv_;
  bool signalled_ = false;  // guarded by eventMutex_
  std::thread thread_;
};

// The logins of one configuration object, grouped by login server (CustServer, or the
// default server when empty): each group goes only to its own server. Main thread only.
class TLoginMgr {
 public:
  explicit TLoginMgr(TOpcCfgFile& cfg);
  ~TLoginMgr();
  TLoginMgr(const TLoginMgr&) = delete;
  TLoginMgr& operator=(const TLoginMgr&) = delete;

  // Resets the project (DoReg) and queues its login at its server; Send puts it on its
  // way. `initial` marks the logins of the start, whose failures are logged as
  // "InitRegError" when their answers come. A project whose login is queued or
  // travelling already is left alone.
  void Queue(TOpcPrj& prj, bool initial);
  // Every idle server with queued logins gets its next batch.
  void Send();
  struct TEnded {
    std::vector<TOpcPrj*> all;      // logged in or failed, each still in the configuration
    std::vector<TOpcPrj*> initial;  // those of them queued as initial
  };
  // Applies the answers that came, then sends the next batches.
  [[nodiscard]] TEnded Step();
  [[nodiscard]] bool Pending(const TOpcPrj& prj) const;
  [[nodiscard]] bool AnyPending() const { return !pending_.empty(); }
  // Called on a worker thread whenever a login batch is done, so the owner can apply it
  // at once rather than at its next tick. Set before the first Queue.
  void SetDoneHook(std::function<void()> hook) { onDone_ = std::move(hook); }

 private:
  struct TEntry {
    TOpcPrj* prj = nullptr;  // not owning; checked against the configuration before use
    std::string name, password, body;
    bool initial = false;
  };
  struct TServer {
    std::unique_ptr<TLoginThread> thread;
    std::deque<TEntry> queue;     // waiting for the next batch
    std::vector<TEntry> batch;    // travelling with the worker
  };
  void SendNext(TServer& s);
  void Apply(const std::string& server, TServer& s, TEnded& ended);

  TOpcCfgFile& cfg_;
  std::function<void()> onDone_;
  std::set<const TOpcPrj*> pending_;  // queued or travelling
  // Declared last: the workers end before the session and the queues go.
  std::unique_ptr<NxWinHTTP> session_;
  std::map<std::string, TServer> servers_;  // by login server, letter case significant
};
