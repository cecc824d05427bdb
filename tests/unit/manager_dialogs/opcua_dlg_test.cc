// The OPC UA settings dialog on the offscreen platform: what it shows for the settings
// and the autostart entries, the rules of its check boxes, and what "确认" writes to
// config.ini, the Run values and the desktop's autostart entries.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>

#include "common/cert/self_cert.h"
#include "common/config/app_paths.h"
#include "common/platform/ini_file.h"
#include "common/platform/paths.h"
#include "common/platform/registry.h"
#include "common/settings/sys_config.h"
#include "manager/core/autostart.h"
#include "manager/ui/opcua_dlg.h"
#include "tests/common/test_env.h"
#include "tests/unit/manager_dialogs/dlg_fixture.h"

namespace {
// The protected steps are called directly: LoadSettings is the opening, OkClicked "确认".
struct TTestOpcUA : TfrmOpcUA {
  using TfrmOpcUA::LoadSettings;
  using TfrmOpcUA::OkClicked;
};

// Uses isHidden rather than isVisible because most tests never show the dialog. For a child of an
// unshown dialog, isVisible is always false, while isHidden reports only the widget's own hide or
// show state as the dialog set it.
bool Shown(const QWidget* w) { return !w->isHidden(); }

// Each test gets its own temporary folder, a program folder with a blank in its name, and a
// config.ini with unrelated [SYS] and [OPCUA] lines. TSysOP is reset to a known record, and the
// global paths are put back afterwards because they outlive the test.
class OpcUaDlgTest : public ::testing::Test {
 protected:
  // Declared first, so the application object exists before dlg_ is constructed and is destroyed
  // after it; members are built in declaration order.
  TOffscreenApp app_;
  void SetUp() override {
    savedAppDir_ = g_AppDir;
    g_AppDir = dir_ / "app dir";  // a blank inside, as under a user's home
    std::filesystem::create_directories(g_AppDir);
    g_CfgFileName = dir_ / "config.ini";
    // LogOPC and LogLevel are not shown by the dialog; a later test reads them back to prove that
    // confirming rewrites only its own keys.
    dir_.Write("config.ini", "[SYS]\r\nLogOPC=1\r\n[OPCUA]\r\nEnable=1\r\nLogLevel=3\r\n");
    // With Enable 1, Port 4840 and DispAddFolder 1, a plain LoadSettings shows the OPC UA group
    // with port "4840"; tests that need other values set them before opening.
    TSysOP = TSysOPRecord{};
    TSysOP.Enable = 1;
    TSysOP.Port = 4840;
    TSysOP.DispAddFolder = 1;
  }
  void TearDown() override {
    g_AppDir = savedAppDir_;
    g_CfgFileName.clear();
    TSysOP = TSysOPRecord{};
  }
  // Maps a missing value to "(none)", so the autostart steps can compare the expected Run data as
  // plain strings, absent values included.
  static std::string Run(const char* name) {
    std::string v;
    return RegReadString(TRegRoot::HKCU, kRunKey, name, v) ? v : "(none)";
  }
  static bool Entry(const char* name) { return FileExists(AutostartFileName(name)); }
  TIniFile Cfg() const { return TIniFile(g_CfgFileName); }
  // The result is reset to 0 first, so a refused confirmation cannot look accepted because of an
  // Accepted left by an earlier Confirm. OkClicked is called directly, without a modal loop.
  void Confirm() {
    dlg_.setResult(0);
    dlg_.OkClicked();
  }

  // Must stay declared before root_ and xdg_: their initializers call dir_.path(), so dir_ has to
  // be constructed first.
  TTempDir dir_;
  // Points the data root and XDG_CONFIG_HOME into the temporary folder, so the Run values and
  // desktop autostart entries written by the dialog stay inside it.
  TScopedEnv root_{"ZELOPC_DATA_ROOT", dir_.path()};
  TScopedEnv xdg_{"XDG_CONFIG_HOME", dir_ / "xdg"};
  std::string savedAppDir_;
  // Collects the message boxes the dialog would show as "E:"/"I:"-prefixed texts; tests clear it
  // between steps.
  TRecordedBoxes boxes_;
  TTestOpcUA dlg_;
};
}  // namespace

