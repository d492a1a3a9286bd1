/*
 * Tests the ID card editor and the dialog that applies a card to servers, using JSON documents
 * built by Json(). Each test loads a document into a dialog with LoadFrom, drives its widgets with
 * QTest, and checks what StoreTo writes back. EditIDCard and ApplyIDCard run the same dialogs
 * modally, and WhenModal answers them from inside. Many tests loop over a table of cases, so one
 * failure names its case through the streamed text.
 */
#include "ufrmApply.h"
#include "ufrmCard.h"

#include "dlgsupport.h"
#include "guisupport.h"
#include "uEncrypt.h"
#include "uRdpConst.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

namespace {
// The login name has spaces on both sides so tests can show that it is loaded and stored
// unchanged. StoredCard overwrites the empty password.
const char *const CARD = R"({"type": 1, "key": "{00000000-0000-0000-0000-0000000000C1}", "title": "ops",
  "description": "night shift", "user": " operator ", "password": ""})";

// Puts EncryptPwd's output for a known plain text into the password, so LoadFrom has real cipher
// text to turn back into "pw 1".
TDoc StoredCard() {
  TDoc card = Json(CARD);
  card->ItemByName(QStringLiteral("password"))->SetAsString(EncryptPwd(QStringLiteral("pw 1")));
  return card;
}

// Cards, then a root holding two servers, a folder with a server and a nested
// folder, and an entry of an unknown kind.
const char *const DOC = R"({
  "ID Cards": {"type": 5, "data": [
    {"type": 1, "title": "ops", "user": "operator", "password": "7071", "description": "night shift"},
    {"type": 1, "title": "dba", "user": "dbadmin", "password": "6162", "description": ""}]},
  "Connections": {"type": 4, "title": "服务器", "description": "root", "data": [
    {"type": 2, "title": "s1", "user": "u1", "password": "00", "description": "d1", "port": 3389},
    {"type": 3, "title": "f", "description": "folder", "user": "fu", "data": [
      {"type": 2, "title": "s2", "user": "u2", "password": "00", "description": "d2"},
      {"type": 3, "title": "inner", "data": [{"type": 2, "title": "s3", "user": "u3"}]}]},
    {"type": 2, "title": "s4", "user": "u4"},
    {"type": 7, "title": "odd", "user": "u7"}]}})";

// Looks an item up by a dotted path, e.g. "Connections.data" reaches the root's list of entries.
TQJson *At(TQJson &doc, const char *path) { return doc.ItemByPath(QString::fromUtf8(path)); }
QString UserOf(const TQJson *item) { return item->ValueByName(QStringLiteral("user"), QStringLiteral("<none>")); }

// True only when the click closed the dialog as Accepted; an OK that is refused leaves the dialog
// visible and gives false.
bool ClickOK(QDialog &dlg, QPushButton *ok) {
  QTest::mouseClick(ok, Qt::LeftButton);
  return !dlg.isVisible() && dlg.result() == QDialog::Accepted;
}
} // namespace

// ---------------------------------------------------------------- ID card editor

