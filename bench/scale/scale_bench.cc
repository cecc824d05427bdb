// Whole-gateway scale benchmark: the real ZelOpcServer3 with OPC UA and the Modbus
// listener, cloudsim as the cloud with D devices of V variables on several data servers
// (every value moving), run once at the full size and once at a smaller one with the
// same OPC UA load, so the figures show how the cost grows. Per run it reports
//   - start-up: from the process start to the first read of every device with all its
//     variables good (the status window's counts, asked once a second);
//   - the server's resident memory per variable at that point;
//   - the main thread's CPU per applied value (status counters, one interval);
//   - OPC UA node reads/s (ua_load, sessions reading 1000 nodes per request spread over
//     the whole tree) and notifications/s of one subscription of a fixed number of items;
//   - the longest main-thread stall during start-up and during a full re-login of every
//     device (cloudsim ends all sessions at once): a window message answered by the main
//     loop, sent every 10 ms, and its longest wait;
//   - one Modbus read over the listener, answered from the published image.
//
//   scale_bench [--devices D] [--vars V] [--servers S] [--refresh MS] [--compare D2]
//               [--seconds S] [--items N] [--server PATH] [--startup-only 1|2]
// Defaults: 10 000 devices x 100 variables on 4 data servers, device refresh delay 5000 ms
// (a read every 4 s: 250 000 values/s at the full size), the comparison at 1 000 devices
// (--compare 0 leaves it out), 10 s per measured interval, 100 000 monitored items.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "bench/common/bench_plant.h"
#include "bench/common/bench_stats.h"
#include "common/log/link_texts.h"
#include "common/platform/window_channel.h"
#include "tests/common/child_process.h"
#include "tests/common/cloudsim_fixture.h"
#include "tests/common/free_port.h"
#include "tests/common/log_receiver.h"
#include "tests/common/test_env.h"

namespace {
constexpr const char* kWindowClass = "TfrmOpcServer3Main";
constexpr const char* kWindowCaption = "$ZEL_OPC_SERVER3$";

struct TOptions {
  int devices = 10000, vars = 100, servers = 4, refreshMs = 5000, compare = 1000, items = 100000;
  double seconds = 10;
  int startupOnly = 0;  // --startup-only 1: up to the memory figure (for a profile); 2: and polling
  std::string server = std::string(ZEL_BIN_DIR) + "/ZelOpcServer3";
};

void SleepMs(double ms) { std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms)); }

int64_t NumberAfter(const std::string& text, const std::string& key) {
  size_t p = text.find(key);
  return p == std::string::npos ? -1 : std::atoll(text.c_str() + p + key.size());
}

std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == sep) out.emplace_back();
    else out.back().push_back(c);
  }
  return out;
}

// The OPC UA node id of variable j of device n (1-based), as bench_plant.h names them.
std::string NodeId(int n, int j) {
  char dev[16];
  std::snprintf(dev, sizeof dev, "Dev%04d", n);
  return std::string(dev) + ".G" + std::to_string(j / 50) + ".S" + std::to_string(j % 5) + ".V" + std::to_string(j);
}

struct TStatus {
  bool answered = false;
  int lines = 0, complete = 0;
  int64_t values = 0;
  double seconds = 0;  // how long the request took
};

TStatus QueryStatus() {
  TStatus s;
  std::vector<std::string> lines;
  const double t0 = SteadySec();
  if (!WindowRequest(kWindowClass, kWindowCaption, "status", lines, 60000)) return s;
  s.seconds = SteadySec() - t0;
  s.answered = true;
  s.lines = int(lines.size());
  const std::string run = StateText(ncsRunning);
  for (const std::string& l : lines) {
    auto f = Split(l, '\t');
    if (f.size() < 6) continue;
    int64_t vars = NumberAfter(f[5], "Vars="), good = NumberAfter(f[5], "Good="), reads = NumberAfter(f[5], "ReadAll=");
    s.complete += f[2] == run && vars >= 0 && good == vars;
    if (reads > 0 && vars > 0) s.values += reads * vars;
  }
  return s;
}

