// The remote desktop control against a real RDP server on loopback, and the
// tables that turn keys and wheels into what the protocol carries.
#include "uRdpControl.h"

#include "rdptestserver.h"
#include "xrdptestserver.h"
#include "testsupport.h"
#include "uCertStore.h"
#include "uRdpDevices.h"
#include "uRdpRules.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMimeData>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QThread>
#include <QTest>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <utility>

namespace {

constexpr int WAIT_MS = 30000;

// Protocol values ([MS-RDPBCGR] keyboard and mouse events), written out so that
// the test does not take them from the library it checks.
constexpr quint32 KBDEXT = 0x100;
constexpr quint16 PTR_FLAGS_WHEEL = 0x0200, PTR_FLAGS_HWHEEL = 0x0400, PTR_FLAGS_WHEEL_NEGATIVE = 0x0100;

// A question nobody expected fails the test and is refused.
TCertAnswer UnexpectedQuestion(const TCertQuestion &q) {
  ADD_FAILURE() << "unexpected certificate question for " << q.Host.toStdString() << ':' << q.Port;
  return TCertAnswer::Refuse;
}

class RdpControlTest : public ::testing::Test {
protected:
  // A session of an earlier test may still be on its way out (its worker ends
  // after the control is gone): the count is taken once those have left.
  void SetUp() override {
    QTest::qWaitFor([] { return TRdpSession::LiveCount() == 0; }, WAIT_MS);
    FLiveBefore = TRdpSession::LiveCount();
  }

  void StartServer() {
    QString error;
    FServer = std::make_unique<TRdpTestServer>();
    ASSERT_TRUE(FServer->Start(&error)) << error.toStdString();
  }

  QString StoreFile() const { return FFolder.File(CERT_STORE_FILE_NAME); }

  void TrustServer() { TCertStore(StoreFile()).Remember(QStringLiteral("127.0.0.1"), FServer->Port(), FServer->CertFingerprint()); }

  std::unique_ptr<TRdpControl> NewControl(quint16 port, const QString &password = QString::fromLatin1(TRdpTestServer::Password)) {
    auto c = std::make_unique<TRdpControl>();
    c->resize(800, 600);
    c->show();
    c->SetCertStoreFile(StoreFile());
    c->SetServer(QStringLiteral("127.0.0.1"));
    c->SetRDPPort(port);
    c->SetDomain(QString::fromLatin1(TRdpTestServer::Domain));
    c->SetUserName(QString::fromLatin1(TRdpTestServer::User));
    c->SetClearTextPassword(password);
    c->SetKeyboardHookMode(1);
    // At 32 bits the shadow server sends exact colours (at 24 it sends them a little off).
    c->SetColorDepth(32);
    return c;
  }

  // Waits until the connection has an outcome: connected, or ended.
  static void WaitOutcome(QSignalSpy &connected, QSignalSpy &ended) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return connected.count() > 0 || ended.count() > 0; }, WAIT_MS)) << ThreadStacks();
  }

  // Every session of this test has ended and freed itself: no event can follow.
  void WaitSessionsGone() {
    ASSERT_TRUE(QTest::qWaitFor([&] { return TRdpSession::LiveCount() == FLiveBefore; }, WAIT_MS))
        << TRdpSession::LiveCount() - FLiveBefore << " sessions left; " << ThreadStacks();
  }

  TTestFolder FFolder;
  std::unique_ptr<TRdpTestServer> FServer;
  int FLiveBefore = 0;
};

// Whether xev recorded an event of this kind whose text holds what.
bool ServerEvents(const QString &recorded, const char *kind, const char *what) {
  for (const QString &event : recorded.split(QStringLiteral("\n\n")))
    if (event.trimmed().startsWith(QLatin1String(kind)) && event.contains(QLatin1String(what))) return true;
  return false;
}

// The remote screen's size. A picture is taken only while no drawing holds the
// pixels (the GUI waits 20 ms at most), so one may have to be waited for.
QSize ScreenSize(const TRdpControl &c) {
  QImage screen;
  return QTest::qWaitFor([&] { return !(screen = c.ScreenImage()).isNull(); }, WAIT_MS) ? screen.size() : QSize();
}

int ThreadCount() { return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(); }
int DescriptorCount() { return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size(); }

// Threads of a session that has just gone may still be on their way out (slowly so
// under the sanitizers), so a baseline is taken once the counts have stood still.
std::pair<int, int> SettledCounts(int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  std::pair<int, int> last{ThreadCount(), DescriptorCount()};
  QElapsedTimer still;
  still.start();
  while (still.elapsed() < 500 && clock.elapsed() < timeoutMs) {
    QTest::qWait(50);
    const std::pair<int, int> now{ThreadCount(), DescriptorCount()};
    if (now != last) {
      last = now;
      still.restart();
    }
  }
  return last;
}

bool HasPixel(const QImage &img, const QPoint &at, const QColor &colour) {
  return !img.isNull() && img.rect().contains(at) && img.pixelColor(at) == colour;
}

} // namespace

// The whole way of a session: connect, the server's screen on the widget, a key
// and a click on the server, a local disconnect reported once.
TEST_F(RdpControlTest, ShowsServerScreenCarriesInputAndDisconnectsOnce) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  TrustServer();
  QString error;
  ASSERT_TRUE(FServer->StartRecorder(&error)) << error.toStdString();
  auto c = NewControl(FServer->Port());
  QSignalSpy connected(c.get(), &TRdpControl::OnConnected);
  QSignalSpy ended(c.get(), &TRdpControl::OnDisconnected);
  QSignalSpy fatal(c.get(), &TRdpControl::OnFatalError);
  bool offGuiThread = false;
  const auto onGuiThread = [&] { offGuiThread |= QThread::currentThread() != qApp->thread(); };
  QObject::connect(c.get(), &TRdpControl::OnConnected, onGuiThread);
  QObject::connect(c.get(), &TRdpControl::OnFirstFrame, onGuiThread);
  QObject::connect(c.get(), &TRdpControl::OnDisconnected, onGuiThread);

  c->Connect();
  EXPECT_EQ(c->Connected(), 2);
  ASSERT_NO_FATAL_FAILURE(WaitOutcome(connected, ended));
  ASSERT_EQ(connected.count(), 1) << "ended with reason " << (ended.isEmpty() ? -1 : ended.first().at(0).toInt());
  EXPECT_EQ(c->Connected(), 1);

  // The widget itself paints the server's root colour.
  const QPoint probe(400, 300);
  EXPECT_TRUE(QTest::qWaitFor([&] { return HasPixel(c->grab().toImage(), probe, TRdpTestServer::RootColour()); }, WAIT_MS))
      << c->grab().toImage().pixelColor(probe).name().toStdString();

  QWidget *view = c->focusProxy();
  ASSERT_NE(view, nullptr);
  // A desktop larger than the control scrolls instead of being cut off.
  const QSize desktop = ScreenSize(*c);
  EXPECT_GT(desktop.width(), c->width()) << "the server keeps its 1024 x 768 screen";
  EXPECT_GE(view->width(), desktop.width());
  EXPECT_GE(view->height(), desktop.height());
  // With KeyboardHookMode 1 a local shortcut and Tab go to the remote computer.
  QAction localClose(c.get());
  localClose.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
  c->addAction(&localClose);
  QSignalSpy closeTriggered(&localClose, &QAction::triggered);
  c->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(c.get()));
  view->setFocus();
  QTest::keyClick(view, Qt::Key_A);
  QTest::keyClick(view, Qt::Key_Tab);
  QTest::keyClick(view, Qt::Key_W, Qt::ControlModifier);
  QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(12, 34));
  EXPECT_TRUE(view->hasFocus());
  EXPECT_EQ(closeTriggered.count(), 0);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        const QString r = FServer->Recorded();
        return r.contains(QLatin1String("keysym 0x61, a")) && r.contains(QLatin1String("keysym 0xff09, Tab")) &&
               r.contains(QLatin1String("state 0x4, keycode 25 (keysym 0x77, w)")) && r.contains(QLatin1String("ButtonRelease")) &&
               r.contains(QLatin1String("(12,34)")) && r.contains(QLatin1String("button 1,"));
      },
      WAIT_MS))
      << FServer->Recorded().toStdString();
  // With mode 0 the shortcut stays here.
  c->SetKeyboardHookMode(0);
  QTest::keyClick(view, Qt::Key_W, Qt::ControlModifier);
  EXPECT_EQ(closeTriggered.count(), 1);

  c->Disconnect();
  ASSERT_TRUE(QTest::qWaitFor([&] { return ended.count() > 0; }, WAIT_MS));
  EXPECT_EQ(ended.first().at(0).toInt(), drLocal);
  EXPECT_EQ(c->Connected(), 0);
  ASSERT_NO_FATAL_FAILURE(WaitSessionsGone());
  EXPECT_EQ(ended.count(), 1);
  EXPECT_EQ(fatal.count(), 0);
  EXPECT_FALSE(offGuiThread);
  EXPECT_TRUE(SessionEndText(ended.first().at(0).toInt(), ended.first().at(1).toUInt()).isEmpty());
}

