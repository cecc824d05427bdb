/*
 * The manager's main window: a project tree, a status panel, menus and a tray icon over one
 * TOpcCfgMgr (cfg_), with timers that drive the background work. A refresh locks the controls,
 * starts tmScan, polls cfg_->ScanStep every 50 ms, and then rebuilds the tree, unlocks and saves.
 * Every change to the projects goes through RefreshTree and SaveAll, and SaveAll also stops the
 * gateway. After that, tmRunUA lets restart_ decide when to start the gateway again, while
 * tmCheckOpc watches whether its window exists. The dialogs are created only in Startup, so the
 * handlers check them for null. channel_ turns a second start into ShowManager.
 */
#include "manager/ui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QEvent>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "common/cert/self_cert.h"
#include "common/config/app_paths.h"
#include "common/helpers/file_helpers.h"
#include "common/helpers/message_boxes.h"
#include "common/link/data_server.h"
#include "common/log/server_log.h"
#include "common/platform/clock.h"
#include "common/platform/paths.h"
#include "common/qtui/qt_boxes.h"
#include "common/settings/sys_config.h"
#include "manager/core/mgr_startup.h"
#include "manager/core/prj_rules.h"
#include "manager/ui/about_dlg.h"
#include "manager/ui/base_dlg.h"
#include "manager/ui/input_box.h"
#include "manager/ui/opcua_dlg.h"
#include "manager/ui/prj_editor.h"

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }

// Each tree item carries its image index and a raw pointer into cfg_->Prjs. The pointer is only
// valid until the list changes, which is why every change ends in RefreshTree.
constexpr int kRoleImage = Qt::UserRole;
constexpr int kRolePrj = Qt::UserRole + 1;
// The animation steps trayFrame_ from 1 to 8 and is lit on even frames. It starts dim at frame 1
// and ends lit at frame 8.
constexpr int kTrayFrames = 8;

// The image list of the tree, drawn from the style's icons.
QIcon TreeIcon(int image) {
  QStyle* s = QApplication::style();
  // imgPrj, imgPrj2 and an unknown index, including 0, all take the default drive icon.
  switch (image) {
    case imgRoot:
    case imgRoot2: return s->standardIcon(QStyle::SP_ComputerIcon);
    case imgVars: return s->standardIcon(QStyle::SP_FileDialogDetailedView);
    case imgPrjErr: return s->standardIcon(QStyle::SP_MessageBoxCritical);
    default: return s->standardIcon(QStyle::SP_DriveNetIcon);
  }
}

// The server status picture: a lamp with its state written under it.
QPixmap ServerPicture(bool running) {
  QPixmap pm(120, 96);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor lamp = running ? QColor(40, 170, 60) : QColor(200, 50, 40);
  p.setPen(QPen(lamp.darker(150), 3));
  p.setBrush(lamp);
  p.drawEllipse(QRect(38, 6, 44, 44));
  p.setPen(Qt::black);
  p.drawText(QRect(0, 60, 120, 30), Qt::AlignCenter, running ? "运行中" : "已停止");
  return pm;
}

// The tray icon; the second frame of the animation is the same shape dimmed.
QIcon TrayIcon(bool lit) {
  QPixmap pm(32, 32);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(lit ? QColor(30, 110, 200) : QColor(150, 170, 200));
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRect(2, 2, 28, 28), 6, 6);
  p.setPen(Qt::white);
  QFont f = p.font();
  f.setBold(true);
  f.setPixelSize(14);
  p.setFont(f);
  p.drawText(QRect(2, 2, 28, 28), Qt::AlignCenter, "Z");
  return QIcon(pm);
}

// "desc|pattern" as the file dialog's "desc" (it names the pattern itself).
QString QtFilter(const char* filter) { return Q(filter).section('|', 0, 0); }
}  // namespace