TEST_F(OpcUaDlgTest, OpeningShowsTheSettingsByTheVisibilityRules) {
  const struct {
    int enable, keep, port;
    const char* closePass;
    const char* user;
    const char* runData;  // the server's Run value; nullptr: none, "*": this program's
    // expected
    bool grpUA, autoStart, keepOn, keepEnabled, closePassOn;
    const char* passText;
    bool userPass;
    const char* portText;
  } cases[] = {
      {1, 1, 0, "", "", nullptr, true, false, false, false, false, nullptr, false, "4866"},
      {0, 0, 4840, "", "", nullptr, false, false, false, false, false, nullptr, false, "4840"},
      {1, 0, 4840, "1234", "op", nullptr, true, false, false, false, true, "1234", true, "4840"},
      {1, 1, 4840, "", "", "*", true, true, true, true, false, nullptr, false, "4840"},
      {1, 0, 4840, "", "", "*", true, true, false, true, false, nullptr, false, "4840"},
      // The value points to another folder: not this program's autostart.
      {1, 1, 4840, "", "", "/opt/other/ZelOpcServer3", true, false, false, false, false, nullptr, false, "4840"},
  };
  // The cases share the registry and the dialog, so each case sets every input it depends on.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(&c - cases));
    TSysOP.Enable = c.enable;
    TSysOP.KeepUARun = c.keep;
    TSysOP.Port = c.port;
    TSysOP.ClosePass = c.closePass;
    TSysOP.User = c.user;
    TSysOP.Pass = "secret";
    // Removes the value left by an earlier case. "*" writes this program's own Run data; any other
    // text is written as it stands.
    if (!c.runData) RegDeleteValue(TRegRoot::HKCU, kRunKey, kRunServerName);
    else RegWriteString(TRegRoot::HKCU, kRunKey, kRunServerName, *c.runData == '*' ? ServerRunData() : c.runData);
    // Shows that each opening unchecks "show password" and puts the password edit back to Password
    // echo.
    dlg_.chkPassShow->setChecked(true);  // left on at an earlier opening
    dlg_.LoadSettings();
    EXPECT_EQ(Shown(dlg_.grpUA), c.grpUA);
    EXPECT_EQ(dlg_.chkAutoStart->isChecked(), c.autoStart);
    EXPECT_EQ(dlg_.chkKeepUARun->isChecked(), c.keepOn);
    EXPECT_EQ(dlg_.chkKeepUARun->isEnabled(), c.keepEnabled);
    EXPECT_EQ(TSysOP.KeepUARun, c.keepOn ? 1 : 0);
    EXPECT_EQ(dlg_.chkClosePass->isChecked(), c.closePassOn);
    EXPECT_EQ(Shown(dlg_.edtPass), c.closePassOn);
    if (c.passText) {
      EXPECT_EQ(dlg_.edtPass->text().toStdString(), c.passText);
    }
    EXPECT_EQ(dlg_.chkUserPass->isChecked(), c.userPass);
    EXPECT_EQ(Shown(dlg_.grpUserPass), c.userPass);
    // The stored password is filled in even when the user/password box is unchecked.
    EXPECT_EQ(dlg_.edtUAPass->text(), "secret");
    EXPECT_FALSE(dlg_.chkPassShow->isChecked());
    EXPECT_EQ(dlg_.edtUAPass->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dlg_.edtPort->text().toStdString(), c.portText);
  }
}

