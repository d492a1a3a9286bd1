#include "ufrmMain.h"

#include "uAnsi.h"
#include "uIcmpPing.h"
#include "uImageList.h"
#include "uMsgTools.h"
#include "uRdpRules.h"
#include "uTextImport.h"
#include "ufrmAbout.h"
#include "ufrmApply.h"
#include "ufrmCard.h"
#include "ufrmClient.h"
#include "ufrmEdit.h"
#include "ufrmGrp.h"
#include "ufrmImport.h"
#include "ufrmParam.h"
#include "ufrmPing.h"
#include "ufrmWeb.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QDrag>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHash>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressDialog>
#include <QSplitter>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionToolButton>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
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
  explicit TLargeButton(QWidget *parent) : QToolButton(parent) {
    setIconSize(QSize(16, 16));
    setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    setAutoRaise(true);
    setFixedHeight(TOOLBAR_HEIGHT);
  }
  QSize sizeHint() const override {
    return {qMax(iconSize().width(), fontMetrics().horizontalAdvance(text())) + 10, TOOLBAR_HEIGHT};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    QStyleOptionToolButton opt;
    initStyleOption(&opt);
    opt.text.clear();
    opt.icon = QIcon();
    style()->drawComplexControl(QStyle::CC_ToolButton, &opt, &p, this);
    const QIcon::Mode mode = !isEnabled() ? QIcon::Disabled : underMouse() ? QIcon::Active : QIcon::Normal;
    const QSize is = iconSize();
    const int top = qMax(0, (height() - is.height() - fontMetrics().height()) / 2);
    icon().paint(&p, QRect((width() - is.width()) / 2, top, is.width(), is.height()), Qt::AlignCenter, mode);
    const QRect textRect(0, top + is.height(), width(), height() - top - is.height());
    style()->drawItemText(&p, textRect, Qt::AlignHCenter | Qt::AlignTop | Qt::TextShowMnemonic, palette(), isEnabled(),
                          text(), QPalette::ButtonText);
  }
};

// The tree with our own drag and drop: the document moves with the nodes, so Qt's
// own move of items cannot be used.
class TSvrTree : public QTreeWidget {
public:
  TSvrTree(TfrmMain *owner, QWidget *parent) : QTreeWidget(parent), FOwner(owner) {}

protected:
  void startDrag(Qt::DropActions) override { FOwner->tvSvrStartDrag(); }
  void dragEnterEvent(QDragEnterEvent *e) override { FOwner->tvSvrDragOver(e); }
  void dragMoveEvent(QDragMoveEvent *e) override { FOwner->tvSvrDragOver(e); }
  void dropEvent(QDropEvent *e) override { FOwner->tvSvrDragDrop(e); }

private:
  TfrmMain *FOwner;
};

// A folder dropped under itself; the event loop shows it.
class EMoveError : public std::runtime_error {
public:
  EMoveError() : std::runtime_error("不能将自己移动到自己的子结点下面.") {}
};

const char *const DRAG_MIME = "application/x-deskfleet-nodes";
constexpr int ROLE_ITEM = Qt::UserRole;
constexpr int ROLE_IMAGE = Qt::UserRole + 1;
const QString S_DATA = QStringLiteral("data");
const QString S_KEY = QStringLiteral("key");
const QString S_TITLE = QStringLiteral("title");
const QString S_DESCRIPTION = QStringLiteral("description");

bool IsUnder(const QTreeWidgetItem *node, const QTreeWidgetItem *ancestor) {
  for (const QTreeWidgetItem *p = node->parent(); p; p = p->parent())
    if (p == ancestor) return true;
  return false;
}

TQJson *DataArray(TQJson *item) {
  TQJson *d = item->ForcePath(S_DATA);
  if (!d->IsArray()) d->SetDataType(TJsonType::Array);
  return d;
}

// A tree node that takes itself out of the window's item-to-node map when freed,
// however it goes (a deletion, a reload, the window's end).
class TSvrNode : public QTreeWidgetItem {
public:
  explicit TSvrNode(QHash<const TQJson *, QTreeWidgetItem *> &nodes) : FNodes(nodes) {}
  ~TSvrNode() override {
    const auto it = FNodes.constFind(TfrmMain::NodeItem(this));
    if (it != FNodes.cend() && it.value() == this) FNodes.erase(it);
  }

private:
  QHash<const TQJson *, QTreeWidgetItem *> &FNodes;
};

// Progress of a command that adds many nodes. It shows only when the work lasts,
// window-modal: the window repaints, but no other command starts halfway.
class TProgress {
public:
  TProgress(QWidget *owner, const QString &label, qsizetype total) {
    if (total < 200) return;
    FDlg = std::make_unique<QProgressDialog>(label, QString(), 0, int(total), owner);
    FDlg->setObjectName(QStringLiteral("dlgProgress"));
    FDlg->setWindowModality(Qt::WindowModal);
    FDlg->setMinimumDuration(400);
    FDlg->setValue(0);
    FEvery = int(qMax<qsizetype>(1, total / 100));
  }
  void Step() {
    if (FDlg && ++FDone % FEvery == 0) FDlg->setValue(FDone);
  }

private:
  std::unique_ptr<QProgressDialog> FDlg;
  int FDone = 0;
  int FEvery = 1;
};

// The first node in the tree's order whose item has the key.
QTreeWidgetItem *ScanForKey(QTreeWidget *tree, const QString &key) {
  for (QTreeWidgetItemIterator it(tree); *it; ++it) {
    const TQJson *item = TfrmMain::NodeItem(*it);
    if (item && item->ValueByName(QStringLiteral("key"), QString()) == key) return *it;
  }
  return nullptr;
}

// The server nodes among node's children and grandchildren (all the levels the
// tree has) with their descriptions.
QHash<QTreeWidgetItem *, QString> ServerDescriptions(QTreeWidgetItem *node) {
  QList<QTreeWidgetItem *> nodes;
  for (int i = 0; i < node->childCount(); ++i) {
    nodes << node->child(i);
    for (int j = 0; j < node->child(i)->childCount(); ++j) nodes << node->child(i)->child(j);
  }
  QHash<QTreeWidgetItem *, QString> found;
  for (QTreeWidgetItem *n : nodes)
    if (const TQJson *item = TfrmMain::NodeItem(n); item && RecordType(*item) == rtServer)
      found.insert(n, item->ValueByName(S_DESCRIPTION, QString()));
  return found;
}

QAction *MakeAction(QObject *owner, const char *name, const QString &text, int image = -1) {
  auto *act = new QAction(text, owner);
  act->setObjectName(QLatin1String(name));
  if (image >= 0) act->setIcon(TImageList::Icon(image));
  return act;
}
} // namespace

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
  qApp->removeEventFilter(this);
  ClearTree();
  // The probes just told to stop would be freed by a batch that no event loop
  // delivers any more once the window goes: free them here.
  disconnect(TPingThread::Notifier(), nullptr, this, nullptr);
  TPingThread::FreeTerminated();
  // The worker only reads and parses: it ends by itself in bounded time.
  if (FLoadThread) {
    FLoadThread->wait();
    delete FLoadThread;
  }
}

