// The real server process against cloudsim: every device polled, values that follow the
// cloud, the login cache across a restart, the 20 s login retry, a changed variable list,
// faults injected while it runs, client writes that still reach the cloud when the
// server is stopped right after accepting them, and a silent login server that stalls
// no client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "common/config/cfg_file.h"
#include "common/log/link_texts.h"
#include "common/platform/clock.h"
#include "common/platform/paths.h"
#include "common/platform/window_channel.h"
#include "tests/common/child_process.h"
#include "tests/common/cloudsim_fixture.h"
#include "tests/common/free_port.h"
#include "tests/common/loopback_client.h"
#include "tests/common/log_receiver.h"
#include "tests/common/plant_archive.h"
#include "tests/common/sim_plant.h"
#include "tests/common/test_env.h"
#include "tests/common/text_fields.h"
#include "tests/unit/uaclib/ua_test_client.h"

namespace {
const std::string kServer = std::string(ZEL_BIN_DIR) + "/ZelOpcServer3";
constexpr const char* kWindowClass = "TfrmOpcServer3Main";
constexpr const char* kWindowCaption = "$ZEL_OPC_SERVER3$";

class TTestCfg : public TOpcCfgFile {
 public:
  std::unique_ptr<TOpcPrj> NewPrj() override { return std::make_unique<TOpcPrj>(); }
};

// One OPC UA Write of a Double by a client of ours; the write's status code, or -1 when
// the exchange itself failed.
int64_t UaWrite(int port, const std::string& node, double value) {
  uatest::SocketClient c(nullptr, port);
  c.step = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };  // the server runs elsewhere
  uatest::Channel ch;
  if (!c.Connected() || !c.Handshake(ch) || !c.Login(ch)) return -1;
  uaclib::Encoder body;
  body.ArrayLength(1);
  body.NodeId(uaclib::NodeId::String(1, node));
  body.U32(uaclib::attr::Value);
  body.NullString();
  uaclib::DataValue dv;
  dv.hasValue = true;
  dv.value.type = uaclib::kDouble;
  dv.value.d = value;
  body.DataValue(dv);
  uatest::Response r = c.Call(ch, uaclib::enc::WriteRequest, body);
  if (r.typeId != uaclib::enc::WriteResponse) return -1;
  uaclib::Decoder d = r.Body();
  if (d.ArrayLength(4) != 1) return -1;
  const uint32_t status = d.U32();
  return d.ok() ? int64_t(status) : -1;
}

// Modbus function 16 of one FLOAT32 pair (low word first) at a 1-based register; true
// when the server confirmed it.
bool ModbusWriteFloat(int port, int reg, float value) {
  int s = ConnectLoopback(port);
  if (s < 0) return false;
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  const uint16_t words[2] = {uint16_t(bits), uint16_t(bits >> 16)};
  const int addr = reg - 1;
  // MBAP head (transaction, protocol 0, length, unit), function 16, address, 2 registers,
  // 4 bytes, the words big-endian.
  uint8_t req[] = {0, 1, 0, 0, 0, 11, 1, 16, uint8_t(addr >> 8), uint8_t(addr), 0, 2, 4,
                   uint8_t(words[0] >> 8), uint8_t(words[0]), uint8_t(words[1] >> 8), uint8_t(words[1])};
  uint8_t ans[12] = {};
  bool ok = send(s, req, sizeof req, MSG_NOSIGNAL) == ssize_t(sizeof req) && recv(s, ans, sizeof ans, MSG_WAITALL) == 12 &&
            ans[7] == 16;
  close(s);
  return ok;
}

class ServerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start(dir_, SimPlant(3)));
    // One POST attempt per batch, so a fault shows at once instead of after 40 s of retries.
    dir_.Write("ZelOPC3/config.ini", "[SYS]\nLogWebErr=1\nErrorRetrySec=20\nWriteMaxLen=32\n[OPCUA]\nEnable=0\n");
  }
  void TearDown() override {
    if (server_.Running()) server_.Signal(SIGTERM);
    server_.Wait(5000);
  }
  std::string DataFile(const char* name) const { return dir_ / (std::string("ZelOPC3/") + name); }

  // The configuration a plant engineer would have after a first start: every device with
  // its variable list and the list's fingerprint, so the server has nothing to relearn.
  void WritePlant(bool withVars = true) {
    std::vector<TOpcCfgVar> vars;
    if (withVars) vars = {{"Count", "G1", 2, 1}, {"Set", "G1.S", 3, 0}, {"On", "", 1, 0}};
    std::string error;
    ASSERT_TRUE(WriteSimPlantArchive(sim_, DataFile("ZelOpc.Dat"), 3, vars, error)) << error;
  }
  void Start(std::vector<std::string> args = {"-K"}) {
    ASSERT_TRUE(server_.Start(kServer, args, {log_.Env()}, dir_ / "server.txt"));
  }
  std::vector<std::string> Request(const std::string& what) {
    std::vector<std::string> lines;
    if (!WindowRequest(kWindowClass, kWindowCaption, what, lines, 3000)) lines.clear();
    return lines;
  }
  bool Until(const std::function<bool()>& pred, int ms) {
    const int64_t until = MonotonicMs() + ms;
    while (MonotonicMs() < until) {
      if (pred()) return true;
      if (!server_.Running()) return pred();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  bool AllRunning() {
    auto lines = Request("status");
    if (lines.size() != 3) return false;
    for (const auto& l : lines)
      if (Fields(l).size() < 3 || Fields(l)[2] != StateText(ncsRunning)) return false;
    return true;
  }
  // Value and validity of one variable as the server holds it.
  bool Value(const std::string& device, const std::string& var, double& value, bool& good) {
    for (const auto& l : Request("values")) {
      auto f = Fields(l);
      if (f.size() == 4 && f[0] == device && f[1] == var) {
        value = std::strtod(f[2].c_str(), nullptr);
        good = f[3] == "good";
        return true;
      }
    }
    return false;
  }
  std::string Diagnose() {
    std::string s = "server output:\n" + server_.Output() + "\nstatus:\n";
    for (const auto& l : Request("status")) s += l + "\n";
    return s + "counters: " + sim_.Control("counters");
  }

  TTempDir dir_;
  TScopedEnv root_{"ZELOPC_DATA_ROOT", dir_.path()};
  TScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_.path()};
  TLogReceiver log_;
  TCloudSim sim_;
  TChildProcess server_;
};
}  // namespace

TEST_F(ServerE2E, PollsEveryDeviceAndFollowsTheCloud) {
  WritePlant();
  Start();
  ASSERT_TRUE(Until([&] { return AllRunning(); }, 20000)) << Diagnose();
  // Both data servers carry devices.
  std::string counters = sim_.Control("counters");
  EXPECT_EQ(counters.find("\"perServer\":[0,"), std::string::npos) << counters;
  EXPECT_EQ(counters.find(",0]"), std::string::npos) << counters;

  double v = 0, first = 0;
  bool good = false;
  ASSERT_TRUE(Value("1001", "Count", first, good));
  ASSERT_TRUE(Until([&] { return Value("1001", "Count", v, good) && good && v >= first + 3; }, 10000)) << Diagnose();
  // The counter never runs ahead of the device's own value.
  std::string now = sim_.Control("value?device=1001&name=Count");
  EXPECT_LE(v, std::strtod(now.c_str() + now.find_first_of("0123456789"), nullptr)) << now;
  for (const char* dev : {"1001", "1002", "1003"}) {
    ASSERT_TRUE(Value(dev, "Set", v, good)) << dev;
    EXPECT_EQ(v, 1.5) << dev;
    EXPECT_TRUE(good) << dev;
  }
  server_.Signal(SIGTERM);
  int code = -1;
  ASSERT_TRUE(server_.Wait(5000, &code));
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(FileExists(DataFile("OpcRegCache.Dat")));
}

