/*
 * Tests the group-name dialog TfrmGrpName and the EditFolderName routine that runs it modally.
 * WhenModal scripts the dialog from inside its modal loop: it types text, then closes it with keys
 * or buttons. The test then checks the returned bool and the name passed by reference. When a
 * folder record is passed, the dialog also shows a route page. ResolveRoute reads back what OK
 * wrote into that record.
 */
#include "ufrmGrp.h"

#include "dlgsupport.h"
#include "guisupport.h"
#include "uConnRoute.h"
#include "uQJson.h"
#include "uRouteEdit.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

// LoadFrom switches the dialog to its edit title and selects the whole passed name, so typing
// afterwards replaces it rather than appending.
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
  // Each close kind is a separate path out of the dialog: a key in the edit, a click on a button,
  // or Enter while focus sits on Cancel.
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
    // Every case starts from "old", so a refused dialog can be told apart from one that wrote text
    // back.
    QString name = QStringLiteral("old");
    // The callback is registered before EditFolderName opens the dialog and runs inside its modal
    // loop; it must close the dialog or the call below never returns.
    WhenModal([&c](QWidget *w) {
      auto *edt = Child<QLineEdit>(w, "edtName");
      // A null typed value leaves the field as loaded; an empty one clears it and types nothing,
      // which gives the empty-name case that OK refuses.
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
    // A false result from an empty name is not checked against the name; only Esc and Cancel are
    // asserted to leave "old" untouched, e.g. {emNew, "", ByOK, false, ""} skips both branches.
    if (c.result) {
      EXPECT_EQ(name, QString::fromUtf8(c.name)) << c.typed;
    } else if (c.close == ByEsc || c.close == ByCancel) {
      EXPECT_EQ(name, QStringLiteral("old")) << c.typed;
    }
  }
}

// With a folder record the dialog shows its "连接设置" page; OK stores what it
// holds into the folder, Cancel and an empty name store nothing.
TEST(TfrmGrpName, ConnectionSettingsPage) {
  const struct {
    bool ok;
    const char *name;
    bool stored;
  } cases[] = {{true, "机房", true}, {false, "机房", false}, {true, "", false}};
  for (const auto &c : cases) {
    // The folder has a proxy but no gateway or jump host, so those read back empty unless OK
    // stored the page.
    TDoc folder = Json(R"({"type":3,"title":"old","data":[],"proxy":{"type":"http","host":"old.px","port":3128}})");
    QString name = QStringLiteral("old");
    WhenModal([&c](QWidget *w) {
      auto *route = Child<TRouteEdit>(w, "tsRoute");
      EXPECT_TRUE(route->isVisible());
      // A folder of the root has nothing above it to inherit from.
      EXPECT_FALSE(route->chkGwInherit->isVisible());
      EXPECT_EQ(route->edtProxyHost->text(), QStringLiteral("old.px"));
      route->edtGwHost->setText(QStringLiteral("gw.corp"));
      route->edtJumpHost->setText(QStringLiteral("bastion"));
      route->edtJumpUser->setText(QStringLiteral("ops"));
      auto *edt = Child<QLineEdit>(w, "edtName");
      edt->setText(QString::fromUtf8(c.name));
      QTest::mouseClick(Child<QPushButton>(w, c.ok ? "btnOK" : "btnCancel"), Qt::LeftButton);
    });
    // The expected result is c.ok && *c.name, so {true, "", false} returns false although OK was
    // clicked.
    EXPECT_EQ(EditFolderName(nullptr, name, emEdit, folder.get()), c.ok && *c.name) << c.name << c.ok;
    const TConnRoute route = ResolveRoute(*folder);
    EXPECT_EQ(route.Gateway.Host, c.stored ? QStringLiteral("gw.corp") : QString()) << c.name << c.ok;
    EXPECT_EQ(route.JumpHost.User, c.stored ? QStringLiteral("ops") : QString()) << c.name << c.ok;
    // The proxy keeps old.px:3128 in every case, because only gateway and jump fields were edited.
    EXPECT_EQ(route.Proxy.Host, QStringLiteral("old.px"));
    EXPECT_EQ(route.Proxy.Port, 3128);
  }
}
