// Web page tabs in the main window: the built-in pages in the light view, other
// pages on the real web engine, against an HTTP server on loopback that the test
// starts.
#include "../../bench/procmem.h"
#include "HttpPeer.h"
#include "guisupport.h"
#include "testsupport.h"
#include "uApplication.h"
#include "uImageList.h"
#include "uQJson.h"
#include "uSvrStore.h"
#include "ufrmMain.h"
#include "ufrmWeb.h"

#include <QAction>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTextBrowser>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <unistd.h>

namespace {
constexpr int WAIT_MS = 30000;

// Runs the event loop until done() holds; false when the time is up first.
bool WaitFor(const std::function<bool()> &done, int ms = WAIT_MS) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QTest::qWait(10);
  }
  return true;
}

// Runs act and waits until the page has finished loading url.
bool LoadsTo(TfrmWeb *web, const QUrl &url, const std::function<void()> &act) {
  auto done = std::make_shared<bool>(false);
  const auto c = QObject::connect(web, &TfrmWeb::LoadFinished, web, [done, web, url] { *done = *done || web->Url() == url; });
  act();
  const bool ok = WaitFor([done] { return *done; });
  QObject::disconnect(c);
  return ok;
}

void TypeAddress(TfrmWeb *web, const QString &address) {
  web->edtWeb->clear();
  QTest::keyClicks(web->edtWeb, address);
}

QVariant RunJs(TfrmWeb *web, const QString &script) {
  auto result = std::make_shared<std::optional<QVariant>>();
  web->RunJavaScript(script, [result](const QVariant &v) { *result = v; });
  WaitFor([result] { return result->has_value(); });
  return result->value_or(QVariant());
}

// The text of the page shown, from whichever view shows it.
QString PageText(TfrmWeb *web) {
  return web->OnEngine() ? RunJs(web, QStringLiteral("document.body.innerText")).toString()
                         : web->wbText->toPlainText();
}

// Clicks the link with the given text in the light view, as the user does.
void ClickLink(TfrmWeb *web, const QString &text) {
  const QTextCursor at = web->wbText->document()->find(text);
  ASSERT_FALSE(at.isNull()) << text.toStdString();
  QTextCursor mid(web->wbText->document());
  mid.setPosition((at.selectionStart() + at.selectionEnd()) / 2);
  QTest::mouseClick(web->wbText->viewport(), Qt::LeftButton, {}, web->wbText->cursorRect(mid).center());
}

// The web engine's helper processes below this process.
int EngineProcesses() {
  int count = 0;
  for (const pid_t pid : procmem::Descendants(::getpid())) {
    QFile exe(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (exe.open(QIODevice::ReadOnly) && exe.readAll().contains("QtWebEngineProcess")) ++count;
  }
  return count;
}

// Whether the web engine's library is loaded into this process.
bool EngineLibraryMapped() {
  QFile maps(QStringLiteral("/proc/self/maps"));
  return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libQt6WebEngineCore");
}

// The test's body runs in a fresh process of this program, where nothing has started
// the web engine yet; the parent runs that process and passes on its verdict. With
// onDisplay, on a virtual X display, where windows have real native surfaces.
bool InFreshProcess(bool onDisplay = false) {
  if (qEnvironmentVariableIsSet("DESKFLEET_FRESH_PROCESS")) return true;
  const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
  QProcess self;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("DESKFLEET_FRESH_PROCESS"), QStringLiteral("1"));
  QStringList args = {QStringLiteral("--gtest_filter=%1.%2").arg(QLatin1String(test->test_suite_name()),
                                                                 QLatin1String(test->name()))};
  QString program = QCoreApplication::applicationFilePath();
  if (onDisplay) {
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // The display's OpenGL driver is unloaded before a leak check would run, so what
    // it keeps cannot be told apart by its library; the same code's leaks are checked
    // in the offscreen runs.
    if (env.contains(QStringLiteral("ASAN_OPTIONS")))
      env.insert(QStringLiteral("ASAN_OPTIONS"), env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
    args = QStringList({QStringLiteral("-a"), QStringLiteral("-s"), QStringLiteral("-screen 0 1280x1024x24"), program}) + args;
    program = QStringLiteral("xvfb-run");
  }
  self.setProcessEnvironment(env);
  self.setProcessChannelMode(QProcess::MergedChannels);
  self.start(program, args);
  const bool ended = self.waitForFinished(WAIT_MS * 3);
  if (!ended) self.kill();
  const QByteArray output = self.readAll();
  EXPECT_TRUE(ended && self.exitStatus() == QProcess::NormalExit && self.exitCode() == 0 &&
              output.contains("[  PASSED  ] 1 test"))
      << output.toStdString();
  // The engine, loaded after the application object exists, found what it needs.
  for (const char *warning : {"initialized from a plugin", "WebEngineContext used before", "Too late to register",
                              "must be set before QCoreApplication"})
    EXPECT_FALSE(output.contains(warning)) << output.toStdString();
  if (onDisplay) {
    EXPECT_FALSE(output.contains("GL Type: disabled")) << output.toStdString();
  }
  return false;
}

class WebTabs : public ::testing::Test {
protected:
  TTestFolder Folder;
  THttpPeer Peer;
  std::unique_ptr<TfrmMain> W;

  void SetUp() override {
    Peer.Page(QStringLiteral("/a"), THttpPeer::Html(QStringLiteral("Page A")));
    Peer.Page(QStringLiteral("/b"), THttpPeer::Html(QStringLiteral("Page B")));
    Peer.Page(QStringLiteral("/long"), THttpPeer::Html(QStringLiteral("0123456789abcdefghij")));
    Peer.Page(QStringLiteral("/empty"), THttpPeer::Html(QString()));
    Peer.Page(QStringLiteral("/notitle"), QByteArray("<html><body>no title here</body></html>"));
    Peer.Page(QStringLiteral("/count"), [this](const QString &) {
      return THttpPeer::Html(QStringLiteral("Hit %1").arg(Peer.Hits(QStringLiteral("/count"))));
    });
    // One link covering the whole page, so that a click anywhere follows it.
    Peer.Page(
        QStringLiteral("/opener"),
        THttpPeer::Html(QStringLiteral("Opener"), QStringLiteral("<a href=\"/b\" target=\"_blank\" style=\"position:"
                                                                 "fixed;inset:0;background:#cde\">open</a>")));
    Peer.Page(QStringLiteral("/linker"),
              THttpPeer::Html(QStringLiteral("Linker"), QStringLiteral("<a href=\"/b\" style=\"position:fixed;inset:0;"
                                                                        "background:#cde\">to b</a>")));
    Peer.Hang(QStringLiteral("/hang"));
  }

  void TearDown() override {
    W.reset();
    // Pages closed with their tabs go on the next turn of the loop.
    QTest::qWait(0);
  }

  TfrmMain &Shown(bool startPages = false) {
    W = std::make_unique<TfrmMain>(Folder.Path());
    W->FExitProcess = [](int) {};
    W->FStartPages = startPages;
    W->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(W.get()));
    return *W;
  }

  TfrmWeb *WebAt(int index) const { return WebFormOf(W->pgcntrl1->widget(index)); }

  QStringList Captions() const {
    QStringList captions;
    for (int i = 0; i < W->pgcntrl1->count(); ++i) captions << W->pgcntrl1->tabText(i);
    return captions;
  }

  // A new blank tab through the command: the light view, without an address.
  TfrmWeb *NewTab() {
    const int before = W->pgcntrl1->count();
    W->actWeb->trigger();
    TfrmWeb *web = WebAt(W->pgcntrl1->count() - 1);
    EXPECT_EQ(W->pgcntrl1->count(), before + 1);
    EXPECT_FALSE(web->OnEngine());
    EXPECT_EQ(web->Url(), QUrl());
    return web;
  }

  bool Go(TfrmWeb *web, const QString &path) {
    return LoadsTo(web, QUrl(Peer.Url(path)), [&] {
      TypeAddress(web, Peer.Url(path));
      QTest::keyClick(web->edtWeb, Qt::Key_Return);
    });
  }

  void ClickTab(int index) {
    QTabBar *bar = W->pgcntrl1->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(index).center());
  }

  void CloseTab(int index) {
    auto *btn = qobject_cast<QAbstractButton *>(W->pgcntrl1->tabBar()->tabButton(index, QTabBar::RightSide));
    ASSERT_NE(btn, nullptr);
    QTest::mouseClick(btn, Qt::LeftButton);
    QTest::qWait(0);
  }
};
} // namespace