TEST_F(ServerE2E, CloseMessageKeepsTheLoginCacheForTheNextStart) {
  WritePlant();
  Start();
  ASSERT_TRUE(Until([&] { return AllRunning(); }, 20000)) << Diagnose();
  std::string answer;
  ASSERT_TRUE(SendWindowMessage(kWindowClass, kWindowCaption, 1034, &answer, 3000));
  ASSERT_TRUE(server_.Wait(5000));
  ASSERT_TRUE(FileExists(DataFile("OpcRegCache.Dat")));
  // The cache holds session ids: only the owner may read it.
  EXPECT_EQ(std::filesystem::status(DataFile("OpcRegCache.Dat")).permissions() & std::filesystem::perms::group_read,
            std::filesystem::perms::none);

  sim_.Control("resetcounters");
  Start();
  ASSERT_TRUE(Until([&] { return AllRunning(); }, 20000)) << Diagnose();
  std::string counters = sim_.Control("counters");
  EXPECT_NE(counters.find("\"logins\":0,"), std::string::npos) << counters;
}

TEST_F(ServerE2E, RefusedLoginIsRetriedAndRecovers) {
  WritePlant();
  sim_.Control("loginerror?device=1002&code=3");
  Start();
  auto state = [&](const std::string& dev) {
    for (const auto& l : Request("status"))
      if (Fields(l).size() > 3 && Fields(l)[1] == dev) return Fields(l)[2] + "/" + Fields(l)[3];
    return std::string();
  };
  ASSERT_TRUE(Until([&] { return state("1002") == StateText(ncsError) + "/" + ErrText(ncePassword); }, 20000))
      << Diagnose();
  sim_.Control("loginerror?device=1002&code=0");
  // The next attempt comes with the 20 s retry round.
  ASSERT_TRUE(Until([&] { return AllRunning(); }, 45000)) << Diagnose();
}

TEST_F(ServerE2E, ChangedVariableListRewritesTheConfigurationAndEnds) {
  WritePlant();
  Start();
  ASSERT_TRUE(Until([&] { return AllRunning(); }, 20000)) << Diagnose();
  sim_.Control("changevars?device=1003");
  int code = -1;
  ASSERT_TRUE(server_.Wait(30000, &code)) << Diagnose();
  EXPECT_EQ(code, 0);
  TTestCfg cfg;
  ASSERT_TRUE(cfg.LoadPrjFile(DataFile("ZelOpc.Dat")));
  int i = cfg.FindPrj("1003");
  ASSERT_GE(i, 0);
  const auto& vars = cfg.Prjs[size_t(i)]->Vars;
  ASSERT_EQ(vars.size(), 4u);
  EXPECT_EQ(vars[3].Name, "Added1");
  EXPECT_EQ(vars[3].Group, "Added");
  EXPECT_EQ(cfg.Prjs[0]->Vars.size(), 3u);  // the others keep theirs
}

TEST_F(ServerE2E, FirstStartLearnsTheVariablesThenRuns) {
  WritePlant(/*withVars=*/false);
  Start();
  ASSERT_TRUE(server_.Wait(30000)) << Diagnose();
  TTestCfg cfg;
  ASSERT_TRUE(cfg.LoadPrjFile(DataFile("ZelOpc.Dat")));
  ASSERT_EQ(cfg.Prjs.size(), 3u);
  for (const auto& p : cfg.Prjs) EXPECT_EQ(p->Vars.size(), 3u) << p->Name;
  Start();
  ASSERT_TRUE(Until([&] { return AllRunning(); }, 20000)) << Diagnose();
}

