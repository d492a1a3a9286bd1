/*
 * Drives the main window TfrmMain through GoogleTest against a temporary data folder, checking its
 * layout, commands, closing, look switching, tabs and the database operations backup, restore,
 * import and save. The fixture builds each window in Open and replaces two things in it: process
 * exit now records the exit code, and every file dialog is answered by the Answer callback.
 * Because of this, no test waits on a real dialog and no test ends the test process. TBoxRecorder
 * supplies scripted answers to message boxes and records each box shown. Db and DbText read the
 * database file back, so tests can compare bytes or re-encoded documents before and after each
 * command.
 */
#include "guisupport.h"
#include "testsupport.h"
#include "uImageList.h"
#include "uQJson.h"
#include "uSvrStore.h"
#include "ufrmAbout.h"
#include "ufrmMain.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSplitter>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <memory>

namespace {
// Key given to the Connections node in the documents this file writes by hand, both in the import
// case and in the truncated database.
const QString ConnectionsRoot = QStringLiteral("{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}");

class TfrmMainTest : public ::testing::Test {
protected:
  // Temporary folder each window is opened on; it holds the database file that the tests read
  // back.
  TTestFolder Folder;
  // Owns the window under test; tests that loop reset it so that each pass opens a fresh window on
  // the same folder.
  std::unique_ptr<TfrmMain> W;
  // Codes passed to the window's process-exit hook, in order; empty means the window never asked
  // to end the process.
  QList<int> Exits;
  // Counts each file dialog the window reached, whether answered or cancelled, so tests can prove
  // that a command stopped before asking for a file.
  int DialogCalls = 0;
  // Answers the file dialogs; none means the user cancels.
  std::function<QString(QFileDialog &)> Answer;

  // Hooks are installed only after construction, so anything the constructor itself does, such as
  // reporting an unreadable database, happens before them; the box recorder must therefore exist
  // before this call.
  TfrmMain &Open() {
    W = std::make_unique<TfrmMain>(Folder.Path());
    // Ending the process becomes recording the code, so a close that would end the run leaves the
    // test alive.
    W->FExitProcess = [this](int code) { Exits << code; };
    W->FFileDialogHook = [this](QFileDialog &dlg) {
      ++DialogCalls;
      // With no Answer set, an empty string is returned, which the window treats as a cancelled
      // dialog.
      return Answer ? Answer(dlg) : QString();
    };
    return *W;
  }
  // Tests that close the window, send keys or grab pixels need it shown and exposed first; plain
  // Open is enough for menus and data.
  TfrmMain &OpenShown() {
    Open().show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(W.get()));
    return *W;
  }
  // Raw bytes of the database file, for byte-for-byte comparisons.
  QByteArray Db() const { return Folder.Read(DB_FILE_NAME); }
  // Parses and re-encodes the file so it can be compared with a document's Encode output
  // regardless of how the file was formatted on disk.
  QString DbText() const {
    std::unique_ptr<TQJson> doc(ParseDoc(Db()));
    return doc->Encode();
  }
};

// Captions of the actions in order, so menus can be compared as string lists.
QStringList Texts(const QList<QAction *> &actions) {
  QStringList texts;
  for (const QAction *a : actions) texts << a->text();
  return texts;
}

// A page that keeps its tab, as a session page does while it cannot end yet.
class TRefusingPage : public QWidget {
protected:
  // Ignoring the event is the refusal that the tab-close test expects the window to respect.
  void closeEvent(QCloseEvent *e) override { e->ignore(); }
};
} // namespace

TEST_F(TfrmMainTest, LayoutHasPanelToolbarStripSplitterAndTabArea) {
  TfrmMain &w = OpenShown();
  EXPECT_TRUE(w.windowTitle().startsWith(QStringLiteral("DeskFleet 2.6 - ")));
  EXPECT_EQ(w.splMain->sizes().value(0), 233);
  EXPECT_EQ(w.splMain->handleWidth(), 8);
  EXPECT_TRUE(w.splMain->childrenCollapsible());
  EXPECT_EQ(w.pnlLeft->minimumWidth(), 10);
  EXPECT_EQ(w.tbMain->height(), 35);
  EXPECT_EQ(w.pnlFilter->height(), 31);
  EXPECT_EQ(w.imgSearch->width(), 30);
  EXPECT_FALSE(w.imgSearch->pixmap().isNull());

  EXPECT_EQ(w.findChild<QTreeWidget *>(QStringLiteral("tvSvr")), w.tvSvr);
  EXPECT_EQ(w.tvSvr->selectionMode(), QAbstractItemView::ExtendedSelection);
  EXPECT_TRUE(w.tvSvr->isHeaderHidden());
  EXPECT_EQ(w.edtFilter->placeholderText(), QStringLiteral("请输入服务器名"));
  EXPECT_TRUE(w.pgcntrl1->tabsClosable());
  EXPECT_EQ(w.pgcntrl1->cornerWidget(Qt::TopRightCorner), w.btnTabList);

  // Left to right: the picture-only drop-down, then the four large buttons.
  QStringList bar;
  // Walks the toolbar layout rather than its children, so the check covers visual order. A button
  // bound to an action is identified by action name and caption, and the drop-down by its own
  // object name.
  auto *layout = w.tbMain->layout();
  for (int i = 0; i < layout->count(); ++i)
    if (auto *btn = qobject_cast<QToolButton *>(layout->itemAt(i)->widget()))
      bar << (btn->defaultAction() ? btn->defaultAction()->objectName() + QLatin1Char('=') + btn->text()
                                   : btn->objectName());
  EXPECT_EQ(bar, QStringList({QStringLiteral("btnTools"), QStringLiteral("actNewFolder=新组"),
                              QStringLiteral("actNewConnect=新服"), QStringLiteral("actNewIDCard=新用户"),
                              QStringLiteral("actWeb=网页")}));
  EXPECT_EQ(w.btnTools->toolButtonStyle(), Qt::ToolButtonIconOnly);
  EXPECT_EQ(w.btnTools->menu(), w.mnuTools);
}