// Sends a window message every 10 ms; each waits for the main loop to take it. The
// samples are (send time, wait) in seconds.
class TStallProbe {
 public:
  TStallProbe() : thread_([this] { Run(); }) {}
  ~TStallProbe() {
    stop_ = true;
    thread_.join();
  }
  // The longest wait of a message sent in [from, to), and the number of samples.
  // `when`: the send time of that message.
  double Longest(double from, double to, int* n = nullptr, double* when = nullptr) {
    std::lock_guard lock(mutex_);
    double worst = 0;
    int count = 0;
    for (auto [at, wait] : samples_)
      if (at >= from && at < to) {
        if (wait > worst && when) *when = at;
        worst = std::max(worst, wait);
        ++count;
      }
    if (n) *n = count;
    return worst;
  }

 private:
  void Run() {
    while (!stop_) {
      const double t0 = SteadySec();
      std::string answer;
      if (SendWindowMessage(kWindowClass, kWindowCaption, 0, &answer, 120000)) {
        std::lock_guard lock(mutex_);
        samples_.emplace_back(t0, SteadySec() - t0);
      }
      SleepMs(10);
    }
  }
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::pair<double, double>> samples_;
  std::thread thread_;
};

// A Modbus TCP read of 100 holding registers at 0 (function 3): "answered" on a normal
// answer, else what came.
std::string ModbusRead(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "no socket";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const unsigned char req[12] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 100};
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && send(fd, req, sizeof req, 0) == 12;
  unsigned char buf[300];
  size_t got = 0;
  while (ok && got < 9 + 200) {
    ssize_t n = recv(fd, buf + got, sizeof buf - got, 0);
    if (n <= 0) break;
    got += size_t(n);
  }
  close(fd);
  if (ok && got == 9 + 200 && buf[7] == 3) return "answered";
  return !ok ? "no connection" : got >= 9 ? "function byte " + std::to_string(buf[7]) + ", code " + std::to_string(buf[8])
                                          : std::to_string(got) + " bytes";
}

// Runs ua_load against the gateway and passes its figures through; after each phase's
// server CPU line, that CPU less `pollShare` (the share of a core polling took before)
// per operation, so runs whose polling differs (a million variables against a hundred
// thousand) compare the OPC UA work alone.
void RunUaLoad(int port, int pid, const std::string& nodeFile, const std::string& phases, double seconds,
               const std::string& out, double pollShare) {
  TChildProcess p;
  if (!p.Start(ZEL_UA_LOAD_BIN,
               {"--connect", std::to_string(port), "--pid", std::to_string(pid), "--node-file", nodeFile, "--phases",
                phases, "--seconds", std::to_string(int(seconds)), "--sessions", "4", "--nodes", "1000",
                "--interval", "1000"},
               {}, out)) {
    std::printf("  ua_load did not start\n");
    return;
  }
  int code = 0;
  if (!p.Wait(int(seconds * 1000) + 600000, &code)) p.Kill();
  double rate = 0;  // operations/s of the current phase
  for (const auto& l : Split(p.Output(), '\n')) {
    if (l.empty() || l.rfind("ua_load:", 0) == 0) continue;
    std::printf("  %s\n", l.c_str());
    const size_t colon = l.find(": ");
    if (colon == std::string::npos) continue;
    const std::string key = l.substr(0, colon), value = l.substr(colon + 2);
    if (key.find("node reads") != std::string::npos || key.find("notifications") != std::string::npos)
      rate = std::atof(value.c_str()) * 1e6;  // "0.154 M/s"
    else if (key.find("sequential reads") != std::string::npos)
      rate = std::atof(value.c_str());  // "10480/s"
    else if (key.find("server CPU") != std::string::npos && rate > 0) {
      const int64_t share = NumberAfter(value, "(server CPU ");
      if (share >= 0)
        std::printf("      %-24s: %.2f us per operation (server CPU %lld %% less polling's %.0f %%)\n",
                    "less polling", 1e6 * std::max(0.0, double(share) / 100 - pollShare) / rate, (long long)share,
                    100 * pollShare);
      rate = 0;
    }
  }
  if (code != 0) std::printf("  (ua_load exit code %d)\n", code);
}

