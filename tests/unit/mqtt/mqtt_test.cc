// The edge node's pieces without a broker: payloads both ways, topics, the host's STATE,
// broker URLs and settings, and the refusals of command writes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/platform/ini_file.h"
#include "server/mqtt/mqtt_edge.h"
#include "server/mqtt/mqtt_settings.h"
#include "server/mqtt/sparkplug.h"
#include "server/runtime/zel_main.h"

namespace {
// Only Type and Number are set; name, alias and the null flag stay at their defaults.
TSpMetric Num(uint32_t type, double x) {
  TSpMetric m;
  m.Type = type;
  m.Number = x;
  return m;
}
}  // namespace

TEST(Sparkplug, EveryTypeSurvivesTheRoundTrip) {
  struct Case {
    TSpMetric in;
    double number;
  } cases[] = {
      {Num(spBoolean, 1), 1},
      {Num(spBoolean, 0), 0},
      // Int32 travels as its two's complement in an unsigned field.
      {Num(spInt32, -5), -5},
      {Num(spInt32, 2147483647), 2147483647},
      {Num(spInt64, -9007199254740991.0), -9007199254740991.0},
      {Num(spFloat, 1.5), 1.5},
      {Num(spDouble, 0.1), 0.1},
  };
  // Each case goes through its own payload, so a field left over from another case cannot pass a
  // check.
  for (const Case& c : cases) {
    TSpPayload p;
    p.Timestamp = 1700000000123;
    p.HasSeq = true;
    p.Seq = 255;
    TSpMetric m = c.in;
    m.Name = "G1/Count";
    // The alias uses both 32-bit halves (3 above, 7 below), so a value cut to 32 bits would not
    // compare equal.
    m.Alias = (uint64_t(3) << 32) | 7;
    m.HasAlias = true;
    p.Metrics.push_back(m);
    TSpPayload back;
    // Decoding must succeed before any field is compared.
    ASSERT_TRUE(DecodePayload(EncodePayload(p), back));
    EXPECT_EQ(back.Timestamp, p.Timestamp);
    EXPECT_TRUE(back.HasSeq);
    EXPECT_EQ(back.Seq, 255u);
    ASSERT_EQ(back.Metrics.size(), 1u);
    const TSpMetric& b = back.Metrics[0];
    EXPECT_EQ(b.Name, "G1/Count");
    EXPECT_EQ(b.Alias, m.Alias);
    EXPECT_EQ(b.Type, c.in.Type);
    // The decoder records which value field it found, and for these cases that matches the
    // declared type.
    EXPECT_EQ(b.ValueField, c.in.Type);
    // -9007199254740991 is −(2^53 − 1), within the range where every integer is exact in a double,
    // so the Int64 case compares exactly.
    EXPECT_EQ(b.Number, c.number) << c.in.Type;
  }
  // A second payload with a string metric and a null float, and no sequence number set.
  TSpPayload p;
  TSpMetric s;
  s.Type = spString;
  s.Text = "1.25";
  TSpMetric null = Num(spFloat, 3);
  null.IsNull = true;
  p.Metrics = {s, null};
  TSpPayload back;
  ASSERT_TRUE(DecodePayload(EncodePayload(p), back));
  ASSERT_EQ(back.Metrics.size(), 2u);
  EXPECT_EQ(back.Metrics[0].Text, "1.25");
  EXPECT_EQ(back.Metrics[0].ValueField, spString);
  EXPECT_TRUE(back.Metrics[1].IsNull);
  EXPECT_EQ(back.Metrics[1].ValueField, spUnknown);  // a null metric carries no value
  // Without HasSeq set before encoding, the decoded payload has none either.
  EXPECT_FALSE(back.HasSeq);
}

