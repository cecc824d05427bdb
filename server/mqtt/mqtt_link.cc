/*
 * Runs the edge node's MQTT client on a worker thread that the constructor starts. Run cycles
 * between connecting to one broker at a time with back-off, serving the socket through poll, and
 * publishing the batch the main thread hands over through the busy_/done_ flags. The libmosquitto
 * callbacks OnConnect and OnMessage run on that worker inside Serve's loop_read. They raise
 * generation_, queue inbound messages under mutex_, and call onEvent. An eventfd lets StartBatch,
 * Cycle and the destructor cut a poll short. Status and the inbound queue are shared under mutex_.
 */
#include "server/mqtt/mqtt_link.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>

#include "common/platform/clock.h"

namespace {
// The library's process-wide set-up, done by the first link.
void InitLibrary() {
  static std::once_flag once;
  // call_once makes the library set-up run exactly once, even when several links are built at the
  // same time on different threads.
  std::call_once(once, [] { mosquitto_lib_init(); });
}
}  // namespace

// Gives a payload with one Int64 metric named bdSeq. Connect uses it as the will and SayGoodbye as
// the explicit NDEATH, so both carry the sequence number of the current connection.
TSpPayload DeathPayload(int bdSeq, uint64_t timestamp) {
  TSpPayload p;
  p.Timestamp = timestamp;
  TSpMetric m;
  m.Name = "bdSeq";
  m.Type = spInt64;
  m.Number = bdSeq;
  p.Metrics.push_back(m);
  return p;
}

TMqttLink::TMqttLink(TMqttSettings settings, std::function<void()> onEvent)
    : cfg_(std::move(settings)), onEvent_(std::move(onEvent)) {
  InitLibrary();
  // Non-blocking, so Wake's write and the worker's draining read never stall. Each write adds to
  // the counter and one read resets it, so many wakes collapse into one.
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Set before the thread starts, so Status never reports an empty state.
  status_.State = "connecting";
  // Started last, so the worker sees every member already initialised.
  thread_ = std::thread([this] { Run(); });
}

TMqttLink::~TMqttLink() {
  // The flag is raised before Wake, so the worker that leaves its poll sees it. The join then
  // waits for Run's goodbye.
  terminate_.store(true);
  Wake();
  if (thread_.joinable()) thread_.join();
  // Closed only after the join, because the worker polls this descriptor until Run returns.
  if (wakeFd_ >= 0) close(wakeFd_);
}