void TfrmMain::CreateActions() {
  actNewFolder = MakeAction(this, "actNewFolder", QStringLiteral("新组"), imgNewFolder);
  actNewConnect = MakeAction(this, "actNewConnect", QStringLiteral("新服"), imgNewServer);
  actNewIDCard = MakeAction(this, "actNewIDCard", QStringLiteral("新用户"), imgNewUser);
  // The tree enables them for the kind of node last clicked.
  actNewFolder->setEnabled(false);
  actNewConnect->setEnabled(false);
  actNewIDCard->setEnabled(false);

  actWeb = MakeAction(this, "actWeb", QStringLiteral("网页"), imgWebTab);
  actSetting = MakeAction(this, "actSetting", QStringLiteral("设置"));
  actTile = MakeAction(this, "actTile", QStringLiteral("平铺"));
  actBackup = MakeAction(this, "actBackup", QStringLiteral("备份服务器连接信息"), imgBackup);
  actBackup->setToolTip(QStringLiteral("Backup Connections"));
  actRestore = MakeAction(this, "actRestore", QStringLiteral("恢复服务器连接信息"), imgRestore);
  actRestore->setToolTip(QStringLiteral("Restore Connections"));
  actImport = MakeAction(this, "actImport", QStringLiteral("导入服务器连接信息"), imgImport);
  actImport->setToolTip(QStringLiteral("Import Connections"));
  actBulkImport = MakeAction(this, "actBulkImport", QStringLiteral("批量导入文本形式的服务器信息"));
  actAbout = MakeAction(this, "actAbout", QStringLiteral("关于"));
  actAbout->setVisible(false);
  actExit = MakeAction(this, "actExit", QStringLiteral("退出"));
  actSearch = MakeAction(this, "actSearch", QStringLiteral("查找"), imgFind);

  actNewFolder->setToolTip(QStringLiteral("New Folder"));
  actNewConnect->setToolTip(QStringLiteral("New Connection"));
  actNewIDCard->setToolTip(QStringLiteral("New ID Cards"));
  actSetting->setToolTip(QStringLiteral("Setting..."));
  actWeb->setToolTip(QStringLiteral("Web"));
  actEditConnect = MakeAction(this, "actEditConnect", QStringLiteral("修改"));
  actDelConnect = MakeAction(this, "actDelConnect", QStringLiteral("删除"));
  actEditFolder = MakeAction(this, "actEditFolder", QStringLiteral("重命名"));
  actDelFolder = MakeAction(this, "actDelFolder", QStringLiteral("删除"));
  actEditIDCard = MakeAction(this, "actEditIDCard", QStringLiteral("修改"));
  actDelIDCard = MakeAction(this, "actDelIDCard", QStringLiteral("删除"));
  actApplyIDCard = MakeAction(this, "actApplyIDCard", QStringLiteral("应用用户到服务器"));
  actConnect = MakeAction(this, "actConnect", QStringLiteral("(&C)连接"));
  actConnectFloat = MakeAction(this, "actConnectFloat", QStringLiteral("连接(悬浮窗口)"));
  actConnectAll = MakeAction(this, "actConnectAll", QStringLiteral("连接所有"));
  actBatchOpenSorted = MakeAction(this, "actBatchOpenSorted", QStringLiteral("批量连接并排序"));
  actPing = MakeAction(this, "actPing", QStringLiteral("批量检查服务器是否在线"));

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
  mnuTools->addActions({actSetting, actTile, actBackup, actRestore, actImport, actBulkImport, actAbout, actExit});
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
  edtFilter->setPlaceholderText(QStringLiteral("请输入服务器名"));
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
  splMain->setStretchFactor(0, 0);
  splMain->setStretchFactor(1, 1);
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
  dlgOpenData->setDirectory(FStore.AppPath());
}

qint64 TfrmMain::FAsyncLoadBytes = 1 << 20;

void TfrmMain::FormCreate() {
  FLockHeld = FStore.Lock(&FLockHolder);
  if (!FLockHeld) FStore.SetReadOnly(true);
  // The program ends without showing this window; nothing may be written.
  if (InUseElsewhere()) return;
  if (!FLockHeld)
    TMsgTools::ShowError(QStringLiteral("无法写入数据文件夹 %1：\n%2\n\n本次运行以只读方式打开数据库，不会保存任何修改。")
                             .arg(QDir::toNativeSeparators(FStore.AppPath()), FLockHolder));
  FLoad = true;
  FStore.FLoad = true;
  if (QFileInfo(FStore.DbFileName()).size() >= FAsyncLoadBytes) {
    // Parsing a large file would hold the window up: the worker reads, the GUI
    // thread builds the tree when it is done.
    FLoading = true;
    FStore.SetWorkerReading(true);
    EnableDocCommands(false);
    FLoadThread = QThread::create([this] {
      try {
        FStore.ReadDocument();
      } catch (const std::exception &e) {
        FLoadThreadError = QString::fromUtf8(e.what());
      }
    });
    connect(FLoadThread, &QThread::finished, this, &TfrmMain::FinishLoad, Qt::QueuedConnection);
    FLoadThread->start();
    return;
  }
  try {
    LoadData();
  } catch (const std::exception &e) {
    ShowLoadError(e);
  }
  EndLoad();
}

void TfrmMain::FinishLoad() {
  FLoadThread->wait();
  delete FLoadThread;
  FLoadThread = nullptr;
  FStore.SetWorkerReading(false);
  FLoading = false;
  if (!FLoadThreadError.isEmpty()) {
    ShowLoadError(std::runtime_error(FLoadThreadError.toStdString()));
  } else {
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
  if (!FPendingProbes.isEmpty()) QTimer::singleShot(0, this, &TfrmMain::StartPendingProbes);
  if (!FStore.SettingsError().isEmpty())
    TMsgTools::ShowError(QStringLiteral("设置文件 %1 有误：\n%2\n\n有误的设置项改用默认值。")
                             .arg(QDir::toNativeSeparators(FStore.AppPath() + SETTINGS_FILE_NAME),
                                  FStore.SettingsError()));
  Q_EMIT Loaded();
}

void TfrmMain::ShowLoadError(const std::exception &e) {
  TMsgTools::ShowError(QStringLiteral("无法读取数据库文件 %1：\n%2\n\n本次运行不会保存任何修改，原文件保持原样，以便修复。")
                           .arg(QDir::toNativeSeparators(FStore.LoadErrorFile().isEmpty() ? FStore.DbFileName()
                                                                                          : FStore.LoadErrorFile()),
                                QString::fromUtf8(e.what())));
}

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
  if (!FPendingProbes.isEmpty()) QTimer::singleShot(0, this, &TfrmMain::StartPendingProbes);
}

void TfrmMain::ReadDbFile(TQJson *doc) { FStore.ReadDbFile(doc); }

