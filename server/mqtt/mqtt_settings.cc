/*
 * Reads the [MQTT] section into TMqttSettings. ParseBrokerUrls splits and checks the broker list,
 * and group, node and primary-host names are made fit for one topic level. Each rejected or
 * inconsistent setting appends one line to errors, and any error leaves Enable off.
 */
#include "server/mqtt/mqtt_settings.h"

#include <algorithm>
#include <charconv>

#include "common/platform/ini_file.h"
#include "server/mqtt/sparkplug.h"

bool ParseBrokerUrls(const std::string& text, std::vector<TMqttBroker>& out) {
  out.clear();
  size_t i = 0;
  while (i < text.size()) {
    const size_t end = std::min(text.find_first_of(", ", i), text.size());
    const std::string url = text.substr(i, end - i);
    i = end + 1;
    if (url.empty()) continue;
    TMqttBroker b;
    std::string rest;
    // rfind with position 0 matches only a prefix.
    if (url.rfind("tcp://", 0) == 0) {
      rest = url.substr(6);
    } else if (url.rfind("ssl://", 0) == 0) {
      b.Tls = true;
      rest = url.substr(6);
    } else {
      return false;
    }
    b.Port = b.Tls ? 8883 : 1883;
    // The last ':' splits off the port. "h:x" and "h:0" are refused, and a missing port keeps the
    // scheme's default.
    const size_t colon = rest.rfind(':');
    if (colon != std::string::npos) {
      const std::string port = rest.substr(colon + 1);
      int p = 0;
      auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
      // The whole text must be a number from 1 to 65535, so "1883x" fails.
      if (ec != std::errc() || ptr != port.data() + port.size() || p < 1 || p > 65535) return false;
      b.Port = p;
      rest.resize(colon);
    }
    // A path after the host, or no host at all, is refused.
    if (rest.empty() || rest.find('/') != std::string::npos) return false;
    b.Host = rest;
    out.push_back(b);
  }
  return true;
}

std::string BrokerUrl(const TMqttBroker& b) {
  return std::string(b.Tls ? "ssl://" : "tcp://") + b.Host + ":" + std::to_string(b.Port);
}

TMqttSettings LoadMqttSettings(const TIniFile& ini, const std::string& hostName, std::vector<std::string>& errors) {
  constexpr const char* s = "MQTT";
  TMqttSettings c;
  c.Enable = ini.ReadInteger(s, "Enable", 0) == 1;
  const std::string urls = ini.ReadString(s, "Url", "tcp://127.0.0.1:1883");
  // A list that parses but is empty, such as "Url= ,", is also an error.
  if (!ParseBrokerUrls(urls, c.Brokers) || c.Brokers.empty()) errors.push_back("Url=" + urls);
  c.User = ini.ReadString(s, "User", "");
  c.Password = ini.ReadString(s, "Password", "");
  c.CaFile = ini.ReadString(s, "CaFile", "");
  c.CertFile = ini.ReadString(s, "CertFile", "");
  c.KeyFile = ini.ReadString(s, "KeyFile", "");
  if (c.CertFile.empty() != c.KeyFile.empty()) errors.push_back("CertFile/KeyFile: both or neither");
  // Group and node ids are topic levels: no separators or wildcards in them.
  c.GroupId = SpTopicLevel(ini.ReadString(s, "GroupId", "ZelOpc"));
  c.EdgeNodeId = SpTopicLevel(ini.ReadString(s, "EdgeNodeId", hostName));
  c.ClientId = ini.ReadString(s, "ClientId", "zelopc-" + c.EdgeNodeId);
  // KeepAlive is clamped to the range 5 to 3600 seconds.
  c.KeepAliveSec = std::clamp(ini.ReadInteger(s, "KeepAlive", 30), 5, 3600);
  c.Commands = ini.ReadInteger(s, "Commands", 0) == 1;
  const std::string host = ini.ReadString(s, "PrimaryHost", "");
  // An empty PrimaryHost stays empty, because SpTopicLevel would turn it into "_". Empty means no
  // STATE subscription.
  c.PrimaryHost = host.empty() ? host : SpTopicLevel(host);
  const bool anyTls = std::any_of(c.Brokers.begin(), c.Brokers.end(), [](const TMqttBroker& b) { return b.Tls; });
  if (anyTls && c.CaFile.empty()) errors.push_back("ssl:// needs CaFile");
  // One refused setting turns the whole link off.
  if (!errors.empty()) c.Enable = false;
  return c;
}
