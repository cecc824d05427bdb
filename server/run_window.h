// The server's life between start-up and end, the same on every front-end: the main
// window's logic, the Modbus window, the OPC UA bridge (when the build and the settings
// have it) and the COM class objects, run by a shell's message loop until the window
// closes. Used by the Linux and the Windows main of ZelOpcServer3.
#pragma once
#include <functional>
#include <memory>

#include "common/link/data_server.h"
#include "common/link/login.h"
#include "common/log/server_log.h"
#include "common/platform/clock.h"
#include "common/platform/host.h"
#include "common/settings/sys_config.h"
#include "common/config/app_paths.h"
#include "server/core/command_line.h"
#include "server/core/main_window.h"
#include "server/core/opc_registration.h"
#include "server/modbus/modbus_window.h"
#include "server/opcda/da2.h"
#include "server/runtime/zel_main.h"
#if ZEL_WITH_MQTT
#include "server/mqtt/mqtt_edge.h"
#endif

// Builds the OPC UA bridge for the runtime (null: none, by settings or by build).
using TUaServerFactory = std::function<std::unique_ptr<TUaServerHost>(TZelMain&)>;

// The window logic in a shell until the window closes. `created` runs after the window's
// creation, for a desktop window's own parts.
template <class Shell>
void RunWindow(Shell& shell, TComStartMode comMode, const TUaServerFactory& buildUa,
               const std::function<void(TMainWindow&, TfrmModbusTCP&)>& created = {}) {
  // OPC DA server objects point into the projects' variables: they go on every way out,
  // before the runtime (gp_Main) is destroyed at static destruction.
  struct TEndOpcServers {
    ~TEndOpcServers() { KillOPCServers(); }
  } endOpcServers;
  // The data servers end before the shell on every way out, a throwing start-up
  // included: their worker threads call the batch-done hook, which refers to the shell.
  struct TEndDataServers {
    ~TEndDataServers() {
      g_DataServerMgr.reset();
      if (gp_Main) EndLogins(*gp_Main);  // the login workers call the hook too
    }
  } endDataServers;
  // A finished batch or login is applied at once, not up to one base tick later.
  if (g_DataServerMgr) g_DataServerMgr->SetBatchDoneHook([&shell] { shell.RequestBaseTick(); });
  SetLoginDoneHook(*gp_Main, [&shell] { shell.RequestBaseTick(); });
  TMainWindow window(*gp_Main, shell);
  // The OPC UA server is built with the window (when enabled) and goes with it.
  const TModbusOptions modbusOptions = LoadModbusOptions(g_CfgFileName);
  window.KeepModbusPort = modbusOptions.Enable;
  window.Create(buildUa ? buildUa(*gp_Main) : nullptr, !TSysOP.User.empty());
  // The Modbus window's register requests run as tasks of the main loop.
  TfrmModbusTCP modbus(*gp_Main, [&shell](std::function<void()> task) { shell.Post(std::move(task)); });
  if (!modbus.Create(g_ModbusPort, g_ModbusNoError != 0, modbusOptions)) g_StartHidden = false;
  // The values and link states a tick changed reach the Modbus readers at its end.
  if (modbus.Listener()) window.AfterBaseTick = [&modbus] { modbus.Publish(); };
  if (!modbus.StartText.empty()) shell.SetMessageLabel(modbus.StartText);
  if (created) created(window, modbus);
#if ZEL_WITH_MQTT
  // The edge node (config.ini [MQTT]) publishes what each tick applied, after the Modbus
  // image; its thread wakes the loop for commands and finished batches.
  std::unique_ptr<TMqttEdge> mqtt = StartMqttEdge(*gp_Main, g_CfgFileName, [&shell] { shell.RequestBaseTick(); });
  struct TEndMqtt {
    ~TEndMqtt() {
      if (gp_Main) gp_Main->StatusExtra = nullptr;
    }
  } endMqtt;
  if (mqtt) {
    // Its consumers are the broker's subscribers: no lack of OPC clients ends the process.
    g_KeepRunning = true;
    window.AfterBaseTick = [&mqtt, before = window.AfterBaseTick] {
      if (before) before();
      mqtt->Step(SteadyMs());
    };
    gp_Main->StatusExtra = [&mqtt] { return std::vector<std::string>{mqtt->StatusLine()}; };
  }
#endif
  ReleaseFreeHeap();  // the start-up build is done
  // The class objects; a COM-started process ends when its last object goes, through the
  // window's end like any other (its last writes sent, the login cache saved).
  TOpcComServer comServer(comMode, [&shell, &window] { shell.Post([&window] { window.EndAfterLastRelease(); }); });
  shell.Run(window);
  // The window waited for the last writes; what is left now (a bound that passed, no
  // link, a task the loop ran at its end) is logged before the data servers go.
  if (gp_Main) (void)gp_Main->GiveUpWrites();
  // Data servers end first: their threads refer to the projects.
  g_DataServerMgr.reset();
  LogSys("ZelOpcServer_V3 Stop!");
}
