/*
 * Shows the Modbus logic object's state as child controls of the main window. The constructor
 * creates a group box, the start text, the counter text and two buttons. Later calls find these
 * controls again by id with GetDlgItem rather than keeping their handles. The main window forwards
 * its commands to Command and its layout to Place. Export asks for a file name, lets the logic
 * object write the file, then opens it or shows the reason it failed.
 */
#include "server/shell/win32_modbus_panel.h"

#include <commdlg.h>
#include <shellapi.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/helpers/message_boxes.h"
#include "common/platform/win_text.h"
#include "server/core/window_texts.h"
#include "server/modbus/modbus_export.h"
#include "server/modbus/modbus_window.h"
#include "server/shell/win32_ids.h"

TWin32ModbusPanel::TWin32ModbusPanel(TfrmModbusTCP& modbus, HWND parent, HFONT font)
    : modbus_(modbus), parent_(parent) {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  auto make = [&](const std::string& text, DWORD style, int id) {
    // The group box and the two buttons are BUTTON controls; the start and counter texts are
    // STATIC.
    HWND c = CreateWindowExW(0, id == kIdModbusClear || id == kIdModbusExport || id == kIdModbusGroup ? L"BUTTON"
                                                                                                       : L"STATIC",
                             WideText(text).c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, parent,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), inst, nullptr);
    SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  };
  make(kTextModbusGroup, BS_GROUPBOX, kIdModbusGroup);
  make(modbus.StartText, SS_LEFT, kIdModbusStart);
  make("", SS_LEFT, kIdModbusCounters);
  make(kTextClearCounters, BS_PUSHBUTTON | WS_TABSTOP, kIdModbusClear);
  make(kTextExportTable, BS_PUSHBUTTON | WS_TABSTOP, kIdModbusExport);
  // The counters are filled in at once, so the text is not empty until the first refresh.
  RefreshCounters();
}

TWin32ModbusPanel::~TWin32ModbusPanel() {
  // The controls are found by id because no handles are kept; an id with no control gives null and
  // is skipped.
  for (int id : {kIdModbusGroup, kIdModbusStart, kIdModbusCounters, kIdModbusClear, kIdModbusExport})
    if (HWND c = GetDlgItem(parent_, id)) DestroyWindow(c);
}

void TWin32ModbusPanel::Place(int x, int y, int w, int h) {
  auto place = [&](int id, int cx, int cy, int cw, int ch) {
    MoveWindow(GetDlgItem(parent_, id), cx, cy, cw, ch, TRUE);
  };
  place(kIdModbusGroup, x, y, w, h);
  // Example with w 200 and h 300: inner is 184. The start text spans y+22 to y+76 and the counters
  // y+80 to y+120. Clear sits at y+230 and Export at y+264, both 28 high.
  const int inner = w - 16;
  place(kIdModbusStart, x + 8, y + 22, inner, 54);
  place(kIdModbusCounters, x + 8, y + 80, inner, 40);
  place(kIdModbusExport, x + 8, y + h - 36, inner, 28);
  place(kIdModbusClear, x + 8, y + h - 70, inner, 28);
}

void TWin32ModbusPanel::RefreshCounters() {
  SetDlgItemTextW(parent_, kIdModbusCounters, WideText(modbus_.CounterText()).c_str());
}

bool TWin32ModbusPanel::Command(int id) {
  if (id == kIdModbusClear) {
    modbus_.ClearCounters();
    RefreshCounters();
    return true;
  }
  if (id == kIdModbusExport) {
    AskExport();
    return true;
  }
  return false;
}

void TWin32ModbusPanel::AskExport() {
  // Each filter is a display text and a pattern, each ended by a NUL, and an extra NUL ends the
  // list. Filter index 1 is therefore .htm and index 2 is .csv.
  std::wstring filter = WideText(kModbusExportHtmFilter) + L'\0' + L"*.htm" + L'\0' + WideText(kModbusExportCsvFilter) +
                        L'\0' + L"*.csv" + L'\0' + L'\0';
  // The buffer is counted in wide characters, as nMaxFile expects, and starts with the default
  // name, which the dialog shows.
  std::vector<wchar_t> file(MAX_PATH * 4, L'\0');
  const std::wstring initial = WideText(kModbusExportDefaultName);
  std::copy(initial.begin(), initial.end(), file.begin());
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = parent_;
  ofn.lpstrFilter = filter.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = DWORD(file.size());
  // No default ending: the dialog would add ".htm" whatever filter is chosen; the
  // ending comes from the chosen filter below.
  ofn.Flags = OFN_EXPLORER | OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
  if (!GetSaveFileNameW(&ofn)) return;
  (void)ExportTo(ModbusExportFileName(NarrowText(file.data()), ofn.nFilterIndex == 2), true);
}

bool TWin32ModbusPanel::ExportTo(const std::string& fileName, bool open) {
  // errno is cleared so that a failure which sets no errno shows kTextWriteError rather than a
  // reason left over from an earlier call.
  errno = 0;
  if (!modbus_.Export(fileName)) {
    const int err = errno;
    ErrorBox(std::string(kTextExportFailed) + "\n" + fileName + "\n" + (err ? std::strerror(err) : kTextWriteError));
    return false;
  }
  if (open) ShellExecuteW(parent_, L"open", WideText(fileName).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  return true;
}
