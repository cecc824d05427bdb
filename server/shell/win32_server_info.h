// The server status window `TfrmServerInfo` on Win32: a list view with one row per project
// (server and device connection, fault), the memo, the refresh and close buttons and the
// row menu; modal to the main window and refreshed every 1.5 s while open. The rules are
// in server/core/server_info.h; this is their display. Main thread only.
#pragma once
#include <windows.h>

#include <string>

struct TmyLangString;
class TOpcSPrj;
class TZelMain;

class TWin32ServerInfo {
 public:
  // `buttonCaption` is the main window's status button text, the first part of the caption.
  TWin32ServerInfo(TZelMain& main, const TmyLangString& lang, const std::string& buttonCaption, HWND owner);
  ~TWin32ServerInfo();
  TWin32ServerInfo(const TWin32ServerInfo&) = delete;
  TWin32ServerInfo& operator=(const TWin32ServerInfo&) = delete;

  // Modal until closed; with `ctrl` held the window shows one snapshot and does not
  // refresh itself.
  void ShowServerStatus(bool ctrl);
  // Ends the modal window (the server closes).
  void EndServerStatus();
  void Refresh();
  // The dialog keys (Tab, Enter, Escape) of a message for this window; true when used.
  bool DialogMessage(MSG& m);

  bool Ready() const { return hwnd_ != nullptr; }
  LRESULT Handle(UINT msg, WPARAM wp, LPARAM lp);

 private:
  TOpcSPrj* Selected();
  void ShowRowMenu(LPARAM where);
  void EnterPassword();
  void Layout();

  TZelMain& main_;
  std::string netConnInfo_;
  HWND owner_;
  HWND hwnd_ = nullptr;
  HWND grid_ = nullptr, memo_ = nullptr;
  HFONT font_ = nullptr;
  bool open_ = false;
  bool noAutoRefresh_ = false;
};
