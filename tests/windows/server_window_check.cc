// Drives the running ZelOpcServer3.exe's windows under Wine through their messages, as a
// person at the desktop would (run by scripts/test-windows-window.sh):
//   exit-password PASSWORD   the close box (and a click on the tray icon after it), a wrong
//                            and a cancelled exit password leave the server running in the
//                            tray; the right one ends it (exit 0)
//   status N                 the status window lists N devices, all running (read back
//                            from its list view), and closes again
//   row-menu ROW PASSWORD    the device of that row, whose password is not kept, gets it
//                            through the row menu's 输入密码 and runs
//   show | to-tray | tray-click | tray-menu | open-status | ask-exit | answer TEXT |
//   ok-box | rect CLASS      for the screenshots: restore the main window, its close box,
//                            a click on the tray icon, the icon's menu, open the status
//                            window, choose exit, answer the question, close the error
//                            box, print a window's screen rectangle (no checks)
// Prints one line per failed check; the exit code is the number of failures.
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "server/shell/win32_ids.h"
#include "tests/windows/check_count.h"

namespace {

std::string Utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

HWND MainWindow() { return FindWindowW(L"TfrmOpcServer3Main", L"$ZEL_OPC_SERVER3$"); }

DWORD ProcessOf(HWND w) {
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  return pid;
}

std::wstring TextOf(HWND w) {
  wchar_t buf[1024] = L"";
  GetWindowTextW(w, buf, 1024);
  return buf;
}

// A top-level window of the process with that class and caption, waited for up to `ms`.
HWND WaitWindow(DWORD pid, const wchar_t* cls, const wchar_t* caption, int ms) {
  for (int waited = 0; waited <= ms; waited += 50) {
    HWND found = nullptr;
    while ((found = FindWindowExW(nullptr, found, cls, caption)) != nullptr)
      if (ProcessOf(found) == pid && IsWindowVisible(found)) return found;
    Sleep(50);
  }
  return nullptr;
}

bool Alive(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

// The error box's text: Windows gives its static the id 0xFFFF, Wine 100.
std::wstring BoxText(HWND box) {
  for (int id : {0xFFFF, 100})
    if (HWND t = GetDlgItem(box, id)) return TextOf(t);
  return L"";
}

// Answers the exit question with `answer` (or cancels it when null); then the error box
// must say "密码错误!" and the server must still run, in the tray or minimised.
void WrongExit(HWND main, HANDLE process, const wchar_t* answer, const std::string& what) {
  if (!Alive(process)) return;  // already counted: no question can come
  const DWORD pid = ProcessOf(main);
  PostMessageW(main, WM_COMMAND, kCmdExit, 0);
  HWND ask = WaitWindow(pid, L"#32770", L"询问", 20000);
  Check(ask != nullptr, what + ": the exit password is asked");
  if (!ask) return;
  if (answer) {
    SendMessageW(GetDlgItem(ask, 100), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(answer));
    PostMessageW(ask, WM_COMMAND, IDOK, 0);
  } else {
    PostMessageW(ask, WM_COMMAND, IDCANCEL, 0);
  }
  HWND box = WaitWindow(pid, L"#32770", L"错误", 20000);
  Check(box != nullptr, what + ": an error box follows");
  if (box) {
    Check(BoxText(box) == L"密码错误!", what + ": the box says 密码错误!, not \"" + Utf8(BoxText(box)) + "\"");
    PostMessageW(box, WM_COMMAND, IDOK, 0);
  }
  // The end, were it to come, comes within a few base ticks of the box's closing.
  Sleep(1500);
  Check(Alive(process), what + ": the server still runs");
  Check(IsWindow(main) && (!IsWindowVisible(main) || IsIconic(main)), what + ": the window went to the tray");
}

void ExitPassword(const wchar_t* password) {
  HWND main = MainWindow();
  Check(main != nullptr, "the server's window is there");
  if (!main) return;
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, ProcessOf(main));
  Check(process != nullptr, "the server's process can be watched");
  if (!process) return;
  // The close box asks nothing and hides the window.
  ShowWindow(main, SW_RESTORE);
  PostMessageW(main, WM_SYSCOMMAND, SC_CLOSE, 0);
  Sleep(1500);
  Check(Alive(process) && (!IsWindowVisible(main) || IsIconic(main)), "the close box: to the tray, the server runs");
  // From the tray a single click on the icon brings the window back (without a
  // notification area it was minimised instead: then there is no icon to click).
  if (!IsWindowVisible(main)) {
    PostMessageW(main, kMsgTrayIcon, 1, WM_LBUTTONUP);
    for (int waited = 0; waited < 5000 && !IsWindowVisible(main); waited += 50) Sleep(50);
    Check(IsWindowVisible(main) && !IsIconic(main), "a click on the tray icon shows the window");
  } else {
    std::printf("no notification area: the window was minimised\n");
  }
  WrongExit(main, process, L"9999", "a wrong password");
  WrongExit(main, process, nullptr, "a cancelled question");
  WrongExit(main, process, (std::wstring(password) + L"0").c_str(), "the password with one more digit");
  // The right one ends the server cleanly.
  if (!Alive(process)) return;
  PostMessageW(main, WM_COMMAND, kCmdExit, 0);
  HWND ask = WaitWindow(ProcessOf(main), L"#32770", L"询问", 20000);
  Check(ask != nullptr, "the right password: the question comes");
  if (ask) {
    SendMessageW(GetDlgItem(ask, 100), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(password));
    PostMessageW(ask, WM_COMMAND, IDOK, 0);
  }
  Check(WaitForSingleObject(process, 60000) == WAIT_OBJECT_0, "the right password ends the server");
  DWORD code = STILL_ACTIVE;
  GetExitCodeProcess(process, &code);
  Check(code == 0, "the server ends with exit code 0");
  CloseHandle(process);
}

// The list view's rows, read through a buffer in the server's memory (the item text
// messages carry a pointer, which the system does not carry across processes).
std::vector<std::vector<std::wstring>> Rows(HWND grid, HANDLE process, int columns) {
  std::vector<std::vector<std::wstring>> rows;
  constexpr size_t kChars = 1024;
  const size_t size = sizeof(LVITEMW) + kChars * sizeof(wchar_t);
  auto* remote = static_cast<char*>(VirtualAllocEx(process, nullptr, size, MEM_COMMIT, PAGE_READWRITE));
  if (!remote) return rows;
  const int n = int(SendMessageW(grid, LVM_GETITEMCOUNT, 0, 0));
  for (int r = 0; r < n; ++r) {
    rows.emplace_back();
    for (int c = 0; c < columns; ++c) {
      LVITEMW item{};
      item.iSubItem = c;
      item.cchTextMax = kChars;
      item.pszText = reinterpret_cast<LPWSTR>(remote + sizeof(LVITEMW));
      WriteProcessMemory(process, remote, &item, sizeof item, nullptr);
      const int len = int(SendMessageW(grid, LVM_GETITEMTEXTW, r, reinterpret_cast<LPARAM>(remote)));
      std::wstring text(kChars, L'\0');
      ReadProcessMemory(process, remote + sizeof(LVITEMW), text.data(), kChars * sizeof(wchar_t), nullptr);
      text.resize(size_t(len > 0 && len < int(kChars) ? len : 0));
      rows.back().push_back(text);
    }
  }
  VirtualFreeEx(process, remote, 0, MEM_RELEASE);
  return rows;
}

void Status(int devices) {
  HWND main = MainWindow();
  Check(main != nullptr, "the server's window is there");
  if (!main) return;
  const DWORD pid = ProcessOf(main);
  HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE | PROCESS_QUERY_INFORMATION,
                               FALSE, pid);
  Check(process != nullptr, "the server's memory can be reached");
  if (!process) return;
  ShowWindow(main, SW_RESTORE);
  PostMessageW(main, WM_COMMAND, MAKEWPARAM(kIdStatusButton, BN_CLICKED), 0);
  HWND info = WaitWindow(pid, L"TfrmServerInfo", nullptr, 20000);
  Check(info != nullptr, "the status window opens");
  if (!info) return;
  Check(!IsWindowEnabled(main), "the status window is modal to the main window");
  HWND grid = GetDlgItem(info, kIdInfoGrid);
  // The devices log in after the server's start: up to 60 s until every row runs (the
  // window refreshes itself every 1.5 s).
  std::vector<std::vector<std::wstring>> rows;
  auto allRunning = [&] {
    if (int(rows.size()) != devices) return false;
    for (const auto& r : rows)
      if (r[2] != L"正常运行" || r[3] != L"正常运行" || r[4] != L"(无)") return false;
    return true;
  };
  for (int waited = 0; waited < 60000; waited += 500) {
    rows = Rows(grid, process, 5);
    if (allRunning()) break;
    Sleep(500);
  }
  for (const auto& r : rows) {
    std::string line;
    for (const auto& cell : r) line += Utf8(cell) + " | ";
    std::printf("row: %s\n", line.c_str());
  }
  Check(allRunning(), "every device's row shows 正常运行 twice and the fault (无)");
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::wstring n = std::to_wstring(i + 1);
    Check(rows[i][0] == n, "row " + Utf8(n) + ": column 0 is its number");
    Check(rows[i][1].rfind(L"Dev" + n + L"[100" + n + L"](", 0) == 0,
          "row " + Utf8(n) + ": column 1 names Dev" + Utf8(n) + "[100" + Utf8(n) + "]");
  }
  PostMessageW(info, WM_COMMAND, kIdInfoClose, 0);
  for (int waited = 0; waited < 10000 && IsWindowVisible(info); waited += 50) Sleep(50);
  Check(!IsWindowVisible(info) && IsWindowEnabled(main), "the close button ends the status window");
  CloseHandle(process);
}

