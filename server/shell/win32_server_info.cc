/*
 * Shows a status window with one list row per project of the main object, a read-only text box and
 * Refresh and Close buttons, run as a modal loop over its owner. ShowServerStatus disables the
 * owner, fills the list, starts a refresh timer and pumps messages until EndServerStatus clears
 * open_. The window is then hidden, not destroyed, and is shown again by the next call. List rows
 * map to projects by index. The row menu and the double-click act on the selected row's project
 * through the server_info rules.
 */
#include "server/shell/win32_server_info.h"

#include <commctrl.h>
#include <windowsx.h>

#include "common/config/app_paths.h"
#include "common/platform/win_text.h"
#include "common/winui/win32_boxes.h"
#include "server/core/main_window.h"
#include "server/core/server_info.h"
#include "server/core/window_texts.h"
#include "server/runtime/zel_main.h"
#include "server/shell/win32_ids.h"

namespace {
constexpr UINT_PTR kRefreshTimer = 1;
constexpr int kButtonWidth = 96, kButtonHeight = 28, kMargin = 8;

// CreateWindowEx's last argument, this object, arrives with WM_NCCREATE and is kept in the
// window's user data for every later message.
LRESULT CALLBACK InfoProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<TWin32ServerInfo*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Until CreateWindowEx returns, the window's own messages go to the default handling.
  if (self && self->Ready()) return self->Handle(msg, wp, lp);
  return DefWindowProcW(hwnd, msg, wp, lp);
}

const std::wstring& ClassName() {
  static const std::wstring name = WideText(kServerInfoClass);
  return name;
}

void RegisterInfoClass() {
  // The static initializer registers the class once per process; if registration fails, it is not
  // tried again.
  static const bool done = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = InfoProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = ClassName().c_str();
    return RegisterClassExW(&wc) != 0;
  }();
  (void)done;
}
}  // namespace

TWin32ServerInfo::TWin32ServerInfo(TZelMain& main, const TmyLangString& lang, const std::string& buttonCaption,
                                   HWND owner)
    : main_(main), netConnInfo_(lang.NetConnInfo), owner_(owner) {
  RegisterInfoClass();
  font_ = CreateWindowFont(10);
  int width = 0;
  for (int w : kServerInfoColumnWidths) width += w;
  // The client area is the columns' total width plus 40 by 480. AdjustWindowRectEx turns that into
  // the outer size, which is then centred on the screen.
  RECT r{0, 0, width + 40, 480};
  AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW, FALSE, 0);
  const int w = r.right - r.left, h = r.bottom - r.top;
  hwnd_ = CreateWindowExW(WS_EX_DLGMODALFRAME, ClassName().c_str(),
                          WideText(buttonCaption + "---" + g_PrjFileName).c_str(), WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                          (GetSystemMetrics(SM_CXSCREEN) - w) / 2, (GetSystemMetrics(SM_CYSCREEN) - h) / 2, w, h,
                          owner, nullptr, GetModuleHandleW(nullptr), this);
  // If creation failed, hwnd_ stays null and every public method returns at once.
  if (!hwnd_) return;
  HINSTANCE inst = GetModuleHandleW(nullptr);
  auto make = [&](DWORD ex, const wchar_t* cls, const std::string& text, DWORD style, int id) {
    HWND c = CreateWindowExW(ex, cls, WideText(text).c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, hwnd_,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), inst, nullptr);
    SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    return c;
  };
  grid_ = make(WS_EX_CLIENTEDGE, WC_LISTVIEWW, "", LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_TABSTOP,
               kIdInfoGrid);
  ListView_SetExtendedListViewStyle(grid_, LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
  const TServerInfoRow headers = ServerInfoHeaders(lang);
  for (int c = 0; c < kServerInfoColumns; ++c) {
    std::wstring text = WideText(headers[size_t(c)]);
    LVCOLUMNW col{};
    col.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
    col.cx = kServerInfoColumnWidths[c];
    // text lives until the end of the iteration, and the list view copies the header text during
    // the insert.
    col.pszText = text.data();
    col.iSubItem = c;
    ListView_InsertColumn(grid_, c, &col);
  }
  memo_ = make(WS_EX_CLIENTEDGE, L"EDIT", "",
               ES_MULTILINE | ES_READONLY | ES_AUTOHSCROLL | ES_AUTOVSCROLL | WS_VSCROLL | WS_HSCROLL | WS_TABSTOP,
               kIdInfoMemo);
  make(0, L"BUTTON", lang.Refresh, BS_PUSHBUTTON | WS_TABSTOP, kIdInfoRefresh);
  make(0, L"BUTTON", lang.Close, BS_DEFPUSHBUTTON | WS_TABSTOP, kIdInfoClose);
  Layout();
}

