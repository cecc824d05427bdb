// The Modbus window's display (`TfrmModbusTCP`, window part): the group box in the main
// window's right panel with the start or failure text, the request counters refreshed
// every 2 s, "计数器清零" and "导出变量地址表". The logic is TfrmModbusTCP in server/modbus.
#pragma once
#include <QGroupBox>
#include <QTimer>
#include <functional>

class QLabel;
class QPushButton;
class TfrmModbusTCP;

// The export's file name for the save dialog's chosen filter: the filter's ending, put in
// place of the other type's ending or added when the name has none of them.
QString ExportFileName(const QString& typed, const QString& filter);

class TModbusPanel : public QGroupBox {
  Q_OBJECT
 public:
  TModbusPanel(TfrmModbusTCP& modbus, QWidget* parent = nullptr);
  void RefreshCounters();
  // Writes the address table to `fileName` and opens it (OpenFile); a failure is shown
  // in an error box with its reason.
  bool ExportTo(const QString& fileName, bool open);
  // The desktop's handler for the exported file; tests replace it.
  std::function<void(const QString& fileName)> OpenFile;

  QLabel* st1;
  QLabel* stRW;
  QPushButton* btnClear;
  QPushButton* btnExport;
  QTimer Timer1;

 private:
  void AskExport();
  TfrmModbusTCP& modbus_;
};