// Uses Open without showing, since menu contents and enabled states are set up when the window is
// built.
TEST_F(TfrmMainTest, ToolsMenuOrderAndCommandStates) {
  TfrmMain &w = Open();
  EXPECT_EQ(Texts(w.mnuTools->actions()),
            QStringList({QStringLiteral("设置"), QStringLiteral("平铺"), QStringLiteral("备份服务器连接信息"),
                         QStringLiteral("恢复服务器连接信息"), QStringLiteral("导入服务器连接信息"),
                         QStringLiteral("批量导入文本形式的服务器信息"), QStringLiteral("从其他程序导入…"),
                         QStringLiteral("关于"),
                         QStringLiteral("退出")}));
  // The about action is listed in the menu but is not visible.
  EXPECT_FALSE(w.actAbout->isVisible());

  // Expected enabled state of each command straight after construction; the object name in the
  // failure message says which one differs.
  const struct {
    QAction *act;
    bool enabled;
  } states[] = {
      {w.actNewFolder, false}, {w.actNewConnect, false}, {w.actNewIDCard, false}, {w.actWeb, true},
      {w.actSetting, true},    {w.actTile, true},        {w.actBulkImport, true},  {w.actSearch, true},
      {w.actBackup, true},     {w.actRestore, true},     {w.actImport, true},      {w.actExit, true},
  };
  for (const auto &s : states) EXPECT_EQ(s.act->isEnabled(), s.enabled) << s.act->objectName().toStdString();

  // Tooltips and icons of the three data commands. Comparing cache keys checks that the icon
  // carries the same data that TImageList::Icon hands out, not merely an equal-looking picture.
  const struct {
    QAction *act;
    const char *caption;
    int image;
  } captions[] = {{w.actBackup, "Backup Connections", imgBackup},
                  {w.actRestore, "Restore Connections", imgRestore},
                  {w.actImport, "Import Connections", imgImport}};
  for (const auto &c : captions) {
    EXPECT_EQ(c.act->toolTip(), QString::fromUtf8(c.caption));
    EXPECT_EQ(c.act->icon().cacheKey(), TImageList::Icon(c.image).cacheKey()) << c.caption;
  }
}

// With no sessions open, close succeeds at once, reports exit code 0 through the hook and releases
// the folder lock.
TEST_F(TfrmMainTest, CloseWithoutSessionsEndsTheProcessAtOnceAndFreesTheFolder) {
  TfrmMain &w = OpenShown();
  // While the window runs it holds the folder lock, so a fresh store cannot take it.
  EXPECT_FALSE(TSvrStore(Folder.Path()).Lock());
  EXPECT_TRUE(w.close());
  EXPECT_EQ(Exits, QList<int>({0}));
  EXPECT_TRUE(w.FCanClose);
  EXPECT_TRUE(TSvrStore(Folder.Path()).Lock());
}

