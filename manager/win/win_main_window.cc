// The manager's main window on Win32. Timers: tmRunUA 800 ms (start the server), tmRefresh
// 100 ms (one-shot refresh after an edit), tmScan 50 ms (a refresh in progress), tmCheckOpc
// 300 ms (the server's window and the status picture).
#include "manager/win/win_main_window.h"

#include <commdlg.h>

#include "common/config/app_paths.h"
#include "common/helpers/file_helpers.h"
#include "common/helpers/message_boxes.h"
#include "common/link/data_server.h"
#include "common/platform/clock.h"
#include "common/platform/paths.h"
#include "common/settings/sys_config.h"
#include "manager/core/mgr_process.h"
#include "manager/core/mgr_texts.h"
#include "manager/core/prj_rules.h"
#include "manager/win/mgr_ids.h"
#include "manager/win/win_dialogs.h"
#include "manager/win/win_ui.h"

namespace {
enum : UINT_PTR { tmRunUA = 1, tmRefresh, tmScan, tmCheckOpc, tmTrayAnim };
constexpr UINT kMsgTray = kMsgMgrTray;
constexpr int kPanelWidth = 176;
constexpr int kTrayFrames = 8;
// How long a stop waits for the server's answer and end, and how long the restart after
// it waits for an old server still ending.
constexpr int kServerCloseWaitMs = 10000;
constexpr int kServerEndWaitMs = 120000;

// The tree's images by TMgrImage index, drawn as small coloured shapes.
HIMAGELIST TreeImages() {
  // Seven 16×16 images are created, one per colour below, so each image's index in the list is its
  // TMgrImage value used by the tree's items.
  HIMAGELIST list = ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK, 7, 0);
  const COLORREF colours[7] = {RGB(255, 255, 255), RGB(60, 90, 160),  RGB(40, 150, 70), RGB(120, 120, 120),
                               RGB(60, 90, 160),   RGB(200, 50, 40), RGB(40, 150, 70)};
  HDC screen = GetDC(nullptr);
  for (int i = 0; i < 7; ++i) {
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP bmp = CreateCompatibleBitmap(screen, 16, 16);
    HGDIOBJ old = SelectObject(dc, bmp);
    RECT all{0, 0, 16, 16};
    // The magenta fill is the colour ImageList_AddMasked treats as transparent, so only the drawn
    // shape shows and the corners take the tree's background.
    HBRUSH white = CreateSolidBrush(RGB(255, 0, 255));
    FillRect(dc, &all, white);
    DeleteObject(white);
    HBRUSH b = CreateSolidBrush(colours[i]);
    HGDIOBJ ob = SelectObject(dc, b);
    if (i == imgVars) Rectangle(dc, 3, 2, 13, 14);
    else if (i == imgRoot || i == imgRoot2) RoundRect(dc, 1, 3, 15, 13, 3, 3);
    else Ellipse(dc, 2, 2, 14, 14);
    SelectObject(dc, ob);
    DeleteObject(b);
    SelectObject(dc, old);
    DeleteDC(dc);
    // The image list copies the bitmap here, so the bitmap and the memory DC can be freed in each
    // round without affecting the stored image.
    ImageList_AddMasked(list, bmp, RGB(255, 0, 255));
    DeleteObject(bmp);
  }
  ReleaseDC(nullptr, screen);
  return list;
}

// The tray icon; the second frame of the animation is the same shape dimmed.
HICON TrayIcon(bool lit) {
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HBITMAP colour = CreateCompatibleBitmap(screen, 16, 16);
  HBITMAP mask = CreateBitmap(16, 16, 1, 1, nullptr);
  HGDIOBJ old = SelectObject(dc, colour);
  RECT all{0, 0, 16, 16};
  // The `lit` flag chooses only the fill colour; the white letter and the all-opaque mask are the
  // same for both frames, so the animation just blinks the background.
  HBRUSH b = CreateSolidBrush(lit ? RGB(30, 110, 200) : RGB(150, 170, 200));
  FillRect(dc, &all, b);
  DeleteObject(b);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(255, 255, 255));
  DrawTextW(dc, L"Z", 1, &all, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  SelectObject(dc, mask);
  PatBlt(dc, 0, 0, 16, 16, BLACKNESS);  // all opaque
  SelectObject(dc, old);
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
  // With fIcon TRUE and an all-black AND mask every pixel shows the colour bitmap.
  // CreateIconIndirect copies both bitmaps, so they are deleted right after. The caller owns the
  // returned icon and must DestroyIcon it, as the destructor and the tray animation do.
  ICONINFO ii{TRUE, 0, 0, mask, colour};
  HICON icon = CreateIconIndirect(&ii);
  DeleteObject(colour);
  DeleteObject(mask);
  return icon;
}

