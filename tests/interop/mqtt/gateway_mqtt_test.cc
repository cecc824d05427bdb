// The gateway as a Sparkplug B edge node: the real server process, cloudsim as the cloud,
// a mosquitto broker started per case on a free port, and npm's mqtt client with the
// sparkplug-payload decoder as the host. Births with every variable and type, data on
// changes, rebirth and writes on command, the will on a kill, reconnects after a broker
// restart, TLS with a password, and hostile brokers that must cost OPC UA clients nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/platform/clock.h"
#include "common/platform/window_channel.h"
#include "tests/common/child_process.h"
#include "tests/common/cloudsim_fixture.h"
#include "tests/common/free_port.h"
#include "tests/common/log_receiver.h"
#include "tests/common/sim_plant.h"
#include "tests/common/test_env.h"
#include "tests/common/text_fields.h"

namespace {
// Path of the gateway binary in the build's bin directory; every test starts it with -LOG, the log
// receiver's environment, and output captured to server.txt.
const std::string kServer = std::string(ZEL_BIN_DIR) + "/ZelOpcServer3";
using json = nlohmann::json;

// Fixture owning the broker, the watching Sparkplug client and the gateway as child processes.
// SetUp runs cloudsim with a two-device plant, and each test chains StartBroker, Watch and
// StartGateway before reading what the watcher decoded or what the window channel reports.
// ZELOPC_DATA_ROOT and XDG_RUNTIME_DIR both point at the per-test directory, so the gateway reads
// its project and config.ini from there.
class GatewayMqtt : public ::testing::Test {
 protected:
  void SetUp() override {
    // Missing tools skip the case rather than fail it, since the peers here are external programs.
    if (!std::filesystem::exists(ZEL_NODE_MODULES "/sparkplug-payload")) GTEST_SKIP() << "npm packages missing";
    if (!std::filesystem::exists("/usr/sbin/mosquitto")) GTEST_SKIP() << "mosquitto is not installed";
    std::filesystem::create_directories(dir_ / "ZelOPC3");
    // cloudsim writes the plant's project file into ZelOPC3, the same directory StartGateway later
    // writes config.ini into.
    ASSERT_TRUE(sim_.Start(dir_, SimPlant(2), {"--write-config", dir_ / "ZelOPC3/ZelOpc.Dat"}));
  }
  void TearDown() override {
    // Each running child gets SIGTERM. Only the server is waited on, up to 5 s.
    for (TChildProcess* p : {&server_, &watch_, &broker_})
      if (p->Running()) p->Signal(SIGTERM);
    server_.Wait(5000);
  }
  // mosquitto on brokerPort_ (a free one at the first start); `extra` adds to its config.
  void StartBroker(const std::string& extra = "allow_anonymous true\n") {
    // The port is picked once and then kept, so a broker restarted within a test listens where the
    // gateway's configured URL already points.
    if (brokerPort_ == 0) brokerPort_ = FreePort();
    // mosquitto is told to run as the current user. When the passwd lookup fails, it falls back to
    // "root".
    const passwd* pw = getpwuid(getuid());
    // Listener on loopback only, then the caller's extra lines, then persistence off, so nothing
    // stored on disk survives a broker restart.
    dir_.Write("mosquitto.conf", "listener " + std::to_string(brokerPort_) + " 127.0.0.1\n" + extra +
                                     "persistence false\nuser " + std::string(pw ? pw->pw_name : "root") + "\n");
    ASSERT_TRUE(broker_.Start("/usr/sbin/mosquitto", {"-c", dir_ / "mosquitto.conf"}, {}, dir_ / "broker.txt"));
    // Ready once a plain TCP connect succeeds, retried every 100 ms for up to 5 s; the broker's
    // output is printed on failure.
    ASSERT_TRUE(Until([&] {
      const int fd = ConnectLoopbackPort(brokerPort_);
      if (fd >= 0) close(fd);
      return fd >= 0;
    }, 5000)) << broker_.Output();
  }
  // Returns a connected descriptor the caller must close, or -1 when nothing accepts on that port.
  static int ConnectLoopbackPort(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    return -1;
  }
  std::string Url(bool tls = false) const {
    return std::string(tls ? "mqtts://" : "mqtt://") + "127.0.0.1:" + std::to_string(brokerPort_);
  }
  // TLS adds the CA file and the edge/pw1 credentials that TlsWithPasswordAndPrimaryHost writes
  // into the broker's password file.
  std::vector<std::string> PeerArgs(bool tls) const {
    std::vector<std::string> a{"node", ZEL_SP_CLIENT_JS, Url(tls)};
    if (tls) a.insert(a.end(), {"--ca", dir_ / "ca.pem", "--user", "edge", "--pass", "pw1"});
    return a;
  }
  // Tests start the watcher before the gateway and wait for its "ready", so the first NBIRTH is
  // among its decoded output.
  void Watch(bool tls = false) {
    auto a = PeerArgs(tls);
    a.insert(a.end(), {"watch", "120000"});
    ASSERT_TRUE(watch_.Start("/usr/bin/env", a, {"NODE_PATH=" ZEL_NODE_MODULES}, dir_ / "watch.txt"));
    ASSERT_TRUE(Until([&] { return watch_.Output().find("ready") != std::string::npos; }, 15000)) << watch_.Output();
  }
  // One publish by the peer.
  void Send(const std::vector<std::string>& cmd) {
    auto a = PeerArgs(false);
    a.insert(a.end(), cmd.begin(), cmd.end());
    TChildProcess node;
    ASSERT_TRUE(node.Start("/usr/bin/env", a, {"NODE_PATH=" ZEL_NODE_MODULES}, dir_ / "send.txt"));
    ASSERT_TRUE(node.Wait(15000));
    ASSERT_NE(node.Output().find("sent"), std::string::npos) << node.Output();
  }
  // Rewrites config.ini on every call with a fresh OPC UA port, which is only enabled when ua is
  // set. GroupId=Plant and EdgeNodeId=gw1 give the topics spBv1.0/Plant/<type>/gw1 that the tests
  // match. The caller's MQTT keys follow Enable=1 inside [MQTT].
  void StartGateway(const std::string& mqtt, bool ua = false) {
    uaPort_ = FreePort();
    dir_.Write("ZelOPC3/config.ini", "[SYS]\nLogWebErr=1\nErrorRetrySec=20\n[OPCUA]\nEnable=" +
                                         std::string(ua ? "1" : "0") + "\nPort=" + std::to_string(uaPort_) +
                                         "\nLogLevel=0\n[MQTT]\nEnable=1\nGroupId=Plant\nEdgeNodeId=gw1\n" + mqtt);
    ASSERT_TRUE(server_.Start(kServer, {"-LOG"}, {log_.Env()}, dir_ / "server.txt"));
  }
  // The decoded messages so far on one topic suffix ("NBIRTH/gw1", "DBIRTH/gw1/Dev1").
  std::vector<json> Messages(const std::string& suffix) {
    std::vector<json> out;
    std::istringstream in(watch_.Output());
    for (std::string l; std::getline(in, l);) {
      if (l.empty() || l[0] != '{') continue;
      json j = json::parse(l, nullptr, false);
      if (!j.is_object()) continue;
      const std::string t = j.value("topic", "");
      if (suffix.empty() || (t.size() >= suffix.size() && t.compare(t.size() - suffix.size(), suffix.size(), suffix) == 0))
        out.push_back(j);
    }
    return out;
  }
  std::vector<json> All() { return Messages(""); }
  // Returns a pointer into msg, valid only while msg lives, or null when no metric has that name.
  static const json* Metric(const json& msg, const std::string& name) {
    for (const json& m : msg["metrics"])
      if (m.value("name", "") == name) return &m;
    return nullptr;
  }
  // Polls every 100 ms and checks once more after the deadline, so a condition that turns true at
  // the last moment still counts.
  bool Until(const std::function<bool()>& pred, int ms) {
    const int64_t until = MonotonicMs() + ms;
    while (MonotonicMs() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return pred();
  }
  // Asks the running server's main window for "status" with a 3 s limit and returns its line
  // beginning "MQTT\t". Returns "" when no server answers or no such line exists. Tests then
  // search it for tab-framed states and keys such as Connects= and WaitingForHost=.
  std::string MqttStatus() {
    std::vector<std::string> lines;
    if (!WindowRequest("TfrmOpcServer3Main", "$ZEL_OPC_SERVER3$", "status", lines, 3000)) return "";
    for (const auto& l : lines)
      if (l.rfind("MQTT\t", 0) == 0) return l;
    return "";
  }

  TTempDir dir_;
  TScopedEnv root_{"ZELOPC_DATA_ROOT", dir_.path()};
  TScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_.path()};
  TLogReceiver log_;
  TCloudSim sim_;
  TChildProcess broker_, watch_, server_;
  int brokerPort_ = 0, uaPort_ = 0;
};

// Plain-TCP broker URL prefix; tests append the port and any further keys.
const std::string kPlain = "Url=tcp://127.0.0.1:";
}  // namespace