TWin32ServerInfo::~TWin32ServerInfo() {
  if (hwnd_) DestroyWindow(hwnd_);
  if (font_) DeleteObject(font_);
}

void TWin32ServerInfo::Layout() {
  RECT rc;
  GetClientRect(hwnd_, &rc);
  const int w = rc.right, h = rc.bottom;
  // The layout is built from the bottom up: buttons, then the memo above them, then the grid in
  // the rest. Example with a client height of 480: buttonsY is 444, memoY is 436 minus the memo
  // height, and the grid gets memoY minus 16.
  const int memoH = ServerInfoMemoHeight(h);
  const int buttonsY = h - kMargin - kButtonHeight;
  const int memoY = buttonsY - kMargin - memoH;
  MoveWindow(grid_, kMargin, kMargin, w - 2 * kMargin, memoY - 2 * kMargin, TRUE);
  MoveWindow(memo_, kMargin, memoY, w - 2 * kMargin, memoH, TRUE);
  MoveWindow(GetDlgItem(hwnd_, kIdInfoClose), w - kMargin - kButtonWidth, buttonsY, kButtonWidth, kButtonHeight, TRUE);
  MoveWindow(GetDlgItem(hwnd_, kIdInfoRefresh), w - 2 * (kMargin + kButtonWidth), buttonsY, kButtonWidth,
             kButtonHeight, TRUE);
}

void TWin32ServerInfo::Refresh() {
  if (!hwnd_) return;
  const std::vector<TServerInfoRow> rows = ServerInfoRows(main_);
  const int have = ListView_GetItemCount(grid_);
  // Surplus rows are removed from the end and missing rows are added, then every cell is
  // rewritten. Rows that remain keep their position, so the selection stays on the same index.
  for (int r = have; r > int(rows.size()); --r) ListView_DeleteItem(grid_, r - 1);
  for (size_t r = 0; r < rows.size(); ++r) {
    if (int(r) >= have) {
      LVITEMW item{};
      item.mask = LVIF_TEXT;
      item.iItem = int(r);
      item.pszText = const_cast<wchar_t*>(L"");
      ListView_InsertItem(grid_, &item);
    }
    for (int c = 0; c < kServerInfoColumns; ++c) {
      std::wstring text = WideText(rows[r][size_t(c)]);
      ListView_SetItemText(grid_, int(r), c, text.data());
    }
  }
  SetWindowTextW(memo_, WideText(netConnInfo_).c_str());
}

