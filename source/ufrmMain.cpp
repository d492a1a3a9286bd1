/*
 * Builds and runs the main window: a left panel with a toolbar, a server tree and a filter strip,
 * and a tab control on the right, split by a movable handle. The commands for backup, restore,
 * import, about and exit run through the window's store, FStore, and their file dialogs. On
 * creation the window takes the store's lock. Without the lock the store becomes read-only and
 * nothing is loaded. An application-wide event filter makes F5 switch between the platform look
 * and a Fusion skin. When no session windows are open, closing releases the lock and ends the
 * process at once through FExitProcess.
 */
#include "ufrmMain.h"

#include "uImageList.h"
#include "uMsgTools.h"
#include "ufrmAbout.h"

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
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <unistd.h>

namespace {
const QString CAPTION = QStringLiteral("DeskFleet 2.6 - https://deskfleet.example.org");
// Also used at the end of CreateControls to split the initial 882-pixel window width between the
// two panes.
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
    // The width is the wider of the picture and the caption, plus 10 pixels. For example, a
    // 16-pixel icon under a 40-pixel caption gives 50 pixels.
    return {qMax(iconSize().width(), fontMetrics().horizontalAdvance(text())) + 10, TOOLBAR_HEIGHT};
  }
  // The minimum equals the hint, so a crowded bar cannot squeeze a button below its caption's
  // width.
  QSize minimumSizeHint() const override { return sizeHint(); }

protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    QStyleOptionToolButton opt;
    initStyleOption(&opt);
    // The style draws only the button's frame and hover background, because text and icon are
    // cleared from the option. Both are then placed by hand below.
    opt.text.clear();
    opt.icon = QIcon();
    style()->drawComplexControl(QStyle::CC_ToolButton, &opt, &p, this);
    // The icon follows the button's state: greyed when disabled, highlighted under the mouse,
    // plain otherwise.
    const QIcon::Mode mode = !isEnabled() ? QIcon::Disabled : underMouse() ? QIcon::Active : QIcon::Normal;
    const QSize is = iconSize();
    // Icon and one line of text are centred together vertically. For example, a 35-pixel height
    // with a 16-pixel icon and a 13-pixel font gives top = 3. qMax keeps top at 0 when a tall font
    // leaves no room.
    const int top = qMax(0, (height() - is.height() - fontMetrics().height()) / 2);
    icon().paint(&p, QRect((width() - is.width()) / 2, top, is.width(), is.height()), Qt::AlignCenter, mode);
    // The caption takes the whole width and everything below the icon.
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

TfrmMain::TfrmMain(const QString &appPath, QWidget *parent) : QMainWindow(parent), FStore(appPath) {
  setObjectName(QStringLiteral("frmMain"));
  setWindowTitle(CAPTION);
  setWindowIcon(TImageList::Icon(imgConnectionsRoot));
  // _exit ends the process at once, without running destructors or static cleanup, so anything
  // that must happen before exiting has to be done before it is called.
  FExitProcess = [](int code) { ::_exit(code); };
  // The platform's style name and palette are kept before any skin is applied, so ApplyLook can
  // return to them.
  FPlatformStyle = QApplication::style()->name();
  FPlatformPalette = QApplication::palette();

  CreateActions();
  CreateControls();
  CreateDialogs();
  resize(882, 597);
  // The window sees every key before the focused control does.
  qApp->installEventFilter(this);
  // Runs last because loading and its error messages need the actions, controls and dialogs
  // created above.
  FormCreate();
}

// Removes the application-wide filter installed in the constructor.
TfrmMain::~TfrmMain() { qApp->removeEventFilter(this); }

