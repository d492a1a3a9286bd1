#include "ufrmGrp.h"

#include "dlgsupport.h"
#include "guisupport.h"

#include <QLineEdit>
#include <QPushButton>

TEST(TfrmGrpName, CaptionsAndTheRenameSelection) {
  TfrmGrpName dlg;
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("新建组"));
  EXPECT_EQ(dlg.edtName->text(), QString());
  EXPECT_EQ(dlg.btnOK->text(), QStringLiteral("确定"));
  EXPECT_EQ(dlg.btnCancel->text(), QStringLiteral("取消"));
  dlg.LoadFrom(QStringLiteral("db servers"));
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("修改"));
  EXPECT_EQ(dlg.edtName->selectedText(), QStringLiteral("db servers"));
}

TEST(TfrmGrpName, RoutineResultAndName) {
  enum TClose { ByEnter, ByOK, ByEsc, ByCancel, ByEnterOnCancel };
  const struct {
    TEditMode mode;
    const char *typed;
    TClose close;
    bool result;
    const char *name;
  } cases[] = {
      {emNew, "web", ByEnter, true, "web"},
      {emNew, " web ", ByOK, true, " web "},
      {emNew, "", ByOK, false, ""},
      {emNew, "web", ByEsc, false, "old"},
      {emEdit, nullptr, ByEnter, true, "old"},
      // The old name is selected, so typing replaces it.
      {emEdit, "new", ByOK, true, "new"},
      {emEdit, "   ", ByEnter, true, "   "},
      {emEdit, "new", ByCancel, false, "old"},
      // Enter is OK even while the Cancel button has the focus.
      {emEdit, "new", ByEnterOnCancel, true, "new"},
  };
  for (const auto &c : cases) {
    QString name = QStringLiteral("old");
    WhenModal([&c](QWidget *w) {
      auto *edt = Child<QLineEdit>(w, "edtName");
      if (c.typed) {
        if (!*c.typed) edt->clear();
        QTest::keyClicks(edt, QString::fromUtf8(c.typed));
      }
      switch (c.close) {
      case ByEnter: QTest::keyClick(edt, Qt::Key_Return); break;
      case ByEsc: QTest::keyClick(edt, Qt::Key_Escape); break;
      case ByOK: QTest::mouseClick(Child<QPushButton>(w, "btnOK"), Qt::LeftButton); break;
      case ByCancel: QTest::mouseClick(Child<QPushButton>(w, "btnCancel"), Qt::LeftButton); break;
      case ByEnterOnCancel:
        Child<QPushButton>(w, "btnCancel")->setFocus();
        QTest::keyClick(Child<QPushButton>(w, "btnCancel"), Qt::Key_Return);
        break;
      }
    });
    EXPECT_EQ(EditFolderName(nullptr, name, c.mode), c.result) << c.typed;
    if (c.result) {
      EXPECT_EQ(name, QString::fromUtf8(c.name)) << c.typed;
    } else if (c.close == ByEsc || c.close == ByCancel) {
      EXPECT_EQ(name, QStringLiteral("old")) << c.typed;
    }
  }
}