TEST_F(TfrmMainTest, CloseWithOpenSessionsAsksFirst) {
  // Runs twice, refusing and then accepting the confirmation, with a fresh window on each pass.
  for (const int answer : {int(QMessageBox::No), int(QMessageBox::Yes)}) {
    TfrmMain &w = OpenShown();
    QWidget session;
    // A plain widget in FOpenClients counts as an open session; the list is left with its one
    // entry whatever the answer.
    w.FOpenClients << &session;
    TBoxRecorder boxes({answer});
    const bool closes = answer == QMessageBox::Yes;
    EXPECT_EQ(w.close(), closes);
    ASSERT_EQ(boxes.Shown.size(), 1);
    EXPECT_EQ(boxes.Shown[0].Operation, TMsgRecord::Confirm);
    EXPECT_EQ(boxes.Shown[0].Text, QStringLiteral("已有打开的窗口,确定退出?"));
    EXPECT_EQ(boxes.Shown[0].Buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(w.isVisible(), !closes);
    // FCanClose follows the answer, yet no exit code is recorded in either case, unlike the close
    // without sessions.
    EXPECT_EQ(w.FCanClose, closes);
    EXPECT_EQ(w.FOpenClients.size(), 1);
    EXPECT_TRUE(Exits.isEmpty());
    // Destroys this pass's window, and with it the folder lock, before the next pass opens another
    // one on the same folder.
    W.reset();
  }
}

// The exit command ends the event loop with 0 instead of going through the exit hook, and does not
// confirm even with a session open.
TEST_F(TfrmMainTest, ExitCommandEndsTheLoopWithoutAskingEvenWithSessions) {
  TfrmMain &w = OpenShown();
  QWidget session;
  w.FOpenClients << &session;
  // If the exit command does nothing, this guard ends the loop with 99 after five seconds, so a
  // failure shows up as a wrong return value and not as a hang.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  guard.start(5000);
  // Queued with a zero timeout so that it fires inside the exec call below.
  QTimer::singleShot(0, w.actExit, &QAction::trigger);
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_TRUE(Exits.isEmpty());
}

TEST_F(TfrmMainTest, F5SwitchesTheLookWhereverTheFocusIs) {
  TfrmMain &w = OpenShown();
  w.activateWindow();
  // The two palettes must differ, or the palette checks below could not tell the looks apart.
  const QColor platformWindow = QApplication::palette().color(QPalette::Window);
  const QColor skinWindow = TfrmMain::SkinPalette().color(QPalette::Window);
  ASSERT_NE(platformWindow, skinWindow);
  EXPECT_FALSE(w.NativeStyle());
  EXPECT_FALSE(w.SkinActive());

  // Each press switches exactly once, however deep the focused control sits.
  const struct {
    QWidget *focus;
    bool native, skinShown;
  } presses[] = {{w.edtFilter, true, false}, {w.edtFilter, false, true}, {w.tvSvr, true, false}, {w.tvSvr, false, true}};
  for (const auto &p : presses) {
    p.focus->setFocus();
    QTest::keyClick(p.focus, Qt::Key_F5);
    EXPECT_EQ(w.NativeStyle(), p.native) << p.focus->objectName().toStdString();
    EXPECT_TRUE(w.SkinActive());
    EXPECT_EQ(w.SkinShown(), p.skinShown);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), p.skinShown ? skinWindow : platformWindow);
  }
  // Other keys stay with the focused control.
  QTest::keyClicks(w.edtFilter, QStringLiteral("web01"));
  EXPECT_EQ(w.edtFilter->text(), QStringLiteral("web01"));
  EXPECT_FALSE(w.NativeStyle());

  // A fifth press returns to the native style and so to the platform palette.
  QTest::keyClick(w.edtFilter, Qt::Key_F5);
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), platformWindow);
}

// The light-grey look keeps disabled commands grey: a toolbar button whose command
// is off paints its caption in the disabled group's colour, never in the dark one.
TEST_F(TfrmMainTest, SkinShowsDisabledCommandsGrey) {
  // Two presses are needed to reach the skin, because the first only switches to the native style.
  TfrmMain &w = OpenShown();
  QTest::keyClick(w.edtFilter, Qt::Key_F5);
  QTest::keyClick(w.edtFilter, Qt::Key_F5);
  ASSERT_TRUE(w.SkinShown());
  const QPalette pal = QApplication::palette();
  // In the skin, inactive text matches active text while disabled text differs; that difference is
  // what lets a disabled button look grey.
  for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    SCOPED_TRACE(int(role));
    EXPECT_EQ(pal.color(QPalette::Inactive, role), pal.color(QPalette::Active, role));
    EXPECT_NE(pal.color(QPalette::Disabled, role), pal.color(QPalette::Active, role));
  }

  // The new-folder button is disabled from the start, as the command-state test shows, so it
  // serves as the disabled sample.
  auto *btn = w.findChild<QToolButton *>(QStringLiteral("btnNewFolder"));
  ASSERT_NE(btn, nullptr);
  ASSERT_FALSE(btn->isEnabled());
  // The new palette reaches the widgets through the event loop.
  ASSERT_TRUE(QTest::qWaitFor([&] { return btn->palette().color(QPalette::Active, QPalette::ButtonText) ==
                                           pal.color(QPalette::Active, QPalette::ButtonText); }));
  // The caption lies below the picture, in the lower half of the button.
  const QImage img = btn->grab().toImage();
  // Looks for the darkest grey level in the lower half of the grab only, starting from 255, the
  // lightest possible value.
  int darkest = 255;
  for (int y = img.height() / 2; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) darkest = qMin(darkest, qGray(img.pixel(x, y)));
  // The darkest pixel must be more than 0x20 grey levels below the window background, which proves
  // that a caption was drawn at all.
  EXPECT_LT(darkest, qGray(pal.color(QPalette::Window).rgb()) - 0x20) << "the caption is painted";
  // It must also be more than 0x30 above the active button text, which proves the caption was not
  // drawn in the dark colour. For example, with a background grey of 240 and active text of 0, a
  // darkest pixel of 120 passes both checks.
  EXPECT_GT(darkest, qGray(pal.color(QPalette::Active, QPalette::ButtonText).rgb()) + 0x30);

  // A third press leaves the skin and returns to the native style.
  QTest::keyClick(w.edtFilter, Qt::Key_F5);
  EXPECT_FALSE(w.SkinShown());
}

