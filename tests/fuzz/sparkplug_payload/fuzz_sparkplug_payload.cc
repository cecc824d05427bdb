// A command as a host (or anyone on the broker) sends it: the Sparkplug B payload of an
// NCMD or DCMD, and the same bytes as a topic and as the primary host's STATE. Nothing
// crashes or reads outside its buffer; what decodes encodes again to the same metrics.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "server/mqtt/sparkplug.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  TSpPayload p;
  if (DecodePayload(bytes, p)) {
    Check(p.Metrics.size() <= kSpMaxCommandMetrics);
    // Only what we write survives: the value fields we encode, keyed by the datatype.
    for (TSpMetric& m : p.Metrics)
      if (m.Type != m.ValueField) m.Type = spUnknown, m.IsNull = true;
    TSpPayload again;
    Check(DecodePayload(EncodePayload(p), again));
    Check(again.Metrics.size() == p.Metrics.size());
    for (size_t i = 0; i < p.Metrics.size(); ++i) {
      Check(again.Metrics[i].Name == p.Metrics[i].Name);
      Check(again.Metrics[i].Alias == p.Metrics[i].Alias);
      Check(again.Metrics[i].Type == p.Metrics[i].Type);
    }
  }
  TSpTopic t;
  if (ParseSpTopic(bytes, t)) Check(t.Verb.find('/') == std::string::npos && t.Node.find('/') == std::string::npos);
  bool online = false;
  uint64_t ts = 0;
  (void)ParseHostState(bytes, online, ts);
  const std::string level = SpTopicLevel(bytes);
  Check(level.find_first_of("/+#") == std::string::npos && !level.empty());
  return 0;
}
