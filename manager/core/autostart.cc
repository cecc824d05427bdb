// Start at user logon through the Run values of the current user.
#include "manager/core/autostart.h"

#include "common/config/app_paths.h"
#include "common/platform/paths.h"
#include "common/platform/registry.h"

namespace {
// The system's form of a program beside this one: Windows reads the Run values itself and
// wants its own separators and the file's extension.
std::string ProgramBeside(const char* name) {
#ifdef _WIN32
  std::string path = g_AppDir + "/" + name + ".exe";
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
#else
  return g_AppDir + "/" + name;
#endif
}

// Whether the desktop's autostart entry agrees with the registry: only Linux has one
// (an empty name), Windows reads the Run key itself.
bool MirrorExists(const char* name) {
  const std::string file = AutostartFileName(name);
  return file.empty() || FileExists(file);
}
}  // namespace

std::string ServerRunData() { return ProgramBeside("ZelOpcServer3"); }
std::string MgrRunData() { return ProgramBeside("ZelOpcMgr3"); }

bool IsAutoStartSet() {
  if (!RegCreateKey(TRegRoot::HKCU, kRunKey)) return false;
  std::string data;
  // The desktop's own start-up settings may have removed the entry file: then nothing
  // starts at logon, and the box shows it, so that confirming it writes the entry again.
  return RegReadString(TRegRoot::HKCU, kRunKey, kRunServerName, data) && data == ServerRunData() &&
         MirrorExists(kRunServerName);
}

namespace {
bool HasValue(const char* name) {
  std::string data;
  return RegReadString(TRegRoot::HKCU, kRunKey, name, data);
}

// A change counts once the registry holds it and the desktop's autostart entry agrees.
bool Write(const char* name, const std::string& data) {
  return RegWriteString(TRegRoot::HKCU, kRunKey, name, data) && MirrorExists(name);
}
bool Delete(const char* name) {
  const std::string file = AutostartFileName(name);
  return RegDeleteValue(TRegRoot::HKCU, kRunKey, name) && (file.empty() || !FileExists(file));
}
}  // namespace

bool SetAutoStart(bool autostart, bool keep) {
  try {
    if (!RegCreateKey(TRegRoot::HKCU, kRunKey)) return false;
    if (!(autostart && keep) && HasValue(kRunMgrName) && !Delete(kRunMgrName)) return false;
    if (!autostart) return Delete(kRunServerName);
    return Write(kRunServerName, ServerRunData()) && (!keep || Write(kRunMgrName, MgrRunData()));
  } catch (...) {
    return false;
  }
}
