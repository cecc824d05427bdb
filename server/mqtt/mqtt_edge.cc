/*
 * Turns the projects into a Sparkplug B edge node on top of TMqttLink. Step runs on the main
 * thread and first drains inbound messages through Handle and Command. When the link is connected
 * and idle and the host is online, Step fills the batch with births, deaths or changed data and
 * starts it. Per-device TDev records keep what was last announced, so DeviceData sends only
 * differences. A new link generation marks every device dead and forces a fresh NBIRTH.
 */
#include "server/mqtt/mqtt_edge.h"

#include <cmath>

#include "common/log/link_texts.h"
#include "common/log/server_log.h"
#include "common/platform/clock.h"
#include "common/platform/host.h"
#include "common/platform/ini_file.h"
#include "server/runtime/zel_main.h"

namespace {
// Example: device 0, metric 3 gives 0x100000003; the +1 keeps every device's aliases out of upper
// half 0.
uint64_t AliasOf(size_t device, size_t metric) { return (uint64_t(device) + 1) << 32 | uint64_t(metric); }

bool LinkUp(const TOpcSPrj& p) {
  return p.NetState == ncsStartRW || p.NetState == ncsRunning || p.NetState == ncsReLogin;
}

// NaN counts as equal to NaN, so a variable stuck at NaN is not sent again on every step.
bool Same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

TSpMetric VarMetric(const TZelVarItem& v, size_t k, size_t j, bool withName) {
  TSpMetric m;
  if (withName) m.Name = SpMetricName(v);
  m.Alias = AliasOf(k, j);
  m.HasAlias = true;
  m.Type = SpTypeOf(v);
  m.IsNull = !v.Valid;
  if (m.Type == spString) m.Text = FormatWriteValue(v.Value);
  else m.Number = v.Value;
  return m;
}

TSpMetric IntMetric(const char* name, size_t k, size_t j, int32_t value, bool withName) {
  TSpMetric m;
  if (withName) m.Name = name;
  m.Alias = AliasOf(k, j);
  m.HasAlias = true;
  m.Type = spInt32;
  m.Number = value;
  return m;
}

// Refusals are logged, but a flood of bad commands fills no disk: past this many per
// step only the count goes on.
constexpr int kRefusalLinesPerStep = 20;
}  // namespace

uint32_t SpTypeOf(const TZelVarItem& var) {
  switch (var.DataType) {
    case VAR_DISC: return spBoolean;
    case VAR_LONG: return spInt32;
    case VAR_DOUBLE: return spDouble;
    case VAR_STR: return spString;
    default: return spFloat;
  }
}

std::string SpMetricName(const TZelVarItem& var) {
  std::string n;
  if (!var.GroupName.empty()) n += var.GroupName + "/";
  if (!var.SubGroupName.empty()) n += var.SubGroupName + "/";
  return n + var.Name;
}

TMqttEdge::TMqttEdge(TZelMain& main, std::unique_ptr<TMqttLink> link) : main_(main), link_(std::move(link)) {}

TMqttEdge::~TMqttEdge() = default;

std::string TMqttEdge::DeviceId(size_t k) const {
  const TOpcSPrj& p = main_.SPrj(k);
  return SpTopicLevel(p.DispName.empty() ? p.Name : p.DispName);
}

void TMqttEdge::NextSeq(TSpPayload& p) {
  p.HasSeq = true;
  p.Seq = seq_;
  // The sequence runs 0 to 255 and wraps, so 255 is followed by 0.
  seq_ = (seq_ + 1) & 0xFF;
}

TMqttOut TMqttEdge::NodeBirth() {
  const TMqttSettings& c = link_->Settings();
  TMqttOut o;
  o.Topic = SpTopic(c.GroupId, "NBIRTH", c.EdgeNodeId);
  // NBIRTH carries the link's current bdSeq, the same number its death payload uses.
  o.Payload = DeathPayload(link_->BdSeq(), uint64_t(SystemNowMs()));
  TSpMetric rebirth;
  rebirth.Name = kRebirthMetric;
  rebirth.Type = spBoolean;
  o.Payload.Metrics.push_back(rebirth);
  // Resetting here makes the NBIRTH itself carry sequence 0 and the messages after it 1, 2 and so
  // on.
  seq_ = 0;
  NextSeq(o.Payload);
  return o;
}

