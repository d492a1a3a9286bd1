/*
 * Builds and drives the main window: a left panel with a tool bar, the server tree and a filter
 * strip, split from a tab area for sessions and web pages. The constructor creates actions,
 * controls and dialogs in that order. FormCreate then takes the data folder's lock and loads the
 * database, either inline or, from FAsyncLoadBytes up, on a worker thread whose end is queued back
 * to FinishLoad. Both paths end in EndLoad, which enables the document commands and holds back
 * probes, the settings warning and Loaded until the tree has painted. CanReadDoc and CanChangeDoc
 * gate the commands on load state, team access, readability and write access.
 */
#include "ufrmMain.h"

#include "ufrmMainTeam.h"

#include "uIcmpPing.h"
#include "uImageList.h"
#include "uMsgTools.h"
#include "uTextImport.h"
#include "ufrmAbout.h"
#include "ufrmCard.h"
#include "ufrmClient.h"
#include "ufrmEdit.h"
#include "ufrmImport.h"
#include "ufrmParam.h"
#include "ufrmPing.h"
#include "ufrmWeb.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QSplitter>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionToolButton>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <unistd.h>

namespace {
const QString CAPTION = QStringLiteral("DeskFleet 2.6 - https://deskfleet.example.org");
constexpr int LEFT_PANEL_WIDTH = 233;
constexpr int TOOLBAR_HEIGHT = 35;
constexpr int FILTER_STRIP_HEIGHT = 31;
constexpr int SEARCH_PICTURE_WIDTH = 30;
constexpr int SPLITTER_WIDTH = 8;
constexpr int SPLITTER_MIN_SIZE = 10;

// A button with its picture above its caption that fits the 35-pixel bar: the
// style's own text-under-icon layout needs about 45 pixels.
class TLargeButton : public QToolButton {
public:
  // Fixed to the bar's height with a 16-pixel icon; paintEvent below draws the icon and the
  // caption itself.
  explicit TLargeButton(QWidget *parent) : QToolButton(parent) {
    setIconSize(QSize(16, 16));
    setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    setAutoRaise(true);
    setFixedHeight(TOOLBAR_HEIGHT);
  }
  QSize sizeHint() const override {
    // The width is the larger of icon and caption plus 10 pixels; for example, a 16-pixel icon
    // with a 40-pixel caption gives 50 by 35.
    return {qMax(iconSize().width(), fontMetrics().horizontalAdvance(text())) + 10, TOOLBAR_HEIGHT};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    QStyleOptionToolButton opt;
    initStyleOption(&opt);
    // Text and icon are cleared so the style draws only the frame and hover background; both are
    // painted by hand after it.
    opt.text.clear();
    opt.icon = QIcon();
    style()->drawComplexControl(QStyle::CC_ToolButton, &opt, &p, this);
    const QIcon::Mode mode = !isEnabled() ? QIcon::Disabled : underMouse() ? QIcon::Active : QIcon::Normal;
    const QSize is = iconSize();
    // The icon and one line of text are centred together as a block; for example, height 35, icon
    // 16 and font height 13 give (35-16-13)/2 = 3, and the result is never below 0.
    const int top = qMax(0, (height() - is.height() - fontMetrics().height()) / 2);
    icon().paint(&p, QRect((width() - is.width()) / 2, top, is.width(), is.height()), Qt::AlignCenter, mode);
    const QRect textRect(0, top + is.height(), width(), height() - top - is.height());
    style()->drawItemText(&p, textRect, Qt::AlignHCenter | Qt::AlignTop | Qt::TextShowMnemonic, palette(), isEnabled(),
                          text(), QPalette::ButtonText);
  }
};

// An image of -1, the default, leaves the action without an icon.
QAction *MakeAction(QObject *owner, const char *name, const QString &text, int image = -1) {
  auto *act = new QAction(text, owner);
  act->setObjectName(QLatin1String(name));
  if (image >= 0) act->setIcon(TImageList::Icon(image));
  return act;
}
} // namespace

// FExitProcess defaults to _exit, which ends the process without running destructors or exit
// handlers. The platform style and palette are saved here so that F5 can switch back to them.
TfrmMain::TfrmMain(const QString &appPath, QWidget *parent) : QMainWindow(parent), FStore(appPath) {
  setObjectName(QStringLiteral("frmMain"));
  setWindowTitle(CAPTION);
  setWindowIcon(TImageList::Icon(imgConnectionsRoot));
  FExitProcess = [](int code) { ::_exit(code); };
  FPlatformStyle = QApplication::style()->name();
  FPlatformPalette = QApplication::palette();

  CreateActions();
  CreateControls();
  CreateDialogs();
  resize(882, 597);
  // The window sees every key before the focused control does.
  qApp->installEventFilter(this);
  FormCreate();
}