TEST(TfrmCard, LayoutCaptionsAndTabOrder) {
  TfrmCard dlg;
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("新建用户"));
  EXPECT_EQ(dlg.btnOK->text(), QStringLiteral("确定"));
  EXPECT_EQ(dlg.btnCancel->text(), QStringLiteral("取消"));
  EXPECT_EQ(dlg.edtPassword->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(dlg.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
  // Each field is also looked up by object name, the way the routines and other tests reach it
  // through Child.
  for (const char *name : {"edtName", "edtDesc", "edtUser", "edtPassword"}) Child<QLineEdit>(&dlg, name);
  // The password field comes before the login name.
  const QList<QWidget *> order = {dlg.edtName, dlg.edtDesc, dlg.edtPassword, dlg.edtUser, dlg.btnOK, dlg.btnCancel};
  // The chain is compared with the whole list, so a widget that is out of place or left out of the
  // chain fails the test.
  EXPECT_EQ(TabChain(&dlg, order), order);
}

TEST(TfrmCard, NewCardIsStoredInOrderWithANewKey) {
  // The card starts with a fixed key so the test can show that StoreTo gives it a fresh one.
  TDoc card = Json(R"({"type": 1, "key": "{00000000-0000-0000-0000-0000000000C2}"})");
  TfrmCard dlg;
  dlg.show();
  // An empty name is accepted; the login name is stored as typed.
  QTest::keyClicks(dlg.edtUser, QStringLiteral(" admin "));
  QTest::keyClicks(dlg.edtPassword, QStringLiteral("Pa55"));
  dlg.edtDesc->setText(QStringLiteral("备注"));
  ASSERT_TRUE(ClickOK(dlg, dlg.btnOK));
  dlg.StoreTo(*card);
  // Members must come in exactly this order, whatever order the widgets were filled in.
  EXPECT_EQ(MemberNames(*card), Split("type key title description user password"));
  EXPECT_TRUE(IsKeyText(card->ValueByName(QStringLiteral("key"), {})));
  EXPECT_NE(card->ValueByName(QStringLiteral("key"), {}), QStringLiteral("{00000000-0000-0000-0000-0000000000C2}"));
  // The "x" fallback shows that the title member exists and is empty, rather than absent.
  EXPECT_EQ(card->ValueByName(QStringLiteral("title"), QStringLiteral("x")), QString());
  EXPECT_EQ(card->ValueByName(QStringLiteral("user"), {}), QStringLiteral(" admin "));
  EXPECT_EQ(card->ValueByName(QStringLiteral("description"), {}), QStringLiteral("备注"));
  // The stored password is EncryptPwd's output, not the plain text; comparing with a fresh call
  // relies on it giving the same text for the same input.
  EXPECT_EQ(card->ValueByName(QStringLiteral("password"), {}), EncryptPwd(QStringLiteral("Pa55")));
}

TEST(TfrmCard, EditModeLoadsSelectsTheNameAndOkWithoutChangesKeepsTheText) {
  TDoc card = StoredCard();
  // The encoded text before editing, so that OK with no changes can be shown to write back exactly
  // what was there.
  const QString before = card->Encode();
  TfrmCard dlg;
  dlg.LoadFrom(*card);
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("修改"));
  EXPECT_EQ(dlg.edtName->text(), QStringLiteral("ops"));
  // The name is selected on load, so typing replaces it; RoutineStoresOnOkOnly relies on this.
  EXPECT_EQ(dlg.edtName->selectedText(), QStringLiteral("ops"));
  EXPECT_EQ(dlg.edtDesc->text(), QStringLiteral("night shift"));
  EXPECT_EQ(dlg.edtUser->text(), QStringLiteral(" operator "));
  EXPECT_EQ(dlg.edtPassword->text(), QStringLiteral("pw 1"));
  dlg.show();
  ASSERT_TRUE(ClickOK(dlg, dlg.btnOK));
  dlg.StoreTo(*card);
  EXPECT_EQ(card->Encode(), before);
}

TEST(TfrmCard, OkIsRefusedForABlankLoginOrAPasswordTheCipherCannotKeep) {
  // Each case gives the field texts, the expected info box text and the object name of the widget
  // that must hold focus after the refusal. A login that is empty or only spaces sends focus to
  // edtUser; a password with non-Western characters sends it to edtPassword.
  const struct {
    const char *user, *password, *message, *focus;
  } cases[] = {
      {"", "", "请输入用户名", "edtUser"},
      {"   ", "pw", "请输入用户名", "edtUser"},
      {"admin", "口令", "密码只能包含西文字符", "edtPassword"},
  };
  for (const auto &c : cases) {
    // A new recorder for each case, so the single box counted is this dialog's.
    TBoxRecorder boxes;
    TfrmCard dlg;
    ShowActive(&dlg);
    dlg.edtUser->setText(QString::fromUtf8(c.user));
    dlg.edtPassword->setText(QString::fromUtf8(c.password));
    // Focus is put on the name first, so finding it on the named field afterwards proves the
    // refusal moved it there.
    dlg.edtName->setFocus();
    QTest::mouseClick(dlg.btnOK, Qt::LeftButton);
    EXPECT_TRUE(dlg.isVisible()) << c.user;
    ASSERT_EQ(boxes.Shown.size(), 1) << c.user;
    EXPECT_EQ(boxes.Shown[0].Operation, TMsgRecord::ShowINfo);
    EXPECT_EQ(boxes.Shown[0].Text, QString::fromUtf8(c.message));
    EXPECT_EQ(QApplication::focusWidget(), dlg.findChild<QWidget *>(QLatin1String(c.focus))) << c.user;
  }
}

