// The main object's tick and the main window's timers, driven with a test clock; the
// end of the process and its last writes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/config/app_paths.h"
#include "common/link/data_server.h"
#include "common/log/link_texts.h"
#include "common/platform/clock.h"
#include "common/platform/paths.h"
#include "common/settings/sys_config.h"
#include "server/core/command_line.h"
#include "server/core/main_window.h"
#include "server/opcda/com_server.h"
#include "server/runtime/zel_main.h"
#include "tests/common/login_wait.h"
#include "tests/common/test_env.h"

namespace {
int64_t g_now = 1000000000;
int64_t TestNow() { return g_now; }

struct TFakeShell : TMainShell {
  std::vector<std::string> labels;
  bool secondTimer = false, quit = false;
  int hidden = 0;
  void SetMessageLabel(const std::string& t) override { labels.push_back(t); }
  void SetStatusText(const std::string& t) override { labels.push_back("status:" + t); }
  void SetClientLabel(bool ua, const std::string& t) override { labels.push_back((ua ? "ua:" : "da:") + t); }
  void EnableSecondTimer(bool on) override { secondTimer = on; }
  void HideToTray() override { ++hidden; }
  void Quit() override { quit = true; }
};

// A cloud that takes connections and never answers (nothing accepts them).
struct TSilentCloud {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  TSilentCloud() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 16) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~TSilentCloud() { close(fd); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port); }
};
// Nothing listens there: a batch sent to it fails at once.
const std::string kDeadUrl = "http://127.0.0.1:1";

// A running project with one writable variable, attached to the data server of url.
TOpcSPrj& RunningPrj(TZelMain& main, const std::string& url) {
  main.Prjs.push_back(main.NewPrj());
  auto& p = static_cast<TOpcSPrj&>(*main.Prjs.back());
  p.Name = "1001";
  p.DispName = "Pump";
  p.SID = "sid";
  p.DataUrl = url;
  p.LinkMode = lmRun;
  p.TOpcPrj::Vars = {{"Setpoint", "", 3, 0}};
  p.BuildVars();
  p.NetState = ncsEnum;
  EXPECT_TRUE(g_DataServerMgr->AddProject(p));
  p.NetState = ncsRunning;
  return p;
}

bool WaitDone(TOpcDataThread& t) {
  for (int i = 0; i < 1000 && !t.IsDone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return t.IsDone();
}

class MainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetNowSource(TestNow);
    SetSteadySource(TestNow);
    ResetAppPathsForTest();
    InitAppPaths();
    TSysOP = TSysOPRecord{};
    TSysOP.RetryAttempts = 1;
    g_DataServerMgr = std::make_unique<TDataServerMgr>();
    ResetCommandLineFlags();
  }
  void TearDown() override {
    g_DataServerMgr.reset();
    ResetAppPathsForTest();
    SetNowSource(nullptr);
    SetSteadySource(nullptr);
    ResetCommandLineFlags();
  }
  TTempDir dir_;
  TScopedEnv root_{"ZELOPC_DATA_ROOT", dir_.path()};
};
}  // namespace

TEST_F(MainTest, LoginRetryEvery20Seconds) {
  TZelMain main;
  auto p = main.NewPrj();
  p->Name = "1001";
  p->DispName = "Pump";
  p->CustServer = "http://127.0.0.1:1";  // refused at once
  main.Prjs.push_back(std::move(p));
  main.BuildRuntime();
  TOpcPrj& prj = *main.Prjs[0];

  main.RunTick(g_now);  // first tick: login fails, the project enters RetryList
  ASSERT_TRUE(FinishLogins(main));
  ASSERT_EQ(main.RetryList.size(), 1u);
  EXPECT_EQ(prj.NetState, ncsError);
  EXPECT_EQ(prj.ErrCode, nceNetwork);
  EXPECT_EQ(prj.HttpCode, -12029);
  EXPECT_EQ(prj.LinkMode, lmRun);
  const int64_t entered = g_now;

  struct Step {
    int64_t at;
    bool retried;
  } steps[] = {{10, false}, {19999, false}, {20010, true}, {20020, false}, {40019, false}, {40020, true}};
  for (const Step& s : steps) {
    g_now = entered + s.at;
    const int64_t before = prj.LastError;
    main.RunTick(g_now);
    ASSERT_TRUE(FinishLogins(main));
    EXPECT_EQ(prj.LastError != before, s.retried) << s.at;
    EXPECT_EQ(main.RetryList.size(), 1u);
  }
}

