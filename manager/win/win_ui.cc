// Dialogs from an in-memory template without items: the controls are made on
// WM_INITDIALOG from the derived dialog's list, each given the dialog's font.
#include "manager/win/win_ui.h"

#include <commctrl.h>

#include "common/platform/win_text.h"

std::wstring W(const std::string& utf8) { return WideText(utf8); }
std::string U8(const std::wstring& wide) { return NarrowText(wide); }

// The buffer has room for the terminator that GetWindowTextW writes and is then cut back to the n
// characters. A missing control or an empty one gives "".
std::string ControlText(HWND dlg, int id) {
  HWND c = GetDlgItem(dlg, id);
  const int n = c ? GetWindowTextLengthW(c) : 0;
  std::wstring buf(size_t(n) + 1, L'\0');
  if (n > 0) GetWindowTextW(c, buf.data(), n + 1);
  buf.resize(size_t(n));
  return U8(buf);
}
void SetControlText(HWND dlg, int id, const std::string& utf8) { SetDlgItemTextW(dlg, id, W(utf8).c_str()); }
bool Checked(HWND dlg, int id) { return IsDlgButtonChecked(dlg, id) == BST_CHECKED; }
void SetChecked(HWND dlg, int id, bool on) { CheckDlgButton(dlg, id, on ? BST_CHECKED : BST_UNCHECKED); }
void ShowControl(HWND dlg, int id, bool visible) { ShowWindow(GetDlgItem(dlg, id), visible ? SW_SHOW : SW_HIDE); }
void EnableControl(HWND dlg, int id, bool enabled) { EnableWindow(GetDlgItem(dlg, id), enabled); }
// WM_NEXTDLGCTL with lParam TRUE takes wParam as the control's handle and moves focus the way the
// dialog manager does, keeping the default-button highlight right.
void FocusControl(HWND dlg, int id) { SendMessageW(dlg, WM_NEXTDLGCTL, WPARAM(GetDlgItem(dlg, id)), TRUE); }

TCtl Label(int id, const std::string& text, int x, int y, int cx, int cy) {
  return {L"STATIC", text, SS_LEFT, id, x, y, cx, cy};
}
// Heights are in dialog units and fixed per kind: edit 13, check box 11, button 14, label 10 by
// default.
TCtl Edit(int id, int x, int y, int cx, DWORD extra) {
  return {L"EDIT", "", DWORD(ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP) | extra, id, x, y, cx, 13};
}
TCtl Check(int id, const std::string& text, int x, int y, int cx) {
  return {L"BUTTON", text, BS_AUTOCHECKBOX | WS_TABSTOP, id, x, y, cx, 11};
}
TCtl Group(int id, const std::string& text, int x, int y, int cx, int cy) {
  return {L"BUTTON", text, BS_GROUPBOX, id, x, y, cx, cy};
}
TCtl Button(int id, const std::string& text, int x, int y, int cx, DWORD extra) {
  return {L"BUTTON", text, DWORD(BS_PUSHBUTTON | WS_TABSTOP) | extra, id, x, y, cx, 14};
}

namespace {
// Template strings are zero-terminated runs of UTF-16 units. wchar_t is 16 bits on Windows, so
// each character goes in as one WORD.
void Append(std::vector<WORD>& t, const std::wstring& s) {
  for (wchar_t c : s) t.push_back(WORD(c));
  t.push_back(0);
}
}  // namespace

INT_PTR TWinDialog::Run(HWND owner) {
  // DLGTEMPLATE, then menu, class, caption and (DS_SETFONT) point size and face name.
  std::vector<WORD> t;
  const DWORD style = DS_MODALFRAME | DS_SETFONT | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU;
  t.push_back(LOWORD(style));
  t.push_back(HIWORD(style));
  t.push_back(0);  // extended style
  t.push_back(0);
  t.push_back(0);  // no items: the controls are made in code
  t.push_back(0);  // x, y
  t.push_back(0);
  t.push_back(WORD(cx_));
  t.push_back(WORD(cy_));
  t.push_back(0);  // menu
  t.push_back(0);  // class
  Append(t, W(caption_));
  // Read only because the style has DS_SETFONT. The dialog manager builds the dialog's font from
  // this size and the face name.
  t.push_back(kDialogFontPt);
  Append(t, kDialogFont);
  // `this` goes in as the init parameter and reaches Proc as lp on WM_INITDIALOG. The result is
  // the value later passed to EndDialog.
  return DialogBoxIndirectParamW(GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(t.data()), owner,
                                 &TWinDialog::Proc, reinterpret_cast<LPARAM>(this));
}