TfrmMain::~TfrmMain() {
  // The filter is removed first, so no application event reaches the window while the tree and the
  // team are being torn down.
  qApp->removeEventFilter(this);
  ClearTree();
  FTeam.reset();
  // The probes just told to stop would be freed by a batch that no event loop
  // delivers any more once the window goes: free them here.
  disconnect(TPingThread::Notifier(), nullptr, this, nullptr);
  TPingThread::FreeTerminated();
  // The worker only reads and parses: it ends by itself in bounded time.
  if (FLoadThread) {
    FLoadThread->wait();
  }
}

void TfrmMain::CreateActions() {
  actNewFolder = MakeAction(this, "actNewFolder", tr("新组"), imgNewFolder);
  actNewConnect = MakeAction(this, "actNewConnect", tr("新服"), imgNewServer);
  actNewIDCard = MakeAction(this, "actNewIDCard", tr("新用户"), imgNewUser);
  // The tree enables them for the kind of node last clicked.
  actNewFolder->setEnabled(false);
  actNewConnect->setEnabled(false);
  actNewIDCard->setEnabled(false);

  actWeb = MakeAction(this, "actWeb", tr("网页"), imgWebTab);
  actSetting = MakeAction(this, "actSetting", tr("设置"));
  actTile = MakeAction(this, "actTile", tr("平铺"));
  actBackup = MakeAction(this, "actBackup", tr("备份服务器连接信息"), imgBackup);
  actBackup->setToolTip(QStringLiteral("Backup Connections"));
  actRestore = MakeAction(this, "actRestore", tr("恢复服务器连接信息"), imgRestore);
  actRestore->setToolTip(QStringLiteral("Restore Connections"));
  actImport = MakeAction(this, "actImport", tr("导入服务器连接信息"), imgImport);
  actImport->setToolTip(QStringLiteral("Import Connections"));
  actBulkImport = MakeAction(this, "actBulkImport", tr("批量导入文本形式的服务器信息"));
  actImportFrom = MakeAction(this, "actImportFrom", tr("从其他程序导入…"));
  actExportRdp = MakeAction(this, "actExportRdp", tr("导出为 RDP 文件…"));
  actAbout = MakeAction(this, "actAbout", tr("关于"));
  // It stays in the tools menu and keeps its connection, but it is not shown.
  actAbout->setVisible(false);
  actExit = MakeAction(this, "actExit", tr("退出"));
  actSearch = MakeAction(this, "actSearch", tr("查找"), imgFind);

  actNewFolder->setToolTip(QStringLiteral("New Folder"));
  actNewConnect->setToolTip(QStringLiteral("New Connection"));
  actNewIDCard->setToolTip(QStringLiteral("New ID Cards"));
  actSetting->setToolTip(QStringLiteral("Setting..."));
  actWeb->setToolTip(QStringLiteral("Web"));
  actEditConnect = MakeAction(this, "actEditConnect", tr("修改"));
  actDelConnect = MakeAction(this, "actDelConnect", tr("删除"));
  actEditFolder = MakeAction(this, "actEditFolder", tr("重命名"));
  actDelFolder = MakeAction(this, "actDelFolder", tr("删除"));
  actEditIDCard = MakeAction(this, "actEditIDCard", tr("修改"));
  actDelIDCard = MakeAction(this, "actDelIDCard", tr("删除"));
  actApplyIDCard = MakeAction(this, "actApplyIDCard", tr("应用用户到服务器"));
  actConnect = MakeAction(this, "actConnect", tr("(&C)连接"));
  actConnectFloat = MakeAction(this, "actConnectFloat", tr("连接(悬浮窗口)"));
  actConnectAll = MakeAction(this, "actConnectAll", tr("连接所有"));
  actBatchOpenSorted = MakeAction(this, "actBatchOpenSorted", tr("批量连接并排序"));
  actPing = MakeAction(this, "actPing", tr("批量检查服务器是否在线"));

  connect(actNewFolder, &QAction::triggered, this, &TfrmMain::actNewFolderExecute);
  connect(actNewConnect, &QAction::triggered, this, &TfrmMain::actNewConnectExecute);
  connect(actNewIDCard, &QAction::triggered, this, &TfrmMain::actNewIDCardExecute);
  connect(actEditConnect, &QAction::triggered, this, &TfrmMain::actEditConnectExecute);
  connect(actDelConnect, &QAction::triggered, this, &TfrmMain::actDelConnectExecute);
  connect(actEditFolder, &QAction::triggered, this, &TfrmMain::actEditFolderExecute);
  connect(actDelFolder, &QAction::triggered, this, &TfrmMain::actDelFolderExecute);
  connect(actEditIDCard, &QAction::triggered, this, &TfrmMain::actEditIDCardExecute);
  connect(actDelIDCard, &QAction::triggered, this, &TfrmMain::actDelIDCardExecute);
  connect(actApplyIDCard, &QAction::triggered, this, &TfrmMain::actApplyIDCardExecute);
  connect(actSetting, &QAction::triggered, this, &TfrmMain::actSettingExecute);
  connect(actBulkImport, &QAction::triggered, this, &TfrmMain::actBulkImportExecute);
  connect(actImportFrom, &QAction::triggered, this, &TfrmMain::actImportFromExecute);
  connect(actExportRdp, &QAction::triggered, this, &TfrmMain::actExportRdpExecute);
  connect(actSearch, &QAction::triggered, this, &TfrmMain::actSearchExecute);
  connect(actWeb, &QAction::triggered, this, &TfrmMain::actWebExecute);
  connect(actPing, &QAction::triggered, this, &TfrmMain::actPingExecute);
  connect(actConnect, &QAction::triggered, this, &TfrmMain::actConnectExecute);
  connect(actConnectFloat, &QAction::triggered, this, &TfrmMain::actConnectFloatExecute);
  connect(actConnectAll, &QAction::triggered, this, &TfrmMain::actConnectAllExecute);
  connect(actBatchOpenSorted, &QAction::triggered, this, &TfrmMain::actBatchOpenSortedExecute);
  connect(actTile, &QAction::triggered, this, &TfrmMain::actTileExecute);

  connect(actBackup, &QAction::triggered, this, &TfrmMain::actBackupExecute);
  connect(actRestore, &QAction::triggered, this, &TfrmMain::actRestoreExecute);
  connect(actImport, &QAction::triggered, this, &TfrmMain::actImportExecute);
  connect(actAbout, &QAction::triggered, this, &TfrmMain::actAboutExecute);
  connect(actExit, &QAction::triggered, this, &TfrmMain::actExitExecute);
}

