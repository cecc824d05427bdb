// The manager's main window on the offscreen platform: tree texts and images for every
// error case, the root count, the start options and the start-up checks, refresh and
// delete at their edges, the window channel under requesters that misbehave, and the
// window check and refresh while the server and the cloud hang.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QApplication>
#include <QDialog>
#include <QTreeWidget>
#include <QSystemTrayIcon>
#include <filesystem>
#include <future>

#include "common/config/app_paths.h"
#include "common/link/link_state.h"
#include "common/log/link_texts.h"
#include "common/platform/clock.h"
#include "common/platform/named_mutex.h"
#include "common/platform/paths.h"
#include "common/platform/window_channel.h"
#include "common/settings/sys_config.h"
#include "manager/core/mgr_process.h"
#include "manager/core/opc_cfg_mgr.h"
#include "manager/core/prj_rules.h"
#include "manager/ui/main_window.h"
#include "tests/common/manager_window.h"
#include "tests/common/test_env.h"
#include "tests/integration/http/tiny_server.h"

namespace {
class MgrWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureLeakedOffscreenApp("manager_main_test");
    ResetAppPathsForTest();
    ASSERT_TRUE(InitAppPaths());
    previous_ = SetMessageBoxes(std::unique_ptr<TMessageBoxes>(boxes_ = new TScriptedBoxes));
  }
  void TearDown() override { SetMessageBoxes(std::move(previous_)); }
  TOpcPrj& AddPrj(TfrmOpcMgr3Main& form, const std::string& disp, const std::string& name, int err = 0,
                  int http = 0, int vars = 0) {
    auto p = form.Cfg().NewPrj();
    p->DispName = disp;
    p->Name = name;
    p->ErrCode = err;
    p->HttpCode = http;
    p->DevName = "Dev" + disp;
    p->Vars.resize(size_t(vars));
    form.Cfg().Prjs.push_back(std::move(p));
    return *form.Cfg().Prjs.back();
  }
  std::string ExeDir() const { return ExtractFileDir(ExecutablePath()); }

  TTempDir dir_;
  TScopedEnv root_{"ZELOPC_DATA_ROOT", dir_.path()};
  TScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_.path()};
  TScriptedBoxes* boxes_ = nullptr;
  std::unique_ptr<TMessageBoxes> previous_;
};
}  // namespace