// Keys and buttons held when the focus leaves (Alt+Tab taken by the window
// manager, a click elsewhere) come up on the server too.
TEST_F(RdpControlTest, KeysAndButtonsHeldAtFocusLossAreReleased) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  TrustServer();
  QString error;
  ASSERT_TRUE(FServer->StartRecorder(&error)) << error.toStdString();
  auto c = NewControl(FServer->Port());
  QSignalSpy connected(c.get(), &TRdpControl::OnConnected);
  QSignalSpy ended(c.get(), &TRdpControl::OnDisconnected);
  c->Connect();
  ASSERT_NO_FATAL_FAILURE(WaitOutcome(connected, ended));
  ASSERT_EQ(connected.count(), 1);
  c->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(c.get()));
  QWidget *view = c->focusProxy();
  view->setFocus();
  QTest::keyPress(view, Qt::Key_Alt);
  QTest::mousePress(view, Qt::LeftButton, {}, QPoint(20, 30));
  // Both went down on the server before the focus goes.
  ASSERT_TRUE(QTest::qWaitFor([&] { return ServerEvents(FServer->Recorded(), "KeyPress", "Alt_L") && ServerEvents(FServer->Recorded(), "ButtonPress", "button 1,"); }, WAIT_MS))
      << FServer->Recorded().toStdString();

  QWidget other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  EXPECT_FALSE(view->hasFocus());
  EXPECT_TRUE(QTest::qWaitFor([&] { return ServerEvents(FServer->Recorded(), "KeyRelease", "Alt_L") && ServerEvents(FServer->Recorded(), "ButtonRelease", "button 1,"); }, WAIT_MS))
      << FServer->Recorded().toStdString();
  c.reset();
  ASSERT_NO_FATAL_FAILURE(WaitSessionsGone());
}

// A desktop that follows the control, on a server without the display control
// channel (the shadow server keeps its screen size): the picture is scaled to fit,
// keeping its aspect ratio, and the pointer lands where it points.
TEST_F(RdpControlTest, FollowingTheWindowScalesWhereTheServerCannotResize) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  TrustServer();
  QString error;
  ASSERT_TRUE(FServer->StartRecorder(&error)) << error.toStdString();
  auto c = NewControl(FServer->Port());
  c->SetAutoResize(true);
  QSignalSpy connected(c.get(), &TRdpControl::OnConnected);
  QSignalSpy ended(c.get(), &TRdpControl::OnDisconnected);
  c->Connect();
  ASSERT_NO_FATAL_FAILURE(WaitOutcome(connected, ended));
  ASSERT_EQ(connected.count(), 1);
  QWidget *view = c->focusProxy();
  ASSERT_TRUE(QTest::qWaitFor([&] { return HasPixel(c->grab().toImage(), QPoint(10, 10), TRdpTestServer::RootColour()); }, WAIT_MS));
  ASSERT_EQ(ScreenSize(*c), QSize(1024, 768)) << "the server keeps its own size";

  struct TCase {
    QSize Control;
    QPoint Inside, Outside; // on the picture; on the bars beside it (none: -1)
    QPoint Click, Remote;
  };
  const TCase cases[] = {
      {{800, 600}, {795, 595}, {-1, -1}, {400, 300}, {512, 384}},
      {{400, 400}, {200, 60}, {200, 40}, {100, 125}, {256, 192}},
  };
  for (const TCase &t : cases) {
    SCOPED_TRACE(t.Control.width());
    c->resize(t.Control);
    // No scroll bars: the view is the visible area.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->size() == t.Control; }, WAIT_MS)) << view->width() << "x" << view->height();
    QTest::qWait(TRdpControl::RESIZE_SETTLE_MS + 100);
    EXPECT_EQ(ScreenSize(*c), QSize(1024, 768));
    const QImage shot = c->grab().toImage();
    EXPECT_TRUE(HasPixel(shot, t.Inside, TRdpTestServer::RootColour())) << shot.pixelColor(t.Inside).name().toStdString();
    if (t.Outside.x() >= 0) {
      EXPECT_TRUE(HasPixel(shot, t.Outside, Qt::black)) << shot.pixelColor(t.Outside).name().toStdString();
    }
    QTest::mouseClick(view, Qt::LeftButton, {}, t.Click);
    const QString at = QStringLiteral("(%1,%2)").arg(t.Remote.x()).arg(t.Remote.y());
    EXPECT_TRUE(QTest::qWaitFor([&] { return ServerEvents(FServer->Recorded(), "ButtonRelease", at.toLatin1().constData()); }, WAIT_MS))
        << FServer->Recorded().toStdString();
  }
  c.reset();
  ASSERT_NO_FATAL_FAILURE(WaitSessionsGone());
}

bool IsGrey(const QColor &c) {
  return qAbs(c.red() - c.green()) <= 2 && qAbs(c.green() - c.blue()) <= 2 && c.red() > 16;
}

// A connection that breaks comes back by itself: the last picture stays, greyed,
// while it tries; the server started again on its port shows its new screen. The
// command does the same by hand. Without the server it gives up after its tries
// and says so.
TEST_F(RdpControlTest, ReconnectsAfterADrop) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  TrustServer();
  auto c = NewControl(FServer->Port());
  c->SetReconnectTries(20);
  QSignalSpy connected(c.get(), &TRdpControl::OnConnected);
  QSignalSpy ended(c.get(), &TRdpControl::OnDisconnected);
  QSignalSpy reconnecting(c.get(), &TRdpControl::OnReconnecting);
  c->Connect();
  ASSERT_NO_FATAL_FAILURE(WaitOutcome(connected, ended));
  ASSERT_EQ(connected.count(), 1);
  const QPoint probe(10, 10);
  ASSERT_TRUE(QTest::qWaitFor([&] { return HasPixel(c->grab().toImage(), probe, TRdpTestServer::RootColour()); }, WAIT_MS));

  FServer->KillServer();
  ASSERT_TRUE(QTest::qWaitFor([&] { return reconnecting.count() > 0; }, WAIT_MS));
  EXPECT_TRUE(c->Reconnecting());
  EXPECT_EQ(c->Connected(), 2);
  EXPECT_EQ(reconnecting.first().at(1).toInt(), 20);
  EXPECT_TRUE(IsGrey(c->grab().toImage().pixelColor(probe))) << c->grab().toImage().pixelColor(probe).name().toStdString();

  const QColor next(0xcc, 0x66, 0x33);
  ASSERT_TRUE(FServer->SetRootColour(next));
  QString error;
  ASSERT_TRUE(FServer->RestartServer(&error)) << error.toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return connected.count() == 2; }, WAIT_MS)) << reconnecting.count() << " tries";
  EXPECT_FALSE(c->Reconnecting());
  EXPECT_TRUE(QTest::qWaitFor([&] { return HasPixel(c->grab().toImage(), probe, next); }, WAIT_MS))
      << c->grab().toImage().pixelColor(probe).name().toStdString();
  EXPECT_EQ(ended.count(), 0);

  // By hand, while connected.
  c->Reconnect();
  EXPECT_TRUE(c->Reconnecting());
  ASSERT_TRUE(QTest::qWaitFor([&] { return connected.count() == 3; }, WAIT_MS));
  EXPECT_EQ(ended.count(), 0);

  // The server gone for good: two tries, then the end with its reason.
  c->SetReconnectTries(2);
  reconnecting.clear();
  FServer->KillServer();
  ASSERT_TRUE(QTest::qWaitFor([&] { return ended.count() > 0; }, WAIT_MS));
  EXPECT_EQ(reconnecting.count(), 2);
  EXPECT_EQ(ended.first().at(0).toInt(), drNetworkDropped);
  EXPECT_FALSE(c->Reconnecting());
  EXPECT_EQ(c->Connected(), 0);
  c.reset();
  ASSERT_NO_FATAL_FAILURE(WaitSessionsGone());
}

