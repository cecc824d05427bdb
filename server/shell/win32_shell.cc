// The Windows front-end of the server: the main window, its tray icon and message loop.
#include "server/shell/win32_shell.h"

#include <commctrl.h>
#include <shellapi.h>

#include <exception>

#include "common/log/server_log.h"
#include "common/platform/clock.h"
#include "common/platform/win_text.h"
#include "common/winui/win32_boxes.h"
#include "server/core/command_line.h"
#include "server/core/window_texts.h"
#include "server/shell/post_and_wait.h"
#include "server/shell/win32_ids.h"
#include "server/shell/win32_modbus_panel.h"
#include "server/shell/win32_server_info.h"

namespace {
// Timer ids are the periods in milliseconds.
enum : UINT_PTR {
  kBaseTimer = 10,
  kScanTimer = 200,
  kTrayTimer = 400,
  kCountTimer = 500,
  kSecondTimer = 1000,
  kModbusTimer = kModbusCounterMs
};
constexpr UINT kMsgTasks = WM_APP + 1;  // wParam 1: also run the base tick now
constexpr UINT kTrayId = 1;
constexpr int kStatusBarHeight = 22;

LRESULT CALLBACK MainWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* shell = reinterpret_cast<TWin32Shell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  LRESULT result = 0;
  if (shell && shell->Handle(msg, wp, lp, result)) return result;
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// Our icon: a blue "Z" badge; the tray animation's frames run a green light round its
// corners (frame 0 is the window icon).
HICON MakeIcon(int frame) {
  constexpr int n = 32;
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HBITMAP color = CreateCompatibleBitmap(screen, n, n);
  HBITMAP mask = CreateBitmap(n, n, 1, 1, nullptr);
  HGDIOBJ old = SelectObject(dc, mask);
  PatBlt(dc, 0, 0, n, n, WHITENESS);  // transparent outside the badge
  SelectObject(dc, GetStockObject(BLACK_BRUSH));
  SelectObject(dc, GetStockObject(BLACK_PEN));
  RoundRect(dc, 1, 1, 31, 31, 10, 10);
  SelectObject(dc, color);
  PatBlt(dc, 0, 0, n, n, BLACKNESS);
  HBRUSH blue = CreateSolidBrush(RGB(0, 90, 170));
  HPEN bluePen = CreatePen(PS_SOLID, 1, RGB(0, 90, 170));
  SelectObject(dc, blue);
  SelectObject(dc, bluePen);
  RoundRect(dc, 1, 1, 31, 31, 10, 10);
  HFONT f = CreateFontW(-19, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS,
                        CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH, L"Arial");
  HGDIOBJ oldFont = SelectObject(dc, f);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(255, 255, 255));
  RECT r{0, 0, n, n};
  DrawTextW(dc, L"Z", 1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  static const POINT corners[4] = {{6, 6}, {26, 6}, {26, 26}, {6, 26}};
  const POINT c = corners[frame % 4];
  HBRUSH green = CreateSolidBrush(RGB(120, 230, 90));
  HPEN greenPen = CreatePen(PS_SOLID, 1, RGB(120, 230, 90));
  SelectObject(dc, green);
  SelectObject(dc, greenPen);
  Ellipse(dc, c.x - 3, c.y - 3, c.x + 4, c.y + 4);
  SelectObject(dc, oldFont);
  SelectObject(dc, old);
  ICONINFO ii{TRUE, 0, 0, mask, color};
  HICON icon = CreateIconIndirect(&ii);
  for (HGDIOBJ o : {HGDIOBJ(blue), HGDIOBJ(bluePen), HGDIOBJ(green), HGDIOBJ(greenPen), HGDIOBJ(f),
                    HGDIOBJ(color), HGDIOBJ(mask)})
    DeleteObject(o);
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
  return icon;
}

bool RegisterMainClass(HICON icon) {
  static const bool registered = [icon] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = MainWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hIcon = icon;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    const std::wstring name = WideText(kMainWindowClass);
    wc.lpszClassName = name.c_str();
    return RegisterClassExW(&wc) != 0;
  }();
  return registered;
}

// A fixed-border dialog-like window with system menu and minimise box. Not clipping its
// children: the Modbus group box leaves its inside to the window's background.
constexpr DWORD kMainStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
}  // namespace