TEST_F(MainTest, ClientTextAndAutomaticClose) {
  TZelMain main;
  TFakeShell shell;
  TMainWindow w(main, shell);
  w.Create();
  w.Lang.ClientConn = "clients";
  w.ClientCountTick();  // first count: a change, so no close yet
  EXPECT_EQ(shell.labels.back(), "da:OPCDA:0 clients");
  EXPECT_FALSE(shell.quit);
  g_KeepRunning = true;
  w.ClientCountTick();
  EXPECT_FALSE(shell.quit);
  g_KeepRunning = false;
  w.ClientCountTick();
  EXPECT_TRUE(shell.quit);
}

TEST_F(MainTest, TimedCloseCountsDownSavesAndCloses) {
  TZelMain main;
  TFakeShell shell;
  TMainWindow w(main, shell);
  w.Create();
  w.ScheduleClose(10);
  EXPECT_TRUE(shell.secondTimer);
  EXPECT_EQ(shell.labels.back(), "(IO变量配置已修改,程序将在10秒钟后关闭)");
  for (int i = 0; i < 5; ++i) w.SecondTick();
  EXPECT_EQ(shell.labels.back(), "(IO变量配置已修改,程序将在5秒钟后关闭)");
  w.ScheduleClose(10);  // a second timed close starts the countdown again
  for (int i = 0; i < 9; ++i) w.SecondTick();
  EXPECT_FALSE(shell.quit);
  EXPECT_FALSE(FileExists(g_PrjFileName));
  w.SecondTick();
  EXPECT_EQ(shell.labels.back(), "(正在保存IO变量...)");
  EXPECT_TRUE(FileExists(g_PrjFileName));  // saved, then closed
  EXPECT_TRUE(FileExists(g_RegCacheFileName));
  EXPECT_TRUE(shell.quit);
}

TEST_F(MainTest, CloseModesAndPassword) {
  TZelMain main;
  struct Case {
    int mode;
    const char* pass;
    bool closes;
  } cases[] = {{0, "", false}, {1, "", true}, {1, "1234", false}, {2, "1234", true}};
  for (const Case& c : cases) {
    TFakeShell shell;
    TMainWindow w(main, shell);
    w.Create();
    TSysOP.ClosePass = c.pass;
    w.RequestClose(c.mode);  // headless: the password question answers "cancel"
    EXPECT_EQ(shell.quit, c.closes) << c.mode << "/" << c.pass;
    EXPECT_EQ(shell.hidden, c.closes ? 0 : 1);
    if (!c.closes) {
      EXPECT_EQ(w.CloseMode, 0);
    }
  }
}

TEST_F(MainTest, ExceptionIsLoggedToErrorLogAndClosesIn20s) {
  TZelMain main;
  TFakeShell shell;
  TMainWindow w(main, shell);
  w.Create();
  try {
    throw std::runtime_error("boom");
  } catch (const std::exception& e) {
    w.OnException(e.what());
  }
  std::string log;
  ASSERT_TRUE(ReadFileBytes(g_DataDir + "/ErrorLog.txt", log));
  EXPECT_NE(log.find("]:\nboom\n"), std::string::npos) << log;
  EXPECT_NE(log.find("runtime_test+0x"), std::string::npos) << log;  // the throw's stack
  EXPECT_EQ(w.Countdown, 20);
}