// Shown so that ClickBox acts through the widgets and their toggle handlers run as for a user.
TEST_F(OpcUaDlgTest, CheckBoxesApplyTheirRulesWhenClicked) {
  dlg_.LoadSettings();
  dlg_.show();
  ClickBox(dlg_.chkEnable);
  EXPECT_FALSE(Shown(dlg_.grpUA));
  ClickBox(dlg_.chkEnable);
  EXPECT_TRUE(Shown(dlg_.grpUA));

  // The close password: an empty field gets the default one.
  dlg_.edtPass->clear();
  ClickBox(dlg_.chkClosePass);
  EXPECT_TRUE(Shown(dlg_.edtPass));
  EXPECT_EQ(dlg_.edtPass->text(), "807295");
  dlg_.edtPass->setText("42");
  ClickBox(dlg_.chkClosePass);
  EXPECT_FALSE(Shown(dlg_.edtPass));
  ClickBox(dlg_.chkClosePass);
  EXPECT_EQ(dlg_.edtPass->text(), "42");

  // Autostart starts off because the fresh registry has no Run value. Turning it on enables keep;
  // turning it off again disables keep and clears its check.
  ClickBox(dlg_.chkAutoStart);
  EXPECT_TRUE(dlg_.chkKeepUARun->isEnabled());
  ClickBox(dlg_.chkKeepUARun);
  ClickBox(dlg_.chkAutoStart);
  EXPECT_FALSE(dlg_.chkKeepUARun->isEnabled());
  EXPECT_FALSE(dlg_.chkKeepUARun->isChecked());

  ClickBox(dlg_.chkUserPass);
  EXPECT_TRUE(Shown(dlg_.grpUserPass));
  ClickBox(dlg_.chkPassShow);
  EXPECT_EQ(dlg_.edtUAPass->echoMode(), QLineEdit::Normal);
  ClickBox(dlg_.chkPassShow);
  EXPECT_EQ(dlg_.edtUAPass->echoMode(), QLineEdit::Password);
  ClickBox(dlg_.chkUserPass);
  EXPECT_FALSE(Shown(dlg_.grpUserPass));

  // Typing limits: the port 5 digits, the close password 8 digits.
  dlg_.edtPort->clear();
  // Typed one key at a time: non-digits are dropped and input stops at 5 digits. "4a84-0123" gives
  // the digits 4840123, of which "48401" is kept.
  TypeText(dlg_.edtPort, "4a84-0123");
  EXPECT_EQ(dlg_.edtPort->text(), "48401");
  dlg_.edtPass->clear();
  // Digits only, at most 8: "1234x567890" yields 1234567890, cut to "12345678".
  TypeText(dlg_.edtPass, "1234x567890");
  EXPECT_EQ(dlg_.edtPass->text(), "12345678");
  dlg_.hide();
}

// A user name of blanks only counts as empty after trimming. The box appears, the dialog stays
// open, the user/password box is unchecked for the user, and the password " pw " is put back
// trimmed.
TEST_F(OpcUaDlgTest, BlankUserKeepsTheDialogOpenThenConfirmingClearsBoth) {
  dlg_.LoadSettings();
  dlg_.chkUserPass->click();
  dlg_.edtUAUser->setText("   ");
  dlg_.edtUAPass->setText(" pw ");
  Confirm();
  EXPECT_EQ(boxes_.Texts(),
            std::vector<std::string>{"E:启用了OPCUA用户名/密码，需要输入用户名!\n如果不使用该功能，请不要启用"});
  EXPECT_EQ(dlg_.result(), 0);
  EXPECT_FALSE(dlg_.chkUserPass->isChecked());
  EXPECT_EQ(dlg_.edtUAPass->text(), "pw");  // trimmed back into the edit
  EXPECT_EQ(Cfg().ReadString("OPCUA", "User", "(none)"), "(none)");  // nothing written yet
  // With the box now unchecked, the second "确认" is accepted and stores an empty user and password,
  // clearing the password edit.
  Confirm();
  EXPECT_EQ(dlg_.result(), QDialog::Accepted);
  EXPECT_EQ(dlg_.edtUAPass->text(), "");
  EXPECT_EQ(Cfg().ReadString("OPCUA", "User", "(none)"), "");
  EXPECT_EQ(Cfg().ReadString("OPCUA", "Pass", "(none)"), "");

  // A user name is trimmed and stored with its password.
  dlg_.LoadSettings();
  dlg_.chkUserPass->click();
  dlg_.edtUAUser->setText(" operator ");
  dlg_.edtUAPass->setText("p w");
  Confirm();
  EXPECT_EQ(dlg_.result(), QDialog::Accepted);
  EXPECT_EQ(TSysOP.User, "operator");
  EXPECT_EQ(Cfg().ReadString("OPCUA", "User", ""), "operator");
  EXPECT_EQ(Cfg().ReadString("OPCUA", "Pass", ""), "p w");
}