TEST_F(GatewayMqtt, BirthsDataCommandsAndTheWill) {
  StartBroker();
  Watch();
  // Commands=1 lets DCMD writes through; without it, FailOverCommandsOffByDefaultAndDeviceDeath
  // sees them refused.
  StartGateway(kPlain + std::to_string(brokerPort_) + "\nCommands=1\n");
  ASSERT_TRUE(Until([&] { return Messages("DBIRTH/gw1/Dev1").size() == 1 && Messages("DBIRTH/gw1/Dev2").size() == 1; },
                    20000))
      << watch_.Output() << server_.Output();
  // NBIRTH first, seq 0, with bdSeq and the rebirth control.
  const std::vector<json> all = All();
  ASSERT_FALSE(all.empty());
  // The first message the watcher saw must be the node birth, before any device birth.
  ASSERT_EQ(all[0]["topic"], "spBv1.0/Plant/NBIRTH/gw1");
  EXPECT_EQ(all[0]["seq"], 0);
  ASSERT_NE(Metric(all[0], "bdSeq"), nullptr);
  EXPECT_EQ((*Metric(all[0], "bdSeq"))["type"], "Int64");
  // Kept to compare with the rebirth's NBIRTH and with the will's NDEATH.
  const json bdSeq = (*Metric(all[0], "bdSeq"))["value"];
  ASSERT_NE(Metric(all[0], "Node Control/Rebirth"), nullptr);
  EXPECT_EQ((*Metric(all[0], "Node Control/Rebirth"))["type"], "Boolean");
  // Every variable of each device with its type; link state and error code beside them.
  for (const char* dev : {"DBIRTH/gw1/Dev1", "DBIRTH/gw1/Dev2"}) {
    const json b = Messages(dev)[0];
    std::map<std::string, std::string> types;
    // The whole name-to-type map is compared, so an extra or missing metric fails as surely as a
    // wrong type.
    for (const json& m : b["metrics"]) types[m["name"]] = m["type"];
    const std::map<std::string, std::string> want = {{"G1/Count", "Int32"},
                                                     {"G1/S/Set", "Float"},
                                                     {"On", "Boolean"},
                                                     {"Properties/Link State", "Int32"},
                                                     {"Properties/Error Code", "Int32"}};
    EXPECT_EQ(types, want) << b.dump();
  }
  // DDATA follows the counter by alias, seq counting on by one across the node.
  ASSERT_TRUE(Until([&] { return Messages("DDATA/gw1/Dev1").size() >= 3; }, 15000)) << watch_.Output();
  // DDATA metrics are matched by alias, so the counter's alias is read from Dev1's first DBIRTH.
  const std::string countAlias = (*Metric(Messages("DBIRTH/gw1/Dev1")[0], "G1/Count"))["alias"];
  // Starting at -1, each counter value seen must be strictly above the one before it.
  double last = -1;
  int seen = 0;
  for (const json& d : Messages("DDATA/gw1/Dev1"))
    for (const json& m : d["metrics"])
      if (m.value("alias", "") == countAlias && m.contains("value")) {
        EXPECT_GT(m["value"].get<double>(), last);
        last = m["value"];
        ++seen;
      }
  EXPECT_GE(seen, 3);
  {
    const std::vector<json> msgs = All();
    // Every message must carry the previous seq plus one, modulo 256 (255 is followed by 0). An
    // NBIRTH is exempt because it restarts at 0.
    for (size_t i = 1; i < msgs.size(); ++i)
      if (msgs[i].contains("seq") && msgs[i - 1].contains("seq") && msgs[i]["topic"] != "spBv1.0/Plant/NBIRTH/gw1")
        EXPECT_EQ(msgs[i]["seq"].get<int>(), (msgs[i - 1]["seq"].get<int>() + 1) % 256) << msgs[i].dump();
  }
  // The window channel tells the MQTT state.
  const std::string status = MqttStatus();
  // Only the second field of the MQTT status line is checked, and only when the line has at least
  // three fields.
  EXPECT_EQ(Fields(status).size() >= 3 ? Fields(status)[1] : "", "connected") << status;

  // Rebirth on command: a new NBIRTH (same bdSeq: same connection) and DBIRTHs.
  Send({"send", "spBv1.0/Plant/NCMD/gw1", R"([{"name":"Node Control/Rebirth","type":"Boolean","value":true}])"});
  // A rebirth republishes the node birth and every device birth, so both counts reach two.
  ASSERT_TRUE(Until([&] { return Messages("NBIRTH/gw1").size() == 2 && Messages("DBIRTH/gw1/Dev2").size() == 2; },
                    10000))
      << watch_.Output();
  EXPECT_EQ((*Metric(Messages("NBIRTH/gw1")[1], "bdSeq"))["value"], bdSeq);
  EXPECT_EQ(Messages("NBIRTH/gw1")[1]["seq"], 0);

  // A write by name reaches the device; refusals (read-only, wrong type) are logged.
  Send({"send", "spBv1.0/Plant/DCMD/gw1/Dev2",
        R"([{"name":"G1/S/Set","type":"Float","value":42.5},{"name":"G1/Count","type":"Int32","value":7},)"
        R"({"name":"On","type":"String","value":"1"}])"});
  // cloudsim records the write under device 1002 (Dev2) and the bare variable name Set, without
  // the group path.
  ASSERT_TRUE(Until([&] {
    return sim_.Control("writes").find("\"device\":\"1002\",\"name\":\"Set\",\"value\":\"42.5\"") != std::string::npos;
  }, 10000)) << sim_.Control("writes") << server_.Output();
  // G1/Count is read-only, so no write under that name may reach cloudsim.
  EXPECT_EQ(sim_.Control("writes").find("\"name\":\"Count\""), std::string::npos);
  EXPECT_NE(server_.Output().find("DCMD refused: Dev2 G1/Count: read-only"), std::string::npos) << server_.Output();
  EXPECT_NE(server_.Output().find("DCMD refused: Dev2 On: wrong type"), std::string::npos);
  // The written value comes back as data.
  ASSERT_TRUE(Until([&] {
    for (const json& d : Messages("DDATA/gw1/Dev2"))
      for (const json& m : d["metrics"])
        if (m.value("type", "") == "Float" && m.contains("value") && m["value"] == 42.5) return true;
    return false;
  }, 10000)) << watch_.Output();

  // Killed: the broker publishes the will, an NDEATH with the NBIRTH's bdSeq.
  server_.Signal(SIGKILL);
  server_.Wait(5000);
  // After SIGKILL the gateway sends nothing more, so this NDEATH is the will the broker holds from
  // the connect.
  ASSERT_TRUE(Until([&] { return Messages("NDEATH/gw1").size() == 1; }, 10000)) << watch_.Output();
  EXPECT_EQ((*Metric(Messages("NDEATH/gw1")[0], "bdSeq"))["value"], bdSeq);
}

