// The English interface: the language setting read at start, the translation it
// installs, and what the main window, its menus, the connection editor, the
// settings dialog, the monitor window and the end-of-session box then show.
#include "uLanguage.h"

#include "guisupport.h"
#include "testsupport.h"
#include "uEncrypt.h"
#include "uQJson.h"
#include "uRdpConst.h"
#include "uRdpControl.h"
#include "uRdpRules.h"
#include "uRdpSession.h"
#include "uSvrStore.h"
#include "ufrmClient.h"
#include "ufrmEdit.h"
#include "ufrmMain.h"
#include "ufrmParam.h"
#include "ufrmPing.h"
#include "ufrmWeb.h"
#include "uStartPages.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QTextBrowser>
#include <QToolButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Matches any character of the CJK punctuation block, the CJK ideograph blocks from extension A
// through the unified range, or the full-width forms, so one untranslated Chinese character or
// full-width mark in an English text is enough to fail.
const QRegularExpression CJK(QStringLiteral("[\\x{3000}-\\x{303F}\\x{3400}-\\x{9FFF}\\x{FF00}-\\x{FFEF}]"));

// publicParam goes in as raw JSON text, not quoted, so callers pass an object literal; the file
// starts with a UTF-8 byte order mark, so the readers are checked on a file that has one.
void WriteDb(const TTestFolder &folder, const QString &publicParam) {
  folder.Write(DB_FILE_NAME, "\xEF\xBB\xBF" + QStringLiteral("{\"PublicParam\": %1}").arg(publicParam).toUtf8());
}

// Every text a user can read in the widget and its children: captions, hints, tab
// and list entries, headers, actions and the menus they open.
QStringList VisibleTexts(QWidget *root) {
  // Texts are gathered widget by widget first and action by action at the end; empty ones are
  // dropped before returning.
  QStringList out;
  QList<QWidget *> widgets = root->findChildren<QWidget *>();
  widgets.prepend(root);
  // Holds every object already queued, so a menu reached through several actions, or one already
  // found as a child, is walked only once.
  QSet<QObject *> seen(widgets.begin(), widgets.end());
  QList<QAction *> actions = root->findChildren<QAction *>();
  // A lambda cannot name itself, so it takes itself as the last argument to recurse; each item
  // gives the text and tool tip of every column, then its children depth first.
  auto addItem = [&out](QTreeWidgetItem *item, int columns, auto &&self) -> void {
    for (int c = 0; c < columns; ++c) out << item->text(c) << item->toolTip(c);
    for (int i = 0; i < item->childCount(); ++i) self(item->child(i), columns, self);
  };
  // Indexed on purpose: menus are appended to widgets inside the loop, and each appended menu must
  // be walked too, which a range loop over a growing list would not allow.
  for (qsizetype n = 0; n < widgets.size(); ++n) {
    QWidget *w = widgets[n];
    out << w->windowTitle() << w->toolTip() << w->statusTip() << w->whatsThis();
    if (auto *b = qobject_cast<QAbstractButton *>(w)) out << b->text();
    if (auto *l = qobject_cast<QLabel *>(w)) out << l->text();
    if (auto *e = qobject_cast<QLineEdit *>(w)) out << e->placeholderText();
    if (auto *g = qobject_cast<QGroupBox *>(w)) out << g->title();
    if (auto *m = qobject_cast<QMenu *>(w)) out << m->title();
    if (auto *t = qobject_cast<QTabWidget *>(w))
      for (int i = 0; i < t->count(); ++i) out << t->tabText(i) << t->tabToolTip(i);
    if (auto *c = qobject_cast<QComboBox *>(w))
      for (int i = 0; i < c->count(); ++i) out << c->itemText(i);
    if (auto *tree = qobject_cast<QTreeWidget *>(w)) {
      // The header item holds the column captions, which are shown texts as well.
      addItem(tree->headerItem(), tree->columnCount(), addItem);
      for (int i = 0; i < tree->topLevelItemCount(); ++i) addItem(tree->topLevelItem(i), tree->columnCount(), addItem);
    }
    // The same action can be collected more than once; that only repeats its texts, which changes
    // no check.
    actions << w->actions();
    // Menus that belong to no widget of the window still open from its actions.
    for (QAction *a : w->actions())
      if (a->menu() && !seen.contains(a->menu())) {
        seen.insert(a->menu());
        // Appended menus are visited by later turns of this loop, so their titles, actions and
        // submenus are read the same way.
        widgets << a->menu();
      }
  }
  for (QAction *a : actions) out << a->text() << a->toolTip() << a->statusTip();
  // Captions that were never set come back empty; dropping them keeps the list to texts a user can
  // actually read.
  out.removeAll(QString());
  return out;
}

