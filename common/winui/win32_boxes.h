// The common message boxes as real Windows boxes (MessageBoxW) and the one-line input
// dialog, built in code; plus the CJK font of the server's windows. Windows build only.
#pragma once
#include <windows.h>

#include <string>

#include "common/helpers/message_boxes.h"

// SimSun where installed, else another font of the GB2312 character set. `points` at the
// screen's resolution; the caller owns the font (DeleteObject).
HFONT CreateWindowFont(int points, bool bold = false);

// The modal input dialog ("确定"/"取消"); `masked` hides the typed text. True when
// confirmed, with the text in `value`. Its edit and buttons keep the ids below, so a
// test can fill and answer it through messages.
inline constexpr int kInputEditId = 100;
bool AskTextDialog(HWND owner, const std::string& caption, const std::string& prompt, std::string& value,
                   bool masked);

// Every box belongs to the thread's active window (then it stays in front of the modal
// window that raised it), or is task-modal when none is active (the main window may be
// in the tray).
class TWin32Boxes : public TMessageBoxes {
 public:
  void Info(const std::string& text, const std::string& caption) override;
  void Error(const std::string& text, const std::string& caption) override;
  bool AskText(const std::string& prompt, const std::string& caption, std::string& value) override;
  bool AskYesNo(const std::string& text, const std::string& caption) override;
};