// Sound played here, left on the server or nowhere: the session works in each
// way, also on a machine without a sound server (as this one is), where the
// sound is lost and nothing else.
TEST_F(RdpControlTest, SoundModesLeaveTheSessionWorking) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  TrustServer();
  for (const int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    auto c = NewControl(FServer->Port());
    c->SetAudioRedirectionMode(mode);
    EXPECT_EQ(c->AudioRedirectionMode(), mode);
    QSignalSpy connected(c.get(), &TRdpControl::OnConnected);
    QSignalSpy ended(c.get(), &TRdpControl::OnDisconnected);
    QSignalSpy fatal(c.get(), &TRdpControl::OnFatalError);
    c->Connect();
    ASSERT_NO_FATAL_FAILURE(WaitOutcome(connected, ended));
    ASSERT_EQ(connected.count(), 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return HasPixel(c->grab().toImage(), QPoint(10, 10), TRdpTestServer::RootColour()); }, WAIT_MS));
    QTest::qWait(500);
    EXPECT_EQ(ended.count(), 0);
    EXPECT_EQ(fatal.count(), 0);
    c.reset();
    ASSERT_NO_FATAL_FAILURE(WaitSessionsGone());
  }
}

TEST_F(RdpControlTest, ServerGoneIsARemoteEndWithAText) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  TrustServer();
  auto c = NewControl(FServer->Port());
  QSignalSpy connected(c.get(), &TRdpControl::OnConnected);
  QSignalSpy ended(c.get(), &TRdpControl::OnDisconnected);
  c->Connect();
  ASSERT_NO_FATAL_FAILURE(WaitOutcome(connected, ended));
  ASSERT_EQ(connected.count(), 1);

  FServer->KillServer();
  ASSERT_TRUE(QTest::qWaitFor([&] { return ended.count() > 0; }, WAIT_MS));
  const int reason = ended.first().at(0).toInt();
  EXPECT_NE(reason, drLocal);
  EXPECT_NE(reason, drNoInfo);
  EXPECT_EQ(c->Connected(), 0);
  EXPECT_EQ(SessionEndText(reason, ended.first().at(1).toUInt()), QStringLiteral("已断开连接."));
  ASSERT_NO_FATAL_FAILURE(WaitSessionsGone());
  EXPECT_EQ(ended.count(), 1);
}

// Refused or missing credentials end the session with a reason; nothing waits for
// a user to type them.
TEST_F(RdpControlTest, BadCredentialsEndTheSession) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  TrustServer();
  struct TCase {
    const char *Name;
    QString Password;
    bool AsksUserName;
  };
  const TCase cases[] = {
      {"wrong password", QStringLiteral("wrong"), false},
      {"no password", QString(), true},
  };
  for (const TCase &t : cases) {
    SCOPED_TRACE(t.Name);
    auto c = NewControl(FServer->Port(), t.Password);
    QSignalSpy connected(c.get(), &TRdpControl::OnConnected);
    QSignalSpy ended(c.get(), &TRdpControl::OnDisconnected);
    QSignalSpy userName(c.get(), &TRdpControl::OnUserNameAcquired);
    c->Connect();
    ASSERT_NO_FATAL_FAILURE(WaitOutcome(connected, ended));
    EXPECT_EQ(connected.count(), 0);
    ASSERT_EQ(ended.count(), 1);
    const int reason = ended.first().at(0).toInt();
    EXPECT_NE(reason, drLocal);
    EXPECT_NE(reason, drNoInfo);
    EXPECT_FALSE(SessionEndText(reason, ended.first().at(1).toUInt()).isEmpty());
    // The server closes the connection instead of saying so; it is a refused login all the same.
    EXPECT_EQ(reason, drLogonFailed);
    EXPECT_EQ(EndReasonLine(reason, c->LastError(), c->SocketError()), EndReasonLine(drLogonFailed, 0, 0));
    EXPECT_EQ(c->Connected(), 0);
    EXPECT_EQ(userName.count(), t.AsksUserName ? 1 : 0);
    if (t.AsksUserName && !userName.isEmpty()) {
      EXPECT_EQ(userName.first().at(0).toString(), QString::fromLatin1(TRdpTestServer::User));
      EXPECT_EQ(reason, drLogonFailed);
    }
    ASSERT_NO_FATAL_FAILURE(WaitSessionsGone());
  }
}

// A server that takes the connection and never answers keeps FreeRDP blocked in
// its handshake; the control must let go at once all the same.
TEST_F(RdpControlTest, SilentServerNeitherBlocksDisconnectNorDestruction) {
  TSilentServer silent;
  ASSERT_NE(silent.Port(), 0);
  auto c = NewControl(silent.Port());
  QSignalSpy connected(c.get(), &TRdpControl::OnConnected);
  QSignalSpy ended(c.get(), &TRdpControl::OnDisconnected);
  c->SetConnectingText(QStringLiteral("正在连接....."));
  c->Connect();
  ASSERT_TRUE(silent.AcceptOne(WAIT_MS));
  EXPECT_EQ(c->Connected(), 2);

  // The connecting text is what the widget shows meanwhile.
  const QImage withText = c->grab().toImage();
  c->SetConnectingText(QString());
  EXPECT_NE(withText, c->grab().toImage());

  c->Disconnect();
  c.reset();
  // The control is gone at once; its session follows as soon as its worker has
  // returned, which the cut connection makes happen while the server stays silent.
  EXPECT_EQ(TRdpSession::LiveCount(), FLiveBefore + 1);
  EXPECT_EQ(connected.count(), 0);
  ASSERT_NO_FATAL_FAILURE(WaitSessionsGone());
}

// Sessions that end in any way give back their threads and descriptors: closed
// while connecting to a server that never answers, cut by the handshake limit, and
// refused by a port nobody listens on.
TEST_F(RdpControlTest, EndedSessionsLeaveNoThreadsOrDescriptors) {
  TSilentServer silent;
  ASSERT_NE(silent.Port(), 0);
  const quint16 closed = FreeLoopbackPort();
  // The library sets up what it keeps for the whole process with the first session.
  {
    auto c = NewControl(closed);
    QSignalSpy ended(c.get(), &TRdpControl::OnDisconnected);
    c->Connect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended.count() > 0; }, WAIT_MS));
  }
  ASSERT_NO_FATAL_FAILURE(WaitSessionsGone());
  const std::pair<int, int> baseline = SettledCounts(WAIT_MS);
  const int threads = baseline.first, descriptors = baseline.second;

  constexpr int N = 20;
  struct TCase {
    const char *Name;
    quint16 Port;
    bool CloseWhileConnecting;
    int HandshakeTimeout;
    int Reason, SocketError; // the end each session reports
  };
  const TCase cases[] = {
      {"silent server, closed while connecting", silent.Port(), true, 60000, 0, 0},
      {"silent server, handshake limit", silent.Port(), false, 1500, drTimedOut, 0},
      {"closed port", closed, false, 60000, drSocketClosed, ECONNREFUSED},
  };
  for (const TCase &t : cases) {
    SCOPED_TRACE(t.Name);
    std::vector<std::unique_ptr<TRdpControl>> controls;
    std::vector<std::unique_ptr<QSignalSpy>> ends;
    for (int i = 0; i < N; ++i) {
      controls.push_back(NewControl(t.Port));
      controls.back()->SetHandshakeTimeout(t.HandshakeTimeout);
      ends.push_back(std::make_unique<QSignalSpy>(controls.back().get(), &TRdpControl::OnDisconnected));
      controls.back()->Connect();
    }
    if (t.CloseWhileConnecting) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return silent.Waiting() >= N; }, WAIT_MS)) << silent.Waiting();
      controls.clear();
    } else {
      for (int i = 0; i < N; ++i) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return ends[i]->count() > 0; }, WAIT_MS)) << i;
        EXPECT_EQ(ends[i]->first().at(0).toInt(), t.Reason) << i;
        EXPECT_EQ(controls[i]->SocketError(), t.SocketError) << i << " last error " << controls[i]->LastError();
      }
      controls.clear();
    }
    ASSERT_NO_FATAL_FAILURE(WaitSessionsGone());
    silent.DropWaiting();
    // At most the baseline: twenty sessions that kept anything would be far above it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return ThreadCount() <= threads && DescriptorCount() <= descriptors; }, WAIT_MS))
        << "threads " << threads << " -> " << ThreadCount() << ", descriptors " << descriptors << " -> " << DescriptorCount();
  }
}