TEST_F(TfrmMainTest, TabListActivatesTheChosenTabAndPagesDecideOnClosing) {
  TfrmMain &w = OpenShown();
  // Pages are added straight to the tab widget, without opening sessions; the middle page refuses
  // to close.
  w.pgcntrl1->addTab(new QWidget, TImageList::Icon(imgWebTab), QStringLiteral("A new TAB"));
  w.pgcntrl1->addTab(new TRefusingPage, TImageList::Icon(imgConnectionsRoot), QStringLiteral("web01"));
  w.pgcntrl1->addTab(new QWidget, TImageList::Icon(imgWebTab), QStringLiteral("docs"));
  w.pgcntrl1->setCurrentIndex(2);

  // Emitting aboutToShow fills the list the way opening the menu would, without popping the menu
  // up.
  Q_EMIT w.mnuTabList->aboutToShow();
  const QList<QAction *> listed = w.mnuTabList->actions();
  EXPECT_EQ(Texts(listed), QStringList({QStringLiteral("A new TAB"), QStringLiteral("web01"), QStringLiteral("docs")}));
  ASSERT_EQ(listed.size(), 3);
  // The current tab, at index 2, is the checked entry.
  EXPECT_TRUE(listed[2]->isChecked());
  listed[1]->trigger();
  EXPECT_EQ(w.pgcntrl1->currentIndex(), 1);

  // Clicks the tab's own close button, so the close goes through the window's tab-close handling.
  auto closeTab = [&](int index) {
    auto *btn = qobject_cast<QAbstractButton *>(w.pgcntrl1->tabBar()->tabButton(index, QTabBar::RightSide));
    ASSERT_NE(btn, nullptr);
    QTest::mouseClick(btn, Qt::LeftButton);
  };
  // The page at index 1 refuses to close; index 0 then closes, which leaves web01 and docs.
  closeTab(1);
  closeTab(0);
  QStringList left;
  for (int i = 0; i < w.pgcntrl1->count(); ++i) left << w.pgcntrl1->tabText(i);
  EXPECT_EQ(left, QStringList({QStringLiteral("web01"), QStringLiteral("docs")}));
}

TEST_F(TfrmMainTest, AboutCommandShowsTheAboutBoxModally) {
  TfrmMain &w = OpenShown();
  QString title, folder;
  // The about box is modal, so trigger blocks. A zero-delay timer runs inside the box's loop to
  // read it and press OK, and it rejects any other dialog so the test cannot hang.
  QTimer::singleShot(0, [&] {
    QWidget *modal = QApplication::activeModalWidget();
    if (auto *about = qobject_cast<TfrmAbout *>(modal)) {
      title = about->windowTitle();
      // The folder is read only when its label is visible; a hidden label leaves folder empty and
      // fails the check below.
      if (about->lblDataFolder->isVisibleTo(about)) folder = about->lblDataFolder->text();
      QTest::mouseClick(about->btnOK, Qt::LeftButton);
    } else if (auto *dlg = qobject_cast<QDialog *>(modal)) {
      dlg->reject();
    }
  });
  w.actAbout->trigger();
  EXPECT_EQ(title, QStringLiteral("About"));
  // The box names the folder this window keeps its database in.
  EXPECT_TRUE(folder.contains(QDir::toNativeSeparators(Folder.Path()))) << folder.toStdString();
}