// A port beyond the TCP range is refused with a box (the dialog stays open, nothing is
// written) rather than stored as 0, which would silently mean 4866.
TEST_F(OpcUaDlgTest, PortIsStoredAsParsedZeroWhenNoPortAndRefusedBeyondTheRange) {
  const char* const refused = "E:网络端口应当是0到65535之间的数字!\n(0或不填表示默认端口4866)";
  const struct {
    const char* text;
    int port;  // -1: refused
  } cases[] = {{"4840", 4840}, {"00080", 80}, {"65535", 65535}, {"", 0},
               {"0", 0},       {"65536", -1}, {"99999", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    boxes_.Texts().clear();
    // Rewritten for each case, so a refused case can show that the file still holds Port=4840.
    dir_.Write("config.ini", "[OPCUA]\r\nEnable=1\r\nPort=4840\r\n");
    TSysOP.Port = 4840;
    dlg_.LoadSettings();
    dlg_.edtPort->setText(c.text);
    Confirm();
    // On refusal, neither TSysOP nor config.ini takes the typed value.
    if (c.port < 0) {
      EXPECT_NE(dlg_.result(), QDialog::Accepted);
      EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{refused});
      EXPECT_EQ(TSysOP.Port, 4840);
      EXPECT_EQ(Cfg().ReadInteger("OPCUA", "Port", -1), 4840);
      continue;
    }
    ASSERT_EQ(dlg_.result(), QDialog::Accepted);
    EXPECT_TRUE(boxes_.Texts().empty());
    EXPECT_EQ(TSysOP.Port, c.port);
    EXPECT_EQ(Cfg().ReadInteger("OPCUA", "Port", -1), c.port);
  }
  // The next opening shows a stored 0 as the default port.
  dlg_.LoadSettings();
  dlg_.edtPort->clear();
  Confirm();
  dlg_.LoadSettings();
  EXPECT_EQ(dlg_.edtPort->text(), "4866");
}

TEST_F(OpcUaDlgTest, AutostartChangesWriteRunValuesAndDesktopEntries) {
  const std::string server = ServerRunData(), mgr = MgrRunData();
  const std::string none = "(none)";
  const struct {
    const char* step;
    bool entryGone;  // the desktop's settings removed the server's entry before opening
    bool enable, autoStart, keep;
    std::string serverValue, mgrValue;
  } steps[] = {
      {"autostart on", false, true, true, false, server, none},
      {"keep on too", false, true, true, true, server, mgr},
      {"keep off only", false, true, true, false, server, none},
      {"both on again", false, true, true, true, server, mgr},
      {"OPC UA off", false, false, true, true, none, none},  // disabling takes autostart away
      {"autostart on, keep on", false, true, true, true, server, mgr},
      {"autostart off", false, true, false, false, none, none},
      {"autostart on again", false, true, true, false, server, none},
      {"entry gone: shown off, confirming writes it again", true, true, true, false, server, none},
  };
  // The steps run in order on shared state: each opening sees the Run values and entries that the
  // previous step left behind.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    // Removes only the desktop entry and leaves the server's Run value. Opening then shows
    // autostart off, and confirming with autostart checked writes both again.
    if (s.entryGone) DeleteFileAt(AutostartFileName(kRunServerName));
    dlg_.LoadSettings();
    // Derived from the previous step. After "OPC UA off", for example, no server Run value is
    // left, so the next step opens with autostart unchecked.
    EXPECT_EQ(dlg_.chkAutoStart->isChecked(), Run(kRunServerName) != none && !s.entryGone);
    dlg_.chkEnable->setChecked(s.enable);
    dlg_.chkAutoStart->setChecked(s.autoStart);
    dlg_.chkKeepUARun->setChecked(s.keep);
    Confirm();
    ASSERT_EQ(dlg_.result(), QDialog::Accepted);
    EXPECT_TRUE(boxes_.Texts().empty());
    EXPECT_EQ(Run(kRunServerName), s.serverValue);
    EXPECT_EQ(Run(kRunMgrName), s.mgrValue);
    EXPECT_EQ(Entry(kRunServerName), s.serverValue != none);
    EXPECT_EQ(Entry(kRunMgrName), s.mgrValue != none);
    // KeepUARun is stored as 1 exactly when the manager's Run value exists. In "OPC UA off", keep
    // is checked but stores 0.
    EXPECT_EQ(Cfg().ReadInteger("OPCUA", "KeepUARun", -1), s.mgrValue != none ? 1 : 0);
    EXPECT_EQ(Cfg().ReadInteger("OPCUA", "Enable", -1), s.enable ? 1 : 0);
    EXPECT_EQ(TSysOP.Enable, s.enable ? 1 : 0);
  }
}

