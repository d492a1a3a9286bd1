/*
 * GoogleTest cases drive the server-edit dialog TfrmEdit through its real widgets and check what
 * it reads from and writes to a JSON server record. A typical case builds a record, often from
 * StoredServer, and calls LoadFrom, plus LoadRoute for the route page. It then types or clicks
 * with QTest, closes with OK through ClickOK, and calls StoreTo to inspect member names, order and
 * values. Several cases call StoreTo without closing the dialog, so storing reads the widgets
 * whatever the dialog result. EditConnection is tested through WhenModal callbacks that act on the
 * modal dialog and close it so the call returns.
 */
#include "ufrmEdit.h"

#include "dlgsupport.h"
#include "guisupport.h"
#include "uEncrypt.h"
#include "uRdpConst.h"
#include "uRouteEdit.h"
#include "uQJson.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>

namespace {
// Space-separated member names that StoreTo appends, in exactly this order, after "type" and "key"
// when the record has nothing else; the first test of new mode compares against it.
const char *const STORE_ORDER =
    "title server port user password width height fullscreen colordeepth description diskdevices printers smardcards "
    "serialports";

// A stored server with a size of its own and no "fullscreen" member.
const char *const SERVER = R"({"type": 2, "key": "{00000000-0000-0000-0000-000000000001}", "domain": "CORP",
  "title": "web1", "server": "10.0.0.7", "port": 3390, "user": "admin", "password": "",
  "width": 1600, "height": 900, "colordeepth": 16, "description": "main store",
  "diskdevices": true, "printers": false, "smardcards": true, "serialports": false, "connected": false})";

// Puts the encrypted form of the given password into the parsed record, so LoadFrom decrypts it
// back and edtPwd shows the plain text ("s3cret" by default).
TDoc StoredServer(const QString &password = QStringLiteral("s3cret")) {
  TDoc item = Json(SERVER);
  item->ItemByName(QStringLiteral("password"))->SetAsString(EncryptPwd(password));
  return item;
}

// Closes the dialog with OK the way a user does and reports whether it closed.
bool ClickOK(TfrmEdit &dlg) {
  // True only if the dialog both hid and was accepted; a refused OK, such as a blank address,
  // leaves it visible, so callers wrap this in ASSERT_TRUE and stop before storing.
  QTest::mouseClick(dlg.btnOK, Qt::LeftButton);
  return !dlg.isVisible() && dlg.result() == QDialog::Accepted;
}
} // namespace