// The server status picture: a child window of its own class that paints a lamp with
// the state under it; its user data says running (1) or stopped (0), and the main
// window's font is its property.
constexpr const wchar_t* kLampClass = L"ZelOpcMgrLamp";
LRESULT CALLBACK LampProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_LBUTTONDOWN) {
    // The panel's Ctrl-click reaches the main window.
    SendMessageW(GetParent(h), WM_COMMAND, MAKEWPARAM(idImgServer, STN_CLICKED), LPARAM(h));
    return 0;
  }
  if (msg != WM_PAINT) return DefWindowProcW(h, msg, wp, lp);
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(h, &ps);
  RECT r;
  GetClientRect(h, &r);
  FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
  const bool running = GetWindowLongPtrW(h, GWLP_USERDATA) != 0;
  HBRUSH b = CreateSolidBrush(running ? RGB(40, 170, 60) : RGB(200, 50, 40));
  HPEN p = CreatePen(PS_SOLID, 3, running ? RGB(20, 110, 40) : RGB(130, 30, 25));
  HGDIOBJ ob = SelectObject(dc, b), op = SelectObject(dc, p);
  // The lamp is a 48-pixel circle centred horizontally, starting 6 pixels below the top. At the
  // 160-pixel width Layout gives it, cx is 80 and the circle spans x 56 to 104 and y 6 to 54, so
  // the text starting at 64 sits below it.
  const int cx = (r.left + r.right) / 2, size = 48;
  Ellipse(dc, cx - size / 2, r.top + 6, cx + size / 2, r.top + 6 + size);
  SelectObject(dc, ob);
  SelectObject(dc, op);
  DeleteObject(b);
  DeleteObject(p);
  // The font is read from the window property set in CreateControls; the previous font is put back
  // before EndPaint.
  HGDIOBJ of = SelectObject(dc, HGDIOBJ(GetPropW(h, L"font")));
  SetBkMode(dc, TRANSPARENT);
  RECT t{r.left, r.top + 64, r.right, r.bottom};
  const std::wstring text = W(running ? "运行中" : "已停止");
  DrawTextW(dc, text.c_str(), int(text.size()), &t, DT_CENTER | DT_TOP | DT_SINGLELINE);
  SelectObject(dc, of);
  EndPaint(h, &ps);
  return 0;
}

// "desc|pattern" as the file dialog's pairs of texts ended by two NULs.
std::wstring FileFilter() {
  // Each '|' becomes a NUL and two more NULs end the list, for example "Desc|*.ext" becomes
  // "Desc\0*.ext\0\0\0", the double NUL that OPENFILENAMEW expects.
  std::wstring f = W(kCfgFileFilter);
  for (wchar_t& c : f)
    if (c == L'|') c = L'\0';
  f.push_back(L'\0');
  f.push_back(L'\0');
  return f;
}

// The dialog's file: empty when cancelled. `save` asks before replacing a file.
std::string AskFile(HWND owner, bool save, const char* title) {
  // The buffer starts empty so the dialog opens with no preset name, and it holds up to MAX_PATH*4
  // characters for long paths.
  wchar_t file[MAX_PATH * 4] = L"";
  const std::wstring filter = FileFilter();
  const std::wstring caption = W(title);
  const std::wstring ext = W(kCfgFileExt);
  OPENFILENAMEW o{};
  o.lStructSize = sizeof o;
  o.hwndOwner = owner;
  o.lpstrFilter = filter.c_str();
  o.lpstrFile = file;
  o.nMaxFile = DWORD(std::size(file));
  o.lpstrTitle = caption.c_str();
  o.lpstrDefExt = ext.c_str();
  o.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_NOCHANGEDIR |
            (save ? OFN_OVERWRITEPROMPT : OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST);
  const BOOL ok = save ? GetSaveFileNameW(&o) : GetOpenFileNameW(&o);
  if (!ok) return {};
  std::string path = U8(file);
  // Backslashes are turned into '/', the form the rest of the program's paths use; Startup turns
  // them back only for display.
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}
}  // namespace

TWinMgrMain::TWinMgrMain() : cfg_(std::make_unique<TOpcCfgMgr>()) {}

// The image list, font and icon are all created by this window in CreateControls and TrayIcon, so
// they are released here.
TWinMgrMain::~TWinMgrMain() {
  // The data servers refer to the projects: they end first.
  if (g_DataServerMgr) g_DataServerMgr->Clear();
  if (images_) ImageList_Destroy(images_);
  if (font_) DeleteObject(font_);
  if (tray_.hIcon) DestroyIcon(tray_.hIcon);
  if (imgServer_) RemovePropW(imgServer_, L"font");
}