void TMqttLink::Wake() {
  uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

void TMqttLink::StartBatch() {
  // done_ is cleared before busy_ is released. A worker that acquires busy_ as true therefore sees
  // the filled Batch and done_ false.
  done_.store(false, std::memory_order_relaxed);
  busy_.store(true, std::memory_order_release);
  Wake();
}

void TMqttLink::ResetBatch() {
  // Batch is cleared only here, after IsDone, because the worker reads it until it sets done_.
  Batch.clear();
  done_.store(false, std::memory_order_relaxed);
  busy_.store(false, std::memory_order_release);
}

void TMqttLink::Cycle() {
  // Run takes this flag with exchange only while a client exists, and acts on it only when acked_.
  // A Cycle taken just after a new connect, before its CONNACK, has no effect.
  cycle_.store(true);
  Wake();
}

std::vector<TMqttIn> TMqttLink::TakeInbound() {
  std::lock_guard lock(mutex_);
  // The queue is moved out and emptied under one lock, so no message is taken twice or lost
  // between the two steps.
  std::vector<TMqttIn> out(std::make_move_iterator(inbound_.begin()), std::make_move_iterator(inbound_.end()));
  inbound_.clear();
  return out;
}

TMqttStatus TMqttLink::Status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void TMqttLink::SetState(const char* state, const std::string& error) {
  std::lock_guard lock(mutex_);
  status_.State = state;
  // An empty error keeps the previous LastError visible.
  if (!error.empty()) status_.LastError = error;
}

void TMqttLink::OnConnect(mosquitto* m, void* self, int rc) {
  auto& l = *static_cast<TMqttLink*>(self);
  // A refused CONNACK only records the reason. Serve later drops the client and back-off follows.
  if (rc != 0) {
    l.SetState("connecting", std::string("CONNACK ") + mosquitto_connack_string(rc));
    return;  // the broker closes; Serve sees the loss
  }
  const TMqttSettings& c = l.cfg_;
  const std::string ncmd = SpTopic(c.GroupId, "NCMD", c.EdgeNodeId);
  const std::string dcmd = SpTopic(c.GroupId, "DCMD", c.EdgeNodeId, "+");
  // Both command topics are subscribed at QoS 1. The DCMD filter uses '+' so it takes every device
  // under this node.
  mosquitto_subscribe(m, nullptr, ncmd.c_str(), 1);
  mosquitto_subscribe(m, nullptr, dcmd.c_str(), 1);
  if (!c.PrimaryHost.empty()) {
    const std::string state = std::string(kSpNamespace) + "/STATE/" + c.PrimaryHost;
    mosquitto_subscribe(m, nullptr, state.c_str(), 1);
  }
  // acked_ is set before generation_ is raised. A batch tagged with the new generation can then
  // pass PublishBatch's check.
  l.acked_ = true;
  {
    std::lock_guard lock(l.mutex_);
    l.status_.State = "connected";
    ++l.status_.Connects;
  }
  l.connected_.store(true, std::memory_order_release);
  // The main thread sees the new generation and births anew. Batches tagged with older generations
  // are dropped in PublishBatch.
  l.generation_.fetch_add(1, std::memory_order_acq_rel);
  if (l.onEvent_) l.onEvent_();
}

void TMqttLink::OnMessage(mosquitto*, void* self, const mosquitto_message* msg) {
  auto& l = *static_cast<TMqttLink*>(self);
  if (!msg || !msg->topic || msg->payloadlen < 0) return;
  {
    std::lock_guard lock(l.mutex_);
    // A flood of commands cannot grow the queue: what does not fit is counted and lost.
    if (l.inbound_.size() >= kMqttInboundCap || size_t(msg->payloadlen) > kSpMaxCommandBytes) {
      ++l.status_.DroppedInbound;
      return;
    }
    // The topic and payload are copied into the queue, since the library's message does not
    // outlive this callback.
    l.inbound_.push_back(
        TMqttIn{msg->topic, std::string(static_cast<const char*>(msg->payload), size_t(msg->payloadlen))});
  }
  // Called outside the lock, so the callback may call TakeInbound or Status without deadlocking on
  // mutex_.
  if (l.onEvent_) l.onEvent_();
}

// index must be below Brokers.size(). On a false return mosq_ may still be set, and Run destroys
// it.
bool TMqttLink::Connect(size_t index) {
  const TMqttBroker& b = cfg_.Brokers[index];
  {
    std::lock_guard lock(mutex_);
    status_.State = "connecting";
    status_.Broker = BrokerUrl(b);
  }
  // Clean session on. `this` becomes the userdata that OnConnect and OnMessage cast back.
  mosq_ = mosquitto_new(cfg_.ClientId.c_str(), true, this);
  if (!mosq_) return false;
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(mosq_, OnConnect);
  mosquitto_message_callback_set(mosq_, OnMessage);
  if (!cfg_.User.empty()) mosquitto_username_pw_set(mosq_, cfg_.User.c_str(), cfg_.Password.c_str());
  if (b.Tls) {
    const int rc = mosquitto_tls_set(mosq_, cfg_.CaFile.c_str(), nullptr,
                                     cfg_.CertFile.empty() ? nullptr : cfg_.CertFile.c_str(),
                                     cfg_.KeyFile.empty() ? nullptr : cfg_.KeyFile.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      SetState("waiting", std::string("TLS: ") + mosquitto_strerror(rc));
      return false;
    }
  }
  // Every attempt has a new birth/death sequence number; the will carries it, and so
  // will the NBIRTH of this connection.
  const int bd = (bdSeq_.load() + 1) & 0xFF;
  // bdSeq_ starts at -1, so the first attempt uses (−1+1)&0xFF = 0. After 255 it wraps to 0.
  bdSeq_.store(bd, std::memory_order_release);
  const std::string death = EncodePayload(DeathPayload(bd, uint64_t(SystemNowMs())));
  const std::string deathTopic = SpTopic(cfg_.GroupId, "NDEATH", cfg_.EdgeNodeId);
  // The will is sent at QoS 1 and not retained, so the broker publishes the NDEATH if the link
  // dies without SayGoodbye.
  mosquitto_will_set(mosq_, deathTopic.c_str(), int(death.size()), death.data(), 1, false);
  acked_ = false;
  // Serve measures the CONNACK time-out from this moment.
  connectStart_ = MonotonicMs();
  // The TCP (and TLS) connect completes in the loop, so a broker that never answers the
  // SYN holds this thread no longer than the CONNACK time-out, and the end not at all.
  const int rc = mosquitto_connect_async(mosq_, b.Host.c_str(), b.Port, cfg_.KeepAliveSec);
  if (rc != MOSQ_ERR_SUCCESS) {
    SetState("waiting", std::string("connect: ") + mosquitto_strerror(rc));
    return false;
  }
  return true;
}

void TMqttLink::Drop(const std::string& why) {
  // acked_ is read before it is cleared, so only a connection the broker accepted can reset the
  // back-off.
  const bool wasConnected = acked_;
  connected_.store(false, std::memory_order_release);
  if (mosq_) {
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
  }
  acked_ = false;
  // The back-off returns to 500 ms only after a connection of at least 10 s. A connection that
  // drops after 3 s keeps the doubled back-off.
  if (wasConnected && MonotonicMs() - connectStart_ >= kMqttStableMs) {
    backoffMs_ = kMqttBackoffFirstMs;
    stableDrop_ = true;
  }
  SetState("waiting", why);
}

void TMqttLink::PublishBatch() {
  // A batch made for an earlier connection is never sent on this one: the new
  // connection starts with births, which the main thread makes when it sees it.
  if (!acked_ || BatchGeneration != generation_.load()) {
    {
      std::lock_guard lock(mutex_);
      ++status_.DroppedBatches;
    }
    // done_ is set at once, so the main thread can reset and refill without waiting for the
    // socket.
    done_.store(true, std::memory_order_release);
    return;
  }
  uint64_t metrics = 0;
  for (const TMqttOut& o : Batch) {
    const std::string bytes = EncodePayload(o.Payload);
    // The loop stops at the first publish the library refuses. metrics counts only the messages
    // handed over before that.
    if (mosquitto_publish(mosq_, nullptr, o.Topic.c_str(), int(bytes.size()), bytes.data(), o.Qos, false) !=
        MOSQ_ERR_SUCCESS)
      break;
    metrics += o.Payload.Metrics.size() + o.Payload.Values.size();
  }
  {
    std::lock_guard lock(mutex_);
    status_.Messages += Batch.size();
    status_.Metrics += metrics;
  }
  // Run raises done_ only once the library has no writes pending, so a slow broker holds the next
  // batch back.
  batchSent_ = true;
}

void TMqttLink::Serve(int timeoutMs) {
  const int fd = mosquitto_socket(mosq_);
  // POLLOUT is asked for only while the library has bytes queued. Otherwise poll would return at
  // once on every pass.
  pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd, short(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0}};
  // Draining the eventfd re-arms it. Without this, a pending wake would keep cutting every later
  // poll short.
  if (poll(fds, fd >= 0 ? 2 : 1, timeoutMs) > 0 && fds[0].revents) {
    uint64_t v;
    (void)!read(wakeFd_, &v, sizeof v);
  }
  int rc = MOSQ_ERR_SUCCESS;
  // loop_read also runs on POLLERR and POLLHUP, so a broken socket surfaces as an error code.
  if (fd >= 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) rc = mosquitto_loop_read(mosq_, 16);
  if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq_)) rc = mosquitto_loop_write(mosq_, 16);
  // loop_misc drives the keep-alive pings and the library's internal timers.
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq_);
  if (rc != MOSQ_ERR_SUCCESS) {
    Drop(std::string("connection lost: ") + mosquitto_strerror(rc));
    return;
  }
  // The CONNACK time-out is min(KeepAlive, 10) s. For example, KeepAlive 30 gives 10 s and
  // KeepAlive 5 gives 5 s.
  if (!acked_ && MonotonicMs() - connectStart_ > int64_t(std::min(cfg_.KeepAliveSec, 10)) * 1000) {
    Drop("no CONNACK");
    return;
  }
}

