// The listener on 127.0.0.1: the bound on connections, an orderly end while a batch of
// writes still waits for a main loop that no longer runs, reads answered from the
// published register image while the main thread is busy (never half a change), and a
// read after a write on one connection that sees the write.
#include "server/modbus/modbus_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "server/modbus/modbus_window.h"
#include "server/runtime/zel_main.h"
#include "tests/common/free_port.h"
#include "tests/common/loopback_client.h"

namespace {
int Connect(int port) {
  int s = ConnectLoopback(port);
  EXPECT_GE(s, 0);
  return s;
}

// Sends a read of 2 registers; the bytes of the answer (empty when the server closed).
std::vector<uint8_t> Ask(int s) {
  const uint8_t req[] = {0, 7, 0, 0, 0, 6, 1, 3, 0, 0, 0, 2};
  if (send(s, req, sizeof req, MSG_NOSIGNAL) != ssize_t(sizeof req)) return {};
  uint8_t b[64];
  ssize_t n = recv(s, b, sizeof b, 0);
  return n > 0 ? std::vector<uint8_t>(b, b + n) : std::vector<uint8_t>{};
}

TEST(ModbusListener, BoundOnConnections) {
  TModbusHandler zeros;
  TModbusConfig cfg;
  // The loop thread plays the main thread.
  TModbusListener l(cfg, zeros, {2, 60}, [](std::function<void()> f) { f(); });
  ASSERT_TRUE(l.Start("127.0.0.1", 0));
  const std::vector<uint8_t> answer{0, 7, 0, 0, 0, 7, 1, 3, 4, 0, 0, 0, 0};
  int a = Connect(l.Port()), b = Connect(l.Port());
  EXPECT_EQ(Ask(a), answer);
  EXPECT_EQ(Ask(b), answer);
  int c = Connect(l.Port());
  EXPECT_TRUE(Ask(c).empty());  // the third is closed at once
  close(c);
  close(a);
  // A slot comes free once the server has seen the end of the first connection.
  std::vector<uint8_t> got;
  while (got.empty()) {
    int d = Connect(l.Port());
    got = Ask(d);
    close(d);
  }
  EXPECT_EQ(got, answer);
  EXPECT_EQ(Ask(b), answer);
  close(b);
}

// A main loop on its own thread, as the server has one: the batches cross threads.
class TMainLoop {
 public:
  TMainLoop() : thread_([this] { Run(); }) {}
  ~TMainLoop() {
    Post({});
    thread_.join();
  }
  void Post(std::function<void()> f) {
    std::lock_guard lock(m_);
    tasks_.push_back(std::move(f));
    cv_.notify_one();
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return !tasks_.empty(); });
        f = std::move(tasks_.front());
        tasks_.pop_front();
      }
      if (!f) return;
      f();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::thread thread_;
};

TEST(ModbusListener, ClientsAtOnceThroughAMainLoopThread) {
  TMainLoop loop;
  TModbusHandler zeros;
  TModbusConfig cfg;
  std::atomic<int> answered{0};
  {
    TModbusListener l(cfg, zeros, {8, 60}, [&](std::function<void()> f) { loop.Post(std::move(f)); });
    ASSERT_TRUE(l.Start("127.0.0.1", 0));
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
      clients.emplace_back([&] {
        int s = Connect(l.Port());
        for (int i = 0; i < 200; ++i)
          if (Ask(s).size() == 13) ++answered;
        close(s);
      });
    }
    for (auto& t : clients) t.join();
    // Stopped where the batches run, as the server does it.
    std::promise<void> stopped;
    loop.Post([&] {
      l.Stop();
      stopped.set_value();
    });
    stopped.get_future().wait();
  }
  EXPECT_EQ(answered, 800);
}

TEST(ModbusListener, WindowEndsWhileARequestWaitsForTheMainThread) {
  TZelMain main;
  auto p = main.NewPrj();
  p->Vars.push_back({"V", "", 3, 0});
  main.Prjs.push_back(std::move(p));
  main.BuildRuntime();
  std::mutex m;
  std::vector<std::function<void()>> neverRun;
  int s = -1;
  {
    TfrmModbusTCP w(main, [&](std::function<void()> f) {
      std::lock_guard lock(m);
      neverRun.push_back(std::move(f));
    });
    TModbusOptions o;
    o.Bind = "127.0.0.1";
    ASSERT_TRUE(w.Create(FreePort(), false, o));
    s = Connect(w.Port());
    // A write: reads never wait for the main thread.
    const uint8_t req[] = {0, 7, 0, 0, 0, 11, 1, 16, 0, 0, 0, 2, 4, 0, 0, 0x3F, 0x80};
    ASSERT_EQ(send(s, req, sizeof req, 0), ssize_t(sizeof req));
    for (;;) {
      std::lock_guard lock(m);
      if (!neverRun.empty()) break;
    }
  }  // the window goes: the connection ends unanswered
  uint8_t b[64];
  EXPECT_EQ(recv(s, b, sizeof b, 0), 0);
  close(s);
  for (auto& f : neverRun) f();  // late tasks touch nothing
}