// A stored password that is not hex shows as an empty field, and StoreTo leaves the stored text as
// it was instead of writing the empty field back.
TEST(TfrmCard, UnreadableStoredPasswordShowsEmptyAndIsKept) {
  TDoc card = Json(R"({"title": "t", "user": "u", "password": "not hex"})");
  TfrmCard dlg;
  dlg.LoadFrom(*card);
  EXPECT_EQ(dlg.edtPassword->text(), QString());
  dlg.StoreTo(*card);
  EXPECT_EQ(card->ValueByName(QStringLiteral("password"), {}), QStringLiteral("not hex"));
}

TEST(TfrmCard, EnterIsOkAndEscIsCancel) {
  // Every widget that can hold focus is tried with both keys. edtUser is filled each time, because
  // a blank login would make Return be refused.
  for (const char *name : {"edtName", "edtDesc", "edtPassword", "edtUser", "btnCancel"}) {
    for (const bool enter : {true, false}) {
      TfrmCard dlg;
      dlg.show();
      dlg.edtUser->setText(QStringLiteral("u"));
      QTest::keyClick(Child<QWidget>(&dlg, name), enter ? Qt::Key_Return : Qt::Key_Escape);
      EXPECT_FALSE(dlg.isVisible()) << name;
      EXPECT_EQ(dlg.result(), enter ? QDialog::Accepted : QDialog::Rejected) << name;
    }
  }
}

TEST(TfrmCard, RoutineStoresOnOkOnly) {
  TDoc card = StoredCard();
  const QString before = card->Encode();
  // Types into the name, then cancels, so EditIDCard returns false and the card's encoded text is
  // unchanged.
  WhenModal([](QWidget *w) {
    QTest::keyClicks(Child<QLineEdit>(w, "edtName"), QStringLiteral("x"));
    QTest::mouseClick(Child<QPushButton>(w, "btnCancel"), Qt::LeftButton);
  });
  EXPECT_FALSE(EditIDCard(nullptr, card.get(), emEdit));
  EXPECT_EQ(card->Encode(), before);

  WhenModal([](QWidget *w) {
    EXPECT_EQ(w->windowTitle(), QStringLiteral("修改"));
    // The name is selected, so typing replaces it.
    QTest::keyClicks(Child<QLineEdit>(w, "edtName"), QStringLiteral("ops2"));
    QTest::keyClick(w, Qt::Key_Return);
  });
  // Return accepts. "ops2" replaced the selected "ops", and the key stays the card's own, unlike a
  // new card, which gets a fresh key.
  EXPECT_TRUE(EditIDCard(nullptr, card.get(), emEdit));
  EXPECT_EQ(card->ValueByName(QStringLiteral("title"), {}), QStringLiteral("ops2"));
  EXPECT_EQ(card->ValueByName(QStringLiteral("key"), {}), QStringLiteral("{00000000-0000-0000-0000-0000000000C1}"));
}

// ---------------------------------------------------------------- apply dialog

TEST(TfrmApply, ListsTheCardsAndNamesTheTarget) {
  TDoc doc = Json(DOC);
  TfrmApply dlg;
  dlg.LoadFrom(*At(*doc, "ID Cards"), *At(*doc, "Connections"));
  // The title names the target, here the root's title.
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Apply ID Card to 服务器"));
  ASSERT_EQ(dlg.cbbCard->count(), 2);
  EXPECT_EQ(dlg.cbbCard->itemText(0), QStringLiteral("ops"));
  EXPECT_EQ(dlg.cbbCard->itemText(1), QStringLiteral("dba"));
  EXPECT_EQ(dlg.cbbCard->currentIndex(), 0);
  // The box is editable, so a typed name that matches no card has to be handled; see
  // NoCardChosenChangesNothing.
  EXPECT_TRUE(dlg.cbbCard->isEditable());
  EXPECT_EQ(dlg.chkSubfolders->text(), QStringLiteral("应用到文件夹"));
  EXPECT_FALSE(dlg.chkSubfolders->isChecked());
  const QList<QWidget *> order = {dlg.cbbCard, dlg.chkSubfolders, dlg.btnCancel, dlg.btnOK};
  EXPECT_EQ(TabChain(&dlg, order), order);
}