TEST_F(MgrWindow, ProjectNodeTextAndImageForEveryErrorCase) {
  struct Case {
    int err, http;
    std::string suffix;
    int image;
  } cases[] = {
      {0, 0, "", imgPrj},
      {0, -12029, "", imgPrj},  // a code without an error shows nothing
      {-1, 0, "", imgPrj},
      {1, 0, "(网络通讯故障)", imgPrjErr},
      {1, -12, "(网络通讯故障#12)", imgPrjErr},
      {1, 403, "(网络通讯故障#403)", imgPrjErr},
      {2, 0, "(设备序号错误或不存在)", imgPrjErr},
      {3, 0, "(序号密码错误)", imgPrjErr},
      {4, 0, "(变量配置错误)", imgPrjErr},
      {5, 0, "(不支持此功能)", imgPrjErr},
      {6, 0, "(当前是透传模式)", imgPrjErr},
      {7, 0, "(连接数过多)", imgPrjErr},
      {8, 500, "(设备连接故障)", imgPrjErr},  // the HTTP code belongs to the network error only
      {9, 0, "(#错误)", imgPrjErr},
  };
  TfrmOpcMgr3Main form;
  for (const Case& c : cases) AddPrj(form, "泵站", "12345678901", c.err, c.http);
  form.RefreshTree();
  ASSERT_EQ(form.PrjTree->topLevelItemCount(), 1);
  QTreeWidgetItem* root = form.PrjTree->topLevelItem(0);
  EXPECT_EQ(root->text(0).toStdString(), "ZelOpcServer(14设备)");
  EXPECT_EQ(TfrmOpcMgr3Main::NodeImage(root), imgRoot);
  ASSERT_EQ(root->childCount(), int(std::size(cases)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(std::to_string(cases[i].err) + "," + std::to_string(cases[i].http));
    QTreeWidgetItem* n = root->child(int(i));
    EXPECT_EQ(n->text(0).toStdString(), "泵站[12345678901]" + cases[i].suffix);
    EXPECT_EQ(TfrmOpcMgr3Main::NodeImage(n), cases[i].image);
    EXPECT_EQ(TfrmOpcMgr3Main::NodeProject(n), form.Cfg().Prjs[i].get());
    EXPECT_EQ(n->childCount(), 0);  // no variables, no summary node
  }
}

TEST_F(MgrWindow, SummaryNodeAndRootCount) {
  TfrmOpcMgr3Main form;
  form.RefreshTree();
  EXPECT_EQ(form.PrjTree->topLevelItem(0)->text(0).toStdString(), "ZelOpcServer");
  TOpcPrj& a = AddPrj(form, "A", "12345678901", 0, 0, 3);
  AddPrj(form, "B", "12345678902");
  form.RefreshTree();
  QTreeWidgetItem* root = form.PrjTree->topLevelItem(0);
  EXPECT_EQ(root->text(0).toStdString(), "ZelOpcServer(2设备)");
  EXPECT_TRUE(root->isExpanded());
  ASSERT_EQ(root->child(0)->childCount(), 1);
  QTreeWidgetItem* sum = root->child(0)->child(0);
  EXPECT_EQ(sum->text(0).toStdString(), "DevA(3个变量)");
  EXPECT_EQ(TfrmOpcMgr3Main::NodeImage(sum), imgVars);
  EXPECT_EQ(TfrmOpcMgr3Main::NodeProject(sum), &a);
  // The summary node stands for its project in the pop-up and the editor.
  form.PrjTree->setCurrentItem(sum);
  EXPECT_EQ(form.SelectedProject(), &a);
  form.PrjTree->setCurrentItem(root);
  EXPECT_EQ(form.SelectedProject(), nullptr);
}

TEST_F(MgrWindow, ManagerProjectHidesTheVariableConfigurationError) {
  TOpcCfgMgr cfg;
  auto p = cfg.NewPrj();
  p->SID = "s";
  SetProjectError(*p, nceVarConfig);
  EXPECT_EQ(p->ErrCode, nceNone);
  EXPECT_EQ(p->NetState, ncsIdle);
  SetProjectError(*p, nceNetwork);
  EXPECT_EQ(p->ErrCode, nceNetwork);
  EXPECT_EQ(p->NetState, ncsError);
}

TEST_F(MgrWindow, ActionsCaptionsAndMenuPlaces) {
  TfrmOpcMgr3Main form;
  std::vector<std::string> menus;
  for (QAction* m : form.menuBar()->actions()) {
    std::string line = m->text().toStdString() + ":";
    for (QAction* a : m->menu()->actions()) line += a->isSeparator() ? "|" : "[" + a->text().toStdString() + "]";
    menus.push_back(line);
  }
  EXPECT_EQ(menus, (std::vector<std::string>{
                       "文件:[导入工程配置文件][导出工程配置文件]|[退出 ZEL OPC 管理器]",
                       "操作:[添加ZEL设备][强制刷新全部]|[OPCUA配置][启动OPCUA Server]|[打开OPC配置文件位置][打开本程序所在位置]",
                       "帮助:[关于]"}));
  std::string pop;
  for (QAction* a : form.popPrjGroup->actions()) pop += "[" + a->text().toStdString() + "]";
  EXPECT_EQ(pop, "[ZEL设备设置][删除ZEL设备][添加ZEL设备]");
  EXPECT_EQ(form.btnAddNet->text().toStdString(), "添加ZEL设备");
  EXPECT_EQ(form.btnUpdateAll->text().toStdString(), "刷新全部");
  EXPECT_EQ(form.actStopServer->text().toStdString(), "停止服务器");
  EXPECT_FALSE(form.muStartUA->isVisible());
}

TEST_F(MgrWindow, RefreshWithoutProjectsLeavesTheWindowUnlocked) {
  TfrmOpcMgr3Main form;
  form.actUpdateAllPrj->trigger();
  EXPECT_FALSE(form.Refreshing());
  EXPECT_TRUE(form.PrjTree->isEnabled());
  EXPECT_TRUE(form.actPrjAddNet->isEnabled());
}

// While a refresh runs the data servers' threads and the login batch use the projects:
// every action that replaces, edits, removes or writes them is off and does nothing (an
// import would destroy the projects under them), and all come back when it ends.
TEST_F(MgrWindow, ALockedWindowRefusesEveryChangeOfTheConfiguration) {
  TfrmOpcMgr3Main form;
  TOpcPrj& p = AddPrj(form, "A", "12345678901");
  p.SID = "sid";  // enumerated without a login
  p.ADDR = "127.0.0.1:1";
  p.DataUrl = "http://127.0.0.1:1/";
  form.RefreshTree();
  form.PrjTree->setCurrentItem(form.PrjTree->topLevelItem(0)->child(0));
  form.actUpdateAllPrj->trigger();
  ASSERT_TRUE(form.Refreshing());

  std::vector<std::string> opened;  // a dialog that opens anyway is recorded and closed
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
      opened.push_back(dlg->windowTitle().toStdString());
      dlg->reject();
    }
  });
  poll.start(20);
  boxes_->Answers = {true, true};
  const std::vector<QAction*> changes = {form.actImportCfg,    form.actExportCfg,         form.actPrjAddNet,
                                         form.actPrjSetting,   form.actPrjDel,            form.actUpdateAllPrj,
                                         form.actForceUpdateAllPrj, form.actOpcUA};
  for (QAction* a : changes) {
    SCOPED_TRACE(a->objectName().toStdString());
    EXPECT_FALSE(a->isEnabled());
    a->trigger();
  }
  EXPECT_FALSE(form.btnAddNet->isEnabled());
  EXPECT_FALSE(form.btnUpdateAll->isEnabled());
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(boxes_->Shown.empty());
  ASSERT_EQ(form.Cfg().Prjs.size(), 1u);
  EXPECT_EQ(form.Cfg().Prjs[0].get(), &p);

  SetProjectError(p, nceNetwork);  // the refresh ends with the project's failure
  ASSERT_TRUE(PumpUntil([&] { return !form.Refreshing(); }, 10000));
  for (QAction* a : changes) EXPECT_TRUE(a->isEnabled()) << a->objectName().toStdString();
  EXPECT_TRUE(form.PrjTree->isEnabled());
}

