/*
 * Builds the server's main window and the shell that drives the window logic from Qt. The window
 * has a fixed-size left column with version, company, message and client-count labels, a Modbus
 * panel on the right that stays hidden until one is placed, a status bar, a file menu, and a tray
 * icon whose dot circles the corners. `TQtShell` holds the form and a `TMainWindow*` set in
 * `Start`. Qt timers, a signalfd and a UA socket notifier turn into window calls, each wrapped by
 * `Guarded`, so exceptions go to the window's exception path. `Quit` sets `quitting_` before it
 * stops anything, so handlers that were already queued return early.
 */
#include "server/ui/qt_shell.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QScreen>
#include <QStatusBar>
#include <QVBoxLayout>

#include "common/log/server_log.h"
#include "common/platform/clock.h"
#include "server/core/window_texts.h"
#include "server/runtime/zel_main.h"
#include "server/shell/headless_shell.h"
#include "server/ui/server_app.h"
#include "server/ui/server_info_form.h"

namespace {
constexpr int kClientWidth = kMainClientWidth;
constexpr int kClientHeight = kMainClientHeight;

QString Q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

// The icon is a 32×32 blue rounded square with a white "Z" and a green dot in one corner. The
// index is wrapped twice so negative frames still pick a valid corner: if `kTrayFrames` is 4,
// frame -1 gives ((-1 % 4) + 4) % 4 = 3, the lower-left corner.
QPixmap TrayIconFrame(int frame) {
  QPixmap pm(32, 32);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(0, 90, 170));
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(1, 1, 30, 30, 6, 6);
  QFont f = p.font();
  f.setBold(true);
  f.setPixelSize(19);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(QRect(0, 0, 32, 32), Qt::AlignCenter, "Z");
  // The light stays in the corners, clear of the letter.
  static const QPoint corners[kTrayFrames] = {{6, 6}, {26, 6}, {26, 26}, {6, 26}};
  p.setBrush(QColor(120, 230, 90));
  p.setPen(Qt::NoPen);
  p.drawEllipse(corners[((frame % kTrayFrames) + kTrayFrames) % kTrayFrames], 3, 3);
  return pm;
}

// Takes the first family in this list that the font database reports as installed. If none is
// installed, Qt's default family stays. The size is 10 points in both cases.
QFont ServerWindowFont() {
  const QStringList families = QFontDatabase::families();
  QFont f;
  for (const char* name : {"SimSun", "宋体", "WenQuanYi Micro Hei", "WenQuanYi Zen Hei", "Noto Sans CJK SC"}) {
    if (families.contains(QString::fromUtf8(name))) {
      f.setFamily(QString::fromUtf8(name));
      break;
    }
  }
  f.setPointSize(10);
  return f;
}

