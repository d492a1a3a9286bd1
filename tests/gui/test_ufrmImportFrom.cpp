// The window's import from other programs (tools menu) and .rdp export (server menu).
#include "dlgsupport.h"
#include "guisupport.h"
#include "testsupport.h"
#include "uEncrypt.h"
#include "uImportFrom.h"
#include "uQJson.h"
#include "uRdpConst.h"
#include "uSvrStore.h"
#include "ufrmImportFrom.h"
#include "ufrmMain.h"

#include <QAction>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <memory>

namespace {

// The database holds one server the CSV lists again.
const char DB[] = R"({"ID Cards":{"key":"{4803A91A-49D0-4D2B-B6E1-EB7ECC43CB4C}","type":5,"title":"用户","data":[]},
"Connections":{"key":"{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}","type":4,"title":"服务器","data":[
 {"key":"{11111111-1111-1111-1111-111111111111}","type":3,"title":"机房 / Web","data":[
  {"key":"{22222222-2222-2222-2222-222222222222}","type":2,"title":"old","server":"web1.test","port":3389,"user":"alice"}]}]},
"PublicParam":{}})";

// Fields are separated by semicolons. web1 repeats the stored server and user, web2 has no
// password, and db has neither port nor folder.
const char CSV[] = "title;address;port;user;password;folder\n"
                   "web1;web1.test;3389;alice;pw1;机房/Web\n"
                   "web2;web2.test;3390;bob;;机房/Web\n"
                   "db;db.test;;carol;pw3;\n";

// Open writes the database file and builds the main window over the folder. Replacing FExitProcess
// keeps the process alive. File dialogs go to Answer, and an unset Answer returns an empty string.
class ImportFromTest : public ::testing::Test {
protected:
  TTestFolder Folder;
  std::unique_ptr<TfrmMain> W;
  std::function<QString(QFileDialog &)> Answer;

  TfrmMain &Open() {
    Folder.Write(DB_FILE_NAME, DB);
    W = std::make_unique<TfrmMain>(Folder.Path());
    W->FExitProcess = [](int) {};
    W->FFileDialogHook = [this](QFileDialog &dlg) { return Answer ? Answer(dlg) : QString(); };
    return *W;
  }
  // Reads the file back from disk, so checks see what was saved and not the window's memory.
  std::unique_ptr<TQJson> Stored() const { return std::unique_ptr<TQJson>(ParseDoc(Folder.Read(DB_FILE_NAME))); }
};

// Acts on the next modal dialog of type T: a progress dialog may show first while
// the file is read.
template <class T> void WhenModalOf(std::function<void(T *)> act) {
  // The timer polls every 5 ms and ignores modal widgets of other types; it stops and schedules
  // its own deletion inside its own slot before acting, so the callback runs only once.
  auto *timer = new QTimer;
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    T *w = qobject_cast<T *>(QApplication::activeModalWidget());
    if (!w) return;
    timer->stop();
    timer->deleteLater();
    act(w);
  });
  timer->start();
}

struct TPreviewRow {
  QString Text, Mark;
  bool Enabled;
};

} // namespace

TEST_F(ImportFromTest, PreviewShowsWhatIsPresentAndWithoutPasswordThenOkImportsAndSaves) {
  TfrmMain &w = Open();
  Folder.Write(QStringLiteral("list.csv"), CSV);
  Answer = [&](QFileDialog &dlg) {
    EXPECT_EQ(&dlg, w.dlgImportFrom);
    return Folder.File(QStringLiteral("list.csv"));
  };
  QList<TPreviewRow> rows;
  QStringList folders;
  WhenModalOf<TfrmImportFrom>([&](TfrmImportFrom *dlg) {
    auto *tv = Child<QTreeWidget>(dlg, "tvPreview");
    for (int i = 0; i < tv->topLevelItemCount(); ++i) {
      QTreeWidgetItem *f = tv->topLevelItem(i);
      folders << f->text(0);
      for (int j = 0; j < f->childCount(); ++j)
        rows << TPreviewRow{f->child(j)->text(0), f->child(j)->text(1), !f->child(j)->isDisabled()};
    }
    Child<QPushButton>(dlg, "btnOK")->click();
  });
  TBoxRecorder boxes;
  // The import-from action sits directly after bulk import in the tools menu.
  EXPECT_EQ(w.mnuTools->actions().indexOf(w.actImportFrom), w.mnuTools->actions().indexOf(w.actBulkImport) + 1);
  w.actImportFrom->trigger();

  // The CSV folder "机房/Web" maps onto the stored group "机房 / Web". The row with no folder goes
  // under a group named after the file's base name, "list".
  EXPECT_EQ(folders, QStringList({QStringLiteral("机房 / Web"), QStringLiteral("list")}));
  ASSERT_EQ(rows.size(), 3);
  EXPECT_EQ(rows[0].Text, "web1 (web1.test)");
  EXPECT_EQ(rows[0].Mark, "已存在");
  // The duplicate of the stored web1.test/alice entry is shown disabled and is not imported.
  EXPECT_FALSE(rows[0].Enabled) << "greyed";
  EXPECT_EQ(rows[1].Mark, "无密码");
  EXPECT_TRUE(rows[1].Enabled);
  EXPECT_EQ(rows[2].Mark, "");

  ASSERT_EQ(boxes.Shown.size(), 1);
  EXPECT_EQ(boxes.Shown[0].Operation, TMsgRecord::ShowINfo);
  EXPECT_EQ(boxes.Shown[0].Text, "已导入 1 个组, 2 台服务器, 0 个用户\n(1 个已存在, 1 台没有密码, 0 个不是 RDP 已跳过)");

  auto doc = Stored();
  const TQJson *conns = doc->ItemByPath(QStringLiteral("Connections.data"));
  // The existing group now holds the old server plus web2, and the new second group holds db.
  ASSERT_EQ(conns->Count(), 2);
  EXPECT_EQ(conns->Items(0)->ItemByName(QStringLiteral("data"))->Count(), 2);
  const TQJson &db = *conns->Items(1)->ItemByName(QStringLiteral("data"))->Items(0);
  EXPECT_EQ(db.ValueByName("server", ""), "db.test");
  EXPECT_EQ(DecryptPwd(db.ValueByName("password", "")), "pw3");
  // The tree shows them at once.
  EXPECT_TRUE(w.FindNodeByKey(db.ValueByName("key", "")));
  EXPECT_TRUE(w.FindNodeByKey(conns->Items(1)->ValueByName("key", "")));
}

