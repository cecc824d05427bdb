// The Windows front-end of the server: the main window of class TfrmOpcServer3Main with
// caption "$ZEL_OPC_SERVER3$" (labels, status button, status bar, the "文件" menu, the
// Modbus window in its right panel when a listener was asked for), its notification-area
// icon with the menu, the status window, and the message loop. Window timers run the
// window logic's handlers at 10, 200, 500 and 1000 ms; message 1034 from another process
// asks for the close; tasks of other threads arrive as posted messages. The same loop
// delivers the calls of COM clients to the server objects of this (single-threaded)
// apartment. The loop also waits on the OPC UA server's event and runs its step when a
// request comes. The rules stay in TMainWindow; this front-end only shows and forwards.
// Main thread only, except Post, RunOnMainAndWait and RequestBaseTick.
#pragma once
#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "server/core/main_window.h"

class TfrmModbusTCP;
class TWin32ModbusPanel;
class TWin32ServerInfo;
class TZelMain;

class TWin32Shell : public TMainShell {
 public:
  explicit TWin32Shell(TZelMain& main);
  ~TWin32Shell() override;
  TWin32Shell(const TWin32Shell&) = delete;
  TWin32Shell& operator=(const TWin32Shell&) = delete;

  // False when the window could not be made (Run then returns at once).
  bool Created() const { return hwnd_ != nullptr; }
  // After the window logic's creation: the company text and status button caption of
  // uiinfo.ini, the menus (only with an OPC UA server), the Modbus window where a listener
  // was asked for; then the window shows minimised unless `show` is false.
  void ApplyCreate(TMainWindow& window, TfrmModbusTCP& modbus, bool show);
  // Runs until the window closes.
  void Run(TMainWindow& window);

  // Any thread: queue a task for the main loop.
  void Post(std::function<void()> task);
  // Another thread: run the task on the main loop and wait for it; on the main thread it
  // runs at once.
  void RunOnMainAndWait(const std::function<void()>& task);
  // Any thread: run the base tick now rather than at its next 10 ms mark.
  void RequestBaseTick();

  void SetMessageLabel(const std::string& text) override;
  void SetStatusText(const std::string& text) override;
  void SetClientLabel(bool ua, const std::string& text) override;
  void EnableSecondTimer(bool on) override;
  // To the tray; without a notification area the window minimises instead (hidden with no
  // icon to click, it could not be brought back).
  void HideToTray() override;
  bool CtrlDown() const override;
  void Quit() override;

  // The window procedure's part (message, wParam, lParam); true when the message was
  // ours, with its result.
  bool Handle(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result);

 private:
  void Guarded(const std::function<void()>& f);
  void RunPosted();
  void CreateControls();
  void Layout();
  bool AddTrayIcon();
  void RemoveTrayIcon();
  void ShowFromTray(bool activate);
  void ShowTrayMenu();
  void NextTrayFrame();
  void SetLabel(int id, const std::string& text);
  TWin32ServerInfo& ServerInfo();
  // One round of the queue's messages; false on WM_QUIT.
  bool PumpMessages();
  // Until a message, the OPC UA server's event or its next timer; runs its step for the
  // latter two.
  void WaitForInput(TMainWindow& w);

  TZelMain& main_;
  HWND hwnd_ = nullptr;
  HMENU menu_ = nullptr;  // "文件", attached only with an OPC UA server
  HFONT font_ = nullptr, bold_ = nullptr, small_ = nullptr, count_ = nullptr;
  HICON frames_[4] = {};
  int trayFrame_ = 0;
  bool trayShown_ = false;
  bool hasUa_ = false;
  bool asking_ = false;  // the exit password's question is open
  UINT taskbarCreated_ = 0;
  bool quit_ = false;
  bool secondTimer_ = false;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;  // guarded by mutex_
  std::thread::id mainId_;
  TMainWindow* window_ = nullptr;  // set by ApplyCreate / Run
  std::unique_ptr<TWin32ModbusPanel> modbus_;
  std::unique_ptr<TWin32ServerInfo> info_;
};
