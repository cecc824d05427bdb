/*
 * Shows the Modbus window's counters and buttons inside a group box and writes the address table
 * to a file the user picks. The constructor builds a column of two labels and two buttons and
 * starts a timer that reloads the counter text from the shared `TfrmModbusTCP` on each tick.
 * Clearing and exporting both go through that same object. Export runs in order: the save dialog,
 * then `ExportFileName` picks the ending from the chosen filter, then `ExportTo` writes the file
 * and opens it.
 */
#include "server/ui/modbus_form.h"

#include <cerrno>
#include <cstring>

#include <QDesktopServices>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "common/helpers/message_boxes.h"
#include "common/qtui/qt_boxes.h"
#include "server/core/window_texts.h"
#include "server/modbus/modbus_export.h"
#include "server/modbus/modbus_window.h"

// A filter counts as CSV only when its text contains "*.csv". Any other filter, the HTML one
// included, is passed as false.
QString ExportFileName(const QString& typed, const QString& filter) {
  return QString::fromStdString(ModbusExportFileName(typed.toStdString(), filter.contains("*.csv")));
}

// The closing `RefreshCounters` call fills the counter label at once, instead of leaving it empty
// until the first timer tick, `kModbusCounterMs` later.
TModbusPanel::TModbusPanel(TfrmModbusTCP& modbus, QWidget* parent)
    : QGroupBox(kTextModbusGroup, parent), modbus_(modbus) {
  setObjectName("TfrmModbusTCP");
  setWindowTitle(kTextModbusCaption);
  st1 = new QLabel(QString::fromStdString(modbus.StartText), this);
  st1->setWordWrap(true);
  stRW = new QLabel(this);
  btnClear = new QPushButton(QString::fromUtf8(kTextClearCounters), this);
  btnExport = new QPushButton(QString::fromUtf8(kTextExportTable), this);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(6, 4, 6, 6);
  col->setSpacing(4);
  col->addWidget(st1);
  col->addWidget(stRW);
  col->addStretch(1);
  col->addWidget(btnClear);
  col->addWidget(btnExport);
  // The label is refreshed right after clearing so the zeroed counters show now, not on the next
  // tick.
  connect(btnClear, &QPushButton::clicked, this, [this] {
    modbus_.ClearCounters();
    RefreshCounters();
  });
  connect(btnExport, &QPushButton::clicked, this, [this] { AskExport(); });
  Timer1.setInterval(kModbusCounterMs);
  connect(&Timer1, &QTimer::timeout, this, [this] { RefreshCounters(); });
  Timer1.start();
  RefreshCounters();
}

void TModbusPanel::RefreshCounters() { stRW->setText(QString::fromStdString(modbus_.CounterText())); }

void TModbusPanel::AskExport() {
  QFileDialog dlg(this);
  dlg.setAcceptMode(QFileDialog::AcceptSave);
  // No default suffix: Qt would add ".htm" whatever filter is chosen; the ending comes
  // from the chosen filter below.
  dlg.setNameFilters({QString::fromUtf8(kModbusExportHtmFilter), QString::fromUtf8(kModbusExportCsvFilter)});
  dlg.selectFile(QString::fromUtf8(kModbusExportDefaultName));
  PrepareFileDialog(dlg);
  // A cancelled dialog, or one that returns no file, ends here without writing anything.
  if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return;
  (void)ExportTo(ExportFileName(dlg.selectedFiles().first(), dlg.selectedNameFilter()), true);
}

bool TModbusPanel::ExportTo(const QString& fileName, bool open) {
  // `errno` is zeroed so a value left by some earlier call is not reported as this failure. When
  // `Export` fails without setting it, the box shows `kTextWriteError` instead.
  errno = 0;
  if (!modbus_.Export(fileName.toStdString())) {
    const int err = errno;
    ErrorBox(std::string(kTextExportFailed) + "\n" + fileName.toStdString() + "\n" + (err ? std::strerror(err) : kTextWriteError));
    return false;
  }
  if (open) {
    // A set `OpenFile` hook takes the place of the desktop's default handler.
    if (OpenFile) OpenFile(fileName);
    else QDesktopServices::openUrl(QUrl::fromLocalFile(fileName));
  }
  return true;
}