void TfrmMain::CreateActions() {
  actNewFolder = MakeAction(this, "actNewFolder", QStringLiteral("新组"), imgNewFolder);
  actNewConnect = MakeAction(this, "actNewConnect", QStringLiteral("新服"), imgNewServer);
  actNewIDCard = MakeAction(this, "actNewIDCard", QStringLiteral("新用户"), imgNewUser);
  // The tree enables them for the kind of node last clicked.
  actNewFolder->setEnabled(false);
  actNewConnect->setEnabled(false);
  actNewIDCard->setEnabled(false);

  actWeb = MakeAction(this, "actWeb", QStringLiteral("网页"), imgWeb);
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
  // Hidden, so its entry in the Tools menu is not shown.
  actAbout->setVisible(false);
  actExit = MakeAction(this, "actExit", QStringLiteral("退出"));
  actSearch = MakeAction(this, "actSearch", QStringLiteral("查找"), imgFind);

  // Commands whose windows are not part of the program yet.
  for (QAction *act : {actWeb, actSetting, actTile, actBulkImport, actSearch}) act->setEnabled(false);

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
  // Lets the user drag either pane fully shut, past the SPLITTER_MIN_SIZE minimum each pane is
  // given.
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
  // A click opens the Tools menu directly; the button has no command of its own.
  btnTools->setPopupMode(QToolButton::InstantPopup);
  btnTools->setAutoRaise(true);
  btnTools->setFixedHeight(TOOLBAR_HEIGHT);
  btnTools->setMenu(mnuTools);
  bar->addWidget(btnTools);
  for (QAction *act : {actNewFolder, actNewConnect, actNewIDCard, actWeb}) {
    auto *btn = new TLargeButton(tbMain);
    // The button's name comes from its action's name: "actNewFolder" minus its first three letters
    // gives "btnNewFolder".
    btn->setObjectName(QStringLiteral("btn") + act->objectName().mid(3));
    // With the action as default, the button shows the action's caption and icon and follows its
    // enabled state, so enabling the action also enables the button.
    btn->setDefaultAction(act);
    bar->addWidget(btn);
  }
  bar->addStretch();
  left->addWidget(tbMain);

  tvSvr = new QTreeWidget(pnlLeft);
  tvSvr->setObjectName(QStringLiteral("tvSvr"));
  tvSvr->setHeaderHidden(true);
  tvSvr->setColumnCount(1);
  tvSvr->setSelectionMode(QAbstractItemView::ExtendedSelection);
  tvSvr->setAllColumnsShowFocus(true);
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
  imgSearch = new QLabel(pnlFilter);
  imgSearch->setObjectName(QStringLiteral("imgSearch"));
  imgSearch->setFixedWidth(SEARCH_PICTURE_WIDTH);
  imgSearch->setAlignment(Qt::AlignCenter);
  imgSearch->setPixmap(TImageList::Icon(imgFind).pixmap(20, 20));
  imgSearch->setCursor(Qt::PointingHandCursor);
  // The picture reuses the search command's caption as its tooltip.
  imgSearch->setToolTip(actSearch->text());
  // The label has no click signal; eventFilter turns a left-button release on it into the search
  // command.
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

  mnuTabList = new QMenu(this);
  mnuTabList->setObjectName(QStringLiteral("mnuTabList"));
  // The list menu is rebuilt each time it is about to open, so it always matches the current tabs.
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
  // When the window is resized, only the tab side grows or shrinks; the left panel keeps its
  // width.
  splMain->setStretchFactor(0, 0);
  splMain->setStretchFactor(1, 1);
  // The tab side gets 882 - 233 - 8 = 641 pixels, which fills the window width set in the
  // constructor.
  splMain->setSizes({LEFT_PANEL_WIDTH, 882 - LEFT_PANEL_WIDTH - SPLITTER_WIDTH});
}

void TfrmMain::CreateDialogs() {
  dlgSave = new QFileDialog(this);
  dlgSave->setObjectName(QStringLiteral("dlgSave"));
  // Qt's own dialog is used rather than the native one; ExecFileDialog runs it, or hands it to
  // FFileDialogHook when one is set.
  dlgSave->setOption(QFileDialog::DontUseNativeDialog);
  dlgSave->setAcceptMode(QFileDialog::AcceptSave);
  dlgSave->setFileMode(QFileDialog::AnyFile);
  dlgSave->setNameFilters({QStringLiteral("*.bak (*.bak)"), QStringLiteral("*.* (*)")});
  // A file name typed without an extension gets ".bak" appended.
  dlgSave->setDefaultSuffix(QStringLiteral("bak"));
  dlgSave->setWindowTitle(QStringLiteral("Backup Connections"));

  dlgOpenData = new QFileDialog(this);
  dlgOpenData->setObjectName(QStringLiteral("dlgOpenData"));
  dlgOpenData->setOption(QFileDialog::DontUseNativeDialog);
  dlgOpenData->setAcceptMode(QFileDialog::AcceptOpen);
  dlgOpenData->setFileMode(QFileDialog::ExistingFile);
  // Opens in the program's folder the first time; ExecFileDialog then moves it to the folder of
  // the last file chosen.
  dlgOpenData->setDirectory(FStore.AppPath());
}