TEST_F(RdpControlTest, CertificateQuestionsAndTheStore) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const QString right = FServer->CertFingerprint();
  const QString wrong = QString(right).replace(QLatin1Char('A'), QLatin1Char('B')).replace(QLatin1Char('0'), QLatin1Char('1'));
  ASSERT_NE(right, wrong);
  struct TCase {
    const char *Name;
    QString Stored; // empty: the store does not know the server
    TCertAnswer Answer;
    bool Connects;
    QString StoredAfter;
  };
  const TCase cases[] = {
      {"unknown, refused", QString(), TCertAnswer::Refuse, false, QString()},
      {"unknown, accepted once", QString(), TCertAnswer::AcceptOnce, true, QString()},
      {"unknown, accepted always", QString(), TCertAnswer::AcceptAlways, true, right},
      {"changed, refused", wrong, TCertAnswer::Refuse, false, wrong},
      {"changed, accepted once", wrong, TCertAnswer::AcceptOnce, true, wrong},
      {"changed, accepted always", wrong, TCertAnswer::AcceptAlways, true, right},
  };
  const TCertStore store(StoreFile());
  for (const TCase &t : cases) {
    SCOPED_TRACE(t.Name);
    store.Forget(QStringLiteral("127.0.0.1"), FServer->Port());
    if (!t.Stored.isEmpty()) store.Remember(QStringLiteral("127.0.0.1"), FServer->Port(), t.Stored);

    auto c = NewControl(FServer->Port());
    QList<TCertQuestion> asked;
    c->SetCertificateHook([&](const TCertQuestion &q) {
      asked << q;
      return t.Answer;
    });
    QSignalSpy connected(c.get(), &TRdpControl::OnConnected);
    QSignalSpy ended(c.get(), &TRdpControl::OnDisconnected);
    c->Connect();
    ASSERT_NO_FATAL_FAILURE(WaitOutcome(connected, ended));
    EXPECT_EQ(connected.count() == 1, t.Connects);
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].Host, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(asked[0].Port, FServer->Port());
    EXPECT_EQ(asked[0].Fingerprint, right);
    EXPECT_EQ(asked[0].Changed, !t.Stored.isEmpty());
    EXPECT_EQ(asked[0].StoredFingerprint, t.Stored);
    if (!t.Connects) {
      // Turned down by the user: an end the user chose, nothing to say about it.
      EXPECT_EQ(ended.first().at(0).toInt(), drLocal);
    }
    QString stored;
    store.Check(QStringLiteral("127.0.0.1"), FServer->Port(), right, &stored);
    EXPECT_EQ(stored, t.StoredAfter);
    c->Disconnect();
    c.reset();
    ASSERT_NO_FATAL_FAILURE(WaitSessionsGone());
  }

  // What was accepted always is not asked about again.
  auto c = NewControl(FServer->Port());
  QSignalSpy connected(c.get(), &TRdpControl::OnConnected);
  QSignalSpy ended(c.get(), &TRdpControl::OnDisconnected);
  c->Connect();
  ASSERT_NO_FATAL_FAILURE(WaitOutcome(connected, ended));
  EXPECT_EQ(connected.count(), 1);
}

// The window that asked may close while its certificate question is open (its
// time-out, the user): the answer then counts for nothing and the session goes.
TEST_F(RdpControlTest, ControlGoneWhileTheCertificateQuestionIsOpen) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto c = NewControl(FServer->Port());
  int asked = 0;
  c->SetCertificateHook([&](const TCertQuestion &) {
    ++asked;
    EXPECT_TRUE(c->CertificateQuestionOpen());
    c.reset();
    return TCertAnswer::AcceptAlways;
  });
  c->Connect();
  ASSERT_TRUE(QTest::qWaitFor([&] { return asked > 0; }, WAIT_MS));
  EXPECT_EQ(c, nullptr);
  ASSERT_NO_FATAL_FAILURE(WaitSessionsGone());
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(TCertStore(StoreFile()).Check(QStringLiteral("127.0.0.1"), FServer->Port(), FServer->CertFingerprint()), TCertMatch::Unknown);
}

// Every redirection loads its channel; one whose service this machine lacks is
// left out with a warning that names the service, and the session goes on.
TEST_F(RdpControlTest, DeviceRedirectionWarnsAboutMissingServices) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  TrustServer();
  auto c = NewControl(FServer->Port());
  c->SetRedirectDrives(true);
  c->SetRedirectPrinters(true);
  c->SetRedirectPorts(true);
  c->SetRedirectSmartCards(true);
  QSignalSpy connected(c.get(), &TRdpControl::OnConnected);
  QSignalSpy ended(c.get(), &TRdpControl::OnDisconnected);
  QSignalSpy warnings(c.get(), &TRdpControl::OnWarning);
  c->Connect();
  ASSERT_NO_FATAL_FAILURE(WaitOutcome(connected, ended));
  EXPECT_EQ(connected.count(), 1);
  QStringList expected;
  for (const QString &missing : {MissingPrinterService(), MissingSmartCardService()})
    if (!missing.isEmpty()) expected << missing;
  if (FindSerialPorts().isEmpty()) expected << NoSerialPortText();
  QStringList shown;
  for (const QList<QVariant> &w : warnings) shown << w.at(1).toString();
  shown.sort();
  expected.sort();
  EXPECT_EQ(shown, expected);
}

TEST_F(RdpControlTest, FullScreenFollowsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  TrustServer();
  auto c = NewControl(FServer->Port());
  c->SetFullScreenTitle(QStringLiteral("{KEY}"));
  c->SetFullScreen(true);
  QSignalSpy connected(c.get(), &TRdpControl::OnConnected);
  QSignalSpy ended(c.get(), &TRdpControl::OnDisconnected);
  QSignalSpy entered(c.get(), &TRdpControl::OnEnterFullScreenMode);
  QSignalSpy left(c.get(), &TRdpControl::OnLeaveFullScreenMode);
  c->Connect();
  EXPECT_FALSE(c->InFullScreen());
  ASSERT_NO_FATAL_FAILURE(WaitOutcome(connected, ended));
  ASSERT_EQ(connected.count(), 1);
  EXPECT_EQ(entered.count(), 1);
  QWidget *view = c->focusProxy();
  ASSERT_TRUE(c->InFullScreen());
  EXPECT_TRUE(view->window()->isFullScreen());
  EXPECT_EQ(view->window()->windowTitle(), QStringLiteral("{KEY}"));

  c->SetFullScreen(false);
  EXPECT_EQ(left.count(), 1);
  EXPECT_EQ(view->window(), c->window());

  // The session's own key switches back; the end of the session leaves again.
  QTest::keyClick(view, Qt::Key_Pause, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_EQ(entered.count(), 2);
  c->Disconnect();
  ASSERT_TRUE(QTest::qWaitFor([&] { return ended.count() > 0; }, WAIT_MS));
  EXPECT_EQ(left.count(), 2);
  EXPECT_FALSE(c->InFullScreen());
}

// In full screen the session takes the keyboard only while its window is the
// active one: what is typed into another window of ours (here a line edit, as in
// the main window's search box or another server's login prompt) stays there and
// never reaches the server; back in the session, keys go to the server again.
TEST_F(RdpControlTest, FullScreenKeepsTheKeyboardOnlyWhileActive) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  TrustServer();
  QString error;
  ASSERT_TRUE(FServer->StartRecorder(&error)) << error.toStdString();
  auto c = NewControl(FServer->Port());
  c->SetFullScreen(true);
  QSignalSpy connected(c.get(), &TRdpControl::OnConnected);
  QSignalSpy ended(c.get(), &TRdpControl::OnDisconnected);
  c->Connect();
  ASSERT_NO_FATAL_FAILURE(WaitOutcome(connected, ended));
  ASSERT_EQ(connected.count(), 1);
  ASSERT_TRUE(c->InFullScreen());
  QWidget *view = c->focusProxy();
  QWidget *full = view->window();
  ASSERT_TRUE(QTest::qWaitForWindowActive(full));
  EXPECT_EQ(QWidget::keyboardGrabber(), view);

  QLineEdit other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
  // Typed as the window system delivers it: to the window, where a grab would
  // take it away from the focused control.
  for (char key : {'q', 'z'}) QTest::keyClick(other.windowHandle(), key);
  EXPECT_EQ(other.text(), QStringLiteral("qz"));

  full->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(full));
  EXPECT_EQ(QWidget::keyboardGrabber(), view);
  QTest::keyClick(full->windowHandle(), 'm');
  // Keys reach the server in the order they were sent: once the last is there,
  // any typed into the other window would be there too.
  ASSERT_TRUE(QTest::qWaitFor([&] { return ServerEvents(FServer->Recorded(), "KeyPress", "keysym 0x6d, m"); }, WAIT_MS))
      << FServer->Recorded().toStdString();
  const QString recorded = FServer->Recorded();
  EXPECT_FALSE(ServerEvents(recorded, "KeyPress", "keysym 0x71, q")) << recorded.toStdString();
  EXPECT_FALSE(ServerEvents(recorded, "KeyPress", "keysym 0x7a, z")) << recorded.toStdString();
  EXPECT_EQ(other.text(), QStringLiteral("qz"));

  c->SetFullScreen(false);
  EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
  c.reset();
  ASSERT_NO_FATAL_FAILURE(WaitSessionsGone());
}