bool TWinMgrMain::Create() {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  // The same WNDCLASSEXW is reused for the lamp's class: only the procedure, the name and the icon
  // change, so both classes share the cursor and the button-face background.
  wc.lpfnWndProc = &TWinMgrMain::Proc;
  wc.hInstance = inst;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = kMgrWindowClassW;
  wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  if (!RegisterClassExW(&wc)) return false;
  wc.lpfnWndProc = &LampProc;
  wc.lpszClassName = kLampClass;
  wc.hIcon = nullptr;
  if (!RegisterClassExW(&wc)) return false;
  // `this` goes in as lpCreateParams, where Proc picks it up on WM_NCCREATE to route later
  // messages to Handle.
  hwnd_ = CreateWindowExW(0, kMgrWindowClassW, W(kMgrCaption).c_str(), WS_OVERLAPPEDWINDOW,
                          CW_USEDEFAULT, CW_USEDEFAULT, 780, 560, nullptr, nullptr, inst, this);
  return hwnd_ != nullptr;
}

LRESULT CALLBACK TWinMgrMain::Proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  // The object pointer is stored in the window's user data at WM_NCCREATE; messages that arrive
  // before it, such as WM_GETMINMAXINFO, find no pointer and go straight to DefWindowProcW.
  if (msg == WM_NCCREATE) {
    auto* self = static_cast<TWinMgrMain*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    self->hwnd_ = h;
  }
  auto* self = reinterpret_cast<TWinMgrMain*>(GetWindowLongPtrW(h, GWLP_USERDATA));
  if (!self) return DefWindowProcW(h, msg, wp, lp);
  // Nothing thrown may leave through the system: it is shown, as the application's
  // exception box would.
  try {
    return self->Handle(msg, wp, lp);
  } catch (const std::exception& e) {
    ErrorBox(e.what());
  } catch (...) {
    ErrorBox("unknown exception");
  }
  // When an exception was shown, the message counts as handled with result 0.
  return 0;
}

LRESULT TWinMgrMain::Handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CREATE:
      CreateControls();
      CreateMenus();
      return 0;
    case WM_SIZE:
      // With a notification area the minimised window lives there; without one it stays
      // minimised, so it can be brought back.
      if (wp == SIZE_MINIMIZED && trayShown_) HideToTray();
      else Layout();
      return 0;
    case WM_GETMINMAXINFO:
      // The minimum tracking size keeps the client area wide enough for the fixed 176-pixel panel
      // plus a tree of at least the width Layout allows.
      reinterpret_cast<MINMAXINFO*>(lp)->ptMinTrackSize = {520, 360};
      return 0;
    case WM_COMMAND:
      // The lamp's forwarded click arrives here; without Ctrl held it is consumed without action.
      if (LOWORD(wp) == idImgServer && HIWORD(wp) == STN_CLICKED) {
        if (GetKeyState(VK_CONTROL) < 0) PanelCtrlClick();
        return 0;
      }
      Command(LOWORD(wp));
      return 0;
    case WM_LBUTTONDOWN:
      // The panel is the window's own area right of the tree.
      if ((wp & MK_CONTROL) && short(LOWORD(lp)) > 0) PanelCtrlClick();
      return 0;
    case WM_NOTIFY: {
      const auto* n = reinterpret_cast<const NMHDR*>(lp);
      if (n->hwndFrom == tree_) TreeNotify(*n);
      return 0;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
      SetBkColor(reinterpret_cast<HDC>(wp), GetSysColor(COLOR_BTNFACE));
      // The returned brush is a system brush, so it is never deleted; it paints the group box and
      // labels in the window's background colour.
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    case WM_TIMER:
      OnTimer(wp);
      return 0;
    case kMsgShowManager:
      ShowManager();
      return 0;
    case kMsgTray:
      // LOWORD(lp) holds the tray event; left clicks and keyboard selection bring the window back,
      // a right click opens the small tray menu.
      switch (LOWORD(lp)) {
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK:
        case NIN_SELECT:
        case NIN_KEYSELECT: ShowFromTray(); break;
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU: TrayMenu(); break;
        default: break;
      }
      return 0;
    case WM_CLOSE:
      // Nothing is saved on exit.
      DestroyWindow(hwnd_);
      return 0;
    case WM_DESTROY:
      // The tray icon is removed before the message loop ends, otherwise it would stay in the
      // notification area until the mouse passes over it.
      if (trayShown_) Shell_NotifyIconW(NIM_DELETE, &tray_);
      trayShown_ = false;
      PostQuitMessage(0);
      return 0;
    default: break;
  }
  return DefWindowProcW(hwnd_, msg, wp, lp);
}

