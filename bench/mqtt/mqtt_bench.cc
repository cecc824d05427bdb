// The edge node under load: D devices x V variables (default 10 x 10 000 = 100 000), every
// value changing at 10 Hz as reads would apply them, published through the real link to
// a local mosquitto that this program starts on a free port (or --port P of a running
// one), with one subscriber taking everything (so the broker has to forward it all).
//   bench_mqtt [--devices D] [--vars V] [--hz H] [--seconds S] [--port P] [--no-subscriber]
// Prints the changes made, messages and metrics published and received per second, the
// main thread's CPU per published metric (the value changes themselves counted apart),
// and the CPU of the link's process share and of the broker, to tell which one limits.
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include "common/log/link_texts.h"
#include "server/mqtt/mqtt_edge.h"
#include "server/runtime/zel_main.h"

namespace {
// Returns only the calling thread's CPU time in milliseconds, so the time spent in Step and in the
// change loop can be split from the link's and subscriber's threads.
double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}
// Parses user and system CPU time from the stat line. The command name in parentheses may contain
// spaces, so parsing starts after the last ')'. Returns 0 if the file cannot be read.
double ProcessCpuMs(pid_t pid) {  // utime + stime from /proc
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  // Skipping ") " leaves p at field 3, so field numbering starts there.
  char* p = s.data() + close + 2;
  unsigned long ut = 0, st = 0;
  // Each pass moves p past one space, onto the next field; fields 14 and 15 are utime and stime in
  // clock ticks.
  for (int field = 3; field <= 15 && p; ++field) {
    if (field == 14) ut = std::strtoul(p, nullptr, 10);
    if (field == 15) st = std::strtoul(p, nullptr, 10);
    p = std::strchr(p, ' ');
    if (p) ++p;
  }
  // Converts ticks to milliseconds, for example 250 ticks at 100 ticks per second gives 2500 ms.
  return double(ut + st) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}
double Now() { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
// Binds port 0 on loopback so the kernel picks a port, reads that port back, and closes the socket
// before returning it.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The message callback runs on mosquitto's network thread while main reads the totals, so both
// counters are atomic.
struct TSubscriber {
  std::atomic<uint64_t> messages{0}, bytes{0};
  mosquitto* m = nullptr;
};
}  // namespace