// A save stops the server and starts it again. An old server still busy ending (its
// mutex held past the manager's wait) is waited for: the new one starts once, as soon as
// the old one has ended, even with "始终保持OPCUA服务器运行" off; one that never ends gets
// a message instead of a start that would meet it.
TEST_F(MgrWindow, RestartAfterAStopWaitsUntilTheOldServerHasEnded) {
  const TSysOPRecord saved = TSysOP;
  const struct {
    const char* name;
    bool ends;
  } cases[] = {{"ends late", true}, {"never ends", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSysOP.Enable = 1;
    TSysOP.KeepUARun = 0;
    const std::string starts = dir_ / (std::string(c.name) + ".starts");
    dir_.Write("server.sh", "#!/bin/sh\necho started >> '" + starts + "'\n");
    std::filesystem::permissions(dir_ / "server.sh", std::filesystem::perms::owner_all);
    TfrmOpcMgr3Main form;
    form.ServerProgram = dir_ / "server.sh";
    form.ServerCloseWaitMs = 100;
    form.ServerEndWaitMs = c.ends ? 60000 : 2000;
    auto old = std::make_unique<TNamedMutex>();  // the old server, still ending
    ASSERT_TRUE(old->Acquire(kServerMutexName));
    boxes_->Shown.clear();
    form.StopServer();
    if (c.ends) {
      PumpUntil([] { return false; }, 2500);  // three ticks while the old one ends
      EXPECT_FALSE(std::filesystem::exists(starts));
      EXPECT_TRUE(form.tmRunUA.isActive());
      old.reset();
      ASSERT_TRUE(PumpUntil([&] { return std::filesystem::exists(starts) && !form.tmRunUA.isActive(); }, 10000));
      PumpUntil([] { return false; }, 300);  // the started program has written its line
      std::string text;
      ASSERT_TRUE(ReadFileBytes(starts, text));
      EXPECT_EQ(text, "started\n");
      EXPECT_TRUE(boxes_->Shown.empty());
    } else {
      ASSERT_TRUE(PumpUntil([&] { return !boxes_->Shown.empty(); }, 15000));
      EXPECT_EQ(boxes_->Shown, std::vector<std::string>{
                                   "error:OPC服务器没有结束，无法重新启动！\n请关闭ZelOpcServer3后重新启动OPCUA Server"});
      EXPECT_FALSE(form.tmRunUA.isActive());
      EXPECT_FALSE(std::filesystem::exists(starts));
    }
    EXPECT_FALSE(form.RestartPending());
  }
  TSysOP = saved;
}

// Minimised, the window goes to the tray; a single click (what most Linux trays send) or
// a double click brings it back, and the icon's menu shows it or ends the program.
// Without a notification area the window minimises as any other.
TEST_F(MgrWindow, TrayBringsTheWindowBackAndItsMenuShowsOrExits) {
  TfrmOpcMgr3Main form;
  form.TrayProbe = [] { return true; };
  int closed = 0;
  QObject::connect(&form, &TfrmOpcMgr3Main::Closed, [&] { ++closed; });
  ASSERT_EQ(form.Tray->contextMenu(), form.TrayMenu);
  std::vector<std::string> menu;
  for (QAction* a : form.TrayMenu->actions()) menu.push_back(a->isSeparator() ? "|" : a->text().toStdString());
  EXPECT_EQ(menu, (std::vector<std::string>{"显示 ZEL OPC 管理器", "|", "退出 ZEL OPC 管理器"}));
  const std::function<void()> restores[] = {
      [&] { emit form.Tray->activated(QSystemTrayIcon::Trigger); },
      [&] { emit form.Tray->activated(QSystemTrayIcon::DoubleClick); },
      [&] { form.TrayMenu->actions().at(0)->trigger(); },
  };
  for (size_t i = 0; i < std::size(restores); ++i) {
    SCOPED_TRACE(i);
    form.show();
    form.showMinimized();
    ASSERT_TRUE(PumpUntil([&] { return form.isHidden(); }, 5000));
    EXPECT_TRUE(form.Tray->isVisible());
    restores[i]();
    EXPECT_TRUE(form.isVisible());
    EXPECT_FALSE(form.isMinimized());
  }
  emit form.Tray->activated(QSystemTrayIcon::Context);  // the menu's own click: no change
  EXPECT_TRUE(form.isVisible());

  form.TrayProbe = [] { return false; };
  form.showMinimized();
  PumpUntil([] { return false; }, 100);
  EXPECT_TRUE(form.isVisible());
  EXPECT_TRUE(form.isMinimized());

  EXPECT_EQ(closed, 0);
  form.TrayMenu->actions().at(2)->trigger();
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(form.isVisible());
}

TEST_F(MgrWindow, DeletingTheLastProjectAsksAndSaves) {
  TfrmOpcMgr3Main form;
  AddPrj(form, "Solo", "12345678901");
  form.RefreshTree();
  form.PrjTree->setCurrentItem(form.PrjTree->topLevelItem(0)->child(0));
  boxes_->Answers = {false};
  form.actPrjDel->trigger();
  EXPECT_EQ(form.Cfg().Prjs.size(), 1u);
  boxes_->Answers = {true};
  form.actPrjDel->trigger();
  EXPECT_EQ(boxes_->Shown.back(), "ask:是否要删除该设备?\n设备序号: 12345678901\n显示名:Solo");
  EXPECT_TRUE(form.Cfg().Prjs.empty());
  EXPECT_EQ(form.PrjTree->topLevelItem(0)->text(0).toStdString(), "ZelOpcServer");
  TOpcCfgMgr saved;
  ASSERT_TRUE(saved.LoadPrjFile(g_PrjFileName));
  EXPECT_TRUE(saved.Prjs.empty());
}

TEST(MgrOptions, SwitchesFromTheOptionFileAndTheCommandLine) {
  struct Case {
    std::vector<std::string> entries;
    bool zelid, xml, gencert;
  } cases[] = {
      {{"-xml"}, false, true, false},
      {{" /GenCert \r"}, false, false, true},
      {{"-ZELID", "/xml"}, true, true, false},
      {{"xml", "-XMLX", "-", "--xml", ""}, false, false, false},  // no leading sign, other words
  };
  for (const Case& c : cases) {
    const TMgrOptions o = ParseMgrOptions(c.entries);
    EXPECT_EQ(o.ZelId, c.zelid);
    EXPECT_EQ(o.Xml, c.xml);
    EXPECT_EQ(o.GenCert, c.gencert);
  }
  TTempDir dir;
  dir.Write("OpcMgrParam.ini", "-ZELID\r\n\r\n-xml");
  EXPECT_EQ(MgrOptionEntries(dir / "OpcMgrParam.ini", {"/GENCERT"}),
            (std::vector<std::string>{"-ZELID\r", "\r", "-xml", "/GENCERT"}));
  EXPECT_EQ(MgrOptionEntries(dir / "missing.ini", {"-a"}), std::vector<std::string>{"-a"});
}

TEST_F(MgrWindow, StartupChecksTheServerRegistration) {
  struct Case {
    const char* name;
    std::string registered;  // program path written to the registry, empty for none
    bool continues;
    std::vector<std::string> shown;
  } cases[] = {
      {"none", "", false, {"error:OPC未注册!"}},
      {"other", "/opt/zel-other/ZelOpcServer3", false,
       {"error:这个Opc管理器不是已注册的OPC管理器！\n已注册的OPC管理器目录是:/opt/zel-other",
        "ask:是否需要打开已注册的OPC管理器?"}},
      {"this", ExeDir() + "/ZelOpcServer3", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(RegistryFileName());
    if (!c.registered.empty()) RegisterServerProgram(c.registered);
    dir_.Write("ZelOPC3/config.ini", "[OPCUA]\nEnable=1\nKeepUARun=0\n");
    boxes_->Shown.clear();
    ResetAppPathsForTest();
    TfrmOpcMgr3Main form;
    EXPECT_EQ(form.Startup({}), c.continues);
    EXPECT_EQ(boxes_->Shown, c.shown);
    EXPECT_EQ(form.tmRunUA.isActive(), c.continues);
    if (c.continues) {
      EXPECT_TRUE(form.muStartUA->isVisible());  // OPC UA is enabled and no server runs
      EXPECT_EQ(form.windowTitle().toStdString(), "ZEL OPC 管理器 V3.5  (" + g_PrjFileName + ")");
      EXPECT_EQ(form.ServerProgram, ExeDir() + "/ZelOpcServer3");
    }
  }
}

TEST_F(MgrWindow, GenCertWithACertificateEndsAtOnceAndTouchesNothing) {
  dir_.Write("ZelOPC3/cert/self/localhost.crt", "kept");
  ResetAppPathsForTest();
  TfrmOpcMgr3Main form;
  EXPECT_FALSE(form.Startup({"/gencert"}));
  EXPECT_TRUE(boxes_->Shown.empty());
  std::string text;
  ASSERT_TRUE(ReadFileBytes(dir_ / "ZelOPC3/cert/self/localhost.crt", text));
  EXPECT_EQ(text, "kept");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ZelOPC3/cert/self/localhost_key.der"));
}

TEST_F(MgrWindow, CtrlClickOnThePanelChecksADeviceNumber) {
  TfrmOpcMgr3Main form;
  QMouseEvent plain(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(form.pnlRight, &plain);
  EXPECT_TRUE(boxes_->Shown.empty());
  // With Ctrl the input box asks for a number; a wrong check digit is corrected.
  bool typed = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!dlg || typed) return;
    typed = true;
    if (auto* edit = dlg->findChild<QLineEdit*>()) edit->setText("20240517330");
    dlg->accept();
  });
  poll.start(20);
  QMouseEvent ctrl(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                   Qt::ControlModifier);
  QCoreApplication::sendEvent(form.imgServer, &ctrl);
  EXPECT_TRUE(typed);
  ASSERT_EQ(boxes_->Shown.size(), 1u);
  EXPECT_EQ(boxes_->Shown[0], "info:正确的序号是： " + DeviceNumberFix("20240517330"));
}