// Every end waits for the queued writes of devices whose link is up: they go out at once
// (no write delay, no reads beside them), the end comes with their answer or with the
// bound, and what is left is given up (logged, counted) rather than dropped.
TEST_F(MainTest, EndSendsTheQueuedWritesFirst) {
  TSilentCloud silent;
  ASSERT_GT(silent.port, 0);
  struct Case {
    const char* name;
    bool write;
    int state;
    bool silentCloud;  // else the answer is "written"
    bool endsAtOnce;
    size_t givenUp;
  } cases[] = {
      {"nothing queued", false, ncsRunning, false, true, 0},
      {"written", true, ncsRunning, false, false, 0},
      {"no answer within the bound", true, ncsRunning, true, false, 1},
      {"link down", true, ncsReLogin, false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TZelMain main;
    TFakeShell shell;
    TMainWindow w(main, shell);
    w.Create();
    TOpcSPrj& p = RunningPrj(main, c.silentCloud ? silent.Url() : kDeadUrl);
    p.NetState = c.state;
    if (c.write) p.SetValue(*p.Vars[0], 42);
    TOpcDataServer& ds = *g_DataServerMgr->FindServer(p.DataUrl);
    w.RequestClose(2);
    EXPECT_EQ(shell.quit, c.endsAtOnce);
    EXPECT_FALSE(ds.Reader().IsBusy());  // due, but the reads have stopped
    if (!shell.quit) {
      ASSERT_TRUE(ds.Writer().IsBusy());  // queued just now: the write delay does not apply
      EXPECT_NE(ds.Writer().Lines[0].find("\r\n1\r\nSetpoint\r\n42\r\n"), std::string::npos);
      if (!c.silentCloud) {
        ASSERT_TRUE(WaitDone(ds.Writer()));
        ds.Writer().Result = std::string(kBatchMarker) + "OK\r\n1\r\n0\r\n" + std::string(2, '\0');
        ds.Writer().HttpStatus = 200;
      } else {
        g_now += kFinalSendMs - 1;
        w.BaseTick(g_now);
        EXPECT_FALSE(shell.quit);
        g_now += 1;
      }
      w.BaseTick(g_now);
      EXPECT_TRUE(shell.quit);
    }
    EXPECT_TRUE(w.Closed);
    EXPECT_TRUE(FileExists(g_RegCacheFileName));
    EXPECT_EQ(main.GiveUpWrites(), c.givenUp);
    EXPECT_EQ(p.NotDelivered, int64_t(c.givenUp));
    EXPECT_TRUE(p.WriteQ.empty() && p.SentQ.empty());
    g_DataServerMgr = std::make_unique<TDataServerMgr>();  // the transfer still held goes
  }
}

// The end after the last COM release waits like any end, but a client that comes back
// meanwhile calls it off; a close request made meanwhile is not called off.
TEST_F(MainTest, EndAfterTheLastComReleaseGivesWayToAReturningClient) {
  TSilentCloud silent;
  TZelMain main;
  TFakeShell shell;
  TMainWindow w(main, shell);
  w.Create();
  TOpcSPrj& p = RunningPrj(main, silent.Url());
  p.SetValue(*p.Vars[0], 42);
  w.EndAfterLastRelease();
  ASSERT_TRUE(w.Ending());
  EXPECT_TRUE(g_DataServerMgr->FinalSend());
  ServerObjectCreated();  // a client is back
  w.BaseTick(g_now);
  EXPECT_FALSE(w.Ending());
  EXPECT_FALSE(g_DataServerMgr->FinalSend());
  EXPECT_FALSE(shell.quit);
  ServerObjectReleased();
  w.EndAfterLastRelease();
  ASSERT_TRUE(w.Ending());
  w.RequestClose(2);  // message 1034 meanwhile
  ServerObjectCreated();
  w.BaseTick(g_now);
  EXPECT_TRUE(w.Ending());
  ServerObjectReleased();
  g_now += kFinalSendMs;
  w.BaseTick(g_now);
  EXPECT_TRUE(shell.quit);
  EXPECT_EQ(main.GiveUpWrites(), 1u);
  g_DataServerMgr = std::make_unique<TDataServerMgr>();
}

// The status log of changes names only the projects whose state moved: one change among
// many projects is one line, not one per project.
TEST(ZelMainStatus, StateChangesNameOnlyTheProjectsThatMoved) {
  TZelMain main;
  for (int i = 0; i < 5; ++i) {
    auto p = main.NewPrj();
    p->DispName = "Dev" + std::to_string(i);
    p->Name = std::to_string(1001 + i);
    main.Prjs.push_back(std::move(p));
  }
  main.BuildRuntime();
  std::vector<int> seen;
  EXPECT_EQ(main.StateChanges(seen), (std::vector<size_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(main.StateChanges(seen).empty());
  main.SPrj(3).NetState = ncsEnum;
  main.SPrj(1).NetState = ncsError;
  EXPECT_EQ(main.StateChanges(seen), (std::vector<size_t>{1, 3}));
  EXPECT_TRUE(main.StateChanges(seen).empty());
  EXPECT_EQ(main.StatusLine(3).substr(0, 10), "Dev3\t1004\t");
  // A project more or less: every line again, as at the start.
  main.Prjs.pop_back();
  EXPECT_EQ(main.StateChanges(seen).size(), 4u);
}