TEST(StartHost, SettingGivesTheHostAndTheTwoFixedAddresses) {
  const struct {
    const char *settings; // null: no "PublicParam" at all
    const char *host;
  } cases[] = {
      {nullptr, "deskfleet://start"},
      {"{}", "deskfleet://start"},
      {R"({"starthost": ""})", "deskfleet://start"},
      {R"({"starthost": "  "})", "deskfleet://start"},
      {R"({"starthost": "http://127.0.0.1:8080/"})", "http://127.0.0.1:8080"},
      {R"({"starthost": " https://start.example.org "})", "https://start.example.org"},
  };
  for (const auto &c : cases) {
    std::unique_ptr<TQJson> pp(c.settings ? ParseDoc(QByteArray(c.settings)) : nullptr);
    const QString host = StartHostOf(pp.get());
    EXPECT_EQ(host, QString::fromUtf8(c.host)) << (c.settings ? c.settings : "none");
    EXPECT_EQ(StartPageUrls(host),
              QStringList({host + QStringLiteral("/start.php?wnd=1&v=2.6"), host + QStringLiteral("/start/2")}));
  }
}

TEST(StartHost, OnlyTheTwoBuiltInAddressesAreBuiltInPages) {
  const struct {
    const char *url, *file;
  } cases[] = {
      {"deskfleet://start/start.php?wnd=1&v=2.6", ":/web/start.html"},
      {"deskfleet://start/start.php", ":/web/start.html"},
      {"deskfleet://start/start/2", ":/web/keys.html"},
      {"deskfleet://start/start/3", ""},
      {"deskfleet://other/start/2", ""},
      {"http://start/start/2", ""},
      {"about:blank", ""},
      {"", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(StartPageFile(QUrl(QString::fromUtf8(c.url))), QString::fromUtf8(c.file)) << c.url;
}

TEST(WebEngineStart, SandboxIsOffOnlyForRootWhichIsSaidOnStandardError) {
  const bool root = ::geteuid() == 0;
  // The runner asks for no sandbox in the environment; main's preparation grants it to root only.
  EXPECT_EQ(qEnvironmentVariable("QTWEBENGINE_DISABLE_SANDBOX") == QStringLiteral("1"), root);
  const QByteArrayList flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").split(' ');
  EXPECT_TRUE(flags.contains("--disable-background-networking"));
  EXPECT_TRUE(flags.contains("--disable-component-update"));

  // A fresh start asked for no sandbox in every way there is.
  QProcess self;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
  env.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"), QStringLiteral("--no-sandbox"));
  self.setProcessEnvironment(env);
  self.start(QCoreApplication::applicationFilePath(),
             {QStringLiteral("--gtest_list_tests"), QStringLiteral("--no-sandbox")});
  ASSERT_TRUE(self.waitForFinished(60000));
  EXPECT_EQ(QString::fromUtf8(self.readAllStandardError()).contains(QStringLiteral("沙箱已关闭")), root);
}

TEST_F(WebTabs, WebCommandTwiceGivesTwoIndependentBlankTabs) {
  TfrmMain &w = Shown();
  ASSERT_TRUE(w.actWeb->isEnabled());
  TfrmWeb *first = NewTab();
  TfrmWeb *second = NewTab();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  EXPECT_EQ(w.pgcntrl1->currentIndex(), 1);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(w.pgcntrl1->tabIcon(i).cacheKey(), TImageList::Icon(imgWebTab).cacheKey());
    EXPECT_FALSE(WebAt(i)->FAutoOpen);
    EXPECT_EQ(WebAt(i)->windowTitle(), QStringLiteral("A new TAB"));
    EXPECT_EQ(WebAt(i)->edtWeb->text(), QString());
    EXPECT_EQ(WebAt(i)->edtWeb->placeholderText(), QStringLiteral("请输入网址"));
  }

  // The navigation bar: pictures only, at the designed places.
  EXPECT_EQ(second->pnl3->height(), 33);
  const struct {
    QWidget *control;
    int left, width;
  } bar[] = {{second->btnBack, 0, 25},  {second->btnForward, 24, 25}, {second->btnRefresh, 48, 24},
             {second->btnStop, 70, 25}, {second->edtWeb, 95, 441},    {second->btnBrowse, 535, 42}};
  for (const auto &b : bar) {
    EXPECT_EQ(b.control->x(), b.left) << b.control->objectName().toStdString();
    EXPECT_EQ(b.control->width(), b.width) << b.control->objectName().toStdString();
    if (auto *btn = qobject_cast<QToolButton *>(b.control)) {
      EXPECT_EQ(btn->y(), 6);
      EXPECT_EQ(btn->height(), 19);
      EXPECT_FALSE(btn->icon().isNull());
      EXPECT_TRUE(btn->text().isEmpty());
    }
  }
  EXPECT_EQ(second->wbText->geometry().top(), 33);
  EXPECT_EQ(second->size(), w.pgcntrl1->widget(1)->size());

  // What one page does stays in its own tab.
  ASSERT_TRUE(Go(second, QStringLiteral("/a")));
  EXPECT_TRUE(second->OnEngine());
  EXPECT_EQ(second->wbMain->geometry().top(), 33);
  EXPECT_FALSE(second->wbText->isVisible());
  EXPECT_FALSE(first->OnEngine());
  EXPECT_EQ(first->wbMain, nullptr);
  EXPECT_EQ(first->Url(), QUrl());
  EXPECT_EQ(first->edtWeb->text(), QString());
  EXPECT_TRUE(WaitFor([&] {
    return Captions() == QStringList({QStringLiteral("A new TAB"), QStringLiteral("Page A")});
  })) << Captions().join(QLatin1Char('|')).toStdString();
}

TEST_F(WebTabs, BrowseBackForwardAndRefreshFollowTheHistory) {
  Shown();
  TfrmWeb *web = NewTab();
  ASSERT_TRUE(Go(web, QStringLiteral("/a")));
  // Browse by the button, with the address typed.
  ASSERT_TRUE(LoadsTo(web, QUrl(Peer.Url(QStringLiteral("/b"))), [&] {
    TypeAddress(web, Peer.Url(QStringLiteral("/b")));
    QTest::mouseClick(web->btnBrowse, Qt::LeftButton);
  }));
  EXPECT_TRUE(WaitFor([&] { return web->btnBack->isEnabled() && !web->btnForward->isEnabled(); }));

  ASSERT_TRUE(
      LoadsTo(web, QUrl(Peer.Url(QStringLiteral("/a"))), [&] { QTest::mouseClick(web->btnBack, Qt::LeftButton); }));
  EXPECT_TRUE(WaitFor([&] { return web->btnForward->isEnabled(); }));
  EXPECT_EQ(web->Title(), QStringLiteral("Page A"));

  ASSERT_TRUE(
      LoadsTo(web, QUrl(Peer.Url(QStringLiteral("/b"))), [&] { QTest::mouseClick(web->btnForward, Qt::LeftButton); }));
  EXPECT_TRUE(WaitFor([&] { return !web->btnForward->isEnabled() && web->btnBack->isEnabled(); }));
  EXPECT_EQ(web->Title(), QStringLiteral("Page B"));

  // Refresh fetches the page again.
  ASSERT_TRUE(Go(web, QStringLiteral("/count")));
  EXPECT_TRUE(WaitFor([&] { return web->Title() == QStringLiteral("Hit 1"); }));
  QTest::mouseClick(web->btnRefresh, Qt::LeftButton);
  EXPECT_TRUE(WaitFor([&] { return web->Title() == QStringLiteral("Hit 2"); })) << web->Title().toStdString();
  EXPECT_EQ(Peer.Hits(QStringLiteral("/count")), 2);
  EXPECT_EQ(Peer.Requests, QStringList({QStringLiteral("/a"), QStringLiteral("/b"), QStringLiteral("/a"),
                                        QStringLiteral("/b"), QStringLiteral("/count"), QStringLiteral("/count")}));
}

TEST_F(WebTabs, StopEndsALoadThatWouldNeverFinish) {
  Shown();
  TfrmWeb *web = NewTab();
  QSignalSpy finished(web, &TfrmWeb::LoadFinished);
  TypeAddress(web, Peer.Url(QStringLiteral("/hang")));
  QTest::keyClick(web->edtWeb, Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return Peer.Hits(QStringLiteral("/hang")) == 1; }));
  // The server never completes the page: only Stop can end the load.
  EXPECT_EQ(finished.count(), 0);
  QTest::mouseClick(web->btnStop, Qt::LeftButton);
  EXPECT_TRUE(WaitFor([&] { return finished.count() > 0; }));
  // The page is usable afterwards.
  EXPECT_TRUE(Go(web, QStringLiteral("/a")));
}

TEST_F(WebTabs, TitleNamesTheTabWithFifteenCharactersAndHintsAllOfIt) {
  TfrmMain &w = Shown();
  TfrmWeb *web = NewTab();
  // A page without a title of its own is named after its host, its hint the address.
  const struct {
    QString path, caption, hint;
  } cases[] = {
      {QStringLiteral("/long"), QStringLiteral("0123456789abcde"), QStringLiteral("0123456789abcdefghij")},
      {QStringLiteral("/empty"), QStringLiteral("127.0.0.1"), Peer.Url(QStringLiteral("/empty"))},
      {QStringLiteral("/a"), QStringLiteral("Page A"), QStringLiteral("Page A")},
      {QStringLiteral("/notitle"), QStringLiteral("127.0.0.1"), Peer.Url(QStringLiteral("/notitle"))},
  };
  for (const auto &c : cases) {
    ASSERT_TRUE(Go(web, c.path)) << c.path.toStdString();
    EXPECT_TRUE(WaitFor([&] { return w.pgcntrl1->tabText(0) == c.caption && w.pgcntrl1->tabToolTip(0) == c.hint; }))
        << c.path.toStdString() << ": " << w.pgcntrl1->tabText(0).toStdString() << " / "
        << w.pgcntrl1->tabToolTip(0).toStdString();
  }

  // Back on a blank page, which has no host either.
  ASSERT_TRUE(LoadsTo(web, QUrl(QStringLiteral("about:blank")), [&] {
    TypeAddress(web, QStringLiteral("about:blank"));
    QTest::keyClick(web->edtWeb, Qt::Key_Return);
  }));
  EXPECT_TRUE(WaitFor([&] { return w.pgcntrl1->tabText(0) == QStringLiteral("A new TAB"); }))
      << w.pgcntrl1->tabText(0).toStdString();
  EXPECT_EQ(w.pgcntrl1->tabToolTip(0), QString());

  // A start page without a title gets the same names when the user switches to it.
  w.OpenWebTab(Peer.Url(QStringLiteral("/notitle")));
  TfrmWeb *start = WebAt(1);
  ASSERT_TRUE(WaitFor([&] { return start->Url() == QUrl(Peer.Url(QStringLiteral("/notitle"))); }));
  ClickTab(0);
  ClickTab(1);
  ASSERT_EQ(w.pgcntrl1->currentIndex(), 1);
  EXPECT_EQ(w.pgcntrl1->tabText(1), QStringLiteral("127.0.0.1"));
  EXPECT_EQ(w.pgcntrl1->tabToolTip(1), Peer.Url(QStringLiteral("/notitle")));
}

TEST_F(WebTabs, AddressTheEngineCannotOpenIsKeptAndShowsAPageNamingIt) {
  TfrmMain &w = Shown();
  TfrmWeb *web = NewTab();
  // No scheme (an invalid or a relative address) or a scheme the engine does not
  // know: the engine itself would leave the page blank without a word.
  const QString typed[] = {
      QStringLiteral("127.0.0.1:%1/a").arg(Peer.Port()),
      QStringLiteral("localhost:%1/a").arg(Peer.Port()),
      QStringLiteral("127.0.0.1/<b>a</b>&amp;"),
      // Nothing is trimmed: a space before the scheme leaves none.
      QStringLiteral(" %1").arg(Peer.Url(QStringLiteral("/a"))),
  };
  // First in a tab that has not started the engine (the light view says it), then
  // in one the engine has taken over.
  for (const bool engine : {false, true}) {
    if (engine) {
      // Nothing reached the server before the address with its scheme.
      ASSERT_TRUE(Go(web, QStringLiteral("/b")));
      EXPECT_EQ(Peer.Requests, QStringList({QStringLiteral("/b")}));
      EXPECT_TRUE(WaitFor([&] { return w.pgcntrl1->tabText(0) == QStringLiteral("Page B"); }));
    }
    for (const QString &address : typed) {
      SCOPED_TRACE(address.toStdString() + (engine ? " (engine)" : " (light view)"));
      QSignalSpy finished(web, &TfrmWeb::LoadFinished);
      TypeAddress(web, address);
      QTest::keyClick(web->edtWeb, Qt::Key_Return);
      ASSERT_TRUE(WaitFor([&] { return finished.count() > 0; }));
      EXPECT_TRUE(finished.last().at(0).toBool());
      EXPECT_EQ(web->OnEngine(), engine);
      EXPECT_EQ(web->edtWeb->text(), address);
      EXPECT_NE(web->Url().scheme(), QStringLiteral("http"));
      EXPECT_TRUE(WaitFor([&] { return w.pgcntrl1->tabText(0) == QStringLiteral("无法打开网址"); }))
          << w.pgcntrl1->tabText(0).toStdString();
      const QString text = PageText(web);
      EXPECT_TRUE(text.contains(QStringLiteral("无法打开"))) << text.toStdString();
      if (engine)
        EXPECT_EQ(RunJs(web, QStringLiteral("document.getElementById('address').textContent")).toString(), address);
      else
        EXPECT_TRUE(text.contains(address)) << text.toStdString();
    }
  }
  EXPECT_EQ(Peer.Requests, QStringList({QStringLiteral("/b")}));
}

TEST_F(WebTabs, NewWindowLinkOpensAnActiveTabBesideItsPageOwnedByThatPage) {
  TfrmMain &w = Shown();
  TfrmWeb *opener = NewTab();
  TfrmWeb *other = NewTab();
  ClickTab(0);
  ASSERT_EQ(w.pgcntrl1->currentIndex(), 0);
  ASSERT_TRUE(Go(opener, QStringLiteral("/opener")));
  // A round trip to the page's renderer: the link is laid out before the click.
  ASSERT_EQ(RunJs(opener, QStringLiteral("document.links.length")).toInt(), 1);

  QWidget *surface = opener->wbMain->focusProxy();
  ASSERT_NE(surface, nullptr);
  QTest::mouseClick(surface, Qt::LeftButton, {}, surface->rect().center());
  ASSERT_TRUE(WaitFor([&] { return w.pgcntrl1->count() == 3; }));
  EXPECT_EQ(w.pgcntrl1->currentIndex(), 1);
  QPointer<TfrmWeb> child = WebAt(1);
  ASSERT_NE(child, nullptr);
  EXPECT_FALSE(child->FAutoOpen);
  EXPECT_EQ(w.pgcntrl1->tabIcon(1).cacheKey(), TImageList::Icon(imgWebTab).cacheKey());
  EXPECT_TRUE(child->OnEngine());
  EXPECT_TRUE(WaitFor([&] { return child->Url() == QUrl(Peer.Url(QStringLiteral("/b"))); }));
  EXPECT_TRUE(WaitFor([&] { return w.pgcntrl1->tabText(1) == QStringLiteral("Page B"); }));
  // The new tab's address box names what it shows; the opener's keeps its own.
  EXPECT_TRUE(WaitFor([&] { return child->edtWeb->text() == Peer.Url(QStringLiteral("/b")); }))
      << child->edtWeb->text().toStdString();
  EXPECT_EQ(opener->edtWeb->text(), Peer.Url(QStringLiteral("/opener")));
  EXPECT_EQ(WebAt(0), opener);
  EXPECT_EQ(WebAt(2), other);
  EXPECT_EQ(opener->Url(), QUrl(Peer.Url(QStringLiteral("/opener"))));

  // Closing the opener's tab takes the opener and, with it, the page it opened:
  // that page's tab stays behind, empty, until it is closed too.
  QPointer<TfrmWeb> gone = opener;
  CloseTab(0);
  EXPECT_TRUE(WaitFor([&] { return gone.isNull() && child.isNull(); }));
  ASSERT_EQ(w.pgcntrl1->count(), 2);
  EXPECT_EQ(WebAt(0), nullptr);
  EXPECT_EQ(WebAt(1), other);
  CloseTab(0);
  EXPECT_EQ(w.pgcntrl1->count(), 1);
  EXPECT_EQ(WebAt(0), other);
}

TEST_F(WebTabs, AddressBoxFollowsThePageShownButNotWhileTheUserTypes) {
  Shown();
  TfrmWeb *web = NewTab();
  const QString linker = Peer.Url(QStringLiteral("/linker")), b = Peer.Url(QStringLiteral("/b")),
                a = Peer.Url(QStringLiteral("/a"));
  ASSERT_TRUE(Go(web, QStringLiteral("/linker")));
  EXPECT_EQ(web->edtWeb->text(), linker);
  ASSERT_EQ(RunJs(web, QStringLiteral("document.links.length")).toInt(), 1);

  // A link followed in the page.
  QWidget *surface = web->wbMain->focusProxy();
  ASSERT_NE(surface, nullptr);
  ASSERT_TRUE(LoadsTo(web, QUrl(b), [&] { QTest::mouseClick(surface, Qt::LeftButton, {}, surface->rect().center()); }));
  EXPECT_EQ(web->edtWeb->text(), b);
  // The history, both ways.
  ASSERT_TRUE(LoadsTo(web, QUrl(linker), [&] { QTest::mouseClick(web->btnBack, Qt::LeftButton); }));
  EXPECT_EQ(web->edtWeb->text(), linker);
  ASSERT_TRUE(LoadsTo(web, QUrl(b), [&] { QTest::mouseClick(web->btnForward, Qt::LeftButton); }));
  EXPECT_EQ(web->edtWeb->text(), b);

  // An address the engine cannot open keeps what was typed, also when the history
  // comes back to it.
  const QString bad = QStringLiteral("127.0.0.1:%1/a").arg(Peer.Port());
  {
    QSignalSpy finished(web, &TfrmWeb::LoadFinished);
    TypeAddress(web, bad);
    QTest::keyClick(web->edtWeb, Qt::Key_Return);
    ASSERT_TRUE(WaitFor([&] { return finished.count() > 0; }));
  }
  EXPECT_EQ(web->edtWeb->text(), bad);
  ASSERT_TRUE(LoadsTo(web, QUrl(b), [&] { QTest::mouseClick(web->btnBack, Qt::LeftButton); }));
  EXPECT_EQ(web->edtWeb->text(), b);
  {
    QSignalSpy finished(web, &TfrmWeb::LoadFinished);
    QTest::mouseClick(web->btnForward, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return finished.count() > 0; }));
  }
  EXPECT_TRUE(WaitFor([&] { return web->edtWeb->text() == bad; })) << web->edtWeb->text().toStdString();

  // The page moving on by itself while the user types: the typing stays.
  ASSERT_TRUE(Go(web, QStringLiteral("/b")));
  web->edtWeb->setFocus();
  ASSERT_TRUE(WaitFor([&] { return web->edtWeb->hasFocus(); }));
  web->edtWeb->clear();
  QTest::keyClicks(web->edtWeb, QStringLiteral("half-typ"));
  ASSERT_TRUE(LoadsTo(web, QUrl(a), [&] { RunJs(web, QStringLiteral("location.href = '/a'")); }));
  EXPECT_EQ(web->edtWeb->text(), QStringLiteral("half-typ"));
  // Once the user browses, the box follows again.
  ASSERT_TRUE(LoadsTo(web, QUrl(a), [&] { QTest::mouseClick(web->btnRefresh, Qt::LeftButton); }));
  EXPECT_EQ(web->edtWeb->text(), a);
}