// A DIB as the clipboard channel carries it, back into a picture: the test reads
// the header itself rather than trusting the code it checks.
static QImage PictureOfDib(const QByteArray &dib) {
  if (dib.size() < 40) return QImage();
  const auto le32 = [&dib](int at) { return qint32(quint8(dib[at]) | quint8(dib[at + 1]) << 8 | quint8(dib[at + 2]) << 16 | quint8(dib[at + 3]) << 24); };
  const int width = le32(4), height = le32(8), bits = quint8(dib[14]) | quint8(dib[15]) << 8;
  if (bits != 24 && bits != 32) return QImage();
  const int stride = ((width * bits + 31) / 32) * 4, offset = le32(0) + (le32(16) == 3 ? 12 : 0);
  if (dib.size() < offset + stride * std::abs(height)) return QImage();
  QImage img(width, std::abs(height), QImage::Format_RGB32);
  for (int y = 0; y < img.height(); ++y) {
    const char *row = dib.constData() + offset + stride * (height > 0 ? img.height() - 1 - y : y);
    for (int x = 0; x < width; ++x) {
      const char *p = row + x * bits / 8;
      img.setPixel(x, y, qRgb(quint8(p[2]), quint8(p[1]), quint8(p[0])));
    }
  }
  return img;
}

// The first line starting with prefix among the peer's lines from index from on,
// waiting for it up to ms; empty when none came.
static QString PeerLineFrom(TRdpClipPeer &peer, int from, const QString &prefix, int ms = WAIT_MS) {
  QString found;
  const bool came = QTest::qWaitFor(
      [&] {
        const QStringList lines = peer.Lines();
        for (int i = from; i < lines.size(); ++i)
          if (lines[i].startsWith(prefix)) return found = lines[i], true;
        return false;
      },
      ms);
  return came ? found : QString();
}

class RdpClipboardTest : public RdpControlTest {
protected:
  void StartPeer(const QString &offer, const QByteArray &offerDib = QByteArray()) {
    QString error;
    ASSERT_TRUE(FPeer.Start(offer, &error, offerDib)) << error.toStdString();
    TCertStore(StoreFile()).Remember(QStringLiteral("127.0.0.1"), FPeer.Port(), FPeer.CertFingerprint());
  }
  std::unique_ptr<TRdpControl> Connect(bool clipboard) {
    auto c = NewControl(FPeer.Port());
    c->SetClipboard(clipboard);
    QSignalSpy connected(c.get(), &TRdpControl::OnConnected), ended(c.get(), &TRdpControl::OnDisconnected);
    c->Connect();
    WaitOutcome(connected, ended);
    EXPECT_EQ(connected.count(), 1);
    return c;
  }
  TRdpClipPeer FPeer;
};

// Text with Chinese characters goes both ways intact: what is on the local
// clipboard when the session opens reaches the server, and what the server offers
// lands on the local clipboard, without being sent back to it as new.
TEST_F(RdpClipboardTest, ChineseTextGoesBothWays) {
  const QString remote = QStringLiteral("远程复制的文字: 服务器 ✓ 𠀀"), local = QStringLiteral("本地复制: 中文 ABC");
  ASSERT_NO_FATAL_FAILURE(StartPeer(remote));
  QGuiApplication::clipboard()->setText(local);
  auto c = Connect(true);
  const QString got = FPeer.WaitLine(QStringLiteral("TEXT"), WAIT_MS);
  ASSERT_FALSE(got.isEmpty()) << FPeer.Lines().join(QLatin1Char('|')).toStdString();
  EXPECT_EQ(QString::fromUtf8(QByteArray::fromHex(got.mid(5).toLatin1())), local);
  EXPECT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::clipboard()->text() == remote; }, WAIT_MS))
      << QGuiApplication::clipboard()->text().toStdString();
  // Copying here again is offered to the server again.
  const QString again = QStringLiteral("第二次复制");
  QGuiApplication::clipboard()->setText(again);
  EXPECT_TRUE(QTest::qWaitFor([&] { return FPeer.Lines().contains(QStringLiteral("TEXT ") + QString::fromLatin1(again.toUtf8().toHex())); }, WAIT_MS));
  // The server's own text never came back as a local copy.
  EXPECT_FALSE(FPeer.Lines().contains(QStringLiteral("TEXT ") + QString::fromLatin1(remote.toUtf8().toHex())));
  c->Disconnect();
  c.reset();
  WaitSessionsGone();
}

// A picture copied here reaches the server as a device-independent bitmap that a
// strict reader takes, as does FreeRDP's conversion into a bitmap file: widths
// whose rows need padding, the last row's included. xrdp 0.9 (Debian 12) drops
// the last 14 bytes of what it gets (it counts its own file header against the
// data): the whole picture must survive that too.
TEST_F(RdpClipboardTest, PictureGoesToTheServer) {
  ASSERT_NO_FATAL_FAILURE(StartPeer(QString()));
  QGuiApplication::clipboard()->clear();
  auto c = Connect(true);
  ASSERT_FALSE(FPeer.WaitLine(QStringLiteral("FORMATS"), WAIT_MS).isEmpty());
  const QSize sizes[] = {{5, 3}, {1, 1}, {7, 2}, {4, 4}, {2, 5}};
  for (const QSize size : sizes) {
    SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
    QImage picture(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
      for (int x = 0; x < size.width(); ++x) picture.setPixel(x, y, qRgb(40 * x + 3, 50 * y + 7, 0x80 + x + y));
    const int from = FPeer.Lines().size();
    QGuiApplication::clipboard()->setImage(picture);
    const QString got = PeerLineFrom(FPeer, from, QStringLiteral("DIB "));
    ASSERT_FALSE(got.isEmpty()) << FPeer.Lines().join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(PeerLineFrom(FPeer, from, QStringLiteral("DIB-CHECK ")).startsWith(QStringLiteral("DIB-CHECK ok ")))
        << FPeer.Lines().mid(from).join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(PeerLineFrom(FPeer, from, QStringLiteral("DIB-BMP ")), QStringLiteral("DIB-BMP ok"))
        << FPeer.Lines().mid(from).join(QLatin1Char('|')).toStdString();
    const QByteArray dib = QByteArray::fromHex(got.mid(4).toLatin1());
    for (const int lost : {0, 14}) {
      const QImage back = PictureOfDib(dib.left(dib.size() - lost));
      ASSERT_EQ(back.size(), picture.size()) << lost << " bytes lost";
      EXPECT_TRUE(back == picture) << lost << " bytes lost";
    }
  }
  c->Disconnect();
  c.reset();
  WaitSessionsGone();
}

// A picture copied on the server lands on the local clipboard: a 32-bit DIB
// stored bottom-up, as the server's system writes one.
TEST_F(RdpClipboardTest, PictureComesFromTheServer) {
  const quint32 rows[2][3] = {{0x00ff0000, 0x0000ff00, 0x000000ff}, {0x00336699, 0x00ffffff, 0x00000000}}; // top, bottom
  QByteArray dib(40, '\0');
  const auto put32 = [&dib](int at, quint32 v) {
    for (int i = 0; i < 4; ++i) dib[at + i] = char(v >> (8 * i));
  };
  put32(0, 40);
  put32(4, 3);
  put32(8, 2);
  dib[12] = 1;  // planes
  dib[14] = 32; // bits per pixel
  put32(20, 3 * 2 * 4);
  for (int y = 1; y >= 0; --y)
    for (quint32 pixel : rows[y]) {
      dib.append(4, '\0');
      put32(dib.size() - 4, pixel);
    }
  ASSERT_NO_FATAL_FAILURE(StartPeer(QString(), dib));
  QGuiApplication::clipboard()->setText(QStringLiteral("此前的文字"));
  auto c = Connect(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::clipboard()->mimeData()->hasImage(); }, WAIT_MS))
      << FPeer.Lines().join(QLatin1Char('|')).toStdString();
  const QImage got = QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(got.size(), QSize(3, 2));
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(got.pixel(x, y) & 0xffffff, rows[y][x]) << x << ',' << y;
  c->Disconnect();
  c.reset();
  WaitSessionsGone();
}

// Switched off, the session does not even join the channel: nothing crosses it.
TEST_F(RdpClipboardTest, OffMeansNoChannel) {
  ASSERT_NO_FATAL_FAILURE(StartPeer(QStringLiteral("不应到达")));
  QGuiApplication::clipboard()->setText(QStringLiteral("本地的文字"));
  auto c = Connect(false);
  EXPECT_EQ(FPeer.WaitLine(QStringLiteral("ACTIVE"), WAIT_MS), QStringLiteral("ACTIVE cliprdr=0"));
  c->Disconnect();
  c.reset();
  WaitSessionsGone();
  // What the peer says about the desktop and the sound is not the clipboard's.
  QStringList lines = FPeer.Lines();
  lines.removeIf([](const QString &l) {
    return l.startsWith(QLatin1String("DESKTOP ")) || l.startsWith(QLatin1String("AUDIO ")) ||
           l.startsWith(QLatin1String("SOUND "));
  });
  EXPECT_EQ(lines, QStringList({QStringLiteral("LISTENING %1").arg(FPeer.Port()), QStringLiteral("ACTIVE cliprdr=0")}));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("本地的文字"));
}

