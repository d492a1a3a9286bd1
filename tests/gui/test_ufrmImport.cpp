/*
 * Tests the bulk-import dialog TfrmImport and its ImportServerText routine, which turn lines of a
 * text area into server rows appended to a folder's "data" array. TImportDlg binds a fresh folder
 * with SetJson, shows the dialog and focuses the text area before each test. TBoxRecorder captures
 * message boxes so no box blocks the test. The tests cover captions, field separators and quoting,
 * and stopping at the first bad row while keeping earlier rows. They also cover the FChanged and
 * FAppended counters, Enter and Esc handling, and loading text from a file through
 * FFileDialogHook.
 */
#include "ufrmImport.h"

#include "dlgsupport.h"
#include "guisupport.h"
#include "uEncrypt.h"
#include "uRdpConst.h"

#include <QAction>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>

namespace {
// Each call builds a new folder with an empty data array, so no two tests share rows.
TDoc Folder() {
  return Json(R"({"key": "{4822C5A2-4A27-477E-882D-A1801C285057}", "type": 3, "title": "New Import", "data": []})");
}

TQJson *Rows(TDoc &folder) { return folder->ItemByName(QStringLiteral("data")); }

QStringList Servers(TDoc &folder) {
  QStringList servers;
  // A row without a server contributes an empty string, so the list length always equals the row
  // count.
  for (const TQJson *s : Rows(folder)->Children()) servers << s->ValueByName(QStringLiteral("server"), {});
  return servers;
}

// The text area as a user fills it: typed, Enter between lines.
void TypeLines(QTextEdit *edt, const QStringList &lines) {
  // Return is pressed only between lines, so no empty line is left after the last one.
  for (qsizetype i = 0; i < lines.size(); ++i) {
    if (i > 0) QTest::keyClick(edt, Qt::Key_Return);
    QTest::keyClicks(edt, lines[i]);
  }
}

// The folder member is initialised before the constructor body runs, so SetJson receives a live
// record; focusing the text area makes later key clicks land there.
struct TImportDlg : TfrmImport {
  TDoc folder = Folder();
  TImportDlg() {
    SetJson(folder.get());
    ShowActive(this);
    redtClient->setFocus();
  }
};
} // namespace

TEST(TfrmImport, LayoutAndTexts) {
  TfrmImport dlg;
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("批量导入文本形式的服务器信息"));
  EXPECT_EQ(dlg.btnLoad->placeholderText(), QStringLiteral("加载服务器文件"));
  EXPECT_EQ(dlg.lblInfo->text(),
            QStringLiteral("*可导入.txt文本也可一行一行输入.请严格按照IP,用户名,密码,端口次序一个个添加. "));
  EXPECT_TRUE(dlg.Label1->text().startsWith(QStringLiteral("如: ")));
  EXPECT_EQ(dlg.btnImport->text(), QStringLiteral("导入"));
  EXPECT_TRUE(dlg.btnImport->isDefault());
  EXPECT_EQ(dlg.btnCancel->text(), QStringLiteral("关闭"));
  EXPECT_FALSE(dlg.FChanged);
  // The example lines are themselves good import lines.
  TDoc folder = Folder();
  dlg.SetJson(folder.get());
  // mid(3) drops the three-character prefix checked above, leaving only the first example line.
  QString example = dlg.Label1->text().mid(3);
  for (QLabel *l : {dlg.Label2, dlg.Label3}) example += QLatin1Char('\n') + l->text();
  dlg.redtClient->setPlainText(example);
  // The recorder swallows the success box, so the direct btnImportClick call returns without user
  // input.
  TBoxRecorder boxes;
  dlg.btnImportClick();
  EXPECT_EQ(Rows(folder)->Count(), 3);
}