// The manager's channel serves a well-behaved signal while others hold connections
// open, send endless lines or flood it with connections.
TEST_F(MgrWindow, WindowChannelSurvivesMisbehavingRequesters) {
  TMgrWindowChannel channel;
  ASSERT_TRUE(channel.Listen());
  const std::string path = WindowSocketPath(kMgrWindowClass, kMgrChannelCaption);
  auto connectRaw = [&path] {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  };
  std::vector<int> hostile;
  int shows = 0;
  const std::string endless(4096, 'x');
  for (int i = 0; i < 40; ++i) {
    hostile.push_back(connectRaw());  // idle, never finishing
    if (i % 4 == 0 && hostile.back() >= 0)
      (void)!write(hostile.back(), endless.data(), endless.size());  // a line without end
    shows += channel.PollNow();
  }
  auto good = std::async(std::launch::async, [] {
    for (int i = 0; i < 200; ++i) {
      std::string answer;
      if (SendWindowMessage(kMgrWindowClass, kMgrChannelCaption, kMsgShowManager, &answer, 2000) && answer == "0")
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  });
  while (good.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) shows += channel.PollNow();
  EXPECT_TRUE(good.get());
  EXPECT_EQ(shows, 1);
  // Other messages are answered but show nothing.
  auto other = std::async(std::launch::async, [] {
    std::string answer;
    return SendWindowMessage(kMgrWindowClass, kMgrChannelCaption, 1034, &answer, 5000) && answer == "0";
  });
  while (other.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) shows += channel.PollNow();
  EXPECT_TRUE(other.get());
  EXPECT_EQ(shows, 1);
  for (int fd : hostile)
    if (fd >= 0) close(fd);
}

// The manager's rules while the server and the cloud hang. The 300 ms window check finds
// a server too busy to take the connection (its queue of connections full) without
// waiting; a refresh whose login server takes the connection and never answers starts
// without waiting, stays busy at every scan step while the login travels, and the end of
// the configuration object then does not wait out the login's time-out.
TEST_F(MgrWindow, WindowCheckAndRefreshNeverWaitOnAHungServerOrCloud) {
  const std::string path = WindowSocketPath(kServerWindowClass, "$ZEL_OPC_SERVER3$");
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  std::vector<int> queued;  // fill the queue: the server accepts nothing
  for (int i = 0; i < 16; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      break;
    }
    queued.push_back(fd);
  }
  auto check = std::async(std::launch::async, [] { return ServerWindowExists(); });
  const bool returned = check.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  close(listener);  // releases a check that waits
  unlink(path.c_str());
  EXPECT_TRUE(returned);
  EXPECT_TRUE(check.get());
  for (int fd : queued) close(fd);

  TTinyServer silent(TTinyServer::TMode::Silent);
  ASSERT_GT(silent.Port(), 0);
  auto cfg = std::make_unique<TOpcCfgMgr>();
  auto p = cfg->NewPrj();
  p->Name = "10000000001";
  p->Password = "pw";
  p->DispName = "Hung";
  p->CustServer = "http://127.0.0.1:" + std::to_string(silent.Port());
  cfg->Prjs.push_back(std::move(p));
  ASSERT_TRUE(cfg->MarkRefresh(false));
  auto start = std::async(std::launch::async, [&cfg] { cfg->StartRefreshWork(); });
  ASSERT_EQ(start.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(cfg->ScanStep(SteadyMs()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(cfg->Prjs[0]->NetState, ncsIdle);
  EXPECT_TRUE(cfg->RetryList.empty());
  auto end = std::async(std::launch::async, [&cfg] { cfg.reset(); });
  EXPECT_EQ(end.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}
