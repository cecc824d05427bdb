/*
 * Converts between TSpPayload and the Sparkplug B protobuf Payload, and builds and parses topic
 * names and the primary host's STATE JSON. EncodePayload writes Metrics and then the alias-only
 * Values, stamping each metric with the payload's timestamp. DecodePayload bounds the byte size
 * and the metric count before copying fields back, and reads each value through GetValue. No
 * function here keeps state.
 */
#include "server/mqtt/sparkplug.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "sparkplug_b.pb.h"

namespace {
using zel::sparkplug::Payload;

// Saturating conversions: a double outside the integer's range (or NaN) must not be
// converted as it is, which is undefined.
int64_t ToInt64(double x) {
  if (std::isnan(x)) return 0;
  // 9223372036854775807.0 rounds to 2^63 as a double, so >= catches every value too large for
  // int64_t.
  if (x >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return int64_t(x);
}
int32_t ToInt32(double x) {
  // The Int64 result is clamped into Int32, so 3e9 gives 2147483647.
  return int32_t(std::clamp<int64_t>(ToInt64(x), std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

void SetValue(Payload::Metric& m, const TSpMetric& s) {
  // A null metric carries is_null and no value field.
  if (s.IsNull) {
    m.set_is_null(true);
    return;
  }
  switch (s.Type) {
    case spBoolean: m.set_boolean_value(s.Number != 0); break;
    // Int32 travels in the unsigned 32-bit field as its two's complement.
    case spInt32: m.set_int_value(uint32_t(ToInt32(s.Number))); break;
    // Int64 travels in the unsigned 64-bit long field as its two's complement. GetValue casts it
    // back.
    case spInt64: m.set_long_value(uint64_t(ToInt64(s.Number))); break;
    case spFloat: m.set_float_value(float(s.Number)); break;
    case spDouble: m.set_double_value(s.Number); break;
    case spString: m.set_string_value(s.Text); break;
    // Other datatypes get no value field.
    default: break;
  }
}

// ValueField follows the value field that is set, not the datatype. For example, int_value
// 0xFFFFFFFF decodes to Number −1 with ValueField spInt32.
void GetValue(const Payload::Metric& m, TSpMetric& s) {
  switch (m.value_case()) {
    case Payload::Metric::kIntValue:
      s.ValueField = spInt32;
      s.Number = double(int32_t(m.int_value()));
      break;
    case Payload::Metric::kLongValue:
      s.ValueField = spInt64;
      s.Number = double(int64_t(m.long_value()));
      break;
    case Payload::Metric::kFloatValue:
      s.ValueField = spFloat;
      s.Number = m.float_value();
      break;
    case Payload::Metric::kDoubleValue:
      s.ValueField = spDouble;
      s.Number = m.double_value();
      break;
    case Payload::Metric::kBooleanValue:
      s.ValueField = spBoolean;
      s.Number = m.boolean_value() ? 1 : 0;
      break;
    case Payload::Metric::kStringValue:
      s.ValueField = spString;
      s.Text = m.string_value();
      break;
    // With no value, ValueField stays spUnknown and Number stays 0.
    default: break;
  }
}
}  // namespace

std::string EncodePayload(const TSpPayload& p) {
  Payload out;
  out.set_timestamp(p.Timestamp);
  if (p.HasSeq) out.set_seq(p.Seq);
  // Reserved once for both lists, since each list adds one metric per entry.
  out.mutable_metrics()->Reserve(int(p.Metrics.size() + p.Values.size()));
  for (const TSpMetric& s : p.Metrics) {
    Payload::Metric& m = *out.add_metrics();
    // An empty name is omitted, so the metric is known by its alias alone.
    if (!s.Name.empty()) m.set_name(s.Name);
    if (s.HasAlias) m.set_alias(s.Alias);
    m.set_timestamp(p.Timestamp);
    // spUnknown leaves the datatype field absent.
    if (s.Type != spUnknown) m.set_datatype(s.Type);
    SetValue(m, s);
  }
  for (const TSpValue& v : p.Values) {
    Payload::Metric& m = *out.add_metrics();
    m.set_alias(v.Alias);
    m.set_timestamp(p.Timestamp);
    m.set_datatype(v.Type);
    TSpMetric s;
    s.Type = v.Type;
    s.IsNull = v.IsNull;
    s.Number = v.Number;
    SetValue(m, s);
  }
  return out.SerializeAsString();
}

bool DecodePayload(std::string_view bytes, TSpPayload& out) {
  // out is reset first, so a false result never leaves earlier data behind.
  out = {};
  // The size is checked before parsing, so an oversized command costs no protobuf work.
  if (bytes.size() > kSpMaxCommandBytes) return false;
  Payload in;
  if (!in.ParseFromArray(bytes.data(), int(bytes.size()))) return false;
  if (size_t(in.metrics_size()) > kSpMaxCommandMetrics) return false;
  out.Timestamp = in.timestamp();
  out.HasSeq = in.has_seq();
  out.Seq = in.seq();
  out.Metrics.reserve(size_t(in.metrics_size()));
  for (const Payload::Metric& m : in.metrics()) {
    TSpMetric& s = out.Metrics.emplace_back();
    s.Name = m.name();
    s.HasAlias = m.has_alias();
    s.Alias = m.alias();
    s.Type = m.datatype();
    s.IsNull = m.is_null();
    GetValue(m, s);
  }
  return true;
}

std::string SpTopic(std::string_view group, std::string_view verb, std::string_view node, std::string_view device) {
  std::string t = std::string(kSpNamespace) + "/";
  t.append(group).append("/").append(verb).append("/").append(node);
  if (!device.empty()) t.append("/").append(device);
  return t;
}

bool ParseSpTopic(std::string_view topic, TSpTopic& out) {
  out = {};
  std::vector<std::string> levels;
  size_t start = 0;
  // At most six levels are collected. A sixth means too many, and the check below refuses it.
  // Example: "spBv1.0/G/DCMD/N/D" gives five levels with Device "D".
  while (levels.size() < 6) {
    const size_t slash = topic.find('/', start);
    // Without a slash, substr takes the rest of the topic.
    levels.emplace_back(topic.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if ((levels.size() != 4 && levels.size() != 5) || levels[0] != kSpNamespace) return false;
  out.Group = levels[1];
  out.Verb = levels[2];
  out.Node = levels[3];
  if (levels.size() == 5) out.Device = levels[4];
  return true;
}

std::string SpTopicLevel(std::string_view name) {
  std::string r(name);
  for (char& c : r)
    if (c == '/' || c == '+' || c == '#' || (unsigned char)c < 0x20) c = '_';
  // An empty name becomes "_", so a topic never gets an empty level.
  return r.empty() ? "_" : r;
}

bool ParseHostState(std::string_view json, bool& online, uint64_t& timestamp) {
  // Parsing without exceptions yields a discarded value on bad JSON. That is not an object, so the
  // function returns false.
  const nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (!j.is_object()) return false;
  const auto o = j.find("online");
  if (o == j.end() || !o->is_boolean()) return false;
  online = o->get<bool>();
  const auto t = j.find("timestamp");
  // The timestamp is 0 when it is missing or not an unsigned number. online alone decides success.
  timestamp = t != j.end() && t->is_number_unsigned() ? t->get<uint64_t>() : 0;
  return true;
}
