// The edge node's MQTT connection: one worker thread owns the libmosquitto client (its
// socket, keep-alive, reconnects with back-off over the brokers in fail-over order) and
// encodes and publishes what the main thread hands over.
//
// Threads and hand-over:
//   outgoing, by phases (no lock), as the data servers' batches:
//     main thread, !IsBusy()   fills Batch (messages for connection Generation()), then
//                              StartBatch: busy = 1 (release) and wakes the worker;
//     worker, after the wake   publishes the batch if its connection is still that one
//                              (else drops it), waits until the socket took every byte,
//                              then done = 1 (release);
//     main thread, IsDone()    (acquire) ResetBatch clears done and busy.
//   So at most one batch is in flight; whatever changes meanwhile waits on the main
//   thread as the newest values only (see TMqttEdge), which bounds a slow broker's backlog.
//   incoming: the worker queues NCMD, DCMD and STATE messages (bounded, mutex) and calls
//     onEvent; the main thread takes them with TakeInbound.
//   Generation() and BdSeq(): the worker sets BdSeq before a connection attempt and
//     raises Generation (release) when the broker acknowledged it and the subscriptions
//     went out; the main thread births anew whenever Generation changed.
//   Status(): a copy under a mutex, any thread.
// The main thread never waits here: the constructor starts the thread, the destructor
// ends it (NDEATH, then disconnect, at most about a second).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/mqtt/mqtt_settings.h"
#include "server/mqtt/sparkplug.h"

struct mosquitto;

struct TMqttOut {
  std::string Topic;
  TSpPayload Payload;
  int Qos = 0;
};

struct TMqttIn {
  std::string Topic;
  std::string Payload;
};

struct TMqttStatus {
  std::string State;  // "connecting", "connected", "waiting" (back-off), "stopped"
  std::string Broker;
  std::string LastError;
  uint64_t Connects = 0, Messages = 0, Metrics = 0, DroppedBatches = 0, DroppedInbound = 0;
};

inline constexpr size_t kMqttInboundCap = 256;
inline constexpr int kMqttBackoffFirstMs = 500;
inline constexpr int kMqttBackoffMaxMs = 15000;
// A connection must last this long before the back-off starts anew: a broker that drops
// every connection right after CONNACK is retried ever more slowly.
inline constexpr int kMqttStableMs = 10000;

class TMqttLink {
 public:
  TMqttLink(TMqttSettings settings, std::function<void()> onEvent);
  ~TMqttLink();
  TMqttLink(const TMqttLink&) = delete;
  TMqttLink& operator=(const TMqttLink&) = delete;

  // Main thread, while !IsBusy().
  std::vector<TMqttOut> Batch;
  uint64_t BatchGeneration = 0;
  void StartBatch();
  void ResetBatch();
  bool IsBusy() const { return busy_.load(std::memory_order_acquire); }
  bool IsDone() const { return done_.load(std::memory_order_acquire); }

  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  bool Connected() const { return connected_.load(std::memory_order_acquire); }
  int BdSeq() const { return bdSeq_.load(std::memory_order_acquire); }
  // Any thread: end the connection with an NDEATH and make a new one (the primary host
  // went offline).
  void Cycle();
  [[nodiscard]] std::vector<TMqttIn> TakeInbound();
  [[nodiscard]] TMqttStatus Status() const;
  const TMqttSettings& Settings() const { return cfg_; }

 private:
  void Run();
  bool Connect(size_t broker);
  void Drop(const std::string& why);
  void Serve(int timeoutMs);
  void PublishBatch();
  void SayGoodbye();
  void Wake();
  void SetState(const char* state, const std::string& error = {});
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnMessage(mosquitto*, void* self, const struct mosquitto_message* msg);

  const TMqttSettings cfg_;
  const std::function<void()> onEvent_;
  // Worker only.
  mosquitto* mosq_ = nullptr;
  bool acked_ = false;
  bool batchSent_ = false;
  int64_t connectStart_ = 0;
  int backoffMs_ = kMqttBackoffFirstMs;
  bool stableDrop_ = false;  // the last connection held kMqttStableMs
  uint64_t seenGen_ = 0;

  std::atomic<bool> busy_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> terminate_{false};
  std::atomic<bool> cycle_{false};
  std::atomic<bool> connected_{false};
  std::atomic<uint64_t> generation_{0};
  std::atomic<int> bdSeq_{-1};
  int wakeFd_ = -1;
  mutable std::mutex mutex_;
  std::deque<TMqttIn> inbound_;  // guarded by mutex_
  TMqttStatus status_;           // guarded by mutex_
  std::thread thread_;
};

// The NDEATH payload (also the will): the bdSeq metric alone.
[[nodiscard]] TSpPayload DeathPayload(int bdSeq, uint64_t timestamp);