// A desktop that follows the control, on a server with the display control
// channel: it opens at the control's size, and a resize, also one made while the
// session was still connecting, becomes the server's own desktop size (widths
// even, as the protocol takes them), shown unscaled. Switched off, a resize
// leaves the server's desktop alone.
TEST_F(RdpClipboardTest, DesktopFollowsTheWindowThroughDisplayControl) {
  ASSERT_NO_FATAL_FAILURE(StartPeer(QString()));
  auto c = NewControl(FPeer.Port());
  c->SetClipboard(false);
  c->SetAutoResize(true);
  QSignalSpy connected(c.get(), &TRdpControl::OnConnected), ended(c.get(), &TRdpControl::OnDisconnected);
  c->Connect();
  // Resized before the session could ask the server for anything.
  c->resize(720, 540);
  EXPECT_EQ(PeerLineFrom(FPeer, 0, QStringLiteral("DESKTOP ")), QStringLiteral("DESKTOP 800x600")) << "the control's size";
  ASSERT_NO_FATAL_FAILURE(WaitOutcome(connected, ended));
  ASSERT_EQ(connected.count(), 1);

  struct TCase {
    QSize Control, Desktop;
  };
  const TCase cases[] = {
      {{720, 540}, {720, 540}},
      {{640, 480}, {640, 480}},
      {{1000, 700}, {1000, 700}},
      {{901, 500}, {900, 500}},
  };
  for (const TCase &t : cases) {
    SCOPED_TRACE(t.Control.width());
    c->resize(t.Control);
    const QString desktop = QStringLiteral("DESKTOP %1x%2").arg(t.Desktop.width()).arg(t.Desktop.height());
    const auto lastDesktop = [&] { return FPeer.Lines().filter(QRegularExpression(QStringLiteral("^DESKTOP "))).last(); };
    EXPECT_TRUE(QTest::qWaitFor([&] { return lastDesktop() == desktop; }, WAIT_MS))
        << FPeer.Lines().join(QLatin1Char('|')).toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return c->ScreenImage().size() == t.Desktop; }, WAIT_MS)) << c->ScreenImage().width();
    // The server's picture, to its far corner, at its own pixels.
    const QPoint corner(t.Desktop.width() - 2, t.Desktop.height() - 2);
    EXPECT_TRUE(QTest::qWaitFor([&] { return HasPixel(c->grab().toImage(), corner, TRdpClipPeer::PaintColour()); }, WAIT_MS))
        << c->grab().toImage().pixelColor(corner).name().toStdString();
  }
  EXPECT_EQ(FPeer.Lines().filter(QStringLiteral("LAYOUT 800x600")).size(), 0) << "the size it already had is not asked for";

  c->SetAutoResize(false);
  const int from = FPeer.Lines().size();
  c->resize(700, 500);
  QTest::qWait(TRdpControl::RESIZE_SETTLE_MS + 500);
  EXPECT_TRUE(PeerLineFrom(FPeer, from, QStringLiteral("LAYOUT "), 0).isEmpty());
  EXPECT_EQ(ScreenSize(*c), QSize(900, 500));
  EXPECT_EQ(ended.count(), 0);
  c->Disconnect();
  c.reset();
  WaitSessionsGone();
}

// The remote computer's sound: played here, the session joins the sound channel
// and takes what the server plays, which on a machine without a sound server (as
// this one is) is lost and nothing else. Left on the server or off, the session
// tells the server that it plays no sound (and in the first case that the server
// should play it itself); the library may still join the channel for its device
// channel's sake, with a back end that plays nothing.
TEST_F(RdpClipboardTest, SoundChannelFollowsTheAudioMode) {
  ASSERT_NO_FATAL_FAILURE(StartPeer(QString()));
  struct TCase {
    int Mode;
    const char *Audio;
  };
  const TCase cases[] = {
      {0, "AUDIO playback=1 consoleaudio=0 rdpsnd=1"},
      {1, "AUDIO playback=0 consoleaudio=1"},
      {2, "AUDIO playback=0 consoleaudio=0"},
  };
  for (const TCase &t : cases) {
    SCOPED_TRACE(t.Mode);
    const int from = FPeer.Lines().size();
    auto c = NewControl(FPeer.Port());
    c->SetAudioRedirectionMode(t.Mode);
    QSignalSpy connected(c.get(), &TRdpControl::OnConnected), ended(c.get(), &TRdpControl::OnDisconnected);
    QSignalSpy fatal(c.get(), &TRdpControl::OnFatalError);
    c->Connect();
    ASSERT_NO_FATAL_FAILURE(WaitOutcome(connected, ended));
    ASSERT_EQ(connected.count(), 1);
    const QString audio = PeerLineFrom(FPeer, from, QStringLiteral("AUDIO "));
    EXPECT_TRUE(audio.startsWith(QLatin1String(t.Audio))) << audio.toStdString();
    if (t.Mode == 0) {
      const QString sound = PeerLineFrom(FPeer, from, QStringLiteral("SOUND "));
      EXPECT_TRUE(sound.startsWith(QLatin1String("SOUND formats=")) && sound != QLatin1String("SOUND formats=0")) << sound.toStdString();
      // Give the sound its time to reach the missing sound server.
      QTest::qWait(500);
    }
    // The session still carries the clipboard both ways.
    const QString text = QStringLiteral("声音之后 %1").arg(t.Mode);
    QGuiApplication::clipboard()->setText(text);
    EXPECT_FALSE(PeerLineFrom(FPeer, from, QStringLiteral("TEXT ") + QString::fromLatin1(text.toUtf8().toHex())).isEmpty());
    EXPECT_EQ(ended.count(), 0);
    EXPECT_EQ(fatal.count(), 0);
    c->Disconnect();
    c.reset();
    WaitSessionsGone();
  }
  EXPECT_EQ(FPeer.Lines().filter(QStringLiteral("SOUND ")).size(), 1) << "only the session that plays here joined";
}

TEST(RdpInput, KeysBecomeScancodes) {
  struct TCase {
    int Key;
    Qt::KeyboardModifiers Mods;
    quint32 Xkb;
    quint32 Scancode;
  };
  const TCase cases[] = {
      {Qt::Key_A, {}, 0, 0x1E},
      {Qt::Key_Z, Qt::ShiftModifier, 0, 0x2C},
      {Qt::Key_1, {}, 0, 0x02},
      {Qt::Key_Exclam, Qt::ShiftModifier, 0, 0x02},
      {Qt::Key_Return, {}, 0, 0x1C},
      {Qt::Key_Enter, Qt::KeypadModifier, 0, 0x1C | KBDEXT},
      {Qt::Key_5, Qt::KeypadModifier, 0, 0x4C},
      {Qt::Key_Left, {}, 0, 0x4B | KBDEXT},
      {Qt::Key_Delete, {}, 0, 0x53 | KBDEXT},
      {Qt::Key_Meta, {}, 0, 0x5B | KBDEXT},
      {Qt::Key_Tab, {}, 0, 0x0F},
      {Qt::Key_F12, {}, 0, 0x58},
      {Qt::Key_Control, {}, 0, 0x1D},
      // X11 keycodes win over the Qt key: the key's place, not its meaning.
      {Qt::Key_Q, {}, 38, 0x1E},
      {Qt::Key_unknown, {}, 113, 0x4B | KBDEXT},
      {Qt::Key_unknown, {}, 0, 0},
  };
  for (const TCase &t : cases) {
    SCOPED_TRACE(t.Key);
    EXPECT_EQ(RdpScancode(t.Key, t.Mods, t.Xkb), t.Scancode);
  }
}

// ---- against Debian's own xrdp with xorgxrdp

class XrdpTest : public RdpControlTest {
protected:
  void SetUp() override {
    RdpControlTest::SetUp();
    QString why;
    if (!TXrdpTestServer::Available(&why)) GTEST_SKIP() << why.toStdString();
    FXrdp = std::make_unique<TXrdpTestServer>();
    QString error;
    ASSERT_TRUE(FXrdp->Start(&error)) << error.toStdString();
    TCertStore(StoreFile()).Remember(QStringLiteral("127.0.0.1"), FXrdp->Port(), FXrdp->CertFingerprint());
  }
  void TearDown() override { FXrdp.reset(); }

  // A control as the session window makes it for a server without a size of its
  // own: following the window, reconnecting, the colour depth left as it is.
  std::unique_ptr<TRdpControl> NewXrdpControl(const QSize &size) {
    auto c = std::make_unique<TRdpControl>();
    c->resize(size);
    c->show();
    c->SetCertStoreFile(StoreFile());
    c->SetServer(QStringLiteral("127.0.0.1"));
    c->SetRDPPort(FXrdp->Port());
    c->SetUserName(QString::fromLatin1(TXrdpTestServer::User));
    c->SetClearTextPassword(QString::fromLatin1(TXrdpTestServer::Password));
    c->SetKeyboardHookMode(1);
    c->SetAutoResize(true);
    c->SetReconnectTries(20);
    return c;
  }