void TWin32ServerInfo::ShowServerStatus(bool ctrl) {
  // open_ prevents a second modal loop from starting inside the first.
  if (!hwnd_ || open_) return;
  // With ctrl, the timer still runs but does not refresh; the Refresh button still works.
  noAutoRefresh_ = ctrl;
  Refresh();
  SetTimer(hwnd_, kRefreshTimer, kServerInfoRefreshMs, nullptr);
  open_ = true;
  EnableWindow(owner_, FALSE);
  ShowWindow(hwnd_, SW_SHOW);
  SetForegroundWindow(hwnd_);
  SetFocus(grid_);
  // The modal loop; the main window's timers keep running through it.
  MSG m;
  while (open_ && GetMessageW(&m, nullptr, 0, 0) > 0) {
    if (DialogMessage(m)) continue;
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  KillTimer(hwnd_, kRefreshTimer);
  // The owner first, so that the system activates it, not another program's window.
  EnableWindow(owner_, TRUE);
  ShowWindow(hwnd_, SW_HIDE);
}

void TWin32ServerInfo::EndServerStatus() {
  if (!hwnd_) return;
  KillTimer(hwnd_, kRefreshTimer);
  open_ = false;
  // GetMessageW blocks until a message arrives; the empty message wakes it so the loop re-checks
  // open_.
  PostMessageW(hwnd_, WM_NULL, 0, 0);  // the modal loop sees it
}

bool TWin32ServerInfo::DialogMessage(MSG& m) {
  // Only messages for this window or its children are handled here. Escape ends the showing, and
  // IsDialogMessageW gives Tab moves and the default button.
  if (!open_ || !hwnd_ || (m.hwnd != hwnd_ && !IsChild(hwnd_, m.hwnd))) return false;
  if (m.message == WM_KEYDOWN && m.wParam == VK_ESCAPE) {
    EndServerStatus();
    return true;
  }
  return IsDialogMessageW(hwnd_, &m) != FALSE;
}

TOpcSPrj* TWin32ServerInfo::Selected() {
  const int row = ListView_GetNextItem(grid_, -1, LVNI_SELECTED);
  // A selected row with no project at that index gives null, which the menu rules receive like no
  // selection.
  return row >= 0 && size_t(row) < main_.PrjCount() ? &main_.SPrj(size_t(row)) : nullptr;
}

void TWin32ServerInfo::ShowRowMenu(LPARAM where) {
  const TServerInfoMenu m = ServerInfoMenuFor(Selected());
  // No menu opens when the rules allow neither action.
  if (!m.EnterPassword && !m.DeletePassword) return;
  HMENU popup = CreatePopupMenu();
  if (m.EnterPassword) AppendMenuW(popup, MF_STRING, kCmdEnterPassword, WideText(kTextEnterPassword).c_str());
  if (m.DeletePassword) AppendMenuW(popup, MF_STRING, kCmdDeletePassword, WideText(kTextDeletePassword).c_str());
  // A right click gives its screen point; the keyboard (menu key, Shift+F10) gives -1:
  // then the menu opens at the selected row.
  POINT pt{GET_X_LPARAM(where), GET_Y_LPARAM(where)};
  if (where == -1) {
    RECT r{LVIR_BOUNDS, 0, 0, 0};
    ListView_GetItemRect(grid_, ListView_GetNextItem(grid_, -1, LVNI_SELECTED), &r, LVIR_BOUNDS);
    // For the keyboard, the menu opens 40 pixels in from the selected row's left edge, at its
    // bottom.
    pt = {r.left + 40, r.bottom};
    ClientToScreen(grid_, &pt);
  }
  // With TPM_RETURNCMD the chosen id is returned instead of being posted as WM_COMMAND; a
  // dismissed menu gives 0, which matches neither command.
  const int cmd = int(TrackPopupMenu(popup, TPM_RETURNCMD | TPM_RIGHTBUTTON, pt.x, pt.y, 0, hwnd_, nullptr));
  DestroyMenu(popup);
  // The rules are asked again: the row's project may have changed while the menu was open.
  if (cmd == kCmdEnterPassword) EnterPassword();
  else if (cmd == kCmdDeletePassword) {
    if (TOpcSPrj* p = Selected(); ServerInfoMenuFor(p).DeletePassword) DeleteSavedPassword(*p);
  }
}

void TWin32ServerInfo::EnterPassword() {
  TOpcSPrj* p = Selected();
  if (!ServerInfoMenuFor(p).EnterPassword) return;
  std::string password;
  if (!AskTextDialog(hwnd_, kTextEnterPassword, p->DispName + "[" + p->Name + "]", password, true)) return;
  // The question ran a message loop: take the row's project again.
  if (Selected() != p) return;
  EnterProjectPassword(main_, *p, password);
  Refresh();
}

LRESULT TWin32ServerInfo::Handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_SIZE:
      Layout();
      return 0;
    case WM_TIMER:
      if (wp == kRefreshTimer && !noAutoRefresh_) Refresh();
      return 0;
    case WM_COMMAND:
      if (LOWORD(wp) == kIdInfoRefresh) Refresh();
      else if (LOWORD(wp) == kIdInfoClose || LOWORD(wp) == IDCANCEL) EndServerStatus();
      return 0;
    case WM_CONTEXTMENU:
      // The list view passes its right click on as this message, as it does the keyboard's.
      if (reinterpret_cast<HWND>(wp) == grid_) ShowRowMenu(lp);
      return 0;
    case WM_NOTIFY: {
      const auto* nm = reinterpret_cast<const NMHDR*>(lp);
      // A double-click opens the password question only when the rule allows it for the selected
      // project; EnterPassword checks its own rule again.
      if (nm->hwndFrom == grid_ && nm->code == NM_DBLCLK && ServerInfoAsksPasswordOnDoubleClick(Selected()))
        EnterPassword();
      return 0;
    }
    case WM_CLOSE:
      // WM_CLOSE ends the showing instead of reaching DefWindowProcW, which would destroy the
      // window; hwnd_ therefore stays valid for the next showing.
      EndServerStatus();
      return 0;
  }
  return DefWindowProcW(hwnd_, msg, wp, lp);
}