// Broker fail-over, DCMD refused when Commands is absent, and DDEATH/DBIRTH following one device's
// link.
TEST_F(GatewayMqtt, FailOverCommandsOffByDefaultAndDeviceDeath) {
  StartBroker();
  Watch();
  // The first broker of the list is down: the second one takes the node.
  StartGateway("Url=tcp://127.0.0.1:" + std::to_string(FreePort()) + ",tcp://127.0.0.1:" +
               std::to_string(brokerPort_) + "\n");
  // The first URL points at a free port with nothing listening, so only the second broker can
  // carry the births.
  ASSERT_TRUE(Until([&] { return Messages("DBIRTH/gw1/Dev1").size() == 1; }, 20000)) << server_.Output();
  EXPECT_NE(MqttStatus().find("\tconnected\ttcp://127.0.0.1:" + std::to_string(brokerPort_) + "\t"), std::string::npos)
      << MqttStatus();
  Send({"send", "spBv1.0/Plant/DCMD/gw1/Dev1", R"([{"name":"G1/S/Set","type":"Float","value":9}])"});
  ASSERT_TRUE(Until([&] { return server_.Output().find("DCMD refused: Dev1 G1/S/Set: commands off") != std::string::npos; },
                    10000)) << server_.Output();
  // The refused value 9 must never appear among cloudsim's writes.
  EXPECT_EQ(sim_.Control("writes").find("\"value\":\"9\""), std::string::npos);
  // A device whose link goes down dies; back, it is born again.
  sim_.Control("offline?device=1001&mode=error");
  ASSERT_TRUE(Until([&] { return Messages("DDEATH/gw1/Dev1").size() == 1; }, 20000)) << watch_.Output();
  EXPECT_TRUE(Messages("DDEATH/gw1/Dev2").empty());
  sim_.Control("online?device=1001");
  ASSERT_TRUE(Until([&] { return Messages("DBIRTH/gw1/Dev1").size() == 2; }, 40000)) << watch_.Output();
}