void TfrmMain::CreateControls() {
  splMain = new QSplitter(Qt::Horizontal, this);
  splMain->setObjectName(QStringLiteral("splMain"));
  splMain->setHandleWidth(SPLITTER_WIDTH);
  splMain->setChildrenCollapsible(true);
  setCentralWidget(splMain);

  pnlLeft = new QWidget(splMain);
  pnlLeft->setObjectName(QStringLiteral("pnlLeft"));
  pnlLeft->setMinimumWidth(SPLITTER_MIN_SIZE);
  auto *left = new QVBoxLayout(pnlLeft);
  left->setContentsMargins(0, 0, 0, 0);
  left->setSpacing(0);

  tbMain = new QWidget(pnlLeft);
  tbMain->setObjectName(QStringLiteral("tbMain"));
  tbMain->setFixedHeight(TOOLBAR_HEIGHT);
  auto *bar = new QHBoxLayout(tbMain);
  bar->setContentsMargins(1, 0, 1, 0);
  bar->setSpacing(1);

  mnuTools = new QMenu(this);
  mnuTools->setObjectName(QStringLiteral("mnuTools"));
  mnuTools->addActions({actSetting, actTile, actBackup, actRestore, actImport, actBulkImport, actImportFrom, actAbout, actExit});
  btnTools = new QToolButton(tbMain);
  btnTools->setObjectName(QStringLiteral("btnTools"));
  btnTools->setIcon(TImageList::Icon(imgTools));
  btnTools->setIconSize(QSize(22, 22));
  btnTools->setToolButtonStyle(Qt::ToolButtonIconOnly);
  btnTools->setPopupMode(QToolButton::InstantPopup);
  btnTools->setAutoRaise(true);
  btnTools->setFixedHeight(TOOLBAR_HEIGHT);
  btnTools->setMenu(mnuTools);
  bar->addWidget(btnTools);
  for (QAction *act : {actNewFolder, actNewConnect, actNewIDCard, actWeb}) {
    auto *btn = new TLargeButton(tbMain);
    // Button names come from the action names: actNewFolder gives btnNewFolder once its first
    // three characters are dropped.
    btn->setObjectName(QStringLiteral("btn") + act->objectName().mid(3));
    btn->setDefaultAction(act);
    bar->addWidget(btn);
  }
  bar->addStretch();
  left->addWidget(tbMain);

  CreateTree();
  left->addWidget(tvSvr, 1);

  pnlFilter = new QWidget(pnlLeft);
  pnlFilter->setObjectName(QStringLiteral("pnlFilter"));
  pnlFilter->setFixedHeight(FILTER_STRIP_HEIGHT);
  auto *strip = new QHBoxLayout(pnlFilter);
  strip->setContentsMargins(2, 2, 0, 2);
  strip->setSpacing(0);
  edtFilter = new QLineEdit(pnlFilter);
  edtFilter->setObjectName(QStringLiteral("edtFilter"));
  edtFilter->setPlaceholderText(tr("请输入服务器名"));
  // Enter in the filter and a left click on the magnifier both trigger actSearch; the click is
  // caught in eventFilter.
  connect(edtFilter, &QLineEdit::returnPressed, actSearch, &QAction::trigger);
  imgSearch = new QLabel(pnlFilter);
  imgSearch->setObjectName(QStringLiteral("imgSearch"));
  imgSearch->setFixedWidth(SEARCH_PICTURE_WIDTH);
  imgSearch->setAlignment(Qt::AlignCenter);
  imgSearch->setPixmap(TImageList::Icon(imgFind).pixmap(20, 20));
  imgSearch->setCursor(Qt::PointingHandCursor);
  imgSearch->setToolTip(actSearch->text());
  imgSearch->installEventFilter(this);
  strip->addWidget(edtFilter, 1);
  strip->addWidget(imgSearch);
  left->addWidget(pnlFilter);

  pgcntrl1 = new QTabWidget(splMain);
  pgcntrl1->setObjectName(QStringLiteral("pgcntrl1"));
  pgcntrl1->setMinimumWidth(SPLITTER_MIN_SIZE);
  pgcntrl1->setTabsClosable(true);
  pgcntrl1->setMovable(true);
  pgcntrl1->setUsesScrollButtons(true);
  connect(pgcntrl1, &QTabWidget::tabCloseRequested, this, &TfrmMain::pgcntrl1CloseRequested);
  connect(pgcntrl1, &QTabWidget::currentChanged, this, &TfrmMain::pgcntrl1PageChanging);

  mnuTabList = new QMenu(this);
  mnuTabList->setObjectName(QStringLiteral("mnuTabList"));
  connect(mnuTabList, &QMenu::aboutToShow, this, &TfrmMain::pgcntrl1ListTabs);
  btnTabList = new QToolButton(pgcntrl1);
  btnTabList->setObjectName(QStringLiteral("btnTabList"));
  btnTabList->setArrowType(Qt::DownArrow);
  btnTabList->setAutoRaise(true);
  btnTabList->setPopupMode(QToolButton::InstantPopup);
  btnTabList->setMenu(mnuTabList);
  pgcntrl1->setCornerWidget(btnTabList, Qt::TopRightCorner);

  splMain->addWidget(pnlLeft);
  splMain->addWidget(pgcntrl1);
  // Only the tab area takes the extra width when the window grows.
  splMain->setStretchFactor(0, 0);
  splMain->setStretchFactor(1, 1);
  // This is the first split for the 882-pixel width set in the constructor: 233 on the left and
  // 882-233-8 = 641 on the right.
  splMain->setSizes({LEFT_PANEL_WIDTH, 882 - LEFT_PANEL_WIDTH - SPLITTER_WIDTH});
}