TWin32Shell::TWin32Shell(TZelMain& main) : main_(main), mainId_(std::this_thread::get_id()) {
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_BAR_CLASSES | ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&icc);
  for (int i = 0; i < 4; ++i) frames_[i] = MakeIcon(i);
  if (!RegisterMainClass(frames_[0])) return;
  taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
  // A top-level window (not message-only), so that FindWindow of other programs finds it.
  hwnd_ = CreateWindowExW(0, WideText(kMainWindowClass).c_str(), WideText(kMainWindowCaption).c_str(), kMainStyle,
                          CW_USEDEFAULT, CW_USEDEFAULT, 400, 300, nullptr, nullptr, GetModuleHandleW(nullptr), this);
  if (hwnd_) CreateControls();
}

TWin32Shell::~TWin32Shell() {
  RemoveTrayIcon();
  info_.reset();
  modbus_.reset();
  // An attached menu goes with its window; one never attached (no OPC UA) goes here.
  const bool menuAttached = hwnd_ && GetMenu(hwnd_) == menu_;
  if (hwnd_) DestroyWindow(hwnd_);
  if (menu_ && !menuAttached) DestroyMenu(menu_);
  for (HFONT f : {font_, bold_, small_, count_})
    if (f) DeleteObject(f);
  for (HICON i : frames_)
    if (i) DestroyIcon(i);
}

void TWin32Shell::CreateControls() {
  font_ = CreateWindowFont(10);
  bold_ = CreateWindowFont(13, true);
  // Sizes as whole points, truncated like the scaled fonts they stand for.
  small_ = CreateWindowFont(int(10 * 0.85));
  count_ = CreateWindowFont(int(10 * 0.95));
  HINSTANCE inst = GetModuleHandleW(nullptr);
  auto make = [&](const wchar_t* cls, const std::string& text, DWORD style, int id, HFONT f) {
    HWND c = CreateWindowExW(0, cls, WideText(text).c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, hwnd_,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), inst, nullptr);
    SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(f), FALSE);
    return c;
  };
  char app[64];
  snprintf(app, sizeof app, "ZelOpcServer V%d.%d.%d.%d", ZEL_VERSION_MAJOR, ZEL_VERSION_MINOR, ZEL_VERSION_PATCH,
           ZEL_VERSION_TWEAK);
  make(L"STATIC", app, SS_CENTER, kIdAppLabel, bold_);
  make(L"STATIC", kTextCompany, SS_CENTER, kIdCompanyLabel, font_);
  make(L"STATIC", "", SS_CENTER, kIdMessageLabel, small_);
  make(L"STATIC", "", SS_CENTER, kIdOpcDaLabel, count_);
  make(L"STATIC", "", SS_CENTER, kIdOpcUaLabel, count_);
  make(L"BUTTON", kTextViewServerState, BS_PUSHBUTTON | WS_TABSTOP, kIdStatusButton, font_);
  HWND bar = make(STATUSCLASSNAMEW, "", 0, kIdStatusBar, font_);
  int parts[2] = {180, 230};
  SendMessageW(bar, SB_SETPARTS, 2, reinterpret_cast<LPARAM>(parts));
  menu_ = CreateMenu();
  HMENU file = CreatePopupMenu();
  AppendMenuW(file, MF_STRING, kCmdExit, WideText(kTextExitMenu).c_str());
  AppendMenuW(menu_, MF_POPUP, reinterpret_cast<UINT_PTR>(file), WideText(kTextFileMenu).c_str());
  Layout();
}

// The left part keeps its size; the Modbus panel widens the window to the right.
void TWin32Shell::Layout() {
  const int width = kMainClientWidth + (modbus_ ? kModbusPanelWidth : 0);
  RECT r{0, 0, width, kMainClientHeight};
  AdjustWindowRectEx(&r, kMainStyle, GetMenu(hwnd_) != nullptr, 0);
  const int w = r.right - r.left, h = r.bottom - r.top;
  SetWindowPos(hwnd_, nullptr, (GetSystemMetrics(SM_CXSCREEN) - w) / 2, (GetSystemMetrics(SM_CYSCREEN) - h) / 2, w, h,
               SWP_NOZORDER | SWP_NOACTIVATE);
  auto place = [&](int id, int x, int y, int cw, int ch) { MoveWindow(GetDlgItem(hwnd_, id), x, y, cw, ch, TRUE); };
  const int inner = kMainClientWidth - 16;
  place(kIdAppLabel, 8, 10, inner, 24);
  place(kIdCompanyLabel, 8, 38, inner, 36);
  place(kIdMessageLabel, 8, 76, inner, 42);
  place(kIdOpcDaLabel, 8, 122, inner, 18);
  place(kIdOpcUaLabel, 8, 142, inner, 18);
  place(kIdStatusButton, (kMainClientWidth - 150) / 2, 166, 150, 28);
  SendMessageW(GetDlgItem(hwnd_, kIdStatusBar), WM_SIZE, 0, 0);
  if (modbus_) modbus_->Place(kMainClientWidth, 4, kModbusPanelWidth - 8, kMainClientHeight - kStatusBarHeight - 8);
}