TEST_F(TfrmMainTest, BackupMakesTheFolderAndWritesOneHexLine) {
  TfrmMain &w = Open();
  const QString bak = Folder.File(QStringLiteral("bak"));
  ASSERT_FALSE(QFileInfo::exists(bak));

  w.actBackup->trigger(); // cancelled
  // Even a cancelled backup creates the bak folder, but it writes nothing into it.
  EXPECT_TRUE(QFileInfo(bak).isDir());
  EXPECT_TRUE(QDir(bak).isEmpty());

  QString proposed;
  // Checks how the save dialog is set up, then accepts the file name it proposes.
  Answer = [&](QFileDialog &dlg) {
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Backup Connections"));
    EXPECT_EQ(dlg.acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(dlg.nameFilters(), QStringList({QStringLiteral("*.bak (*.bak)"), QStringLiteral("*.* (*)")}));
    EXPECT_EQ(dlg.defaultSuffix(), QStringLiteral("bak"));
    EXPECT_EQ(QDir(dlg.directory()).canonicalPath(), QDir(bak).canonicalPath());
    proposed = dlg.selectedFiles().value(0);
    return proposed;
  };
  w.actBackup->trigger();
  // The proposed name is SvrDB.json.bak inside bak; canonical paths keep the comparison
  // independent of links in the temporary path.
  EXPECT_EQ(QFileInfo(proposed).canonicalFilePath(), QFileInfo(bak + QStringLiteral("/SvrDB.json.bak")).canonicalFilePath());
  const QByteArray written = Folder.Read(QStringLiteral("bak/SvrDB.json.bak"));
  // The file must be one line of uppercase hex digits, a whole number of 16-digit groups, ended by
  // CRLF; only the first 80 bytes are shown on failure.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^([0-9A-F]{16})+\\r\\n$")).match(QString::fromLatin1(written)).hasMatch())
      << written.left(80).toStdString();
}

TEST_F(TfrmMainTest, BackupFailureShowsTheSystemsReason) {
  TfrmMain &w = Open();
  // Saving into a folder that does not exist fails, and the critical box must carry the system's
  // error text.
  Answer = [&](QFileDialog &) { return Folder.File(QStringLiteral("missing/x.bak")); };
  TBoxRecorder boxes;
  w.actBackup->trigger();
  ASSERT_EQ(boxes.Shown.size(), 1);
  EXPECT_EQ(boxes.Shown[0].Icon, QMessageBox::Critical);
  EXPECT_TRUE(boxes.Shown[0].Text.contains(QStringLiteral("No such file or directory"))) << boxes.Shown[0].Text.toStdString();
}

TEST_F(TfrmMainTest, RestoreOfABackupReplacesTheFileAndReloads) {
  TfrmMain &w = Open();
  // Encoding the document before any change gives the reference that the restore must bring back.
  const QString original = w.FQJson()->Encode();
  ASSERT_TRUE(QDir().mkpath(Folder.File(QStringLiteral("saved"))));
  const QString backup = Folder.File(QStringLiteral("saved/keep.bak"));
  Answer = [&](QFileDialog &) { return backup; };
  // Backs up to a folder outside bak; the same Answer later serves the restore's open dialog.
  w.actBackup->trigger();

  // Changes the document and saves it, so the file on disk differs from the backup.
  w.FQJson()->ForcePath(QStringLiteral("PublicParam.printers"))->SetAsBoolean(true);
  ASSERT_TRUE(w.SaveData(w.FQJson(), false));
  ASSERT_NE(DbText(), original);

  TBoxRecorder boxes;
  w.actRestore->trigger();
  ASSERT_EQ(boxes.Shown.size(), 1);
  EXPECT_EQ(boxes.Shown[0].Operation, TMsgRecord::ShowINfo);
  EXPECT_EQ(boxes.Shown[0].Text, QStringLiteral("恢复成功，亲，请重启下本程序看看效果"));
  // The restore replaced the file with the backup's content.
  EXPECT_EQ(DbText(), original);
  // The running window works on the restored data, so its next save keeps it.
  EXPECT_FALSE(w.FQJson()->BoolByPath(QStringLiteral("PublicParam.printers"), true));
  EXPECT_FALSE(w.FLoad);
  EXPECT_TRUE(w.SaveData(w.FQJson(), false));
  EXPECT_EQ(DbText(), original);
  // The open dialog starts where it was last used.
  EXPECT_EQ(QDir(w.dlgOpenData->directory()).canonicalPath(), QDir(Folder.File(QStringLiteral("saved"))).canonicalPath());
}

TEST_F(TfrmMainTest, RestoreOfSomethingElseLeavesTheDatabaseAlone) {
  TfrmMain &w = Open();
  const QByteArray before = Db();
  w.actRestore->trigger(); // cancelled: no box, no change
  // The one dialog call counted is the cancelled one.
  EXPECT_EQ(DialogCalls, 1);

  // A text file that is not a backup makes the restore report an error and leaves the database
  // bytes unchanged.
  Folder.Write(QStringLiteral("notes.txt"), "web01,admin,secret,3389\r\n");
  Answer = [&](QFileDialog &) { return Folder.File(QStringLiteral("notes.txt")); };
  TBoxRecorder boxes;
  w.actRestore->trigger();
  ASSERT_EQ(boxes.Shown.size(), 1);
  EXPECT_EQ(boxes.Shown[0].Operation, TMsgRecord::ShowError);
  EXPECT_TRUE(boxes.Shown[0].Text.startsWith(QStringLiteral("恢复失败"))) << boxes.Shown[0].Text.toStdString();
  EXPECT_EQ(Db(), before);
}

TEST_F(TfrmMainTest, ImportAsksFirstAndNoStops) {
  TfrmMain &w = Open();
  const QByteArray before = Db();
  TBoxRecorder boxes({QMessageBox::No});
  // Answering No to the warning ends the import before any file dialog opens.
  w.actImport->trigger();
  ASSERT_EQ(boxes.Shown.size(), 1);
  EXPECT_EQ(boxes.Shown[0].Operation, TMsgRecord::QueryMsg);
  EXPECT_EQ(boxes.Shown[0].Text, QStringLiteral("导入数据会覆盖原有数据,请备份先,亲."));
  EXPECT_EQ(DialogCalls, 0);
  EXPECT_EQ(Db(), before);
}

TEST_F(TfrmMainTest, ImportMergesADatabaseAndReportsGarbage) {
  const QString newFolder = QStringLiteral("{11111111-2222-3333-4444-555555555555}");
  // There are two cases. Unparseable text is reported as a failure and the database stays as it
  // was. A document whose Connections root uses the usual key and holds a child folder keyed
  // newFolder must be merged: the key then appears in the file and the store finds it.
  const struct {
    const char *name;
    QByteArray content;
    QString message;
    bool merged;
  } cases[] = {
      {"garbage.json", "this is no database", QStringLiteral("调用失败,似乎数据有问题."), false},
      {"other.json",
       QStringLiteral(R"({"Connections": {"key": "%1", "type": 4, "title": "服务器", "data": [
            {"key": "%2", "type": 3, "title": "机房A", "data": []}]},
          "ID Cards": {"key": "{4803A91A-49D0-4D2B-B6E1-EB7ECC43CB4C}", "type": 5, "title": "用户", "data": []},
          "PublicParam": {"printers": true}})")
           .arg(ConnectionsRoot, newFolder)
           .toUtf8(),
       QStringLiteral("导入成功，请重启本程序看看效果。Import Succeed,Please Restart the program"), true},
  };
  // Each case opens a fresh window, answers Yes to the warning and hands over one file; the second
  // box reports the result.
  for (const auto &c : cases) {
    TfrmMain &w = Open();
    const QByteArray before = Db();
    const QString file = Folder.File(QString::fromUtf8(c.name));
    Folder.Write(QString::fromUtf8(c.name), c.content);
    Answer = [&](QFileDialog &) { return file; };
    TBoxRecorder boxes({QMessageBox::Yes});
    w.actImport->trigger();
    ASSERT_EQ(boxes.Shown.size(), 2) << c.name;
    // Even the failure is reported in an information box, not an error box.
    EXPECT_EQ(boxes.Shown[1].Operation, TMsgRecord::ShowINfo);
    EXPECT_EQ(boxes.Shown[1].Text, c.message);
    EXPECT_EQ(Db() == before, !c.merged) << c.name;
    EXPECT_EQ(Db().contains(newFolder.toUtf8()), c.merged) << c.name;
    EXPECT_EQ(w.FStore.FindItemByKey(newFolder) != nullptr, c.merged) << c.name;
    W.reset();
  }
}