void TWinDialog::Create() {
  // The font the dialog manager made from DS_SETFONT. Controls made with CreateWindowExW do not
  // get it on their own, hence the WM_SETFONT below.
  HFONT font = reinterpret_cast<HFONT>(SendMessageW(hwnd_, WM_GETFONT, 0, 0));
  std::vector<TCtl> ctls = Controls();
  // The base dialog's buttons at the lower right.
  ctls.push_back(Button(IDOK, "确认", cx_ - 112, cy_ - 21, 50, BS_DEFPUSHBUTTON));
  if (ShowCancel) ctls.push_back(Button(IDCANCEL, "取消", cx_ - 57, cy_ - 21, 50));
  for (const TCtl& c : ctls) {
    RECT r{c.X, c.Y, c.X + c.Cx, c.Y + c.Cy};
    MapDialogRect(hwnd_, &r);
    // Edits get the sunken client edge in place of WS_BORDER, so they do not show two borders.
    const DWORD ex = wcscmp(c.Class, L"EDIT") == 0 ? WS_EX_CLIENTEDGE : 0;
    DWORD style = c.Style | WS_CHILD | WS_VISIBLE;
    if (wcscmp(c.Class, L"EDIT") == 0) style &= ~DWORD(WS_BORDER);
    HWND w = CreateWindowExW(ex, c.Class, W(c.Text).c_str(), style, r.left, r.top, r.right - r.left,
                             r.bottom - r.top, hwnd_, reinterpret_cast<HMENU>(INT_PTR(c.Id)), GetModuleHandleW(nullptr),
                             nullptr);
    if (w && font) SendMessageW(w, WM_SETFONT, WPARAM(font), FALSE);
  }
}

INT_PTR CALLBACK TWinDialog::Proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  // Nothing thrown may leave through the system's dialog manager.
  try {
    if (msg == WM_INITDIALOG) {
      auto* self = reinterpret_cast<TWinDialog*>(lp);
      // The pointer is stored before Create and Loaded run, so every later message can find the
      // object.
      SetWindowLongPtrW(h, DWLP_USER, lp);
      self->hwnd_ = h;
      self->Create();
      self->Loaded();
      return TRUE;
    }
    auto* self = reinterpret_cast<TWinDialog*>(GetWindowLongPtrW(h, DWLP_USER));
    // Messages that arrive before WM_INITDIALOG find no pointer and go to the default handling.
    if (!self) return FALSE;
    if (msg == WM_COMMAND) {
      const int id = LOWORD(wp);
      // IDCANCEL also comes from the close box and the Escape key, so all three end the dialog the
      // same way.
      if (id == IDOK) self->OkClicked();
      else if (id == IDCANCEL) self->End(IDCANCEL);
      else self->Command(id, HIWORD(wp));
      return TRUE;
    }
  } catch (...) {
    // The caller sees an exception as a cancel.
    EndDialog(h, IDCANCEL);
    return TRUE;
  }
  return FALSE;
}

namespace {
// The calling thread's active window, or null for an ownerless box.
HWND BoxOwner() { return GetActiveWindow(); }
}  // namespace

void TWinBoxes::Info(const std::string& text, const std::string& caption) {
  MessageBoxW(BoxOwner(), W(text).c_str(), W(caption).c_str(), MB_OK | MB_ICONINFORMATION);
}
void TWinBoxes::Error(const std::string& text, const std::string& caption) {
  MessageBoxW(BoxOwner(), W(text).c_str(), W(caption).c_str(), MB_OK | MB_ICONERROR);
}
// The caption is not used: the input box always shows the application title.
bool TWinBoxes::AskText(const std::string& prompt, const std::string&, std::string& value) {
  return WinInputText(BoxOwner(), value, prompt);
}
bool TWinBoxes::AskYesNo(const std::string& text, const std::string& caption) {
  return MessageBoxW(BoxOwner(), W(text).c_str(), W(caption).c_str(), MB_YESNO | MB_ICONQUESTION) == IDYES;
}

namespace {
class TInputBox : public TWinDialog {
 public:
  TInputBox(std::string& text, const std::string& prompt)
      : TWinDialog(ApplicationTitle(), 220, 78), text_(text), prompt_(prompt) {}

 private:
  enum { idPrompt = 11, idVal };
  std::vector<TCtl> Controls() override {
    // The prompt label is 20 units high, enough for two lines, and the edit sits below it.
    return {Label(idPrompt, prompt_, 7, 7, 206, 20), Edit(idVal, 7, 31, 206)};
  }
  void Loaded() override {
    SetControlText(Hwnd(), idVal, text_);
    FocusControl(Hwnd(), idVal);
  }
  void OkClicked() override {
    text_ = ControlText(Hwnd(), idVal);
    End(IDOK);
  }
  std::string& text_;
  std::string prompt_;
};
}  // namespace

bool WinInputText(HWND owner, std::string& text, const std::string& prompt) {
  // The box edits a copy, so `text` is left unchanged unless OK is pressed.
  std::string edited = text;
  TInputBox box(edited, prompt);
  if (box.Run(owner) != IDOK) return false;
  text = edited;
  return true;
}