// cfg_ exists before RefreshTree runs. With no projects loaded yet, the tree shows only the root.
// Only tmCheckOpc starts here; the other timers start on demand.
TfrmOpcMgr3Main::TfrmOpcMgr3Main(QWidget* parent) : QMainWindow(parent), cfg_(std::make_unique<TOpcCfgMgr>()) {
  setObjectName("TfrmOpcMgr3Main");
  setWindowTitle(kMgrCaption);
  resize(760, 520);
  auto* central = new QWidget(this);
  auto* row = new QHBoxLayout(central);
  PrjTree = new QTreeWidget(central);
  PrjTree->setHeaderHidden(true);
  PrjTree->setEditTriggers(QAbstractItemView::NoEditTriggers);
  PrjTree->setContextMenuPolicy(Qt::CustomContextMenu);
  PrjTree->setIconSize(QSize(16, 16));
  row->addWidget(PrjTree, 1);
  CreateActions();
  CreatePanel();
  row->addWidget(pnlRight);
  setCentralWidget(central);
  CreateMenus();
  CreateTray();
  dlgOpen = new QFileDialog(this, "导入工程配置文件");
  dlgSave = new QFileDialog(this, "导出工程配置文件");
  for (QFileDialog* d : {dlgOpen, dlgSave}) {
    PrepareFileDialog(*d);
    d->setNameFilter(QtFilter(kCfgFileFilter));
    d->setDefaultSuffix(kCfgFileExt);
  }
  dlgOpen->setAcceptMode(QFileDialog::AcceptOpen);
  dlgOpen->setFileMode(QFileDialog::ExistingFile);
  dlgSave->setAcceptMode(QFileDialog::AcceptSave);

  connect(PrjTree, &QTreeWidget::customContextMenuRequested, this, &TfrmOpcMgr3Main::TreeContextMenu);
  connect(PrjTree, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* n) { TreeDoubleClick(n); });
  tmRunUA.setInterval(800);
  tmRefresh.setInterval(100);
  tmScan.setInterval(50);
  tmCheckOpc.setInterval(300);
  connect(&tmRunUA, &QTimer::timeout, this, &TfrmOpcMgr3Main::OnRunUA);
  connect(&tmRefresh, &QTimer::timeout, this, &TfrmOpcMgr3Main::OnRefresh);
  connect(&tmScan, &QTimer::timeout, this, &TfrmOpcMgr3Main::OnScan);
  connect(&tmCheckOpc, &QTimer::timeout, this, &TfrmOpcMgr3Main::OnCheckOpc);
  tmCheckOpc.start();
  channelTimer_.setInterval(100);
  connect(&channelTimer_, &QTimer::timeout, this, [this] {
    // PollNow returns how many show requests arrived, and each one calls ShowManager once.
    for (int n = channel_.PollNow(); n > 0; --n) ShowManager();
  });
  trayAnim_.setInterval(150);
  connect(&trayAnim_, &QTimer::timeout, this, [this] {
    Tray->setIcon(TrayIcon(++trayFrame_ % 2 == 0));
    if (trayFrame_ >= kTrayFrames) trayAnim_.stop();
  });
  RefreshTree();
  ShowServerPicture(false);
}

TfrmOpcMgr3Main::~TfrmOpcMgr3Main() {
  // The data servers refer to the projects: they end first.
  if (g_DataServerMgr) g_DataServerMgr->Clear();
}

void TfrmOpcMgr3Main::CreateActions() {
  // A null slot means the caller connects the action itself, usually through a lambda or another
  // receiver.
  auto make = [this](QAction*& a, const char* name, const char* caption, void (TfrmOpcMgr3Main::*slot)()) {
    a = new QAction(caption, this);
    a->setObjectName(name);
    if (slot) connect(a, &QAction::triggered, this, slot);
  };
  make(actImportCfg, "actImportCfg", "导入工程配置文件", &TfrmOpcMgr3Main::ImportCfg);
  make(actExportCfg, "actExportCfg", "导出工程配置文件", &TfrmOpcMgr3Main::ExportCfg);
  make(actExit, "actExit", "退出 ZEL OPC 管理器", nullptr);
  connect(actExit, &QAction::triggered, this, &QWidget::close);
  make(actAbout, "actAbout", "关于", nullptr);
  connect(actAbout, &QAction::triggered, this, [this] {
    // frmAbout is null until Startup has run, so the action does nothing before that.
    if (frmAbout) frmAbout->exec();
  });
  make(actPrjAddNet, "actPrjAddNet", "添加ZEL设备", &TfrmOpcMgr3Main::PrjAddNet);
  make(actPrjSetting, "actPrjSetting", "ZEL设备设置", &TfrmOpcMgr3Main::PrjSetting);
  make(actPrjDel, "actPrjDel", "删除ZEL设备", &TfrmOpcMgr3Main::PrjDel);
  make(actUpdateAllPrj, "actUpdateAllPrj", "刷新全部", nullptr);
  connect(actUpdateAllPrj, &QAction::triggered, this, [this] { RefreshAll(false); });
  make(actForceUpdateAllPrj, "actForceUpdateAllPrj", "强制刷新全部", nullptr);
  connect(actForceUpdateAllPrj, &QAction::triggered, this, [this] { RefreshAll(true); });
  make(actOpcUA, "actOpcUA", "OPCUA配置", &TfrmOpcMgr3Main::OpcUA);
  make(muStartUA, "muStartUA", "启动OPCUA Server", nullptr);
  // This only starts tmRunUA. Whether the gateway is actually started is decided in OnRunUA by
  // restart_.
  connect(muStartUA, &QAction::triggered, this, [this] { tmRunUA.start(); });
  muStartUA->setVisible(false);
  make(actOpenOpcFileDir, "actOpenOpcFileDir", "打开OPC配置文件位置", nullptr);
  connect(actOpenOpcFileDir, &QAction::triggered, this,
          [] { QDesktopServices::openUrl(QUrl::fromLocalFile(Q(g_DataDir))); });
  make(actOpenAppDir, "actOpenAppDir", "打开本程序所在位置", nullptr);
  connect(actOpenAppDir, &QAction::triggered, this,
          [] { QDesktopServices::openUrl(QUrl::fromLocalFile(Q(g_AppDir))); });
  make(actStopServer, "actStopServer", "停止服务器", &TfrmOpcMgr3Main::StopServer);
}