void TfrmMain::CreateDialogs() {
  dlgSave = new QFileDialog(this);
  dlgSave->setObjectName(QStringLiteral("dlgSave"));
  dlgSave->setOption(QFileDialog::DontUseNativeDialog);
  dlgSave->setAcceptMode(QFileDialog::AcceptSave);
  dlgSave->setFileMode(QFileDialog::AnyFile);
  dlgSave->setNameFilters({QStringLiteral("*.bak (*.bak)"), QStringLiteral("*.* (*)")});
  dlgSave->setDefaultSuffix(QStringLiteral("bak"));
  dlgSave->setWindowTitle(QStringLiteral("Backup Connections"));

  dlgOpenData = new QFileDialog(this);
  dlgOpenData->setObjectName(QStringLiteral("dlgOpenData"));
  dlgOpenData->setOption(QFileDialog::DontUseNativeDialog);
  dlgOpenData->setAcceptMode(QFileDialog::AcceptOpen);
  dlgOpenData->setFileMode(QFileDialog::ExistingFile);
  // Restore and import start in the data folder; ExecFileDialog later moves open dialogs to the
  // folder of the file last chosen.
  dlgOpenData->setDirectory(FStore.AppPath());

  dlgImportFrom = new QFileDialog(this);
  dlgImportFrom->setObjectName(QStringLiteral("dlgImportFrom"));
  dlgImportFrom->setOption(QFileDialog::DontUseNativeDialog);
  dlgImportFrom->setAcceptMode(QFileDialog::AcceptOpen);
  dlgImportFrom->setFileMode(QFileDialog::ExistingFile);
  dlgImportFrom->setNameFilters({QStringLiteral("*.rdp *.rdg *.xml *.csv *.remmina"), QStringLiteral("*.* (*)")});
  dlgImportFrom->setDirectory(QDir::homePath());

  dlgExportRdp = new QFileDialog(this);
  dlgExportRdp->setObjectName(QStringLiteral("dlgExportRdp"));
  dlgExportRdp->setOption(QFileDialog::DontUseNativeDialog);
  dlgExportRdp->setAcceptMode(QFileDialog::AcceptSave);
  dlgExportRdp->setFileMode(QFileDialog::AnyFile);
  dlgExportRdp->setNameFilters({QStringLiteral("*.rdp (*.rdp)")});
  dlgExportRdp->setDefaultSuffix(QStringLiteral("rdp"));
}