TEST(TfrmEdit, OpensInNewModeWithTheTablesAndDefaults) {
  TfrmEdit dlg;
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("添加新服务器"));
  EXPECT_FALSE(dlg.IsEditMode());
  EXPECT_EQ(dlg.pgcntrl1->currentWidget(), dlg.ts1);
  EXPECT_EQ(dlg.pgcntrl1->tabText(0), QStringLiteral("常规设置"));
  EXPECT_EQ(dlg.pgcntrl1->tabText(1), QStringLiteral("显示设置"));
  // The third page is hidden in new mode even though the dialog holds it.
  EXPECT_FALSE(dlg.pgcntrl1->isTabVisible(2));

  ASSERT_EQ(dlg.cbbColors->count(), 5);
  const char *colors[] = {"256 色", "高彩色 (15 bit)", "高彩色 (16 bit)", "真彩 (24 bit)", "最高色彩 (32 bit)"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(dlg.cbbColors->itemText(i), QString::fromUtf8(colors[i]));
  // Row 3 is the 24-bit entry, which is why a new record is stored with colordeepth 24.
  EXPECT_EQ(dlg.cbbColors->currentIndex(), 3);
  ASSERT_EQ(dlg.cbbSize->count(), 7);
  const char *sizes[] = {"640x480", "800x600", "1024x768", "1280x800", "1280x1024", "自定义尺寸", "使用全局设置"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(dlg.cbbSize->itemText(i), QString::fromUtf8(sizes[i]));
  // Row 2 is 1024x768, matching the number fields below, which stay disabled because only the
  // custom-size row unlocks them.
  EXPECT_EQ(dlg.cbbSize->currentIndex(), 2);
  EXPECT_TRUE(dlg.cbbSize->isEnabled());

  EXPECT_EQ(dlg.spnPort->value(), 3389);
  EXPECT_EQ(dlg.spnWidth->value(), 1024);
  EXPECT_EQ(dlg.spnHeight->value(), 768);
  EXPECT_FALSE(dlg.spnWidth->isEnabled());
  EXPECT_FALSE(dlg.spnHeight->isEnabled());
  EXPECT_FALSE(dlg.chkFullScr->isChecked());
  EXPECT_EQ(dlg.edtPwd->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(dlg.btnOK->isDefault());

  const struct {
    const char *name, *text;
  } captions[] = {
      {"btnOK", "确定"},
      {"btnCancel", "取消"},
      {"chkFullScr", "全屏"},
      {"chkDiskDevices", "Disk Devices"},
      {"chkPrinters", "Printers"},
      {"chkSerialPorts", "Serial Ports"},
      {"chkSmartCards", "Smart Cards"},
      {"chkDynamicDrives", "Dynamic Drives"},
  };
  for (const auto &c : captions) {
    auto *w = Child<QAbstractButton>(&dlg, c.name);
    // Child may find no button of that name; such an entry is skipped rather than failed.
    if (w) {
      EXPECT_EQ(w->text(), QString::fromUtf8(c.text)) << c.name;
    }
  }

  const QList<QWidget *> first = {dlg.edtTitle, dlg.edtDesc, dlg.edtSvr, dlg.edtUser, dlg.edtDomain, dlg.edtPwd, dlg.spnPort};
  // The Tab key must walk the general page in this order, starting from the title field.
  EXPECT_EQ(TabChain(&dlg, first), first);
}

// The dialog opens ready for typing: in "连接名称", not on the page tabs.
TEST(TfrmEdit, OpensWithTheFocusInItsFirstField) {
  // The same record opens in new mode when the edit text is empty and in edit mode when it holds
  // the address.
  for (const bool edit : {false, true}) {
    TDoc item = StoredServer();
    QString focused;
    WhenModal([&focused](QWidget *w) {
      EXPECT_TRUE(QTest::qWaitForWindowActive(w));
      focused = QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QStringLiteral("<none>");
      // Escape closes the modal dialog so EditConnection returns and the loop can go on.
      QTest::keyClick(w, Qt::Key_Escape);
    });
    EditConnection(nullptr, item.get(), edit ? QStringLiteral("10.0.0.7") : QString());
    EXPECT_EQ(focused, QStringLiteral("edtTitle")) << (edit ? "edit mode" : "new mode");
  }
}

TEST(TfrmEdit, NewServerWithOnlyAnAddressGetsTheDefaultsInOrder) {
  // The record's key is a placeholder that StoreTo must replace in new mode.
  TDoc item = Json(R"({"type": 2, "key": "{00000000-0000-0000-0000-0000000000AA}"})");
  TfrmEdit dlg;
  dlg.show();
  QTest::keyClicks(dlg.edtSvr, QStringLiteral("10.0.0.5"));
  ASSERT_TRUE(ClickOK(dlg));
  dlg.StoreTo(*item);

  // Member order is checked, not just presence: "type" and "key" stay first and the rest follow
  // STORE_ORDER.
  EXPECT_EQ(MemberNames(*item), QStringList({"type", "key"}) + Split(STORE_ORDER));
  const QString key = item->ValueByName(QStringLiteral("key"), {});
  EXPECT_TRUE(IsKeyText(key)) << key.toStdString();
  EXPECT_NE(key, QStringLiteral("{00000000-0000-0000-0000-0000000000AA}"));
  // The title was left blank, so it is filled from the server address.
  EXPECT_EQ(item->ValueByName(QStringLiteral("title"), {}), QStringLiteral("10.0.0.5"));
  EXPECT_EQ(item->ValueByName(QStringLiteral("server"), {}), QStringLiteral("10.0.0.5"));
  EXPECT_EQ(item->IntByName(QStringLiteral("port"), 0), 3389);
  EXPECT_EQ(item->IntByName(QStringLiteral("width"), 0), 1024);
  EXPECT_EQ(item->IntByName(QStringLiteral("height"), 0), 768);
  EXPECT_EQ(item->IntByName(QStringLiteral("colordeepth"), 0), 24);
  // "fullscreen" must be written as a real boolean, not a number or string.
  EXPECT_EQ(item->ItemByName(QStringLiteral("fullscreen"))->DataType(), TJsonType::Boolean);
  EXPECT_FALSE(item->BoolByName(QStringLiteral("fullscreen"), true));
  for (const char *flag : {"diskdevices", "printers", "smardcards", "serialports"})
    EXPECT_FALSE(item->BoolByName(QLatin1String(flag), true)) << flag;
  // The default "x" tells a missing "user" apart from an empty one: the member must exist and be
  // empty.
  EXPECT_EQ(item->ValueByName(QStringLiteral("user"), QStringLiteral("x")), QString());
  // An empty password is still written, in encrypted form, rather than as an empty string.
  EXPECT_EQ(item->ValueByName(QStringLiteral("password"), {}), EncryptPwd(QString()));
}

TEST(TfrmEdit, EditModeLoadsTheItemAndOkWritesTheSameValuesBack) {
  TDoc item = StoredServer();
  const QStringList before = MemberNames(*item);
  TfrmEdit dlg;
  // Loading a record is what switches the dialog into edit mode and its title.
  dlg.LoadFrom(*item);
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("修改"));
  EXPECT_EQ(dlg.edtTitle->text(), QStringLiteral("web1"));
  EXPECT_EQ(dlg.edtDesc->text(), QStringLiteral("main store"));
  EXPECT_EQ(dlg.edtSvr->text(), QStringLiteral("10.0.0.7"));
  EXPECT_EQ(dlg.edtUser->text(), QStringLiteral("admin"));
  EXPECT_EQ(dlg.edtPwd->text(), QStringLiteral("s3cret"));
  EXPECT_EQ(dlg.spnPort->value(), 3390);
  // colordeepth 16 selects row 2 of the colour list.
  EXPECT_EQ(dlg.cbbColors->currentIndex(), 2);
  EXPECT_TRUE(dlg.chkDiskDevices->isChecked());
  EXPECT_TRUE(dlg.chkSmartCards->isChecked());
  EXPECT_FALSE(dlg.chkPrinters->isChecked());
  // The size list is not set from the stored size; the fields show it, disabled.
  EXPECT_EQ(dlg.cbbSize->currentIndex(), 2);
  EXPECT_EQ(dlg.spnWidth->value(), 1600);
  EXPECT_EQ(dlg.spnHeight->value(), 900);
  EXPECT_FALSE(dlg.spnWidth->isEnabled());
  // No "fullscreen" member reads as ticked, and ticked locks the size list.
  EXPECT_TRUE(dlg.chkFullScr->isChecked());
  EXPECT_FALSE(dlg.cbbSize->isEnabled());

  dlg.show();
  ASSERT_TRUE(ClickOK(dlg));
  // The stored ciphertext is captured before storing; an untouched password field must write back
  // the same text.
  const QString password = item->ValueByName(QStringLiteral("password"), {});
  dlg.StoreTo(*item);
  // Every member keeps its place; only "fullscreen" was missing and is appended.
  EXPECT_EQ(MemberNames(*item), before + QStringList{QStringLiteral("fullscreen")});
  EXPECT_EQ(item->ValueByName(QStringLiteral("key"), {}), QStringLiteral("{00000000-0000-0000-0000-000000000001}"));
  EXPECT_EQ(item->IntByName(QStringLiteral("width"), 0), 1600);
  EXPECT_EQ(item->IntByName(QStringLiteral("height"), 0), 900);
  EXPECT_TRUE(item->BoolByName(QStringLiteral("fullscreen"), false));
  EXPECT_EQ(item->IntByName(QStringLiteral("colordeepth"), 0), 16);
  EXPECT_EQ(item->ValueByName(QStringLiteral("password"), {}), password);
  // "domain" survives the round trip unchanged and keeps its place in the member order.
  EXPECT_EQ(item->ValueByName(QStringLiteral("domain"), {}), QStringLiteral("CORP"));
  EXPECT_TRUE(item->BoolByName(QStringLiteral("smardcards"), false));
}

// "域" edits the record's "domain" beside the login name; a record that never had
// one gets none while the field stays empty.
TEST(TfrmEdit, DomainFieldEditsTheDomainMember) {
  struct TCase {
    const char *Name;
    const char *Item;
    const char *Typed; // nullptr: the field is left as loaded
    const char *Shown;
    const char *Stored; // nullptr: no member
  };
  // Each case runs on a fresh record and dialog; a cleared field on a record that had a domain
  // still writes an empty member, while a record without one gets no member.
  const TCase cases[] = {
      {"kept", R"({"type": 2, "key": "{K}", "server": "s", "domain": "CORP"})", nullptr, "CORP", "CORP"},
      {"changed, blanks dropped", R"({"type": 2, "key": "{K}", "server": "s", "domain": "CORP"})", " TESTDOM ", "CORP", "TESTDOM"},
      {"cleared", R"({"type": 2, "key": "{K}", "server": "s", "domain": "CORP"})", "", "CORP", ""},
      {"never had one", R"({"type": 2, "key": "{K}", "server": "s"})", nullptr, "", nullptr},
      {"given one", R"({"type": 2, "key": "{K}", "server": "s"})", "TESTDOM", "", "TESTDOM"},
  };
  for (const TCase &t : cases) {
    SCOPED_TRACE(t.Name);
    TDoc item = Json(t.Item);
    TfrmEdit dlg;
    dlg.LoadFrom(*item);
    EXPECT_EQ(dlg.edtDomain->text(), QString::fromUtf8(t.Shown));
    if (t.Typed) {
      // LoadFrom has already filled the field, so it is cleared before typing; " TESTDOM " must be
      // stored as "TESTDOM".
      dlg.edtDomain->clear();
      QTest::keyClicks(dlg.edtDomain, QString::fromUtf8(t.Typed));
    }
    dlg.show();
    ASSERT_TRUE(ClickOK(dlg));
    dlg.StoreTo(*item);
    const TQJson *domain = item->ItemByName(QStringLiteral("domain"));
    // Checks that the member exists exactly when the case expects a stored value.
    ASSERT_EQ(domain != nullptr, t.Stored != nullptr);
    if (domain) {
      EXPECT_EQ(item->ValueByName(QStringLiteral("domain"), {}), QString::fromUtf8(t.Stored));
    }
  }
}

TEST(TfrmEdit, SizeListSetsOrUnlocksTheNumberFields) {
  const struct {
    int row, width, height;
    bool enabled;
  } cases[] = {
      {0, 640, 480, false},  {1, 800, 600, false},   {2, 1024, 768, false}, {3, 1280, 800, false},
      {4, 1280, 1024, false}, {5, 1280, 1024, true}, {6, 0, 0, false},      {5, 0, 0, true},
      {1, 800, 600, false},  {5, 800, 600, true},
  };
  TfrmEdit dlg;
  for (const auto &c : cases) {
    ChooseRow(dlg.cbbSize, c.row);
    EXPECT_EQ(dlg.cbbSize->currentIndex(), c.row);
    EXPECT_EQ(dlg.spnWidth->value(), c.width) << c.row;
    EXPECT_EQ(dlg.spnHeight->value(), c.height) << c.row;
    EXPECT_EQ(dlg.spnWidth->isEnabled(), c.enabled) << c.row;
    EXPECT_EQ(dlg.spnHeight->isEnabled(), c.enabled) << c.row;
  }
}

TEST(TfrmEdit, SizeChoicesAfterLoadingAStoredSize) {
  TDoc item = StoredServer();
  // An explicit false "fullscreen" keeps the size list enabled; a missing member would load as
  // ticked and lock it.
  item->Add(QStringLiteral("fullscreen"), false);
  TfrmEdit dlg;
  dlg.LoadFrom(*item);
  ASSERT_TRUE(dlg.cbbSize->isEnabled());
  ChooseRow(dlg.cbbSize, 5);
  EXPECT_TRUE(dlg.spnWidth->isEnabled());
  // Choosing custom unlocks the fields with the loaded 1600x900 still in them.
  EXPECT_EQ(dlg.spnWidth->value(), 1600);
  EXPECT_EQ(dlg.spnHeight->value(), 900);
  ChooseRow(dlg.cbbSize, 6);
  dlg.StoreTo(*item);
  // Row 6 stores width and height as 0; the default -1 shows the members really hold 0.
  EXPECT_EQ(item->IntByName(QStringLiteral("width"), -1), 0);
  EXPECT_EQ(item->IntByName(QStringLiteral("height"), -1), 0);
}

TEST(TfrmEdit, CustomSizeTypedIntoTheFieldsIsStored) {
  TfrmEdit dlg;
  ChooseRow(dlg.cbbSize, 5);
  // Ctrl+A selects the spin box text so the typed digits replace 1024 instead of joining it.
  QTest::keyClick(dlg.spnWidth, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(dlg.spnWidth, QStringLiteral("1920"));
  QTest::keyClick(dlg.spnHeight, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(dlg.spnHeight, QStringLiteral("1080"));
  // StoreTo also works on an empty record and writes the typed custom size.
  TDoc item = Json("{}");
  dlg.StoreTo(*item);
  EXPECT_EQ(item->IntByName(QStringLiteral("width"), 0), 1920);
  EXPECT_EQ(item->IntByName(QStringLiteral("height"), 0), 1080);
}

TEST(TfrmEdit, FullScreenLocksTheSizeListButNotTheNumberFields) {
  TfrmEdit dlg;
  dlg.show();
  dlg.pgcntrl1->setCurrentWidget(dlg.ts2);
  ChooseRow(dlg.cbbSize, 5);
  ClickCheck(dlg.chkFullScr);
  EXPECT_TRUE(dlg.chkFullScr->isChecked());
  // Full screen disables only the size list; the number fields keep the enabled state that row 5
  // gave them.
  EXPECT_FALSE(dlg.cbbSize->isEnabled());
  EXPECT_TRUE(dlg.spnWidth->isEnabled());
  ClickCheck(dlg.chkFullScr);
  EXPECT_TRUE(dlg.cbbSize->isEnabled());
  EXPECT_TRUE(dlg.spnWidth->isEnabled());
}

TEST(TfrmEdit, ColourDepthOutsideTheTableShowsNoChoiceAndIsKept) {
  const struct {
    const char *json;
    bool hasMember;
    int stored;
  } cases[] = {
      {R"({"server": "h"})", false, 0},
      {R"({"server": "h", "colordeepth": 0})", true, 0},
      {R"({"server": "h", "colordeepth": 20})", true, 20},
      {R"({"server": "h", "colordeepth": null})", true, 0},
  };
  for (const auto &c : cases) {
    TDoc item = Json(c.json);
    TfrmEdit dlg;
    dlg.LoadFrom(*item);
    EXPECT_EQ(dlg.cbbColors->currentIndex(), -1) << c.json;
    dlg.StoreTo(*item);
    const TQJson *depth = item->ItemByName(QStringLiteral("colordeepth"));
    EXPECT_EQ(depth != nullptr, c.hasMember) << c.json;
    if (depth) {
      EXPECT_EQ(depth->AsInteger(), c.stored) << c.json;
    }
  }
  // Choosing a depth then stores it.
  TDoc item = Json(R"({"server": "h", "colordeepth": 20})");
  TfrmEdit dlg;
  dlg.LoadFrom(*item);
  // Picking row 4 replaces the unknown depth with 32.
  ChooseRow(dlg.cbbColors, 4);
  dlg.StoreTo(*item);
  EXPECT_EQ(item->IntByName(QStringLiteral("colordeepth"), 0), 32);
}

TEST(TfrmEdit, UserIsTrimmedServerAndTitleAreNot) {
  TDoc item = Json("{}");
  TfrmEdit dlg;
  QTest::keyClicks(dlg.edtSvr, QStringLiteral("  host1  "));
  QTest::keyClicks(dlg.edtUser, QStringLiteral("  bob  "));
  QTest::keyClicks(dlg.edtDesc, QStringLiteral(" db "));
  dlg.StoreTo(*item);
  // Server and title keep their surrounding blanks; the title is copied from the server because it
  // was left blank.
  EXPECT_EQ(item->ValueByName(QStringLiteral("server"), {}), QStringLiteral("  host1  "));
  EXPECT_EQ(item->ValueByName(QStringLiteral("title"), {}), QStringLiteral("  host1  "));
  // Only the user name is trimmed; the description keeps its blanks too.
  EXPECT_EQ(item->ValueByName(QStringLiteral("user"), {}), QStringLiteral("bob"));
  EXPECT_EQ(item->ValueByName(QStringLiteral("description"), {}), QStringLiteral(" db "));
}

TEST(TfrmEdit, OkIsRefusedForABlankAddressOrAPasswordTheCipherCannotKeep) {
  const struct {
    const char *server, *password, *message, *focus;
  } cases[] = {
      {"", "", "服务器空,请添加", "edtSvr"},
      {" \t ", "pw", "服务器空,请添加", "edtSvr"},
      {"10.0.0.5", "密码", "密码只能包含西文字符", "edtPwd"},
      {"10.0.0.5", "pw€", "密码只能包含西文字符", "edtPwd"},
  };
  for (const auto &c : cases) {
    // Collects the message boxes shown during this case so their count, kind and text can be
    // checked.
    TBoxRecorder boxes;
    TfrmEdit dlg;
    // The dialog is shown active so the focus check at the end is meaningful.
    ShowActive(&dlg);
    dlg.edtSvr->setText(QString::fromUtf8(c.server));
    dlg.edtPwd->setText(QString::fromUtf8(c.password));
    // Starting on the second page shows that a refusal switches back to the first page.
    dlg.pgcntrl1->setCurrentWidget(dlg.ts2);
    QTest::mouseClick(dlg.btnOK, Qt::LeftButton);
    EXPECT_TRUE(dlg.isVisible()) << c.server;
    ASSERT_EQ(boxes.Shown.size(), 1) << c.server;
    EXPECT_EQ(boxes.Shown[0].Operation, TMsgRecord::ShowINfo);
    EXPECT_EQ(boxes.Shown[0].Text, QString::fromUtf8(c.message));
    EXPECT_EQ(dlg.pgcntrl1->currentWidget(), dlg.ts1) << c.server;
    // Focus lands on the field that caused the refusal: edtSvr for the address, edtPwd for the
    // password.
    EXPECT_EQ(QApplication::focusWidget(), dlg.findChild<QWidget *>(QLatin1String(c.focus))) << c.server;
  }
}

TEST(TfrmEdit, LatinOnePasswordIsAcceptedAndRoundTrips) {
  TDoc item = Json("{}");
  TfrmEdit dlg;
  dlg.show();
  dlg.edtSvr->setText(QStringLiteral("h"));
  // Every character here is within Latin-1, so OK is accepted and decrypting the stored text gives
  // the same string back.
  dlg.edtPwd->setText(QStringLiteral("pässwörd ÿ"));
  ASSERT_TRUE(ClickOK(dlg));
  dlg.StoreTo(*item);
  EXPECT_EQ(DecryptPwd(item->ValueByName(QStringLiteral("password"), {})), QStringLiteral("pässwörd ÿ"));
}

TEST(TfrmEdit, UnreadableStoredPasswordShowsEmptyAndIsKeptUntilRetyped) {
  TDoc item = Json(R"({"server": "h", "password": "plain text"})");
  {
    TfrmEdit dlg;
    dlg.LoadFrom(*item);
    // A stored password that does not decrypt shows as an empty field.
    EXPECT_EQ(dlg.edtPwd->text(), QString());
    dlg.StoreTo(*item);
    // Storing with the field untouched keeps the unreadable text as it was instead of encrypting
    // an empty password.
    EXPECT_EQ(item->ValueByName(QStringLiteral("password"), {}), QStringLiteral("plain text"));
  }
  TfrmEdit dlg;
  dlg.LoadFrom(*item);
  QTest::keyClicks(dlg.edtPwd, QStringLiteral("new"));
  dlg.StoreTo(*item);
  // Typing a new password replaces it; EncryptPwd gives the same text for the same input here, so
  // an exact comparison works.
  EXPECT_EQ(item->ValueByName(QStringLiteral("password"), {}), EncryptPwd(QStringLiteral("new")));
}

TEST(TfrmEdit, EnterIsOkAndEscIsCancelWhereverTheFocusIs) {
  // Enter accepts even with focus on the combo boxes, the checkbox or the Cancel button, and
  // Escape rejects from each of them.
  const char *focused[] = {"edtTitle", "edtPwd", "spnPort", "cbbSize", "cbbColors", "chkFullScr", "btnCancel"};
  for (const char *name : focused) {
    for (const bool enter : {true, false}) {
      TfrmEdit dlg;
      dlg.show();
      // An address is set so that Enter passes validation and actually closes the dialog.
      dlg.edtSvr->setText(QStringLiteral("h"));
      QTest::keyClick(Child<QWidget>(&dlg, name), enter ? Qt::Key_Return : Qt::Key_Escape);
      EXPECT_FALSE(dlg.isVisible()) << name;
      EXPECT_EQ(dlg.result(), enter ? QDialog::Accepted : QDialog::Rejected) << name;
    }
  }
  // Enter with a blank address is an OK click, so it is refused the same way.
  TBoxRecorder boxes;
  TfrmEdit dlg;
  dlg.show();
  // Uses the keypad Enter key, not Return; it is refused like a mouse click on OK would be.
  QTest::keyClick(dlg.edtTitle, Qt::Key_Enter);
  EXPECT_TRUE(dlg.isVisible());
  ASSERT_EQ(boxes.Shown.size(), 1);
  EXPECT_EQ(boxes.Shown[0].Text, QStringLiteral("服务器空,请添加"));
}

TEST(TfrmEdit, RoutineStoresOnOkOnlyAndPicksItsModeFromTheEditText) {
  {
    TDoc item = StoredServer();
    // The encoded record before editing; after Escape it must be identical even though the
    // description was typed into.
    const QString before = item->Encode();
    WhenModal([](QWidget *w) {
      QTest::keyClicks(Child<QLineEdit>(w, "edtDesc"), QStringLiteral(" changed"));
      QTest::keyClick(w, Qt::Key_Escape);
    });
    EXPECT_FALSE(EditConnection(nullptr, item.get(), QStringLiteral("10.0.0.7")));
    EXPECT_EQ(item->Encode(), before);
  }
  {
    TDoc item = StoredServer();
    WhenModal([](QWidget *w) {
      EXPECT_EQ(w->windowTitle(), QStringLiteral("修改"));
      QTest::keyClicks(Child<QLineEdit>(w, "edtDesc"), QStringLiteral(" 2"));
      QTest::mouseClick(Child<QPushButton>(w, "btnOK"), Qt::LeftButton);
    });
    // OK in edit mode appends to the loaded description and keeps the record's key.
    EXPECT_TRUE(EditConnection(nullptr, item.get(), QStringLiteral("10.0.0.7")));
    EXPECT_EQ(item->ValueByName(QStringLiteral("description"), {}), QStringLiteral("main store 2"));
    EXPECT_EQ(item->ValueByName(QStringLiteral("key"), {}), QStringLiteral("{00000000-0000-0000-0000-000000000001}"));
  }
  {
    // An item whose address is empty is edited in new mode: nothing loaded, a new key.
    TDoc item = Json(R"({"type": 2, "key": "{00000000-0000-0000-0000-000000000002}", "title": "old", "server": ""})");
    WhenModal([](QWidget *w) {
      EXPECT_EQ(w->windowTitle(), QStringLiteral("添加新服务器"));
      EXPECT_EQ(Child<QLineEdit>(w, "edtTitle")->text(), QString());
      QTest::keyClicks(Child<QLineEdit>(w, "edtSvr"), QStringLiteral("h2"));
      QTest::keyClick(w, Qt::Key_Return);
    });
    // An empty edit text means new mode: the old title is not loaded, a new key replaces the old
    // one, and the title is taken from the typed address.
    EXPECT_TRUE(EditConnection(nullptr, item.get(), QString()));
    EXPECT_NE(item->ValueByName(QStringLiteral("key"), {}), QStringLiteral("{00000000-0000-0000-0000-000000000002}"));
    EXPECT_EQ(item->ValueByName(QStringLiteral("title"), {}), QStringLiteral("h2"));
  }
}

// The "连接设置" page: a server in a folder shows what the folder gives, greyed,
// with the folder's name, until "使用上级设置" is unticked.
TEST(TfrmEdit, RoutePageShowsAndStoresInheritance) {
  // Root (type 4) holds a folder (type 3) with a gateway and a proxy, which holds one server (type
  // 2); LoadRoute gets the server and its parent folder.
  TDoc doc = Json(R"({"type":4,"data":[{"type":3,"title":"机房A",
    "gateway":{"host":"gw.a","port":8443},"proxy":{"type":"socks5","host":"px.a","port":1080},
    "data":[{"type":2,"server":"10.0.0.1","title":"s"}]}]})");
  TQJson *folder = doc->ItemByName(QStringLiteral("data"))->Items(0);
  TQJson *server = folder->ItemByName(QStringLiteral("data"))->Items(0);
  TfrmEdit dlg;
  dlg.LoadFrom(*server);
  dlg.LoadRoute(*server, ParentFolder(*server));
  TRouteEdit *r = dlg.ts4;
  // Inheriting shows the folder's gateway values disabled, with a label naming the folder as their
  // source.
  EXPECT_TRUE(r->chkGwInherit->isChecked());
  EXPECT_EQ(r->edtGwHost->text(), QStringLiteral("gw.a"));
  EXPECT_EQ(r->spnGwPort->value(), 8443);
  EXPECT_FALSE(r->edtGwHost->isEnabled());
  EXPECT_TRUE(r->lblGwFrom->text().contains(QStringLiteral("机房A")));
  EXPECT_EQ(r->edtProxyHost->text(), QStringLiteral("px.a"));
  // The folder has no jump host, so its label shows the direct-connection text instead of a folder
  // name.
  EXPECT_TRUE(r->lblJumpFrom->text().contains(QStringLiteral("直接连接")));

  // Unchanged, OK adds nothing: the server still inherits everything.
  dlg.StoreTo(*server);
  // While every part still inherits, StoreTo writes none of these members.
  for (const char *m : {"gateway", "jumphost", "proxy", "inherit"})
    EXPECT_EQ(server->ItemByName(QLatin1String(m)), nullptr) << m;

  // Its own gateway, and no proxy at all, whatever the folder says.
  r->chkGwInherit->setChecked(false);
  EXPECT_TRUE(r->edtGwHost->isEnabled());
  // Unticking shows the server's own gateway value, which is empty here, not the folder's.
  EXPECT_EQ(r->edtGwHost->text(), QString()); // its own value: none yet
  r->edtGwHost->setText(QStringLiteral("gw.own"));
  r->chkProxyInherit->setChecked(false);
  // Ticking and unticking again keeps what was typed.
  r->chkGwInherit->setChecked(true);
  EXPECT_EQ(r->edtGwHost->text(), QStringLiteral("gw.a"));
  r->chkGwInherit->setChecked(false);
  EXPECT_EQ(r->edtGwHost->text(), QStringLiteral("gw.own"));
  dlg.StoreTo(*server);
  const TConnRoute route = ResolveRoute(*server);
  EXPECT_EQ(route.Gateway.Host, QStringLiteral("gw.own"));
  // An empty GatewayFrom means the gateway is the server's own, not taken from a folder.
  EXPECT_EQ(route.GatewayFrom, QString());
  // The proxy no longer inherits and has no host of its own, so the resolved proxy is disabled.
  EXPECT_FALSE(route.Proxy.Enabled());

  // Opened again, the page shows the server's own choices.
  TfrmEdit again;
  again.LoadFrom(*server);
  again.LoadRoute(*server, ParentFolder(*server));
  EXPECT_FALSE(again.ts4->chkGwInherit->isChecked());
  EXPECT_EQ(again.ts4->edtGwHost->text(), QStringLiteral("gw.own"));
  EXPECT_FALSE(again.ts4->chkProxyInherit->isChecked());
  EXPECT_EQ(again.ts4->edtProxyHost->text(), QString());
  EXPECT_TRUE(again.ts4->chkJumpInherit->isChecked());
}

// A server in no folder has nothing to inherit: no "使用上级设置", its own values.
TEST(TfrmEdit, RoutePageWithoutFolder) {
  TDoc server = Json(R"({"type":2,"server":"10.0.0.1","jumphost":{"host":"b","user":"u","port":2200}})");
  TfrmEdit dlg;
  dlg.LoadFrom(*server);
  dlg.LoadRoute(*server, nullptr);
  // With no parent folder the inherit checkbox is hidden and the jump-host fields can be edited.
  EXPECT_FALSE(dlg.ts4->chkJumpInherit->isVisibleTo(dlg.ts4));
  EXPECT_TRUE(dlg.ts4->edtJumpHost->isEnabled());
  EXPECT_EQ(dlg.ts4->edtJumpUser->text(), QStringLiteral("u"));
  dlg.ts4->edtJumpHost->clear();
  dlg.StoreTo(*server);
  // Clearing the jump host removes the "jumphost" member, and no "inherit" member is written.
  EXPECT_EQ(server->ItemByName(QStringLiteral("jumphost")), nullptr);
  EXPECT_EQ(server->ItemByName(QStringLiteral("inherit")), nullptr);
}