void TfrmOpcMgr3Main::CreateMenus() {
  QMenu* file = menuBar()->addMenu("文件");
  file->addAction(actImportCfg);
  file->addAction(actExportCfg);
  file->addSeparator();
  file->addAction(actExit);
  QMenu* work = menuBar()->addMenu("操作");
  work->addAction(actPrjAddNet);
  work->addAction(actForceUpdateAllPrj);
  work->addSeparator();
  work->addAction(actOpcUA);
  work->addAction(muStartUA);
  work->addSeparator();
  work->addAction(actOpenOpcFileDir);
  work->addAction(actOpenAppDir);
  QMenu* help = menuBar()->addMenu("帮助");
  help->addAction(actAbout);
  popPrjGroup = new QMenu(this);
  popPrjGroup->addAction(actPrjSetting);
  popPrjGroup->addAction(actPrjDel);
  popPrjGroup->addAction(actPrjAddNet);
}

void TfrmOpcMgr3Main::CreatePanel() {
  pnlRight = new QWidget(this);
  pnlRight->setObjectName("pnlRight");
  auto* col = new QVBoxLayout(pnlRight);
  grpServer = new QGroupBox("OpcServer状态", pnlRight);
  auto* g = new QVBoxLayout(grpServer);
  imgServer = new QLabel(grpServer);
  imgServer->setAlignment(Qt::AlignCenter);
  g->addWidget(imgServer);
  col->addWidget(grpServer);
  btnAddNet = new QPushButton(actPrjAddNet->text(), pnlRight);
  btnUpdateAll = new QPushButton(actUpdateAllPrj->text(), pnlRight);
  connect(btnAddNet, &QPushButton::clicked, actPrjAddNet, &QAction::trigger);
  connect(btnUpdateAll, &QPushButton::clicked, actUpdateAllPrj, &QAction::trigger);
  col->addWidget(btnAddNet);
  col->addWidget(btnUpdateAll);
  col->addStretch(1);
  pnlRight->setFixedWidth(170);
  // A Ctrl+press on the panel, its group box or the status picture is caught in eventFilter and
  // opens the number check.
  for (QObject* o : std::initializer_list<QObject*>{pnlRight, grpServer, imgServer}) o->installEventFilter(this);
}

void TfrmOpcMgr3Main::CreateTray() {
  Tray = new QSystemTrayIcon(TrayIcon(true), this);
  Tray->setToolTip(kMgrTrayHint);
  // Most Linux notification areas send a single click (Trigger), some a double click.
  connect(Tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) ShowFromTray();
  });
  TrayMenu = new QMenu(this);
  connect(TrayMenu->addAction(kMgrTrayShow), &QAction::triggered, this, &TfrmOpcMgr3Main::ShowFromTray);
  TrayMenu->addSeparator();
  TrayMenu->addAction(actExit);
  Tray->setContextMenu(TrayMenu);
  // changeEvent calls this probe to decide whether minimizing hides the window to the tray.
  TrayProbe = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  Tray->show();
}

void TfrmOpcMgr3Main::ShowFromTray() {
  showNormal();
  raise();
  activateWindow();
}