// No watcher here: the broker's log, with every log type enabled, shows the gateway's publishes
// after the restart.
TEST_F(GatewayMqtt, BrokerRestartBringsBirthsAgain) {
  // The broker's own log shows what the gateway published after the restart, whoever
  // subscribed first.
  const std::string logAll = "allow_anonymous true\nlog_dest stdout\nlog_type all\n";
  StartBroker(logAll);
  StartGateway(kPlain + std::to_string(brokerPort_) + "\n");
  ASSERT_TRUE(Until([&] { return MqttStatus().find("\tconnected\t") != std::string::npos; }, 20000)) << MqttStatus();
  // SIGKILL gives the gateway no orderly disconnect; it must notice the lost connection itself.
  broker_.Signal(SIGKILL);
  broker_.Wait(5000);
  ASSERT_TRUE(Until([&] { return MqttStatus().find("\tconnected\t") == std::string::npos; }, 10000));
  // Restarts on the kept brokerPort_, so the gateway's URL reaches the new broker.
  StartBroker(logAll);
  auto published = [&](const std::string& topic) {
    // Matches mosquitto's log line for a publish from client id zelopc-gw1 with the flags as
    // logged here: QoS 0 and not retained.
    return broker_.Output().find("Received PUBLISH from zelopc-gw1 (d0, q0, r0, m0, '" + topic + "'") !=
           std::string::npos;
  };
  ASSERT_TRUE(Until([&] {
    return published("spBv1.0/Plant/NBIRTH/gw1") && published("spBv1.0/Plant/DBIRTH/gw1/Dev1") &&
           published("spBv1.0/Plant/DBIRTH/gw1/Dev2");
  }, 20000)) << broker_.Output() << MqttStatus();
  // Connects=2 counts the session before the kill and the one after.
  EXPECT_NE(MqttStatus().find("Connects=2"), std::string::npos) << MqttStatus();
  const std::string broker = "tcp://127.0.0.1:" + std::to_string(brokerPort_);
  const std::string out = server_.Output();
  const size_t lost = out.find("MQTT: disconnected from " + broker + ": connection lost");
  EXPECT_NE(lost, std::string::npos) << out;
  // The search starts at the "connection lost" line, so the reconnect must be logged after it.
  EXPECT_NE(out.find("MQTT: connected to " + broker, lost), std::string::npos) << out;
}