TfrmOpcServer3Main::TfrmOpcServer3Main(QWidget* parent) : QMainWindow(parent) {
  setObjectName("TfrmOpcServer3Main");
  setWindowTitle(kMainWindowCaption);
  // A dialog-style window that has only minimize and close buttons and cannot be resized.
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  const QFont base = ServerWindowFont();
  setFont(base);
  setWindowIcon(QIcon(TrayIconFrame(0)));

  auto* client = new QWidget(this);
  auto* row = new QHBoxLayout(client);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto* left = new QWidget(client);
  left->setFixedWidth(kClientWidth);
  auto* col = new QVBoxLayout(left);
  col->setContentsMargins(8, 10, 8, 8);
  col->setSpacing(6);

  lbApp = new QLabel(QString::asprintf("ZelOpcServer V%d.%d.%d.%d", ZEL_VERSION_MAJOR, ZEL_VERSION_MINOR,
                                       ZEL_VERSION_PATCH, ZEL_VERSION_TWEAK),
                     left);
  QFont bold = base;
  bold.setBold(true);
  // With the 10-point base from `ServerWindowFont`, the title is 13 points bold.
  bold.setPointSize(base.pointSize() + 3);
  lbApp->setFont(bold);
  lbApp->setAlignment(Qt::AlignCenter);

  lbCompany = new QLabel(QString::fromUtf8(kTextCompany), left);
  lbCompany->setAlignment(Qt::AlignCenter);
  lbCompany->setWordWrap(true);

  // Sizes as whole points, truncated like the scaled fonts they stand for.
  lbMessage = new QLabel(left);
  QFont small = base;
  // With the 10-point base, this gives int(8.5) = 8 points here and int(9.5) = 9 points for the
  // client counts below.
  small.setPointSize(int(base.pointSize() * 0.85));
  lbMessage->setFont(small);
  lbMessage->setAlignment(Qt::AlignCenter);
  lbMessage->setWordWrap(true);
  QPalette red = lbMessage->palette();
  red.setColor(QPalette::WindowText, QColor(160, 0, 0));
  lbMessage->setPalette(red);

  QFont count = base;
  count.setPointSize(int(base.pointSize() * 0.95));
  lbOpcDa = new QLabel(left);
  lbOpcUa = new QLabel(left);
  for (QLabel* l : {lbOpcDa, lbOpcUa}) {
    l->setFont(count);
    l->setAlignment(Qt::AlignCenter);
  }

  btnStatus = new QPushButton(QString::fromUtf8(kTextViewServerState), left);
  btnStatus->setFixedWidth(150);

  col->addWidget(lbApp);
  col->addWidget(lbCompany);
  col->addWidget(lbMessage);
  col->addStretch(1);
  col->addWidget(lbOpcDa);
  col->addWidget(lbOpcUa);
  col->addSpacing(4);
  col->addWidget(btnStatus, 0, Qt::AlignHCenter);
  col->addStretch(1);
  row->addWidget(left);

  // While `pnlModbus` stays hidden it adds no width. `ApplyCreate` checks that when it sizes the
  // window.
  pnlModbus = new QWidget(client);
  pnlModbus->setObjectName("pnlModbus");
  pnlModbus->hide();
  row->addWidget(pnlModbus);
  setCentralWidget(client);

  sbPanel0 = new QLabel(this);
  sbPanel0->setFixedWidth(180);
  sbPanel0->setContentsMargins(4, 0, 0, 0);
  sbPanel1 = new QLabel(this);
  sbPanel1->setFixedWidth(50);
  sbPanel1->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  statusBar()->addWidget(sbPanel0);
  statusBar()->addWidget(sbPanel1);
  statusBar()->setSizeGripEnabled(false);

  QMenu* file = menuBar()->addMenu(QString::fromUtf8(kTextFileMenu));
  QAction* exit = file->addAction(QString::fromUtf8(kTextExitMenu));
  connect(exit, &QAction::triggered, this, [this] {
    if (OnExitMenu) OnExitMenu();
  });
  connect(btnStatus, &QPushButton::clicked, this, [this] {
    if (OnStatusButton) OnStatusButton();
  });

  Tray = new QSystemTrayIcon(QIcon(TrayIconFrame(0)), this);
  Tray->setToolTip(kMainWindowCaption);
  TrayMenu = new QMenu(this);
  QAction* trayExit = TrayMenu->addAction(QString::fromUtf8(kTextExitMenu));
  connect(trayExit, &QAction::triggered, this, [this] {
    if (OnExitMenu) OnExitMenu();
  });
  connect(Tray, &QSystemTrayIcon::activated, this, &TfrmOpcServer3Main::OnTrayActivated);
  // `TrayProbe` defaults to Qt's own check. `HideToTray` consults it on every call, so replacing
  // it changes the outcome.
  TrayProbe = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  trayAnim_.setInterval(400);
  connect(&trayAnim_, &QTimer::timeout, this, [this] { NextTrayFrame(); });

  adjustSize();
  // The client size excludes the menu bar, so the menu's height is added on top. The window is
  // then centred on the primary screen when one exists.
  setFixedSize(kClientWidth, kClientHeight + menuBar()->sizeHint().height());
  if (const QScreen* s = QGuiApplication::primaryScreen())
    move(s->availableGeometry().center() - rect().center());
}