bool TfrmOpcMgr3Main::Startup(const std::vector<std::string>& params) {
  // A false return makes main end without showing the window. This happens when the paths fail or
  // the registration check fails.
  if (!MgrStartPaths(params, Flags)) return false;
  const bool asXml = MgrLoadProjects(*cfg_, Flags);
  RefreshTree();
  // Projects loaded as XML are written back at once. Since SaveAll also stops the gateway, it
  // restarts with the rewritten file.
  if (asXml) SaveAll();
  setWindowTitle(Q(std::string(kMgrCaption) + "  (" + LongPath(g_PrjFileName) + ")"));
  ServerProgram = MgrServerProgram();
  if (!MgrCheckRegistration(RegisteredDir, OnReleaseInstance)) return false;
  muStartUA->setVisible(TSysOP.Enable != 0);
  tmRunUA.start();
  frmAbout = std::make_unique<TfrmAboutDlg>(this);
  // The editor keeps references to cfg_ and Flags for its checks, so both must outlive it.
  frmPrjEditor = std::make_unique<TfrmNetPrjEditor>(*cfg_, Flags, this);
  frmBaseDlg = std::make_unique<TfrmBaseDlg>(this);
  frmOpcUA = std::make_unique<TfrmOpcUA>(this);
  // If Listen fails, channelTimer_ never starts and requests from a second start are not answered.
  if (channel_.Listen()) channelTimer_.start();
  return true;
}

int TfrmOpcMgr3Main::NodeImage(const QTreeWidgetItem* node) { return node ? node->data(0, kRoleImage).toInt() : 0; }

TOpcPrj* TfrmOpcMgr3Main::NodeProject(const QTreeWidgetItem* node) {
  return node ? static_cast<TOpcPrj*>(node->data(0, kRolePrj).value<void*>()) : nullptr;
}

TOpcPrj* TfrmOpcMgr3Main::SelectedProject() const {
  const QTreeWidgetItem* n = PrjTree->currentItem();
  const int image = NodeImage(n);
  // A null item and the root images give no project. A variable-summary node carries its project's
  // pointer, so selecting it counts as selecting the project.
  if (image == imgRoot || image == imgRoot2 || image == 0) return nullptr;
  return NodeProject(n);
}

void TfrmOpcMgr3Main::RefreshTree() {
  PrjTree->setUpdatesEnabled(false);
  PrjTree->clear();
  auto node = [](QTreeWidgetItem* n, const std::string& text, int image, TOpcPrj* prj) {
    n->setText(0, Q(text));
    n->setIcon(0, TreeIcon(image));
    n->setData(0, kRoleImage, image);
    n->setData(0, kRolePrj, QVariant::fromValue<void*>(prj));
    return n;
  };
  QTreeWidgetItem* root = node(new QTreeWidgetItem(PrjTree), RootNodeText(cfg_->Prjs.size()), imgRoot, nullptr);
  for (auto& p : cfg_->Prjs) {
    QTreeWidgetItem* pn = node(new QTreeWidgetItem(root), PrjNodeText(*p), PrjNodeImage(*p), p.get());
    const std::string vars = VarsNodeText(*p);
    // A project without variables gets no summary node, because VarsNodeText returns empty for it.
    if (!vars.empty()) node(new QTreeWidgetItem(pn), vars, imgVars, p.get());
    pn->setExpanded(true);
  }
  root->setExpanded(true);
  PrjTree->setUpdatesEnabled(true);
}

// The data servers' threads and the login batch use the projects while a refresh runs:
// nothing that replaces, removes, edits or saves them may run meanwhile.
void TfrmOpcMgr3Main::LockUi(bool locked) {
  PrjTree->setEnabled(!locked);
  for (QAction* a : {actImportCfg, actExportCfg, actPrjAddNet, actPrjSetting, actPrjDel, actUpdateAllPrj,
                     actForceUpdateAllPrj, actOpcUA})
    a->setEnabled(!locked);
  btnAddNet->setEnabled(!locked);
  btnUpdateAll->setEnabled(!locked);
}

void TfrmOpcMgr3Main::RefreshAll(bool forced) {
  // If a refresh is running, or MarkRefresh finds no project, nothing is locked or started.
  if (Refreshing() || !cfg_->MarkRefresh(forced)) return;
  LockUi(true);
  // Ten rounds of the event loop let the disabled controls be processed before the work begins.
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  // tmScan is started before the work, so the first poll comes 50 ms after the logins and
  // enumerations are handed out.
  tmScan.start();
  cfg_->StartRefreshWork();
}