// Database files of 1 MiB (1 << 20 bytes) or larger are read on the worker thread; the value is a
// non-const static, read by FormCreate.
qint64 TfrmMain::FAsyncLoadBytes = 1 << 20;

void TfrmMain::FormCreate() {
  // Without the lock the store becomes read-only before anything else happens, so no later path
  // can write; FLockHolder receives the text shown in the error.
  FLockHeld = FStore.Lock(&FLockHolder);
  if (!FLockHeld) FStore.SetReadOnly(true);
  // The program ends without showing this window; nothing may be written.
  if (InUseElsewhere()) return;
  if (!FLockHeld)
    TMsgTools::ShowError(
        tr("无法写入数据文件夹 %1：\n%2\n\n本次运行以只读方式打开数据库，不会保存任何修改。")
            .arg(QDir::toNativeSeparators(FStore.AppPath()), FLockHolder));
  // FLoad is raised on both the window and the store for as long as the load runs, and EndLoad
  // clears both.
  FLoad = true;
  FStore.FLoad = true;
  if (QFileInfo(FStore.DbFileName()).size() >= FAsyncLoadBytes) {
    // Parsing a large file would hold the window up: the worker reads, the GUI
    // thread builds the tree when it is done.
    FLoading = true;
    FStore.SetWorkerReading(true);
    // Backup, import, settings and session commands stay off until EndLoad turns them back on.
    EnableDocCommands(false);
    // The worker only calls ReadDocument and keeps any error as text; the tree is built later, on
    // the GUI thread.
    FLoadThread.reset(QThread::create([this] {
      try {
        FStore.ReadDocument();
      } catch (const std::exception &e) {
        FLoadThreadError = QString::fromUtf8(e.what());
      }
    }));
    // The queued connection runs FinishLoad on the window's thread once the worker has ended.
    connect(FLoadThread.get(), &QThread::finished, this, &TfrmMain::FinishLoad, Qt::QueuedConnection);
    FLoadThread->start();
    return;
  }
  try {
    // If the inline load fails the error is shown, but EndLoad still runs, so commands are enabled
    // and Loaded is still emitted.
    LoadData();
  } catch (const std::exception &e) {
    ShowLoadError(e);
  }
  EndLoad();
}

void TfrmMain::FinishLoad() {
  // wait makes sure the thread has fully ended before its object is destroyed by reset.
  FLoadThread->wait();
  FLoadThread.reset();
  FStore.SetWorkerReading(false);
  FLoading = false;
  if (!FLoadThreadError.isEmpty()) {
    ShowLoadError(std::runtime_error(FLoadThreadError.toStdString()));
  } else {
    // Tree updates are paused while BuildTree fills the tree, and they are resumed even after an
    // error.
    tvSvr->setUpdatesEnabled(false);
    try {
      FStore.BuildTree(FTreeSink.get());
    } catch (const std::exception &e) {
      ShowLoadError(e);
    }
    tvSvr->setUpdatesEnabled(true);
  }
  EndLoad();
}

void TfrmMain::EndLoad() {
  FLoad = false;
  FStore.FLoad = false;
  EnableDocCommands(true);
  // The shared root is one of the rows (from its cache; the network comes later).
  if (FQJson()) StartTeam();
  // The rows first: probes, boxes and the listeners of Loaded (the start pages)
  // would each hold up the paint of a tree just filled.
  AfterRowsPainted([this] {
    QueueProbeStart();
    if (!FStore.SettingsError().isEmpty())
      TMsgTools::ShowError(
          tr("设置文件 %1 有误：\n%2\n\n有误的设置项改用默认值。")
              .arg(QDir::toNativeSeparators(FStore.AppPath() + SETTINGS_FILE_NAME), FStore.SettingsError()));
    Q_EMIT Loaded();
  });
}

// Stores a single job to run once, whichever comes first: after the viewport's next paint (through
// eventFilter), on the next loop turn if the tree is hidden, or after 2 seconds at the latest. A
// second call before the job has run replaces the first job.
void TfrmMain::AfterRowsPainted(std::function<void()> job) {
  FAfterRows = std::move(job);
  tvSvr->viewport()->update();
  // A window not shown paints nothing: the job goes with the next turn of the
  // event loop. One shown but never painted (minimised at start) gets a moment.
  QTimer::singleShot(0, this, [this] {
    if (!tvSvr->isVisible()) RunAfterRows();
  });
  QTimer::singleShot(2000, this, &TfrmMain::RunAfterRows);
}

// The job is moved out and cleared before it runs, so the remaining timers and paints find
// nothing, and a job that calls AfterRowsPainted again does not lose its new job.
void TfrmMain::RunAfterRows() {
  if (!FAfterRows) return;
  std::function<void()> job = std::move(FAfterRows);
  FAfterRows = nullptr;
  job();
}