TEST_F(ImportFromTest, CancelInThePreviewAndAWrongMasterPasswordChangeNothing) {
  TfrmMain &w = Open();
  const QByteArray before = Folder.Read(DB_FILE_NAME);
  Folder.Write(QStringLiteral("list.csv"), CSV);
  Answer = [&](QFileDialog &) { return Folder.File(QStringLiteral("list.csv")); };
  WhenModalOf<TfrmImportFrom>([](TfrmImportFrom *dlg) { Child<QPushButton>(dlg, "btnCancel")->click(); });
  {
    TBoxRecorder boxes;
    w.actImportFrom->trigger();
    // Cancelling the preview shows no box and leaves the database bytes unchanged.
    EXPECT_TRUE(boxes.Shown.isEmpty());
  }
  EXPECT_EQ(Folder.Read(DB_FILE_NAME), before);

  // A file locked with a master password of the user's: its check text does not
  // open with the default one. The dialog asks; a wrong answer is refused.
  const QByteArray check =
      EncodeMRemoteNGCipher("ThisIsProtected", "right", 1000, QByteArray(16, 'a'), QByteArray(16, 'b'));
  Folder.Write(QStringLiteral("confCons.xml"),
               "<Connections Name=\"Connections\" KdfIterations=\"1000\" Protected=\"" + check +
                   "\"><Node Name=\"x\" Type=\"Connection\" Hostname=\"x.test\" Protocol=\"RDP\" /></Connections>");
  Answer = [&](QFileDialog &) { return Folder.File(QStringLiteral("confCons.xml")); };
  WhenModalOf<QInputDialog>([](QInputDialog *input) {
    EXPECT_EQ(input->textEchoMode(), QLineEdit::Password);
    input->setTextValue(QStringLiteral("wrong"));
    input->accept();
  });
  TBoxRecorder boxes;
  w.actImportFrom->trigger();
  ASSERT_EQ(boxes.Shown.size(), 1);
  EXPECT_EQ(boxes.Shown[0].Operation, TMsgRecord::ShowError);
  // Only the start of the error text is compared.
  EXPECT_TRUE(boxes.Shown[0].Text.startsWith(QStringLiteral("主密码不正确"))) << boxes.Shown[0].Text.toStdString();
  EXPECT_EQ(Folder.Read(DB_FILE_NAME), before);
}

TEST_F(ImportFromTest, ServerMenuExportsAnRdpFile) {
  TfrmMain &w = Open();
  QTreeWidgetItem *node = w.FindNodeByKey(QStringLiteral("{22222222-2222-2222-2222-222222222222}"));
  ASSERT_TRUE(node);
  w.tvSvr->setCurrentItem(node);
  // The export item is visible for a server node and hidden for a folder node.
  w.UpdateActions(rtServer);
  EXPECT_TRUE(w.mniExportRdp->isVisible());
  EXPECT_EQ(w.mniExportRdp->text(), "导出为 RDP 文件…");
  w.UpdateActions(rtFolder);
  EXPECT_FALSE(w.mniExportRdp->isVisible());

  const QString file = Folder.File(QStringLiteral("old.rdp"));
  QString suggested;
  Answer = [&](QFileDialog &dlg) {
    EXPECT_EQ(&dlg, w.dlgExportRdp);
    // The dialog preselects a file named after the server's title, "old", with an .rdp ending.
    suggested = dlg.selectedFiles().value(0);
    return file;
  };
  w.mniExportRdp->trigger();
  EXPECT_TRUE(suggested.endsWith(QLatin1String("old.rdp"))) << suggested.toStdString();
  // Parsing the written file back returns the stored server's host, port and user.
  const TImportServer s = ParseRdpFile(Folder.Read(QStringLiteral("old.rdp")), file).Servers.at(0);
  EXPECT_EQ(s.Server, "web1.test");
  EXPECT_EQ(s.Port, 3389);
  EXPECT_EQ(s.User, "alice");
}