void TMqttLink::SayGoodbye() {
  // Only an acknowledged connection says goodbye. Without a CONNACK, the broker falls back to the
  // will.
  if (!mosq_ || !acked_) return;
  const std::string death = EncodePayload(DeathPayload(bdSeq_.load(), uint64_t(SystemNowMs())));
  const std::string topic = SpTopic(cfg_.GroupId, "NDEATH", cfg_.EdgeNodeId);
  // The NDEATH is sent at QoS 0 and queued before the disconnect, so it goes out first.
  mosquitto_publish(mosq_, nullptr, topic.c_str(), int(death.size()), death.data(), 0, false);
  mosquitto_disconnect(mosq_);
  // The goodbye gets a second at most: a stuck broker never holds the end.
  const int64_t until = MonotonicMs() + 1000;
  // The loop flushes the queued bytes until nothing is left, the socket fails, or one second
  // passes.
  while (mosq_ && mosquitto_want_write(mosq_) && MonotonicMs() < until) {
    pollfd p{mosquitto_socket(mosq_), POLLOUT, 0};
    if (p.fd < 0 || poll(&p, 1, 100) < 0 || mosquitto_loop_write(mosq_, 16) != MOSQ_ERR_SUCCESS) break;
  }
}

void TMqttLink::Run() {
  size_t broker = 0;
  int64_t nextAttempt = 0;
  while (!terminate_.load()) {
    if (!mosq_) {
      const int64_t now = MonotonicMs();
      // Between attempts, the wait is on the eventfd alone, so a wake (new batch, Cycle, end) cuts
      // the back-off wait short.
      if (now < nextAttempt) {
        pollfd p{wakeFd_, POLLIN, 0};
        if (poll(&p, 1, int(nextAttempt - now)) > 0) {
          uint64_t v;
          (void)!read(wakeFd_, &v, sizeof v);
        }
        // A batch waiting while there is no connection is dropped at once, so the main
        // thread keeps only its newest values.
        if (busy_.load(std::memory_order_acquire) && !done_.load()) PublishBatch();
        continue;
      }
      // A failed attempt moves on to the next broker and doubles the back-off up to 15 s: 500,
      // 1000, 2000 … 15000 ms.
      if (!Connect(broker)) {
        if (mosq_) {
          mosquitto_destroy(mosq_);
          mosq_ = nullptr;
        }
        broker = (broker + 1) % cfg_.Brokers.size();
        nextAttempt = MonotonicMs() + backoffMs_;
        backoffMs_ = std::min(backoffMs_ * 2, kMqttBackoffMaxMs);
        continue;
      }
    }
    if (cycle_.exchange(false) && acked_) {
      SayGoodbye();
      Drop("primary host offline");
      // The reconnect after a Cycle is immediate, to the same broker, with the back-off unchanged.
      nextAttempt = 0;
      continue;
    }
    // batchSent_ keeps a batch from being published twice while its bytes drain.
    if (busy_.load(std::memory_order_acquire) && !done_.load() && !batchSent_) PublishBatch();
    // The poll is shorter while a batch drains, so done_ follows the last write quickly.
    Serve(batchSent_ ? 20 : 200);
    // done_ is raised when the bytes are gone or the client was dropped. The main thread then
    // learns the outcome through onEvent.
    if (batchSent_ && (!mosq_ || !mosquitto_want_write(mosq_))) {
      batchSent_ = false;
      done_.store(true, std::memory_order_release);
      if (onEvent_) onEvent_();
    }
    if (!mosq_) {
      // After a connection that held, the fail-over order starts again at the first.
      broker = stableDrop_ ? 0 : (broker + 1) % cfg_.Brokers.size();
      stableDrop_ = false;
      nextAttempt = MonotonicMs() + backoffMs_;
      backoffMs_ = std::min(backoffMs_ * 2, kMqttBackoffMaxMs);
    }
  }
  // On the way out: NDEATH, disconnect, destroy. Connected() then reads false and the status reads
  // stopped.
  SayGoodbye();
  if (mosq_) mosquitto_destroy(mosq_);
  mosq_ = nullptr;
  connected_.store(false);
  SetState("stopped");
}