// Names the file the store recorded as failing, or the main database file when none was recorded.
void TfrmMain::ShowLoadError(const std::exception &e) {
  TMsgTools::ShowError(
      tr("无法读取数据库文件 %1：\n%2\n\n本次运行不会保存任何修改，原文件保持原样，以便修复。")
          .arg(
              QDir::toNativeSeparators(FStore.LoadErrorFile().isEmpty() ? FStore.DbFileName() : FStore.LoadErrorFile()),
              QString::fromUtf8(e.what())));
}

// Updates are turned back on before the error is rethrown, so the tree is never left frozen.
void TfrmMain::LoadData() {
  tvSvr->setUpdatesEnabled(false);
  try {
    FStore.LoadData(FTreeSink.get());
  } catch (...) {
    tvSvr->setUpdatesEnabled(true);
    throw;
  }
  tvSvr->setUpdatesEnabled(true);
}

void TfrmMain::ReloadData() {
  // The nodes point into the document about to be replaced.
  ClearTree();
  FLoad = true;
  FStore.FLoad = true;
  try {
    FStore.Reload(FTreeSink.get());
  } catch (const std::exception &e) {
    ShowLoadError(e);
  }
  FLoad = false;
  FStore.FLoad = false;
  if (FTeam) FTeam->Rebuild();
  QueueProbeStart();
}

void TfrmMain::EnableDocCommands(bool enabled) {
  // The three "new" commands follow the clicked node instead: the tree is empty until the load ends.
  for (QAction *act : {actBackup, actRestore, actImport, actBulkImport, actImportFrom, actExportRdp, actSetting, actEditConnect, actDelConnect,
                       actEditFolder, actDelFolder, actEditIDCard, actDelIDCard, actApplyIDCard, actPing, actConnect,
                       actConnectFloat, actConnectAll, actBatchOpenSorted})
    act->setEnabled(enabled);
}

// Shows a note only while loading; with no document it returns false without any message.
bool TfrmMain::CanReadDoc() {
  if (FLoading) {
    TMsgTools::ShowINfo(tr("数据库还在读取中，请稍候再试。"));
    return false;
  }
  return FQJson() != nullptr;
}

// The checks run in order and each one stops at its first failure; the team check shows nothing
// here, while the later ones show their own error.
bool TfrmMain::CanChangeDoc() {
  if (!CanReadDoc()) return false;
  if (FTeam && !FTeam->CanChange()) return false;
  if (FStore.SavesBlocked()) {
    TMsgTools::ShowError(tr("数据库文件无法读取，不能修改。"));
    return false;
  }
  if (FStore.ReadOnly()) {
    // A change that cannot be saved would be lost without a word at the end.
    TMsgTools::ShowError(tr("数据库文件夹不可写，不能修改。"));
    return false;
  }
  return true;
}

// The team's state is committed before saving; a null doc gives false, and force is passed on to
// the store unchanged.
bool TfrmMain::SaveData(TQJson *doc, bool force) {
  if (FTeam) FTeam->Commit();
  try {
    return doc && FStore.SaveData(doc, force);
  } catch (const std::exception &e) {
    // The change stays in memory; the user must know it is not on disk.
    TMsgTools::ShowError(tr("保存失败，修改没有写入文件：\n%1").arg(QString::fromUtf8(e.what())));
    return false;
  }
}

void TfrmMain::closeEvent(QCloseEvent *event) { FormCloseQuery(event); }

void TfrmMain::FormCloseQuery(QCloseEvent *event) {
  if (FOpenClients.isEmpty()) {
    // Every change was saved when it was made: nothing is left to shut down in order.
    event->accept();
    FCanClose = true;
    FStore.Unlock();
    // With the default FExitProcess, the process ends right here, so the lock is released just
    // before it since no destructor runs afterwards.
    FExitProcess(0);
    return;
  }
  if (TMsgTools::Confirm(tr("已有打开的窗口,确定退出?"))) {
    event->accept();
    // With sessions open, the window closes only after the user confirms; FCanClose records that
    // choice.
    FCanClose = true;
  } else {
    event->ignore();
  }
}