TEST(TfrmApply, CopiesTheLoginOneLevelDeepAndOnlyIntoServersOrFolderEntries) {
  // Trace of the table: from the root without subfolders, only s1 and s4, its direct servers, get
  // "operator". With subfolders, the entries of folder f (s2 and the inner folder) also get it,
  // but s3 one level further does not. From f, its direct server s2 is written but the inner
  // folder is not, and with subfolders s3 is written too. The unknown kind keeps u7 in every case.
  const struct {
    bool toFolder, subfolders;
    // Users afterwards of s1, s2, the inner folder, s3, s4 and the entry of unknown kind.
    const char *users[6];
  } cases[] = {
      {false, false, {"operator", "u2", "<none>", "u3", "operator", "u7"}},
      {false, true, {"operator", "operator", "operator", "u3", "operator", "u7"}},
      {true, false, {"u1", "operator", "<none>", "u3", "u4", "u7"}},
      {true, true, {"u1", "operator", "<none>", "operator", "u4", "u7"}},
  };
  for (const auto &c : cases) {
    TDoc doc = Json(DOC);
    TQJson *root = At(*doc, "Connections.data");
    // Following DOC's layout, Items(1) of the root is folder f, and Items(1) of f's data is the
    // inner folder.
    TQJson *folder = root->Items(1);
    TQJson *inner = folder->ItemByName(QStringLiteral("data"))->Items(1);
    TQJson *target = c.toFolder ? folder : At(*doc, "Connections");
    TfrmApply dlg;
    dlg.LoadFrom(*At(*doc, "ID Cards"), *target);
    if (c.subfolders) ClickCheck(dlg.chkSubfolders);
    // StoreTo succeeds because the first card is selected by default.
    ASSERT_TRUE(dlg.StoreTo(*target));

    // Same order as the users column of the table.
    const TQJson *entries[] = {root->Items(0), folder->ItemByName(QStringLiteral("data"))->Items(0), inner,
                               inner->ItemByName(QStringLiteral("data"))->Items(0), root->Items(2), root->Items(3)};
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(UserOf(entries[i]), QString::fromUtf8(c.users[i])) << c.toFolder << c.subfolders << " entry " << i;
  }

  // Applied to the folder: all its servers, nothing else.
  TDoc doc = Json(DOC);
  TQJson *folder = At(*doc, "Connections.data")->Items(1);
  TfrmApply dlg;
  dlg.LoadFrom(*At(*doc, "ID Cards"), *folder);
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Apply ID Card to f"));
  // Picks the second card, dba, so its values differ from those the first card would write.
  ChooseRow(dlg.cbbCard, 1);
  ASSERT_TRUE(dlg.StoreTo(*folder));
  const TQJson *s2 = folder->ItemByName(QStringLiteral("data"))->Items(0);
  EXPECT_EQ(UserOf(s2), QStringLiteral("dbadmin"));
  // The stored cipher text is copied as it is, and an empty remark empties the server's.
  EXPECT_EQ(s2->ValueByName(QStringLiteral("password"), {}), QStringLiteral("6162"));
  // The "x" fallback shows that the description member is still there, only emptied.
  EXPECT_EQ(s2->ValueByName(QStringLiteral("description"), QStringLiteral("x")), QString());
  EXPECT_EQ(s2->ValueByName(QStringLiteral("title"), {}), QStringLiteral("s2"));
  // The target itself is not a server of its own.
  EXPECT_EQ(UserOf(folder), QStringLiteral("fu"));
  EXPECT_EQ(folder->ValueByName(QStringLiteral("description"), {}), QStringLiteral("folder"));
  // s1 lies outside the target folder and keeps its own login.
  EXPECT_EQ(UserOf(At(*doc, "Connections.data")->Items(0)), QStringLiteral("u1"));
}