TEST(Sparkplug, LeanValuesFollowTheMetrics) {
  TSpPayload p;
  p.Metrics = {Num(spBoolean, 1)};
  p.Metrics[0].Name = "On";
  // Each entry is alias, number, type and null flag; they decode as extra metrics after the full
  // ones, in the same order.
  p.Values = {{(uint64_t(1) << 32) | 2, -3, spInt32, false}, {5, 2.5, spFloat, true}, {6, 0.25, spDouble, false}};
  TSpPayload back;
  ASSERT_TRUE(DecodePayload(EncodePayload(p), back));
  // One named metric plus the three values.
  ASSERT_EQ(back.Metrics.size(), 4u);
  EXPECT_EQ(back.Metrics[0].Name, "On");
  struct Want {
    uint64_t alias;
    uint32_t type, field;
    bool isNull;
    double number;
  } want[] = {{(uint64_t(1) << 32) | 2, spInt32, spInt32, false, -3},
              {5, spFloat, spUnknown, true, 0},
              {6, spDouble, spDouble, false, 0.25}};
  for (size_t i = 0; i < 3; ++i) {
    const TSpMetric& m = back.Metrics[i + 1];
    // A value carries no name; only its alias identifies it.
    EXPECT_TRUE(m.Name.empty());
    EXPECT_TRUE(m.HasAlias);
    EXPECT_EQ(m.Alias, want[i].alias);
    EXPECT_EQ(m.Type, want[i].type);
    // The null value decodes with no value field and Number 0, though 2.5 was given.
    EXPECT_EQ(m.ValueField, want[i].field);
    EXPECT_EQ(m.IsNull, want[i].isNull);
    EXPECT_EQ(m.Number, want[i].number);
  }
}

TEST(Sparkplug, DecoderRefusesWhatIsNoCommand) {
  TSpPayload out;
  EXPECT_FALSE(DecodePayload(std::string("\x0a\xff\xff\xff\xff\x0f", 6), out));  // a length past the end
  EXPECT_FALSE(DecodePayload(std::string("\x12\x05\x0a", 3), out));
  // Any payload longer than kSpMaxCommandBytes is refused, whatever its bytes.
  EXPECT_FALSE(DecodePayload(std::string(kSpMaxCommandBytes + 1, '\0'), out));
  TSpPayload many;
  many.Metrics.resize(kSpMaxCommandMetrics + 1, Num(spBoolean, 1));
  // One metric over kSpMaxCommandMetrics fails; exactly the limit passes.
  EXPECT_FALSE(DecodePayload(EncodePayload(many), out));
  many.Metrics.resize(kSpMaxCommandMetrics);
  EXPECT_TRUE(DecodePayload(EncodePayload(many), out));
  EXPECT_TRUE(DecodePayload("", out));  // an empty payload is a valid, empty one
  EXPECT_TRUE(out.Metrics.empty());
}

TEST(Sparkplug, Topics) {
  // The spBv1.0 namespace is prefixed and the levels joined by '/'; a space in a level is kept.
  EXPECT_EQ(SpTopic("Plant", "DDATA", "gw1", "Dev 1"), "spBv1.0/Plant/DDATA/gw1/Dev 1");
  struct Case {
    const char* topic;
    bool ok;
    const char* verb;
    const char* device;
  } cases[] = {
      {"spBv1.0/Plant/NCMD/gw1", true, "NCMD", ""},
      {"spBv1.0/Plant/DCMD/gw1/Dev1", true, "DCMD", "Dev1"},
      {"spBv1.0/Plant/DCMD/gw1/Dev1/x", false, "", ""},
      {"spBv1.0/Plant/NCMD", false, "", ""},
      {"spAv1.0/Plant/NCMD/gw1", false, "", ""},
      {"", false, "", ""},
  };
  // NCMD takes four levels and no device, DCMD five with the device; a sixth level, a missing
  // node, another namespace or an empty topic fail.
  for (const Case& c : cases) {
    TSpTopic t;
    EXPECT_EQ(ParseSpTopic(c.topic, t), c.ok) << c.topic;
    // A failed parse leaves Verb and Device empty.
    EXPECT_EQ(t.Verb, c.verb) << c.topic;
    EXPECT_EQ(t.Device, c.device) << c.topic;
  }
  // '/', '+', '#' and a newline each become '_', and an empty level becomes a single '_'.
  EXPECT_EQ(SpTopicLevel("a/b+c#d\ne"), "a_b_c_d_e");
  EXPECT_EQ(SpTopicLevel(""), "_");
}

TEST(Sparkplug, HostState) {
  struct Case {
    const char* json;
    bool ok, online;
  } cases[] = {
      {R"({"online":true,"timestamp":1700000000000})", true, true},
      {R"({"online":false,"timestamp":5})", true, false},
      {R"({"online":"true"})", false, false},
      {"ONLINE", false, false},  // the payload before version 3
      {R"({"online":tru)", false, false},
      {"[]", false, false},
  };
  // online must be a JSON boolean; a quoted "true", the bare text payload, cut-off JSON and a
  // top-level array are all refused.
  for (const Case& c : cases) {
    bool online = false;
    uint64_t ts = 0;
    EXPECT_EQ(ParseHostState(c.json, online, ts), c.ok) << c.json;
    // The online flag is checked only when parsing succeeded.
    if (c.ok) EXPECT_EQ(online, c.online) << c.json;
  }
}

