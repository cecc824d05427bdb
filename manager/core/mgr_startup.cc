// The manager's start-up steps and the restart rule of tmRunUA.
#include "manager/core/mgr_startup.h"

#include "common/cert/self_cert.h"
#include "common/config/app_paths.h"
#include "common/helpers/file_helpers.h"
#include "common/helpers/message_boxes.h"
#include "common/link/data_server.h"
#include "common/log/server_log.h"
#include "common/platform/paths.h"
#include "common/settings/sys_config.h"
#include "manager/core/mgr_process.h"
#include "manager/core/opc_cfg_mgr.h"

namespace {
#ifdef _WIN32
// The suffix added to every program name built below: the registered manager and the server
// program.
constexpr const char* kExe = ".exe";
#else
constexpr const char* kExe = "";
#endif
}  // namespace

// The log opens before the paths, so the start line is written even when InitAppPaths fails and
// only the error box follows.
bool MgrStartPaths(const std::vector<std::string>& params, TMgrFlags& flags) {
  g_ServerLog.Open(kLogSourceManager);
  LogSys("ZelOpcMgr_V3 Start!");
  std::string error;
  if (!InitAppPaths(&error)) {
    ErrorBox(error);
    return false;
  }
  // Nothing below depends on the current directory but the option file.
  (void)SetCurrentDir(g_AppDir);
  // The lines of the option file come first, then the command line; ParseMgrOptions only ever sets
  // a flag, so an option named in either place counts.
  const TMgrOptions opt = ParseMgrOptions(MgrOptionEntries(g_AppDir + "/OpcMgrParam.ini", params));
  flags.AllowDupId = opt.ZelId;
  if (opt.Xml) TSysOP.ForceXML = 1;  // the saves read the setting
  flags.ForceXML = TSysOP.ForceXML != 0;
  // GENCERT always ends the process, whether the certificate already existed, was made, or failed
  // with a box.
  if (opt.GenCert) {
    if (!FileExists(g_DataDir + "/cert/self/localhost.crt")) {
      const std::string result = MakeSelfCertificate();
      if (!result.empty()) ErrorBox(result);
    }
    return false;
  }
  return true;
}

bool MgrLoadProjects(TOpcCfgMgr& cfg, const TMgrFlags& flags) {
  if (!g_DataServerMgr) g_DataServerMgr = std::make_unique<TDataServerMgr>();
  if (FileExists(g_PrjFileName)) (void)cfg.LoadPrjFile(g_PrjFileName);
  return flags.ForceXML && !cfg.LoadedFromXML;
}

bool MgrCheckRegistration(std::string& registeredDir, const std::function<void()>& releaseInstance) {
  registeredDir = RegisteredProgramDir();
  if (registeredDir.empty()) {
    ErrorBox("OPC未注册!");
    return false;
  }
  // Both sides are in the same form: the manager's folder as a long path without a trailing slash,
  // as RegisteredProgramDir gives it.
  if (SameProgramDir(registeredDir, ExcludeTrailingSlash(LongPath(g_AppDir)))) return true;
  ErrorBox("这个Opc管理器不是已注册的OPC管理器！\n已注册的OPC管理器目录是:" + registeredDir);
  if (AskYesNo("是否需要打开已注册的OPC管理器?")) {
    std::string other = registeredDir + "/ZelOpcMgr3" + kExe;
    // When neither program exists in the registered folder, nothing is started, but the result is
    // still false.
    if (!FileExists(other)) other = registeredDir + "/OpcMgr3" + kExe;
    if (FileExists(other)) {
      // The other manager must be able to take the single-instance mutex.
      if (releaseInstance) releaseInstance();
      (void)StartProgram(other);
    }
  }
  return false;
}

std::string MakeSelfCertificate() {
  std::string result = CreateSelfCertificate();
#ifdef _WIN32
  if (!result.empty() && !FileExists(g_AppDir + "/openssl.exe"))
    result += "\n没有找到证书生成程序: " + g_AppDir + "/openssl.exe\n请把 openssl.exe 放到本程序所在的目录中";
#endif
  return result;
}

std::string MgrServerProgram() { return g_AppDir + "/ZelOpcServer3" + kExe; }

// Example: Stopped(1000, 5000) sets until_ to 6000. A tick at 3000 with the old server alive
// returns an empty step, so even a one-shot timer keeps running. At 6001 it reports the error and
// clears until_. Once no instance lives, it starts the server.
TServerRestart::TStep TServerRestart::Tick(int64_t now, bool instanceRuns) {
  TStep s;
  const bool oneShot = TSysOP.KeepUARun == 0;
  // Disabled: any pending restart is dropped.
  if (TSysOP.Enable == 0) {
    s.StopTimer = oneShot;
    until_ = 0;
    return s;
  }
  if (instanceRuns) {
    if (until_ == 0) {
      s.StopTimer = oneShot;
    } else if (now > until_) {
      until_ = 0;
      s.StopTimer = oneShot;
      s.Error = "OPC服务器没有结束，无法重新启动！\n请关闭ZelOpcServer3后重新启动OPCUA Server";
    }
    return s;
  }
  until_ = 0;
  s.StopTimer = oneShot;
  // Nothing is reported when the program cannot be started (the timer may try again).
  s.Start = true;
  return s;
}