TEST_F(GatewayMqtt, TlsWithPasswordAndPrimaryHost) {
  // A CA, the broker's certificate for 127.0.0.1, and a password file.
  const std::string d = dir_.path();
  const std::string cmd =
      "cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA "
      "2>/dev/null && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 2>/dev/null "
      "&& printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key "
      "-CAcreateserial -out srv.pem -days 2 -extfile ext.cnf 2>/dev/null && mosquitto_passwd -b -c pw edge pw1 "
      "2>/dev/null && chmod 0600 pw";
  // system returns 0 only if every &&-joined step succeeded.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The broker refuses anonymous clients and serves only TLS on the port.
  StartBroker("allow_anonymous false\npassword_file " + d + "/pw\ncafile " + d + "/ca.pem\ncertfile " + d +
              "/srv.pem\nkeyfile " + d + "/srv.key\n");
  Watch(true);
  struct Case {
    std::string pass;
    bool connects;
  } cases[] = {{"wrong", false}, {"pw1", true}};
  for (const Case& c : cases) {
    StartGateway("Url=ssl://127.0.0.1:" + std::to_string(brokerPort_) + "\nCaFile=" + d +
                 "/ca.pem\nUser=edge\nPassword=" + c.pass + "\nPrimaryHost=scada\n");
    if (!c.connects) {
      // A bad password shows as "refused" in the status line rather than as connected.
      ASSERT_TRUE(Until([&] { return MqttStatus().find("refused") != std::string::npos; }, 15000)) << MqttStatus();
      server_.Signal(SIGTERM);
      ASSERT_TRUE(server_.Wait(10000));
      continue;
    }
    // Connected alone is not enough: with PrimaryHost=scada, no birth may go out before that host
    // reports online.
    ASSERT_TRUE(Until([&] { return MqttStatus().find("\tconnected\t") != std::string::npos; }, 15000)) << MqttStatus();
    // No data until the primary host is online.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(Messages("NBIRTH/gw1").empty()) << watch_.Output();
    EXPECT_NE(MqttStatus().find("WaitingForHost=scada"), std::string::npos);
    // Publishes host scada's state through the client's "state" command, with "1" for online and
    // "0" for offline.
    auto hostState = [&](const char* online) {
      auto a = PeerArgs(true);
      a.insert(a.end(), {"state", "scada", online});
      TChildProcess node;
      ASSERT_TRUE(node.Start("/usr/bin/env", a, {"NODE_PATH=" ZEL_NODE_MODULES}, dir_ / "state.txt"));
      ASSERT_TRUE(node.Wait(15000));
    };
    hostState("1");
    ASSERT_TRUE(Until([&] { return Messages("DBIRTH/gw1/Dev1").size() == 1; }, 15000)) << watch_.Output();
    // The host goes: the node says goodbye (NDEATH with its bdSeq) and waits for it anew
    // on a new session; back, it gets births with the next bdSeq.
    const json bdSeq = (*Metric(Messages("NBIRTH/gw1")[0], "bdSeq"))["value"];
    hostState("0");
    ASSERT_TRUE(Until([&] { return Messages("NDEATH/gw1").size() == 1; }, 15000)) << watch_.Output();
    EXPECT_EQ((*Metric(Messages("NDEATH/gw1")[0], "bdSeq"))["value"], bdSeq);
    ASSERT_TRUE(Until([&] { return MqttStatus().find("WaitingForHost=scada") != std::string::npos; }, 15000));
    EXPECT_EQ(Messages("NBIRTH/gw1").size(), 1u);
    hostState("1");
    ASSERT_TRUE(Until([&] { return Messages("NBIRTH/gw1").size() == 2; }, 15000)) << watch_.Output();
    // The next session's bdSeq is the old one plus one, modulo 256; 255 would be followed by 0.
    EXPECT_EQ((*Metric(Messages("NBIRTH/gw1")[1], "bdSeq"))["value"], (bdSeq.get<int>() + 1) % 256);
  }
}

