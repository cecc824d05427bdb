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
#include "server/modbus/modbus_window.h"

namespace {
const char* const kHtmFilter = "网页文件(*.htm)";
const char* const kCsvFilter = "CSV文件(*.csv)";
}  // namespace

QString ExportFileName(const QString& typed, const QString& filter) {
  const QString ending = filter.contains("*.csv") ? ".csv" : ".htm";
  if (typed.endsWith(ending, Qt::CaseInsensitive) || (ending == ".htm" && typed.endsWith(".html", Qt::CaseInsensitive)))
    return typed;
  for (const char* other : {".htm", ".html", ".csv"})
    if (typed.endsWith(QString::fromLatin1(other), Qt::CaseInsensitive))
      return typed.left(typed.size() - int(std::strlen(other))) + ending;
  return typed + ending;
}

TModbusPanel::TModbusPanel(TfrmModbusTCP& modbus, QWidget* parent)
    : QGroupBox("Modbus TCP Server", parent), modbus_(modbus) {
  setObjectName("TfrmModbusTCP");
  setWindowTitle("ZEL Modbus TCP Server");
  st1 = new QLabel(QString::fromStdString(modbus.StartText), this);
  st1->setWordWrap(true);
  stRW = new QLabel(this);
  btnClear = new QPushButton(QString::fromUtf8("计数器清零"), this);
  btnExport = new QPushButton(QString::fromUtf8("导出变量地址表"), this);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(6, 4, 6, 6);
  col->setSpacing(4);
  col->addWidget(st1);
  col->addWidget(stRW);
  col->addStretch(1);
  col->addWidget(btnClear);
  col->addWidget(btnExport);
  connect(btnClear, &QPushButton::clicked, this, [this] {
    modbus_.ClearCounters();
    RefreshCounters();
  });
  connect(btnExport, &QPushButton::clicked, this, [this] { AskExport(); });
  Timer1.setInterval(2000);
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
  dlg.setNameFilters({QString::fromUtf8(kHtmFilter), QString::fromUtf8(kCsvFilter)});
  dlg.selectFile(QString::fromUtf8("ModbusTCP变量地址表"));
  PrepareFileDialog(dlg);
  if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return;
  (void)ExportTo(ExportFileName(dlg.selectedFiles().first(), dlg.selectedNameFilter()), true);
}

bool TModbusPanel::ExportTo(const QString& fileName, bool open) {
  errno = 0;
  if (!modbus_.Export(fileName.toStdString())) {
    const int err = errno;
    ErrorBox("导出变量地址表失败:\n" + fileName.toStdString() + "\n" + (err ? std::strerror(err) : "写入错误"));
    return false;
  }
  if (open) {
    if (OpenFile) OpenFile(fileName);
    else QDesktopServices::openUrl(QUrl::fromLocalFile(fileName));
  }
  return true;
}