void ExpectNoCjk(QWidget *root) {
  for (const QString &text : VisibleTexts(root))
    EXPECT_FALSE(CJK.match(text).hasMatch()) << root->metaObject()->className() << ": " << text.toStdString();
}

// A widget's text by its object name, whatever kind of widget or action it is.
QString TextOf(QObject *root, const char *name) {
  QObject *o = root->findChild<QObject *>(QLatin1String(name));
  // A missing object yields a marker naming it rather than an empty string, so an expectation
  // fails with the name shown instead of matching an empty text by chance.
  if (!o) return QStringLiteral("<no %1>").arg(QLatin1String(name));
  // QAction is not a widget, so it is checked first; the specific widget kinds come before the
  // generic window title, which is only the fallback.
  if (auto *a = qobject_cast<QAction *>(o)) return a->text();
  if (auto *b = qobject_cast<QAbstractButton *>(o)) return b->text();
  if (auto *l = qobject_cast<QLabel *>(o)) return l->text();
  if (auto *e = qobject_cast<QLineEdit *>(o)) return e->placeholderText();
  if (auto *g = qobject_cast<QGroupBox *>(o)) return g->title();
  if (auto *w = qobject_cast<QWidget *>(o)) return w->windowTitle();
  return {};
}

struct TExpected {
  const char *Name;
  const char *Text;
};

// Each case is reported with its object name, so one wrong caption does not hide the others.
void ExpectTexts(QObject *root, std::initializer_list<TExpected> cases) {
  for (const TExpected &c : cases) EXPECT_EQ(TextOf(root, c.Name), QString::fromUtf8(c.Text)) << c.Name;
}

// The program's start with "language": "en" in the database: the translation is
// installed before the first window, as main does it.
class English : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Static, so the folder stays alive past this function and for the rest of the run.
    static TTestFolder start;
    WriteDb(start, QStringLiteral("{\"language\": \"en\"}"));
    // Done once for the whole suite, and nothing in this file removes the translation, so every
    // English test sees it, exactly as the real start does.
    InstallTranslators(qApp, EffectiveLanguage(StoredLanguage(start.Path())));
  }
  // A fresh folder for each test, so every window starts from its own empty database.
  TTestFolder Folder;
};

} // namespace

TEST(Language, StoredSettingAndWhatItMeans) {
  const struct {
    const char *PublicParam;
    const char *Stored;
  } cases[] = {
      {R"({"useadmin": false})", "zh_CN"},           // never chosen: the source texts
      {R"({"language": "en"})", "en"},
      {R"({"language": "auto"})", "auto"},
      {R"({"language": "zh_CN"})", "zh_CN"},
      {R"({"language": "klingon"})", "zh_CN"},       // unknown: the default
      {R"({"language": 7})", "zh_CN"},
  };
  // Each case reads from its own folder, so no case sees another's file.
  for (const auto &c : cases) {
    TTestFolder folder;
    WriteDb(folder, QString::fromUtf8(c.PublicParam));
    EXPECT_EQ(StoredLanguage(folder.Path()), QString::fromUtf8(c.Stored)) << c.PublicParam;
  }
  TTestFolder empty;
  // No database at all gives the default.
  EXPECT_EQ(StoredLanguage(empty.Path()), LANGUAGE_ZH_CN);
  TTestFolder broken;
  // The object is cut short before its closing brace: a file that does not parse also gives the
  // default, not an error.
  broken.Write(DB_FILE_NAME, "{\"language\": \"en\"");
  EXPECT_EQ(StoredLanguage(broken.Path()), LANGUAGE_ZH_CN);

  EXPECT_EQ(EffectiveLanguage(LANGUAGE_EN), LANGUAGE_EN);
  EXPECT_EQ(EffectiveLanguage(LANGUAGE_ZH_CN), LANGUAGE_ZH_CN);
  // The default locale is saved here and restored at the end, so later tests see the locale they
  // started with.
  const QLocale before;
  QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
  // With auto, a Chinese locale means Chinese and a German one means English: any non-Chinese
  // locale is expected to fall back to English.
  EXPECT_EQ(EffectiveLanguage(LANGUAGE_AUTO), LANGUAGE_ZH_CN);
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  EXPECT_EQ(EffectiveLanguage(LANGUAGE_AUTO), LANGUAGE_EN);
  QLocale::setDefault(before);
}