// An empty language string keeps the built-in caption. Without UA the menu bar is hidden and the
// tray has no context menu. The size is then recomputed from what is visible. A Modbus panel
// placed after this call therefore adds no width, and a hidden menu bar takes its height away.
void TfrmOpcServer3Main::ApplyCreate(const TmyLangString& lang, bool hasUa) {
  if (!lang.CompName.empty()) lbCompany->setText(Q(lang.CompName));
  if (!lang.ViewServerState.empty()) btnStatus->setText(Q(lang.ViewServerState));
  if (hasUa) {
    Tray->setContextMenu(TrayMenu);
  } else {
    menuBar()->hide();
  }
  setFixedSize(kClientWidth + (pnlModbus->isHidden() ? 0 : pnlModbus->sizeHint().width()),
               kClientHeight + (menuBar()->isHidden() ? 0 : menuBar()->sizeHint().height()));
}

// The layout reparents the panel into `pnlModbus`. Showing the panel makes its fixed width count
// in the next `ApplyCreate`.
void TfrmOpcServer3Main::PlaceModbus(QWidget* panel) {
  auto* box = new QVBoxLayout(pnlModbus);
  box->setContentsMargins(0, 4, 8, 4);
  box->addWidget(panel);
  pnlModbus->setFixedWidth(kModbusPanelWidth);
  pnlModbus->show();
}

// With no system tray available, the window is minimized instead of hidden, so it can still be
// reached. The tray icon and its animation are turned off.
void TfrmOpcServer3Main::HideToTray() {
  if (TrayProbe && !TrayProbe()) {
    Tray->hide();
    trayAnim_.stop();
    showMinimized();
    return;
  }
  Tray->show();
  trayAnim_.start();
  hide();
}

// Only a single click raises and activates the window. A double click restores it without taking
// focus.
void TfrmOpcServer3Main::ShowFromTray(bool activate) {
  showNormal();
  Tray->hide();
  trayAnim_.stop();
  if (activate) {
    raise();
    activateWindow();
  }
}

void TfrmOpcServer3Main::OnTrayActivated(QSystemTrayIcon::ActivationReason reason) {
  if (reason == QSystemTrayIcon::Trigger) ShowFromTray(true);
  else if (reason == QSystemTrayIcon::DoubleClick) ShowFromTray(false);
}

// Cycles `trayFrame_` through 0..`kTrayFrames`-1, one step every 400 ms while the window sits in
// the tray.
void TfrmOpcServer3Main::NextTrayFrame() {
  trayFrame_ = (trayFrame_ + 1) % kTrayFrames;
  Tray->setIcon(QIcon(TrayIconFrame(trayFrame_)));
}

// `State` is "tray" when the window is hidden and the tray icon shows, "hidden" when it is hidden
// without the icon, and "minimized" or "shown" otherwise. The shell's channel answers view
// requests with this.
TWindowView TfrmOpcServer3Main::View() const {
  TWindowView v;
  if (isHidden()) v.State = Tray->isVisible() ? "tray" : "hidden";
  else v.State = isMinimized() ? "minimized" : "shown";
  v.Message = lbMessage->text().toStdString();
  v.OpcDa = lbOpcDa->text().toStdString();
  v.OpcUa = lbOpcUa->text().toStdString();
  v.Status = sbPanel0->text().toStdString();
  return v;
}

// With no `OnCloseQuery` hook set, the close is accepted.
void TfrmOpcServer3Main::closeEvent(QCloseEvent* e) {
  if (!OnCloseQuery || OnCloseQuery()) e->accept();
  else e->ignore();
}