void TWinMgrMain::CreateControls() {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  HDC dc = GetDC(hwnd_);
  // A negative height asks for the character height in pixels; for example 9 points at 96 DPI
  // gives MulDiv(9, 96, 72) = 12, so -12.
  font_ = CreateFontW(-MulDiv(kDialogFontPt, GetDeviceCaps(dc, LOGPIXELSY), 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE,
                      FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                      DEFAULT_PITCH, kDialogFont);
  ReleaseDC(hwnd_, dc);
  // Every child starts at 10×10 at the origin; Layout, called at the end of this method and on
  // each WM_SIZE, gives the real positions.
  auto child = [&](DWORD ex, const wchar_t* cls, const std::string& text, DWORD style, int id) {
    HWND w = CreateWindowExW(ex, cls, W(text).c_str(), style | WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, 10, 10, hwnd_,
                             reinterpret_cast<HMENU>(INT_PTR(id)), inst, nullptr);
    SendMessageW(w, WM_SETFONT, WPARAM(font_), FALSE);
    return w;
  };
  tree_ = child(WS_EX_CLIENTEDGE, WC_TREEVIEWW, "",
                TVS_HASLINES | TVS_LINESATROOT | TVS_HASBUTTONS | TVS_SHOWSELALWAYS | WS_TABSTOP, idPrjTree);
  images_ = TreeImages();
  // The tree shows images_ by index, so the nodes' Image values must stay in step with the order
  // TreeImages builds.
  TreeView_SetImageList(tree_, images_, TVSIL_NORMAL);
  // The picture first: it lies inside the group box, above it.
  imgServer_ = child(0, kLampClass, "", 0, idImgServer);
  SetPropW(imgServer_, L"font", font_);
  grpServer_ = child(0, L"BUTTON", "OpcServer状态", BS_GROUPBOX, idGrpServer);
  btnAddNet_ = child(0, L"BUTTON", "添加ZEL设备", BS_PUSHBUTTON | WS_TABSTOP, idBtnAddNet);
  btnUpdateAll_ = child(0, L"BUTTON", "刷新全部", BS_PUSHBUTTON | WS_TABSTOP, idBtnUpdateAll);

  tray_.cbSize = sizeof tray_;
  tray_.hWnd = hwnd_;
  tray_.uID = 1;
  tray_.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
  tray_.uCallbackMessage = kMsgTray;
  tray_.hIcon = TrayIcon(true);
  wcsncpy(tray_.szTip, W(kMgrTrayHint).c_str(), std::size(tray_.szTip) - 1);
  // trayShown_ records whether the notification area accepted the icon; WM_SIZE, Balloon and
  // WM_DESTROY all depend on it.
  trayShown_ = Shell_NotifyIconW(NIM_ADD, &tray_) != FALSE;
  Layout();
}

void TWinMgrMain::CreateMenus() {
  auto item = [](HMENU m, int id, const char* caption) { AppendMenuW(m, MF_STRING, UINT_PTR(id), W(caption).c_str()); };
  fileMenu_ = CreatePopupMenu();
  item(fileMenu_, cmdImportCfg, "导入工程配置文件");
  item(fileMenu_, cmdExportCfg, "导出工程配置文件");
  AppendMenuW(fileMenu_, MF_SEPARATOR, 0, nullptr);
  item(fileMenu_, cmdExit, "退出 ZEL OPC 管理器");
  workMenu_ = CreatePopupMenu();
  item(workMenu_, cmdPrjAddNet, "添加ZEL设备");
  item(workMenu_, cmdForceUpdateAllPrj, "强制刷新全部");
  AppendMenuW(workMenu_, MF_SEPARATOR, 0, nullptr);
  item(workMenu_, cmdOpcUA, "OPCUA配置");
  AppendMenuW(workMenu_, MF_SEPARATOR, 0, nullptr);
  item(workMenu_, cmdOpenOpcFileDir, "打开OPC配置文件位置");
  item(workMenu_, cmdOpenAppDir, "打开本程序所在位置");
  HMENU help = CreatePopupMenu();
  item(help, cmdAbout, "关于");
  menu_ = CreateMenu();
  AppendMenuW(menu_, MF_POPUP, UINT_PTR(fileMenu_), L"文件");
  AppendMenuW(menu_, MF_POPUP, UINT_PTR(workMenu_), L"操作");
  AppendMenuW(menu_, MF_POPUP, UINT_PTR(help), L"帮助");
  SetMenu(hwnd_, menu_);
  // The project popup is kept for the window's lifetime and reused by TreeNotify; its ids are the
  // same as the main menu's so LockUi can grey both.
  popPrjGroup_ = CreatePopupMenu();
  item(popPrjGroup_, cmdPrjSetting, "ZEL设备设置");
  item(popPrjGroup_, cmdPrjDel, "删除ZEL设备");
  item(popPrjGroup_, cmdPrjAddNet, "添加ZEL设备");
}

// muStartUA: Win32 menus have no hidden items, so it is put in after "OPCUA配置" and taken
// out again.
void TWinMgrMain::ShowStartUA(bool visible) {
  // The early return keeps the item from being inserted twice, since tmCheckOpc calls this every
  // 300 ms.
  if (visible == startUAShown_) return;
  startUAShown_ = visible;
  if (visible) {
    MENUITEMINFOW mi{};
    mi.cbSize = sizeof mi;
    mi.fMask = MIIM_ID | MIIM_STRING;
    mi.wID = cmdStartUA;
    std::wstring text = W("启动OPCUA Server");
    mi.dwTypeData = text.data();
    // Positions count from 0: add is 0, force refresh 1, separator 2, OPCUA配置 3, so inserting at 4
    // puts the item just before the second separator.
    const UINT afterOpcUa = 4;  // "添加", "强制刷新", the separator, "OPCUA配置"
    InsertMenuItemW(workMenu_, afterOpcUa, TRUE, &mi);
  } else {
    RemoveMenu(workMenu_, cmdStartUA, MF_BYCOMMAND);
  }
  DrawMenuBar(hwnd_);
}

void TWinMgrMain::Layout() {
  RECT r;
  GetClientRect(hwnd_, &r);
  const int m = 8;
  // For a client width of 760 the tree gets max(100, 760 - 176 - 24) = 560 pixels, the panel
  // starts at x = 576 and ends at 752, leaving an 8-pixel margin; narrower windows keep a tree of
  // at least 100.
  const int treeW = std::max(100, int(r.right) - kPanelWidth - 3 * m);
  MoveWindow(tree_, m, m, treeW, std::max(50, int(r.bottom) - 2 * m), TRUE);
  const int x = m + treeW + m;
  MoveWindow(grpServer_, x, m - 2, kPanelWidth, 140, TRUE);
  MoveWindow(imgServer_, x + 8, m + 20, kPanelWidth - 16, 110, TRUE);
  MoveWindow(btnAddNet_, x, m + 150, kPanelWidth, 30, TRUE);
  MoveWindow(btnUpdateAll_, x, m + 188, kPanelWidth, 30, TRUE);
}

bool TWinMgrMain::Startup(const std::vector<std::string>& params, const std::function<void()>& releaseInstance) {
  // Order matters: the paths must be set before projects load, the tree shows the loaded projects,
  // and the caption and server program come after.
  if (!MgrStartPaths(params, flags_)) return false;
  const bool asXml = MgrLoadProjects(*cfg_, flags_);
  RefreshTree();
  // A project set loaded as XML is saved at once in the program's own files, which also stops the
  // server so it starts again on the saved configuration.
  if (asXml) SaveAll();
  std::string shown = LongPath(g_PrjFileName);
  for (char& c : shown)
    if (c == '/') c = '\\';  // the path as Windows writes it
  SetWindowTextW(hwnd_, W(std::string(kMgrCaption) + "  (" + shown + ")").c_str());
  serverProgram_ = MgrServerProgram();
  // On a failed registration check, Startup returns false before any timer is set.
  if (!MgrCheckRegistration(registeredDir_, releaseInstance)) return false;
  ShowStartUA(TSysOP.Enable != 0);
  SetTimer(hwnd_, tmRunUA, 800, nullptr);
  SetTimer(hwnd_, tmCheckOpc, 300, nullptr);
  return true;
}

int TWinMgrMain::Run() {
  ShowWindow(hwnd_, SW_SHOWNORMAL);
  UpdateWindow(hwnd_);
  MSG m;
  // GetMessageW returns 0 on WM_QUIT and -1 on error; both end the loop.
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  return 0;
}

int TWinMgrMain::NodeImage(HTREEITEM n) const {
  TVITEMW it{};
  it.mask = TVIF_PARAM;
  it.hItem = n;
  // The item's lParam is an index into nodes_; a null item, a failed lookup or an index past the
  // end gives image 0, which SelectedProject treats as no project.
  if (!n || !TreeView_GetItem(tree_, &it) || size_t(it.lParam) >= nodes_.size()) return 0;
  return nodes_[size_t(it.lParam)].Image;
}

TOpcPrj* TWinMgrMain::NodeProject(HTREEITEM n) const {
  TVITEMW it{};
  it.mask = TVIF_PARAM;
  it.hItem = n;
  if (!n || !TreeView_GetItem(tree_, &it) || size_t(it.lParam) >= nodes_.size()) return nullptr;
  return nodes_[size_t(it.lParam)].Prj;
}

TOpcPrj* TWinMgrMain::SelectedProject() {
  HTREEITEM n = TreeView_GetSelection(tree_);
  const int image = NodeImage(n);
  // The root node and anything without a valid index select no project, so the edit and delete
  // commands do nothing then.
  if (image == imgRoot || image == imgRoot2 || image == 0) return nullptr;
  return NodeProject(n);
}

void TWinMgrMain::RefreshTree() {
  // Drawing is off during the rebuild so the tree does not flicker while every item is deleted and
  // re-added.
  SendMessageW(tree_, WM_SETREDRAW, FALSE, 0);
  TreeView_DeleteAllItems(tree_);
  // nodes_ is cleared together with the items so each index stored in an item's lParam always
  // points to the matching entry; raw TOpcPrj pointers in it are valid only until the projects
  // change, which is why every change is followed by RefreshTree.
  nodes_.clear();
  auto add = [this](HTREEITEM parent, const std::string& text, int image, TOpcPrj* prj) {
    nodes_.push_back({image, prj});
    std::wstring t = W(text);
    TVINSERTSTRUCTW ins{};
    ins.hParent = parent;
    ins.hInsertAfter = TVI_LAST;
    ins.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_PARAM;
    ins.item.pszText = t.data();
    ins.item.iImage = ins.item.iSelectedImage = image;
    ins.item.lParam = LPARAM(nodes_.size() - 1);
    return TreeView_InsertItem(tree_, &ins);
  };
  HTREEITEM root = add(TVI_ROOT, RootNodeText(cfg_->Prjs.size()), imgRoot, nullptr);
  for (auto& p : cfg_->Prjs) {
    HTREEITEM pn = add(root, PrjNodeText(*p), PrjNodeImage(*p), p.get());
    const std::string vars = VarsNodeText(*p);
    // The summary child carries the same project pointer, so a click on it can be mapped back to
    // its project.
    if (!vars.empty()) add(pn, vars, imgVars, p.get());
    TreeView_Expand(tree_, pn, TVE_EXPAND);
  }
  TreeView_Expand(tree_, root, TVE_EXPAND);
  SendMessageW(tree_, WM_SETREDRAW, TRUE, 0);
  InvalidateRect(tree_, nullptr, TRUE);
}

// The data servers' threads and the login batch use the projects while a refresh runs:
// nothing that replaces, removes, edits or saves them may run meanwhile.
void TWinMgrMain::LockUi(bool locked) {
  EnableWindow(tree_, !locked);
  for (int id : {cmdImportCfg, cmdExportCfg, cmdPrjAddNet, cmdPrjSetting, cmdPrjDel, cmdUpdateAllPrj,
                 cmdForceUpdateAllPrj, cmdOpcUA}) {
    const UINT state = MF_BYCOMMAND | (locked ? MF_GRAYED : MF_ENABLED);
    EnableMenuItem(menu_, UINT(id), state);
    EnableMenuItem(popPrjGroup_, UINT(id), state);
  }
  EnableWindow(btnAddNet_, !locked);
  EnableWindow(btnUpdateAll_, !locked);
  DrawMenuBar(hwnd_);
}

void TWinMgrMain::RefreshAll(bool forced) {
  // MarkRefresh returning false means there is nothing to refresh, and refreshing_ blocks a second
  // refresh from starting on top of a running one.
  if (refreshing_ || !cfg_->MarkRefresh(forced)) return;
  refreshing_ = true;
  LockUi(true);
  // Ten rounds of the pending messages, so the locked window is drawn before the work.
  for (int i = 0; i < 10; ++i) {
    MSG m;
    // refreshing_ is already set, so any command dispatched in these rounds is dropped by
    // Command's guard. A WM_QUIT taken here is posted again so the loop in Run still ends the
    // program.
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      if (m.message == WM_QUIT) {
        PostQuitMessage(int(m.wParam));
        break;
      }
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }
  // The work started next is polled every 50 ms by tmScan until ScanStep reports it finished.
  SetTimer(hwnd_, tmScan, 50, nullptr);
  cfg_->StartRefreshWork();
}

void TWinMgrMain::SaveAll() {
  // Saving is followed by a server stop so the server takes up the saved files when tmRunUA
  // restarts it.
  cfg_->SaveFiles();
  StopServer();
}

void TWinMgrMain::StopServer() {
  flags_.ServerRunning = false;
  (void)CloseServerWindow(kServerCloseWaitMs);
  // restart_ is told the time of the stop and how long an old server may take to end; tmRunUA's
  // ticks then let it decide when a new start is allowed.
  restart_.Stopped(SteadyMs(), kServerEndWaitMs);
  SetTimer(hwnd_, tmRunUA, 800, nullptr);
}

void TWinMgrMain::OnTimer(UINT_PTR id) {
  switch (id) {
    case tmRunUA: {
      // The second argument is true only when OPC UA is enabled and a server instance still runs;
      // restart_ turns the time and this state into whether to stop ticking, show an error or
      // start the program.
      const TServerRestart::TStep step = restart_.Tick(SteadyMs(), TSysOP.Enable != 0 && ServerInstanceRuns());
      if (step.StopTimer) KillTimer(hwnd_, tmRunUA);
      if (!step.Error.empty()) ErrorBox(step.Error);
      if (step.Start) (void)StartProgram(serverProgram_);
      break;
    }
    case tmRefresh:
      // Win32 timers repeat, so the one-shot refresh kills its timer first.
      KillTimer(hwnd_, tmRefresh);
      RefreshAll(false);
      break;
    case tmScan:
      // ScanStep returns true while work remains; the first false ends the refresh: unlock, show
      // the new state and save, which also restarts the server.
      if (cfg_->ScanStep(SteadyMs())) break;
      KillTimer(hwnd_, tmScan);
      refreshing_ = false;
      RefreshTree();
      LockUi(false);
      SaveAll();
      break;
    case tmCheckOpc: {
      const bool running = ServerWindowExists();
      flags_.ServerRunning = running;
      ShowStartUA(TSysOP.Enable != 0 && !running);
      // The lamp is repainted only when the state changes, not on each 300 ms tick.
      if (running != serverRunningPic_) {
        serverRunningPic_ = running;
        SetWindowLongPtrW(imgServer_, GWLP_USERDATA, running ? 1 : 0);
        InvalidateRect(imgServer_, nullptr, TRUE);
      }
      break;
    }
    case tmTrayAnim:
      if (tray_.hIcon) DestroyIcon(tray_.hIcon);
      // Balloon resets trayFrame_ to 0, so frames 1 to 8 alternate dim and lit every 150 ms; the
      // timer stops after frame 8, which is even, leaving the icon lit.
      tray_.hIcon = TrayIcon(++trayFrame_ % 2 == 0);
      // Only NIF_ICON is set so the update changes the icon without showing Balloon's NIF_INFO
      // message again.
      tray_.uFlags = NIF_ICON;
      Shell_NotifyIconW(NIM_MODIFY, &tray_);
      if (trayFrame_ >= kTrayFrames) KillTimer(hwnd_, tmTrayAnim);
      break;
    default: break;
  }
}

void TWinMgrMain::Command(int id) {
  // Commands that change the configuration wait while a refresh uses the projects, also
  // when another program sends them past the greyed menu.
  switch (id) {
    case cmdImportCfg:
    case cmdExportCfg:
    case cmdPrjAddNet:
    case cmdPrjSetting:
    case cmdPrjDel:
    case cmdUpdateAllPrj:
    case cmdForceUpdateAllPrj:
    case cmdOpcUA:
    case idBtnAddNet:
    case idBtnUpdateAll:
      if (refreshing_) return;
      break;
    default: break;
  }
  switch (id) {
    case cmdImportCfg: ImportCfg(); break;
    case cmdExportCfg: ExportCfg(); break;
    case cmdExit: PostMessageW(hwnd_, WM_CLOSE, 0, 0); break;
    case cmdAbout: WinShowAbout(hwnd_); break;
    case cmdPrjAddNet:
    case idBtnAddNet: PrjAddNet(); break;
    case cmdPrjSetting: PrjSetting(); break;
    case cmdPrjDel: PrjDel(); break;
    case cmdUpdateAllPrj:
    case idBtnUpdateAll: RefreshAll(false); break;
    case cmdForceUpdateAllPrj: RefreshAll(true); break;
    case cmdOpcUA:
      // OK in the OPC UA dialog has written new settings, so the server is stopped and restarted
      // through tmRunUA.
      if (WinEditOpcUa(hwnd_)) StopServer();
      break;
    // Arming tmRunUA hands the start to restart_, which decides on the next tick whether the
    // program may run.
    case cmdStartUA: SetTimer(hwnd_, tmRunUA, 800, nullptr); break;
    case cmdOpenOpcFileDir: ShellExecuteW(hwnd_, L"open", W(g_DataDir).c_str(), nullptr, nullptr, SW_SHOWNORMAL); break;
    case cmdOpenAppDir: ShellExecuteW(hwnd_, L"open", W(g_AppDir).c_str(), nullptr, nullptr, SW_SHOWNORMAL); break;
    case cmdStopServer: StopServer(); break;
    case cmdTrayShow: ShowFromTray(); break;
    default: break;
  }
}

void TWinMgrMain::ImportCfg() {
  const std::string path = AskFile(hwnd_, false, "导入工程配置文件");
  if (path.empty()) return;
  if (!cfg_->LoadPrjFile(path)) {
    ErrorBox("文件错误:" + path);
    // DestroyWindow leads to WM_DESTROY and PostQuitMessage(0), so Run returns and nothing is
    // saved.
    DestroyWindow(hwnd_);  // the program ends (exit code 0); ZelOpc.Dat stays untouched
    return;
  }
  RefreshTree();
  SaveAll();
}

void TWinMgrMain::ExportCfg() {
  std::string path = AskFile(hwnd_, true, "导出工程配置文件");
  if (path.empty()) return;
  // A name without extension gets the configuration extension, for example "C:/x/prj" becomes
  // "C:/x/prj." plus kCfgFileExt.
  if (ExtractFileExt(path).empty()) path += std::string(".") + kCfgFileExt;
  cfg_->SavePrjFile(path);
}

void TWinMgrMain::PrjAddNet() {
  // The new project stays owned here until the dialog confirms; on cancel it is freed and the
  // project list is untouched.
  std::unique_ptr<TOpcPrj> p = cfg_->NewPrj();
  if (!WinEditProject(hwnd_, *cfg_, flags_, *p)) return;
  cfg_->Prjs.push_back(std::move(p));
  RefreshTree();
  SaveAll();
  // The refresh goes through the one-shot 100 ms tmRefresh instead of being called directly, so it
  // runs from the message loop after the dialog has closed.
  if (!flags_.NoAutoRefresh) SetTimer(hwnd_, tmRefresh, 100, nullptr);
}

void TWinMgrMain::PrjSetting() {
  TOpcPrj* p = SelectedProject();
  // The dialog edits the selected project in place; on cancel nothing is rebuilt or saved.
  if (!p || !WinEditProject(hwnd_, *cfg_, flags_, *p)) return;
  RefreshTree();
  SaveAll();
  if (!flags_.NoAutoRefresh) SetTimer(hwnd_, tmRefresh, 100, nullptr);
}

void TWinMgrMain::PrjDel() {
  TOpcPrj* p = SelectedProject();
  if (!p) return;
  if (!AskYesNo("是否要删除该设备?\n设备序号: " + p->Name + "\n显示名:" + p->DispName)) return;
  (void)cfg_->RemovePrj(p);
  RefreshTree();
  SaveAll();
}

void TWinMgrMain::TreeNotify(const NMHDR& n) {
  if (n.code != NM_DBLCLK && n.code != NM_RCLICK) return;
  TVHITTESTINFO hit{};
  // Tree notifications carry no point, so the cursor position is hit-tested; the screen
  // coordinates are kept for the popup menu.
  GetCursorPos(&hit.pt);
  const POINT screen = hit.pt;
  ScreenToClient(tree_, &hit.pt);
  HTREEITEM node = TreeView_HitTest(tree_, &hit);
  if (!node) return;
  // A summary node stands for its project.
  if (NodeImage(node) == imgVars) node = TreeView_GetParent(tree_, node);
  // The hit item is selected first because cmdPrjSetting and cmdPrjDel act on the selection
  // through SelectedProject.
  TreeView_SelectItem(tree_, node);
  const int image = NodeImage(node);
  if (image != imgPrj && image != imgPrjErr && image != imgPrj2) return;
  if (n.code == NM_DBLCLK) {
    Command(cmdPrjSetting);
  } else {
    // The window is made foreground before TrackPopupMenu so the menu closes when the user clicks
    // elsewhere; the chosen command comes back as WM_COMMAND.
    SetForegroundWindow(hwnd_);
    TrackPopupMenu(popPrjGroup_, TPM_RIGHTBUTTON, screen.x, screen.y, 0, hwnd_, nullptr);
  }
}

void TWinMgrMain::PanelCtrlClick() {
  std::string number;
  if (!WinInputText(hwnd_, number, "请输入11位的设备序号")) return;
  const std::string fixed = DeviceNumberFix(number);
  // An empty result from DeviceNumberFix shows nothing.
  if (!fixed.empty()) InfoBox("正确的序号是： " + fixed);
}

void TWinMgrMain::Balloon() {
  if (!trayShown_) return;
  tray_.uFlags = NIF_INFO;
  // Lengths are capped one below each buffer's size to leave room for the terminating NUL.
  wcsncpy(tray_.szInfoTitle, W(kMgrTrayHint).c_str(), std::size(tray_.szInfoTitle) - 1);
  wcsncpy(tray_.szInfo, W(kMgrTrayBalloon).c_str(), std::size(tray_.szInfo) - 1);
  tray_.dwInfoFlags = NIIF_INFO;
  Shell_NotifyIconW(NIM_MODIFY, &tray_);
  trayFrame_ = 0;
  SetTimer(hwnd_, tmTrayAnim, 150, nullptr);
}

void TWinMgrMain::HideToTray() {
  ShowWindow(hwnd_, SW_HIDE);
  Balloon();
}

void TWinMgrMain::ShowFromTray() {
  ShowWindow(hwnd_, SW_SHOW);
  // The window was hidden while minimised, so it is shown and then restored to its previous size.
  ShowWindow(hwnd_, SW_RESTORE);
  SetForegroundWindow(hwnd_);
}

void TWinMgrMain::ShowManager() {
  if (IsWindowVisible(hwnd_)) {
    ShowWindow(hwnd_, SW_RESTORE);
    SetForegroundWindow(hwnd_);
    FlashWindow(hwnd_, TRUE);
  } else {
    // When the window lives in the notification area, the balloon and the icon animation point the
    // user there instead.
    Balloon();
  }
}

void TWinMgrMain::TrayMenu() {
  HMENU m = CreatePopupMenu();
  AppendMenuW(m, MF_STRING, cmdTrayShow, W(kMgrTrayShow).c_str());
  AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(m, MF_STRING, cmdExit, W("退出 ZEL OPC 管理器").c_str());
  POINT pt;
  GetCursorPos(&pt);
  SetForegroundWindow(hwnd_);
  // The menu is built for each call and destroyed after TrackPopupMenu returns; the chosen command
  // arrives as WM_COMMAND and is handled by Command.
  TrackPopupMenu(m, TPM_RIGHTBUTTON, pt.x, pt.y, 0, hwnd_, nullptr);
  DestroyMenu(m);
}
