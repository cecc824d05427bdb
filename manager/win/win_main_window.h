// TfrmOpcMgr3Main on Win32: the manager's main window with the project tree (a tree
// view), the menus and the pop-up menu, the right panel with the server's status picture
// and two buttons, the notification-area icon and the four timers of the manager. The
// window procedure decodes the messages and forwards to manager/core, which holds the
// rules; this class only shows what the core decides. Main thread only.
#pragma once
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "manager/core/mgr_flags.h"
#include "manager/core/mgr_startup.h"
#include "manager/core/opc_cfg_mgr.h"

class TWinMgrMain {
 public:
  TWinMgrMain();
  ~TWinMgrMain();
  TWinMgrMain(const TWinMgrMain&) = delete;
  TWinMgrMain& operator=(const TWinMgrMain&) = delete;

  // Makes the (hidden) window; false when it cannot be made.
  bool Create();
  // The start-up sequence, from the log line to the registration check; false when the
  // process is to end now (exit code 0). `releaseInstance` gives up the single-instance
  // mutex before another manager is started.
  bool Startup(const std::vector<std::string>& params, const std::function<void()>& releaseInstance);
  // Shows the window and runs the message loop until the window is gone.
  int Run();

 private:
  static LRESULT CALLBACK Proc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT Handle(UINT msg, WPARAM wp, LPARAM lp);
  void CreateControls();
  void CreateMenus();
  void Layout();
  void Command(int id);
  void TreeNotify(const NMHDR& n);

  void RefreshTree();
  void RefreshAll(bool forced);
  void LockUi(bool locked);
  void SaveAll();
  void StopServer();
  void ShowStartUA(bool visible);
  void OnTimer(UINT_PTR id);
  void ImportCfg();
  void ExportCfg();
  void PrjAddNet();
  void PrjSetting();
  void PrjDel();
  void PanelCtrlClick();
  void ShowManager();
  void HideToTray();
  void ShowFromTray();
  void TrayMenu();
  void Balloon();
  // The project of the selected project or summary node, nullptr for none or a root.
  TOpcPrj* SelectedProject();
  // The node's image and project (from its lParam).
  int NodeImage(HTREEITEM n) const;
  TOpcPrj* NodeProject(HTREEITEM n) const;

  HWND hwnd_ = nullptr;
  HWND tree_ = nullptr, grpServer_ = nullptr, imgServer_ = nullptr, btnAddNet_ = nullptr, btnUpdateAll_ = nullptr;
  HMENU menu_ = nullptr, fileMenu_ = nullptr, workMenu_ = nullptr, popPrjGroup_ = nullptr;
  HFONT font_ = nullptr;
  HIMAGELIST images_ = nullptr;
  NOTIFYICONDATAW tray_{};
  bool trayShown_ = false;
  int trayFrame_ = 0;

  std::unique_ptr<TOpcCfgMgr> cfg_;
  TMgrFlags flags_;
  TServerRestart restart_;
  std::string serverProgram_;
  std::string registeredDir_;  // where the server registration points
  bool refreshing_ = false;  // tmScan runs: the window is locked
  bool startUAShown_ = false;
  bool serverRunningPic_ = false;
  // Node data by the lParam of each tree item: its image index and project.
  struct TNode {
    int Image;
    TOpcPrj* Prj;
  };
  std::vector<TNode> nodes_;
};
