// TfrmNetPrjEditor: the device number with its check digit, the password, the display name
// (character rule, uniqueness), the login server, the write option and UseGroup of one
// project. The main window creates the editor once and reuses it, so the check boxes that
// are not project fields keep their state between openings.
#include "manager/ui/prj_editor.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "common/config/cfg_file.h"
#include "common/helpers/message_boxes.h"
#include "manager/core/prj_edit.h"

namespace {
// Turns a core std::string into a QString, reading it as UTF-8.
QString Q(const std::string& s) { return QString::fromStdString(s); }

// Puts a caption above its field in the vertical layout. The buddy link lets the caption's
// shortcut move focus to the field.
QLineEdit* AddEdit(QWidget* owner, QVBoxLayout* layout, const char* name, const char* label) {
  auto* l = new QLabel(label, owner);
  auto* e = new QLineEdit(owner);
  e->setObjectName(name);
  l->setBuddy(e);
  layout->addWidget(l);
  layout->addWidget(e);
  return e;
}

QCheckBox* AddCheck(QWidget* owner, QVBoxLayout* layout, const char* name, const char* caption) {
  auto* c = new QCheckBox(caption, owner);
  c->setObjectName(name);
  layout->addWidget(c);
  return c;
}
}  // namespace

// The editor keeps references to the project list and the flags, so both must outlive it.
TfrmNetPrjEditor::TfrmNetPrjEditor(TOpcCfgFile& cfg, TMgrFlags& flags, QWidget* parent)
    : TfrmBaseDlg(parent), cfg_(cfg), flags_(flags) {
  setObjectName("frmNetPrjEditor");
  setWindowTitle("ZEL设备编辑器");
  QVBoxLayout* body = Body();
  edtZEL = AddEdit(this, body, "edtZEL", "设备序号(11位数字)");
  // The device number accepts only digits, at most 11 of them.
  LimitTyping(*edtZEL, 11, true);
  edtPass = AddEdit(this, body, "edtPass", "设备密码");
  LimitTyping(*edtPass, 15);
  ShowAsStars(*edtPass);
  edtDispName = AddEdit(this, body, "edtDispName", "设备显示名(也是OPC的变量组名,整个系统中不可重复)");
  LimitTyping(*edtDispName, 15);

  chkDefServer = AddCheck(this, body, "chkDefServer", "使用系统内置的登录服务器");
  grpCustomServer = new QGroupBox("自定义登录服务器", this);
  grpCustomServer->setObjectName("grpCustomServer");
  auto* grp = new QVBoxLayout(grpCustomServer);
  edtServer = new QLineEdit(grpCustomServer);
  edtServer->setObjectName("edtServer");
  grp->addWidget(edtServer);
  lbServerNote = new QLabel("(服务器地址需要以http或https开头)", grpCustomServer);
  lbServerNote->setObjectName("lbServerNote");
  grp->addWidget(lbServerNote);
  // Starts disabled. UpdateServerGroup enables it only while the built-in server is not chosen.
  grpCustomServer->setEnabled(false);
  body->addWidget(grpCustomServer);

  chkNoRefresh = AddCheck(this, body, "chkNoRefresh", "确认后不自动刷新");
  auto* lbWO = new QLabel("写优化级别:", this);
  cbWO = new QComboBox(this);
  cbWO->setObjectName("cbWO");
  // The item order is the project's write option index. For example, index 1 is the second item.
  cbWO->addItems({"高[默认值] (合并所有的写)", "低 (只合并相同的写)", "无"});
  cbWO->setCurrentIndex(0);
  lbWO->setBuddy(cbWO);
  auto* wo = new QHBoxLayout;
  wo->addWidget(lbWO);
  wo->addWidget(cbWO, 1);
  body->addLayout(wo);
  chkVarGroup = AddCheck(this, body, "chkVarGroup", "使用设备中的变量组当作OPC的下级变量组");
  Body()->addStrut(380);

  connect(chkDefServer, &QCheckBox::toggled, this, [this] { UpdateServerGroup(); });
  // The switch is written to the manager's flags as soon as it is toggled. Closing with Cancel
  // therefore does not undo it.
  connect(chkNoRefresh, &QCheckBox::toggled, this, [this](bool on) { flags_.NoAutoRefresh = on; });
  // The filter watches the device number field for focus loss, so it can suggest a display name.
  edtZEL->installEventFilter(this);
}