  // Connected, and the session's own screen (its root colour) shows.
  void WaitScreen(TRdpControl *c, QSignalSpy &connected, QSignalSpy &ended, int count = 1) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return connected.count() >= count || ended.count() > 0; }, WAIT_MS));
    ASSERT_EQ(connected.count(), count) << "ended with reason " << (ended.isEmpty() ? -1 : ended.first().at(0).toInt());
    ASSERT_TRUE(QTest::qWaitFor([&] { return HasPixel(c->ScreenImage(), QPoint(5, 5), TXrdpTestServer::RootColour()); }, WAIT_MS))
        << c->ScreenImage().pixelColor(5, 5).name().toStdString();
  }

  bool Typed(TRdpControl *c, const QString &keys, const QStringList &expected) {
    QWidget *view = c->focusProxy();
    c->activateWindow();
    view->setFocus();
    QTest::keyClicks(view, keys);
    return QTest::qWaitFor(
        [&] {
          const QString r = FXrdp->Recorded();
          for (const QString &e : expected)
            if (!r.contains(e)) return false;
          return true;
        },
        WAIT_MS);
  }

  std::unique_ptr<TXrdpTestServer> FXrdp;
};

// The default session to xrdp, in a window whose size the server's desktop does
// not have yet: it takes the window's size as the window changes, stays up, and
// keys arrive as typed.
TEST_F(XrdpTest, DefaultSessionFollowsTheWindowStaysUpAndTypes) {
  auto c = NewXrdpControl(QSize(800, 600));
  EXPECT_EQ(c->ColorDepth(), 24);
  QSignalSpy connected(c.get(), &TRdpControl::OnConnected);
  QSignalSpy ended(c.get(), &TRdpControl::OnDisconnected);
  QSignalSpy reconnecting(c.get(), &TRdpControl::OnReconnecting);
  c->Connect();
  ASSERT_NO_FATAL_FAILURE(WaitScreen(c.get(), connected, ended));
  EXPECT_EQ(c->ScreenImage().size(), QSize(800, 600));

  for (const QSize &size : {QSize(1000, 700), QSize(640, 480)}) {
    SCOPED_TRACE(size.width());
    c->resize(size);
    EXPECT_TRUE(QTest::qWaitFor([&] { return c->ScreenImage().size() == size; }, WAIT_MS)) << c->ScreenImage().width();
    EXPECT_TRUE(QTest::qWaitFor([&] { return HasPixel(c->ScreenImage(), QPoint(size.width() - 5, size.height() - 5), TXrdpTestServer::RootColour()); }, WAIT_MS));
  }
  EXPECT_TRUE(c->ServerResizes());
  EXPECT_TRUE(c->Notice().isEmpty());
  ASSERT_TRUE(Typed(c.get(), QStringLiteral("azy"),
                    {QStringLiteral("keysym 0x61, a"), QStringLiteral("keysym 0x7a, z"), QStringLiteral("keysym 0x79, y")}))
      << FXrdp->Recorded().toStdString();
  // Half a minute later it still runs, never having dropped.
  QTest::qWait(30000);
  EXPECT_EQ(c->Connected(), 1);
  EXPECT_EQ(connected.count(), 1);
  EXPECT_EQ(reconnecting.count(), 0);
  EXPECT_EQ(ended.count(), 0);
  c.reset();
  ASSERT_NO_FATAL_FAILURE(WaitSessionsGone());
}

// FreeRDP 2.11 fails when xrdp reactivates the session after a resize at 32 bits
// per pixel. The session comes back once, at the size that worked, asks for no
// size again and scales the picture to the window, and says so in one line.
TEST_F(XrdpTest, SessionLostToAResizeComesBackScaled) {
  auto c = NewXrdpControl(QSize(800, 600));
  c->SetColorDepth(32);
  c->SetReconnectTries(0);
  QSignalSpy connected(c.get(), &TRdpControl::OnConnected);
  QSignalSpy ended(c.get(), &TRdpControl::OnDisconnected);
  QSignalSpy reconnecting(c.get(), &TRdpControl::OnReconnecting);
  c->Connect();
  ASSERT_NO_FATAL_FAILURE(WaitScreen(c.get(), connected, ended));
  c->resize(1000, 700);
  ASSERT_TRUE(QTest::qWaitFor([&] { return reconnecting.count() > 0 || ended.count() > 0; }, WAIT_MS))
      << "the resize to " << c->ScreenImage().width() << " worked";
  ASSERT_NO_FATAL_FAILURE(WaitScreen(c.get(), connected, ended, 2));
  EXPECT_EQ(reconnecting.count(), 1);
  EXPECT_FALSE(c->ServerResizes());
  EXPECT_EQ(c->Notice(), QStringLiteral("此服务器不支持调整分辨率，已改为缩放显示"));
  EXPECT_EQ(c->ScreenImage().size(), QSize(800, 600));
  // Scaled into the window, which is wider than the picture: bars left and right.
  QWidget *view = c->focusProxy();
  const auto at = [&](int x, int y) { return c->grab().toImage().pixelColor(view->mapTo(c.get(), QPoint(x, y))); };
  EXPECT_TRUE(QTest::qWaitFor([&] { return at(view->width() / 2, view->height() - 3) == TXrdpTestServer::RootColour(); }, WAIT_MS))
      << at(view->width() / 2, view->height() - 3).name().toStdString();
  EXPECT_EQ(at(2, view->height() / 2), QColor(Qt::black));
  c->resize(900, 500);
  QTest::qWait(TRdpControl::RESIZE_SETTLE_MS + 2000);
  EXPECT_EQ(c->ScreenImage().size(), QSize(800, 600));
  EXPECT_EQ(c->Connected(), 1);
  EXPECT_EQ(ended.count(), 0);
  ASSERT_TRUE(Typed(c.get(), QStringLiteral("q"), {QStringLiteral("keysym 0x71, q")})) << FXrdp->Recorded().toStdString();
  c.reset();
  ASSERT_NO_FATAL_FAILURE(WaitSessionsGone());
}

// xrdp stopped (as a service restart does) says the user logged off: the session
// does not take that for the user's choice. Without reconnecting it ends with
// the server's own text; with it, it comes back once xrdp runs again. A logoff
// right after the user's own input is the user's, and ends quietly.
TEST_F(XrdpTest, ServerStoppedIsNotTheUsersLogoff) {
  {
    auto c = NewXrdpControl(QSize(800, 600));
    c->SetReconnectTries(0);
    QSignalSpy connected(c.get(), &TRdpControl::OnConnected);
    QSignalSpy ended(c.get(), &TRdpControl::OnDisconnected);
    c->Connect();
    ASSERT_NO_FATAL_FAILURE(WaitScreen(c.get(), connected, ended));
    ASSERT_TRUE(FXrdp->TerminateXrdp());
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended.count() > 0; }, WAIT_MS));
    EXPECT_EQ(ended.first().at(0).toInt(), drRemoteByServer);
    EXPECT_EQ(ended.first().at(1).toUInt(), ERROR_INFO_LOGOFF_BY_USER);
    EXPECT_EQ(SessionEndText(ended.first().at(0).toInt(), ended.first().at(1).toUInt()), QStringLiteral("服务器结束了会话"));
  }
  QString error;
  ASSERT_TRUE(FXrdp->StartXrdpAgain(&error)) << error.toStdString();
  auto c = NewXrdpControl(QSize(800, 600));
  QSignalSpy connected(c.get(), &TRdpControl::OnConnected);
  QSignalSpy ended(c.get(), &TRdpControl::OnDisconnected);
  QSignalSpy reconnecting(c.get(), &TRdpControl::OnReconnecting);
  c->Connect();
  ASSERT_NO_FATAL_FAILURE(WaitScreen(c.get(), connected, ended));
  ASSERT_TRUE(FXrdp->TerminateXrdp());
  ASSERT_TRUE(QTest::qWaitFor([&] { return reconnecting.count() > 0 || ended.count() > 0; }, WAIT_MS));
  ASSERT_EQ(ended.count(), 0);
  ASSERT_TRUE(FXrdp->StartXrdpAgain(&error)) << error.toStdString();
  ASSERT_NO_FATAL_FAILURE(WaitScreen(c.get(), connected, ended, 2));

  // The user types, then logs off inside the session.
  ASSERT_TRUE(Typed(c.get(), QStringLiteral("x"), {QStringLiteral("keysym 0x78, x")}));
  ASSERT_TRUE(FXrdp->LogOffSession());
  ASSERT_TRUE(QTest::qWaitFor([&] { return ended.count() > 0; }, WAIT_MS));
  EXPECT_EQ(ended.first().at(0).toInt(), drRemoteByUser);
  EXPECT_TRUE(SessionEndText(ended.first().at(0).toInt(), ended.first().at(1).toUInt()).isEmpty());
  EXPECT_EQ(connected.count(), 2);
  c.reset();
  ASSERT_NO_FATAL_FAILURE(WaitSessionsGone());
}