TEST(TfrmImport, GoodLinesAreAppendedInOrderAndTheDialogStaysOpen) {
  TBoxRecorder boxes;
  TImportDlg dlg;
  // The second line uses spaces, a quoted password containing a space, and a trailing extra field,
  // and still imports.
  TypeLines(dlg.redtClient, {QStringLiteral("10.0.0.1,admin,123,3389"), QStringLiteral("10.0.0.2 root \"p w\" 3390 x")});
  // Enter in the text area made a line break, not an import.
  EXPECT_EQ(Rows(dlg.folder)->Count(), 0);
  QTest::mouseClick(dlg.btnImport, Qt::LeftButton);

  EXPECT_TRUE(dlg.isVisible());
  EXPECT_TRUE(dlg.FChanged);
  EXPECT_EQ(dlg.FAppended, 2);
  EXPECT_EQ(Servers(dlg.folder), QStringList({"10.0.0.1", "10.0.0.2"}));
  const TQJson *second = Rows(dlg.folder)->Items(1);
  EXPECT_EQ(second->ValueByName(QStringLiteral("user"), {}), QStringLiteral("root"));
  // Passwords are stored encrypted, so the row is compared after DecryptPwd.
  EXPECT_EQ(DecryptPwd(second->ValueByName(QStringLiteral("password"), {})), QStringLiteral("p w"));
  EXPECT_EQ(second->IntByName(QStringLiteral("port"), 0), 3390);
  ASSERT_EQ(boxes.Shown.size(), 1);
  EXPECT_EQ(boxes.Shown[0].Operation, TMsgRecord::ShowINfo);
  EXPECT_EQ(boxes.Shown[0].Text, QStringLiteral("bulk import success"));

  // Every press imports all lines again, with new keys.
  QTest::mouseClick(dlg.btnImport, Qt::LeftButton);
  // The text area is not cleared by an import, so a second press appends the same two rows again:
  // 2 + 2 = 4.
  EXPECT_EQ(Rows(dlg.folder)->Count(), 4);
  EXPECT_EQ(dlg.FAppended, 4);
  EXPECT_NE(Rows(dlg.folder)->Items(0)->ValueByName(QStringLiteral("key"), {}),
            Rows(dlg.folder)->Items(2)->ValueByName(QStringLiteral("key"), {}));
}

// Rows are counted from zero: in the first case the blank second line fails as row 1, and in the
// last case the lone address fails as row 0 and keeps nothing.
TEST(TfrmImport, FailingLineKeepsTheRowsBeforeItAndNamesItsRow) {
  const struct {
    const char *text;
    int row;
    const char *kept;
  } cases[] = {
      {"10.0.0.1,a,1,3389\n\n10.0.0.3,a,1,3389", 1, "10.0.0.1"},
      {"10.0.0.1,a,1,3389\n10.0.0.2,a,1", 1, "10.0.0.1"},
      {"10.0.0.1,a,1,3389\n10.0.0.2,a,1,3389\n10.0.0.3,a,密码,3389\n10.0.0.4,a,1,3389", 2, "10.0.0.1 10.0.0.2"},
      {"10.0.0.9", 0, ""},
  };
  for (const auto &c : cases) {
    TBoxRecorder boxes;
    TImportDlg dlg;
    // Setting FChanged beforehand shows that a failure resets it to false, even when rows before
    // the failing one were appended.
    dlg.FChanged = true;
    dlg.redtClient->setPlainText(QString::fromUtf8(c.text));
    QTest::mouseClick(dlg.btnImport, Qt::LeftButton);
    EXPECT_FALSE(dlg.FChanged) << c.text;
    // kept lists the server addresses expected to remain, in order; FAppended must match their
    // count.
    const QStringList kept = *c.kept ? Split(c.kept) : QStringList();
    EXPECT_EQ(Servers(dlg.folder), kept) << c.text;
    EXPECT_EQ(dlg.FAppended, kept.size()) << c.text;
    ASSERT_EQ(boxes.Shown.size(), 1) << c.text;
    EXPECT_EQ(boxes.Shown[0].Operation, TMsgRecord::ShowError);
    EXPECT_EQ(boxes.Shown[0].Caption, TMsgTools::ApplicationTitle());
    EXPECT_EQ(boxes.Shown[0].Text, QStringLiteral("Error in Row %1").arg(c.row));
  }
}

TEST(TfrmImport, EmptyTextAreaImportsNothingAndKeepsTheLastResult) {
  TImportDlg dlg;
  QTest::mouseClick(dlg.btnImport, Qt::LeftButton);
  // With nothing typed, no rows are added and FChanged stays false.
  EXPECT_FALSE(dlg.FChanged);
  {
    TBoxRecorder boxes;
    // A trailing newline does not count as a failing empty row, as the import below succeeds.
    dlg.redtClient->setPlainText(QStringLiteral("h,u,p,1\n"));
    QTest::mouseClick(dlg.btnImport, Qt::LeftButton);
    ASSERT_TRUE(dlg.FChanged);
  }
  dlg.redtClient->clear();
  QTest::mouseClick(dlg.btnImport, Qt::LeftButton);
  // An empty press after a good import keeps FChanged true and adds nothing.
  EXPECT_TRUE(dlg.FChanged);
  EXPECT_EQ(Rows(dlg.folder)->Count(), 1);
}