void TWin32Shell::ApplyCreate(TMainWindow& window, TfrmModbusTCP& modbus, bool show) {
  window_ = &window;
  hasUa_ = window.Ua() != nullptr;
  if (!window.Lang.CompName.empty()) SetLabel(kIdCompanyLabel, window.Lang.CompName);
  if (!window.Lang.ViewServerState.empty()) SetLabel(kIdStatusButton, window.Lang.ViewServerState);
  if (hasUa_) SetMenu(hwnd_, menu_);
  // The Modbus window shows only where a listener was asked for (its start or failure).
  if (g_ModbusPort != 0) modbus_ = std::make_unique<TWin32ModbusPanel>(modbus, hwnd_, font_);
  Layout();
  // Created visible but minimised, without taking the focus from the user's work.
  if (show) ShowWindow(hwnd_, SW_SHOWMINNOACTIVE);
}

void TWin32Shell::Guarded(const std::function<void()>& f) {
  // No exception leaves a handler (nor the window procedure): it takes the window's
  // exception path instead.
  try {
    f();
  } catch (const std::exception& e) {
    if (window_) window_->OnException(e.what());
  } catch (...) {
    if (window_) window_->OnException("unknown exception");
  }
}

void TWin32Shell::RunPosted() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(tasks_);
  }
  for (auto& t : batch) t();
}

bool TWin32Shell::Handle(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) {
  result = 0;
  if (msg == WM_CTLCOLORSTATIC) {
    HDC dc = reinterpret_cast<HDC>(wp);
    SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
    const bool red = GetDlgCtrlID(reinterpret_cast<HWND>(lp)) == kIdMessageLabel;
    SetTextColor(dc, red ? RGB(160, 0, 0) : GetSysColor(COLOR_WINDOWTEXT));
    result = reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    return true;
  }
  if (!window_) return false;
  TMainWindow& w = *window_;
  if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
    // The shell restarted: the icon it forgot comes back.
    if (trayShown_) {
      trayShown_ = false;
      (void)AddTrayIcon();
    }
    return true;
  }
  switch (msg) {
    case WM_TIMER:
      switch (wp) {
        case kBaseTimer: Guarded([&] { w.BaseTick(SteadyMs()); }); return true;
        case kScanTimer: Guarded([&] { w.ScanTick(); }); return true;
        case kCountTimer: Guarded([&] { w.ClientCountTick(); }); return true;
        case kSecondTimer: Guarded([&] { w.SecondTick(); }); return true;
        case kTrayTimer: NextTrayFrame(); return true;
        case kModbusTimer:
          if (modbus_) modbus_->RefreshCounters();
          return true;
      }
      return false;
    case kMsgTasks:
      Guarded([&] { RunPosted(); });
      if (wp == 1) Guarded([&] { w.BaseTick(SteadyMs()); });
      return true;
    case kMsgCloseServer:
      Guarded([&] { w.RequestClose(2); });
      return true;
    case kMsgTrayIcon:
      switch (LOWORD(lp)) {
        case WM_LBUTTONUP: ShowFromTray(true); break;
        case WM_LBUTTONDBLCLK: ShowFromTray(false); break;
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU: ShowTrayMenu(); break;
      }
      return true;
    case WM_COMMAND:
      switch (LOWORD(wp)) {
        case kCmdExit:
          // One question at a time: the tray menu stays usable while it is open.
          if (asking_ || w.Closed) return true;
          asking_ = true;
          Guarded([&] { w.RequestClose(1); });
          asking_ = false;
          return true;
        case kIdStatusButton:
          if (HIWORD(wp) == BN_CLICKED) Guarded([&] { ServerInfo().ShowServerStatus(CtrlDown()); });
          return true;
      }
      if (modbus_ && modbus_->Command(LOWORD(wp))) return true;
      return false;
    case WM_CLOSE:
      // The close box and Alt+F4: the window logic decides with the pending CloseMode
      // (0 unless a close request set another): to the tray, or the end.
      if (!asking_ && !w.Closed) Guarded([&] { (void)w.CloseQuery(); });
      return true;
    case WM_QUERYENDSESSION:
      // The session ends: as message 1034, without a question.
      Guarded([&] { w.RequestClose(2); });
      result = TRUE;
      return true;
  }
  return false;
}