// Requests and answers of a raw client.
std::vector<uint8_t> ReadRequest(uint16_t tid, int address, int count) {
  return {uint8_t(tid >> 8), uint8_t(tid), 0, 0, 0, 6, 1, 3,
          uint8_t(address >> 8), uint8_t(address), uint8_t(count >> 8), uint8_t(count)};
}
std::vector<uint8_t> WriteRequest(uint16_t tid, int address, const std::vector<uint16_t>& words) {
  const size_t n = words.size();
  std::vector<uint8_t> r{uint8_t(tid >> 8), uint8_t(tid), 0, 0, 0, uint8_t(7 + 2 * n), 1, 16,
                         uint8_t(address >> 8), uint8_t(address), 0, uint8_t(n), uint8_t(2 * n)};
  for (uint16_t w : words) r.insert(r.end(), {uint8_t(w >> 8), uint8_t(w)});
  return r;
}
bool SendAll(int s, const std::vector<uint8_t>& b) {
  return send(s, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size());
}
// The next answer, whole by its MBAP length; empty when the connection ended.
std::vector<uint8_t> Answer(int s) {
  std::vector<uint8_t> b(7);
  auto fill = [s](uint8_t* p, size_t n) {
    for (size_t got = 0; got < n;) {
      ssize_t r = recv(s, p + got, n - got, 0);
      if (r <= 0) return false;
      got += size_t(r);
    }
    return true;
  };
  if (!fill(b.data(), 7)) return {};
  const size_t length = size_t(b[4] << 8 | b[5]);  // unit id and PDU
  if (length < 2) return {};
  const size_t rest = length - 1;
  b.resize(7 + rest);
  if (!fill(b.data() + 7, rest)) return {};
  return b;
}
// The registers of a read's answer ({} for anything else).
std::vector<uint16_t> Registers(const std::vector<uint8_t>& a) {
  if (a.size() < 9 || a[7] != 3 || a.size() != 9u + a[8]) return {};
  std::vector<uint16_t> r;
  for (size_t i = 9; i + 1 < a.size(); i += 2) r.push_back(uint16_t(a[i] << 8 | a[i + 1]));
  return r;
}

// One device of `vars` INT32 variables, behind a window whose listener is up.
struct TListening {
  TZelMain main;
  std::unique_ptr<TfrmModbusTCP> w;
  TListening(int vars, TModbusListener::TPost post) {
    auto p = main.NewPrj();
    for (int j = 0; j < vars; ++j) p->Vars.push_back({"V" + std::to_string(j), "", VAR_LONG, 0});
    main.Prjs.push_back(std::move(p));
    main.BuildRuntime();
    w = std::make_unique<TfrmModbusTCP>(main, std::move(post));
    TModbusOptions o;
    o.Bind = "127.0.0.1";
    EXPECT_TRUE(w->Create(FreePort(), false, o));
  }
  // A read answer of the data link, every variable = `value`, as the main thread applies it.
  void Apply(int value) {
    const size_t n = main.SPrj(0).Vars.size();
    std::string text = "OK\r\n" + std::to_string(n);
    for (size_t j = 0; j < n; ++j) text += "\r\n" + std::to_string(value);
    ASSERT_TRUE(main.SPrj(0).ApplyReadText(text));
  }
};