namespace {
// A broker that answers CONNECT with a CONNACK and closes, or never answers at all.
class THostileBroker {
 public:
  // Binding port 0 on loopback lets the kernel pick a free port, which getsockname then reads
  // back. The accept thread starts last, once fd_ and port_ are set.
  explicit THostileBroker(bool ackThenDrop) : ack_(ackThenDrop) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 16);
    thread_ = std::thread([this] { Run(); });
  }
  // stop_ is seen by Run within its 100 ms poll, so the join returns promptly. Held connections
  // stay open until here, so a gateway facing the silent broker never sees them close.
  ~THostileBroker() {
    stop_ = true;
    thread_.join();
    for (int c : held_) close(c);
    close(fd_);
  }
  int Port() const { return port_; }
  int Accepted() const { return accepted_; }

 private:
  // The 100 ms poll timeout bounds how long stop_ can go unnoticed.
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted_;
      if (!ack_) {
        held_.push_back(c);  // read nothing, answer nothing
        continue;
      }
      char buf[512];
      pollfd q{c, POLLIN, 0};
      // Waits up to 2 s for the client's first bytes, answers once, then closes whatever arrived.
      if (poll(&q, 1, 2000) > 0 && recv(c, buf, sizeof buf, 0) > 0) {
        const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
        // MSG_NOSIGNAL makes a send to an already closed peer return an error instead of raising
        // SIGPIPE in the test process.
        send(c, connack, sizeof connack, MSG_NOSIGNAL);
      }
      close(c);
    }
  }
  bool ack_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  // Written by the accept thread and read by the test thread, hence atomic.
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::thread thread_;
};
}  // namespace