// The channel's close callback asks for close mode 2, the same mode `OnBaseTimer` uses for
// SIGTERM/SIGINT. Those two signals are read through a non-blocking signalfd; when the call fails,
// `signalFd_` is negative and is never read. The constructing thread is recorded as the main
// thread, so the shell must be built on Qt's thread. `second_` is set up here but only
// `EnableSecondTimer` starts it.
TQtShell::TQtShell(TfrmOpcServer3Main& form, TZelMain& main)
    : form_(form),
      main_(main),
      channel_([this] { Guarded([this] { window_->RequestClose(2); }); }, [this] { return form_.View(); }) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  signalFd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  mainId_ = std::this_thread::get_id();
  base_.setInterval(10);
  base_.setTimerType(Qt::PreciseTimer);
  scan_.setInterval(200);
  count_.setInterval(500);
  second_.setInterval(1000);
  connect(&base_, &QTimer::timeout, this, [this] { OnBaseTimer(); });
  connect(&scan_, &QTimer::timeout, this, [this] { Guarded([this] { window_->ScanTick(); }); });
  connect(&count_, &QTimer::timeout, this, [this] { Guarded([this] { window_->ClientCountTick(); }); });
  connect(&second_, &QTimer::timeout, this, [this] { Guarded([this] { window_->SecondTick(); }); });
  uaTimer_.setSingleShot(true);
  uaTimer_.setTimerType(Qt::PreciseTimer);
  connect(&uaTimer_, &QTimer::timeout, this, [this] { OnUaEvent(); });
}

// The application hook captures `this`, so it is cleared before the shell goes away.
TQtShell::~TQtShell() {
  if (TServerApplication* app = TServerApplication::Instance()) app->OnException = nullptr;
  if (signalFd_ >= 0) close(signalFd_);
}

void TQtShell::Guarded(const std::function<void()>& f) {
  // No exception reaches Qt's event loop: it takes the window's exception path instead.
  try {
    f();
  } catch (const std::exception& e) {
    window_->OnException(e.what());
  } catch (...) {
    window_->OnException("unknown exception");
  }
}

// `window_` is set before any timer starts, because every timer callback dereferences it.
void TQtShell::Start(TMainWindow& window) {
  window_ = &window;
  // The close box asks the window logic with the pending CloseMode (0 unless a close
  // request set another); a close the logic already allowed passes.
  form_.OnCloseQuery = [this] {
    if (quitting_ || window_->Closed) return true;
    bool ok = false;
    Guarded([&] { ok = window_->CloseQuery(); });
    return ok;
  };
  form_.OnExitMenu = [this] { Guarded([this] { window_->RequestClose(1); }); };
  // Holding Ctrl when the button is pressed opens the status dialog with auto refresh turned off.
  form_.OnStatusButton = [this] { ServerInfo().ShowServerStatus(CtrlDown()); };
  if (TServerApplication* app = TServerApplication::Instance())
    app->OnException = [this](const std::string& what) { window_->OnException(what); };
  base_.start();
  scan_.start();
  count_.start();
}

// A `Quit` during `Start` skips the event loop. Afterwards every timer and the notifier are
// released, so no later event reaches the window.
void TQtShell::Run(TMainWindow& window) {
  Start(window);
  if (!quitting_) QApplication::exec();
  base_.stop();
  scan_.stop();
  count_.stop();
  second_.stop();
  uaTimer_.stop();
  uaNotifier_.reset();
  QCoreApplication::sendPostedEvents();  // nobody waits forever on a task posted before the end
}

// The window channel and the signals are polled here: 10 ms is quick enough for a
// person or a manager waiting on an answer, and it keeps one path for both shells.
void TQtShell::OnBaseTimer() {
  // Also runs before `Start` or after `Quit`, when it comes through `RequestBaseTick`, so both
  // states return at once.
  if (!window_ || quitting_) return;
  channel_.PollNow();
  signalfd_siginfo si;
  bool signalled = false;
  while (signalFd_ >= 0 && read(signalFd_, &si, sizeof si) == ssize_t(sizeof si)) signalled = true;
  if (signalled) {
    LogSys("Signal_SysClose");
    Guarded([this] { window_->RequestClose(2); });
  }
  // `quitting_` is checked again because the close request above may already have quit.
  if (!quitting_) Guarded([this] { window_->BaseTick(SteadyMs()); });
  // The UA wait is re-armed after each tick, since the tick may change the server's descriptor or
  // timeout.
  ArmUa();
}

