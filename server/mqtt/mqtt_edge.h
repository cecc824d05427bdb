// The gateway as a Sparkplug B edge node: one device per project, one metric per
// variable, plus the project's link state and error code. Runs on the main thread only,
// stepped at the end of each base tick; the network is TMqttLink's (own thread).
//
// What it publishes: on each new connection (and on NCMD Node Control/Rebirth) an NBIRTH
// and one DBIRTH per project whose link is up, once the primary host (when configured)
// says it is online; then DDATA with the values that changed since the last one, one
// message per project and run step, never more often than the project's read interval.
// A project whose link goes down gets a DDEATH, and a DBIRTH when it comes back.
// While a batch is with the link, changes only mark their project: the next batch takes
// the values as they are then, so a slow broker costs memory for one batch at most.
//
// Aliases: device k (0-based project index), metric j -> ((k + 1) << 32) | j, unique in
// the edge node and the same across rebirths. Metric j is variable j; the link state and
// the error code follow the last variable.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/mqtt/mqtt_link.h"

class TZelMain;
class TOpcSPrj;
struct TZelVarItem;

inline constexpr const char* kRebirthMetric = "Node Control/Rebirth";
inline constexpr const char* kLinkStateMetric = "Properties/Link State";
inline constexpr const char* kErrorCodeMetric = "Properties/Error Code";

// The Sparkplug type of a variable and its metric name (group levels joined with '/').
[[nodiscard]] uint32_t SpTypeOf(const TZelVarItem& var);
[[nodiscard]] std::string SpMetricName(const TZelVarItem& var);

class TMqttEdge {
 public:
  // `link` is owned by the edge; `main` outlives it.
  TMqttEdge(TZelMain& main, std::unique_ptr<TMqttLink> link);
  ~TMqttEdge();
  TMqttEdge(const TMqttEdge&) = delete;
  TMqttEdge& operator=(const TMqttEdge&) = delete;

  // Main thread: commands that came, then births, deaths or data as due.
  void Step(int64_t now);
  // "MQTT<TAB>state<TAB>broker<TAB>counters" for the window channel's status request.
  [[nodiscard]] std::string StatusLine() const;

  // Outcome of one DCMD metric (exposed for tests).
  enum TWriteResult { mwOk, mwDisabled, mwUnknown, mwReadOnly, mwType, mwRange };
  [[nodiscard]] TWriteResult ApplyWrite(size_t device, const TSpMetric& m);
  [[nodiscard]] static const char* WriteResultText(TWriteResult r);
  uint64_t Refused = 0;
  uint64_t Written = 0;

 private:
  struct TDev {
    bool Alive = false;
    uint64_t SeenChanges = ~uint64_t(0);
    int64_t LastData = 0;
    int32_t NetState = -1, ErrCode = -1;
    std::vector<double> Value;
    std::vector<bool> Valid;
    std::map<std::string, size_t> ByName;  // metric name -> variable index, from the birth
  };
  void Handle(const TMqttIn& in);
  void Command(const TSpTopic& topic, const TSpPayload& p);
  void NextSeq(TSpPayload& p);
  TMqttOut NodeBirth();
  TMqttOut DeviceBirth(size_t k);
  TMqttOut DeviceDeath(size_t k);
  bool DeviceData(size_t k, int64_t now, TMqttOut& out);
  std::string DeviceId(size_t k) const;

  TZelMain& main_;
  std::unique_ptr<TMqttLink> link_;
  uint64_t gen_ = 0;
  bool born_ = false;
  bool rebirth_ = false;
  bool hostOnline_ = true;
  bool wasConnected_ = false;
  uint64_t seq_ = 0;
  std::vector<TDev> devs_;
  std::map<std::string, size_t> byDeviceId_;  // topic level -> project index
};

// The edge node of config.ini's [MQTT], or null when it is off or its settings are
// refused (logged). `onEvent` runs on the link's thread when there is work for Step.
[[nodiscard]] std::unique_ptr<TMqttEdge> StartMqttEdge(TZelMain& main, const std::string& cfgFile,
                                                       std::function<void()> onEvent);