int main(int argc, char** argv) {
  int devices = 10, vars = 10000, hz = 10, seconds = 10, port = 0;
  bool subscriber = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A flag given without a value yields 0.
    auto next = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (a == "--devices") devices = next();
    else if (a == "--vars") vars = next();
    else if (a == "--hz") hz = next();
    else if (a == "--seconds") seconds = next();
    else if (a == "--port") port = next();
    else if (a == "--no-subscriber") subscriber = false;
    else {
      std::fprintf(stderr, "usage: bench_mqtt [--devices D] [--vars V] [--hz H] [--seconds S] [--port P] [--no-subscriber]\n");
      return 2;
    }
  }
  pid_t broker = 0;
  // mkstemp fills in the Xs in place, so conf then holds the real path used by execl and unlink.
  char conf[] = "/tmp/bench_mqtt_XXXXXX";
  // Port 0 means no --port was given, so a broker is started here on a loopback-only listener with
  // anonymous access, no persistence and no logging.
  if (port == 0) {
    port = FreePort();
    const int fd = mkstemp(conf);
    const std::string text = "listener " + std::to_string(port) + " 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest none\n" +
                             (getuid() == 0 ? "user root\n" : "");
    (void)!write(fd, text.data(), text.size());
    close(fd);
    // The child becomes mosquitto; if execl fails, it exits with 127.
    broker = fork();
    if (broker == 0) {
      execl("/usr/sbin/mosquitto", "mosquitto", "-c", conf, nullptr);
      _exit(127);
    }
    // Gives the broker half a second to listen; nothing checks that it has.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  TZelMain main;
  for (int k = 0; k < devices; ++k) {
    auto p = main.NewPrj();
    p->Name = std::to_string(1001 + k);
    p->DispName = "Dev" + std::to_string(k + 1);
    // The read interval follows the rate, for example 10 Hz gives 100 ms.
    p->ReadIntervalMS = 1000 / hz;
    for (int j = 0; j < vars; ++j) p->Vars.push_back({"V" + std::to_string(j), "G" + std::to_string(j / 1000), VAR_ANALOG, 1});
    main.Prjs.push_back(std::move(p));
  }
  main.BuildRuntime();
  // Every device is marked running and every variable valid before the edge is built.
  for (size_t k = 0; k < main.PrjCount(); ++k) {
    main.SPrj(k).NetState = ncsRunning;
    for (auto& v : main.SPrj(k).Vars) v->Valid = true;
  }

  TSubscriber sub;
  mosquitto_lib_init();
  if (subscriber) {
    // The callback's userdata is &sub, which is how the lambda below reaches the counters.
    sub.m = mosquitto_new("bench-sub", true, &sub);
    mosquitto_message_callback_set(sub.m, [](mosquitto*, void* s, const mosquitto_message* msg) {
      static_cast<TSubscriber*>(s)->messages++;
      static_cast<TSubscriber*>(s)->bytes += uint64_t(msg->payloadlen);
    });
    if (mosquitto_connect(sub.m, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
      std::fprintf(stderr, "no broker on port %d\n", port);
      return 1;
    }
    // Takes every topic under the spBv1.0 prefix at QoS 0, so the broker must forward everything
    // the edge publishes.
    mosquitto_subscribe(sub.m, nullptr, "spBv1.0/#", 0);
    mosquitto_loop_start(sub.m);
  }

  TMqttSettings s;
  s.Brokers = {{false, "127.0.0.1", port}};
  s.EdgeNodeId = "bench";
  s.ClientId = "bench-edge";
  TMqttEdge edge(main, std::make_unique<TMqttLink>(s, nullptr));
  // Births first, then the measured run.
  for (int i = 0; i < 500 && edge.StatusLine().find("Messages=0") != std::string::npos; ++i) {
    edge.Step(int64_t(Now()));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const uint64_t subStart = sub.messages.load(), subBytes = sub.bytes.load();
  const std::string before = edge.StatusLine();
  // Returns the number after key, or 0 if key is absent; for example "Messages=42" gives 42.
  auto count = [](const std::string& line, const char* key) {
    const size_t p = line.find(key);
    return p == std::string::npos ? 0ull : std::strtoull(line.c_str() + p + std::strlen(key), nullptr, 10);
  };
  const double brokerCpu0 = broker ? ProcessCpuMs(broker) : 0, procCpu0 = ProcessCpuMs(getpid());
  double stepCpu = 0, changeCpu = 0;
  uint64_t changes = 0;
  const double start = Now(), end = start + seconds * 1000.0;
  double nextChange = start;
  double round = 0;
  // A change round falls due every 1000/hz ms on a fixed schedule. If a round runs late, the next
  // ones follow back to back. Step runs on every pass, roughly each 10 ms.
  while (Now() < end) {
    if (Now() >= nextChange) {
      nextChange += 1000.0 / hz;
      round += 1;
      const double c0 = ThreadCpuMs();
      for (size_t k = 0; k < main.PrjCount(); ++k) {
        TOpcSPrj& p = main.SPrj(k);
        // Each value is the round plus a per-index offset, so every variable differs from its
        // previous round by exactly 1.
        for (auto& v : p.Vars) v->Value = round + v->Index * 1e-3;
        // The change counter grows by the number of variables, as one read of the whole device
        // would raise it.
        p.ValueChanges += p.Vars.size();
        changes += p.Vars.size();
      }
      changeCpu += ThreadCpuMs() - c0;
    }
    const double c0 = ThreadCpuMs();
    edge.Step(int64_t(Now()));
    stepCpu += ThreadCpuMs() - c0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the base tick
  }
  // The actual length of the run, used as the divisor for every rate below.
  const double secs = (Now() - start) / 1000.0;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last batch arrives
  const std::string after = edge.StatusLine();
  const double msgs = double(count(after, "Messages=") - count(before, "Messages="));
  const double metrics = double(count(after, "Metrics=") - count(before, "Metrics="));
  const double brokerCpu = broker ? ProcessCpuMs(broker) - brokerCpu0 : 0;
  const double procCpu = ProcessCpuMs(getpid()) - procCpu0;
  std::printf("variables %d x %d at %d Hz for %.1f s\n", devices, vars, hz, secs);
  std::printf("changes/s            %.0f\n", changes / secs);
  std::printf("published msgs/s     %.1f\n", msgs / secs);
  // For example, 100 000 variables at 10 Hz for 10 s make 10 000 000 changes.
  std::printf("published metrics/s  %.0f (%.0f%% of the changes)\n", metrics / secs, 100.0 * metrics / double(changes));
  if (subscriber)
    std::printf("received msgs/s      %.1f (%.1f MB/s)\n", double(sub.messages.load() - subStart) / secs,
                double(sub.bytes.load() - subBytes) / secs / 1e6);
  // stepCpu is in ms, so ×1e3 gives µs per metric; dividing by secs×1e3 gives the share of one
  // core.
  std::printf("main thread: Step    %.3f us per published metric (%.1f%% of one core)\n",
              metrics > 0 ? stepCpu * 1e3 / metrics : 0.0, 100.0 * stepCpu / (secs * 1e3));
  std::printf("main thread: changes %.1f%% of one core (the simulated reads, not the edge)\n", 100.0 * changeCpu / (secs * 1e3));
  // Process CPU minus the two measured main-thread parts leaves the CPU of the other threads.
  std::printf("other threads (link worker, subscriber) %.1f%% of one core\n",
              100.0 * (procCpu - stepCpu - changeCpu) / (secs * 1e3));
  if (broker) std::printf("broker               %.1f%% of one core\n", 100.0 * brokerCpu / (secs * 1e3));
  std::printf("%s\n", after.c_str());
  if (sub.m) {
    mosquitto_disconnect(sub.m);
    mosquitto_loop_stop(sub.m, true);
    mosquitto_destroy(sub.m);
  }
  // Only a broker started here is stopped, reaped and has its config file removed.
  if (broker) {
    kill(broker, SIGTERM);
    waitpid(broker, nullptr, 0);
    unlink(conf);
  }
  return 0;
}
