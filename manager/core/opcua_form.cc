// The OPC UA settings dialog's rules, shared by both front-ends.
#include "manager/core/opcua_form.h"

#include <optional>

#include "common/config/app_paths.h"
#include "common/platform/ini_file.h"
#include "common/platform/paths.h"
#include "common/platform/text.h"
#include "common/settings/sys_config.h"
#include "manager/core/autostart.h"

namespace {
// The port typed: 0 (the server then takes 4866) when the field is empty; none when it
// is no number or beyond the TCP port range, which the server could not listen on.
std::optional<int32_t> PortOf(const std::string& text) {
  if (text.empty()) return 0;
  const auto v = TryDecimalToInt(text);
  if (!v || *v < 0 || *v > 65535) return std::nullopt;
  return *v;
}

// The [OPCUA] keys the dialog owns; every other line of the file stays as it was. A file
// that exists but cannot be read is not replaced by the few keys known here.
bool WriteOpcUaSection(const std::string& path, int32_t enable, int32_t port) {
  TIniFile ini(path);
  if (!ini.Exists() && FileExists(path)) return false;
  ini.WriteInteger("OPCUA", "Enable", enable);
  ini.WriteInteger("OPCUA", "Port", port);
  ini.WriteInteger("OPCUA", "KeepUARun", TSysOP.KeepUARun);
  ini.WriteInteger("OPCUA", "DispAddFolder", TSysOP.DispAddFolder);
  ini.WriteString("OPCUA", "ClosePass", TSysOP.ClosePass);
  ini.WriteString("OPCUA", "User", TSysOP.User);
  ini.WriteString("OPCUA", "Pass", TSysOP.Pass);
  return ini.Save(path);
}
}  // namespace

TOpcUaForm LoadOpcUaForm(bool& autoStartFound) {
  autoStartFound = IsAutoStartSet();
  if (!autoStartFound) TSysOP.KeepUARun = 0;
  if (TSysOP.Port == 0) TSysOP.Port = 4866;
  TOpcUaForm f;
  f.AutoStart = autoStartFound;
  f.KeepUARun = TSysOP.KeepUARun != 0;
  f.Port = std::to_string(TSysOP.Port);
  f.Enable = TSysOP.Enable != 0;
  f.DispAddFolder = TSysOP.DispAddFolder != 0;
  f.ClosePass = TSysOP.ClosePass;
  f.ClosePassOn = !TSysOP.ClosePass.empty();
  ApplyClosePass(f);
  ApplyAutoStart(f);
  f.Pass = TSysOP.Pass;
  f.User = TSysOP.User;
  f.UserPassOn = !TSysOP.User.empty();
  return f;
}

void ApplyClosePass(TOpcUaForm& f) {
  if (f.ClosePassOn && f.ClosePass.empty()) f.ClosePass = kDefaultClosePass;
}

void ApplyAutoStart(TOpcUaForm& f) {
  if (!f.AutoStart) f.KeepUARun = false;
}

TOpcUaConfirm ConfirmOpcUaForm(TOpcUaForm& f, bool autoStartFound) {
  f.Pass = Trim(f.Pass);
  f.User = Trim(f.User);
  if (f.UserPassOn && f.User.empty()) {
    f.UserPassOn = false;
    return {TOpcUaOutcome::StayOpen, "启用了OPCUA用户名/密码，需要输入用户名!\n如果不使用该功能，请不要启用"};
  }
  if (!f.UserPassOn) {
    f.User.clear();
    f.Pass.clear();
  }
  const bool enabled = f.Enable;
  std::optional<int32_t> port = PortOf(Trim(f.Port));
  if (enabled && !port)
    return {TOpcUaOutcome::StayOpen, "网络端口应当是0到65535之间的数字!\n(0或不填表示默认端口4866)", TOpcUaFocus::Port};
  if (!port) port = TSysOP.Port;  // the hidden field of a disabled server changes nothing
  if (enabled && f.ClosePassOn && Trim(f.ClosePass).empty())
    return {TOpcUaOutcome::StayOpen, "请输入关闭服务器的密码!\n如果不需要密码，请不要勾选\"关闭服务器需要输入密码\"",
            TOpcUaFocus::ClosePass};
  if (!enabled) f.AutoStart = false;
  if (!f.AutoStart) f.KeepUARun = false;
  if (f.AutoStart != autoStartFound || f.KeepUARun != (TSysOP.KeepUARun != 0)) {
    if (!SetAutoStart(f.AutoStart, f.KeepUARun))
      return {TOpcUaOutcome::Cancel, std::string("无法设置开机自启动注册表项!") + "\n请用管理员权限重新运行本程序"};
  }
  if (enabled) {
    TSysOP.ClosePass = f.ClosePassOn ? Trim(f.ClosePass) : std::string();
    TSysOP.DispAddFolder = f.DispAddFolder ? 1 : 0;
  }
  TSysOP.KeepUARun = f.KeepUARun ? 1 : 0;
  TSysOP.User = f.User;
  TSysOP.Pass = f.Pass;
  if (!WriteOpcUaSection(g_CfgFileName, enabled ? 1 : 0, *port))
    return {TOpcUaOutcome::Cancel, "无法保存配置文件:\n" + g_CfgFileName + "\n请用管理员权限重新运行本程序"};
  TSysOP.Enable = enabled ? 1 : 0;
  TSysOP.Port = *port;
  return {};
}