TEST_F(OpcUaDlgTest, DesktopEntriesStartTheProgramsOfAFolderWithABlank) {
  // The entry runs the program itself, so it must exist to be quoted as one path.
  dir_.Write("app dir/ZelOpcServer3", "");
  dir_.Write("app dir/ZelOpcMgr3", "");
  ASSERT_TRUE(SetAutoStart(true, true));
  for (const char* name : {kRunServerName, kRunMgrName}) {
    std::string text;
    ASSERT_TRUE(ReadFileBytes(AutostartFileName(name), text));
    const std::string program = name == kRunServerName ? "ZelOpcServer3" : "ZelOpcMgr3";
    // The whole path is quoted, because the blank in "app dir" would otherwise split it into two
    // arguments.
    EXPECT_NE(text.find("\nExec=\"" + dir_.path() + "/app dir/" + program + "\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nName=" + std::string(name) + "\n"), std::string::npos);
  }
  EXPECT_TRUE(SetAutoStart(false, false));
  EXPECT_FALSE(Entry(kRunServerName));
  EXPECT_FALSE(Entry(kRunMgrName));
  EXPECT_FALSE(SetAutoStart(false, false));  // nothing to delete: failure as on Windows
}

// Unchecking close password and folder prefix while disabling OPC UA changes nothing: TSysOP and
// config.ini keep "1234" and 1, and only Enable is stored as 0.
TEST_F(OpcUaDlgTest, DisablingKeepsClosePassAndFolderPrefix) {
  TSysOP.ClosePass = "1234";
  dlg_.LoadSettings();
  dlg_.chkClosePass->setChecked(false);
  dlg_.chkDispAddFolder->setChecked(false);
  dlg_.chkEnable->setChecked(false);
  Confirm();
  ASSERT_EQ(dlg_.result(), QDialog::Accepted);
  EXPECT_EQ(TSysOP.ClosePass, "1234");
  EXPECT_EQ(TSysOP.DispAddFolder, 1);
  const TIniFile ini = Cfg();
  EXPECT_EQ(ini.ReadInteger("OPCUA", "Enable", -1), 0);
  EXPECT_EQ(ini.ReadString("OPCUA", "ClosePass", ""), "1234");
  EXPECT_EQ(ini.ReadInteger("OPCUA", "DispAddFolder", -1), 1);
  // The other lines of the file stay.
  EXPECT_EQ(ini.ReadInteger("SYS", "LogOPC", 0), 1);
  EXPECT_EQ(ini.ReadInteger("OPCUA", "LogLevel", 0), 3);

  // Enabled, the same changes count; an empty close-password field takes the default.
  dlg_.LoadSettings();
  dlg_.chkEnable->setChecked(true);
  dlg_.chkDispAddFolder->setChecked(false);
  dlg_.chkClosePass->setChecked(false);
  Confirm();
  // Enabled, an unchecked close password stores "" and an unchecked folder prefix stores 0.
  EXPECT_EQ(TSysOP.ClosePass, "");
  EXPECT_EQ(TSysOP.DispAddFolder, 0);
  dlg_.LoadSettings();
  // The field is emptied before the box is checked, so the check handler fills in "807295" and
  // that value is stored. The refusal in the next test needs a box that is already checked.
  dlg_.edtPass->clear();
  dlg_.chkClosePass->setChecked(true);
  Confirm();
  EXPECT_EQ(TSysOP.ClosePass, "807295");
  EXPECT_EQ(Cfg().ReadString("OPCUA", "ClosePass", ""), "807295");
}

// A close password asked for but emptied is refused: it would silently mean "no
// password". Unasked, or with OPC UA off, an empty field is no question.
TEST_F(OpcUaDlgTest, AnEmptiedClosePasswordIsRefused) {
  // A stored close password opens with its box checked.
  TSysOP.ClosePass = "1234";
  dlg_.LoadSettings();
  ASSERT_TRUE(dlg_.chkClosePass->isChecked());
  // Blanks only count as empty, so this is refused as an emptied password.
  dlg_.edtPass->setText("  ");
  Confirm();
  EXPECT_NE(dlg_.result(), QDialog::Accepted);
  EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{
                                "E:请输入关闭服务器的密码!\n如果不需要密码，请不要勾选\"关闭服务器需要输入密码\""});
  EXPECT_EQ(TSysOP.ClosePass, "1234");
  // The fixture's config.ini has no ClosePass key, so "(none)" proves that nothing was written.
  EXPECT_EQ(Cfg().ReadString("OPCUA", "ClosePass", "(none)"), "(none)");  // nothing written

  boxes_.Texts().clear();
  // Unchecked, the empty field is accepted and ClosePass is stored as "".
  dlg_.chkClosePass->setChecked(false);
  Confirm();
  ASSERT_EQ(dlg_.result(), QDialog::Accepted);
  EXPECT_TRUE(boxes_.Texts().empty());
  EXPECT_EQ(TSysOP.ClosePass, "");
}