TEST(TfrmImport, EnterImportsAndEscClosesExceptInTheTextArea) {
  TBoxRecorder boxes;
  {
    TImportDlg dlg;
    dlg.redtClient->setPlainText(QStringLiteral("h,u,p,1"));
    // Esc inside the text area neither closes the dialog nor clears its text.
    QTest::keyClick(dlg.redtClient, Qt::Key_Escape);
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(dlg.redtClient->toPlainText(), QStringLiteral("h,u,p,1"));

    // Return with the load box or the close button focused still runs an import, so two presses
    // add two rows; only Esc on another widget rejects the dialog.
    for (QWidget *w : QList<QWidget *>{dlg.btnLoad, dlg.btnCancel}) {
      w->setFocus();
      QTest::keyClick(w, Qt::Key_Return);
      EXPECT_TRUE(dlg.isVisible());
    }
    EXPECT_EQ(Rows(dlg.folder)->Count(), 2);
    dlg.btnImport->setFocus();
    QTest::keyClick(dlg.btnImport, Qt::Key_Escape);
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
  }
}

TEST(TfrmImport, LoadingAFileReplacesTheTextAndShowsItsPath) {
  TTestFolder dir;
  // The file has CRLF line ends, a non-ASCII user and a port of "c".
  dir.Write(QStringLiteral("servers.txt"), QByteArray("\xEF\xBB\xBF") + "10.1.0.1,管理员,123,3389\r\n10.1.0.2,a,b,c\r\n");
  const QString path = dir.File(QStringLiteral("servers.txt"));

  TBoxRecorder boxes;
  TImportDlg dlg;
  dlg.redtClient->setPlainText(QStringLiteral("old text"));
  int asked = 0;
  // The first request returns an empty string, as a cancelled file choice does; the second returns
  // the real path.
  dlg.FFileDialogHook = [&](QFileDialog &) {
    ++asked;
    return asked == 1 ? QString() : path;
  };
  // The box's button; a cancelled choice changes nothing.
  QAction *button = dlg.btnLoad->findChild<QAction *>(QStringLiteral("btnLoadButton"));
  ASSERT_NE(button, nullptr);
  button->trigger();
  EXPECT_EQ(dlg.redtClient->toPlainText(), QStringLiteral("old text"));
  // A click on the box itself.
  QTest::mouseClick(dlg.btnLoad, Qt::LeftButton);
  EXPECT_EQ(asked, 2);
  // After a chosen file, the box shows its full path as its text.
  EXPECT_EQ(dlg.btnLoad->text(), path);

  QTest::mouseClick(dlg.btnImport, Qt::LeftButton);
  EXPECT_TRUE(dlg.FChanged);
  ASSERT_EQ(Rows(dlg.folder)->Count(), 2);
  EXPECT_EQ(Rows(dlg.folder)->Items(0)->ValueByName(QStringLiteral("user"), {}), QStringLiteral("管理员"));
  // A port that is no number falls back to the default one.
  EXPECT_EQ(Rows(dlg.folder)->Items(1)->IntByName(QStringLiteral("port"), 0), 3389);
}

// The middle case fails on its second line yet reports one appended row, because the row before
// the failure stays in the folder.
TEST(TfrmImport, RoutineReportsTheResultAndTheRowsAppended) {
  const struct {
    const char *text;
    bool changed;
    int appended;
  } cases[] = {
      {"a,u,p,1\nb,u,p,2", true, 2},
      {"a,u,p,1\nb,u", false, 1},
      {"", false, 0},
  };
  for (const auto &c : cases) {
    TDoc folder = Folder();
    TBoxRecorder boxes;
    WhenModal([&c](QWidget *w) {
      Child<QTextEdit>(w, "redtClient")->setPlainText(QString::fromUtf8(c.text));
      QTest::mouseClick(Child<QPushButton>(w, "btnImport"), Qt::LeftButton);
      QTest::mouseClick(Child<QPushButton>(w, "btnCancel"), Qt::LeftButton);
    });
    // Starting at -1 makes the check fail if the routine never writes the count.
    int appended = -1;
    EXPECT_EQ(ImportServerText(nullptr, folder.get(), &appended), c.changed) << c.text;
    EXPECT_EQ(appended, c.appended) << c.text;
    EXPECT_EQ(Rows(folder)->Count(), c.appended) << c.text;
  }
}
