/*
 * Shows the common message boxes on Win32. Info, Error and AskYesNo go to MessageBoxW. AskText
 * goes to an input dialog built from an in-memory template, whose controls InputProc creates at
 * run time. The active window owns each box; a message box with no owner becomes task-modal and
 * top-most, and the input dialog is always top-most. CreateWindowFont uses a CJK face that is
 * picked once per process.
 */
#include "common/winui/win32_boxes.h"

#include <vector>

#include "common/platform/win_text.h"

namespace {
bool FontInstalled(const wchar_t* face) {
  LOGFONTW lf{};
  lf.lfCharSet = DEFAULT_CHARSET;
  lstrcpynW(lf.lfFaceName, face, LF_FACESIZE);
  bool found = false;
  HDC dc = GetDC(nullptr);
  EnumFontFamiliesExW(
      dc, &lf, [](const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM p) -> int {
        *reinterpret_cast<bool*>(p) = true;
        return 0;
      },
      reinterpret_cast<LPARAM>(&found), 0);
  ReleaseDC(nullptr, dc);
  return found;
}

const wchar_t* WindowFontFace() {
  // Without SimSun (a Windows that is not Chinese, or Wine) the first CJK face found.
  static const wchar_t* const face = [] {
    for (const wchar_t* f : {L"SimSun", L"宋体", L"Microsoft YaHei", L"WenQuanYi Micro Hei", L"Noto Sans CJK SC"})
      if (FontInstalled(f)) return f;
    return L"SimSun";
  }();
  return face;
}

HWND BoxOwner() { return GetActiveWindow(); }

// Only a box without an owner gets MB_TASKMODAL and MB_TOPMOST; a box with an owner is modal to
// it.
UINT BoxFlags(HWND owner) { return MB_SETFOREGROUND | (owner ? 0u : MB_TASKMODAL | MB_TOPMOST); }

int Box(const std::string& text, const std::string& caption, UINT type) {
  HWND owner = BoxOwner();
  return MessageBoxW(owner, WideText(text).c_str(), WideText(caption).c_str(), type | BoxFlags(owner));
}

// The input dialog: an empty in-memory template; the controls are made in WM_INITDIALOG
// in pixels, with the window font.
struct TInputState {
  std::wstring caption, prompt, value;
  bool masked = false;
  HFONT font = nullptr;
};

INT_PTR CALLBACK InputProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  // Messages that come before WM_INITDIALOG find DWLP_USER still zero, so st is null until that
  // message stores it.
  auto* st = reinterpret_cast<TInputState*>(GetWindowLongPtrW(dlg, DWLP_USER));
  switch (msg) {
    case WM_INITDIALOG: {
      st = reinterpret_cast<TInputState*>(lp);
      SetWindowLongPtrW(dlg, DWLP_USER, lp);
      SetWindowTextW(dlg, st->caption.c_str());
      HINSTANCE inst = GetModuleHandleW(nullptr);
      auto make = [&](const wchar_t* cls, const wchar_t* text, DWORD style, int x, int y, int w, int h, int id,
                      DWORD ex = 0) {
        HWND c = CreateWindowExW(ex, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, dlg,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), inst, nullptr);
        // The dialog does not own the font. AskTextDialog deletes it after the dialog has ended.
        SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(st->font), TRUE);
        return c;
      };
      make(L"STATIC", st->prompt.c_str(), SS_LEFT, 12, 12, 316, 36, -1);
      HWND edit = make(L"EDIT", st->value.c_str(),
                       WS_TABSTOP | ES_AUTOHSCROLL | (st->masked ? ES_PASSWORD : 0), 12, 52, 316, 24, kInputEditId,
                       WS_EX_CLIENTEDGE);
      make(L"BUTTON", L"确定", WS_TABSTOP | BS_DEFPUSHBUTTON, 152, 88, 84, 28, IDOK);
      make(L"BUTTON", L"取消", WS_TABSTOP | BS_PUSHBUTTON, 244, 88, 84, 28, IDCANCEL);
      // The client area is 340 by 128 pixels. AdjustWindowRectEx adds the caption and frame, and
      // the window is then centred on the primary screen and made top-most.
      RECT r{0, 0, 340, 128};
      AdjustWindowRectEx(&r, GetWindowLongW(dlg, GWL_STYLE), FALSE, GetWindowLongW(dlg, GWL_EXSTYLE));
      const int w = r.right - r.left, h = r.bottom - r.top;
      SetWindowPos(dlg, HWND_TOPMOST, (GetSystemMetrics(SM_CXSCREEN) - w) / 2,
                   (GetSystemMetrics(SM_CYSCREEN) - h) / 2, w, h, SWP_SHOWWINDOW);
      SendMessageW(edit, EM_SETSEL, 0, -1);
      SetFocus(edit);
      SetForegroundWindow(dlg);
      // Returning TRUE would let the dialog manager move focus to the first tab-stop control and
      // undo the selected edit focus.
      return FALSE;  // the focus was set here
    }
    case WM_COMMAND:
      if (LOWORD(wp) == IDOK) {
        HWND edit = GetDlgItem(dlg, kInputEditId);
        // The buffer holds the length plus the terminator, so an empty edit gives a one-element
        // buffer and an empty value.
        std::vector<wchar_t> buf(size_t(GetWindowTextLengthW(edit)) + 1);
        GetWindowTextW(edit, buf.data(), int(buf.size()));
        st->value = buf.data();
        EndDialog(dlg, IDOK);
        return TRUE;
      }
      if (LOWORD(wp) == IDCANCEL) {
        EndDialog(dlg, IDCANCEL);
        return TRUE;
      }
      break;
  }
  return FALSE;
}
}  // namespace