TEST_F(WebTabs, ClosingAWebTabClosesItsPage) {
  TfrmMain &w = Shown();
  QPointer<TfrmWeb> web = NewTab();
  ASSERT_TRUE(Go(web, QStringLiteral("/a")));
  NewTab();
  CloseTab(0);
  EXPECT_TRUE(WaitFor([&] { return web.isNull(); }));
  EXPECT_EQ(w.pgcntrl1->count(), 1);
  EXPECT_EQ(w.pgcntrl1->currentIndex(), 0);
}

TEST_F(WebTabs, SwitchingToAStartPageNamesItsTabFromItsLocation) {
  TfrmMain &w = Shown();
  w.OpenWebTab(Peer.Url(QStringLiteral("/long")));
  w.OpenWebTab(Peer.Url(QStringLiteral("/a")));
  ASSERT_EQ(w.pgcntrl1->count(), 2);
  TfrmWeb *first = WebAt(0), *second = WebAt(1);
  ASSERT_TRUE(WaitFor([&] {
    return first->Title() == QStringLiteral("0123456789abcdefghij") && second->Title() == QStringLiteral("Page A");
  }));
  EXPECT_EQ(first->edtWeb->text(), Peer.Url(QStringLiteral("/long")));
  // Titles do not rename a start page the user has not looked at yet.
  EXPECT_TRUE(first->FAutoOpen);
  EXPECT_TRUE(second->FAutoOpen);
  EXPECT_EQ(Captions(), QStringList({QStringLiteral("A new TAB"), QStringLiteral("A new TAB")}));
  EXPECT_EQ(w.pgcntrl1->currentIndex(), 1);

  ClickTab(0);
  ASSERT_EQ(w.pgcntrl1->currentIndex(), 0);
  EXPECT_FALSE(first->FAutoOpen);
  EXPECT_TRUE(second->FAutoOpen);
  EXPECT_EQ(Captions(), QStringList({QStringLiteral("0123456789abcde"), QStringLiteral("A new TAB")}));
  EXPECT_EQ(w.pgcntrl1->tabToolTip(0), QStringLiteral("0123456789abcdefghij"));
  // The other start page still keeps its caption through a new title; meanwhile a
  // second load of the first start address, had the switch caused one, reaches the server.
  ASSERT_TRUE(Go(second, QStringLiteral("/b")));
  EXPECT_EQ(w.pgcntrl1->tabText(1), QStringLiteral("A new TAB"));
  EXPECT_EQ(Peer.Hits(QStringLiteral("/long")), 1);

  // From now on its titles rename it.
  ASSERT_TRUE(Go(first, QStringLiteral("/a")));
  EXPECT_TRUE(WaitFor([&] { return w.pgcntrl1->tabText(0) == QStringLiteral("Page A"); }));
  EXPECT_EQ(w.pgcntrl1->tabText(1), QStringLiteral("A new TAB"));
}

