// Sparkplug B on the edge node's side: topic names, the metric types of our variables,
// and the payload in both directions (births and data out, commands in). Pure functions,
// safe on any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* kSpNamespace = "spBv1.0";

// Sparkplug datatype numbers of the metrics we publish or take.
enum TSpType : uint32_t {
  spUnknown = 0,
  spInt32 = 3,
  spInt64 = 4,
  spFloat = 9,
  spDouble = 10,
  spBoolean = 11,
  spString = 12,
};

// One scalar metric. Number carries every numeric and Boolean value, Text a String.
struct TSpMetric {
  std::string Name;  // empty: identified by its alias only
  uint64_t Alias = 0;
  bool HasAlias = false;
  uint32_t Type = spUnknown;  // the datatype field (0: absent)
  // Decoded only: the type the value field implies (int_value: Int32, long_value: Int64,
  // float, double, boolean, string); spUnknown when the metric carries no value.
  uint32_t ValueField = spUnknown;
  bool IsNull = false;
  double Number = 0;
  std::string Text;
};

// A numeric or Boolean metric known by its alias alone: the lean form of data messages,
// which the main thread fills by the hundred thousand (a fifth of a TSpMetric's size).
struct TSpValue {
  uint64_t Alias = 0;
  double Number = 0;
  uint32_t Type = spUnknown;  // not spString
  bool IsNull = false;
};

struct TSpPayload {
  uint64_t Timestamp = 0;  // ms since 1970 UTC
  bool HasSeq = false;
  uint64_t Seq = 0;
  std::vector<TSpMetric> Metrics;
  std::vector<TSpValue> Values;  // encoded after Metrics; never filled by decoding
};

// A command larger than this is not decoded (a host's command names a few metrics).
inline constexpr size_t kSpMaxCommandBytes = 1 << 20;
inline constexpr size_t kSpMaxCommandMetrics = 10000;

[[nodiscard]] std::string EncodePayload(const TSpPayload& payload);
// False when the bytes are no payload, are larger than kSpMaxCommandBytes or name more
// than kSpMaxCommandMetrics metrics. Metrics of types we do not take (data sets,
// templates, bytes, unsigned 64-bit beyond Int64) are kept with ValueField spUnknown.
[[nodiscard]] bool DecodePayload(std::string_view bytes, TSpPayload& out);

// spBv1.0/<group>/<verb>/<node>[/<device>]
[[nodiscard]] std::string SpTopic(std::string_view group, std::string_view verb, std::string_view node,
                                  std::string_view device = {});
struct TSpTopic {
  std::string Group, Verb, Node, Device;
};
// False when the topic is not in the Sparkplug B namespace or has not 4 or 5 levels.
[[nodiscard]] bool ParseSpTopic(std::string_view topic, TSpTopic& out);
// A name made fit for one topic level: '/', '+', '#' and control characters become '_'
// (a display name must not add levels or wildcards); an empty name becomes "_".
[[nodiscard]] std::string SpTopicLevel(std::string_view name);

// The primary host's STATE payload ({"online":true|false,"timestamp":n}): false when it
// is not such a JSON object.
[[nodiscard]] bool ParseHostState(std::string_view json, bool& online, uint64_t& timestamp);
