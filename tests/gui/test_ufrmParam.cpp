/*
 * Tests for the TfrmParam settings dialog. Each test parses a JSON settings document with Json,
 * loads it into the dialog with LoadFrom, changes widgets through QTest key and mouse events or
 * direct calls, then writes back with StoreTo and checks the document's members, their order and
 * their encoded text. LoadFrom must run before StoreTo, because the widgets start from the
 * defaults the first test checks. The EditSettings tests register a WhenModal callback first,
 * because the modal dialog blocks until that callback closes it. Most later tables check one rule:
 * an absent member stays absent unless the user changes it.
 */
#include "ufrmParam.h"

#include "dlgsupport.h"
#include "guisupport.h"
#include "uAlertMail.h"
#include "uEncrypt.h"
#include "uRdpConst.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>

namespace {
// "PublicParam" as a first start writes it.
const char *const FRESH = R"({"diskdevices": false, "printers": false, "smardcards": false, "serialports": false,
  "serverconsol": false, "useadmin": false, "encryption": false})";

// Fixture with every key the dialog writes plus "smtp", which no widget shows; the round-trip test
// compares the whole encoding, so StoreTo must leave that extra member in place.
const char *const FULL = R"({"diskdevices": true, "printers": false, "smardcards": true, "serialports": false,
  "serverconsol": true, "useadmin": false, "encryption": true, "width": 1280, "height": 1024,
  "fullscreen": false, "fullscreenframe": false, "email": "ops@example.org", "intervaltime": 9, "retrytimes": 4,
  "smtp": "kept"})";

// Select-all, then Backspace, clears the field, so the typed keys replace the text instead of
// appending to it; an empty text leaves the field empty.
void Retype(QLineEdit *edt, const QString &text) {
  edt->selectAll();
  QTest::keyClick(edt, Qt::Key_Backspace);
  QTest::keyClicks(edt, text);
}
} // namespace