void TfrmNetPrjEditor::UpdateServerGroup() { grpCustomServer->setEnabled(!chkDefServer->isChecked()); }

bool TfrmNetPrjEditor::EditProject(TOpcPrj& prj) {
  // The project is updated only on OK. prj_ is cleared afterwards so no pointer to the caller's
  // project outlives the call.
  LoadProject(prj);
  const bool ok = exec() == QDialog::Accepted;
  if (ok) StoreProject();
  prj_ = nullptr;
  return ok;
}

void TfrmNetPrjEditor::LoadProject(TOpcPrj& prj) {
  prj_ = &prj;
  // The editor is reused, so the check box keeps its state between openings. Here the flag is
  // taken from the box, not the other way round.
  flags_.NoAutoRefresh = chkNoRefresh->isChecked();
  const TPrjEditFields f = LoadPrjEdit(cfg_, prj);
  edtServer->setText(Q(f.Server));
  edtZEL->setText(Q(f.Name));
  edtPass->setText(Q(f.Password));
  // A write option outside the list shows no item and is kept as it is on OK.
  cbWO->setCurrentIndex(f.WriteOpt);
  chkDefServer->setChecked(f.DefServer);
  chkVarGroup->setChecked(f.UseGroup);
  // Called explicitly because setChecked emits no toggled when the box already had that state.
  UpdateServerGroup();
  edtDispName->setText(Q(f.DispName));
}

TPrjEditFields TfrmNetPrjEditor::Fields() const {
  TPrjEditFields f;
  f.Name = edtZEL->text().toStdString();
  f.Password = edtPass->text().toStdString();
  f.DispName = edtDispName->text().toStdString();
  f.Server = edtServer->text().toStdString();
  f.DefServer = chkDefServer->isChecked();
  // QComboBox::currentIndex is -1 when no item is selected.
  f.WriteOpt = cbWO->currentIndex();
  f.UseGroup = chkVarGroup->isChecked();
  return f;
}

void TfrmNetPrjEditor::StoreProject() {
  if (!prj_) return;
  // With the built-in server chosen, the custom address is cleared before storing, so Fields()
  // carries an empty server.
  if (chkDefServer->isChecked()) edtServer->clear();
  StorePrjEdit(*prj_, Fields());
}

void TfrmNetPrjEditor::OkClicked() {
  // Focus is parked on the device number first. A failing check focuses the display name instead
  // only when the check names that field.
  edtZEL->setFocus();
  // The project being edited goes to the check together with the list it is compared against.
  const TPrjEditCheck check = CheckPrjEdit(cfg_, prj_, Fields(), flags_);
  if (check.Message.empty()) {
    accept();
    return;
  }
  if (check.Focus == TPrjEditFocus::DispName) edtDispName->setFocus();
  ErrorBox(check.Message);
}

void TfrmNetPrjEditor::showEvent(QShowEvent* event) {
  TfrmBaseDlg::showEvent(event);
  // Every showing starts with the device number field focused, after the base class has done its
  // part.
  edtZEL->setFocus();
}

bool TfrmNetPrjEditor::eventFilter(QObject* watched, QEvent* event) {
  // When the device number loses focus with text in it and the display name is still empty, "ZEL"
  // is filled in as a starting name. The event is passed on, not consumed.
  if (watched == edtZEL && event->type() == QEvent::FocusOut && edtDispName->text().isEmpty() &&
      !edtZEL->text().isEmpty())
    edtDispName->setText("ZEL");
  return TfrmBaseDlg::eventFilter(watched, event);
}