TEST_F(WebTabs, StartTabsComeFromTheBuiltInPagesOrTheConfiguredHost) {
  // The built-in case first: the process must not have started the engine before.
  if (!InFreshProcess()) return;
  Peer.Page(QStringLiteral("/start.php"), THttpPeer::Html(QStringLiteral("Local start")));
  Peer.Page(QStringLiteral("/start/2"), THttpPeer::Html(QStringLiteral("Local keys")));
  const struct {
    QString host; // empty: no setting
    QString titles[2];
    QString urls[2];
  } cases[] = {
      {QString(),
       {QStringLiteral("DeskFleet 起始页"), QStringLiteral("DeskFleet 快捷键")},
       {QStringLiteral("deskfleet://start/start.php?wnd=1&v=2.6"), QStringLiteral("deskfleet://start/start/2")}},
      {Peer.Url(QStringLiteral("/")),
       {QStringLiteral("Local start"), QStringLiteral("Local keys")},
       {Peer.Url(QStringLiteral("/start.php?wnd=1&v=2.6")), Peer.Url(QStringLiteral("/start/2"))}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.host.toStdString());
    Peer.Requests.clear();
    TTestFolder folder;
    if (!c.host.isEmpty())
      folder.Write(DB_FILE_NAME, QStringLiteral(R"({"PublicParam": {"starthost": "%1"}})").arg(c.host).toUtf8());
    W = std::make_unique<TfrmMain>(folder.Path());
    W->FExitProcess = [](int) {};
    W->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(W.get()));
    ASSERT_TRUE(WaitFor([&] { return W->pgcntrl1->count() == 2; }));
    for (int i = 0; i < 2; ++i)
      EXPECT_TRUE(WaitFor([&] { return WebAt(i)->Title() == c.titles[i]; }))
          << i << ": " << WebAt(i)->Title().toStdString();
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(WebAt(i)->Url(), QUrl(c.urls[i]));
      // Only pages of another host need the engine.
      EXPECT_EQ(WebAt(i)->OnEngine(), !c.host.isEmpty());
      EXPECT_TRUE(WebAt(i)->FAutoOpen);
      EXPECT_EQ(W->pgcntrl1->tabIcon(i).cacheKey(), TImageList::Icon(imgWebTab).cacheKey());
    }
    EXPECT_EQ(Captions(), QStringList({QStringLiteral("A new TAB"), QStringLiteral("A new TAB")}));
    EXPECT_EQ(W->pgcntrl1->currentIndex(), 1);
    if (c.host.isEmpty()) {
      // The built-in pages are the program's own: nothing goes over the network, and
      // the web engine has not started, nor do its processes exist.
      EXPECT_TRUE(Peer.Requests.isEmpty());
      EXPECT_TRUE(PageText(WebAt(1)).contains(QStringLiteral("F5")));
      EXPECT_FALSE(WebEngineStarted());
      EXPECT_EQ(EngineProcesses(), 0);
      // Not even the engine's library is loaded.
      EXPECT_FALSE(EngineLibraryMapped());
      // Their links lead to each other, and the history follows them.
      TfrmWeb *web = WebAt(1);
      EXPECT_FALSE(web->btnBack->isEnabled());
      EXPECT_EQ(web->edtWeb->text(), c.urls[1]);
      EXPECT_TRUE(LoadsTo(web, QUrl(c.urls[0]), [&] { ClickLink(web, QStringLiteral("功能一览")); }));
      // The address box follows the link.
      EXPECT_EQ(web->edtWeb->text(), c.urls[0]);
      EXPECT_TRUE(web->btnBack->isEnabled());
      EXPECT_FALSE(web->btnForward->isEnabled());
      EXPECT_TRUE(LoadsTo(web, QUrl(c.urls[1]), [&] { ClickLink(web, QStringLiteral("快捷键与操作")); }));
      EXPECT_TRUE(LoadsTo(web, QUrl(c.urls[0]), [&] { QTest::mouseClick(web->btnBack, Qt::LeftButton); }));
      EXPECT_EQ(web->Title(), c.titles[0]);
      EXPECT_EQ(web->edtWeb->text(), c.urls[0]);
      EXPECT_TRUE(LoadsTo(web, QUrl(c.urls[1]), [&] { QTest::mouseClick(web->btnForward, Qt::LeftButton); }));
      EXPECT_EQ(web->Title(), c.titles[1]);
      // A start tab keeps its caption until the user switches to it; then it is named
      // after the page shown, and from then on after each page.
      EXPECT_EQ(Captions(), QStringList({QStringLiteral("A new TAB"), QStringLiteral("A new TAB")}));
      ClickTab(0);
      ClickTab(1);
      EXPECT_EQ(Captions(), QStringList({c.titles[0], c.titles[1]}));
      EXPECT_EQ(W->pgcntrl1->tabToolTip(1), c.titles[1]);
      EXPECT_TRUE(LoadsTo(web, QUrl(c.urls[0]), [&] { QTest::mouseClick(web->btnBack, Qt::LeftButton); }));
      EXPECT_EQ(W->pgcntrl1->tabText(1), c.titles[0]);
      EXPECT_FALSE(WebEngineStarted());
      EXPECT_EQ(EngineProcesses(), 0);
      // Not even the engine's library is loaded.
      EXPECT_FALSE(EngineLibraryMapped());
    } else {
      EXPECT_EQ(Peer.Requests, QStringList({QStringLiteral("/start.php?wnd=1&v=2.6"), QStringLiteral("/start/2")}));
      EXPECT_GT(EngineProcesses(), 0);
    }
    W.reset();
  }
}

