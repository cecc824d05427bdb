// Drives a running ZelOpcMgr3.exe through its window messages, as a user's clicks would
// arrive (run by scripts/test-windows-mgr.sh under Wine):
//   wait-server SECONDS          until the server's window exists
//   add NUMBER PASSWORD NAME SERVER SECONDS
//                                adds a device in the project editor (custom login
//                                server), then waits for the refresh that follows and for
//                                the save after it to have stopped the old server
//   refresh SECONDS              "刷新全部", until every device shows its variables
//   autostart on|off             sets "开机自启动" in the OPC UA dialog and confirms it
//   shot main|editor|opcua FILE  a PNG of the window (a dialog is opened and cancelled)
//   locked-commands              during a refresh, posts the commands that change the
//                                configuration: none may open a dialog
//   tray-restore                 minimises the window, then clicks the tray icon
//   close                        closes the manager and waits for its end
// Every wait is bounded. An error box of the manager fails the command with its text.
// Exit code 0 on success, else 1 with the reason on stdout.
#include <windows.h>
#include <commctrl.h>

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "manager/win/mgr_ids.h"

namespace {
// The manager worked on: its main window and process.
struct TTarget {
  HWND main = nullptr;
  DWORD pid = 0;
};

std::wstring Wide(const char* s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  std::wstring w(size_t(n > 0 ? n : 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
  w.resize(wcslen(w.c_str()));
  return w;
}
std::string Narrow(const std::wstring& w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s(size_t(n > 0 ? n : 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
  s.resize(strlen(s.c_str()));
  return s;
}

bool Fail(const std::string& why) {
  std::printf("mgr_drive: %s\n", why.c_str());
  std::fflush(stdout);
  return false;
}

// A message box of the manager's process: its text (and it is closed), else empty.
std::string TakeErrorBox(DWORD owner) {
  struct TFind {
    DWORD pid;
    std::string text;
  } find{owner, {}};
  EnumWindows(
      [](HWND w, LPARAM lp) -> BOOL {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        wchar_t cls[16] = L"";
        GetClassNameW(w, cls, 16);
        if (pid != reinterpret_cast<TFind*>(lp)->pid || wcscmp(cls, L"#32770") != 0 || !IsWindowVisible(w)) return TRUE;
        wchar_t title[64] = L"";
        GetWindowTextW(w, title, 64);
        if (wcscmp(title, L"错误") != 0) return TRUE;
        wchar_t text[1024] = L"";
        GetDlgItemTextW(w, 0xFFFF, text, 1024);  // the box's text control
        reinterpret_cast<TFind*>(lp)->text = Narrow(text);
        PostMessageW(w, WM_COMMAND, IDOK, 0);
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&find));
  return find.text;
}

// Waits until `done` holds, checking for error boxes; false after `seconds`.
template <class F>
bool WaitFor(const TTarget& t, double seconds, const char* what, F done) {
  for (int i = 0; i < int(seconds * 10); ++i) {
    if (done()) return true;
    if (const std::string box = TakeErrorBox(t.pid); !box.empty()) return Fail(std::string(what) + ": error box \"" + box + "\"");
    Sleep(100);
  }
  return Fail(std::string("timed out waiting for ") + what);
}

HWND Dialog(const wchar_t* caption) { return FindWindowW(L"#32770", caption); }

HWND OpenDialog(const TTarget& t, int command, const wchar_t* caption) {
  HWND dlg = nullptr;
  PostMessageW(t.main, WM_COMMAND, MAKEWPARAM(command, 0), 0);
  if (!WaitFor(t, 30, "the dialog", [&] { return (dlg = Dialog(caption)) != nullptr && IsWindowVisible(dlg); }))
    return nullptr;
  return dlg;
}

// A check box set as a click would leave it, with the notification its dialog reacts to.
void SetCheck(HWND dlg, int id, bool on) {
  CheckDlgButton(dlg, id, on ? BST_CHECKED : BST_UNCHECKED);
  SendMessageW(dlg, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), LPARAM(GetDlgItem(dlg, id)));
}

// Clicks OK (posted: the dialog may show a box in its handler) and waits for the dialog
// to go.
bool Confirm(const TTarget& t, HWND dlg, const char* what) {
  PostMessageW(dlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), LPARAM(GetDlgItem(dlg, IDOK)));
  return WaitFor(t, 30, what, [&] { return !IsWindow(dlg); });
}

// The manager answers sent messages only from its message loop: a round trip says the
// work of the last command has finished.
bool Idle(const TTarget& t, int ms) {
  DWORD_PTR r = 0;
  return SendMessageTimeoutW(t.main, WM_NULL, 0, 0, SMTO_NORMAL, UINT(ms), &r) != 0;
}

LRESULT TreeMessage(const TTarget& t, UINT msg) {
  DWORD_PTR r = 0;
  SendMessageTimeoutW(GetDlgItem(t.main, idPrjTree), msg, 0, 0, SMTO_NORMAL, 5000, &r);
  return LRESULT(r);
}

bool Add(const TTarget& t, char** a, int n) {
  if (n != 5) return Fail("add NUMBER PASSWORD NAME SERVER SECONDS");
  HWND dlg = OpenDialog(t, cmdPrjAddNet, kPrjEditorCaption);
  if (!dlg) return false;
  const int before = int(TreeMessage(t, TVM_GETCOUNT));
  SetDlgItemTextW(dlg, idEdtZEL, Wide(a[0]).c_str());
  SetDlgItemTextW(dlg, idEdtPass, Wide(a[1]).c_str());
  SetDlgItemTextW(dlg, idEdtDispName, Wide(a[2]).c_str());
  SetCheck(dlg, idChkDefServer, false);
  SetDlgItemTextW(dlg, idEdtServer, Wide(a[3]).c_str());
  SetCheck(dlg, idChkNoRefresh, false);
  if (!Confirm(t, dlg, "the editor's OK")) return false;
  // The tree gains the project, then its variable summary once the refresh is done.
  HWND tree = GetDlgItem(t.main, idPrjTree);
  if (!WaitFor(t, atof(a[4]), "the refresh of the new device",
               [&] { return int(TreeMessage(t, TVM_GETCOUNT)) == before + 2 && IsWindowEnabled(tree); }))
    return false;
  // The save after the refresh stops the server before the loop runs again.
  Sleep(500);
  return Idle(t, 60000) || Fail("the manager does not answer after the refresh");
}

// The projects under the root node (item handles are plain values across processes).
int ProjectNodes(const TTarget& t) {
  HWND tree = GetDlgItem(t.main, idPrjTree);
  auto next = [&](LPARAM item, WPARAM how) {
    DWORD_PTR r = 0;
    SendMessageTimeoutW(tree, TVM_GETNEXTITEM, how, item, SMTO_NORMAL, 5000, &r);
    return LPARAM(r);
  };
  int n = 0;
  for (LPARAM c = next(next(0, TVGN_ROOT), TVGN_CHILD); c; c = next(c, TVGN_NEXT)) ++n;
  return n;
}

// "刷新全部", then waits until every project shows its variable summary.
bool Refresh(const TTarget& t, char** a, int n) {
  if (n != 1) return Fail("refresh SECONDS");
  PostMessageW(t.main, WM_COMMAND, MAKEWPARAM(cmdUpdateAllPrj, 0), 0);
  HWND tree = GetDlgItem(t.main, idPrjTree);
  Sleep(300);
  if (!WaitFor(t, atof(a[0]), "the refresh", [&] {
        const int k = ProjectNodes(t);
        return k > 0 && IsWindowEnabled(tree) && int(TreeMessage(t, TVM_GETCOUNT)) == 1 + 2 * k;
      }))
    return false;
  Sleep(500);
  return Idle(t, 60000) || Fail("the manager does not answer after the refresh");
}

bool AutoStart(const TTarget& t, char** a, int n) {
  if (n != 1) return Fail("autostart on|off");
  HWND dlg = OpenDialog(t, cmdOpcUA, kOpcUaCaption);
  if (!dlg) return false;
  if (IsDlgButtonChecked(dlg, idChkEnable) != BST_CHECKED) return Fail("OPC UA is not enabled in the dialog");
  SetCheck(dlg, idChkAutoStart, strcmp(a[0], "on") == 0);
  if (!Confirm(t, dlg, "the OPC UA dialog's OK")) return false;
  Sleep(300);
  return Idle(t, 60000) || Fail("the manager does not answer after the OPC UA dialog");
}

// ---- screenshots ----
void Put32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(char((v >> (8 * i)) & 0xFF));
}
void Chunk(std::string& png, const char* type, const std::string& data) {
  Put32(png, uint32_t(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  Put32(png, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

// The window as the screen shows it, as an RGB PNG.
bool Shoot(HWND w, const char* file) {
  RECT r;
  GetWindowRect(w, &r);
  const int cx = r.right - r.left, cy = r.bottom - r.top;
  if (cx <= 0 || cy <= 0) return Fail("the window has no size");
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = cx;
  bi.bmiHeader.biHeight = -cy;  // top-down rows
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(dc, bmp);
  BitBlt(dc, 0, 0, cx, cy, screen, r.left, r.top, SRCCOPY);
  GdiFlush();
  std::string raw;
  const auto* px = static_cast<const uint8_t*>(bits);
  for (int y = 0; y < cy; ++y) {
    raw.push_back(0);  // no filter
    for (int x = 0; x < cx; ++x) {
      const uint8_t* p = px + (size_t(y) * cx + x) * 4;
      raw.push_back(char(p[2]));
      raw.push_back(char(p[1]));
      raw.push_back(char(p[0]));
    }
  }
  SelectObject(dc, old);
  DeleteObject(bmp);
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
  uLongf zn = compressBound(uLong(raw.size()));
  std::string z(zn, '\0');
  if (compress(reinterpret_cast<Bytef*>(z.data()), &zn, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size())) !=
      Z_OK)
    return Fail("compress");
  z.resize(zn);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  Put32(ihdr, uint32_t(cx));
  Put32(ihdr, uint32_t(cy));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB
  Chunk(png, "IHDR", ihdr);
  Chunk(png, "IDAT", z);
  Chunk(png, "IEND", "");
  FILE* f = _wfopen(Wide(file).c_str(), L"wb");
  if (!f) return Fail(std::string("cannot write ") + file);
  fwrite(png.data(), 1, png.size(), f);
  fclose(f);
  return true;
}

bool Shot(const TTarget& t, char** a, int n) {
  if (n != 2) return Fail("shot main|editor|opcua FILE");
  const std::string what = a[0];
  if (what == "main") {
    SetForegroundWindow(t.main);
    Sleep(700);
    return Shoot(t.main, a[1]);
  }
  HWND dlg = what == "editor" ? OpenDialog(t, cmdPrjAddNet, kPrjEditorCaption) : OpenDialog(t, cmdOpcUA, kOpcUaCaption);
  if (!dlg) return false;
  if (what == "editor") {
    SetDlgItemTextW(dlg, idEdtZEL, L"31415926532");
    SetDlgItemTextW(dlg, idEdtPass, L"secret");
    SetCheck(dlg, idChkDefServer, false);
    SetDlgItemTextW(dlg, idEdtServer, L"https://login.zelcloud.example:7443");
  } else {
    // Every control shown: the user group too (cancelled afterwards, nothing is written).
    SetCheck(dlg, idChkUserPass, true);
    SetDlgItemTextW(dlg, idEdtUAUser, L"operator");
    SetDlgItemTextW(dlg, idEdtUAPass, L"secret");
  }
  Sleep(700);
  const bool ok = Shoot(dlg, a[1]);
  PostMessageW(dlg, WM_COMMAND, IDCANCEL, 0);
  return WaitFor(t, 10, "the dialog to close", [&] { return !IsWindow(dlg); }) && ok;
}

// A visible dialog or box of the manager's process: its caption, else empty.
std::string OpenDialogCaption(DWORD owner) {
  struct TFind {
    DWORD pid;
    std::string caption;
  } find{owner, {}};
  EnumWindows(
      [](HWND w, LPARAM lp) -> BOOL {
        auto* f = reinterpret_cast<TFind*>(lp);
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        wchar_t cls[16] = L"";
        GetClassNameW(w, cls, 16);
        if (pid != f->pid || wcscmp(cls, L"#32770") != 0 || !IsWindowVisible(w)) return TRUE;
        wchar_t title[128] = L"";
        GetWindowTextW(w, title, 128);
        f->caption = Narrow(title);
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&find));
  return find.caption;
}

// While a refresh holds the window locked, the commands that change the configuration
// come as messages (past the greyed menu): none may open its dialog or change anything.
bool LockedCommands(const TTarget& t) {
  HWND tree = GetDlgItem(t.main, idPrjTree);
  PostMessageW(t.main, WM_COMMAND, MAKEWPARAM(cmdForceUpdateAllPrj, 0), 0);
  bool locked = false;
  for (int i = 0; i < 1000 && !locked; ++i) {
    locked = !IsWindowEnabled(tree);
    if (!locked) Sleep(5);
  }
  if (!locked) return Fail("the window was not seen locked during the refresh");
  const int count = int(TreeMessage(t, TVM_GETCOUNT));
  for (int cmd : {cmdImportCfg, cmdExportCfg, cmdPrjAddNet, cmdPrjDel, cmdOpcUA, cmdUpdateAllPrj})
    PostMessageW(t.main, WM_COMMAND, MAKEWPARAM(cmd, 0), 0);
  std::string seen;
  if (!WaitFor(t, 60, "the end of the refresh", [&] {
        if (seen.empty()) seen = OpenDialogCaption(t.pid);
        return IsWindowEnabled(tree) != FALSE;
      }))
    return false;
  if (!seen.empty()) return Fail("a command opened \"" + seen + "\" while the window was locked");
  if (int(TreeMessage(t, TVM_GETCOUNT)) != count) return Fail("the tree changed while the window was locked");
  Sleep(500);
  return Idle(t, 60000) || Fail("the manager does not answer after the refresh");
}

// Minimised, the window goes to the notification area (or stays minimised without one);
// a single click on the icon brings it back.
bool TrayRestore(const TTarget& t) {
  PostMessageW(t.main, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  if (!WaitFor(t, 10, "the minimise", [&] { return !IsWindowVisible(t.main) || IsIconic(t.main); })) return false;
  if (IsWindowVisible(t.main)) {
    std::printf("mgr_drive: no notification area, the window stays minimised\n");
    PostMessageW(t.main, WM_SYSCOMMAND, SC_RESTORE, 0);
  } else {
    PostMessageW(t.main, kMsgMgrTray, 1, WM_LBUTTONUP);
  }
  return WaitFor(t, 10, "the window back from the tray", [&] { return IsWindowVisible(t.main) && !IsIconic(t.main); });
}

bool Close(const TTarget& t) {
  HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, t.pid);
  PostMessageW(t.main, WM_CLOSE, 0, 0);
  const bool ended = !p || WaitForSingleObject(p, 30000) == WAIT_OBJECT_0;
  if (p) CloseHandle(p);
  return ended || Fail("the manager did not end after WM_CLOSE");
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Fail("wait-server|add|autostart|shot|close ..."), 2;
  const std::string cmd = argv[1];
  if (cmd == "wait-server") {
    const double secs = argc > 2 ? atof(argv[2]) : 60;
    const TTarget none;
    return WaitFor(none, secs, "the server's window",
                   [] { return FindWindowW(L"TfrmOpcServer3Main", L"$ZEL_OPC_SERVER3$") != nullptr; })
               ? 0
               : 1;
  }
  TTarget t;
  if (!WaitFor(t, 60, "the manager's window", [&] { return (t.main = FindWindowW(kMgrWindowClassW, nullptr)) != nullptr; }))
    return 1;
  GetWindowThreadProcessId(t.main, &t.pid);
  bool ok = false;
  if (cmd == "add") ok = Add(t, argv + 2, argc - 2);
  else if (cmd == "refresh") ok = Refresh(t, argv + 2, argc - 2);
  else if (cmd == "autostart") ok = AutoStart(t, argv + 2, argc - 2);
  else if (cmd == "shot") ok = Shot(t, argv + 2, argc - 2);
  else if (cmd == "tray-restore") ok = TrayRestore(t);
  else if (cmd == "locked-commands") ok = LockedCommands(t);
  else if (cmd == "close") ok = Close(t);
  else ok = Fail("unknown command " + cmd);
  return ok ? 0 : 1;
}