// A dialog with no LoadFrom call; its title differs from the one LoadFrom sets, which the next
// test checks.
TEST(TfrmParam, OpensWithItsPagesSizeListAndDefaults) {
  TfrmParam dlg;
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("参数设置"));
  const char *pages[] = {"连接", "本地设备", "加密", "Ping"};
  ASSERT_EQ(dlg.pgcntrl1->count(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(dlg.pgcntrl1->tabText(i), QString::fromUtf8(pages[i]));
  EXPECT_EQ(dlg.pgcntrl1->currentIndex(), 0);
  const char *sizes[] = {"640x480", "800x600", "1024x768", "1280x800", "1280x1024", "自定义尺寸"};
  ASSERT_EQ(dlg.cbbSize->count(), 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(dlg.cbbSize->itemText(i), QString::fromUtf8(sizes[i]));
  // Row 2 is "1024x768", matching the spin values 1024 and 768; the spin boxes stay disabled
  // because only the last, custom row unlocks them.
  EXPECT_EQ(dlg.cbbSize->currentIndex(), 2);
  EXPECT_EQ(dlg.spnWidth->value(), 1024);
  EXPECT_EQ(dlg.spnHeight->value(), 768);
  EXPECT_FALSE(dlg.spnWidth->isEnabled());
  EXPECT_FALSE(dlg.spnHeight->isEnabled());
  EXPECT_TRUE(dlg.btnOK->isDefault());
  // isVisible is true only once the window itself is shown, so the check on chkClipboard needs
  // show first.
  dlg.show();
  EXPECT_TRUE(dlg.chkClipboard->isVisible());

  const struct {
    const char *name, *text;
  } captions[] = {
      {"chkAdmin", "强制连接: admin方式"}, {"chkServerConsol", "强制连接: console方式"},
      {"chkFullScr", "全屏"},             {"rbFrame", "带框全屏"},
      {"rbNoFrame", "不带框全屏"},        {"chkDiskDevices", "本地磁盘"},
      {"chkPrinters", "打印机"},          {"chkSerialPorts", "端口"},
      {"chkSmartCards", "智能卡"},        {"chkEncryption", "加密保存数据"},
      {"btnOK", "确定"},                  {"btnCancel", "取消"},
  };
  // A caption is compared only when Child returns a button of that name.
  for (const auto &c : captions) {
    auto *w = Child<QAbstractButton>(&dlg, c.name);
    if (w) {
      EXPECT_EQ(w->text(), QString::fromUtf8(c.text)) << c.name;
    }
  }
  for (const char *name : {"edtEmail", "edtIntervalTime", "edtRetryTimes"}) Child<QLineEdit>(&dlg, name);
}

// FRESH has no size, mode, mail or monitor members, so every one of these widgets shows its
// default.
TEST(TfrmParam, FreshSettingsLoadTheDefaultsAndOkWritesAllFourteenKeys) {
  TDoc pp = Json(FRESH);
  TfrmParam dlg;
  dlg.LoadFrom(*pp);
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("全局参数设置"));
  EXPECT_EQ(dlg.spnWidth->value(), 1024);
  EXPECT_EQ(dlg.spnHeight->value(), 768);
  // As a session takes them: no full screen, and without a frame once it is chosen.
  EXPECT_FALSE(dlg.chkFullScr->isChecked());
  EXPECT_TRUE(dlg.rbNoFrame->isChecked());
  EXPECT_EQ(dlg.edtEmail->text(), QString());
  // With no stored value, interval shows 5 and retries show 3; the monitor test below falls back
  // to the same pair.
  EXPECT_EQ(dlg.edtIntervalTime->text(), QStringLiteral("5"));
  EXPECT_EQ(dlg.edtRetryTimes->text(), QStringLiteral("3"));

  dlg.show();
  // The click only accepts the dialog; the document is written by the StoreTo call that follows.
  QTest::mouseClick(dlg.btnOK, Qt::LeftButton);
  ASSERT_EQ(dlg.result(), QDialog::Accepted);
  dlg.StoreTo(*pp);
  // FRESH's seven members keep their places, and StoreTo appends the seven it adds in its own
  // order, 14 in all.
  EXPECT_EQ(MemberNames(*pp), Split("diskdevices printers smardcards serialports serverconsol useadmin encryption "
                                    "width height fullscreen fullscreenframe email intervaltime retrytimes"));
  // Encode(false) gives the compact text with no spaces, so this compares exact member values and
  // order.
  EXPECT_EQ(pp->Encode(false), QStringLiteral(
      R"({"diskdevices":false,"printers":false,"smardcards":false,"serialports":false,"serverconsol":false,)"
      R"("useadmin":false,"encryption":false,"width":1024,"height":768,"fullscreen":false,"fullscreenframe":false,)"
      R"("email":"","intervaltime":5,"retrytimes":3})"));
}

// The dialog shows the size and display mode a session without a size of its own
// takes from the settings, whatever they lack, so that confirming it unchanged
// leaves every session as it was.
TEST(TfrmParam, ShowsWhatASessionTakesAndOkKeepsIt) {
  // Cases cover missing members, zero and negative sizes, and full-screen flags set alone or
  // together, next to both fixtures.
  const char *const settings[] = {
      FRESH,
      "{}",
      R"({"width": 0, "height": 0})",
      R"({"width": 1280, "height": 0, "fullscreen": true})",
      R"({"width": -5, "height": 600, "fullscreenframe": true})",
      R"({"width": 1280, "height": 800, "fullscreen": true, "fullscreenframe": false})",
      FULL,
  };
  // A session whose own width and height are 0, so ChooseSessionSize must take its size from the
  // global settings.
  TDoc server = Json(R"({"type": 2, "server": "10.0.0.1", "width": 0, "height": 0})");
  for (const char *text : settings) {
    SCOPED_TRACE(text);
    TDoc pp = Json(text);
    const TSessionSize before = ChooseSessionSize(*server, pp.get());
    // Whatever the settings lack, the chosen size must equal GlobalSessionSize and be positive;
    // for example width -5 with height 600 still yields a positive width.
    EXPECT_EQ(QSize(before.Width, before.Height), GlobalSessionSize(pp.get()));
    EXPECT_GT(before.Width, 0);
    EXPECT_GT(before.Height, 0);
    TfrmParam dlg;
    dlg.LoadFrom(*pp);
    EXPECT_EQ(dlg.spnWidth->value(), before.Width);
    EXPECT_EQ(dlg.spnHeight->value(), before.Height);
    EXPECT_EQ(dlg.chkFullScr->isChecked(), before.FullScreen);
    EXPECT_EQ(dlg.rbFrame->isChecked(), before.FullScreenFrame);
    // StoreTo may write size members that were missing, yet the size and mode a session then
    // chooses must match what it chose before.
    dlg.StoreTo(*pp);
    const TSessionSize after = ChooseSessionSize(*server, pp.get());
    EXPECT_EQ(QSize(after.Width, after.Height), QSize(before.Width, before.Height));
    EXPECT_EQ(after.FullScreen, before.FullScreen);
    EXPECT_EQ(after.FullScreenFrame, before.FullScreenFrame);
  }
}

// Even from an empty document, StoreTo writes the same 14 keys in the same order as from FRESH, so
// the order comes from StoreTo, not from the loaded document.
TEST(TfrmParam, EmptySettingsAreWrittenInTheStoreOrder) {
  TDoc pp = Json("{}");
  TfrmParam dlg;
  dlg.LoadFrom(*pp);
  dlg.StoreTo(*pp);
  EXPECT_EQ(MemberNames(*pp), Split("diskdevices printers smardcards serialports serverconsol useadmin encryption "
                                    "width height fullscreen fullscreenframe email intervaltime retrytimes"));
}

TEST(TfrmParam, StoredValuesLoadAndComeBackUnchanged) {
  TDoc pp = Json(FULL);
  // The default Encode form is compared with the text after StoreTo; any member changed, added or
  // moved would fail the test.
  const QString before = pp->Encode();
  TfrmParam dlg;
  dlg.LoadFrom(*pp);
  EXPECT_TRUE(dlg.chkDiskDevices->isChecked());
  EXPECT_FALSE(dlg.chkPrinters->isChecked());
  EXPECT_TRUE(dlg.chkSmartCards->isChecked());
  EXPECT_TRUE(dlg.chkServerConsol->isChecked());
  EXPECT_FALSE(dlg.chkAdmin->isChecked());
  EXPECT_TRUE(dlg.chkEncryption->isChecked());
  EXPECT_FALSE(dlg.chkFullScr->isChecked());
  EXPECT_TRUE(dlg.rbNoFrame->isChecked());
  EXPECT_EQ(dlg.edtEmail->text(), QStringLiteral("ops@example.org"));
  EXPECT_EQ(dlg.edtIntervalTime->text(), QStringLiteral("9"));
  EXPECT_EQ(dlg.edtRetryTimes->text(), QStringLiteral("4"));
  // The size list is not set from the stored size.
  EXPECT_EQ(dlg.cbbSize->currentIndex(), 2);
  // The spin boxes show the stored 1280x1024 even though the list stays on row 2, and they stay
  // locked.
  EXPECT_EQ(dlg.spnWidth->value(), 1280);
  EXPECT_EQ(dlg.spnHeight->value(), 1024);
  EXPECT_FALSE(dlg.spnWidth->isEnabled());
  dlg.StoreTo(*pp);
  EXPECT_EQ(pp->Encode(), before);
}

// The rows are visited in an order that shows the custom row 5 keeps whatever size was last set:
// after row 1 it keeps 800x600, and after row 2 it keeps 1024x768.
TEST(TfrmParam, SizeListSetsOrUnlocksTheSpinBoxes) {
  const struct {
    int row, width, height;
    bool enabled;
  } cases[] = {
      {0, 640, 480, false},   {1, 800, 600, false}, {5, 800, 600, true},    {3, 1280, 800, false},
      {4, 1280, 1024, false}, {2, 1024, 768, false}, {5, 1024, 768, true},
  };
  TfrmParam dlg;
  for (const auto &c : cases) {
    ChooseRow(dlg.cbbSize, c.row);
    EXPECT_EQ(dlg.cbbSize->currentIndex(), c.row);
    EXPECT_EQ(dlg.spnWidth->value(), c.width) << c.row;
    EXPECT_EQ(dlg.spnHeight->value(), c.height) << c.row;
    EXPECT_EQ(dlg.spnWidth->isEnabled(), c.enabled) << c.row;
    EXPECT_EQ(dlg.spnHeight->isEnabled(), c.enabled) << c.row;
  }
  // Typed into the unlocked spin boxes, a custom size is what gets stored.
  QTest::keyClick(dlg.spnWidth, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(dlg.spnWidth, QStringLiteral("1366"));
  QTest::keyClick(dlg.spnHeight, Qt::Key_A, Qt::ControlModifier);
  // The expected -1 shows that the spin box range reaches below zero and that StoreTo writes the
  // value as it stands.
  QTest::keyClicks(dlg.spnHeight, QStringLiteral("-1"));
  TDoc pp = Json("{}");
  dlg.StoreTo(*pp);
  EXPECT_EQ(pp->IntByName(QStringLiteral("width"), 0), 1366);
  EXPECT_EQ(pp->IntByName(QStringLiteral("height"), 0), -1);
}

// Integers, including 0 and -2, are stored as typed; "abc", "" and "1.5" do not parse as integers
// and fall back to 5 and 3, not to FULL's stored 9 and 4.
TEST(TfrmParam, MonitorNumbersFallBackOnlyWhenTheyAreNoNumber) {
  const struct {
    const char *typed;
    int interval, retries;
  } cases[] = {
      {"abc", 5, 3}, {"-2", -2, -2}, {"0", 0, 0}, {"", 5, 3}, {"12", 12, 12}, {"1.5", 5, 3},
  };
  for (const auto &c : cases) {
    TDoc pp = Json(FULL);
    TfrmParam dlg;
    dlg.LoadFrom(*pp);
    Retype(dlg.edtIntervalTime, QString::fromUtf8(c.typed));
    Retype(dlg.edtRetryTimes, QString::fromUtf8(c.typed));
    dlg.StoreTo(*pp);
    // The fallback 99 passed to IntByName would surface as a failure if StoreTo dropped the
    // member.
    EXPECT_EQ(pp->IntByName(QStringLiteral("intervaltime"), 99), c.interval) << c.typed;
    EXPECT_EQ(pp->IntByName(QStringLiteral("retrytimes"), 99), c.retries) << c.typed;
  }
}

// Focus is put on an edit, the combo box, a spin box, a check box, a radio button and even
// btnCancel; Return must accept and Escape must reject in every case.
TEST(TfrmParam, EnterConfirmsAndEscCancelsWhereverTheFocusIs) {
  for (const char *name : {"edtEmail", "edtIntervalTime", "cbbSize", "spnWidth", "chkAdmin", "rbNoFrame", "btnCancel"}) {
    for (const bool enter : {true, false}) {
      TfrmParam dlg;
      dlg.show();
      // The key goes straight to the named child, so that widget's own key handling runs before
      // the dialog's.
      QTest::keyClick(Child<QWidget>(&dlg, name), enter ? Qt::Key_Return : Qt::Key_Escape);
      EXPECT_FALSE(dlg.isVisible()) << name;
      EXPECT_EQ(dlg.result(), enter ? QDialog::Accepted : QDialog::Rejected) << name;
    }
  }
}

// WhenModal must be registered before EditSettings, since EditSettings blocks while the dialog is
// open.
TEST(TfrmParam, RoutineWritesOnConfirmationOnly) {
  TDoc pp = Json(FRESH);
  const QString before = pp->Encode();
  WhenModal([](QWidget *w) {
    // A ticked box followed by Escape: EditSettings returns false and the document's encoding is
    // unchanged.
    ClickCheck(Child<QCheckBox>(w, "chkEncryption"));
    QTest::keyClick(w, Qt::Key_Escape);
  });
  EXPECT_FALSE(EditSettings(nullptr, pp.get()));
  EXPECT_EQ(pp->Encode(), before);

  WhenModal([](QWidget *w) {
    EXPECT_EQ(w->windowTitle(), QStringLiteral("全局参数设置"));
    QTest::keyClicks(Child<QLineEdit>(w, "edtEmail"), QStringLiteral("a@b.c"));
    QTest::keyClick(Child<QLineEdit>(w, "edtEmail"), Qt::Key_Return);
  });
  // Return in the mail field confirms; the count of 14 is FRESH's seven members plus the seven
  // StoreTo adds, so the other optional members stay absent.
  EXPECT_TRUE(EditSettings(nullptr, pp.get()));
  EXPECT_EQ(pp->ValueByName(QStringLiteral("email"), {}), QStringLiteral("a@b.c"));
  EXPECT_EQ(pp->Count(), 14);
}

// Each mail account field must sit on the tsPing page and have a QLabel on that page whose buddy
// is the field and whose text matches.
TEST(TfrmParam, AlertAccountFieldsLoadAndStoreThroughPublicParam) {
  TfrmParam dlg;
  const struct {
    QLineEdit *edit;
    const char *label;
  } fields[] = {
      {dlg.edtSmtpHost, "发信服务器"}, {dlg.edtSmtpPort, "端口"},         {dlg.edtSmtpUser, "用户名"},
      {dlg.edtSmtpPassword, "密码"},  {dlg.edtSmtpSender, "发件人地址"},
  };
  for (const auto &f : fields) {
    EXPECT_TRUE(dlg.tsPing->isAncestorOf(f.edit)) << f.label;
    bool labelled = false;
    for (const QLabel *l : dlg.tsPing->findChildren<QLabel *>())
      labelled = labelled || (l->buddy() == f.edit && l->text() == QString::fromUtf8(f.label));
    EXPECT_TRUE(labelled) << f.label;
  }
  EXPECT_EQ(dlg.edtSmtpPassword->echoMode(), QLineEdit::Password);

  // Stored account: shown deciphered, written back unchanged.
  TDoc pp = Json(FULL);
  TAlertAccount stored{QStringLiteral("mail.example.org"), 587, QStringLiteral("alert"), QStringLiteral("s3cret"),
                       QStringLiteral("fleet@example.org")};
  // TAlertAccount writes its own members, with the password enciphered, before the dialog loads
  // them.
  stored.StoreTo(pp.get());
  const QString before = pp->Encode();
  dlg.LoadFrom(*pp);
  EXPECT_EQ(dlg.edtSmtpHost->text(), QStringLiteral("mail.example.org"));
  EXPECT_EQ(dlg.edtSmtpPort->text(), QStringLiteral("587"));
  EXPECT_EQ(dlg.edtSmtpUser->text(), QStringLiteral("alert"));
  EXPECT_EQ(dlg.edtSmtpPassword->text(), QStringLiteral("s3cret"));
  EXPECT_EQ(dlg.edtSmtpSender->text(), QStringLiteral("fleet@example.org"));
  dlg.StoreTo(*pp);
  // After a load and store with no edits, the encoding matches byte for byte, so the stored cipher
  // is written back as it was.
  EXPECT_EQ(pp->Encode(), before);

  // Typed in: the password goes enciphered; a port that is no port becomes 25.
  const struct {
    const char *port;
    int stored;
  } ports[] = {{"2525", 2525}, {"abc", 25}, {"0", 25}, {"70000", 25}, {"", 25}};
  for (const auto &p : ports) {
    TDoc fresh = Json(FRESH);
    TfrmParam typed;
    typed.LoadFrom(*fresh);
    Retype(typed.edtSmtpHost, QStringLiteral("127.0.0.1"));
    Retype(typed.edtSmtpPort, QString::fromUtf8(p.port));
    Retype(typed.edtSmtpUser, QStringLiteral("ops"));
    Retype(typed.edtSmtpPassword, QStringLiteral("pa55"));
    Retype(typed.edtSmtpSender, QStringLiteral("ops@example.org"));
    typed.StoreTo(*fresh);
    EXPECT_EQ(fresh->IntByName(PARAM_SMTP_PORT, 0), p.stored) << p.port;
    const QString cipher = fresh->ValueByName(PARAM_SMTP_PASSWORD, {});
    // The stored password must differ from the typed text and must decipher back to it.
    EXPECT_NE(cipher, QStringLiteral("pa55"));
    EXPECT_EQ(DecryptPwd(cipher), QStringLiteral("pa55"));
    // FromParams reads the whole account back, with the password deciphered, equal to what was
    // typed.
    EXPECT_EQ(TAlertAccount::FromParams(fresh.get()),
              (TAlertAccount{QStringLiteral("127.0.0.1"), p.stored, QStringLiteral("ops"), QStringLiteral("pa55"),
                             QStringLiteral("ops@example.org")}));
  }
}

TEST(TfrmParam, AlertPasswordTheCipherCannotKeepIsRefused) {
  // TBoxRecorder records the message boxes the dialog raises, so the test can read their text.
  TBoxRecorder boxes;
  TDoc pp = Json(FRESH);
  TfrmParam dlg;
  dlg.LoadFrom(*pp);
  dlg.show();
  // Typed through the input method: key clicks carry Latin-1 only.
  dlg.edtSmtpPassword->selectAll();
  dlg.edtSmtpPassword->insert(QStringLiteral("密码"));
  QTest::mouseClick(dlg.btnOK, Qt::LeftButton);
  // The dialog stays open after OK, with exactly one message box, and the page switches to tsPing
  // where the password field lives.
  EXPECT_TRUE(dlg.isVisible());
  ASSERT_EQ(boxes.Shown.size(), 1);
  EXPECT_EQ(boxes.Shown[0].Text, QStringLiteral("密码只能包含西文字符"));
  EXPECT_EQ(dlg.pgcntrl1->currentWidget(), dlg.tsPing);

  // After the password is retyped in Latin-1, the same OK click closes and accepts the dialog.
  Retype(dlg.edtSmtpPassword, QStringLiteral("latin-1 only"));
  QTest::mouseClick(dlg.btnOK, Qt::LeftButton);
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
}

TEST(TfrmParam, AlertPasswordThatDoesNotDecipherIsKeptUnlessRetyped) {
  TDoc pp = Json(FULL);
  // An account with a host and user is stored, then its password member is overwritten with "zz",
  // which the dialog cannot decipher.
  TAlertAccount{QStringLiteral("mail.example.org"), 25, QStringLiteral("alert"), {}, {}}.StoreTo(pp.get());
  pp->ForcePath(PARAM_SMTP_PASSWORD)->SetAsString(QStringLiteral("zz"));
  for (const bool retype : {false, true}) {
    TfrmParam dlg;
    dlg.LoadFrom(*pp);
    // A password that does not decipher is shown as an empty field.
    EXPECT_EQ(dlg.edtSmtpPassword->text(), QString());
    if (retype) Retype(dlg.edtSmtpPassword, QStringLiteral("new"));
    // A separate target document also holds "zz", so a kept value must come from leaving that
    // member alone rather than from the edit.
    TDoc out = Json(FULL);
    out->ForcePath(PARAM_SMTP_PASSWORD)->SetAsString(QStringLiteral("zz"));
    dlg.StoreTo(*out);
    // Retyped, the password is stored as EncryptPwd of the new text; the equality holds only
    // because the same text enciphers to the same result both times.
    EXPECT_EQ(out->ValueByName(PARAM_SMTP_PASSWORD, {}), retype ? EncryptPwd(QStringLiteral("new")) : QStringLiteral("zz"));
  }
}

// "允许无加密登录" on the "Ping" page: off unless stored, and once ticked it is
// stored with the alert account.
TEST(TfrmParam, PlainLoginIsOffUnlessStoredOrTicked) {
  // Trace the last row: no flag is stored, but a mail host and user are, so the unticked box is
  // still written as false.
  const struct {
    const char *settings;
    bool shown, toggle;
    const char *stored;  // null: no "smtpplainlogin" member afterwards
  } cases[] = {
      {"{}", false, false, nullptr},
      {"{}", false, true, "true"},
      {R"({"smtpplainlogin": true})", true, false, "true"},
      {R"({"smtpplainlogin": true})", true, true, "false"},
      {R"({"smtphost": "mail.example.org", "smtpuser": "alert"})", false, false, "false"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.settings) + (c.toggle ? " toggled" : ""));
    TDoc pp = Json(c.settings);
    TfrmParam dlg;
    EXPECT_TRUE(dlg.tsPing->isAncestorOf(dlg.chkSmtpPlainLogin));
    EXPECT_EQ(dlg.chkSmtpPlainLogin->text(), QStringLiteral("允许无加密登录"));
    dlg.LoadFrom(*pp);
    EXPECT_EQ(dlg.chkSmtpPlainLogin->isChecked(), c.shown);
    // click() toggles the box the way a user does and emits its signals.
    if (c.toggle) dlg.chkSmtpPlainLogin->click();
    dlg.StoreTo(*pp);
    const TQJson *member = pp->ItemByName(PARAM_SMTP_PLAIN_LOGIN);
    if (!c.stored) {
      EXPECT_EQ(member, nullptr);
    } else {
      ASSERT_NE(member, nullptr);
      EXPECT_EQ(member->Encode(false), QString::fromLatin1(c.stored));
    }
  }
}

// Leading and trailing spaces are trimmed before the address is stored; a cleared field stores an
// empty string instead of dropping the member.
TEST(TfrmParam, StartHostIsWrittenOnceItHasBeenNamed) {
  const struct {
    const char *settings;
    const char *typed; // null: left as loaded
    const char *shown;
    const char *stored; // null: no "starthost" member afterwards
  } cases[] = {
      {"{}", nullptr, "", nullptr},
      {"{}", "  http://127.0.0.1:8080/ ", "", "http://127.0.0.1:8080/"},
      {R"({"starthost": "https://start.example.org"})", nullptr, "https://start.example.org", "https://start.example.org"},
      // Cleared: the built-in pages again, and the member says so.
      {R"({"starthost": "https://start.example.org"})", "", "https://start.example.org", ""},
  };
  for (const auto &c : cases) {
    TDoc pp = Json(c.settings);
    TfrmParam dlg;
    // The placeholder shows the default address when the field is empty.
    EXPECT_EQ(dlg.edtStartHost->placeholderText(), QStringLiteral("deskfleet://start"));
    dlg.LoadFrom(*pp);
    EXPECT_EQ(dlg.edtStartHost->text(), QString::fromUtf8(c.shown)) << c.settings;
    if (c.typed) Retype(dlg.edtStartHost, QString::fromUtf8(c.typed));
    dlg.StoreTo(*pp);
    const TQJson *member = pp->ItemByName(QStringLiteral("starthost"));
    if (!c.stored) {
      EXPECT_EQ(member, nullptr) << c.settings;
    } else {
      ASSERT_NE(member, nullptr) << c.settings;
      EXPECT_EQ(member->AsString(), QString::fromUtf8(c.stored)) << c.settings;
    }
  }
}

// "远程桌面随窗口调整大小" stands for "autoresize", ticked when missing; settings
// that never had the member get it only once it is turned off.
TEST(TfrmParam, AutoResizeIsOnUnlessStoredOff) {
  // From "{}", one click turns the box off and stores false; a stored false, clicked, stores true.
  const struct {
    const char *settings;
    bool click;
    bool shown;
    const char *stored; // null: no "autoresize" member afterwards
  } cases[] = {
      {"{}", false, true, nullptr},
      {"{}", true, true, "false"},
      {R"({"autoresize": false})", false, false, "false"},
      {R"({"autoresize": false})", true, false, "true"},
      {R"({"autoresize": true})", false, true, "true"},
  };
  for (const auto &c : cases) {
    TDoc pp = Json(c.settings);
    TfrmParam dlg;
    dlg.LoadFrom(*pp);
    EXPECT_EQ(dlg.chkAutoResize->text(), QStringLiteral("远程桌面随窗口调整大小"));
    EXPECT_EQ(dlg.chkAutoResize->isChecked(), c.shown) << c.settings;
    if (c.click) dlg.chkAutoResize->click();
    dlg.StoreTo(*pp);
    const TQJson *member = pp->ItemByName(QStringLiteral("autoresize"));
    if (!c.stored) {
      EXPECT_EQ(member, nullptr) << c.settings;
    } else {
      ASSERT_NE(member, nullptr) << c.settings;
      EXPECT_EQ(member->Encode(false), QString::fromLatin1(c.stored)) << c.settings;
    }
  }
}

// "Clipboard" stands for "clipboard", ticked when missing; settings that never had
// the member get it only once it is turned off.
TEST(TfrmParam, ClipboardIsOnUnlessStoredOff) {
  // The table follows the autoresize rules: a missing member shows ticked, and stored values load
  // and store as they are.
  const struct {
    const char *settings;
    bool click;
    bool shown;
    const char *stored; // null: no "clipboard" member afterwards
  } cases[] = {
      {"{}", false, true, nullptr},
      {"{}", true, true, "false"},
      {R"({"clipboard": false})", false, false, "false"},
      {R"({"clipboard": false})", true, false, "true"},
      {R"({"clipboard": true})", false, true, "true"},
  };
  for (const auto &c : cases) {
    TDoc pp = Json(c.settings);
    TfrmParam dlg;
    dlg.LoadFrom(*pp);
    EXPECT_EQ(dlg.chkClipboard->isChecked(), c.shown) << c.settings;
    if (c.click) dlg.chkClipboard->click();
    dlg.StoreTo(*pp);
    const TQJson *member = pp->ItemByName(QStringLiteral("clipboard"));
    if (!c.stored) {
      EXPECT_EQ(member, nullptr) << c.settings;
    } else {
      ASSERT_NE(member, nullptr) << c.settings;
      EXPECT_EQ(member->Encode(false), QString::fromLatin1(c.stored)) << c.settings;
    }
  }
}

// "reconnecttries" shows 20 when missing and is written once it differs or was there.
TEST(TfrmParam, ReconnectTriesDefaultToTwenty) {
  // From "{}", typing 0 differs from 20 and is stored; a stored 5 set to 20 is written as 20
  // because the member already existed.
  const struct {
    const char *settings;
    int typed; // -1: left as loaded
    int shown;
    const char *stored; // null: no member afterwards
  } cases[] = {
      {"{}", -1, 20, nullptr},
      {"{}", 0, 20, "0"},
      {R"({"reconnecttries": 5})", -1, 5, "5"},
      {R"({"reconnecttries": 5})", 20, 5, "20"},
  };
  for (const auto &c : cases) {
    TDoc pp = Json(c.settings);
    TfrmParam dlg;
    dlg.LoadFrom(*pp);
    EXPECT_EQ(dlg.spnReconnectTries->value(), c.shown) << c.settings;
    // setValue changes the value without key events; -1 in the table means the spin box is left as
    // loaded.
    if (c.typed >= 0) dlg.spnReconnectTries->setValue(c.typed);
    dlg.StoreTo(*pp);
    const TQJson *member = pp->ItemByName(QStringLiteral("reconnecttries"));
    if (!c.stored) {
      EXPECT_EQ(member, nullptr) << c.settings;
    } else {
      ASSERT_NE(member, nullptr) << c.settings;
      EXPECT_EQ(member->Encode(false), QString::fromLatin1(c.stored)) << c.settings;
    }
  }
}

// "远程音频" stands for "audio": 0 played here (also when missing), 1 left on the
// remote computer, 2 not played; written once it differs from 0 or was there.
TEST(TfrmParam, RemoteAudioChoice) {
  // A stored 9 lies past the three rows; it shows as row 2, which StoreTo then writes.
  const struct {
    const char *settings;
    int chosen; // -1: left as loaded
    int shown;
    const char *stored; // null: no member afterwards
  } cases[] = {
      {"{}", -1, 0, nullptr},
      {"{}", 1, 0, "1"},
      {"{}", 2, 0, "2"},
      {R"({"audio": 2})", -1, 2, "2"},
      {R"({"audio": 2})", 0, 2, "0"},
      {R"({"audio": 9})", -1, 2, "2"},
  };
  for (const auto &c : cases) {
    TDoc pp = Json(c.settings);
    TfrmParam dlg;
    // The three rows exist before LoadFrom; only the first one's text is checked.
    ASSERT_EQ(dlg.cbbAudio->count(), 3);
    EXPECT_EQ(dlg.cbbAudio->itemText(0), QStringLiteral("在此计算机上播放"));
    dlg.LoadFrom(*pp);
    EXPECT_EQ(dlg.cbbAudio->currentIndex(), c.shown) << c.settings;
    if (c.chosen >= 0) ChooseRow(dlg.cbbAudio, c.chosen);
    dlg.StoreTo(*pp);
    const TQJson *member = pp->ItemByName(QStringLiteral("audio"));
    if (!c.stored) {
      EXPECT_EQ(member, nullptr) << c.settings;
    } else {
      ASSERT_NE(member, nullptr) << c.settings;
      EXPECT_EQ(member->Encode(false), QString::fromLatin1(c.stored)) << c.settings;
    }
  }
}

// A TParamTeam passed to EditSettings fills the team server field and the passphrase label; only
// OK writes the trimmed text back to Connection.
TEST(TfrmParam, TeamServerShowsWhereThePassphraseIsAndComesBackOnOkOnly) {
  struct TCase {
    bool Ok;
    const char *Typed;
    const char *Expected;
  };
  const TCase cases[] = {{true, " host=db dbname=team ", "host=db dbname=team"},
                         {true, "", ""},
                         {false, "host=other", "host=old"}};
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Typed);
    TDoc pp = Json(FRESH);
    // The connection and label text are preset, so the callback can check that the dialog shows
    // them on opening.
    TParamTeam team{QStringLiteral("host=old"), QStringLiteral("每次启动时询问团队口令。")};
    WhenModal([&c](QWidget *w) {
      EXPECT_EQ(Child<QLineEdit>(w, "edtTeamServer")->text(), QStringLiteral("host=old"));
      EXPECT_EQ(Child<QLabel>(w, "lblTeamKey")->text(), QStringLiteral("每次启动时询问团队口令。"));
      // setText replaces the field in one step; Return or Escape on the field then decides whether
      // Connection changes.
      Child<QLineEdit>(w, "edtTeamServer")->setText(QString::fromUtf8(c.Typed));
      QTest::keyClick(Child<QLineEdit>(w, "edtTeamServer"), c.Ok ? Qt::Key_Return : Qt::Key_Escape);
    });
    EXPECT_EQ(EditSettings(nullptr, pp.get(), &team), c.Ok);
    // On Escape, Connection keeps "host=old"; on OK, " host=db dbname=team " comes back trimmed,
    // and an empty entry comes back as an empty string.
    EXPECT_EQ(team.Connection, QString::fromUtf8(c.Expected));
  }
}