TEST_F(GatewayMqtt, HostileBrokerCostsOpcUaClientsNothing) {
  for (bool ackThenDrop : {true, false}) {
    SCOPED_TRACE(ackThenDrop ? "drops after CONNACK" : "never acknowledges");
    THostileBroker hostile(ackThenDrop);
    // OPC UA is enabled for this test, and KeepAlive=5 keeps the MQTT timing short while the
    // broker misbehaves.
    StartGateway("Url=tcp://127.0.0.1:" + std::to_string(hostile.Port()) + "\nKeepAlive=5\n", true);
    // Ready once an OPC UA client reads a good value.
    std::vector<std::string> out;
    // Runs the OPC UA client for ms milliseconds on Dev1.G1.Count and returns the tab fields of
    // its last "reads" line. Returns an empty vector if the client fails to start or to finish
    // within ms plus 30 s.
    auto reads = [&](int ms) {
      TChildProcess node;
      const std::vector<std::string> a{"node", ZEL_UA_CLIENT_JS, "opc.tcp://127.0.0.1:" + std::to_string(uaPort_),
                                       "reads", std::to_string(ms), "Dev1.G1.Count"};
      if (!node.Start("/usr/bin/env", a, {"NODE_PATH=" ZEL_NODE_MODULES, "HOME=" + dir_.path()}, dir_ / "ua.txt") ||
          !node.Wait(ms + 30000))
        return std::vector<std::string>{};
      std::vector<std::string> f;
      std::istringstream in(node.Output());
      for (std::string l; std::getline(in, l);)
        if (l.rfind("reads\t", 0) == 0) f = Fields(l);
      return f;
    };
    // Ready on the first 300 ms run whose last read is Good, retried for up to 30 s.
    ASSERT_TRUE(Until([&] { auto f = reads(300); return f.size() == 4 && f[3] == "Good"; }, 30000)) << server_.Output();
    const auto f = reads(4000);
    ASSERT_EQ(f.size(), 4u);
    // Over 4 s, the second field must exceed 20 and the third, the longest read wait, must stay
    // under 1000.
    EXPECT_GT(std::stoi(f[1]), 20);
    // Generous for a loaded 2-core machine; a main thread waiting on the broker would
    // stall reads for seconds.
    EXPECT_LT(std::stoi(f[2]), 1000) << "longest read wait";
    EXPECT_EQ(f[3], "Good");
    EXPECT_GE(hostile.Accepted(), 1);
    // Neither hostile broker may leave the gateway reporting connected.
    EXPECT_EQ(MqttStatus().find("\tconnected\t"), std::string::npos) << MqttStatus();
    server_.Signal(SIGTERM);
    ASSERT_TRUE(server_.Wait(10000)) << "the end waits on no broker";
  }
}