HFONT CreateWindowFont(int points, bool bold) {
  HDC dc = GetDC(nullptr);
  const int height = -MulDiv(points, GetDeviceCaps(dc, LOGPIXELSY), 72);
  ReleaseDC(nullptr, dc);
  return CreateFontW(height, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE, GB2312_CHARSET,
                     OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                     WindowFontFace());
}

bool AskTextDialog(HWND owner, const std::string& caption, const std::string& prompt, std::string& value,
                   bool masked) {
  // DLGTEMPLATE, then the menu, class and title arrays (each an empty string here): 4-byte
  // aligned words.
  alignas(4) WORD tmpl[16] = {};
  auto* t = reinterpret_cast<DLGTEMPLATE*>(tmpl);
  t->style = DS_MODALFRAME | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU;
  t->cdit = 0;
  // cx and cy are in dialog units and only place the window until WM_INITDIALOG resizes it in
  // pixels.
  t->cx = 200;
  t->cy = 80;
  TInputState st{WideText(caption), WideText(prompt), WideText(value), masked, CreateWindowFont(10)};
  const INT_PTR r = DialogBoxIndirectParamW(GetModuleHandleW(nullptr), t, owner, InputProc,
                                            reinterpret_cast<LPARAM>(&st));
  DeleteObject(st.font);
  // The font is deleted on every path. r is -1 when the dialog could not be made, which also gives
  // false and leaves value unchanged.
  if (r != IDOK) return false;
  value = NarrowText(st.value);
  return true;
}

void TWin32Boxes::Info(const std::string& text, const std::string& caption) {
  (void)Box(text, caption, MB_OK | MB_ICONINFORMATION);
}

void TWin32Boxes::Error(const std::string& text, const std::string& caption) {
  (void)Box(text, caption, MB_OK | MB_ICONERROR);
}

bool TWin32Boxes::AskText(const std::string& prompt, const std::string& caption, std::string& value) {
  return AskTextDialog(BoxOwner(), caption, prompt, value, false);
}

bool TWin32Boxes::AskYesNo(const std::string& text, const std::string& caption) {
  return Box(text, caption, MB_YESNO | MB_ICONQUESTION) == IDYES;
}