TEST(ModbusListener, ReadsComeFromThePublishedImageWhileTheMainThreadIsBusy) {
  // The main thread (this test) runs no posted task at all.
  std::mutex m;
  std::vector<std::function<void()>> neverRun;
  TListening plant(2, [&](std::function<void()> f) {
    std::lock_guard lock(m);
    neverRun.push_back(std::move(f));
  });
  TOpcSPrj& prj = plant.main.SPrj(0);
  prj.Vars[0]->Value = 5;  // not yet published
  int s = Connect(plant.w->Port());
  ASSERT_TRUE(SendAll(s, ReadRequest(1, 0, 4)));
  EXPECT_EQ(Registers(Answer(s)), (std::vector<uint16_t>{0, 0, 0, 0}));

  plant.Apply(-2);  // applied, not yet published: the readers still see the last image
  ASSERT_TRUE(SendAll(s, ReadRequest(2, 0, 4)));
  EXPECT_EQ(Registers(Answer(s)), (std::vector<uint16_t>{0, 0, 0, 0}));
  plant.w->Publish();
  ASSERT_TRUE(SendAll(s, ReadRequest(3, 0, 4)));
  EXPECT_EQ(Registers(Answer(s)), (std::vector<uint16_t>{0xFFFE, 0xFFFF, 0xFFFE, 0xFFFF}));

  // A link state goes the same way: the device in error answers its exception, and its
  // status register says why.
  prj.ErrCode = 3;
  plant.w->Publish();
  ASSERT_TRUE(SendAll(s, ReadRequest(4, 0, 4)));
  EXPECT_EQ(Answer(s), (std::vector<uint8_t>{0, 4, 0, 0, 0, 3, 1, 0x83, 4}));
  ASSERT_TRUE(SendAll(s, ReadRequest(5, 64000, 2)));
  EXPECT_EQ(Registers(Answer(s)), (std::vector<uint16_t>{3, 0}));
  EXPECT_EQ(plant.w->Counters.ModbusReadCount, 5u);
  EXPECT_EQ(plant.w->Counters.ModbusReadErrorCount, 1u);
  close(s);
  std::lock_guard lock(m);
  EXPECT_TRUE(neverRun.empty());
}

TEST(ModbusListener, AReadNeverSeesHalfAChange) {
  constexpr int kVars = 50;
  TListening plant(kVars, [](std::function<void()>) { ADD_FAILURE() << "a read was handed over"; });
  std::atomic<int> reads{0};
  std::atomic<bool> stop{false};
  int torn = 0, backwards = 0, seen = 0;
  std::thread client([&] {
    int s = Connect(plant.w->Port());
    int last = -1;
    for (uint16_t tid = 0; !stop; ++tid) {
      if (!SendAll(s, ReadRequest(tid, 0, 2 * kVars))) break;
      std::vector<uint16_t> r = Registers(Answer(s));
      if (r.size() != 2 * kVars) break;
      const int v = r[0] | r[1] << 16;
      for (int j = 1; j < kVars; ++j)
        if ((r[size_t(2 * j)] | r[size_t(2 * j + 1)] << 16) != v) ++torn;
      if (v < last) ++backwards;
      if (v != last) ++seen;
      last = v;
      ++reads;
    }
    close(s);
  });
  // Every change batch sets all variables to the next number.
  for (int i = 1; reads < 300; ++i) {
    plant.Apply(i);
    plant.w->Publish();
  }
  stop = true;
  client.join();
  EXPECT_GE(reads, 300);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(backwards, 0);
  EXPECT_GT(seen, 1);  // the reads did overlap the changes
}

TEST(ModbusListener, AReadAfterAWriteOnOneConnectionSeesIt) {
  TMainLoop loop;  // outlives the window: late tasks find the listener ended
  TListening plant(2, [&](std::function<void()> f) { loop.Post(std::move(f)); });
  int s = Connect(plant.w->Port());
  // One request at a time: the write's answer comes after the image has it.
  ASSERT_TRUE(SendAll(s, WriteRequest(1, 0, {7, 0})));
  EXPECT_EQ(Answer(s), (std::vector<uint8_t>{0, 1, 0, 0, 0, 6, 1, 16, 0, 0, 0, 2}));
  ASSERT_TRUE(SendAll(s, ReadRequest(2, 0, 4)));
  EXPECT_EQ(Registers(Answer(s)), (std::vector<uint16_t>{7, 0, 0, 0}));
  // Pipelined in one segment, read, write, read: answered in order, the first read
  // before the write and the second after it.
  std::vector<uint8_t> three = ReadRequest(3, 0, 4);
  for (const auto& r : {WriteRequest(4, 2, {0xFFFF, 0xFFFF}), ReadRequest(5, 0, 4)})
    three.insert(three.end(), r.begin(), r.end());
  ASSERT_TRUE(SendAll(s, three));
  EXPECT_EQ(Registers(Answer(s)), (std::vector<uint16_t>{7, 0, 0, 0}));
  EXPECT_EQ(Answer(s), (std::vector<uint8_t>{0, 4, 0, 0, 0, 6, 1, 16, 0, 2, 0, 2}));
  EXPECT_EQ(Registers(Answer(s)), (std::vector<uint16_t>{7, 0, 0xFFFF, 0xFFFF}));
  close(s);
  // The writes went where writes go: the project's write queue, on the main loop.
  std::promise<size_t> queued;
  loop.Post([&] {
    plant.w.reset();
    queued.set_value(plant.main.SPrj(0).WriteQ.size());
  });
  EXPECT_EQ(queued.get_future().get(), 2u);
  EXPECT_EQ(plant.main.SPrj(0).Vars[1]->Value, -1);
}
}  // namespace