void TfrmMain::EnableDocCommands(bool enabled) {
  // The three "new" commands follow the clicked node instead: the tree is empty until the load ends.
  for (QAction *act : {actBackup, actRestore, actImport, actBulkImport, actSetting, actEditConnect, actDelConnect,
                       actEditFolder, actDelFolder, actEditIDCard, actDelIDCard, actApplyIDCard, actPing, actConnect,
                       actConnectFloat, actConnectAll, actBatchOpenSorted})
    act->setEnabled(enabled);
}

bool TfrmMain::CanReadDoc() {
  if (FLoading) {
    TMsgTools::ShowINfo(QStringLiteral("数据库还在读取中，请稍候再试。"));
    return false;
  }
  return FQJson() != nullptr;
}

bool TfrmMain::CanChangeDoc() {
  if (!CanReadDoc()) return false;
  if (FStore.SavesBlocked()) {
    TMsgTools::ShowError(QStringLiteral("数据库文件无法读取，不能修改。"));
    return false;
  }
  if (FStore.ReadOnly()) {
    // A change that cannot be saved would be lost without a word at the end.
    TMsgTools::ShowError(QStringLiteral("数据库文件夹不可写，不能修改。"));
    return false;
  }
  return true;
}

bool TfrmMain::SaveData(TQJson *doc, bool force) {
  try {
    return doc && FStore.SaveData(doc, force);
  } catch (const std::exception &e) {
    // The change stays in memory; the user must know it is not on disk.
    TMsgTools::ShowError(QStringLiteral("保存失败，修改没有写入文件：\n%1").arg(QString::fromUtf8(e.what())));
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
    FExitProcess(0);
    return;
  }
  if (TMsgTools::Confirm(QStringLiteral("已有打开的窗口,确定退出?"))) {
    event->accept();
    FCanClose = true;
  } else {
    event->ignore();
  }
}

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
  } else if (watched == tvSvr->viewport() && event->type() == QEvent::MouseButtonPress) {
    tvSvrMouseDown(static_cast<QMouseEvent *>(event));
    return event->isAccepted() && static_cast<QMouseEvent *>(event)->button() == Qt::RightButton;
  } else if (watched == tvSvr->viewport() && event->type() == QEvent::ToolTip) {
    return tvSvrHint(static_cast<QHelpEvent *>(event));
  } else if (watched == imgSearch && event->type() == QEvent::MouseButtonRelease) {
    if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) actSearch->trigger();
    return true;
  }
  return QMainWindow::eventFilter(watched, event);
}

void TfrmMain::FormKeyUp(int key) {
  if (key != Qt::Key_F5) return;
  FNativeStyle = !FNativeStyle;
  FSkinActive = true;
  ApplyLook();
}

QPalette TfrmMain::SkinPalette() {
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
  if (SkinShown()) {
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(SkinPalette());
  } else {
    QApplication::setStyle(QStyleFactory::create(FPlatformStyle));
    QApplication::setPalette(FPlatformPalette);
  }
}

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
    TMsgTools::ShowError(QStringLiteral("数据库文件无法读取，不能备份。"));
    return;
  }
  const QString folder = FStore.AppPath() + BACKUP_FOLDER_NAME;
  if (!QDir().mkpath(folder)) {
    TMsgTools::ShowError(QStringLiteral("无法创建备份文件夹 %1").arg(QDir::toNativeSeparators(folder)));
    return;
  }
  dlgSave->setDirectory(folder);
  dlgSave->selectFile(BACKUP_FILE_NAME);
  const QString file = ExecFileDialog(*dlgSave);
  if (file.isEmpty()) return;
  try {
    FStore.Backup(file);
  } catch (const std::exception &e) {
    TMsgTools::ShowError(QStringLiteral("备份失败：\n%1").arg(QString::fromUtf8(e.what())));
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
    TMsgTools::ShowError(QStringLiteral("恢复失败，数据库文件没有改动：\n%1").arg(QString::fromUtf8(e.what())));
    return;
  }
  TMsgTools::ShowINfo(QStringLiteral("恢复成功，亲，请重启下本程序看看效果"));
  // Without this the next save would write the old document over the restored file.
  ReloadData();
}

void TfrmMain::actImportExecute() {
  if (!CanChangeDoc()) return;
  if (!TMsgTools::QueryMsg(QStringLiteral("导入数据会覆盖原有数据,请备份先,亲."))) return;
  const QString file = ExecFileDialog(*dlgOpenData);
  if (file.isEmpty()) return;
  try {
    FStore.Merge(file);
    AddMissingNodes();
    TMsgTools::ShowINfo(QStringLiteral("导入成功，请重启本程序看看效果。Import Succeed,Please Restart the program"));
  } catch (const std::exception &) {
    TMsgTools::ShowINfo(QStringLiteral("调用失败,似乎数据有问题."));
  }
}

void TfrmMain::actAboutExecute() {
  TfrmAbout dlg(this);
  dlg.exec();
}

void TfrmMain::actExitExecute() {
  // Leaves the loop directly: quit() would first send close requests, and those
  // would ask the open-sessions question that the exit command never asks.
  QCoreApplication::exit(0);
}

void TfrmMain::pgcntrl1ListTabs() {
  mnuTabList->clear();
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
  if (FShown) return;
  FShown = true;
  FormShow();
}

void TfrmMain::FormShow() {
  // The built-in start pages need the engine prepared before the application existed.
  if (!FStartPages || !WebEnginePrepared()) return;
  // The web engine takes a while to start: the window paints first. The start host
  // is known once the database has been read.
  AfterFirstExpose(this, [this] {
    if (Loading())
      connect(this, &TfrmMain::Loaded, this, &TfrmMain::OpenStartPages, Qt::SingleShotConnection);
    else
      OpenStartPages();
  });
}

void TfrmMain::OpenStartPages() {
  const TQJson *doc = FQJson();
  for (const QString &url : StartPageUrls(StartHostOf(doc ? doc->ItemByName(NAME_PUBLICPARAM) : nullptr)))
    OpenWebTab(url);
}

void TfrmMain::actWebExecute() { OpenWebTab(); }

void TfrmMain::OpenWebTab(const QString &url) { ShowWebPage(this, NewWebSheet(pgcntrl1), !url.isEmpty(), url); }

// ---------------------------------------------------------------- the tree

namespace {
class TMainTreeSink : public TTreeSink {
public:
  explicit TMainTreeSink(TfrmMain &main) : F(main) {}
  void *AddTreeNode(void *parent, TQJson *item) override {
    return F.AddTreeNode(static_cast<QTreeWidgetItem *>(parent), item);
  }
  void *FindNodeByKey(const QString &key) override { return F.FindNodeByKey(key); }
  void BindNode(void *node, TQJson *item) override { F.MapNode(static_cast<QTreeWidgetItem *>(node), item); }
  void UpdateNodeCaption(void *node, TQJson *item) override {
    F.UpdateNodeCaption(static_cast<QTreeWidgetItem *>(node), item);
  }

private:
  TfrmMain &F;
};
} // namespace