TEST(MqttSettings, BrokerUrls) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<std::string> urls;
  } cases[] = {
      {"tcp://broker1", true, {"tcp://broker1:1883"}},
      {"ssl://b:9999, tcp://10.0.0.2:1884", true, {"ssl://b:9999", "tcp://10.0.0.2:1884"}},
      {"ssl://b", true, {"ssl://b:8883"}},
      {"mqtt://b", false, {}},
      {"tcp://b:0", false, {}},
      {"tcp://b:65536", false, {}},
      {"tcp://b:12x", false, {}},
      {"tcp://:1883", false, {}},
      {"tcp://b/path", false, {}},
  };
  // tcp defaults to port 1883 and ssl to 8883; a list is split at commas with the spaces dropped;
  // a port of 0, 65536 or with letters, an empty host, a path or another scheme fails.
  for (const Case& c : cases) {
    std::vector<TMqttBroker> out;
    EXPECT_EQ(ParseBrokerUrls(c.text, out), c.ok) << c.text;
    // On failure the output list is not checked.
    if (!c.ok) continue;
    std::vector<std::string> urls;
    // BrokerUrl always writes the port, a defaulted one included.
    for (const auto& b : out) urls.push_back(BrokerUrl(b));
    EXPECT_EQ(urls, c.urls) << c.text;
  }
}

TEST(MqttSettings, DefaultsAndRefusals) {
  std::vector<std::string> errors;
  // Only Enable=1 is given, so everything else takes its default, and the host name "host/a"
  // supplies the node id.
  TMqttSettings s = LoadMqttSettings(TIniFile::FromText("[MQTT]\nEnable=1\n"), "host/a", errors);
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(s.Enable);
  EXPECT_EQ(s.EdgeNodeId, "host_a");  // the host name, fit for a topic level
  // The client id is "zelopc-" followed by the node id.
  EXPECT_EQ(s.ClientId, "zelopc-host_a");
  EXPECT_EQ(s.GroupId, "ZelOpc");
  // Command writes stay off unless configured.
  EXPECT_FALSE(s.Commands);
  EXPECT_EQ(s.KeepAliveSec, 30);
  ASSERT_EQ(s.Brokers.size(), 1u);
  EXPECT_EQ(BrokerUrl(s.Brokers[0]), "tcp://127.0.0.1:1883");

  struct Case {
    const char* ini;
    const char* error;
  } cases[] = {
      {"[MQTT]\nEnable=1\nUrl=ssl://b\n", "ssl:// needs CaFile"},
      {"[MQTT]\nEnable=1\nUrl=http://b\n", "Url=http://b"},
      {"[MQTT]\nEnable=1\nCertFile=c.pem\n", "CertFile/KeyFile: both or neither"},
  };
  // Each bad setting turns MQTT off and yields exactly one error text.
  for (const Case& c : cases) {
    errors.clear();
    s = LoadMqttSettings(TIniFile::FromText(c.ini), "h", errors);
    EXPECT_FALSE(s.Enable) << c.ini;
    EXPECT_EQ(errors, std::vector<std::string>{c.error}) << c.ini;
  }
}