TEST_F(ServerE2E, KeepsRunningThroughCloudFaults) {
  WritePlant();
  Start();
  ASSERT_TRUE(Until([&] { return AllRunning(); }, 20000)) << Diagnose();
  const char* rounds[][2] = {
      {"fault?kind=status&value=500&count=2", nullptr},
      {"fault?kind=drop&count=3", nullptr},
      {"invalidate?device=1001", nullptr},
      {"offline?device=1003&mode=error", "online?device=1003"},
      {"fault?kind=truncate&count=1", "fault?kind=corruptgzip&count=1"},
  };
  for (const auto& r : rounds) {
    SCOPED_TRACE(r[0]);
    sim_.Control(r[0]);
    if (r[1]) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      sim_.Control(r[1]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_TRUE(Until([&] { return AllRunning(); }, 40000)) << Diagnose();
    ASSERT_TRUE(server_.Running());
  }
  double v = 0;
  bool good = false;
  ASSERT_TRUE(Until([&] { return Value("1003", "Count", v, good) && good; }, 10000)) << Diagnose();
  // A clean end after all that (under the sanitizers a fault found on the way fails it).
  server_.Signal(SIGTERM);
  int code = -1;
  ASSERT_TRUE(server_.Wait(5000, &code));
  EXPECT_EQ(code, 0) << server_.Output();
}

// A stop while the cloud holds back its answers for a minute ends the server at once:
// transfers in progress are aborted rather than waited out (curl's time-outs are 30 s
// and more). The bound is generous and far below those time-outs.
TEST_F(ServerE2E, StopsPromptlyWhileTheCloudStalls) {
  WritePlant();
  struct Case {
    const char* name;
    bool stalledLogin;  // the login of the start is held back (else the batches)
    bool bySignal;      // SIGTERM, else MSG 1034
  } cases[] = {{"batches, MSG 1034", false, false}, {"batches, SIGTERM", false, true}, {"login, SIGTERM", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No login cache: the start logs in.
    std::filesystem::remove(DataFile("OpcRegCache.Dat"));
    if (c.stalledLogin) {
      sim_.Control("fault?kind=delay&value=60000&count=1000&path=exlog2");
      Start();
    } else {
      Start();
      ASSERT_TRUE(Until([&] { return AllRunning(); }, 20000)) << Diagnose();
      sim_.Control("fault?kind=delay&value=60000&count=1000");
    }
    // Batches go out every few hundred milliseconds, the login at the first tick: some
    // are held back by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (c.bySignal) {
      server_.Signal(SIGTERM);
    } else {
      std::string answer;
      ASSERT_TRUE(SendWindowMessage(kWindowClass, kWindowCaption, 1034, &answer, 3000));
    }
    int code = -1;
    EXPECT_TRUE(server_.Wait(10000, &code)) << Diagnose();
    EXPECT_EQ(code, 0);
    sim_.Control("clearfaults");
    if (server_.Running()) server_.Kill();
  }
}

// A write the server confirmed to its client, followed at once by the end of the server,
// reaches the device: the end sends what the write queues hold and waits for the answer.
// (The write delay alone would hold the write back past such an end.)
TEST_F(ServerE2E, ConfirmedWriteReachesTheCloudThoughTheServerStopsAtOnce) {
  WritePlant();
  const int uaPort = FreePort(), mbPort = FreePort();
  dir_.Write("ZelOPC3/config.ini", "[SYS]\nLogWebErr=1\nErrorRetrySec=20\n[OPCUA]\nEnable=1\nPort=" +
                                       std::to_string(uaPort) + "\nLogLevel=0\n[MODBUS]\nEnable=1\nPort=" +
                                       std::to_string(mbPort) + "\nBind=127.0.0.1\n");
  struct Case {
    const char* name;
    bool modbus;    // else OPC UA
    bool bySignal;  // SIGTERM, else MSG 1034
    double value;
    const char* text;  // as the cloud records it
  } cases[] = {{"OPC UA, SIGTERM", false, true, 42.5, "42.5"},
               {"OPC UA, MSG 1034", false, false, 43.5, "43.5"},
               {"Modbus, SIGTERM", true, true, 44.5, "44.5"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    ASSERT_TRUE(Until([&] { return AllRunning(); }, 30000)) << Diagnose();
    // Device 1002 is the second: its "Set" is OPC UA node Dev2.G1.S.Set, Modbus 4003.
    if (c.modbus) ASSERT_TRUE(ModbusWriteFloat(mbPort, 4003, float(c.value)));
    else ASSERT_EQ(UaWrite(uaPort, "Dev2.G1.S.Set", c.value), 0);
    if (c.bySignal) {
      server_.Signal(SIGTERM);
    } else {
      std::string answer;
      ASSERT_TRUE(SendWindowMessage(kWindowClass, kWindowCaption, 1034, &answer, 3000));
    }
    int code = -1;
    ASSERT_TRUE(server_.Wait(15000, &code)) << Diagnose();
    EXPECT_EQ(code, 0);
    const std::string want = std::string("\"device\":\"1002\",\"name\":\"Set\",\"value\":\"") + c.text + "\"";
    EXPECT_NE(sim_.Control("writes").find(want), std::string::npos) << sim_.Control("writes") << server_.Output();
  }
}

// A cloud that never answers the last write: the server still ends once the bound has
// passed, and says which write was not delivered.
TEST_F(ServerE2E, UnansweredLastWriteIsLoggedAndTheEndStillComes) {
  WritePlant();
  const int uaPort = FreePort();
  dir_.Write("ZelOPC3/config.ini", "[SYS]\nLogWebErr=1\nErrorRetrySec=20\n[OPCUA]\nEnable=1\nPort=" +
                                       std::to_string(uaPort) + "\nLogLevel=0\n");
  Start();
  ASSERT_TRUE(Until([&] { return AllRunning(); }, 30000)) << Diagnose();
  sim_.Control("fault?kind=delay&value=60000&count=100&op=W");
  ASSERT_EQ(UaWrite(uaPort, "Dev2.G1.S.Set", 45.5), 0);
  const int64_t stop = MonotonicMs();
  server_.Signal(SIGTERM);
  // The bound is a few seconds; far less than the cloud's minute.
  int code = -1;
  ASSERT_TRUE(server_.Wait(20000, &code)) << Diagnose();
  EXPECT_EQ(code, 0);
  EXPECT_LT(MonotonicMs() - stop, 20000);
  std::vector<std::string> notDelivered;
  std::string status;
  TLogDatagram d;
  while (log_.Next(d, 2000)) {
    if (d.text.find("[WriteNotDelivered]") != std::string::npos) {
      EXPECT_EQ(d.level, 5) << d.text;
      notDelivered.push_back(d.text);
    }
    if (d.text.rfind("[Status]WritesNotDelivered=", 0) == 0) status = d.text;
    if (d.text == "ZelOpcServer_V3 Stop!") break;
  }
  ASSERT_EQ(notDelivered.size(), 1u) << server_.Output();
  EXPECT_NE(notDelivered[0].find("1002"), std::string::npos) << notDelivered[0];
  EXPECT_NE(notDelivered[0].find("Set=45.5;NoAnswer"), std::string::npos) << notDelivered[0];
  EXPECT_EQ(status, "[Status]WritesNotDelivered=1");
  EXPECT_EQ(sim_.Control("writes"), "[]");
}

namespace {
// A login server that takes every connection (the kernel completes it) and never
// answers: nothing ever accepts or reads.
class TSilentListener {
 public:
  TSilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 64) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~TSilentListener() {
    if (fd_ >= 0) close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One Modbus TCP "read holding registers" of one register on a fresh connection; the
// milliseconds until the whole answer came, -1 when none came within 10 s.
int64_t TimedModbusRead(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  // MBAP: transaction 1, protocol 0, length 6, unit 1; function 3, address 0, count 1.
  const unsigned char req[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
  const int64_t t0 = MonotonicMs();
  int64_t took = -1;
  if (send(fd, req, sizeof req, MSG_NOSIGNAL) == ssize_t(sizeof req)) {
    unsigned char buf[64];
    size_t got = 0;
    while (got < 9 && MonotonicMs() - t0 < 10000) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = recv(fd, buf + got, sizeof buf - got, 0);
      if (n <= 0) break;
      got += size_t(n);
    }
    if (got >= 9) took = MonotonicMs() - t0;
  }
  close(fd);
  return took;
}
}  // namespace

// One device's login server takes the connection and never answers. The other devices
// log in and are served, and no request of a client waits for that login: OPC UA reads
// (node-opcua), Modbus requests and window requests are each answered within 200 ms
// while it travels, and the other devices' values stay good.
TEST_F(ServerE2E, SilentLoginServerStallsNoClientAndNoOtherDevice) {
  TSilentListener silent;
  ASSERT_GT(silent.Port(), 0);
  WritePlant();
  {
    TTestCfg cfg;
    ASSERT_TRUE(cfg.LoadPrjFile(DataFile("ZelOpc.Dat")));
    cfg.Prjs[0]->CustServer = silent.Url();  // Dev1, first in the list
    std::string error;
    ASSERT_TRUE(cfg.SavePrjFileAs(DataFile("ZelOpc.Dat"), ObjArFormat::BIN, error)) << error;
  }
  const int uaPort = FreePort(), mbPort = FreePort();
  ASSERT_GT(uaPort, 0);
  ASSERT_GT(mbPort, 0);
  dir_.Write("ZelOPC3/config.ini", "[SYS]\nLogWebErr=1\nErrorRetrySec=20\n[OPCUA]\nEnable=1\nPort=" +
                                       std::to_string(uaPort) + "\nDispAddFolder=1\nLogLevel=0\n[MODBUS]\nEnable=1\nPort=" +
                                       std::to_string(mbPort) + "\nBind=127.0.0.1\nIdleSeconds=30\n");
  Start({});
  // Window requests are timed from the start on, with room to show a stall in full (the
  // start itself, with its first certificate, is only reported).
  int64_t worstWindow = 0;
  auto running = [&](const std::string& dev) {
    std::vector<std::string> lines;
    const int64_t t0 = MonotonicMs();
    const bool answered = WindowRequest(kWindowClass, kWindowCaption, "status", lines, 40000);
    if (answered) worstWindow = std::max(worstWindow, MonotonicMs() - t0);
    for (const auto& l : lines)
      if (Fields(l).size() > 2 && Fields(l)[1] == dev) return Fields(l)[2] == StateText(ncsRunning);
    return false;
  };
  // The silent login's time-out is 30 s: everything below happens while it travels.
  const bool othersRunning = Until([&] { return running("1002") && running("1003"); }, 20000);
  std::printf("longest window request until the other devices run: %lld ms\n", (long long)worstWindow);
  ASSERT_TRUE(othersRunning) << Diagnose();
  worstWindow = 0;

  const bool haveNode = std::filesystem::exists(ZEL_NODE_MODULES "/node-opcua");
  TChildProcess node;
  if (haveNode) {
    ASSERT_TRUE(node.Start("/usr/bin/env",
                           {"node", ZEL_UA_CLIENT_JS, "opc.tcp://127.0.0.1:" + std::to_string(uaPort), "reads", "6000",
                            "Dev2.G1.Count"},
                           {"NODE_PATH=" ZEL_NODE_MODULES, "HOME=" + dir_.path(), "XDG_CONFIG_HOME=" + dir_ / "config"},
                           dir_ / "node.txt"));
  }
  int64_t worstModbus = 0;  // worstWindow goes on below
  const int64_t until = MonotonicMs() + 6000;
  while (MonotonicMs() < until) {
    const int64_t took = TimedModbusRead(mbPort);
    ASSERT_GE(took, 0) << Diagnose();
    worstModbus = std::max(worstModbus, took);
    const int64_t t0 = MonotonicMs();
    ASSERT_FALSE(Request("status").empty());
    worstWindow = std::max(worstWindow, MonotonicMs() - t0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("longest waits while the login travels: Modbus %lld ms, window %lld ms\n", (long long)worstModbus,
              (long long)worstWindow);
  EXPECT_LT(worstModbus, 200);
  EXPECT_LT(worstWindow, 200);
  if (haveNode) {
    ASSERT_TRUE(node.Wait(30000));
    const std::string out = node.Output();
    const size_t at = out.find("reads\t");
    ASSERT_NE(at, std::string::npos) << out;
    auto f = Fields(out.substr(at, out.find('\n', at) - at));
    ASSERT_EQ(f.size(), 4u) << out;
    std::printf("OPC UA: %s reads, longest %s ms, last %s\n", f[1].c_str(), f[2].c_str(), f[3].c_str());
    EXPECT_GT(std::atoi(f[1].c_str()), 10) << out;
    EXPECT_LT(std::atoi(f[2].c_str()), 200) << out;
    EXPECT_EQ(f[3], "Good") << out;
  }
  double v = 0;
  bool good = false;
  ASSERT_TRUE(Value("1002", "Count", v, good));
  EXPECT_TRUE(good);
  // Dev1 is still waiting for its login, idle and without a session.
  EXPECT_FALSE(running("1001"));
  // The end does not wait out the login either.
  const int64_t t0 = MonotonicMs();
  server_.Signal(SIGTERM);
  int code = -1;
  ASSERT_TRUE(server_.Wait(10000, &code));
  EXPECT_EQ(code, 0);
  EXPECT_LT(MonotonicMs() - t0, 5000);
}