void TWin32Shell::Run(TMainWindow& w) {
  window_ = &w;
  if (!hwnd_) return;
  SetTimer(hwnd_, kBaseTimer, kBaseTimer, nullptr);
  SetTimer(hwnd_, kScanTimer, kScanTimer, nullptr);
  SetTimer(hwnd_, kCountTimer, kCountTimer, nullptr);
  if (secondTimer_) SetTimer(hwnd_, kSecondTimer, kSecondTimer, nullptr);
  if (modbus_) SetTimer(hwnd_, kModbusTimer, kModbusTimer, nullptr);
  while (!quit_ && PumpMessages()) WaitForInput(w);
  for (UINT_PTR id : {kBaseTimer, kScanTimer, kCountTimer, kSecondTimer, kTrayTimer, kModbusTimer})
    KillTimer(hwnd_, id);
  RunPosted();  // nobody waits forever on a task posted before the end
  window_ = nullptr;
}

bool TWin32Shell::PumpMessages() {
  // At most a round of messages between two looks at the OPC UA server: a client that
  // floods the queue cannot keep its requests from being served.
  constexpr int kRound = 64;
  MSG m;
  for (int i = 0; i < kRound && !quit_ && PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE); ++i) {
    if (m.message == WM_QUIT) return false;
    if (info_ && info_->DialogMessage(m)) continue;
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  return true;
}