// Installed on the whole application, so it sees the events of every object: F5 releases in this
// window, events on the tree viewport, and clicks on the search picture.
bool TfrmMain::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() == QEvent::KeyRelease) {
    auto *key = static_cast<QKeyEvent *>(event);
    auto *widget = qobject_cast<QWidget *>(watched);
    // Taken here, the release does not travel up the parents as well, which would
    // switch the look once per widget on the way.
    if (widget && widget->window() == this && key->key() == Qt::Key_F5 && !key->isAutoRepeat()) {
      FormKeyUp(key->key());
      key->accept();
      return true;
    }
  } else if (watched == tvSvr->viewport() && event->type() == QEvent::Paint && FAfterRows) {
    // After the paint has reached the screen, not during it.
    QTimer::singleShot(0, this, &TfrmMain::RunAfterRows);
  } else if (watched == tvSvr->viewport() && event->type() == QEvent::MouseButtonPress) {
    tvSvrMouseDown(static_cast<QMouseEvent *>(event));
    // The press is consumed only when tvSvrMouseDown accepted it and the right button was used, so
    // left clicks still reach the tree.
    return event->isAccepted() && static_cast<QMouseEvent *>(event)->button() == Qt::RightButton;
  } else if (watched == tvSvr->viewport() && event->type() == QEvent::ToolTip) {
    return tvSvrHint(static_cast<QHelpEvent *>(event));
  } else if (watched == imgSearch && event->type() == QEvent::MouseButtonRelease) {
    if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) actSearch->trigger();
    // Every release on the picture is consumed, but only the left button starts a search.
    return true;
  }
  return QMainWindow::eventFilter(watched, event);
}

void TfrmMain::FormKeyUp(int key) {
  if (key != Qt::Key_F5) return;
  // Each F5 switches between the platform look and the Fusion skin; FSkinActive stays true once it
  // has been set.
  FNativeStyle = !FNativeStyle;
  FSkinActive = true;
  ApplyLook();
}

QPalette TfrmMain::SkinPalette() {
  // The two-colour constructor derives the window and button shades; the roles set below override
  // it.
  QPalette pal(QColor(0xED, 0xED, 0xED), QColor(0xE3, 0xE3, 0xE3));
  pal.setColor(QPalette::Base, Qt::white);
  pal.setColor(QPalette::AlternateBase, QColor(0xF4, 0xF4, 0xF4));
  // Text colours go to the enabled groups only: disabled commands must stay grey.
  for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    pal.setColor(QPalette::Active, role, QColor(0x26, 0x26, 0x26));
    pal.setColor(QPalette::Inactive, role, QColor(0x26, 0x26, 0x26));
    pal.setColor(QPalette::Disabled, role, QColor(0xA6, 0xA6, 0xA6));
  }
  pal.setColor(QPalette::Highlight, QColor(0xC5, 0xD5, 0xE8));
  pal.setColor(QPalette::HighlightedText, QColor(0x1E, 0x1E, 0x1E));
  pal.setColor(QPalette::ToolTipBase, Qt::white);
  pal.setColor(QPalette::ToolTipText, QColor(0x26, 0x26, 0x26));
  pal.setColor(QPalette::PlaceholderText, QColor(0x8C, 0x8C, 0x8C));
  return pal;
}

void TfrmMain::ApplyLook() {
  // SkinShown chooses the branch; the platform branch restores the style name and palette saved in
  // the constructor.
  if (SkinShown()) {
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(SkinPalette());
  } else {
    QApplication::setStyle(QStyleFactory::create(FPlatformStyle));
    QApplication::setPalette(FPlatformPalette);
  }
}

// Returns the first chosen file, or an empty text on cancel; a hook, when set, replaces the modal
// run. Open dialogs then start in the chosen file's folder, while save dialogs keep the folder
// they were given.
QString TfrmMain::ExecFileDialog(QFileDialog &dlg) {
  QString file;
  if (FFileDialogHook)
    file = FFileDialogHook(dlg);
  else if (dlg.exec() == QDialog::Accepted)
    file = dlg.selectedFiles().value(0);
  if (!file.isEmpty() && dlg.acceptMode() == QFileDialog::AcceptOpen) dlg.setDirectory(QFileInfo(file).absolutePath());
  return file;
}

void TfrmMain::actBackupExecute() {
  if (!CanReadDoc()) return;
  if (FStore.SavesBlocked()) {
    // What is in memory is not the database: a backup of it could replace a good one.
    TMsgTools::ShowError(tr("数据库文件无法读取，不能备份。"));
    return;
  }
  const QString folder = FStore.AppPath() + BACKUP_FOLDER_NAME;
  // mkpath also succeeds when the folder already exists; the dialog then starts there with the
  // default backup name preselected.
  if (!QDir().mkpath(folder)) {
    TMsgTools::ShowError(tr("无法创建备份文件夹 %1").arg(QDir::toNativeSeparators(folder)));
    return;
  }
  dlgSave->setDirectory(folder);
  dlgSave->selectFile(BACKUP_FILE_NAME);
  const QString file = ExecFileDialog(*dlgSave);
  if (file.isEmpty()) return;
  try {
    FStore.Backup(file);
  } catch (const std::exception &e) {
    TMsgTools::ShowError(tr("备份失败：\n%1").arg(QString::fromUtf8(e.what())));
  }
}