// Selects the row, as a click would, through a LVITEM in the server's memory.
void SelectRow(HWND grid, HANDLE process, int row) {
  void* remote = VirtualAllocEx(process, nullptr, sizeof(LVITEMW), MEM_COMMIT, PAGE_READWRITE);
  if (!remote) return;
  LVITEMW item{};
  item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  item.state = LVIS_SELECTED | LVIS_FOCUSED;
  WriteProcessMemory(process, remote, &item, sizeof item, nullptr);
  SendMessageW(grid, LVM_SETITEMSTATE, row, reinterpret_cast<LPARAM>(remote));
  VirtualFreeEx(process, remote, 0, MEM_RELEASE);
}

// Row `row` (1-based) belongs to a device whose password the configuration does not keep:
// its row shows the password fault; the row menu's first entry, 输入密码, asks for it
// (masked), and with the right one the device logs in and its row runs.
void RowMenuPassword(int row, const std::string& password) {
  HWND main = MainWindow();
  Check(main != nullptr, "the server's window is there");
  if (!main) return;
  const DWORD pid = ProcessOf(main);
  HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE | PROCESS_QUERY_INFORMATION,
                               FALSE, pid);
  Check(process != nullptr, "the server's memory can be reached");
  if (!process) return;
  ShowWindow(main, SW_RESTORE);
  PostMessageW(main, WM_COMMAND, MAKEWPARAM(kIdStatusButton, BN_CLICKED), 0);
  HWND info = WaitWindow(pid, L"TfrmServerInfo", nullptr, 20000);
  Check(info != nullptr, "the status window opens");
  if (!info) return;
  HWND grid = GetDlgItem(info, kIdInfoGrid);
  const size_t r = size_t(row - 1);
  auto cell = [&](int c) {
    const auto rows = Rows(grid, process, 5);
    return r < rows.size() ? rows[r][size_t(c)] : std::wstring(L"(no row)");
  };
  for (int waited = 0; waited < 30000 && cell(4) != L"序号密码错误"; waited += 250) Sleep(250);
  Check(cell(4) == L"序号密码错误", "the device without its password shows 序号密码错误, not " + Utf8(cell(4)));
  SelectRow(grid, process, row - 1);
  // The keyboard's menu request (as Shift+F10 gives it); then Down and Enter: the first entry.
  PostMessageW(info, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(grid), -1);
  HWND menu = WaitWindow(pid, L"#32768", nullptr, 10000);
  Check(menu != nullptr, "the row menu opens");
  if (menu) {
    PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
    PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
  }
  HWND ask = WaitWindow(pid, L"#32770", L"输入密码", 10000);
  Check(ask != nullptr, "its first entry asks for the password");
  if (ask) {
    Check((GetWindowLongW(GetDlgItem(ask, 100), GWL_STYLE) & ES_PASSWORD) != 0, "the password is masked");
    const std::wstring w(password.begin(), password.end());
    SendMessageW(GetDlgItem(ask, 100), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(w.c_str()));
    PostMessageW(ask, WM_COMMAND, IDOK, 0);
  }
  for (int waited = 0; waited < 60000 && cell(2) != L"正常运行"; waited += 250) Sleep(250);
  Check(cell(2) == L"正常运行" && cell(4) == L"(无)", "with the password the device runs: " + Utf8(cell(2)));
  PostMessageW(info, WM_COMMAND, kIdInfoClose, 0);
  for (int waited = 0; waited < 10000 && IsWindowVisible(info); waited += 50) Sleep(50);
  CloseHandle(process);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  HWND main = MainWindow();
  if (cmd == "exit-password" && argc == 3) {
    const std::string pw = argv[2];
    ExitPassword(std::wstring(pw.begin(), pw.end()).c_str());
  } else if (cmd == "row-menu" && argc == 4) {
    RowMenuPassword(std::atoi(argv[2]), argv[3]);
  } else if (cmd == "status" && argc == 3) {
    Status(std::atoi(argv[2]));
  } else if (cmd == "show" && main) {
    ShowWindow(main, SW_RESTORE);
    SetForegroundWindow(main);
  } else if (cmd == "tray-menu" && main) {
    // The icon's right click as the shell reports it, the mouse on the taskbar's corner
    // where the notification area is.
    // (Beside the icon, not on it: its tooltip would cover the menu.)
    SetCursorPos(GetSystemMetrics(SM_CXSCREEN) - 40, GetSystemMetrics(SM_CYSCREEN) - 10);
    PostMessageW(main, kMsgTrayIcon, 1, WM_RBUTTONUP);
  } else if (cmd == "rect" && argc == 3 && main) {
    // The screen rectangle of the server's visible window of that class, for cropping.
    const std::string c = argv[2];
    HWND w = WaitWindow(ProcessOf(main), std::wstring(c.begin(), c.end()).c_str(), nullptr, 10000);
    RECT r{};
    if (!w || !GetWindowRect(w, &r)) return 1;
    std::printf("%ldx%ld+%ld+%ld\n", r.right - r.left, r.bottom - r.top, r.left, r.top);
  } else if (cmd == "to-tray" && main) {
    PostMessageW(main, WM_SYSCOMMAND, SC_CLOSE, 0);  // the close box
  } else if (cmd == "tray-click" && main) {
    PostMessageW(main, kMsgTrayIcon, 1, WM_LBUTTONUP);
  } else if (cmd == "ask-exit" && main) {
    PostMessageW(main, WM_COMMAND, kCmdExit, 0);
  } else if (cmd == "answer" && argc == 3 && main) {
    HWND ask = WaitWindow(ProcessOf(main), L"#32770", L"询问", 10000);
    if (!ask) return 1;
    const std::string a = argv[2];
    SendMessageW(GetDlgItem(ask, 100), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(std::wstring(a.begin(), a.end()).c_str()));
    PostMessageW(ask, WM_COMMAND, IDOK, 0);
  } else if (cmd == "ok-box" && main) {
    HWND box = WaitWindow(ProcessOf(main), L"#32770", L"错误", 10000);
    if (!box) return 1;
    PostMessageW(box, WM_COMMAND, IDOK, 0);
  } else if (cmd == "open-status" && main) {
    PostMessageW(main, WM_COMMAND, MAKEWPARAM(kIdStatusButton, BN_CLICKED), 0);
  } else {
    std::printf("usage: server_window_check exit-password PW | status N | show | tray-menu | open-status\n");
    return 99;
  }
  return CheckFailures();
}