TEST(Language, EncipheredDatabaseIsReadForIt) {
  TTestFolder folder;
  TSvrStore store(folder.Path());
  TQJson doc;
  doc.Parse(QStringLiteral("{\"PublicParam\": {\"encryption\": true, \"language\": \"en\"}}"));
  folder.Write(DB_FILE_NAME, store.EncodeDbFile(doc));
  // Proves the file really is enciphered, so the language read below cannot have come from finding
  // the plain text in it.
  ASSERT_FALSE(folder.Read(DB_FILE_NAME).contains("language"));
  EXPECT_EQ(StoredLanguage(folder.Path()), LANGUAGE_EN);
}

TEST(Language, SettingsDialogStoresOnlyAChoice) {
  struct {
    const char *Before;
    int Row; // -1: left as loaded
    const char *After;
  } cases[] = {
      {R"({"useadmin": false})", -1, nullptr}, // never chosen, confirmed unchanged: no member
      {R"({"useadmin": false})", 2, "en"},
      {R"({"useadmin": false})", 0, "auto"},
      {R"({"language": "en"})", -1, "en"},
      {R"({"language": "en"})", 1, "zh_CN"},     // back to the default: kept, as chosen
  };
  for (const auto &c : cases) {
    TQJson settings;
    settings.Parse(QString::fromUtf8(c.Before));
    TfrmParam dlg;
    // These tests are defined before the English suite, which installs its translation only when
    // it starts, so the combo still shows the source text here under gtest's default order.
    EXPECT_EQ(dlg.cbbLanguage->itemText(1), QStringLiteral("中文"));
    dlg.LoadFrom(settings);
    if (c.Row >= 0) dlg.cbbLanguage->setCurrentIndex(c.Row);
    dlg.StoreTo(settings);
    // ItemByName is null when the member is absent: the first case demands exactly that, since a
    // setting that was never chosen and is confirmed unchanged must not be written.
    const TQJson *language = settings.ItemByName(PARAM_LANGUAGE);
    if (!c.After)
      EXPECT_EQ(language, nullptr) << c.Before;
    else
      EXPECT_EQ(language ? language->AsString() : QString(), QString::fromUtf8(c.After)) << c.Before << ' ' << c.Row;
  }
}

TEST_F(English, MainWindowAndItsMenus) {
  // The main window creates its database in the fresh folder, which is read back below.
  TfrmMain w(Folder.Path());
  ExpectTexts(&w, {
                      {"actNewFolder", "Folder"},
                      {"actNewConnect", "Server"},
                      {"actNewIDCard", "ID card"},
                      {"actWeb", "Web"},
                      {"actSetting", "Settings"},
                      {"actTile", "Tile"},
                      {"actBackup", "Back up the connections"},
                      {"actRestore", "Restore the connections"},
                      {"actImport", "Import connections"},
                      {"actBulkImport", "Bulk import of servers from text"},
                      {"actAbout", "About"},
                      {"actExit", "Exit"},
                      {"actEditConnect", "Edit"},
                      {"actDelConnect", "Delete"},
                      {"actEditFolder", "Rename"},
                      {"actApplyIDCard", "Apply ID card to servers"},
                      {"actConnect", "&Connect"},
                      {"actConnectFloat", "Connect (floating window)"},
                      {"actConnectAll", "Connect all"},
                      {"actPing", "Check which servers are online"},
                      {"edtFilter", "Enter a server name"},
                  });
  // The roots keep their stored titles; only their captions are English.
  QStringList roots;
  for (int i = 0; i < w.tvSvr->topLevelItemCount(); ++i) roots << w.tvSvr->topLevelItem(i)->text(0);
  EXPECT_TRUE(roots.contains(QStringLiteral("ID cards"))) << roots.join(QLatin1Char('|')).toStdString();
  EXPECT_TRUE(roots.contains(QStringLiteral("Servers(0x0)"))) << roots.join(QLatin1Char('|')).toStdString();
  // The database written by the window must keep the Chinese titles: the English appears only in
  // the captions, so the translation never leaks into the saved file.
  const QByteArray stored = Folder.Read(DB_FILE_NAME);
  EXPECT_TRUE(stored.contains("服务器") && stored.contains("用户"));
  EXPECT_FALSE(stored.contains("Servers") || stored.contains("ID cards"));
  ExpectNoCjk(&w);
}

