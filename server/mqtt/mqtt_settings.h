// The [MQTT] section of config.ini: the broker(s), the client's identity and TLS files,
// and the edge node's Sparkplug names. Off unless Enable=1.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class TIniFile;

struct TMqttBroker {
  bool Tls = false;  // ssl://
  std::string Host;
  int Port = 0;      // 1883 for tcp://, 8883 for ssl:// when the URL names none
};

struct TMqttSettings {
  bool Enable = false;
  std::vector<TMqttBroker> Brokers;  // fail-over order
  std::string ClientId;              // default: "zelopc-" + EdgeNodeId
  std::string User, Password;
  std::string CaFile, CertFile, KeyFile;
  std::string GroupId = "ZelOpc";
  std::string EdgeNodeId;            // default: the host name
  int KeepAliveSec = 30;
  bool Commands = false;             // DCMD writes taken (Commands=1)
  std::string PrimaryHost;           // host id whose STATE gates the data; empty: none
};

// Url=tcp://host[:port] or ssl://host[:port]; several separated by ',' or ' '. False when
// one of them has another scheme, no host or a bad port.
[[nodiscard]] bool ParseBrokerUrls(const std::string& text, std::vector<TMqttBroker>& out);
std::string BrokerUrl(const TMqttBroker& b);
// Reads [MQTT]; `errors` gets one line per setting that was refused (Enable is then off).
[[nodiscard]] TMqttSettings LoadMqttSettings(const TIniFile& ini, const std::string& hostName,
                                             std::vector<std::string>& errors);