void TfrmMain::actRestoreExecute() {
  // Allowed over an unreadable database: that is what a backup is for, and the
  // backup is checked before anything is written.
  if (!CanReadDoc()) return;
  const QString file = ExecFileDialog(*dlgOpenData);
  if (file.isEmpty()) return;
  try {
    FStore.Restore(file);
  } catch (const std::exception &e) {
    TMsgTools::ShowError(tr("恢复失败，数据库文件没有改动：\n%1").arg(QString::fromUtf8(e.what())));
    return;
  }
  TMsgTools::ShowINfo(tr("恢复成功，亲，请重启下本程序看看效果"));
  // Without this the next save would write the old document over the restored file.
  ReloadData();
}

void TfrmMain::actImportExecute() {
  if (!CanChangeDoc()) return;
  if (!TMsgTools::QueryMsg(tr("导入数据会覆盖原有数据,请备份先,亲."))) return;
  const QString file = ExecFileDialog(*dlgOpenData);
  if (file.isEmpty()) return;
  try {
    // Any std::exception from either step ends in a single generic note that does not include its
    // text.
    FStore.Merge(file);
    AddMissingNodes();
    TMsgTools::ShowINfo(tr("导入成功，请重启本程序看看效果。Import Succeed,Please Restart the program"));
  } catch (const std::exception &) {
    TMsgTools::ShowINfo(tr("调用失败,似乎数据有问题."));
  }
}

void TfrmMain::actAboutExecute() {
  TfrmAbout dlg(this, FStore.AppPath());
  dlg.exec();
}

void TfrmMain::actExitExecute() {
  // Leaves the loop directly: quit() would first send close requests, and those
  // would ask the open-sessions question that the exit command never asks.
  QCoreApplication::exit(0);
}

void TfrmMain::pgcntrl1ListTabs() {
  mnuTabList->clear();
  // The menu is rebuilt each time it opens; each entry captures the page and looks up its index
  // only when chosen, because tabs can be moved.
  for (int i = 0; i < pgcntrl1->count(); ++i) {
    QAction *act = mnuTabList->addAction(pgcntrl1->tabIcon(i), pgcntrl1->tabText(i));
    act->setCheckable(true);
    act->setChecked(i == pgcntrl1->currentIndex());
    QWidget *page = pgcntrl1->widget(i);
    connect(act, &QAction::triggered, this, [this, page] {
      const int index = pgcntrl1->indexOf(page);
      if (index >= 0) pgcntrl1->setCurrentIndex(index);
    });
  }
}

void TfrmMain::pgcntrl1CloseRequested(int index) {
  QWidget *page = pgcntrl1->widget(index);
  if (!page) return;
  bool canClose = true;
  pgcntrl1CanCloseEx(pgcntrl1, index, canClose);
  if (!canClose) return;
  // The index is looked up again because the can-close check may have moved or removed tabs;
  // deleteLater frees the page once the current event is done.
  const int now = pgcntrl1->indexOf(page);
  if (now >= 0) pgcntrl1->removeTab(now);
  page->deleteLater();
}

void TfrmMain::pgcntrl1PageChanging(int index) {
  // A tab the program opens is made active while still empty: only the user's switches reach a page.
  if (TfrmWeb *web = WebFormOf(pgcntrl1->widget(index))) web->PageChanging();
}

void TfrmMain::showEvent(QShowEvent *event) {
  QMainWindow::showEvent(event);
  // FormShow runs only on the first show.
  if (FShown) return;
  FShown = true;
  FormShow();
}

void TfrmMain::FormShow() {
  // The built-in start pages need the engine prepared before the application existed.
  if (!FStartPages || !WebEnginePrepared()) return;
  // Start pages on another host need the engine at once: the window gets the surface
  // for its view now, while it is not yet on screen.
  if (!Loading() && StartHostOf(FQJson() ? FQJson()->ItemByName(NAME_PUBLICPARAM) : nullptr) != WEB_DEFAULT_START_HOST)
    PrepareWebSurface(this);
  // The web engine takes a while to start: the window paints first. The start host
  // is known once the database has been read.
  AfterFirstExpose(this, [this] {
    // While still loading, OpenStartPages waits for a single Loaded signal, because the start host
    // is read from the database.
    if (Loading())
      connect(this, &TfrmMain::Loaded, this, &TfrmMain::OpenStartPages, Qt::SingleShotConnection);
    else
      OpenStartPages();
  });
}

void TfrmMain::OpenStartPages() {
  const TQJson *doc = FQJson();
  // Each URL opens in its own web tab; with no document, StartHostOf receives a null pointer.
  for (const QString &url : StartPageUrls(StartHostOf(doc ? doc->ItemByName(NAME_PUBLICPARAM) : nullptr)))
    OpenWebTab(url);
}

void TfrmMain::actWebExecute() { OpenWebTab(); }

// An empty URL opens a blank sheet; the third argument tells ShowWebPage whether a URL was given.
void TfrmMain::OpenWebTab(const QString &url) { ShowWebPage(this, NewWebSheet(pgcntrl1), !url.isEmpty(), url); }
