// TfrmOpcUA: whether the server offers OPC UA, its port, the close password, the folder
// prefix of display names, the OPC UA user, start at logon, and a new certificate. OK
// writes the [OPCUA] section of config.ini at once; the main window then stops the
// server, which starts again with the new settings.
#include "manager/ui/opcua_dlg.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/cert/self_cert.h"
#include "common/helpers/message_boxes.h"
#include "common/platform/text.h"
#include "manager/core/mgr_startup.h"
#include "manager/core/opcua_form.h"

namespace {
// Turns a std::string from the core into a QString; QString::fromStdString reads the bytes as
// UTF-8.
QString Q(const std::string& s) { return QString::fromStdString(s); }

// Sets the object name to the one the header lists, so tests can locate the box by name with
// findChild.
QCheckBox* NewCheck(QWidget* owner, const char* name, const char* caption) {
  auto* c = new QCheckBox(caption, owner);
  c->setObjectName(name);
  return c;
}

// The length limit and the digits-only switch go to LimitTyping, so each caller states its limit
// on the line that creates the field.
QLineEdit* NewEdit(QWidget* owner, const char* name, int maxUnits, bool digitsOnly) {
  auto* e = new QLineEdit(owner);
  e->setObjectName(name);
  LimitTyping(*e, maxUnits, digitsOnly);
  return e;
}

// A caption with a short number field after it.
void AddShortRow(QVBoxLayout* layout, QWidget* caption, QLineEdit* edit) {
  // The trailing stretch keeps the caption and the field together at the left. Without it the
  // layout would spread them across the row.
  edit->setMaximumWidth(90);
  auto* row = new QHBoxLayout;
  row->addWidget(caption);
  row->addWidget(edit);
  row->addStretch(1);
  layout->addLayout(row);
}

}  // namespace

// Each widget is parented to the group box it sits in. Hiding grpUA or grpUserPass therefore hides
// everything inside it.
TfrmOpcUA::TfrmOpcUA(QWidget* parent) : TfrmBaseDlg(parent) {
  setObjectName("frmOpcUA");
  setWindowTitle("OPCUA 服务器设置");
  QVBoxLayout* body = Body();
  chkEnable = NewCheck(this, "chkEnable", "启用OPCUA服务器");
  body->addWidget(chkEnable);

  grpUA = new QGroupBox(this);
  grpUA->setObjectName("grpUA");
  auto* ua = new QVBoxLayout(grpUA);
  auto* lbPort = new QLabel("网络端口(TCP,默认4866)", grpUA);
  // Five digits are enough for any TCP port number. The range itself is checked when the user
  // confirms.
  edtPort = NewEdit(grpUA, "edtPort", 5, true);
  lbPort->setBuddy(edtPort);
  AddShortRow(ua, lbPort, edtPort);
  chkAutoStart = NewCheck(grpUA, "chkAutoStart", "开机自启动");
  ua->addWidget(chkAutoStart);
  chkKeepUARun = NewCheck(grpUA, "chkKeepUARun", "始终保持OPCUA服务器运行");
  // The 20-pixel indent shows "keep running" as belonging to autostart. ShowForm and
  // ApplyAutoStart enable it only while autostart is on.
  auto* keepRow = new QHBoxLayout;
  keepRow->addSpacing(20);
  keepRow->addWidget(chkKeepUARun);
  ua->addLayout(keepRow);
  chkClosePass = NewCheck(grpUA, "chkClosePass", "关闭服务器需要输入密码:");
  edtPass = NewEdit(grpUA, "edtPass", 8, true);
  // This default is only the text until LoadSettings replaces it with the stored close password.
  edtPass->setText(kDefaultClosePass);
  AddShortRow(ua, chkClosePass, edtPass);
  chkDispAddFolder = NewCheck(grpUA, "chkDispAddFolder", "给变量显示名添加文件夹前缀");
  ua->addWidget(chkDispAddFolder);
  chkUserPass = NewCheck(grpUA, "chkUserPass", "启用OPCUA用户名/密码");
  ua->addWidget(chkUserPass);
  grpUserPass = new QGroupBox(grpUA);
  grpUserPass->setObjectName("grpUserPass");
  auto* up = new QGridLayout(grpUserPass);
  edtUAUser = NewEdit(grpUserPass, "edtUAUser", 100, false);
  edtUAPass = NewEdit(grpUserPass, "edtUAPass", 100, false);
  ShowAsStars(*edtUAPass);
  chkPassShow = NewCheck(grpUserPass, "chkPassShow", "显示");
  auto* lbUser = new QLabel("用户名", grpUserPass);
  auto* lbPass = new QLabel("密码", grpUserPass);
  lbUser->setBuddy(edtUAUser);
  lbPass->setBuddy(edtUAPass);
  up->addWidget(lbUser, 0, 0);
  up->addWidget(edtUAUser, 0, 1);
  up->addWidget(lbPass, 1, 0);
  up->addWidget(edtUAPass, 1, 1);
  up->addWidget(chkPassShow, 1, 2);
  ua->addWidget(grpUserPass);
  body->addWidget(grpUA);

  btnGenCert = new QPushButton("重新生成SSL证书", this);
  btnGenCert->setObjectName("btnGenCert");
  auto* certRow = new QHBoxLayout;
  certRow->addWidget(btnGenCert);
  certRow->addStretch(1);
  body->addLayout(certRow);
  lbTrustNote = new QLabel(
      "客户端证书：被拒绝的证书存于数据目录的 cert/rejected，"
      "移入 cert/trust 后即被信任（无需重启）。",
      this);
  lbTrustNote->setObjectName("lbTrustNote");
  lbTrustNote->setWordWrap(true);
  body->addWidget(lbTrustNote);
  // On a vertical layout a strut sets the minimum width, here 460 pixels.
  Body()->addStrut(460);

  // The enable and user/password boxes only show or hide their groups. The close-password and
  // autostart boxes go through the core rules, which may change other fields as well.
  connect(chkEnable, &QCheckBox::toggled, grpUA, &QWidget::setVisible);
  connect(chkClosePass, &QCheckBox::toggled, this, [this] { ApplyClosePass(); });
  connect(chkAutoStart, &QCheckBox::toggled, this, [this] { ApplyAutoStart(); });
  connect(chkUserPass, &QCheckBox::toggled, grpUserPass, &QWidget::setVisible);
  connect(chkPassShow, &QCheckBox::toggled, this, [this](bool on) {
    edtUAPass->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password);
  });
  connect(btnGenCert, &QPushButton::clicked, this, [this] { GenerateCertificate(); });
}

