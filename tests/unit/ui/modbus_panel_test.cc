// The Modbus window's display: start text, counters and their clearing, and the export
// through the real save dialog: the chosen filter decides the file's ending and format,
// and a failed write says why.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "common/helpers/message_boxes.h"
#include "common/platform/paths.h"
#include "server/modbus/modbus_export.h"
#include "server/modbus/modbus_window.h"
#include "server/runtime/zel_main.h"
#include "server/ui/modbus_form.h"
#include "tests/common/free_port.h"
#include "tests/common/test_env.h"
#include "tests/unit/ui/offscreen_app.h"

namespace {
struct TRecordedErrors : TMessageBoxes {
  std::vector<std::string> errors;
  void Info(const std::string&, const std::string&) override {}
  void Error(const std::string& text, const std::string&) override { errors.push_back(text); }
  bool AskText(const std::string&, const std::string&, std::string&) override { return false; }
  bool AskYesNo(const std::string&, const std::string&) override { return false; }
};

class ModbusPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureOffscreenApp();
    auto p = main_.NewPrj();
    p->Name = "12345678901";
    p->DispName = "Pump1";
    p->DevName = "Dev";
    p->Vars = {{"Temp", "", 3, 0}, {"Run", "", 1, 1}};
    main_.Prjs.push_back(std::move(p));
    options_.Bind = "127.0.0.1";
    port_ = FreePort();
    ASSERT_TRUE(modbus_.Create(port_, false, options_));
    auto owned = std::make_unique<TRecordedErrors>();
    boxes_ = owned.get();
    previous_ = SetMessageBoxes(std::move(owned));
  }
  void TearDown() override { SetMessageBoxes(std::move(previous_)); }
  std::vector<const TOpcPrj*> Prjs() { return {main_.Prjs[0].get()}; }

  TTempDir dir_;
  TZelMain main_;
  TfrmModbusTCP modbus_{main_, [](std::function<void()> t) { t(); }};
  TModbusOptions options_;
  int port_ = 0;
  TRecordedErrors* boxes_ = nullptr;
  std::unique_ptr<TMessageBoxes> previous_;
};
}  // namespace

TEST_F(ModbusPanelTest, ShowsStartAndCounters) {
  TModbusPanel panel(modbus_);
  EXPECT_EQ(panel.title().toStdString(), "Modbus TCP Server");
  EXPECT_EQ(panel.st1->text().toStdString(), "服务器成功启动,端口:" + std::to_string(port_));
  modbus_.Counters.ModbusReadCount = 7;
  modbus_.Counters.ModbusWriteErrorCount = 2;
  panel.RefreshCounters();
  EXPECT_EQ(panel.stRW->text().toStdString(), "读:7,写:0\n读错误:0,写错误2");
  panel.btnClear->click();
  EXPECT_EQ(panel.stRW->text().toStdString(), "读:0,写:0\n读错误:0,写错误0");
}

// "导出变量地址表" through the save dialog: the name typed, the filter chosen, the file
// written (its whole content in the chosen format) and opened.
TEST_F(ModbusPanelTest, ExportTakesTheChosenFiltersEndingAndFormat) {
  const struct {
    const char* typed;
    const char* filter;
    const char* written;
    bool csv;
  } cases[] = {
      {"table", "CSV文件(*.csv)", "table.csv", true},
      {"table.htm", "CSV文件(*.csv)", "table.csv", true},
      {"T.CSV", "CSV文件(*.csv)", "T.CSV", true},
      {"table", "网页文件(*.htm)", "table.htm", false},
      {"table.csv", "网页文件(*.htm)", "table.htm", false},
      {"page.html", "网页文件(*.htm)", "page.html", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.typed) + " / " + c.filter);
    TTempDir out;
    TModbusPanel panel(modbus_);
    std::vector<std::string> opened;
    panel.OpenFile = [&](const QString& f) { opened.push_back(f.toStdString()); };
    std::vector<std::string> filters;
    int sightings = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* dlg = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      // Acted on at the second sighting: the dialog's own queued set-up has run by then.
      if (!dlg || ++sightings < 2) return;
      for (const QString& f : dlg->nameFilters()) filters.push_back(f.toStdString());
      dlg->selectNameFilter(QString::fromUtf8(c.filter));
      dlg->setDirectory(QString::fromStdString(out.path()));
      auto* name = dlg->findChild<QLineEdit*>("fileNameEdit");
      ASSERT_NE(name, nullptr);
      name->setText(QString::fromUtf8(c.typed));  // as typed into the name field
      static_cast<QDialog*>(dlg)->accept();  // QFileDialog::accept, as the save button
    });
    poll.start(20);
    panel.btnExport->click();
    poll.stop();
    EXPECT_EQ(filters, (std::vector<std::string>{"网页文件(*.htm)", "CSV文件(*.csv)"}));
    const std::string file = out / c.written;
    EXPECT_EQ(opened, std::vector<std::string>{file});
    std::string bytes;
    ASSERT_TRUE(ReadFileBytes(file, bytes));
    EXPECT_EQ(bytes, c.csv ? ModbusTableCsv(Prjs()) : ModbusTableHtml(Prjs()));
    if (c.csv) EXPECT_EQ(bytes.substr(0, bytes.find('\n') + 1), "地址,数据类型,变量,设备显示名,设备序号,变量完整名称\r\n");
    else EXPECT_EQ(bytes.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_TRUE(boxes_->errors.empty());
  }
}

TEST_F(ModbusPanelTest, AFailedExportSaysWhy) {
  TModbusPanel panel(modbus_);
  bool opened = false;
  panel.OpenFile = [&](const QString&) { opened = true; };
  const std::string file = dir_ / "missing/table.csv";
  EXPECT_FALSE(panel.ExportTo(QString::fromStdString(file), true));
  EXPECT_EQ(boxes_->errors, std::vector<std::string>{"导出变量地址表失败:\n" + file + "\nNo such file or directory"});
  EXPECT_FALSE(opened);
}