void TfrmMain::CreateTree() {
  tvSvr = new TSvrTree(this, pnlLeft);
  tvSvr->setObjectName(QStringLiteral("tvSvr"));
  tvSvr->setHeaderHidden(true);
  tvSvr->setColumnCount(1);
  tvSvr->setSelectionMode(QAbstractItemView::ExtendedSelection);
  tvSvr->setAllColumnsShowFocus(true);
  tvSvr->setDragEnabled(true);
  tvSvr->setAcceptDrops(true);
  tvSvr->viewport()->setAcceptDrops(true);
  tvSvr->setDragDropMode(QAbstractItemView::DragDrop);
  tvSvr->setDropIndicatorShown(true);
  tvSvr->viewport()->installEventFilter(this);
  connect(tvSvr, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem *node) { tvSvrDblClick(node); });
  CreateTreeMenu();
  FTreeSink = std::make_unique<TMainTreeSink>(*this);
  connect(TPingThread::Notifier(), &TPingNotifier::ProbeResults, this, &TfrmMain::tvSvrProbeResults);
}

void TfrmMain::CreateTreeMenu() {
  pm1 = new QMenu(this);
  pm1->setObjectName(QStringLiteral("pm1"));
  auto item = [this](const char *name, QAction *act) {
    QAction *mni = pm1->addAction(act->text());
    mni->setObjectName(QLatin1String(name));
    mni->setEnabled(act->isEnabled());
    connect(act, &QAction::changed, mni, [mni, act] { mni->setEnabled(act->isEnabled()); });
    connect(mni, &QAction::triggered, act, &QAction::trigger);
    return mni;
  };
  mniConnect = item("mniConnect", actConnect);
  mniconnectfloatwindow1 = item("mniconnectfloatwindow1", actConnectFloat);
  mniEditConnection = item("mniEditConnection", actEditConnect);
  mniDeleteConnection = item("mniDeleteConnection", actDelConnect);
  mniEditIDCard = item("mniEditIDCard", actEditIDCard);
  mniDelIDCard = item("mniDelIDCard", actDelIDCard);
  mniEditFolder = item("mniEditFolder", actEditFolder);
  mniDelFolder = item("mniDelFolder", actDelFolder);
  mniApplyIDCard = item("mniApplyIDCard", actApplyIDCard);
  mniConnectAllClient = item("mniConnectAllClient", actConnectAll);
  mniBatchOpenSorted = item("mniBatchOpenSorted", actBatchOpenSorted);
  mniPing = item("mniPing", actPing);
}

TQJson *TfrmMain::NodeItem(const QTreeWidgetItem *node) {
  return node ? reinterpret_cast<TQJson *>(node->data(0, ROLE_ITEM).value<quintptr>()) : nullptr;
}

int TfrmMain::NodeImage(const QTreeWidgetItem *node) {
  const QVariant v = node ? node->data(0, ROLE_IMAGE) : QVariant();
  return v.isValid() ? v.toInt() : -1;
}

void TfrmMain::SetNodeImage(QTreeWidgetItem *node, int image) {
  if (NodeImage(node) == image) return;
  node->setData(0, ROLE_IMAGE, image);
  node->setIcon(0, TImageList::Icon(image));
}

QTreeWidgetItem *TfrmMain::AddTreeNode(QTreeWidgetItem *parent, TQJson *item) {
  const int image = NodeImageIndex(*item);
  if (image < 0) return nullptr;
  const bool repaint = tvSvr->updatesEnabled();
  tvSvr->setUpdatesEnabled(false);
  auto *node = new TSvrNode(FNodes);
  node->setText(0, NodeCaptionText(*item));
  MapNode(node, item);
  FStore.IndexItem(item);
  SetNodeImage(node, image);
  if (parent) parent->addChild(node);
  else tvSvr->addTopLevelItem(node);
  const int type = RecordType(*item);
  if (type == rtFolder || type == rtConnectionsRoot) UpdateNodeCaption(node, item);
  if (type == rtServer) item->ForcePath(QStringLiteral("connected"))->SetAsBoolean(false);
  if (type == rtServer) {
    // Ten thousand probes made in one go would hold the window up at start:
    // during the load they start in batches once the tree is built.
    if (FLoad) FPendingProbes.insert(node);
    else StartProbe(node);
  }
  tvSvr->setUpdatesEnabled(repaint);
  if (QTreeWidgetItem *first = tvSvr->topLevelItem(0)) first->setExpanded(true);
  return node;
}

void TfrmMain::UpdateNodeCaption(QTreeWidgetItem *node, TQJson *item) {
  if (!node || !item) return;
  const int type = RecordType(*item);
  if (type == rtFolder || type == rtConnectionsRoot) node->setText(0, CountCaption(*item));
}

QTreeWidgetItem *TfrmMain::FindNodeByKey(const QString &key) const {
  QTreeWidgetItem *found = nullptr;
  for (const TQJson *item : FStore.ItemsByKey(key)) {
    QTreeWidgetItem *node = NodeOf(item);
    if (!node || node == found) continue;
    // Copies of one key: the first in the tree's order, as a walk would find it.
    if (found) return ScanForKey(tvSvr, key);
    found = node;
  }
  return found;
}

QTreeWidgetItem *TfrmMain::NodeOf(const TQJson *item) const {
  QTreeWidgetItem *node = FNodes.value(item);
  return node && NodeItem(node) == item ? node : nullptr;
}

void TfrmMain::BindNode(QTreeWidgetItem *node, TQJson *item) {
  node->setData(0, ROLE_ITEM, QVariant::fromValue(reinterpret_cast<quintptr>(item)));
}

void TfrmMain::MapNode(QTreeWidgetItem *node, TQJson *item) {
  const TQJson *old = NodeItem(node);
  if (old && FNodes.value(old) == node) FNodes.remove(old);
  BindNode(node, item);
  FNodes.insert(item, node);
}

void TfrmMain::UpdateRootCaption() {
  TQJson *conns = FQJson() ? FQJson()->ItemByName(NAME_CONNECTIONS) : nullptr;
  if (!conns) return;
  UpdateNodeCaption(FindNodeByKey(conns->ValueByName(S_KEY, KEY_CONNECTIONS_ROOT)), conns);
}

void TfrmMain::UpdateActions(int type) {
  struct TRow {
    int Type;
    bool NewFolder, NewConnect, NewIDCard;
    std::initializer_list<QAction *> Visible;
  };
  const TRow rows[] = {
      {rtIDCard, false, false, true, {mniEditIDCard, mniDelIDCard}},
      {rtServer, false, true, false, {mniConnect, mniconnectfloatwindow1, mniEditConnection, mniDeleteConnection}},
      {rtFolder, false, true, false,
       {mniEditFolder, mniDelFolder, mniApplyIDCard, mniConnectAllClient, mniBatchOpenSorted, mniPing}},
      {rtConnectionsRoot, true, true, false, {mniApplyIDCard, mniPing}},
      {rtIDCardRoot, false, false, true, {}},
  };
  for (const TRow &row : rows) {
    if (row.Type != type) continue;
    actNewFolder->setEnabled(row.NewFolder);
    actNewConnect->setEnabled(row.NewConnect);
    actNewIDCard->setEnabled(row.NewIDCard);
    for (QAction *mni : pm1->actions()) mni->setVisible(std::find(row.Visible.begin(), row.Visible.end(), mni) != row.Visible.end());
    return;
  }
}