TOpcUaForm TfrmOpcUA::Form() const {
  TOpcUaForm f;
  f.Enable = chkEnable->isChecked();
  f.Port = edtPort->text().toStdString();
  f.AutoStart = chkAutoStart->isChecked();
  f.KeepUARun = chkKeepUARun->isChecked();
  f.ClosePassOn = chkClosePass->isChecked();
  f.ClosePass = edtPass->text().toStdString();
  f.DispAddFolder = chkDispAddFolder->isChecked();
  f.UserPassOn = chkUserPass->isChecked();
  f.User = edtUAUser->text().toStdString();
  f.Pass = edtUAPass->text().toStdString();
  return f;
}

// setChecked emits toggled only when the state changes. A box already in the wanted state
// therefore runs no slot, which is why the visibility and enabled state are set explicitly at the
// end. When a box does change, its slot reads the controls through Form(), so the fields set
// before that box are the ones it sees.
void TfrmOpcUA::ShowForm(const TOpcUaForm& f) {
  chkAutoStart->setChecked(f.AutoStart);
  chkKeepUARun->setChecked(f.KeepUARun);
  edtPort->setText(Q(f.Port));
  chkEnable->setChecked(f.Enable);
  chkDispAddFolder->setChecked(f.DispAddFolder);
  edtPass->setText(Q(f.ClosePass));
  chkClosePass->setChecked(f.ClosePassOn);
  edtPass->setVisible(f.ClosePassOn);
  grpUA->setVisible(f.Enable);
  chkKeepUARun->setEnabled(f.AutoStart);
  edtUAPass->setText(Q(f.Pass));
  edtUAUser->setText(Q(f.User));
  chkUserPass->setChecked(f.UserPassOn);
  grpUserPass->setVisible(f.UserPassOn);
}

void TfrmOpcUA::ApplyClosePass() {
  // The member function shadows the core rule, so the global scope operator is needed to call the
  // free function. The result is then shown again, because the rule may change both the switch and
  // the password.
  TOpcUaForm f = Form();
  ::ApplyClosePass(f);
  edtPass->setVisible(f.ClosePassOn);
  edtPass->setText(Q(f.ClosePass));
}

void TfrmOpcUA::ApplyAutoStart() {
  // Reflects the rule's result. "Keep running" is enabled only while autostart is on, and its
  // check mark is whatever the rule left.
  TOpcUaForm f = Form();
  ::ApplyAutoStart(f);
  chkKeepUARun->setEnabled(f.AutoStart);
  chkKeepUARun->setChecked(f.KeepUARun);
}

bool TfrmOpcUA::EditOpcUa() {
  // Settings are reloaded at every opening, so a reused dialog never shows values from an earlier,
  // cancelled edit.
  LoadSettings();
  return exec() == QDialog::Accepted;
}

void TfrmOpcUA::LoadSettings() {
  // LoadOpcUaForm also records in autoStartFound_ whether the server's Run value was present.
  // OkClicked later compares against that record.
  ShowForm(LoadOpcUaForm(autoStartFound_));
  // The password starts hidden at each opening. The echo mode is set directly as well, because
  // setChecked(false) on an unchecked box emits nothing.
  chkPassShow->setChecked(false);
  edtUAPass->setEchoMode(QLineEdit::Password);
}

void TfrmOpcUA::OkClicked() {
  TOpcUaForm f = Form();
  // The controls are redrawn from f after the confirmation. Focus goes to the field named by the
  // check, and any message is shown. Only Ok or Cancel closes the dialog; any other outcome keeps
  // it open for correction.
  const TOpcUaConfirm r = ConfirmOpcUaForm(f, autoStartFound_);
  ShowForm(f);
  if (r.Focus == TOpcUaFocus::Port) edtPort->setFocus();
  if (r.Focus == TOpcUaFocus::ClosePass) edtPass->setFocus();
  if (!r.Message.empty()) ErrorBox(r.Message);
  if (r.Outcome == TOpcUaOutcome::Ok) accept();
  else if (r.Outcome == TOpcUaOutcome::Cancel) reject();
}

void TfrmOpcUA::GenerateCertificate() {
  // An empty result means the certificate was made; otherwise the string is the error text to
  // show.
  const std::string result = MakeSelfCertificate();
  if (result.empty()) InfoBox("证书成功生成");
  else ErrorBox(result);
}