TEST_F(TfrmMainTest, UnreadableDatabaseIsReportedOnceAndNeverOverwritten) {
  const QByteArray broken = R"({"Connections": {"key": "{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}", "type": 4, "tit)";
  Folder.Write(DB_FILE_NAME, broken);
  // The recorder must exist before Open, since the error box is shown while the window is being
  // built.
  TBoxRecorder boxes;
  TfrmMain &w = Open();
  ASSERT_EQ(boxes.Shown.size(), 1);
  EXPECT_EQ(boxes.Shown[0].Operation, TMsgRecord::ShowError);
  EXPECT_EQ(boxes.Shown[0].Caption, QStringLiteral("test_ufrmmain"));
  EXPECT_TRUE(boxes.Shown[0].Text.contains(DB_FILE_NAME));
  EXPECT_TRUE(boxes.Shown[0].Text.contains(QStringLiteral("不会保存")));
  EXPECT_FALSE(w.FLoad);

  TQJson other;
  other.Add(QStringLiteral("PublicParam"), TJsonType::Object);
  // Saving fails both for the window's own document and for an unrelated one, and the broken bytes
  // stay on disk.
  EXPECT_FALSE(w.SaveData(w.FQJson(), true));
  EXPECT_FALSE(w.SaveData(&other, true));
  EXPECT_EQ(Db(), broken);
}

