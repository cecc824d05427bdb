// The small Win32 toolkit of the manager's windows: modal dialogs laid out in code (in
// dialog units, so they follow the system font and DPI), the base dialog's two buttons,
// control texts in UTF-8, and the message boxes of the programs as real Windows boxes.
// Main thread only.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "common/helpers/message_boxes.h"

// The dialogs' typeface: present on every Chinese Windows, and replaced by a CJK font
// under Wine by the prefix's font replacements.
inline constexpr const wchar_t* kDialogFont = L"Microsoft YaHei";
inline constexpr int kDialogFontPt = 9;

std::wstring W(const std::string& utf8);
std::string U8(const std::wstring& wide);
std::string ControlText(HWND dlg, int id);
void SetControlText(HWND dlg, int id, const std::string& utf8);
bool Checked(HWND dlg, int id);
void SetChecked(HWND dlg, int id, bool on);
void ShowControl(HWND dlg, int id, bool visible);
void EnableControl(HWND dlg, int id, bool enabled);
void FocusControl(HWND dlg, int id);

// One control of a dialog: its window class, text, style bits and place in dialog units.
struct TCtl {
  const wchar_t* Class;
  std::string Text;
  DWORD Style;
  int Id;
  int X, Y, Cx, Cy;
};
// Helpers for the common kinds.
TCtl Label(int id, const std::string& text, int x, int y, int cx, int cy = 10);
TCtl Edit(int id, int x, int y, int cx, DWORD extra = 0);
TCtl Check(int id, const std::string& text, int x, int y, int cx);
TCtl Group(int id, const std::string& text, int x, int y, int cx, int cy);
TCtl Button(int id, const std::string& text, int x, int y, int cx, DWORD extra = 0);

// A modal dialog built in code. The derived dialog lists its controls and reacts to
// their commands; "确认" (IDOK, the default button) calls OkClicked, "取消" (IDCANCEL)
// and the close box end it with IDCANCEL. Centred on the screen.
class TWinDialog {
 public:
  TWinDialog(std::string caption, int cx, int cy) : caption_(std::move(caption)), cx_(cx), cy_(cy) {}
  virtual ~TWinDialog() = default;
  TWinDialog(const TWinDialog&) = delete;
  TWinDialog& operator=(const TWinDialog&) = delete;

  // Runs the dialog; IDOK or IDCANCEL.
  INT_PTR Run(HWND owner);
  HWND Hwnd() const { return hwnd_; }

 protected:
  virtual std::vector<TCtl> Controls() = 0;
  virtual void Loaded() {}  // the controls exist: fill them
  virtual void OkClicked() { End(IDOK); }
  virtual void Command(int /*id*/, int /*code*/) {}
  void End(INT_PTR result) { EndDialog(hwnd_, result); }
  bool ShowCancel = true;

 private:
  static INT_PTR CALLBACK Proc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
  void Create();

  std::string caption_;
  int cx_, cy_;
  HWND hwnd_ = nullptr;
};

// The boxes of the program on the window that is active (or none): MessageBoxW with the
// application title on information boxes, and the input box for AskText.
class TWinBoxes : public TMessageBoxes {
 public:
  void Info(const std::string& text, const std::string& caption) override;
  void Error(const std::string& text, const std::string& caption) override;
  bool AskText(const std::string& prompt, const std::string& caption, std::string& value) override;
  bool AskYesNo(const std::string& text, const std::string& caption) override;
};

// The input box: `prompt` above an edit holding `text`; on OK the edit's text replaces
// `text` and the result is true.
[[nodiscard]] bool WinInputText(HWND owner, std::string& text, const std::string& prompt);