void TfrmMain::FormCreate() {
  // The store reports in FLockHolder who holds the lock when it cannot be taken.
  FLockHeld = FStore.Lock(&FLockHolder);
  if (!FLockHeld) {
    // The program ends without showing this window; nothing may be written.
    FStore.SetReadOnly(true);
    return;
  }
  // Both flags stay raised for the whole load. They are lowered again even when LoadData throws,
  // because the exception is caught below.
  FLoad = true;
  FStore.FLoad = true;
  try {
    LoadData();
  } catch (const std::exception &e) {
    // A load error is shown but does not stop the window from opening.
    ShowLoadError(e);
  }
  FLoad = false;
  FStore.FLoad = false;
  // A settings problem is reported after the load, whether or not the load succeeded.
  if (!FStore.SettingsError().isEmpty())
    TMsgTools::ShowError(QStringLiteral("设置文件 %1 有误：\n%2\n\n有误的设置项改用默认值。")
                             .arg(QDir::toNativeSeparators(FStore.AppPath() + SETTINGS_FILE_NAME),
                                  FStore.SettingsError()));
}

void TfrmMain::ShowLoadError(const std::exception &e) {
  TMsgTools::ShowError(QStringLiteral("无法读取数据库文件 %1：\n%2\n\n本次运行不会保存任何修改，原文件保持原样，以便修复。")
                           .arg(QDir::toNativeSeparators(FStore.DbFileName()), QString::fromUtf8(e.what())));
}

void TfrmMain::LoadData() { FStore.LoadData(nullptr); }

// Follows the same pattern as FormCreate: flags raised, errors shown, flags lowered.
void TfrmMain::ReloadData() {
  FLoad = true;
  FStore.FLoad = true;
  try {
    FStore.Reload(nullptr);
  } catch (const std::exception &e) {
    ShowLoadError(e);
  }
  FLoad = false;
  FStore.FLoad = false;
}

void TfrmMain::ReadDbFile(TQJson *doc) { FStore.ReadDbFile(doc); }

// A null document gives false without calling the store.
bool TfrmMain::SaveData(TQJson *doc, bool force) { return doc && FStore.SaveData(doc, force); }

void TfrmMain::closeEvent(QCloseEvent *event) { FormCloseQuery(event); }

void TfrmMain::FormCloseQuery(QCloseEvent *event) {
  if (FOpenClients.isEmpty()) {
    // Every change was saved when it was made: nothing is left to shut down in order.
    event->accept();
    FCanClose = true;
    // The lock must be released here, because the _exit behind FExitProcess skips destructors and
    // any later cleanup.
    FStore.Unlock();
    FExitProcess(0);
    return;
  }
  // With session windows open, the user must confirm. A confirmed close lets the window close
  // normally, without the unlock or immediate exit of the branch above.
  if (TMsgTools::Confirm(QStringLiteral("已有打开的窗口,确定退出?"))) {
    event->accept();
    FCanClose = true;
  } else {
    event->ignore();
  }
}

bool TfrmMain::eventFilter(QObject *watched, QEvent *event) {
  // F5 is taken from any widget of this window, but not from other windows such as dialogs.
  // Auto-repeated releases are skipped, so holding the key switches the look only once.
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
  } else if (watched == imgSearch && event->type() == QEvent::MouseButtonRelease) {
    // Only the left button runs the search, but every button release on the picture is consumed.
    if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) actSearch->trigger();
    return true;
  }
  return QMainWindow::eventFilter(watched, event);
}

void TfrmMain::FormKeyUp(int key) {
  if (key != Qt::Key_F5) return;
  // Each press flips FNativeStyle and marks the skin as in use; ApplyLook asks SkinShown which
  // look results.
  FNativeStyle = !FNativeStyle;
  FSkinActive = true;
  ApplyLook();
}

QPalette TfrmMain::SkinPalette() {
  // The two-colour constructor takes the button colour first and the window colour second, and
  // derives the other roles from them before those set below override some.
  QPalette pal(QColor(0xED, 0xED, 0xED), QColor(0xE3, 0xE3, 0xE3));
  pal.setColor(QPalette::Base, Qt::white);
  pal.setColor(QPalette::AlternateBase, QColor(0xF4, 0xF4, 0xF4));
  pal.setColor(QPalette::WindowText, QColor(0x26, 0x26, 0x26));
  pal.setColor(QPalette::Text, QColor(0x26, 0x26, 0x26));
  pal.setColor(QPalette::ButtonText, QColor(0x26, 0x26, 0x26));
  pal.setColor(QPalette::Highlight, QColor(0xC5, 0xD5, 0xE8));
  pal.setColor(QPalette::HighlightedText, QColor(0x1E, 0x1E, 0x1E));
  pal.setColor(QPalette::ToolTipBase, Qt::white);
  pal.setColor(QPalette::ToolTipText, QColor(0x26, 0x26, 0x26));
  pal.setColor(QPalette::PlaceholderText, QColor(0x8C, 0x8C, 0x8C));
  return pal;
}