// A database large enough to be read beside the shown window: until the reading
// ends the commands that use the document are disabled, and one that still
// arrives refuses without writing anything.
TEST_F(TfrmMainTest, CommandsWaitForTheBackgroundLoad) {
  // Twelve server records, each with a 100000-character description, make the file large enough
  // for the window to read it in the background.
  QByteArray db = QByteArray("\xEF\xBB\xBF") + R"({
    "ID Cards": {"key": "{4803A91A-49D0-4D2B-B6E1-EB7ECC43CB4C}", "type": 5, "title": "用户", "data": []},
    "Connections": {"key": "{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}", "type": 4, "title": "服务器", "data": [)";
  const QString note(100000, QLatin1Char('x'));
  // The first record gets no leading comma, and each later one is joined by one.
  for (int i = 0; i < 12; ++i)
    db += QStringLiteral(R"(%1{"type": 2, "key": "S%2", "title": "s%2", "server": "127.0.0.1", "description": "%3"})")
              .arg(i ? QStringLiteral(",") : QString())
              .arg(i)
              .arg(note)
              .toUtf8();
  db += R"(]}, "PublicParam": {}})";
  // Guards the premise of the test: below this size the load would not run in the background, and
  // the checks would prove nothing.
  ASSERT_GE(db.size(), TfrmMain::FAsyncLoadBytes);
  Folder.Write(DB_FILE_NAME, db);
  TTestFolder other;
  {
    // A separate folder supplies a valid backup, made from a freshly loaded store, for restore
    // attempts.
    TSvrStore s(other.Path());
    s.LoadData();
    s.Backup(other.File(QStringLiteral("good.bak")));
  }
  const QString during = Folder.File(QStringLiteral("bak/during.bak"));
  // Save dialogs get a path inside bak, and open dialogs get the good backup.
  Answer = [&](QFileDialog &dlg) {
    return dlg.acceptMode() == QFileDialog::AcceptSave ? during : other.File(QStringLiteral("good.bak"));
  };

  TfrmMain &w = Open();
  // The spy is attached before the event loop runs, so a Loaded signal delivered later is not
  // missed.
  QSignalSpy loaded(&w, &TfrmMain::Loaded);
  ASSERT_TRUE(w.Loading());
  const QList<QAction *> commands = {w.actBackup,   w.actRestore,    w.actImport,        w.actBulkImport,
                                     w.actSetting,  w.actApplyIDCard, w.actEditConnect, w.actDelConnect};
  {
    // Any box that did appear gets Yes or a default Ok instead of blocking the test.
    TBoxRecorder boxes({QMessageBox::Yes}, QMessageBox::Ok);
    for (QAction *act : commands) {
      EXPECT_FALSE(act->isEnabled()) << act->objectName().toStdString();
      // A disabled action ignores trigger, so no box may appear.
      act->trigger();
    }
    EXPECT_TRUE(boxes.Shown.isEmpty());
    // Called directly, as a command already on its way when the load began.
    for (void (TfrmMain::*command)() :
         {&TfrmMain::actBackupExecute, &TfrmMain::actRestoreExecute, &TfrmMain::actImportExecute})
      (w.*command)();
    ASSERT_EQ(boxes.Shown.size(), 3);
    for (const TMsgRecord &r : boxes.Shown) EXPECT_EQ(r.Text, QStringLiteral("数据库还在读取中，请稍候再试。"));
  }
  // None of them reached a file dialog, wrote the backup or touched the database.
  EXPECT_EQ(DialogCalls, 0);
  EXPECT_FALSE(QFile::exists(during));
  EXPECT_EQ(Db(), db);

  // The signal may already have fired; otherwise the test waits up to a minute.
  ASSERT_TRUE(loaded.count() > 0 || loaded.wait(60000));
  EXPECT_FALSE(w.Loading());
  for (QAction *act : commands) EXPECT_TRUE(act->isEnabled()) << act->objectName().toStdString();
  w.actBackup->trigger();
  // The backup is hex text with two characters per byte, so it comes out larger than the source
  // file.
  EXPECT_GT(QFileInfo(during).size(), db.size()) << "the whole document, in hexadecimal";
}

// After a failed load every command that would change the database says so once
// and changes nothing: no dialog, no node, no file.
TEST_F(TfrmMainTest, AfterAFailedLoadChangesAreRefusedOnceEach) {
  const QByteArray broken = "{ not json";
  Folder.Write(DB_FILE_NAME, broken);
  TTestFolder other;
  {
    TSvrStore s(other.Path());
    s.LoadData();
    s.Backup(other.File(QStringLiteral("good.bak")));
  }
  Answer = [&](QFileDialog &dlg) {
    return dlg.acceptMode() == QFileDialog::AcceptSave ? Folder.File(QStringLiteral("bak/x.bak"))
                                                       : other.File(QStringLiteral("good.bak"));
  };
  {
    // The load error is captured in its own scope, so it does not count toward the checks on each
    // command.
    TBoxRecorder load;
    Open();
    ASSERT_EQ(load.Shown.size(), 1);
  }
  TfrmMain &w = *W;
  ASSERT_TRUE(w.FStore.SavesBlocked());
  // FQJson may be null after a failed load, so the baseline is the encoded text, or an empty
  // string.
  const QString doc = w.FQJson() ? w.FQJson()->Encode() : QString();
  // A command that gets as far as a dialog is about to change something: close it.
  QStringList dialogs;
  // Every 5 ms this looks for a modal dialog, records its class name and rejects it, so a command
  // that opens one neither hangs the test nor goes unnoticed.
  QTimer closer;
  closer.setInterval(5);
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (auto *dlg = qobject_cast<QDialog *>(QApplication::activeModalWidget())) {
      dialogs << dlg->metaObject()->className();
      dlg->reject();
    }
  });
  closer.start();

  const QString change = QStringLiteral("数据库文件无法读取，不能修改。");
  const struct {
    const char *name;
    void (TfrmMain::*command)();
    QString text;
  } rows[] = {
      {"bulk import", &TfrmMain::actBulkImportExecute, change},
      {"merge", &TfrmMain::actImportExecute, change},
      {"settings", &TfrmMain::actSettingExecute, change},
      {"new folder", &TfrmMain::actNewFolderExecute, change},
      {"new server", &TfrmMain::actNewConnectExecute, change},
      {"new ID card", &TfrmMain::actNewIDCardExecute, change},
      {"edit server", &TfrmMain::actEditConnectExecute, change},
      {"edit folder", &TfrmMain::actEditFolderExecute, change},
      {"edit ID card", &TfrmMain::actEditIDCardExecute, change},
      {"delete server", &TfrmMain::actDelConnectExecute, change},
      {"delete folder", &TfrmMain::actDelFolderExecute, change},
      {"delete ID card", &TfrmMain::actDelIDCardExecute, change},
      {"apply ID card", &TfrmMain::actApplyIDCardExecute, change},
      // What is in memory is not the database: its backup could replace a good one.
      {"backup", &TfrmMain::actBackupExecute, QStringLiteral("数据库文件无法读取，不能备份。")},
  };
  // Each command, called directly, must show exactly one error box carrying its row's text.
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    TBoxRecorder boxes({QMessageBox::Yes}, QMessageBox::Ok);
    (w.*r.command)();
    ASSERT_EQ(boxes.Shown.size(), 1);
    EXPECT_EQ(boxes.Shown[0].Operation, TMsgRecord::ShowError);
    EXPECT_EQ(boxes.Shown[0].Text, r.text);
  }
  closer.stop();
  EXPECT_TRUE(dialogs.isEmpty()) << dialogs.join(QStringLiteral(", ")).toStdString();
  EXPECT_EQ(DialogCalls, 0);
  EXPECT_EQ(w.tvSvr->topLevelItemCount(), 0) << "no node outside both roots";
  EXPECT_EQ(w.FQJson() ? w.FQJson()->Encode() : QString(), doc);
  EXPECT_EQ(Db(), broken);
  EXPECT_FALSE(QFile::exists(Folder.File(QStringLiteral("bak/x.bak"))));

  // A backup may still replace it: the repair the file was kept for.
  TBoxRecorder boxes;
  // Restoring the good backup lifts the save block and rebuilds the tree with its two top-level
  // roots.
  w.actRestoreExecute();
  ASSERT_EQ(boxes.Shown.size(), 1);
  EXPECT_EQ(boxes.Shown[0].Text, QStringLiteral("恢复成功，亲，请重启下本程序看看效果"));
  EXPECT_FALSE(w.FStore.SavesBlocked());
  EXPECT_EQ(w.tvSvr->topLevelItemCount(), 2);
}