// A server that keeps dropping the session gets it back four times; the fifth
// drop within a minute ends reconnecting, with the reason of that drop.
TEST_F(XrdpTest, FiveDropsInAMinuteEndReconnecting) {
  auto c = NewXrdpControl(QSize(800, 600));
  QSignalSpy connected(c.get(), &TRdpControl::OnConnected);
  QSignalSpy ended(c.get(), &TRdpControl::OnDisconnected);
  QSignalSpy reconnecting(c.get(), &TRdpControl::OnReconnecting);
  c->Connect();
  ASSERT_NO_FATAL_FAILURE(WaitScreen(c.get(), connected, ended));
  QString error;
  for (int drop = 1; drop < TRdpControl::DROP_LIMIT; ++drop) {
    SCOPED_TRACE(drop);
    const int tries = int(reconnecting.count());
    ASSERT_TRUE(FXrdp->TerminateXrdp());
    ASSERT_TRUE(QTest::qWaitFor([&] { return reconnecting.count() > tries || ended.count() > 0; }, WAIT_MS));
    ASSERT_EQ(ended.count(), 0);
    // Every drop starts its own count of tries.
    EXPECT_EQ(reconnecting.last().at(0).toInt(), 1);
    ASSERT_TRUE(FXrdp->StartXrdpAgain(&error)) << error.toStdString();
    ASSERT_NO_FATAL_FAILURE(WaitScreen(c.get(), connected, ended, drop + 1));
  }
  const int tries = int(reconnecting.count());
  ASSERT_TRUE(FXrdp->TerminateXrdp());
  ASSERT_TRUE(QTest::qWaitFor([&] { return ended.count() > 0; }, WAIT_MS));
  EXPECT_EQ(reconnecting.count(), tries);
  EXPECT_EQ(ended.first().at(0).toInt(), drRemoteByServer);
  EXPECT_EQ(SessionEndText(ended.first().at(0).toInt(), ended.first().at(1).toUInt()), QStringLiteral("服务器结束了会话"));
  EXPECT_FALSE(c->Reconnecting());
  EXPECT_EQ(c->Connected(), 0);
  c.reset();
  ASSERT_NO_FATAL_FAILURE(WaitSessionsGone());
}

// The layout is read at each connect: one switched between two sessions reaches
// the server with the second.
TEST_F(XrdpTest, KeyboardLayoutIsReadAtEachConnect) {
  QString error;
  TRdpTestServer x; // only for its X display, whose layout the test switches
  ASSERT_TRUE(x.Start(&error)) << error.toStdString();
  const QByteArray display = qgetenv("DISPLAY");
  qputenv("DISPLAY", x.Display().toLatin1());
  const auto setLayout = [&](const char *layout) {
    QProcess p;
    p.start(QStringLiteral("setxkbmap"), {QStringLiteral("-display"), x.Display(), QStringLiteral("-layout"), QLatin1String(layout)});
    return p.waitForFinished(20000) && p.exitCode() == 0;
  };
  for (const char *layout : {"us", "de", "fr"}) {
    SCOPED_TRACE(layout);
    ASSERT_TRUE(setLayout(layout));
    const qsizetype from = FXrdp->XrdpLog().size();
    auto c = NewXrdpControl(QSize(800, 600));
    EXPECT_EQ(c->KeyboardLayout(), 0u);
    QSignalSpy connected(c.get(), &TRdpControl::OnConnected);
    QSignalSpy ended(c.get(), &TRdpControl::OnDisconnected);
    c->Connect();
    ASSERT_NO_FATAL_FAILURE(WaitOutcome(connected, ended));
    const QString file = QStringLiteral("km-0000%1.ini").arg(QLatin1String(layout) == QLatin1String("us") ? "0409" : QLatin1String(layout) == QLatin1String("de") ? "0407" : "040c");
    EXPECT_TRUE(QTest::qWaitFor([&] { return FXrdp->XrdpLog().mid(from).contains(file); }, WAIT_MS)) << FXrdp->XrdpLog().mid(from).toStdString();
    c.reset();
    ASSERT_NO_FATAL_FAILURE(WaitSessionsGone());
  }
  if (display.isEmpty())
    qunsetenv("DISPLAY");
  else
    qputenv("DISPLAY", display);
}

// Without an X display FreeRDP's detection reads the locale.
TEST(RdpInput, KeyboardLayoutFollowsTheLocalOne) {
  const QByteArray display = qgetenv("DISPLAY"), lang = qgetenv("LANG");
  qunsetenv("DISPLAY");
  struct TCase {
    const char *Lang;
    quint32 Layout;
  };
  const TCase cases[] = {{"de_DE.UTF-8", 0x407}, {"fr_FR.UTF-8", 0x40C}, {"en_US.UTF-8", 0x409}, {"C", 0x409}};
  for (const TCase &t : cases) {
    SCOPED_TRACE(t.Lang);
    qputenv("LANG", t.Lang);
    EXPECT_EQ(DetectKeyboardLayout(), t.Layout);
  }
  qputenv("LANG", lang);
  if (!display.isEmpty()) qputenv("DISPLAY", display);
  // A control that is given no layout tells the server this computer's, read as
  // it connects.
  TRdpControl c;
  EXPECT_EQ(c.KeyboardLayout(), 0u);
  c.SetKeyboardLayout(0x411);
  EXPECT_EQ(c.KeyboardLayout(), 0x411u);
}

TEST(RdpInput, WheelDeltasBecomeSignedNineBitSteps) {
  struct TCase {
    int Delta;
    bool Horizontal;
    QList<quint16> Flags;
  };
  const TCase cases[] = {
      {120, false, {PTR_FLAGS_WHEEL | 0x78}},
      {-120, false, {PTR_FLAGS_WHEEL | PTR_FLAGS_WHEEL_NEGATIVE | 0x88}},
      {300, false, {PTR_FLAGS_WHEEL | 0xFF, PTR_FLAGS_WHEEL | 0x2D}},
      {120, true, {PTR_FLAGS_HWHEEL | PTR_FLAGS_WHEEL_NEGATIVE | 0x88}},
      {0, false, {}},
  };
  for (const TCase &t : cases) {
    SCOPED_TRACE(t.Delta);
    EXPECT_EQ(RdpWheelFlags(t.Delta, t.Horizontal), t.Flags);
  }
}

// FreeRDP's connect errors are (class 2 << 16) | code; the server's error-info codes
// stand on their own.
TEST(RdpEnd, ReasonOfAnEnd) {
  struct TCase {
    const char *Name;
    TRdpEndFacts Facts;
    int Reason;
  };
  const TCase cases[] = {
      {"disconnect asked, whatever followed", {true, true, false, false, 0x0002000D, 12}, drLocal},
      {"certificate refused by the user", {false, false, true, false, 0x00020008, 0}, drLocal},
      {"no credentials to give", {false, false, false, true, 0x0002000B, 0}, drLogonFailed},
      {"user logged off", {true, false, false, false, 0, 0x0C}, drRemoteByUser},
      {"disconnected by user", {true, false, false, false, 0, 0x0B}, drRemoteByUser},
      {"administrator disconnected", {true, false, false, false, 0, 0x01}, drRemoteByServer},
      {"idle time-out", {true, false, false, false, 0x00010003, 0x03}, drRemoteByServer},
      {"name not found", {false, false, false, false, 0x00020005, 0}, drDnsFailed},
      {"no TCP connection", {false, false, false, false, 0x00020006, 0}, drConnectFailed},
      {"TLS failed", {false, false, false, false, 0x00020008, 0}, drSecurityError},
      {"logon refused", {false, false, false, false, 0x00020014, 0}, drLogonFailed},
      {"wrong password", {false, false, false, false, 0x00020015, 0}, drLogonFailed},
      {"connection broke", {true, false, false, false, 0x0002000D, 0}, drSocketClosed},
      {"nothing known", {false, false, false, false, 0, 0}, drSocketClosed},
  };
  for (const TCase &t : cases) {
    SCOPED_TRACE(t.Name);
    EXPECT_EQ(ChooseDiscReason(t.Facts), t.Reason);
  }
}

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  TRdpControl::SetDefaultCertificateHook(UnexpectedQuestion);
  return RUN_ALL_TESTS();
}