// The built-in start pages, as a web tab shows them, are the English ones.
TEST_F(English, StartPages) {
  const QStringList titles = {QStringLiteral("DeskFleet start page"), QStringLiteral("DeskFleet keys")};
  // The titles list has to be in the same order as the URLs, which the size check and the indexed
  // loop rely on.
  const QStringList urls = StartPageUrls(WEB_DEFAULT_START_HOST);
  ASSERT_EQ(urls.size(), titles.size());
  for (qsizetype i = 0; i < urls.size(); ++i) {
    // A new web tab for each page, so no earlier load can satisfy the wait.
    TfrmWeb web;
    // The spy is made before the click, so a load that finishes at once is still counted.
    QSignalSpy finished(&web, &TfrmWeb::LoadFinished);
    web.edtWeb->setText(urls[i]);
    web.btnBrowse->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() > 0; })) << urls[i].toStdString();
    // Built-in pages are shown in the light text view, which is why its plain text is the one
    // checked.
    EXPECT_FALSE(web.OnEngine());
    EXPECT_EQ(web.Title(), titles[i]);
    const QString text = web.wbText->toPlainText();
    EXPECT_TRUE(text.contains(QStringLiteral("Keys and actions"))) << text.toStdString();
    EXPECT_FALSE(CJK.match(text).hasMatch()) << text.toStdString();
  }
  // Our page for an address without a scheme, in the light view.
  TfrmWeb web;
  QSignalSpy finished(&web, &TfrmWeb::LoadFinished);
  // A text without a scheme cannot be opened; the error page that replaces it must repeat the
  // address and be English too.
  web.edtWeb->setText(QStringLiteral("no-scheme-here"));
  web.btnBrowse->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() > 0; }));
  EXPECT_EQ(web.Title(), QStringLiteral("Cannot open the address"));
  const QString text = web.wbText->toPlainText();
  EXPECT_TRUE(text.contains(QStringLiteral("no-scheme-here"))) << text.toStdString();
  EXPECT_FALSE(CJK.match(text).hasMatch()) << text.toStdString();
}

TEST_F(English, ConnectionEditor) {
  TfrmEdit dlg;
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Add a new server"));
  ExpectTexts(&dlg, {{"chkFullScr", "Full screen"}, {"btnOK", "OK"}, {"btnCancel", "Cancel"}});
  EXPECT_EQ(dlg.pgcntrl1->tabText(0), QStringLiteral("General"));
  EXPECT_EQ(dlg.pgcntrl1->tabText(1), QStringLiteral("Display"));
  // The named row constants pick the entries, so a reordering of the combo still checks the right
  // item.
  EXPECT_EQ(dlg.cbbSize->itemText(DESKTOP_SIZE_GLOBAL_ROW), QStringLiteral("Use the global settings"));
  EXPECT_EQ(dlg.cbbColors->itemText(COLOR_DEPTH_INITIAL_ROW), QStringLiteral("True colour (24 bit)"));
  ExpectNoCjk(&dlg);
}