void TfrmOpcMgr3Main::OnScan() {
  // While ScanStep reports busy, the UI stays locked. The first idle poll rebuilds the tree from
  // the new results, unlocks, stops polling and saves.
  if (cfg_->ScanStep(SteadyMs())) return;
  RefreshTree();
  LockUi(false);
  tmScan.stop();
  SaveAll();
}

void TfrmOpcMgr3Main::OnRefresh() {
  // tmRefresh is stopped first so it acts as a one-shot. If a refresh is already running,
  // RefreshAll returns and this request does nothing.
  tmRefresh.stop();
  RefreshAll(false);
}

void TfrmOpcMgr3Main::SaveAll() {
  // The files are written first; the gateway is stopped after, so it can read them when it is
  // started again.
  cfg_->SaveFiles();
  StopServer();
}

void TfrmOpcMgr3Main::StopServer() {
  // Marking the server stopped and telling restart_ the stop time, before tmRunUA starts, lets
  // Tick wait ServerEndWaitMs before a new start.
  Flags.ServerRunning = false;
  (void)CloseServerWindow(ServerCloseWaitMs);
  restart_.Stopped(SteadyMs(), ServerEndWaitMs);
  tmRunUA.start();
}

void TfrmOpcMgr3Main::OnRunUA() {
  // Tick is given the current time and whether the server is enabled and an instance runs. It
  // answers with whether to stop polling, an error to show and whether to start the program.
  const TServerRestart::TStep step = restart_.Tick(SteadyMs(), TSysOP.Enable != 0 && ServerInstanceRuns());
  if (step.StopTimer) tmRunUA.stop();
  if (!step.Error.empty()) ErrorBox(step.Error);
  if (step.Start) StartProgram(ServerProgram);
}

void TfrmOpcMgr3Main::OnCheckOpc() {
  ReapStartedPrograms();
  // This runs every 300 ms and keeps Flags.ServerRunning, the start menu item and the status
  // picture in step with the gateway window.
  const bool running = ServerWindowExists();
  Flags.ServerRunning = running;
  muStartUA->setVisible(TSysOP.Enable != 0 && !running);
  ShowServerPicture(running);
}

void TfrmOpcMgr3Main::ShowServerPicture(bool running) {
  // The pixmap is drawn the first time and after that only when the running state changes.
  if (imgServer->pixmap().isNull() || running != serverRunningPic_) imgServer->setPixmap(ServerPicture(running));
  serverRunningPic_ = running;
}

void TfrmOpcMgr3Main::ImportCfg() {
  dlgOpen->selectFile(QString());
  // Clearing the selection stops the previous file from being offered again.
  if (dlgOpen->exec() != QDialog::Accepted || dlgOpen->selectedFiles().isEmpty()) return;
  const std::string path = dlgOpen->selectedFiles().front().toStdString();
  // A file that fails to load ends the manager through EndProcess, not just the import.
  if (!cfg_->LoadPrjFile(path)) {
    ErrorBox("文件错误:" + path);
    EndProcess();
    return;
  }
  RefreshTree();
  SaveAll();
}

void TfrmOpcMgr3Main::ExportCfg() {
  if (dlgSave->exec() != QDialog::Accepted || dlgSave->selectedFiles().isEmpty()) return;
  std::string path = dlgSave->selectedFiles().front().toStdString();
  // If the typed name has no extension, ".opccfg" is appended.
  if (ExtractFileExt(path).empty()) path += ".opccfg";  // the default extension
  cfg_->SavePrjFile(path);
}

void TfrmOpcMgr3Main::EndProcess() {
  // main checks Ended after Startup and returns without entering the event loop when it is set.
  Ended = true;
  hide();
  QCoreApplication::exit(0);
}

void TfrmOpcMgr3Main::PrjAddNet() {
  if (!frmPrjEditor) return;
  // The new project is edited before it enters the list. A cancelled edit leaves the unique_ptr to
  // destroy it, so the list never holds an unconfirmed project.
  std::unique_ptr<TOpcPrj> p = cfg_->NewPrj();
  if (!frmPrjEditor->EditProject(*p)) return;
  cfg_->Prjs.push_back(std::move(p));
  RefreshTree();
  SaveAll();
  // After 100 ms, tmRefresh runs a normal refresh unless Flags.NoAutoRefresh is set.
  if (!Flags.NoAutoRefresh) tmRefresh.start();
}