void TfrmMain::ApplyLook() {
  if (SkinShown()) {
    // A new Fusion style is created on each switch; QApplication takes ownership and deletes the
    // style it replaces.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(SkinPalette());
  } else {
    QApplication::setStyle(QStyleFactory::create(FPlatformStyle));
    QApplication::setPalette(FPlatformPalette);
  }
}

QString TfrmMain::ExecFileDialog(QFileDialog &dlg) {
  QString file;
  // When set, the hook stands in for running the dialog, and the folder update below still applies
  // to its answer.
  if (FFileDialogHook)
    file = FFileDialogHook(dlg);
  else if (dlg.exec() == QDialog::Accepted)
    file = dlg.selectedFiles().value(0);
  // Only open dialogs remember the folder of the chosen file; the save dialog is pointed at the
  // backup folder before each backup.
  if (!file.isEmpty() && dlg.acceptMode() == QFileDialog::AcceptOpen) dlg.setDirectory(QFileInfo(file).absolutePath());
  return file;
}

void TfrmMain::actBackupExecute() {
  const QString folder = FStore.AppPath() + BACKUP_FOLDER_NAME;
  // mkpath also succeeds when the folder already exists.
  if (!QDir().mkpath(folder)) {
    TMsgTools::ShowError(QStringLiteral("无法创建备份文件夹 %1").arg(QDir::toNativeSeparators(folder)));
    return;
  }
  dlgSave->setDirectory(folder);
  // Proposes the standard backup file name in that folder.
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
  const QString file = ExecFileDialog(*dlgOpenData);
  if (file.isEmpty()) return;
  try {
    FStore.Restore(file);
  } catch (const std::exception &e) {
    TMsgTools::ShowError(QStringLiteral("恢复失败，数据库文件没有改动：\n%1").arg(QString::fromUtf8(e.what())));
    return;
  }
  // The success message is shown before the reload, so load errors, if any, appear after it.
  TMsgTools::ShowINfo(QStringLiteral("恢复成功，亲，请重启下本程序看看效果"));
  // Without this the next save would write the old document over the restored file.
  ReloadData();
}

void TfrmMain::actImportExecute() {
  // Import asks for confirmation first; declining does nothing.
  if (!TMsgTools::QueryMsg(QStringLiteral("导入数据会覆盖原有数据,请备份先,亲."))) return;
  const QString file = ExecFileDialog(*dlgOpenData);
  if (file.isEmpty()) return;
  try {
    FStore.Merge(file);
    TMsgTools::ShowINfo(QStringLiteral("导入成功，请重启本程序看看效果。Import Succeed,Please Restart the program"));
  } catch (const std::exception &) {
    TMsgTools::ShowINfo(QStringLiteral("调用失败,似乎数据有问题."));
  }
}

void TfrmMain::actAboutExecute() {
  // Shown modally; the dialog lives on the stack until it closes.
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
    // Each tab gets one checkable entry, and only the current tab's entry is checked.
    act->setChecked(i == pgcntrl1->currentIndex());
    QWidget *page = pgcntrl1->widget(i);
    // The entry holds the page, not its index, because tabs can be moved or closed while the menu
    // is open. indexOf returns -1 for a page that is gone, and then nothing happens.
    connect(act, &QAction::triggered, this, [this, page] {
      const int index = pgcntrl1->indexOf(page);
      if (index >= 0) pgcntrl1->setCurrentIndex(index);
    });
  }
}

void TfrmMain::pgcntrl1CloseRequested(int index) {
  QWidget *page = pgcntrl1->widget(index);
  // The page decides: a session page may refuse or end its session first.
  if (!page || !page->close()) return;
  // The index is looked up again because closing the page may have moved or removed tabs.
  const int now = pgcntrl1->indexOf(page);
  if (now >= 0) pgcntrl1->removeTab(now);
  // deleteLater rather than delete, because this runs inside the tab widget's own signal.
  page->deleteLater();
}