void TfrmMain::tvSvrMouseDown(QMouseEvent *event) {
  QTreeWidgetItem *node = tvSvr->itemAt(event->position().toPoint());
  if (event->button() == Qt::RightButton) {
    if (!node) return;
    // Inside the selection the click keeps it: the menu's connect commands act on
    // all of it.
    if (node->isSelected()) tvSvr->setCurrentItem(node, 0, QItemSelectionModel::NoUpdate);
    else tvSvr->setCurrentItem(node);
    if (TQJson *item = NodeItem(node)) UpdateActions(RecordType(*item));
    event->accept();
    pm1->popup(tvSvr->viewport()->mapToGlobal(event->position().toPoint()));
    return;
  }
  event->ignore();
  if (event->button() != Qt::LeftButton) return;
  if (node) {
    if (TQJson *item = NodeItem(node)) UpdateActions(RecordType(*item));
    FLastNode = nullptr;
  }
  if (event->modifiers() & Qt::ControlModifier) FLastNode = node;
}

bool TfrmMain::tvSvrHint(QHelpEvent *event) {
  QTreeWidgetItem *node = tvSvr->itemAt(event->pos());
  if (!node) {
    QToolTip::hideText();
    return true;
  }
  const TQJson *item = NodeItem(node);
  if (item && RecordType(*item) == rtServer) FTreeHint = item->ValueByName(QStringLiteral("description"), QString());
  if (FTreeHint.isEmpty()) QToolTip::hideText();
  else QToolTip::showText(event->globalPos(), FTreeHint, tvSvr->viewport());
  return true;
}

void TfrmMain::tvSvrDblClick(QTreeWidgetItem *node) {
  const TQJson *item = NodeItem(node);
  if (!item) return;
  if (RecordType(*item) == rtIDCard) actEditIDCardExecute();
  else if (RecordType(*item) == rtServer) actConnect->trigger();
}

QTreeWidgetItem *TfrmMain::SelectedNode(std::initializer_list<int> types) const {
  const QList<QTreeWidgetItem *> sel = tvSvr->selectedItems();
  // Within a selection of several, the node last clicked is the one meant.
  QTreeWidgetItem *node = tvSvr->currentItem();
  if (!node || !node->isSelected()) node = sel.isEmpty() ? nullptr : sel.first();
  const TQJson *item = NodeItem(node);
  if (!item) return nullptr;
  // A selection moved with the keyboard may be of another kind than the command's.
  return std::find(types.begin(), types.end(), RecordType(*item)) != types.end() ? node : nullptr;
}

void TfrmMain::ForgetNode(QTreeWidgetItem *node) {
  for (QTreeWidgetItem *n = FLastNode; n; n = n->parent())
    if (n == node) FLastNode = nullptr;
  if (FDrgItem)
    FDrgItem->FNodeList.removeIf([node](QTreeWidgetItem *n) {
      for (; n; n = n->parent())
        if (n == node) return true;
      return false;
    });
}

void TfrmMain::StartProbe(QTreeWidgetItem *node) {
  TQJson *item = NodeItem(node);
  if (!item || item->FPingThd) return;
  // The probe keeps the node: moves keep the node object, deletions end the probe first.
  auto *probe = new TPingThread(true);
  probe->SetListItem(node);
  SetProbeHost(probe, *item);
  item->FPingThd = probe;
  probe->Resume();
}

void TfrmMain::StartPendingProbes() {
  constexpr int BATCH = 500;
  int started = 0;
  // Erasing through the iterator: taking begin() again after each erase would walk
  // the emptied buckets every time.
  for (auto it = FPendingProbes.begin(); it != FPendingProbes.end() && started < BATCH; ++started) {
    QTreeWidgetItem *node = *it;
    it = FPendingProbes.erase(it);
    StartProbe(node);
  }
  if (!FPendingProbes.isEmpty()) QTimer::singleShot(0, this, &TfrmMain::StartPendingProbes);
}

void TfrmMain::StopProbes(QTreeWidgetItem *node) {
  for (QTreeWidgetItemIterator it(node); *it && (*it == node || IsUnder(*it, node)); ++it) {
    FPendingProbes.remove(*it);
    TQJson *item = NodeItem(*it);
    if (!item || !item->FPingThd) continue;
    // Told to stop, not waited for: the probe frees itself.
    static_cast<TPingThread *>(item->FPingThd)->Terminate();
    item->FPingThd = nullptr;
  }
}

void TfrmMain::SetProbeHost(TPingThread *probe, const TQJson &item) {
  const int port = int(item.IntByName(QStringLiteral("port"), 0));
  probe->SetHost(ToAnsi(item.ValueByName(QStringLiteral("server"), QString()).trimmed()),
                 quint16(port > 0 && port < 65536 ? port : 3389));
}

void TfrmMain::tvSvrProbeResults(const TProbeResults &batch) {
  for (const TProbeResult &r : batch) {
    auto *node = static_cast<QTreeWidgetItem *>(r.Probe->ListItem());
    const TQJson *item = NodeItem(node);
    if (item && RecordType(*item) == rtServer) SetNodeImage(node, ProbeImageIndex(r.iRet));
  }
}

void TfrmMain::DeleteNodeAndItem(QTreeWidgetItem *node) {
  TQJson *item = NodeItem(node);
  StopProbes(node);
  ForgetNode(node);
  delete node;
  FStore.ForgetItem(item);
  if (item && item->Parent()) item->Parent()->Delete(item->ItemIndex());
}

void TfrmMain::ClearTree() {
  for (int i = 0; i < tvSvr->topLevelItemCount(); ++i) StopProbes(tvSvr->topLevelItem(i));
  FLastNode = nullptr;
  if (FDrgItem) FDrgItem->FNodeList.clear();
  tvSvr->clear();
}

void TfrmMain::AddMissingNodes() {
  TQJson *doc = FQJson();
  if (!doc) return;
  const bool repaint = tvSvr->updatesEnabled();
  tvSvr->setUpdatesEnabled(false);
  for (const QString &rootName : {NAME_IDCARDS, NAME_CONNECTIONS}) {
    TQJson *root = doc->ItemByName(rootName);
    QTreeWidgetItem *rootNode = NodeOf(root);
    TQJson *records = root ? root->ItemByName(S_DATA) : nullptr;
    if (!rootNode || !records) continue;
    TProgress progress(this, QStringLiteral("正在显示导入的服务器..."), records->Count());
    for (TQJson *record : records->Children()) {
      progress.Step();
      QTreeWidgetItem *node = NodeOf(record);
      if (!node) node = AddTreeNode(rootNode, record);
      const TQJson *inner = node ? record->ItemByName(S_DATA) : nullptr;
      if (!inner) continue;
      for (TQJson *child : inner->Children())
        if (!NodeOf(child)) AddTreeNode(node, child);
      UpdateNodeCaption(node, record);
    }
    UpdateNodeCaption(rootNode, root);
  }
  tvSvr->setUpdatesEnabled(repaint);
}