void TfrmOpcMgr3Main::PrjSetting() {
  TOpcPrj* p = SelectedProject();
  if (!p || !frmPrjEditor || !frmPrjEditor->EditProject(*p)) return;
  RefreshTree();
  SaveAll();
  if (!Flags.NoAutoRefresh) tmRefresh.start();
}

void TfrmOpcMgr3Main::PrjDel() {
  TOpcPrj* p = SelectedProject();
  if (!p) return;
  if (!AskYesNo("是否要删除该设备?\n设备序号: " + p->Name + "\n显示名:" + p->DispName)) return;
  // RemovePrj destroys the project, so p must not be used afterwards. The old tree items still
  // hold its pointer until RefreshTree clears them.
  cfg_->RemovePrj(p);
  RefreshTree();
  SaveAll();
}

void TfrmOpcMgr3Main::OpcUA() {
  // A confirmed dialog stops the gateway; tmRunUA then restarts it under the new settings if the
  // server is enabled.
  if (frmOpcUA && frmOpcUA->EditOpcUa()) StopServer();
}

void TfrmOpcMgr3Main::TreeContextMenu(const QPoint& pos) {
  QTreeWidgetItem* n = PrjTree->itemAt(pos);
  if (!n) return;
  // A right-click on a variable summary acts on its project node, and that node becomes the
  // current item.
  if (NodeImage(n) == imgVars) n = n->parent();
  PrjTree->setCurrentItem(n);
  const int image = NodeImage(n);
  if (image == imgPrj || image == imgPrjErr || image == imgPrj2)
    popPrjGroup->popup(PrjTree->viewport()->mapToGlobal(pos));
}

void TfrmOpcMgr3Main::TreeDoubleClick(QTreeWidgetItem* n) {
  if (NodeImage(n) == imgVars) {
    n = n->parent();
    PrjTree->setCurrentItem(n);
  }
  const int image = NodeImage(n);
  if (image == imgPrj || image == imgPrjErr || image == imgPrj2) actPrjSetting->trigger();
}

void TfrmOpcMgr3Main::PanelCtrlClick() {
  std::string number;
  if (!InputText(number, "请输入11位的设备序号", this)) return;
  // DeviceNumberFix returns empty for anything other than 11 digits, so no box is shown then. For
  // example, "12345678901" gives s = 12 + 2·15 + 3·18 = 96 and check digit 9 − 6 = 3, so the box
  // shows "12345678903".
  const std::string fixed = DeviceNumberFix(number);
  if (!fixed.empty()) InfoBox("正确的序号是： " + fixed);
}

bool TfrmOpcMgr3Main::eventFilter(QObject* watched, QEvent* e) {
  // A Ctrl+press is consumed here, so the watched widgets never see it; other events go to the
  // base filter.
  if (e->type() == QEvent::MouseButtonPress && (static_cast<QMouseEvent*>(e)->modifiers() & Qt::ControlModifier)) {
    PanelCtrlClick();
    return true;
  }
  return QMainWindow::eventFilter(watched, e);
}

void TfrmOpcMgr3Main::changeEvent(QEvent* e) {
  QMainWindow::changeEvent(e);
  // Asked again when the hide runs: a restore, or a second state change event, may have
  // come in between.
  auto toTray = [this] { return isMinimized() && (!TrayProbe || TrayProbe()); };
  // The hide is posted to the next round of the event loop and the condition is checked again
  // there.
  if (e->type() == QEvent::WindowStateChange && toTray())
    QTimer::singleShot(0, this, [this, toTray] {
      if (toTray()) HideToTray();
    });
}

void TfrmOpcMgr3Main::closeEvent(QCloseEvent* e) {
  QMainWindow::closeEvent(e);
  // Closed is emitted only for an accepted close. main connects it through a queued connection to
  // quit, so the event loop ends after this handler returns.
  if (e->isAccepted()) emit Closed();
}

void TfrmOpcMgr3Main::AnimateTray() {
  Tray->show();
  trayFrame_ = 0;
  trayAnim_.start();
  Tray->showMessage(kMgrTrayHint, kMgrTrayBalloon);
}

void TfrmOpcMgr3Main::HideToTray() {
  hide();
  AnimateTray();
}

void TfrmOpcMgr3Main::ShowManager() {
  // A visible window is restored and raised. A window hidden in the tray stays hidden, and only
  // the tray icon animates and shows its message.
  if (isVisible()) {
    showNormal();
    raise();
    activateWindow();
    QApplication::alert(this);
  } else {
    AnimateTray();
  }
}