TEST(TfrmApply, NoCardChosenChangesNothing) {
  const struct {
    // Cases: no cards at all, a typed name matching no card, one that differs only in case, and an
    // exact typed name. Only the last chooses a card and makes StoreTo return true.
    const char *cards, *typed, *chosen;
  } cases[] = {
      {R"({"type": 5, "data": []})", nullptr, nullptr},
      {DOC, "nobody", nullptr},
      {DOC, "OPS", nullptr},
      {DOC, "dba", "dbadmin"},
  };
  for (const auto &c : cases) {
    TDoc doc = Json(DOC);
    TDoc cards = Json(c.cards);
    // The empty card JSON is itself the list, while DOC holds the list under "ID Cards"; this
    // picks the list either way.
    const TQJson *list = cards->ItemByName(QStringLiteral("ID Cards")) ? At(*cards, "ID Cards") : cards.get();
    TQJson *root = At(*doc, "Connections");
    const QString before = root->Encode();
    TfrmApply dlg;
    dlg.LoadFrom(*list, *root);
    // The name is typed into the editable box, not picked as a row, so "OPS" shows that matching
    // is case-sensitive.
    if (c.typed) dlg.cbbCard->setEditText(QString::fromUtf8(c.typed));
    EXPECT_EQ(dlg.StoreTo(*root), c.chosen != nullptr) << c.typed;
    if (c.chosen) {
      EXPECT_EQ(UserOf(root->ItemByName(QStringLiteral("data"))->Items(0)), QString::fromUtf8(c.chosen));
    } else {
      // The whole encoded root is compared, so any write at all fails the case.
      EXPECT_EQ(root->Encode(), before) << c.typed;
    }
  }
}

TEST(TfrmApply, EnterIsOkAndEscIsCancel) {
  TDoc doc = Json(DOC);
  // Return on the editable box must still accept the dialog rather than add its text as an item.
  for (const char *name : {"cbbCard", "chkSubfolders", "btnCancel"}) {
    for (const bool enter : {true, false}) {
      TfrmApply dlg;
      dlg.LoadFrom(*At(*doc, "ID Cards"), *At(*doc, "Connections"));
      dlg.show();
      QTest::keyClick(Child<QWidget>(&dlg, name), enter ? Qt::Key_Return : Qt::Key_Escape);
      EXPECT_FALSE(dlg.isVisible()) << name;
      EXPECT_EQ(dlg.result(), enter ? QDialog::Accepted : QDialog::Rejected) << name;
      EXPECT_EQ(dlg.cbbCard->count(), 2) << "Enter must not add the typed text as a card";
    }
  }
}

TEST(TfrmApply, RoutineCopiesOnOkWithACardOnly) {
  TDoc doc = Json(DOC);
  TQJson *root = At(*doc, "Connections");
  const QString before = root->Encode();

  // Cancel: ApplyIDCard returns false and the root is unchanged.
  WhenModal([](QWidget *w) { QTest::mouseClick(Child<QPushButton>(w, "btnCancel"), Qt::LeftButton); });
  EXPECT_FALSE(ApplyIDCard(nullptr, At(*doc, "ID Cards"), root));
  EXPECT_EQ(root->Encode(), before);

  TDoc noCards = Json(R"({"type": 5, "data": []})");
  // OK with an empty card list still returns false and writes nothing.
  WhenModal([](QWidget *w) { QTest::mouseClick(Child<QPushButton>(w, "btnOK"), Qt::LeftButton); });
  EXPECT_FALSE(ApplyIDCard(nullptr, noCards.get(), root));
  EXPECT_EQ(root->Encode(), before);

  // Subfolders ticked and the keypad Enter pressed, so the first card goes to the root's servers
  // and one level into folder f.
  WhenModal([](QWidget *w) {
    ClickCheck(Child<QCheckBox>(w, "chkSubfolders"));
    QTest::keyClick(w, Qt::Key_Enter);
  });
  EXPECT_TRUE(ApplyIDCard(nullptr, At(*doc, "ID Cards"), root));
  EXPECT_EQ(UserOf(root->ItemByName(QStringLiteral("data"))->Items(0)), QStringLiteral("operator"));
  EXPECT_EQ(UserOf(At(*doc, "Connections.data")->Items(1)->ItemByName(QStringLiteral("data"))->Items(0)),
            QStringLiteral("operator"));
}