// ---------------------------------------------------------------- editing commands

void TfrmMain::actNewFolderExecute() {
  if (!CanChangeDoc()) return;
  TQJson *doc = FQJson();
  QString name;
  if (!EditFolderName(this, name, emNew)) return;
  auto *item = new TQJson;
  item->Add(S_KEY, NewKey());
  item->Add(QStringLiteral("type"), int(rtFolder));
  item->Add(S_TITLE, name);
  item->AddArray(S_DATA);
  QTreeWidgetItem *rootNode = FindNodeByKey(KEY_CONNECTIONS_ROOT);
  TQJson *conns = doc->ForcePath(NAME_CONNECTIONS);
  DataArray(conns)->AddItem(item);
  AddTreeNode(rootNode, item);
  UpdateNodeCaption(rootNode, NodeItem(rootNode));
  SaveData(doc, false);
}

void TfrmMain::actNewConnectExecute() {
  if (!CanChangeDoc()) return;
  QTreeWidgetItem *parent = SelectedNode({rtServer, rtFolder, rtConnectionsRoot});
  if (!parent) return;
  if (RecordType(*NodeItem(parent)) == rtServer) parent = parent->parent();
  TQJson *parentItem = NodeItem(parent);
  if (!parentItem) return;
  std::unique_ptr<TQJson> item(new TQJson);
  item->Add(QStringLiteral("type"), int(rtServer));
  item->Add(S_KEY, NewKey());
  if (!EditConnection(this, item.get(), QString())) return;
  TQJson *added = DataArray(parentItem)->AddItem(item.release());
  AddTreeNode(parent, added);
  UpdateNodeCaption(parent, parentItem);
  UpdateRootCaption();
  SaveData(FQJson(), false);
}

void TfrmMain::actNewIDCardExecute() {
  if (!CanChangeDoc()) return;
  QTreeWidgetItem *root = tvSvr->topLevelItem(0);
  TQJson *rootItem = NodeItem(root);
  if (!rootItem || RecordType(*rootItem) != rtIDCardRoot) return;
  std::unique_ptr<TQJson> item(new TQJson);
  item->Add(QStringLiteral("type"), int(rtIDCard));
  item->Add(S_KEY, NewKey());
  if (!EditIDCard(this, item.get(), emNew)) return;
  AddTreeNode(root, DataArray(rootItem)->AddItem(item.release()));
  SaveData(FQJson(), false);
}

void TfrmMain::actEditConnectExecute() {
  if (!CanChangeDoc()) return;
  QTreeWidgetItem *node = SelectedNode({rtServer});
  if (!node) return;
  TQJson *item = NodeItem(node);
  auto *probe = static_cast<TPingThread *>(item->FPingThd);
  if (probe) probe->Pause();
  const bool ok = EditConnection(this, item, item->ValueByName(QStringLiteral("server"), QString()));
  if (probe) {
    // The address or port may have changed; the probe reads no document.
    SetProbeHost(probe, *item);
    probe->Resume();
  }
  if (!ok) return;
  QString caption = item->ValueByName(S_TITLE, QString());
  if (caption.isEmpty()) caption = item->ValueByName(QStringLiteral("server"), QString());
  const QString desc = item->ValueByName(QStringLiteral("description"), QString());
  if (!desc.isEmpty()) caption += QLatin1Char('(') + desc + QLatin1Char(')');
  node->setText(0, caption);
  BindNode(node, item);
  SaveData(FQJson(), false);
}

void TfrmMain::actEditFolderExecute() {
  if (!CanChangeDoc()) return;
  QTreeWidgetItem *node = SelectedNode({rtFolder});
  if (!node) return;
  TQJson *item = NodeItem(node);
  QString name = item->ValueByName(S_TITLE, QString());
  if (!EditFolderName(this, name, emEdit)) return;
  const TQJson *servers = item->ItemByName(S_DATA);
  node->setText(0, name + QStringLiteral("x%1").arg(servers ? servers->Count() : 0));
  item->ForcePath(S_TITLE)->SetAsString(name);
  SaveData(FQJson(), false);
}

void TfrmMain::actEditIDCardExecute() {
  if (!CanChangeDoc()) return;
  QTreeWidgetItem *node = SelectedNode({rtIDCard});
  if (!node) return;
  TQJson *item = NodeItem(node);
  if (!EditIDCard(this, item, emEdit)) return;
  BindNode(node, item);
  node->setText(0, item->ValueByName(S_TITLE, QString()));
  SaveData(FQJson(), false);
}

void TfrmMain::actDelConnectExecute() {
  if (!CanChangeDoc()) return;
  QTreeWidgetItem *node = SelectedNode({rtServer});
  if (!node) return;
  if (TMsgTools::MessageDlg(QStringLiteral("确定删除?"), QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No) !=
      QMessageBox::Yes)
    return;
  TQJson *item = NodeItem(node);
  TQJson *owner = item->Parent() ? item->Parent()->Parent() : nullptr;
  QTreeWidgetItem *parentNode = node->parent();
  DeleteNodeAndItem(node);
  SaveData(FQJson(), false);
  UpdateNodeCaption(parentNode, owner);
  UpdateRootCaption();
}