TEST_F(OpcUaDlgTest, FailuresShowTheirBoxAndCloseWithCancel) {
  // The registry cannot be stored: a folder stands where its file belongs.
  {
    // A folder at the registry file's path makes storing the Run values fail.
    std::filesystem::create_directories(RegistryFileName());
    dlg_.LoadSettings();
    dlg_.chkAutoStart->setChecked(true);
    Confirm();
    // The failure closes the dialog as Rejected rather than leaving it open, unlike the input
    // refusals.
    EXPECT_EQ(dlg_.result(), QDialog::Rejected);
    EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{"E:无法设置开机自启动注册表项!\n请用管理员权限重新运行本程序"});
    // The fixture's config.ini has no Port key: the registry step fails before config.ini is
    // written.
    EXPECT_EQ(Cfg().ReadInteger("OPCUA", "Port", -1), -1);  // nothing written
    // Removed so that the second half writes its Run values normally and fails only on config.ini.
    std::filesystem::remove_all(RegistryFileName());
  }
  // config.ini cannot be written: its folder is a file.
  boxes_.Texts().clear();
  // A plain file named "blocked" stands where config.ini's folder would be, so saving fails.
  dir_.Write("blocked", "");
  g_CfgFileName = dir_ / "blocked/config.ini";
  TSysOP.Enable = 0;
  dlg_.LoadSettings();
  dlg_.chkEnable->setChecked(true);
  dlg_.edtPort->setText("4841");
  dlg_.chkUserPass->click();
  dlg_.edtUAUser->setText("op");
  Confirm();
  EXPECT_EQ(dlg_.result(), QDialog::Rejected);
  EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{"E:无法保存配置文件:\n" + g_CfgFileName +
                                                      "\n请用管理员权限重新运行本程序"});
  EXPECT_EQ(TSysOP.User, "op");  // already taken over in memory
  EXPECT_EQ(TSysOP.Enable, 0);   // these two only after the write
  EXPECT_EQ(TSysOP.Port, 4840);
}

// Points the data folder into the temporary folder so the certificate files land there. TearDown
// does not restore g_DataDir, hence the clear at the end.
TEST_F(OpcUaDlgTest, RegeneratesTheCertificateWithItsBoxes) {
  g_DataDir = dir_ / "data";
  std::filesystem::create_directories(SelfCertDir());
  // Snapshot taken to show that regenerating the certificate leaves the OPC UA settings and
  // config.ini untouched.
  const TSysOPRecord before = TSysOP;
  // Without the request template beside the program.
  dlg_.btnGenCert->click();
  EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{std::string("E:") + kCertFailedText});
  boxes_.Texts().clear();
  std::filesystem::copy_file(std::string(ZEL_SOURCE_DIR) + "/common/cert/certtmpl.cnf", g_AppDir + "/certtmpl.cnf");
  dlg_.btnGenCert->click();
  EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{"I:证书成功生成"});
  EXPECT_TRUE(FileExists(SelfCertDerPath()));
  EXPECT_TRUE(FileExists(SelfKeyDerPath()));
  EXPECT_EQ(TSysOP.Port, before.Port);
  EXPECT_FALSE(Cfg().KeyExists("OPCUA", "Port"));
  g_DataDir.clear();
}

// Here the dialog really runs modally: the callback acts from inside EditOpcUa's loop, so
// isVisible is meaningful.
TEST_F(OpcUaDlgTest, EditOpcUaRunsModallyAndReportsOk) {
  WhenShown(dlg_, [&] {
    EXPECT_TRUE(dlg_.grpUA->isVisible());
    ClickBox(dlg_.chkEnable);
    EXPECT_FALSE(dlg_.grpUA->isVisible());
    QTest::mouseClick(dlg_.findChild<QPushButton*>("btnOk"), Qt::LeftButton);
  });
  // Accepted through the OK button, EditOpcUa returns true, and the disabled state is stored in
  // TSysOP.
  EXPECT_TRUE(dlg_.EditOpcUa());
  EXPECT_EQ(TSysOP.Enable, 0);
  // Cancel makes EditOpcUa return false.
  WhenShown(dlg_, [&] { QTest::mouseClick(dlg_.findChild<QPushButton*>("btnCancel"), Qt::LeftButton); });
  EXPECT_FALSE(dlg_.EditOpcUa());
}