TMqttOut TMqttEdge::DeviceBirth(size_t k) {
  const TMqttSettings& c = link_->Settings();
  TOpcSPrj& p = main_.SPrj(k);
  TDev& d = devs_[k];
  d.Alive = true;
  d.SeenChanges = p.ValueChanges;
  d.NetState = p.NetState;
  d.ErrCode = p.ErrCode;
  // The birth rebuilds the record, so later data compares against exactly what the birth
  // announced; ByName serves commands sent by name.
  d.Value.assign(p.Vars.size(), 0);
  d.Valid.assign(p.Vars.size(), false);
  d.ByName.clear();
  TMqttOut o;
  o.Topic = SpTopic(c.GroupId, "DBIRTH", c.EdgeNodeId, DeviceId(k));
  o.Payload.Timestamp = uint64_t(SystemNowMs());
  o.Payload.Metrics.reserve(p.Vars.size() + 2);
  for (size_t j = 0; j < p.Vars.size(); ++j) {
    const TZelVarItem& v = *p.Vars[j];
    o.Payload.Metrics.push_back(VarMetric(v, k, j, true));
    d.Value[j] = v.Value;
    d.Valid[j] = v.Valid;
    d.ByName.emplace(o.Payload.Metrics.back().Name, j);
  }
  // Link state and error code take metric numbers Vars.size() and Vars.size() + 1, right after the
  // last variable.
  o.Payload.Metrics.push_back(IntMetric(kLinkStateMetric, k, p.Vars.size(), p.NetState, true));
  o.Payload.Metrics.push_back(IntMetric(kErrorCodeMetric, k, p.Vars.size() + 1, p.ErrCode, true));
  NextSeq(o.Payload);
  return o;
}

TMqttOut TMqttEdge::DeviceDeath(size_t k) {
  const TMqttSettings& c = link_->Settings();
  devs_[k].Alive = false;
  TMqttOut o;
  o.Topic = SpTopic(c.GroupId, "DDEATH", c.EdgeNodeId, DeviceId(k));
  o.Payload.Timestamp = uint64_t(SystemNowMs());
  NextSeq(o.Payload);
  return o;
}

bool TMqttEdge::DeviceData(size_t k, int64_t now, TMqttOut& o) {
  TOpcSPrj& p = main_.SPrj(k);
  TDev& d = devs_[k];
  if (p.ValueChanges == d.SeenChanges && p.NetState == d.NetState && p.ErrCode == d.ErrCode) return false;
  // Example: with a 1000 ms interval and the last data at 5000, a change at 5600 waits; the record
  // is left untouched, so a later step still sees it.
  if (d.LastData != 0 && now - d.LastData < p.ReadIntervalMS) return false;  // the next step takes it
  d.LastData = now;
  o.Payload = {};
  const size_t n = std::min(p.Vars.size(), d.Value.size());
  // Each change counts once, so their number bounds the metrics (one allocation).
  o.Payload.Values.reserve(size_t(std::min<uint64_t>(n, p.ValueChanges - d.SeenChanges)));
  // Only variables whose validity or value differ from the record are sent; a variable that stays
  // invalid counts as unchanged, whatever its value.
  for (size_t j = 0; j < n; ++j) {
    const TZelVarItem& v = *p.Vars[j];
    if (v.Valid == d.Valid[j] && (!v.Valid || Same(v.Value, d.Value[j]))) continue;
    d.Value[j] = v.Value;
    d.Valid[j] = v.Valid;
    if (v.DataType == VAR_STR) o.Payload.Metrics.push_back(VarMetric(v, k, j, false));
    else o.Payload.Values.push_back(TSpValue{AliasOf(k, j), v.Value, SpTypeOf(v), !v.Valid});
  }
  if (p.NetState != d.NetState)
    o.Payload.Metrics.push_back(IntMetric(kLinkStateMetric, k, p.Vars.size(), p.NetState, false));
  if (p.ErrCode != d.ErrCode)
    o.Payload.Metrics.push_back(IntMetric(kErrorCodeMetric, k, p.Vars.size() + 1, p.ErrCode, false));
  // The record is updated even when nothing ends up sent, so a moved change count with no
  // differing value is not looked at again.
  d.NetState = p.NetState;
  d.ErrCode = p.ErrCode;
  d.SeenChanges = p.ValueChanges;
  if (o.Payload.Metrics.empty() && o.Payload.Values.empty()) return false;
  const TMqttSettings& c = link_->Settings();
  o.Topic = SpTopic(c.GroupId, "DDATA", c.EdgeNodeId, DeviceId(k));
  o.Payload.Timestamp = uint64_t(SystemNowMs());
  NextSeq(o.Payload);
  return true;
}