void TfrmMain::actDelFolderExecute() {
  if (!CanChangeDoc()) return;
  QTreeWidgetItem *node = SelectedNode({rtFolder});
  if (!node) return;
  if (node->childCount() > 0) {
    TMsgTools::MessageDlg(QStringLiteral("无法删除，请先删除服务器"), QMessageBox::Critical, QMessageBox::Yes);
    return;
  }
  if (TMsgTools::MessageDlg(QStringLiteral("亲，您要删除组?"), QMessageBox::Warning,
                            QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
    return;
  DeleteNodeAndItem(node);
  SaveData(FQJson(), false);
  UpdateRootCaption();
}

void TfrmMain::actDelIDCardExecute() {
  if (!CanChangeDoc()) return;
  QTreeWidgetItem *node = SelectedNode({rtIDCard});
  if (!node) return;
  if (TMsgTools::MessageDlg(
          QStringLiteral("亲，id卡很方便的哦，可以一个用户名和密码应用到好多好多服务器，确定删除?"),
          QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
    return;
  DeleteNodeAndItem(node);
  SaveData(FQJson(), false);
}

void TfrmMain::actApplyIDCardExecute() {
  if (!CanChangeDoc()) return;
  QTreeWidgetItem *node = SelectedNode({rtFolder, rtConnectionsRoot});
  if (!node || !FQJson()) return;
  const QHash<QTreeWidgetItem *, QString> before = ServerDescriptions(node);
  if (!ApplyIDCard(this, FQJson()->ForcePath(NAME_IDCARDS), NodeItem(node))) return;
  SaveData(FQJson(), false);
  // A caption that shows a description the card replaced would read as a failed apply.
  for (auto it = before.begin(); it != before.end(); ++it)
    if (const TQJson *item = NodeItem(it.key()); item && item->ValueByName(S_DESCRIPTION, QString()) != it.value())
      it.key()->setText(0, NodeCaptionText(*item));
}

void TfrmMain::actSettingExecute() {
  if (!CanChangeDoc()) return;
  if (EditSettings(this, FQJson()->ForcePath(NAME_PUBLICPARAM))) SaveData(FQJson(), false);
}

void TfrmMain::actBulkImportExecute() {
  if (!CanChangeDoc()) return;
  TQJson *folder = EnsureImportFolder(FStore);
  QTreeWidgetItem *rootNode = FindNodeByKey(KEY_CONNECTIONS_ROOT);
  if (!folder || !rootNode) return;
  int appended = 0;
  const bool changed = ImportServerText(this, folder, &appended);
  // Rows before a failing line stay in the folder: they are saved and shown too.
  if (!changed && appended == 0) return;
  QTreeWidgetItem *folderNode = NodeOf(folder);
  if (!folderNode) folderNode = AddTreeNode(rootNode, folder);
  if (folderNode) {
    const bool repaint = tvSvr->updatesEnabled();
    tvSvr->setUpdatesEnabled(false);
    const std::vector<TQJson *> &servers = DataArray(folder)->Children();
    TProgress progress(this, QStringLiteral("正在添加服务器..."), qsizetype(servers.size()));
    for (TQJson *server : servers) {
      progress.Step();
      if (!NodeOf(server)) AddTreeNode(folderNode, server);
    }
    tvSvr->setUpdatesEnabled(repaint);
    UpdateNodeCaption(folderNode, folder);
    UpdateRootCaption();
  }
  // One save for the whole command, once the nodes have reset "connected".
  SaveData(FQJson(), true);
}

void TfrmMain::actPingExecute() {
  QTreeWidgetItem *node = SelectedNode({rtFolder, rtConnectionsRoot});
  if (!node || !FQJson()) return;
  TfrmPing *frm = ShowServerMonitor(this, DataArray(NodeItem(node)), FQJson()->ForcePath(NAME_PUBLICPARAM));
  frm->FOpenClientFormKey = [this](const QString &key) { OpenClientFormKey(key); };
}

void TfrmMain::actSearchExecute() {
  const QString text = edtFilter->text().trimmed();
  if (text.isEmpty()) return;
  for (QTreeWidgetItemIterator it(tvSvr); *it; ++it) {
    const TQJson *item = NodeItem(*it);
    if (!item || !item->ValueByName(S_TITLE, QString()).contains(text)) continue;
    tvSvr->clearSelection();
    tvSvr->setCurrentItem(*it);
    (*it)->setSelected(true);
    if (RecordType(*item) == rtServer) ConnectNode(*it);
    return;
  }
}

// ---------------------------------------------------------------- drag and drop

void TfrmMain::tvSvrStartDrag() {
  if (FDrgItem) FDrgItem->FNodeList.clear();
  for (QTreeWidgetItem *node : tvSvr->selectedItems()) {
    const TQJson *item = NodeItem(node);
    const int type = item ? RecordType(*item) : 0;
    if (type != rtServer && type != rtFolder) continue;
    if (!FDrgItem) FDrgItem = std::make_unique<TDragItem>();
    FDrgItem->FNodeList.append(node);
  }
  if (FDrgItem && FLastNode) {
    const TQJson *item = NodeItem(FLastNode);
    const int type = item ? RecordType(*item) : 0;
    if (type == rtServer || type == rtFolder) FDrgItem->FNodeList.append(FLastNode);
  }
  auto *mime = new QMimeData;
  // Without a drag object the platform's plain one goes: every target refuses it.
  if (FDrgItem) mime->setData(QLatin1String(DRAG_MIME), QByteArray());
  else mime->setText(QString());
  auto *drag = new QDrag(tvSvr);
  drag->setMimeData(mime);
  drag->exec(Qt::MoveAction);
}

bool TfrmMain::CanDropOn(QTreeWidgetItem *target) const {
  if (!FDrgItem || !target || !NodeItem(target)) return false;
  const QTreeWidgetItem *cardRoot = FindNodeByKey(KEY_IDCARD_ROOT);
  if (target == cardRoot || (target->parent() && target->parent() == cardRoot)) return false;
  if (FDrgItem->FNodeList.contains(target)) return false;
  const QTreeWidgetItem *root = FindNodeByKey(KEY_CONNECTIONS_ROOT);
  const int targetType = RecordType(*NodeItem(target));
  for (const QTreeWidgetItem *node : FDrgItem->FNodeList) {
    const TQJson *item = NodeItem(node);
    const int type = item ? RecordType(*item) : 0;
    if (target == root) continue;
    const bool ruleA = target->parent() == root && (node->parent() != root || type == rtServer);
    // The document has nowhere to keep a child of a server.
    if (ruleA && targetType != rtFolder) return false;
    // Folders do not nest: the tree would not show what is put inside one.
    if (!ruleA && type == rtFolder && target->parent() != root) return false;
  }
  return true;
}

void TfrmMain::tvSvrDragOver(QDragMoveEvent *event) {
  QTreeWidgetItem *target = tvSvr->itemAt(event->position().toPoint());
  const bool ours = FDrgItem && event->mimeData()->hasFormat(QLatin1String(DRAG_MIME));
  // A refused enter cuts the tree off from the rest of the drag, and a drag starts
  // over its own nodes: our own drag is always let in, and each move decides.
  if (ours && (event->type() == QEvent::DragEnter || CanDropOn(target))) {
    event->setDropAction(Qt::MoveAction);
    event->accept();
  } else {
    event->ignore();
  }
}

void TfrmMain::tvSvrDragDrop(QDropEvent *event) {
  QTreeWidgetItem *target = tvSvr->itemAt(event->position().toPoint());
  if (!target || !FDrgItem || !event->mimeData()->hasFormat(QLatin1String(DRAG_MIME)) || !CanDropOn(target)) {
    event->ignore();
    return;
  }
  if (!CanChangeDoc()) {
    event->ignore();
    return;
  }
  event->setDropAction(Qt::MoveAction);
  event->accept();
  QList<QTreeWidgetItem *> &list = FDrgItem->FNodeList;
  try {
    while (!list.isEmpty()) {
      QTreeWidgetItem *node = list.takeLast();
      if (node != target) MoveNode(target, node);
    }
  } catch (...) {
    // The moves made before the refused one stay: they are saved.
    SaveData(FQJson(), false);
    throw;
  }
  SaveData(FQJson(), false);
}

void TfrmMain::MoveNode(QTreeWidgetItem *target, QTreeWidgetItem *node) {
  QTreeWidgetItem *root = FindNodeByKey(KEY_CONNECTIONS_ROOT);
  QTreeWidgetItem *parent = node->parent();
  TQJson *item = NodeItem(node);
  if (!item || !parent || !root) return;
  const bool repaint = tvSvr->updatesEnabled();
  tvSvr->setUpdatesEnabled(false);
  try {
    const bool ruleA = target->parent() == root && (parent != root || RecordType(*item) == rtServer);
    if (ruleA || target == root) {
      // The document moves first: it refuses a move under the item itself before
      // anything has changed.
      item->MoveTo(DataArray(NodeItem(target)), -1);
      parent->removeChild(node);
      target->addChild(node);
      UpdateNodeCaption(target, NodeItem(target));
    } else {
      QTreeWidgetItem *newParent = target->parent();
      TQJson *targetItem = NodeItem(target);
      TQJson *array = targetItem->Parent();
      for (const TQJson *p = array; p; p = p->Parent())
        if (p == item) throw EJsonError("cannot move an item under itself");
      item->Detach();
      array->Insert(targetItem->ItemIndex(), item);
      parent->removeChild(node);
      newParent->insertChild(newParent->indexOfChild(target), node);
      UpdateNodeCaption(newParent, NodeItem(newParent));
    }
    UpdateNodeCaption(parent, NodeItem(parent));
  } catch (const EJsonError &) {
    tvSvr->setUpdatesEnabled(repaint);
    throw EMoveError();
  }
  tvSvr->setUpdatesEnabled(repaint);
}

// ---------------------------------------------------------------- sessions

void TfrmMain::ConnectNode(QTreeWidgetItem *node) {
  if (!node || !node->parent()) return;
  TQJson *item = NodeItem(node);
  if (!item || RecordType(*item) != rtServer) return;
  if (item->ValueByName(QStringLiteral("server"), QString()).trimmed().isEmpty()) {
    TMsgTools::ShowINfo(QStringLiteral("服务器空,请添加"));
    return;
  }
  if (item->ValueByName(QStringLiteral("user"), QString()).trimmed().isEmpty()) return;
  if (item->BoolByName(QStringLiteral("connected"), false)) return;
  if (item->BoolByName(QStringLiteral("fullscreen"), false)) {
    ConnectNodeFloat(node);
    return;
  }
  QString caption = item->ValueByName(S_TITLE, QString()).trimmed();
  if (caption.isEmpty()) caption = item->ValueByName(QStringLiteral("server"), QString()).trimmed();
  auto *page = new QWidget;
  page->setObjectName(QStringLiteral("tsClient"));
  (new QVBoxLayout(page))->setContentsMargins(0, 0, 0, 0);
  pgcntrl1->setCurrentIndex(pgcntrl1->addTab(page, caption));
  item->ForcePath(QStringLiteral("connected"))->SetAsBoolean(true);
  ShowClientForm(this, page, item, FQJson()->ForcePath(NAME_PUBLICPARAM));
  pgcntrl1->setCurrentWidget(page);
}

void TfrmMain::ConnectNodeFloat(QTreeWidgetItem *node) {
  if (!node || !node->parent()) return;
  TQJson *item = NodeItem(node);
  if (!item || RecordType(*item) != rtServer) return;
  if (item->ValueByName(QStringLiteral("server"), QString()).trimmed().isEmpty()) {
    TMsgTools::ShowINfo(QStringLiteral("服务器空,请添加"));
    return;
  }
  if (item->ValueByName(QStringLiteral("user"), QString()).trimmed().isEmpty()) return;
  if (item->ValueByName(QStringLiteral("password"), QString()).trimmed().isEmpty()) return;
  if (item->BoolByName(QStringLiteral("connected"), false)) return;
  item->ForcePath(QStringLiteral("connected"))->SetAsBoolean(true);
  ShowClientForm(this, nullptr, item, FQJson()->ForcePath(NAME_PUBLICPARAM));
}

void TfrmMain::OpenClientFormKey(const QString &pvKey) {
  QTreeWidgetItem *node = FindNodeByKey(pvKey);
  const TQJson *item = NodeItem(node);
  if (item && RecordType(*item) == rtServer) ConnectNodeFloat(node);
}

void TfrmMain::AddOpenClnt(TfrmClient *aFrmClnt) {
  FOpenClients.append(aFrmClnt);
  if (QTreeWidgetItem *node = FindNodeByKey(aFrmClnt->Key())) SetNodeImage(node, imgOpenSession);
}

void TfrmMain::RemoveOpenClnt(TfrmClient *aFrmClnt) {
  if (QTreeWidgetItem *node = FindNodeByKey(aFrmClnt->Key())) SetNodeImage(node, imgServerDown);
  QWidget *page = aFrmClnt->Sheet();
  const int index = page ? pgcntrl1->indexOf(page) : -1;
  FOpenClients.removeAll(aFrmClnt);
  if (index >= 0 && !FAutoClose) {
    pgcntrl1->removeTab(index);
    // The session may be closing itself from inside its control's event: the page
    // and the window go once that event has been handled.
    page->deleteLater();
  }
  FAutoClose = false;
}

void TfrmMain::pgcntrl1CanCloseEx(QObject *, int ATabIndex, bool &ACanClose) {
  ACanClose = true;
  QWidget *page = pgcntrl1->widget(ATabIndex);
  if (!page) return;
  if (TfrmClient *frm = ClientFormOf(page)) {
    FAutoClose = true;
    frm->CloseForm();
    // A window that had closed already leaves the flag set.
    FAutoClose = false;
    return;
  }
  // Any other page decides itself; a web page's tab page closes its page.
  ACanClose = page->close();
}

void TfrmMain::actConnectExecute() {
  for (QTreeWidgetItem *node : tvSvr->selectedItems()) ConnectNode(node);
}

void TfrmMain::actConnectFloatExecute() {
  for (QTreeWidgetItem *node : tvSvr->selectedItems()) ConnectNodeFloat(node);
}

void TfrmMain::actConnectAllExecute() {
  const QList<QTreeWidgetItem *> sel = tvSvr->selectedItems();
  if (sel.isEmpty()) return;
  QList<QTreeWidgetItem *> children;
  for (int i = 0; i < sel.first()->childCount(); ++i) children << sel.first()->child(i);
  for (QTreeWidgetItem *node : children) ConnectNode(node);
}

void TfrmMain::actBatchOpenSortedExecute() {
  const QList<QTreeWidgetItem *> sel = tvSvr->selectedItems();
  if (sel.isEmpty()) return;
  QList<QTreeWidgetItem *> children;
  for (int i = 0; i < sel.first()->childCount(); ++i) children << sel.first()->child(i);
  for (QTreeWidgetItem *node : children) ConnectNodeFloat(node);
}

void TfrmMain::actTileExecute() {
  QList<QWidget *> floating;
  for (QWidget *w : FOpenClients)
    if (w->isWindow()) floating << w;
  // The main window's outer position plus the tab area's place inside it.
  const QRect area(pos() + pgcntrl1->mapTo(this, QPoint(0, 0)), pgcntrl1->size());
  const QList<QRect> cells = TileRects(int(floating.size()), area);
  for (int k = 0; k < cells.size(); ++k) {
    QWidget *w = floating[k];
    const QSize frame = w->frameGeometry().size() - w->size();
    w->move(cells[k].topLeft());
    w->resize(cells[k].size() - frame);
    // Above the main window, in the tiling order: the last one ends on top.
    w->raise();
  }
  if (!cells.isEmpty()) floating[cells.size() - 1]->activateWindow();
}