TEST_F(TfrmMainTest, SecondWindowOnTheSameFolderGetsNoLockAndLoadsNothing) {
  Open();
  {
    // A second window on the locked folder reports the holder, including this process's pid, and
    // loads no document.
    TfrmMain second(Folder.Path());
    EXPECT_FALSE(second.LockHeld());
    EXPECT_TRUE(second.InUseElsewhere());
    EXPECT_TRUE(second.LockHolder().contains(QStringLiteral("(pid %1)").arg(QCoreApplication::applicationPid())))
        << second.LockHolder().toStdString();
    EXPECT_EQ(second.FQJson(), nullptr);
  }
  // The second one's end does not free the folder of the first.
  EXPECT_FALSE(TSvrStore(Folder.Path()).Lock());
}

TEST_F(TfrmMainTest, AFolderThatCannotBeWrittenOpensReadOnlyAndSaysSoOnce) {
  {
    // Writes a valid database first, so the read-only folder still has something to load.
    TSvrStore first(Folder.Path());
    first.LoadData();
  }
  const QByteArray before = Db();
  TReadOnlyFolder readOnly(Folder.Path());
  // Stops the test if the folder could not be made unwritable on this system.
  ASSERT_TRUE(readOnly.Ok());
  TBoxRecorder boxes;
  TfrmMain &w = Open();
  // A folder that cannot be written must not be reported as one in use by another instance.
  EXPECT_FALSE(w.InUseElsewhere()) << "the program starts";
  ASSERT_EQ(boxes.Shown.size(), 1);
  EXPECT_EQ(boxes.Shown[0].Operation, TMsgRecord::ShowError);
  EXPECT_TRUE(boxes.Shown[0].Text.contains(QStringLiteral("只读"))) << boxes.Shown[0].Text.toStdString();
  // The system's reason differs by platform and mount, so either message is accepted.
  EXPECT_TRUE(boxes.Shown[0].Text.contains(QStringLiteral("Read-only file system")) ||
              boxes.Shown[0].Text.contains(QStringLiteral("Permission denied")))
      << boxes.Shown[0].Text.toStdString();
  EXPECT_FALSE(boxes.Shown[0].Text.contains(QStringLiteral("另一个程序实例")));
  ASSERT_NE(w.FQJson(), nullptr);
  EXPECT_EQ(w.tvSvr->topLevelItemCount(), 2);
  // The save fails without a second box: the count stays at one.
  EXPECT_FALSE(w.SaveData(w.FQJson(), true));
  EXPECT_EQ(boxes.Shown.size(), 1);
  EXPECT_EQ(Db(), before);
  // A change would be lost at the end of the run: the command refuses it up front.
  w.actSettingExecute();
  ASSERT_EQ(boxes.Shown.size(), 2);
  EXPECT_EQ(boxes.Shown[1].Text, QStringLiteral("数据库文件夹不可写，不能修改。"));
  // Destroys the window while readOnly still keeps the folder unwritable.
  W.reset();
}