namespace {
// One device with a variable of each type; the link points at a closed port, so
// nothing is ever published and the writes meet only the edge's own checks.
struct TEdgeFixture {
  // Variables F, R, L, B, D, S sit at indexes 0..5; R's last field of 1 makes it read-only, which
  // the write test answers with mwReadOnly.
  explicit TEdgeFixture(bool commands) {
    auto p = main.NewPrj();
    p->Name = "1001";
    p->DispName = "Dev1";
    p->Vars = {{"F", "", VAR_ANALOG, 0}, {"R", "", VAR_ANALOG, 1}, {"L", "", VAR_LONG, 0},
               {"B", "", VAR_DISC, 0},   {"D", "", VAR_DOUBLE, 0}, {"S", "", VAR_STR, 0}};
    main.Prjs.push_back(std::move(p));
    main.BuildRuntime();
    TMqttSettings s;
    s.Brokers = {{false, "127.0.0.1", 1}};
    s.Commands = commands;
    edge = std::make_unique<TMqttEdge>(main, std::make_unique<TMqttLink>(s, nullptr));
    // The edge is stepped once at time 0 before any test applies a write.
    edge->Step(0);
  }
  TZelMain main;
  std::unique_ptr<TMqttEdge> edge;
};

// The alias puts device + 1 in the upper 32 bits and the variable index in the lower: device 0,
// variable 2 gives (1 << 32) | 2; the default type spUnknown leaves the metric without a declared
// type, while ValueField names the value field present.
TSpMetric Write(size_t var, uint32_t field, double x, uint32_t type = spUnknown, size_t device = 0) {
  TSpMetric m;
  m.HasAlias = true;
  m.Alias = (uint64_t(device) + 1) << 32 | var;
  m.Type = type;
  m.ValueField = field;
  m.Number = x;
  return m;
}
}  // namespace

TEST(MqttEdge, CommandWritesAndTheirRefusals) {
  TEdgeFixture f(true);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Indexes 6 and 7 lie past the six variables yet answer mwReadOnly, 8 is unknown, and so is any
  // alias of device 1 since there is only one device; a declared type and the value field must
  // both match the variable, and a non-finite number is out of range.
  struct Case {
    TSpMetric m;
    TMqttEdge::TWriteResult want;
  } cases[] = {
      {Write(0, spFloat, 2.5), TMqttEdge::mwOk},
      {Write(0, spFloat, 2.5, spFloat), TMqttEdge::mwOk},
      {Write(2, spInt32, -7), TMqttEdge::mwOk},
      {Write(3, spBoolean, 1), TMqttEdge::mwOk},
      {Write(4, spDouble, 0.1), TMqttEdge::mwOk},
      {Write(1, spFloat, 1), TMqttEdge::mwReadOnly},
      {Write(6, spInt32, 1), TMqttEdge::mwReadOnly},  // the link state
      {Write(7, spInt32, 1), TMqttEdge::mwReadOnly},  // the error code
      {Write(8, spInt32, 1), TMqttEdge::mwUnknown},
      {Write(0, spFloat, 1, 0, 1), TMqttEdge::mwUnknown},  // the alias of another device
      {Write(5, spString, 1), TMqttEdge::mwType},        // text variables take no writes
      {Write(0, spDouble, 1), TMqttEdge::mwType},        // not the type of its birth
      {Write(2, spInt32, 1, spFloat), TMqttEdge::mwType},
      {Write(0, spUnknown, 0), TMqttEdge::mwType},  // no value
      {Write(0, spFloat, nan), TMqttEdge::mwRange},
      {Write(4, spDouble, std::numeric_limits<double>::infinity()), TMqttEdge::mwRange},
  };
  // Every case runs against the same edge, so the accepted writes gather in one write queue.
  for (const Case& c : cases)
    EXPECT_EQ(f.edge->ApplyWrite(0, c.m), c.want) << c.m.Alias << " " << TMqttEdge::WriteResultText(c.want);
  TSpMetric null = Write(0, spFloat, 1);
  null.IsNull = true;
  // A null metric is refused as a type error even with a float field and value.
  EXPECT_EQ(f.edge->ApplyWrite(0, null), TMqttEdge::mwType);
  // Only the accepted ones went to the device's write queue, with their values.
  const TOpcSPrj& p = f.main.SPrj(0);
  std::vector<std::pair<std::string, double>> queued;
  for (const TWriteEntry& e : p.WriteQ) queued.emplace_back(e.pVar->Name, e.Value);
  // Two accepted 2.5 writes to F were made, yet a single F entry is queued; the rest follow the
  // order of the accepted cases.
  const std::vector<std::pair<std::string, double>> want = {{"F", 2.5}, {"L", -7}, {"B", 1}, {"D", 0.1}};
  EXPECT_EQ(queued, want);
}

TEST(MqttEdge, CommandsOffRefuseEveryWrite) {
  TEdgeFixture f(false);
  // With commands off, a write that would otherwise be accepted answers mwDisabled.
  EXPECT_EQ(f.edge->ApplyWrite(0, Write(0, spFloat, 2.5)), TMqttEdge::mwDisabled);
  EXPECT_TRUE(f.main.SPrj(0).WriteQ.empty());
}