const char* TMqttEdge::WriteResultText(TWriteResult r) {
  switch (r) {
    case mwOk: return "ok";
    case mwDisabled: return "commands off (Commands=0)";
    case mwUnknown: return "unknown metric";
    case mwReadOnly: return "read-only";
    case mwType: return "wrong type";
    case mwRange: return "out of range";
  }
  return "?";
}

TMqttEdge::TWriteResult TMqttEdge::ApplyWrite(size_t k, const TSpMetric& m) {
  if (!link_->Settings().Commands) return mwDisabled;
  // The index must exist both among the projects and among the records Step built.
  if (k >= main_.PrjCount() || k >= devs_.size()) return mwUnknown;
  TOpcSPrj& p = main_.SPrj(k);
  size_t j = SIZE_MAX;
  if (m.HasAlias) {
    // An alias names a metric of this device only when its upper half is k + 1; any other alias
    // leaves j at SIZE_MAX, which ends as mwUnknown.
    if ((m.Alias >> 32) == uint64_t(k) + 1) j = size_t(m.Alias & 0xFFFFFFFFu);
  } else {
    // By name, only names from this device's last birth are known; the two property names are
    // answered as read-only.
    auto it = devs_[k].ByName.find(m.Name);
    if (it != devs_[k].ByName.end()) j = it->second;
    else if (m.Name == kLinkStateMetric || m.Name == kErrorCodeMetric) return mwReadOnly;
  }
  // Example: with 10 variables, metrics 10 and 11 are the link state and the error code.
  if (j == p.Vars.size() || j == p.Vars.size() + 1) return mwReadOnly;  // link state, error code
  if (j >= p.Vars.size()) return mwUnknown;
  TZelVarItem& v = *p.Vars[j];
  if (v.ReadOnly) return mwReadOnly;
  const uint32_t type = SpTypeOf(v);
  // Text variables carry device numbers no client may set; every other type must come
  // in its own value field, as its birth announced it.
  if (type == spString || m.IsNull || m.ValueField != type || (m.Type != spUnknown && m.Type != type)) return mwType;
  if (!std::isfinite(m.Number)) return mwRange;
  p.SetValue(v, m.Number);
  return mwOk;
}

void TMqttEdge::Command(const TSpTopic& t, const TSpPayload& p) {
  if (t.Verb == "NCMD") {
    for (const TSpMetric& m : p.Metrics)
      if (m.Name == kRebirthMetric && m.ValueField == spBoolean && m.Number != 0) {
        LogSys("MQTT: rebirth on command");
        rebirth_ = true;
      }
    return;
  }
  auto it = byDeviceId_.find(t.Device);
  // lines counts the refusals within this one call; beyond the limit only Refused goes up.
  int lines = 0;
  for (const TSpMetric& m : p.Metrics) {
    const TWriteResult r = it == byDeviceId_.end() ? mwUnknown : ApplyWrite(it->second, m);
    if (r == mwOk) {
      ++Written;
      continue;
    }
    ++Refused;
    if (lines++ < kRefusalLinesPerStep) {
      const std::string what = m.Name.empty() ? "alias " + std::to_string(m.Alias) : m.Name;
      LogSys("MQTT: DCMD refused: " + t.Device + " " + what + ": " + WriteResultText(r));
    }
  }
}

void TMqttEdge::Handle(const TMqttIn& in) {
  const TMqttSettings& c = link_->Settings();
  // A STATE message of the configured primary host is handled apart from all other topics.
  if (!c.PrimaryHost.empty() && in.Topic == std::string(kSpNamespace) + "/STATE/" + c.PrimaryHost) {
    bool online = false;
    uint64_t ts = 0;
    if (!ParseHostState(in.Payload, online, ts)) return;
    if (!online && hostOnline_) {
      // The host we serve left: end this session (NDEATH) and wait for it on a new one.
      LogSys("MQTT: primary host " + c.PrimaryHost + " offline");
      link_->Cycle();
    }
    hostOnline_ = online;
    return;
  }
  TSpTopic t;
  // Only NCMD and DCMD addressed to this group and edge node go on; anything else is dropped
  // without being counted.
  if (!ParseSpTopic(in.Topic, t) || t.Group != c.GroupId || t.Node != c.EdgeNodeId) return;
  if (t.Verb != "NCMD" && t.Verb != "DCMD") return;
  TSpPayload p;
  if (!DecodePayload(in.Payload, p)) {
    ++Refused;
    LogSys("MQTT: " + t.Verb + " refused: no Sparkplug B payload");
    return;
  }
  Command(t, p);
}