TEST_F(WebTabs, AnAddressOfAnotherSiteStartsTheEngineAfterTheBuiltInPages) {
  if (!InFreshProcess()) return;
  const QUrl start(QStringLiteral("deskfleet://start/start/2"));
  const QUrl a(Peer.Url(QStringLiteral("/a"))), b(Peer.Url(QStringLiteral("/b")));
  // Typed in the address box, or a link out of a built-in page.
  const struct {
    const char *how;
    std::function<void(TfrmWeb *)> open;
  } cases[] = {
      {"typed",
       [&](TfrmWeb *web) {
         TypeAddress(web, a.toString());
         QTest::keyClick(web->edtWeb, Qt::Key_Return);
       }},
      {"link", [&](TfrmWeb *web) { Q_EMIT web->wbText->anchorClicked(a); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.how);
    W.reset();
    Shown(true);
    ASSERT_TRUE(WaitFor([&] { return W->pgcntrl1->count() == 2 && WebAt(1)->Url() == start; }));
    TfrmWeb *web = WebAt(1);
    // Once started, the engine stays for the rest of the process.
    if (&c == &cases[0]) {
      EXPECT_EQ(EngineProcesses(), 0);
      EXPECT_FALSE(EngineLibraryMapped());
    }
    ASSERT_TRUE(LoadsTo(web, a, [&] { c.open(web); }));
    const int hits = Peer.Hits(QStringLiteral("/a"));
    EXPECT_TRUE(web->OnEngine());
    EXPECT_TRUE(WebEngineStarted());
    EXPECT_TRUE(EngineLibraryMapped());
    EXPECT_GT(EngineProcesses(), 0);
    EXPECT_EQ(web->Title(), QStringLiteral("Page A"));
    EXPECT_FALSE(WebAt(0)->OnEngine());

    // One history across both views: back to the built-in page without the engine,
    // forward to the engine's page as it was, without loading it again.
    EXPECT_TRUE(WaitFor([&] { return web->btnBack->isEnabled(); }));
    EXPECT_EQ(web->edtWeb->text(), a.toString());
    ASSERT_TRUE(LoadsTo(web, start, [&] { QTest::mouseClick(web->btnBack, Qt::LeftButton); }));
    EXPECT_FALSE(web->OnEngine());
    EXPECT_TRUE(web->wbText->isVisible());
    EXPECT_TRUE(web->btnForward->isEnabled());
    EXPECT_EQ(web->edtWeb->text(), start.toString());
    ASSERT_TRUE(LoadsTo(web, a, [&] { QTest::mouseClick(web->btnForward, Qt::LeftButton); }));
    EXPECT_TRUE(web->OnEngine());
    EXPECT_EQ(web->edtWeb->text(), a.toString());
    EXPECT_EQ(Peer.Hits(QStringLiteral("/a")), hits);
    ASSERT_TRUE(Go(web, QStringLiteral("/b")));
    ASSERT_TRUE(LoadsTo(web, a, [&] { QTest::mouseClick(web->btnBack, Qt::LeftButton); }));
    ASSERT_TRUE(LoadsTo(web, start, [&] { QTest::mouseClick(web->btnBack, Qt::LeftButton); }));
    // A built-in page chosen from there ends what lay ahead, the engine's pages too.
    const QUrl other(QStringLiteral("deskfleet://start/start.php?wnd=1&v=2.6"));
    ASSERT_TRUE(LoadsTo(web, other, [&] { ClickLink(web, QStringLiteral("功能一览")); }));
    EXPECT_EQ(web->wbMain, nullptr);
    EXPECT_FALSE(web->btnForward->isEnabled());
    ASSERT_TRUE(LoadsTo(web, start, [&] { QTest::mouseClick(web->btnBack, Qt::LeftButton); }));
    EXPECT_TRUE(web->btnForward->isEnabled());
  }
}

TEST_F(WebTabs, AnEngineModuleThatCannotBeLoadedIsNamedInThePage) {
  if (!InFreshProcess()) return;
  // Not a library at all: the loader refuses it.
  Folder.Write(QStringLiteral("deskfleet_webengine.so"), QByteArray("not a library"));
  qputenv("DESKFLEET_WEBENGINE", QFile::encodeName(Folder.Path() + QStringLiteral("deskfleet_webengine.so")));
  TfrmMain &w = Shown(true);
  ASSERT_TRUE(WaitFor([&] { return w.pgcntrl1->count() == 2 && WebAt(1)->Url().scheme() == WEB_SCHEME; }));
  TfrmWeb *web = WebAt(1);
  const QString address = Peer.Url(QStringLiteral("/a"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    QSignalSpy finished(web, &TfrmWeb::LoadFinished);
    TypeAddress(web, address);
    QTest::keyClick(web->edtWeb, Qt::Key_Return);
    ASSERT_TRUE(WaitFor([&] { return finished.count() > 0; }));
    EXPECT_FALSE(web->OnEngine());
    EXPECT_EQ(web->wbMain, nullptr);
    EXPECT_EQ(web->Title(), QStringLiteral("网页引擎无法加载"));
    const QString text = PageText(web);
    EXPECT_TRUE(text.contains(address)) << text.toStdString();
    EXPECT_TRUE(text.contains(Folder.Path() + QStringLiteral("deskfleet_webengine.so"))) << text.toStdString();
  }
  EXPECT_FALSE(WebEngineStarted());
  EXPECT_FALSE(EngineLibraryMapped());
  EXPECT_TRUE(Peer.Requests.isEmpty());
  // The built-in page stays as it was, before them in the history.
  ASSERT_TRUE(LoadsTo(web, QUrl(StartPageUrls(WEB_DEFAULT_START_HOST)[1]), [&] {
    QTest::mouseClick(web->btnBack, Qt::LeftButton);
    QTest::mouseClick(web->btnBack, Qt::LeftButton);
  }));
  EXPECT_TRUE(PageText(web).contains(QStringLiteral("F5")));
}

TEST_F(WebTabs, StartPagesOnAnotherHostFindTheWindowMadeForTheEngine) {
  if (!InFreshProcess(true)) return;
  Peer.Page(QStringLiteral("/start.php"), THttpPeer::Html(QStringLiteral("Local start")));
  Peer.Page(QStringLiteral("/start/2"), THttpPeer::Html(QStringLiteral("Local keys")));
  Folder.Write(DB_FILE_NAME, QStringLiteral(R"({"PublicParam": {"starthost": "%1"}})").arg(Peer.Url()).toUtf8());
  W = std::make_unique<TfrmMain>(Folder.Path());
  W->FExitProcess = [](int) {};
  W->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(W.get()));
  // The native window the user sees must stay the same one when the engine's views arrive.
  const WId shown = W->winId();
  QSignalSpy gone(W->windowHandle(), &QObject::destroyed);
  ASSERT_TRUE(WaitFor([&] {
    return W->pgcntrl1->count() == 2 && WebAt(0)->Title() == QStringLiteral("Local start") &&
           WebAt(1)->Title() == QStringLiteral("Local keys");
  }));
  EXPECT_TRUE(WebAt(1)->OnEngine());
  EXPECT_EQ(W->winId(), shown);
  EXPECT_EQ(gone.count(), 0);
}

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // As the program does: the engine's scheme and flags before the application exists.
  PrepareWebEngine(argc, argv);
  TApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  InstallUnexpectedBoxHook();
  return RUN_ALL_TESTS();
}
