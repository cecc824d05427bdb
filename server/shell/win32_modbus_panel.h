// The Modbus window's display on Win32 (`TfrmModbusTCP`, window part): the group box in
// the main window's right panel with the start or failure text, the request counters
// (refreshed by the main window's 2 s timer), "计数器清零" and "导出变量地址表". The logic
// is TfrmModbusTCP in server/modbus. Main thread only.
#pragma once
#include <windows.h>

#include <string>

class TfrmModbusTCP;

class TWin32ModbusPanel {
 public:
  // The controls are children of `parent` (the main window), which forwards their commands.
  TWin32ModbusPanel(TfrmModbusTCP& modbus, HWND parent, HFONT font);
  ~TWin32ModbusPanel();
  TWin32ModbusPanel(const TWin32ModbusPanel&) = delete;
  TWin32ModbusPanel& operator=(const TWin32ModbusPanel&) = delete;

  void Place(int x, int y, int w, int h);
  void RefreshCounters();
  // A command of the main window; true when it was one of the panel's buttons.
  bool Command(int id);
  // Writes the address table to `fileName` (UTF-8) and opens it with the shell; a failure
  // is shown in an error box with its reason.
  bool ExportTo(const std::string& fileName, bool open);

 private:
  void AskExport();
  TfrmModbusTCP& modbus_;
  HWND parent_;
};