void TQtShell::OnUaEvent() {
  if (!window_ || quitting_) return;
  Guarded([this] { window_->UaEvent(); });
  ArmUa();
}

// When there is no window, or the shell is quitting, `w` keeps its default values. A changed
// descriptor replaces the notifier. A timeout of 0 or more restarts the single-shot timer; for
// example, 0 fires on the next loop pass. A negative timeout stops it.
void TQtShell::ArmUa() {
  TUaServerHost::TWait w;
  if (window_ && !quitting_) w = window_->UaWait();
  // The descriptor is the server's for its whole life; a new one only after a restart.
  if (w.fd < 0 || (uaNotifier_ && uaNotifier_->socket() != w.fd)) uaNotifier_.reset();
  if (w.fd >= 0 && !uaNotifier_) {
    uaNotifier_ = std::make_unique<QSocketNotifier>(w.fd, QSocketNotifier::Read);
    connect(uaNotifier_.get(), &QSocketNotifier::activated, this, [this] { OnUaEvent(); });
  }
  if (w.timeoutMs >= 0) uaTimer_.start(w.timeoutMs);
  else uaTimer_.stop();
}

// The task runs on the shell's thread in a later loop pass. Its exceptions go to the window
// through `Guarded`.
void TQtShell::Post(std::function<void()> task) {
  QMetaObject::invokeMethod(
      this, [this, t = std::move(task)] { Guarded(t); }, Qt::QueuedConnection);
}

// On the main thread the task runs inline, since posting it and then waiting would wait on this
// same thread forever.
void TQtShell::RunOnMainAndWait(const std::function<void()>& task) {
  if (std::this_thread::get_id() == mainId_) {
    task();
    return;
  }
  // Not through Post: the waiting thread gets the task's exception, not the window.
  PostAndWait([this](std::function<void()> t) { QMetaObject::invokeMethod(this, std::move(t), Qt::QueuedConnection); },
              task);
}

// Queues an extra `OnBaseTimer` pass, with the same checks, instead of waiting up to 10 ms for the
// timer.
void TQtShell::RequestBaseTick() {
  QMetaObject::invokeMethod(this, [this] { OnBaseTimer(); }, Qt::QueuedConnection);
}

// `repaint` paints at once, so the text shows even while the caller keeps the event loop busy.
void TQtShell::SetMessageLabel(const std::string& text) {
  form_.lbMessage->setText(Q(text));
  form_.lbMessage->repaint();
}

void TQtShell::SetStatusText(const std::string& text) { form_.sbPanel0->setText(Q(text)); }

void TQtShell::SetClientLabel(bool ua, const std::string& text) {
  QLabel* l = ua ? form_.lbOpcUa : form_.lbOpcDa;
  l->setText(Q(text));
  l->repaint();
}

void TQtShell::EnableSecondTimer(bool on) {
  if (on) second_.start();  // (re)starts the one-second period
  else second_.stop();
}

// When `CtrlProbe` is set it replaces the live keyboard query.
bool TQtShell::CtrlDown() const {
  if (CtrlProbe) return CtrlProbe();
  return QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier;
}

// Created on first use, with the language of `window_` and the button's current caption. This
// needs `Start` to have run.
TfrmServerInfo& TQtShell::ServerInfo() {
  if (!info_) info_ = std::make_unique<TfrmServerInfo>(main_, window_->Lang, form_.btnStatus->text().toStdString());
  return *info_;
}

// With `quitting_` set first, `form_.close()` passes the close query without asking the window.
// Queued timer, UA and posted callbacks then return early. An open status dialog is ended so its
// modal loop gives way to `QCoreApplication::quit`.
void TQtShell::Quit() {
  quitting_ = true;
  uaNotifier_.reset();
  uaTimer_.stop();
  if (info_) info_->EndServerStatus();
  base_.stop();
  scan_.stop();
  count_.stop();
  second_.stop();
  form_.Tray->hide();
  form_.close();
  QCoreApplication::quit();
}