void TWin32Shell::WaitForInput(TMainWindow& w) {
  if (quit_) return;
  // Messages (timers, COM calls, posted tasks) and the OPC UA server's event together, so
  // that a request is served when it arrives rather than at the next base tick.
  const TUaServerHost::TWait ua = w.UaWait();
  // uasGetWaitInfo's descriptor is an event handle's value on Windows.
  HANDLE event = ua.fd >= 0 ? reinterpret_cast<HANDLE>(intptr_t(ua.fd)) : nullptr;
  const DWORD timeout = ua.timeoutMs >= 0 ? DWORD(ua.timeoutMs) : INFINITE;
  DWORD r = MsgWaitForMultipleObjectsEx(event ? 1 : 0, &event, timeout, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  if (r == WAIT_FAILED && event) {
    // A handle the wait refuses must not make the loop spin: messages and the timer only.
    r = MsgWaitForMultipleObjectsEx(0, nullptr, timeout, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (r == WAIT_OBJECT_0) return;
  }
  const bool uaReady = (event && r == WAIT_OBJECT_0) || (r == WAIT_TIMEOUT && ua.timeoutMs >= 0);
  if (uaReady && !quit_) Guarded([&] { w.UaEvent(); });
}

void TWin32Shell::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  PostMessageW(hwnd_, kMsgTasks, 0, 0);
}

void TWin32Shell::RunOnMainAndWait(const std::function<void()>& task) {
  if (std::this_thread::get_id() == mainId_) {
    task();
    return;
  }
  PostAndWait([this](std::function<void()> t) { Post(std::move(t)); }, task);
}

void TWin32Shell::RequestBaseTick() { PostMessageW(hwnd_, kMsgTasks, 1, 0); }

void TWin32Shell::EnableSecondTimer(bool on) {
  if (on == secondTimer_ && !on) return;
  secondTimer_ = on;
  if (!window_ || !hwnd_) return;  // Run starts it
  // SetTimer again restarts the period, as a timer that is enabled starts anew.
  if (on)
    SetTimer(hwnd_, kSecondTimer, kSecondTimer, nullptr);
  else
    KillTimer(hwnd_, kSecondTimer);
}

bool TWin32Shell::AddTrayIcon() {
  if (trayShown_) return true;
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd_;
  nid.uID = kTrayId;
  nid.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
  nid.uCallbackMessage = kMsgTrayIcon;
  nid.hIcon = frames_[trayFrame_];
  lstrcpynW(nid.szTip, WideText(kMainWindowCaption).c_str(), ARRAYSIZE(nid.szTip));
  trayShown_ = Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
  return trayShown_;
}

void TWin32Shell::RemoveTrayIcon() {
  if (!trayShown_) return;
  KillTimer(hwnd_, kTrayTimer);
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd_;
  nid.uID = kTrayId;
  Shell_NotifyIconW(NIM_DELETE, &nid);
  trayShown_ = false;
}

void TWin32Shell::HideToTray() {
  if (!AddTrayIcon()) {
    ShowWindow(hwnd_, SW_SHOWMINNOACTIVE);
    return;
  }
  SetTimer(hwnd_, kTrayTimer, kTrayTimer, nullptr);
  ShowWindow(hwnd_, SW_HIDE);
}

void TWin32Shell::ShowFromTray(bool activate) {
  ShowWindow(hwnd_, activate ? SW_RESTORE : SW_SHOWNOACTIVATE);
  RemoveTrayIcon();
  if (activate) SetForegroundWindow(hwnd_);
}

void TWin32Shell::NextTrayFrame() {
  if (!trayShown_) return;
  trayFrame_ = (trayFrame_ + 1) % 4;
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd_;
  nid.uID = kTrayId;
  nid.uFlags = NIF_ICON;
  nid.hIcon = frames_[trayFrame_];
  Shell_NotifyIconW(NIM_MODIFY, &nid);
}

// The tray's menu exists only with an OPC UA server, as the window's menu.
void TWin32Shell::ShowTrayMenu() {
  if (!hasUa_) return;
  HMENU popup = CreatePopupMenu();
  AppendMenuW(popup, MF_STRING, kCmdExit, WideText(kTextExitMenu).c_str());
  POINT pt;
  GetCursorPos(&pt);
  // The foreground window and the message after let the menu close on a click elsewhere.
  SetForegroundWindow(hwnd_);
  TrackPopupMenu(popup, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, pt.x, pt.y, 0, hwnd_, nullptr);
  PostMessageW(hwnd_, WM_NULL, 0, 0);
  DestroyMenu(popup);
}

bool TWin32Shell::CtrlDown() const { return GetKeyState(VK_CONTROL) < 0; }

TWin32ServerInfo& TWin32Shell::ServerInfo() {
  if (!info_) {
    wchar_t caption[256] = L"";
    GetDlgItemTextW(hwnd_, kIdStatusButton, caption, 256);
    info_ = std::make_unique<TWin32ServerInfo>(main_, window_->Lang, NarrowText(caption), hwnd_);
  }
  return *info_;
}

void TWin32Shell::Quit() {
  quit_ = true;
  if (info_) info_->EndServerStatus();
  // A box or question still open (the end came through a timer or message 1034 during
  // its modal loop) would hold the end off until someone answers it: cancelled.
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND h, LPARAM) -> BOOL {
        wchar_t cls[16] = L"";
        GetClassNameW(h, cls, 16);
        if (lstrcmpW(cls, L"#32770") == 0) EndDialog(h, IDCANCEL);
        return TRUE;
      },
      0);
  for (UINT_PTR id : {kBaseTimer, kScanTimer, kCountTimer, kSecondTimer, kModbusTimer}) KillTimer(hwnd_, id);
  RemoveTrayIcon();
  ShowWindow(hwnd_, SW_HIDE);
  PostMessageW(hwnd_, WM_NULL, 0, 0);  // GetMessage returns, the loop sees quit_
}

void TWin32Shell::SetLabel(int id, const std::string& text) {
  SetDlgItemTextW(hwnd_, id, WideText(text).c_str());
}

void TWin32Shell::SetMessageLabel(const std::string& text) {
  SetLabel(kIdMessageLabel, text);
  UpdateWindow(GetDlgItem(hwnd_, kIdMessageLabel));
  LogSys(text);
}

void TWin32Shell::SetStatusText(const std::string& text) {
  SendDlgItemMessageW(hwnd_, kIdStatusBar, SB_SETTEXTW, 0, reinterpret_cast<LPARAM>(WideText(text).c_str()));
}

void TWin32Shell::SetClientLabel(bool ua, const std::string& text) {
  const int id = ua ? kIdOpcUaLabel : kIdOpcDaLabel;
  wchar_t old[256] = L"";
  GetDlgItemTextW(hwnd_, id, old, 256);
  if (NarrowText(old) == text) return;  // unchanged: no flicker, no log line
  SetLabel(id, text);
  UpdateWindow(GetDlgItem(hwnd_, id));
  LogSys(text);
}