void TMqttEdge::Step(int64_t now) {
  const size_t n = main_.PrjCount();
  devs_.resize(n);
  if (byDeviceId_.size() != n) {
    byDeviceId_.clear();
    for (size_t k = 0; k < n; ++k) byDeviceId_.emplace(DeviceId(k), k);  // a repeated name keeps the first
  }
  const uint64_t gen = link_->Generation();
  const bool connected = link_->Connected();
  if (connected != wasConnected_ || gen != gen_) {
    // The operator's log gets each change of the connection, not each retry.
    const TMqttStatus st = link_->Status();
    if (connected) LogSys("MQTT: connected to " + st.Broker);
    else LogSys("MQTT: disconnected from " + st.Broker + (st.LastError.empty() ? "" : ": " + st.LastError));
    wasConnected_ = connected;
  }
  // A new generation is a new session: nothing is born and every device is dead. With a primary
  // host configured, sending waits for its online STATE.
  if (gen != gen_) {
    gen_ = gen;
    born_ = false;
    hostOnline_ = link_->Settings().PrimaryHost.empty();
    for (TDev& d : devs_) d.Alive = false;
  }
  // Inbound messages come first, so a rebirth command or host state received now already shapes
  // this step's batch.
  for (const TMqttIn& in : link_->TakeInbound()) Handle(in);
  if (link_->IsDone()) link_->ResetBatch();
  // With no connection, a batch in flight or the host offline, changes wait; DeviceData later
  // sends the values as they are then.
  if (!connected || link_->IsBusy() || !hostOnline_) return;
  std::vector<TMqttOut>& batch = link_->Batch;
  // A full birth sends an NBIRTH, then a DBIRTH for each project whose link is up; the others stay
  // dead until their link comes up.
  if (!born_ || rebirth_) {
    batch.push_back(NodeBirth());
    for (size_t k = 0; k < n; ++k) {
      devs_[k].Alive = false;
      if (LinkUp(main_.SPrj(k))) batch.push_back(DeviceBirth(k));
    }
    born_ = true;
    rebirth_ = false;
  } else {
    for (size_t k = 0; k < n; ++k) {
      const bool up = LinkUp(main_.SPrj(k));
      // A changed variable count also forces a new DBIRTH, since aliases and records are indexed
      // by variable.
      if (up && (!devs_[k].Alive || devs_[k].Value.size() != main_.SPrj(k).Vars.size())) {
        batch.push_back(DeviceBirth(k));
      } else if (!up && devs_[k].Alive) {
        batch.push_back(DeviceDeath(k));
      } else if (up) {
        TMqttOut o;
        if (DeviceData(k, now, o)) batch.push_back(std::move(o));
      }
    }
  }
  if (batch.empty()) return;
  link_->BatchGeneration = gen_;
  link_->StartBatch();
}

std::string TMqttEdge::StatusLine() const {
  const TMqttStatus s = link_->Status();
  std::string line = "MQTT\t" + s.State + "\t" + s.Broker + "\t";
  line += "Connects=" + std::to_string(s.Connects) + ",Messages=" + std::to_string(s.Messages) +
          ",Metrics=" + std::to_string(s.Metrics) + ",DroppedBatches=" + std::to_string(s.DroppedBatches) +
          ",Writes=" + std::to_string(Written) + ",Refused=" + std::to_string(Refused);
  if (!hostOnline_) line += ",WaitingForHost=" + link_->Settings().PrimaryHost;
  if (!s.LastError.empty()) line += "\t" + s.LastError;
  return line;
}

std::unique_ptr<TMqttEdge> StartMqttEdge(TZelMain& main, const std::string& cfgFile, std::function<void()> onEvent) {
  const TIniFile ini(cfgFile);
  // Only Enable=1 switches the edge on; refused settings are each logged, and if the loaded
  // settings end up not enabled there is no edge either.
  if (ini.ReadInteger("MQTT", "Enable", 0) != 1) return nullptr;
  std::vector<std::string> errors;
  TMqttSettings s = LoadMqttSettings(ini, LocalHostName(), errors);
  for (const std::string& e : errors) LogSys("MQTT: setting refused: " + e);
  if (!s.Enable) return nullptr;
  LogSys("MQTT: edge node " + s.GroupId + "/" + s.EdgeNodeId + " -> " + BrokerUrl(s.Brokers[0]) +
         (s.Commands ? ", commands on" : ", commands off"));
  return std::make_unique<TMqttEdge>(main, std::make_unique<TMqttLink>(std::move(s), std::move(onEvent)));
}