TEST_F(English, SettingsDialog) {
  TfrmParam dlg;
  TQJson settings;
  settings.Parse(QStringLiteral("{\"useadmin\": false}"));
  // The dialog is loaded first, as it is before being shown, so the texts checked are those it
  // shows with settings in place.
  dlg.LoadFrom(settings);
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Global settings"));
  ExpectTexts(&dlg, {
                        {"chkAdmin", "Force connection: admin mode"},
                        {"chkServerConsol", "Force connection: console mode"},
                        {"chkFullScr", "Full screen"},
                        {"rbFrame", "Full screen with frame"},
                        {"rbNoFrame", "Full screen without frame"},
                        {"chkDiskDevices", "Local disks"},
                        {"chkEncryption", "Save the data enciphered"},
                        {"lblLanguageNote", "Takes effect at the next start"},
                        {"btnOK", "OK"},
                        {"btnCancel", "Cancel"},
                    });
  const char *pages[] = {"Connection", "Local devices", "Encryption", "Ping"};
  // The four tabs are compared in order, so a swapped pair fails as well as a wrong caption.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(dlg.pgcntrl1->tabText(i), QString::fromUtf8(pages[i]));
  EXPECT_EQ(dlg.cbbSize->itemText(DESKTOP_SIZE_CUSTOM_ROW), QStringLiteral("Custom size"));
  // Exactly three choices; rows 0, 1 and 2 are the auto, zh_CN and en that StoreTo writes.
  ASSERT_EQ(dlg.cbbLanguage->count(), 3);
  EXPECT_EQ(dlg.cbbLanguage->itemText(0), QStringLiteral("Follow the system"));
  EXPECT_EQ(dlg.cbbLanguage->itemText(1), QStringLiteral("Chinese"));
  EXPECT_EQ(dlg.cbbLanguage->itemText(2), QStringLiteral("English"));
  ExpectNoCjk(&dlg);
}

TEST_F(English, MonitorWindow) {
  TQJson items;
  items.Parse(QStringLiteral("[]"));
  TQJson settings;
  settings.Parse(QStringLiteral("{}"));
  // QPointer, because the monitor window is expected to delete itself once closed.
  QPointer<TfrmPing> frm = ShowServerMonitor(nullptr, &items, &settings);
  ASSERT_TRUE(frm);
  EXPECT_EQ(frm->windowTitle(), QStringLiteral("Check which servers are online"));
  ExpectNoCjk(frm);
  frm->close();
  // Deletion happens from the event loop after close, so the pointer is waited on rather than
  // checked at once.
  EXPECT_TRUE(QTest::qWaitFor([&frm] { return frm.isNull(); }));
}

TEST_F(English, EndOfSessionBox) {
  TQJson server;
  server.Parse(QStringLiteral("{\"type\": 2, \"title\": \"web-01\", \"server\": \"127.0.0.1\", \"port\": 9}"));
  // Boxes are recorded instead of shown, so the end-of-session box neither blocks the test nor
  // appears on screen.
  TBoxRecorder boxes;
  auto *frm = new TfrmClient(nullptr, nullptr, &server, nullptr, nullptr);
  // Guarded, because the window may be gone after the disconnect below.
  QPointer<TfrmClient> guard(frm);
  frm->show();
  EXPECT_EQ(frm->rdpClient->ConnectingText(), QStringLiteral("Connecting....."));
  // A disconnect by the server with the logoff code must produce exactly one box, whose text and
  // caption are both checked.
  frm->rdpClientDisconnected(drRemoteByServer, ERROR_INFO_LOGOFF_BY_USER);
  ASSERT_EQ(boxes.Shown.size(), 1);
  EXPECT_TRUE(boxes.Shown[0].Text.startsWith(QStringLiteral("The server ended the session")))
      << boxes.Shown[0].Text.toStdString();
  EXPECT_FALSE(CJK.match(boxes.Shown[0].Text).hasMatch()) << boxes.Shown[0].Text.toStdString();
  EXPECT_FALSE(CJK.match(boxes.Shown[0].Caption).hasMatch()) << boxes.Shown[0].Caption.toStdString();
  // The reasons the box can add, each English.
  EXPECT_EQ(SessionEndText(drRemoteByServer, 0), QStringLiteral("Disconnected."));
  // Every reason the box can report is combined with three last-error values, and none of the
  // resulting lines may contain Chinese.
  for (int disc : {drRemoteByServer, drConnectFailed, drLogonFailed, drNetworkDropped, drTimedOut})
    for (quint32 last : {0u, 0x00020014u, 0x0002000Cu})
      EXPECT_FALSE(CJK.match(EndReasonLine(disc, last, 111)).hasMatch()) << disc << ' ' << last;
  // The window is closed and deleted only if it still exists.
  if (guard) {
    ExpectNoCjk(guard);
    guard->close();
    delete guard.data();
  }
  // The session's worker must not outlive the program's libraries.
  EXPECT_TRUE(QTest::qWaitFor([] { return TRdpSession::LiveCount() == 0; }, 60000));
}