int RunScale(const TOptions& o, int devices) {
  TTempDir dir;
  TLogReceiver log;
  TScopedEnv logPort("ZELOPC_LOG_PORT", std::to_string(log.port()));
  TScopedEnv runtime("XDG_RUNTIME_DIR", dir.path());
  TScopedEnv root("ZELOPC_DATA_ROOT", dir / "data");
  std::filesystem::create_directories(dir / "data/ZelOPC3");
  const int64_t total = int64_t(devices) * o.vars;
  std::printf("== %d devices x %d variables = %lld variables on %d data servers, device refresh %d ms; load %s\n",
              devices, o.vars, (long long)total, o.servers, o.refreshMs, LoadAverage().c_str());
  std::fflush(stdout);

  TTempDir simDir;
  TCloudSim sim;
  double t0 = SteadySec();
  if (!sim.Start(simDir, MovingPlant(devices, o.vars, o.servers, o.refreshMs),
                 {"--write-config", dir / "data/ZelOPC3/ZelOpc.Dat"}, 900)) {
    std::fprintf(stderr, "scale_bench: cloudsim did not start\n%s\n", sim.Output().c_str());
    return 1;
  }
  std::printf("  %-46s: %.1f s (device file and project archive written)\n", "cloudsim ready", SteadySec() - t0);
  const int uaPort = FreePort(), mbPort = FreePort();
  std::ofstream(dir / "data/ZelOPC3/config.ini")
      << "[SYS]\nLogOPC=0\nLogWebR=0\nLogWebW=0\nLogWebErr=0\nErrorRetrySec=20\n[OPCUA]\nEnable=1\nPort=" << uaPort
      << "\nDispAddFolder=1\nLogLevel=0\n[MODBUS]\nEnable=1\nPort=" << mbPort << "\n";

  TChildProcess gw;
  t0 = SteadySec();
  if (!gw.Start(o.server, {}, {log.Env(), "ZELOPC_DATA_ROOT=" + (dir / "data")},
                dir / "server.out")) {
    std::fprintf(stderr, "scale_bench: the gateway did not start\n");
    return 1;
  }
  TStallProbe probe;
  TStatus st;
  double statusWorst = 0;
  while (SteadySec() - t0 < 1200 && gw.Running()) {
    st = QueryStatus();
    statusWorst = std::max(statusWorst, st.seconds);
    if (st.lines == devices && st.complete == devices) break;
    SleepMs(1000);
  }
  const double startup = SteadySec() - t0;
  if (st.complete != devices) {
    std::fprintf(stderr, "scale_bench: no complete read (%d of %d devices)\n%s\n", st.complete, devices,
                 gw.Output().c_str());
    return 1;
  }
  int samples = 0;
  double stallAt = t0;
  const double startStall = probe.Longest(t0, SteadySec(), &samples, &stallAt);
  const int64_t rss = ProcStatusBytes(gw.pid(), "VmRSS"), simRss = ProcStatusBytes(sim.Pid(), "VmRSS");
  std::printf("  %-46s: %.1f s\n", "start-up to the first complete poll", startup);
  std::printf("  %-46s: %.1f ms at %.1f s (%d window messages; the status request took up to %.0f ms)\n",
              "longest main-thread stall during start-up", 1e3 * startStall, stallAt - t0, samples,
              1e3 * statusWorst);
  const double laterStall = probe.Longest(t0 + 2 + (stallAt - t0), SteadySec(), &samples);
  std::printf("  %-46s: %.1f ms (%d window messages from 2 s after it)\n", "  the longest after that one",
              1e3 * laterStall, samples);
  std::printf("  %-46s: %.1f MB, %.0f B per variable (cloudsim %.1f MB)\n", "gateway resident memory", rss / 1e6,
              double(rss) / double(total), simRss / 1e6);
  std::fflush(stdout);
  if (o.startupOnly == 1) {
    gw.Signal(SIGTERM);
    int code = -1;
    if (!gw.Wait(60000, &code)) gw.Kill();
    return 0;
  }

  // Polling only: the main thread's CPU per applied value.
  SleepMs(2000);
  TStatus a = QueryStatus();
  double ta = SteadySec(), ma = ProcSchedSec(gw.pid(), gw.pid()), ca = ProcCpuSec(gw.pid());
  SleepMs(o.seconds * 1000);
  TStatus b = QueryStatus();
  double span = SteadySec() - ta, mainCpu = ProcSchedSec(gw.pid(), gw.pid()) - ma, cpu = ProcCpuSec(gw.pid()) - ca;
  const double values = double(b.values - a.values);
  std::printf("  %-46s: %.0f values/s; main thread %.3f us per value, busy %.0f %%; process %.0f %% of a core\n",
              "polling", values / span, values > 0 ? 1e6 * mainCpu / values : 0.0, 100 * mainCpu / span,
              100 * cpu / span);
  std::printf("  %-46s: %s\n", "Modbus read of 100 registers", ModbusRead(mbPort).c_str());
  std::fflush(stdout);
  if (o.startupOnly == 2) {
    gw.Signal(SIGTERM);
    int code = -1;
    if (!gw.Wait(60000, &code)) gw.Kill();
    return 0;
  }

  // OPC UA: reads over node ids spread over the whole tree, then one subscription of
  // o.items items (every total/items-th variable), the same load at either size.
  {
    std::ofstream ids(dir / "reads.txt");
    const int64_t step = std::max<int64_t>(1, total / 100000);
    for (int64_t k = 0; k < total; k += step) ids << NodeId(int(k / o.vars) + 1, int(k % o.vars)) << "\n";
    std::ofstream sub(dir / "items.txt");
    const int64_t every = std::max<int64_t>(1, total / o.items);
    for (int64_t k = 0; k < total; k += every) sub << NodeId(int(k / o.vars) + 1, int(k % o.vars)) << "\n";
  }
  std::printf("  OPC UA (ua_load, reads spread over the tree; %d monitored items):\n", o.items);
  RunUaLoad(uaPort, gw.pid(), dir / "reads.txt", "read,seq", o.seconds, dir / "ua_read.out", cpu / span);
  RunUaLoad(uaPort, gw.pid(), dir / "items.txt", "subscribe", o.seconds, dir / "ua_sub.out", cpu / span);
  std::fflush(stdout);

  // A full re-login: every session ends at once; each device's next read answers code 8.
  SleepMs(1000);
  const int64_t loginsBefore = NumberAfter(sim.Control("counters"), "\"loginItems\":");
  const double r0 = SteadySec();
  sim.Control("invalidate?all=1");
  // Every device logs in again (its next read answers code 8), then reads anew.
  while (SteadySec() - r0 < 1200 && gw.Running() &&
         NumberAfter(sim.Control("counters"), "\"loginItems\":") < loginsBefore + devices)
    SleepMs(500);
  while (SteadySec() - r0 < 1200 && gw.Running()) {
    st = QueryStatus();
    if (st.lines == devices && st.complete == devices) break;
    SleepMs(1000);
  }
  const double relogin = SteadySec() - r0;
  const double reStall = probe.Longest(r0, SteadySec(), &samples, &stallAt);
  const int64_t logins = NumberAfter(sim.Control("counters"), "\"loginItems\":");
  std::printf("  %-46s: %.1f s to a complete poll again (cloudsim login items so far: %lld)\n",
              "full re-login of every device", relogin, (long long)logins);
  std::printf("  %-46s: %.1f ms at %.1f s (%d window messages)\n", "longest main-thread stall during it",
              1e3 * reStall, stallAt - r0, samples);
  std::printf("  %-46s: %s\n", "load average", LoadAverage().c_str());
  gw.Signal(SIGTERM);
  int code = -1;
  if (!gw.Wait(60000, &code)) gw.Kill();
  std::printf("  %-46s: %d\n\n", "gateway exit code after SIGTERM", code);
  std::fflush(stdout);
  return code == 0 ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    double v = std::atof(argv[i + 1]);
    if (k == "--server") o.server = argv[i + 1];
    else if (k == "--devices") o.devices = std::max(1, int(v));
    else if (k == "--vars") o.vars = std::max(1, int(v));
    else if (k == "--servers") o.servers = std::max(1, int(v));
    else if (k == "--refresh") o.refreshMs = std::max(100, int(v));
    else if (k == "--compare") o.compare = std::max(0, int(v));
    else if (k == "--seconds") o.seconds = std::max(1.0, v);
    else if (k == "--items") o.items = std::max(1, int(v));
    else if (k == "--startup-only") o.startupOnly = int(v);
    else {
      std::fprintf(stderr, "usage: scale_bench [--devices D] [--vars V] [--servers S] [--refresh MS] [--compare D2]\n"
                           "                   [--seconds S] [--items N] [--server PATH] [--startup-only 1|2]\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  int rc = 0;
  if (o.compare > 0) rc |= RunScale(o, o.compare);
  rc |= RunScale(o, o.devices);
  return rc;
}
