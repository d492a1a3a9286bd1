// Session windows in the main window against a real RDP server on loopback
// (Xvfb + freerdp-shadow-cli, started by the test), and against a port that takes
// the connection and never answers, which keeps a session connecting.
#include "guisupport.h"
#include "rdptestserver.h"
#include "testsupport.h"
#include "uCertStore.h"
#include "uEncrypt.h"
#include "uFormTools.h"
#include "uQJson.h"
#include "uRdpConst.h"
#include "uRdpControl.h"
#include "uRdpRules.h"
#include "uSvrStore.h"
#include "ufrmClient.h"
#include "ufrmMain.h"
#include "ufrmPing.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>

namespace {

constexpr int WAIT_MS = 30000;
const QString ENDED = QStringLiteral("已断开连接.");
const QString EMPTY_SERVER = QStringLiteral("服务器空,请添加");
const QString CHECK_SETTINGS = QStringLiteral("失败,请检查设置");

TCertAnswer UnexpectedQuestion(const TCertQuestion &q) {
  ADD_FAILURE() << "unexpected certificate question for " << q.Host.toStdString() << ':' << q.Port;
  return TCertAnswer::Refuse;
}

// A server record on loopback with the test server's credentials; the password is
// stored enciphered, with blanks around it that the session must drop. At 32 bits
// the shadow server sends exact colours (at 24 it sends them a little off).
QJsonObject Server(const char *key, const char *title, quint16 port) {
  return QJsonObject{{"type", 2},
                     {"key", key},
                     {"title", title},
                     {"server", "127.0.0.1"},
                     {"port", port},
                     {"domain", TRdpTestServer::Domain},
                     {"user", TRdpTestServer::User},
                     {"password", EncryptPwd(QStringLiteral(" %1 ").arg(QLatin1String(TRdpTestServer::Password)))},
                     {"width", 0},
                     {"height", 0},
                     {"fullscreen", false},
                     {"colordeepth", 32}};
}

QJsonObject With(QJsonObject o, const QJsonObject &changes) {
  for (auto it = changes.begin(); it != changes.end(); ++it) o.insert(it.key(), it.value());
  return o;
}

QJsonObject Folder(const char *key, const char *title, const QJsonArray &servers) {
  return QJsonObject{{"type", 3}, {"key", key}, {"title", title}, {"data", servers}};
}

QByteArray Database(const QJsonArray &records) {
  const QJsonObject doc{
      {"ID Cards", QJsonObject{{"key", KEY_IDCARD_ROOT}, {"type", 5}, {"title", "用户"}, {"data", QJsonArray()}}},
      {"Connections", QJsonObject{{"key", KEY_CONNECTIONS_ROOT}, {"type", 4}, {"title", "服务器"}, {"data", records}}},
      {"PublicParam", QJsonObject{{"width", 800}, {"height", 600}, {"fullscreen", false}}},
  };
  return QByteArray("\xEF\xBB\xBF") + QJsonDocument(doc).toJson();
}

// True inside a network namespace with nothing but loopback, where an unknown
// name fails without a packet leaving.
bool OnlyLoopback() {
  QFile dev(QStringLiteral("/proc/net/dev"));
  if (!dev.open(QIODevice::ReadOnly)) return false;
  const QList<QByteArray> lines = dev.readAll().split('\n');
  for (int i = 2; i < lines.size(); ++i)
    if (!lines[i].trimmed().isEmpty() && !lines[i].trimmed().startsWith("lo:")) return false;
  return true;
}

bool HasPixel(QWidget *w, const QPoint &at, const QColor &colour) {
  const QImage img = w->grab().toImage();
  return img.rect().contains(at) && img.pixelColor(at) == colour;
}

// Records the session windows raised, in order.
class TRaiseRecorder : public QObject {
public:
  QStringList Keys;

protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() == QEvent::ZOrderChange)
      if (auto *c = qobject_cast<TfrmClient *>(watched)) Keys << c->Key();
    return false;
  }
};

class ClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    FLiveBefore = TRdpSession::LiveCount();
    TCertStore::SetDefaultFileName(FFolder.File(CERT_STORE_FILE_NAME));
    TRdpControl::SetDefaultCertificateHook(UnexpectedQuestion);
  }

  void TearDown() override {
    W.reset();
    FServer.reset();
    FSilent.Close();
    // Every session has ended and freed itself: nothing reaches the next test.
    EXPECT_TRUE(QTest::qWaitFor([&] { return TRdpSession::LiveCount() == FLiveBefore; }, WAIT_MS));
  }

  // The real server, its certificate accepted through the store.
  void StartServer() {
    QString error;
    FServer = std::make_unique<TRdpTestServer>();
    ASSERT_TRUE(FServer->Start(&error)) << error.toStdString();
    TCertStore(TCertStore::DefaultFileName()).Remember(QStringLiteral("127.0.0.1"), FServer->Port(), FServer->CertFingerprint());
  }
  quint16 Port() const { return FServer->Port(); }

  void Open(const QJsonArray &records) {
    FFolder.Write(DB_FILE_NAME, Database(records));
    W = std::make_unique<TfrmMain>(FFolder.Path());
    W->FExitProcess = [this](int code) { FExits << code; };
    W->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(W.get()));
    W->tvSvr->expandAll();
  }

  QTreeWidgetItem *Node(const char *key) const { return W->FindNodeByKey(QLatin1String(key)); }
  TQJson *Item(const char *key) const { return TfrmMain::NodeItem(Node(key)); }
  bool IsConnected(const char *key) const { return Item(key)->BoolByName(QStringLiteral("connected"), false); }
  int Icon(const char *key) const { return TfrmMain::NodeImage(Node(key)); }
  TQJson *Param() const { return W->FQJson()->ForcePath(NAME_PUBLICPARAM); }

  TfrmClient *Client(const char *key) const {
    for (QWidget *w : W->FOpenClients)
      if (auto *c = qobject_cast<TfrmClient *>(w); c && c->Key() == QLatin1String(key)) return c;
    return nullptr;
  }
  QStringList TabCaptions() const {
    QStringList captions;
    for (int i = 0; i < W->pgcntrl1->count(); ++i) captions << W->pgcntrl1->tabText(i);
    return captions;
  }

  void Select(std::initializer_list<const char *> keys) {
    W->tvSvr->clearSelection();
    for (const char *k : keys) Node(k)->setSelected(true);
  }
  void DoubleClick(const char *key) {
    W->tvSvr->expandAll();
    QTreeWidgetItem *n = Node(key);
    W->tvSvr->scrollToItem(n);
    const QPoint at = W->tvSvr->visualItemRect(n).center();
    QTest::mouseClick(W->tvSvr->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(W->tvSvr->viewport(), Qt::LeftButton, {}, at);
  }
  void CloseTab(int index) {
    auto *btn = qobject_cast<QAbstractButton *>(W->pgcntrl1->tabBar()->tabButton(index, QTabBar::RightSide));
    ASSERT_NE(btn, nullptr);
    QTest::mouseClick(btn, Qt::LeftButton);
  }

  static void WaitConnected(TfrmClient *c) {
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return c->rdpClient->Connected() == 1; }, WAIT_MS));
  }
  void WaitAllClosed() {
    ASSERT_TRUE(QTest::qWaitFor([&] { return W->FOpenClients.isEmpty(); }, WAIT_MS));
  }

  TTestFolder FFolder;
  std::unique_ptr<TRdpTestServer> FServer;
  TSilentServer FSilent;
  std::unique_ptr<TfrmMain> W;
  QList<int> FExits;
  int FLiveBefore = 0;
};

} // namespace

// The whole way of a tab session: a double click opens it, the server's screen
// shows, the focus goes to it, keys and clicks reach the server, and the tab's
// close button ends it exactly once.
TEST_F(ClientTest, SessionInATab) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  QString error;
  ASSERT_TRUE(FServer->StartRecorder(&error)) << error.toStdString();
  ASSERT_NO_FATAL_FAILURE(Open({Folder("F1", "Web", {Server("S1", " web1 ", Port())})}));
  // The remote desktop one to one with the tab, so a click lands where it is made.
  Param()->ForcePath(QStringLiteral("autoresize"))->SetAsBoolean(false);

  DoubleClick("S1");
  TfrmClient *c = Client("S1");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(TabCaptions(), QStringList{QStringLiteral("web1")});
  EXPECT_EQ(W->pgcntrl1->currentWidget(), c->Sheet());
  EXPECT_FALSE(c->isWindow());
  EXPECT_EQ(c->windowTitle(), QStringLiteral("web1 (127.0.0.1:%1) - Remote Desktop").arg(Port()));
  EXPECT_TRUE(IsConnected("S1"));
  EXPECT_EQ(Icon("S1"), imgOpenSession);
  EXPECT_EQ(c->rdpClient->cursor().shape(), Qt::WaitCursor);
  EXPECT_EQ(c->rdpClient->ConnectingText(), CLIENT_CONNECTING_TEXT);

  ASSERT_NO_FATAL_FAILURE(WaitConnected(c));
  EXPECT_NE(c->rdpClient->cursor().shape(), Qt::WaitCursor);
  EXPECT_TRUE(IsConnected("S1"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return HasPixel(c, QPoint(100, 100), TRdpTestServer::RootColour()); }, WAIT_MS));

  // The active session tab takes the keyboard focus by itself.
  W->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(W.get()));
  W->edtFilter->setFocus();
  QWidget *view = c->rdpClient->focusProxy();
  ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == view; }, WAIT_MS));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_A);
  QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(12, 34));
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        const QString r = FServer->Recorded();
        return r.contains(QLatin1String("keysym 0x61, a")) && r.contains(QLatin1String("ButtonRelease")) &&
               r.contains(QLatin1String("(12,34)")) && r.contains(QLatin1String("button 1,"));
      },
      WAIT_MS))
      << FServer->Recorded().toStdString();

  // A right click on the tab opens the session's menu; its "重新连接" connects
  // the session again.
  QTabBar *bar = W->pgcntrl1->tabBar();
  QContextMenuEvent menuAt(QContextMenuEvent::Mouse, bar->tabRect(0).center());
  QApplication::sendEvent(bar, &menuAt);
  ASSERT_TRUE(QTest::qWaitFor([&] { return c->mnuSession->isVisible(); }, WAIT_MS));
  QStringList entries;
  for (QAction *a : c->mnuSession->actions()) entries << a->text();
  EXPECT_EQ(entries, QStringList({QStringLiteral("远程桌面随窗口调整大小"), QStringLiteral("重新连接")}));
  c->mnuSession->close();
  c->actReconnect->trigger();
  EXPECT_TRUE(c->rdpClient->Reconnecting());
  ASSERT_NO_FATAL_FAILURE(WaitConnected(c));
  EXPECT_TRUE(IsConnected("S1"));

  const QPointer<TfrmClient> closed(c);
  CloseTab(0);
  EXPECT_EQ(W->pgcntrl1->count(), 0);
  EXPECT_TRUE(W->FOpenClients.isEmpty());
  EXPECT_FALSE(IsConnected("S1"));
  EXPECT_EQ(Icon("S1"), imgServerDown);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->LDisconnected);
  // The end that the disconnect brings shows nothing and closes nothing again.
  W->pgcntrl1->addTab(new QWidget, QStringLiteral("other"));
  closed->rdpClientDisconnected(drLocal, 0);
  EXPECT_EQ(TabCaptions(), QStringList{QStringLiteral("other")});
  EXPECT_TRUE(QTest::qWaitFor([&] { return closed.isNull(); }, WAIT_MS));
  EXPECT_TRUE(QTest::qWaitFor([&] { return TRdpSession::LiveCount() == FLiveBefore; }, WAIT_MS));
}

// A floating session is a window of its own; leaving the control's full screen
// brings it back to its designed size; the close question of the main window
// counts it; closing it ends the session and frees the window.
TEST_F(ClientTest, FloatingSession) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(Open({Folder("F1", "Web", {Server("S1", "web1", Port())})}));

  Select({"S1"});
  W->actConnectFloat->trigger();
  TfrmClient *c = Client("S1");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(W->pgcntrl1->count(), 0);
  EXPECT_TRUE(c->isWindow());
  EXPECT_EQ(c->windowType(), Qt::Window);
  ASSERT_NE(c->windowHandle(), nullptr);
  EXPECT_EQ(c->windowHandle()->transientParent(), nullptr) << "a transient window gets no taskbar entry";
  EXPECT_EQ(c->windowTitle(), QStringLiteral("web1 (127.0.0.1:%1) - Remote Desktop").arg(Port()));
  EXPECT_EQ(c->size(), QSize(800, 600)) << "the global size";
  // Centred up to the frame the window manager adds.
  EXPECT_LE((c->frameGeometry().center() - c->screen()->availableGeometry().center()).manhattanLength(), 4);
  EXPECT_EQ(Icon("S1"), imgOpenSession);

  ASSERT_NO_FATAL_FAILURE(WaitConnected(c));
  EXPECT_TRUE(QTest::qWaitFor([&] { return HasPixel(c, QPoint(100, 100), TRdpTestServer::RootColour()); }, WAIT_MS));

  // Leaving the control's full screen brings the window back where it was.
  c->move(c->pos() + QPoint(30, 20));
  const QRect before = c->geometry();
  c->rdpClient->SetFullScreen(true);
  EXPECT_TRUE(c->FFullSCreen);
  c->rdpClient->SetFullScreen(false);
  EXPECT_FALSE(c->FFullSCreen);
  EXPECT_EQ(c->geometry(), before);

  {
    TBoxRecorder boxes({QMessageBox::No});
    EXPECT_FALSE(W->close());
    ASSERT_EQ(boxes.Shown.size(), 1);
    EXPECT_EQ(boxes.Shown[0].Operation, TMsgRecord::Confirm);
    EXPECT_EQ(c->rdpClient->Connected(), 1);
  }

  const QPointer<TfrmClient> closed(c);
  c->close();
  EXPECT_TRUE(W->FOpenClients.isEmpty());
  EXPECT_FALSE(IsConnected("S1"));
  EXPECT_EQ(Icon("S1"), imgServerDown);
  EXPECT_TRUE(QTest::qWaitFor([&] { return closed.isNull(); }, WAIT_MS));
  EXPECT_TRUE(FExits.isEmpty());
}

// On a server that resizes its desktop, a session that follows its window opens
// at the size it is shown at in a tab, and follows the main window's resize; in
// a maximized window it ends up at the window's inner size (widths even, as the
// protocol takes them).
TEST_F(ClientTest, RemoteDesktopTakesTheSizeOfItsTabOrWindow) {
  TRdpClipPeer peer;
  QString error;
  ASSERT_TRUE(peer.Start(QString(), &error)) << error.toStdString();
  TCertStore(TCertStore::DefaultFileName()).Remember(QStringLiteral("127.0.0.1"), peer.Port(), peer.CertFingerprint());
  ASSERT_NO_FATAL_FAILURE(Open({Folder("F1", "Web", {Server("T", "tab", peer.Port()), Server("M", "max", peer.Port())})}));
  const auto desktops = [&peer] { return peer.Lines().filter(QRegularExpression(QStringLiteral("^DESKTOP "))); };
  // What the server should have: the size of the surface the picture is shown on.
  const auto wanted = [](TfrmClient *c) {
    const QSize shown = c->rdpClient->focusProxy()->size();
    return QStringLiteral("DESKTOP %1x%2").arg(shown.width() & ~1).arg(shown.height());
  };

  W->ConnectNode(Node("T"));
  TfrmClient *tab = Client("T");
  ASSERT_NO_FATAL_FAILURE(WaitConnected(tab));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !desktops().isEmpty(); }, WAIT_MS));
  EXPECT_EQ(desktops().first(), wanted(tab)) << "opens at the tab's size";
  W->resize(W->size() + QSize(-120, -80));
  EXPECT_TRUE(QTest::qWaitFor([&] { return desktops().last() == wanted(tab); }, WAIT_MS))
      << desktops().join(QLatin1Char('|')).toStdString() << " want " << wanted(tab).toStdString();
  tab->CloseForm();
  ASSERT_NO_FATAL_FAILURE(WaitAllClosed());

  // Global full screen in a frame: a maximized window.
  Param()->ParseUtf8(R"({"width": 800, "height": 600, "fullscreen": true, "fullscreenframe": true})");
  const int before = desktops().size();
  W->ConnectNodeFloat(Node("M"));
  TfrmClient *max = Client("M");
  ASSERT_NO_FATAL_FAILURE(WaitConnected(max));
  EXPECT_TRUE(max->isMaximized());
  // It opens at the size of the screen's free area: the frame the window gets
  // around it is known only once it is shown, and the desktop then takes the
  // window's inner size as soon as the server lets it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return desktops().size() > before; }, WAIT_MS));
  const QSize area = max->screen()->availableGeometry().size();
  EXPECT_EQ(desktops()[before], QStringLiteral("DESKTOP %1x%2").arg(area.width() & ~1).arg(area.height()));
  EXPECT_TRUE(QTest::qWaitFor([&] { return desktops().last() == wanted(max); }, WAIT_MS))
      << desktops().join(QLatin1Char('|')).toStdString() << " want " << wanted(max).toStdString();
  max->CloseForm();
  ASSERT_NO_FATAL_FAILURE(WaitAllClosed());
}

// The server goes away while the user looks at another tab: the reason is shown
// and the session's tab closes all the same.
TEST_F(ClientTest, ServerEndsASessionWhoseTabIsNotActive) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(Open({Folder("F1", "Web", {Server("S1", "web1", Port())})}));
  // One try to come back, which fails: the server stays away.
  Param()->ForcePath(QStringLiteral("reconnecttries"))->SetAsInteger(1);
  W->ConnectNode(Node("S1"));
  ASSERT_NO_FATAL_FAILURE(WaitConnected(Client("S1")));
  EXPECT_EQ(Client("S1")->rdpClient->ReconnectTries(), 1);
  W->pgcntrl1->setCurrentIndex(W->pgcntrl1->addTab(new QWidget, QStringLiteral("other")));

  TBoxRecorder boxes;
  FServer->KillServer();
  ASSERT_NO_FATAL_FAILURE(WaitAllClosed());
  ASSERT_EQ(boxes.Shown.size(), 1);
  EXPECT_EQ(boxes.Shown[0].Operation, TMsgRecord::ShowError);
  EXPECT_EQ(boxes.Shown[0].Caption, QStringLiteral("web1 (127.0.0.1:%1)").arg(Port()));
  EXPECT_EQ(boxes.Shown[0].Text, ENDED + QLatin1Char('\n') + EndReasonLine(drNetworkDropped, 0, 0));
  EXPECT_EQ(TabCaptions(), QStringList{QStringLiteral("other")});
  EXPECT_FALSE(IsConnected("S1"));
}

// Sessions that never connect end with one box that names the server and says
// why, and close: a port nobody listens on, and a name that does not resolve
// (only where this test runs without a network of its own to ask).
TEST_F(ClientTest, RefusedSessionsSayWhyAndClose) {
  const quint16 nobody = FreeLoopbackPort();
  ASSERT_NO_FATAL_FAILURE(Open({Folder("F1", "Web",
                                       {Server("NOBODY", "nobody listens", nobody),
                                        With(Server("NONAME", "no such host", 3389), {{"server", "no-such-host.invalid"}})})}));
  struct TCase {
    const char *Key;
    QString Caption, Why;
  };
  const TCase cases[] = {
      {"NOBODY", QStringLiteral("nobody listens (127.0.0.1:%1)").arg(nobody), EndReasonLine(drConnectFailed, 0, ECONNREFUSED)},
      {"NONAME", QStringLiteral("no such host (no-such-host.invalid)"), EndReasonLine(drDnsFailed, 0, 0)},
  };
  for (const TCase &t : cases) {
    SCOPED_TRACE(t.Key);
    if (QLatin1String(t.Key) == QLatin1String("NONAME") && !OnlyLoopback()) {
      ADD_FAILURE() << "name look-ups are tried only where nothing but loopback is reachable: run through ctest";
      continue;
    }
    TBoxRecorder boxes;
    W->ConnectNode(Node(t.Key));
    ASSERT_NE(Client(t.Key), nullptr);
    ASSERT_NO_FATAL_FAILURE(WaitAllClosed());
    ASSERT_EQ(boxes.Shown.size(), 1);
    EXPECT_EQ(boxes.Shown[0].Caption, t.Caption);
    EXPECT_EQ(boxes.Shown[0].Text, ENDED + QLatin1Char('\n') + t.Why);
    EXPECT_EQ(W->pgcntrl1->count(), 0);
    EXPECT_FALSE(IsConnected(t.Key));
  }
}

// Logins: a domain written into the login name reaches the server; a refused or
// missing login opens the prompt, whose answer connects and, when asked, is kept
// in the record with the password enciphered; Cancel ends without a word.
TEST_F(ClientTest, LoginsAndThePrompt) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const QString right = QString::fromLatin1(TRdpTestServer::Password);
  struct TCase {
    const char *Name;
    QJsonObject Changes;
    bool Prompted, Refused; // the prompt, and whether it says the login was refused
    QString Type;           // typed into the prompt; empty: Cancel
    bool Save, Connects;
  };
  const TCase cases[] = {
      {"domain in the login name", {{"user", "TESTDOM\\alice"}, {"domain", ""}}, false, false, {}, false, true},
      {"wrong password, the right one given and kept", {{"password", EncryptPwd("wrong")}}, true, true, right, true, true},
      {"wrong password, the right one given once", {{"password", EncryptPwd("wrong")}}, true, true, right, false, true},
      {"no password, prompt cancelled", {{"password", ""}}, true, false, {}, false, false},
  };
  for (const TCase &t : cases) {
    SCOPED_TRACE(t.Name);
    ASSERT_NO_FATAL_FAILURE(Open({Folder("F1", "Web", {With(Server("S1", "web1", Port()), t.Changes)})}));
    const QString storedBefore = TextOf(*Item("S1"), QStringLiteral("password"));
    QStringList notes;
    QTimer answer;
    answer.setInterval(20);
    QObject::connect(&answer, &QTimer::timeout, [&] {
      auto *dlg = qobject_cast<TfrmLogin *>(QApplication::activeModalWidget());
      if (!dlg) return;
      notes << dlg->lblNote->text();
      EXPECT_EQ(dlg->edtUser->text(), QString::fromLatin1(TRdpTestServer::User));
      EXPECT_EQ(dlg->edtDomain->text(), QString::fromLatin1(TRdpTestServer::Domain));
      // A second prompt means the typed login was refused too: give up.
      if (t.Type.isEmpty() || notes.size() > 1) {
        dlg->btnCancel->click();
        return;
      }
      dlg->edtPwd->setText(t.Type);
      dlg->chkSave->setChecked(t.Save);
      dlg->btnOK->click();
    });
    answer.start();
    TBoxRecorder boxes;
    W->ConnectNode(Node("S1"));
    TfrmClient *c = Client("S1");
    ASSERT_NE(c, nullptr);
    if (t.Connects) {
      ASSERT_NO_FATAL_FAILURE(WaitConnected(c));
    } else {
      ASSERT_NO_FATAL_FAILURE(WaitAllClosed());
    }
    answer.stop();
    EXPECT_EQ(notes.size(), t.Prompted ? 1 : 0) << notes.join(QLatin1Char('|')).toStdString();
    if (!notes.isEmpty()) {
      EXPECT_EQ(notes[0].contains(QStringLiteral("拒绝")), t.Refused) << notes[0].toStdString();
    }
    EXPECT_TRUE(boxes.Shown.isEmpty()) << boxes.Shown.value(0).Text.toStdString();
    const QString stored = TextOf(*Item("S1"), QStringLiteral("password"));
    if (t.Save) {
      EXPECT_EQ(DecryptPwd(stored), right);
      EXPECT_NE(stored, right);
      EXPECT_EQ(TextOf(*Item("S1"), QStringLiteral("domain")), QString::fromLatin1(TRdpTestServer::Domain));
      // The document on disk has it too.
      EXPECT_TRUE(FFolder.Read(DB_FILE_NAME).contains(stored.toUtf8()));
    } else {
      EXPECT_EQ(stored, storedBefore);
    }
    if (Client("S1")) Client("S1")->CloseForm();
    W.reset();
  }
}

// The connect time-out waits while the certificate question is open: answered
// after twelve seconds, the session still connects and the answer is kept; a
// refusal ends the session without a word.
TEST_F(ClientTest, CertificateQuestionStopsTheConnectTimeOut) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  TCertStore store(TCertStore::DefaultFileName());
  ASSERT_NO_FATAL_FAILURE(Open({Folder("F1", "Web", {Server("S1", "web1", Port())})}));
  struct TCase {
    const char *Name;
    int AnswerAfterMs;
    TCertAnswer Answer;
    bool Connects;
  };
  const TCase cases[] = {
      {"refused", 0, TCertAnswer::Refuse, false},
      {"accepted always after 12 s", 12000, TCertAnswer::AcceptAlways, true},
  };
  for (const TCase &t : cases) {
    SCOPED_TRACE(t.Name);
    store.Forget(QStringLiteral("127.0.0.1"), Port());
    int asked = 0;
    TRdpControl::SetDefaultCertificateHook([&](const TCertQuestion &) {
      ++asked;
      QTest::qWait(t.AnswerAfterMs);
      return t.Answer;
    });
    TBoxRecorder boxes;
    W->ConnectNode(Node("S1"));
    TfrmClient *c = Client("S1");
    ASSERT_NE(c, nullptr);
    if (t.Connects) {
      ASSERT_NO_FATAL_FAILURE(WaitConnected(c));
      EXPECT_EQ(store.Check(QStringLiteral("127.0.0.1"), Port(), FServer->CertFingerprint()), TCertMatch::Match);
      c->CloseForm();
    }
    ASSERT_NO_FATAL_FAILURE(WaitAllClosed());
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(boxes.Shown.isEmpty()) << boxes.Shown.value(0).Text.toStdString();
    EXPECT_FALSE(IsConnected("S1"));
  }
}

// Every window of a session names the server by title and address, whole: the
// certificate question, the login prompt and the floating window itself; a long
// title is not cut short by a window too narrow for it.
TEST_F(ClientTest, CaptionsNameTheServerWhole) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  TCertStore(TCertStore::DefaultFileName()).Forget(QStringLiteral("127.0.0.1"), Port());
  const char *title = "上海生产环境主数据库服务器 shanghai-production-db-primary-01";
  ASSERT_NO_FATAL_FAILURE(Open({Folder("F1", "Web", {With(Server("S1", title, Port()), {{"password", ""}})})}));
  const QString caption = QString::fromUtf8(title) + QStringLiteral(" (127.0.0.1:%1)").arg(Port());
  QFont bold = QApplication::font();
  bold.setBold(true);
  struct TAsked {
    QString Name, Title;
    int Width, TitleWidth;
  };
  QList<TAsked> asked;
  QTimer answer;
  answer.setInterval(20);
  QObject::connect(&answer, &QTimer::timeout, [&] {
    QWidget *dlg = QApplication::activeModalWidget();
    if (!dlg || (!asked.isEmpty() && asked.last().Name == dlg->objectName())) return;
    asked << TAsked{dlg->objectName(), dlg->windowTitle(), dlg->width(),
                    QFontMetrics(bold).horizontalAdvance(dlg->windowTitle())};
    if (auto *login = qobject_cast<TfrmLogin *>(dlg)) {
      login->edtPwd->setText(QString::fromLatin1(TRdpTestServer::Password));
      login->btnOK->click();
    } else {
      for (QPushButton *b : dlg->findChildren<QPushButton *>())
        if (b->text() == QStringLiteral("仅本次接受")) b->click();
    }
  });
  answer.start();
  TRdpControl::SetDefaultCertificateHook(nullptr);
  TBoxRecorder boxes;
  W->ConnectNodeFloat(Node("S1"));
  TfrmClient *c = Client("S1");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->windowTitle(), caption + QStringLiteral(" - Remote Desktop"));
  ASSERT_NO_FATAL_FAILURE(WaitConnected(c));
  answer.stop();
  // Whichever the session asks first.
  QStringList titles;
  for (const TAsked &a : asked) {
    titles << a.Title;
    EXPECT_GT(a.Width, a.TitleWidth) << a.Name.toStdString();
  }
  titles.sort();
  EXPECT_EQ(titles, (QStringList{QStringLiteral("登录 - ") + caption, QStringLiteral("证书 - ") + caption}));
  EXPECT_TRUE(boxes.Shown.isEmpty()) << boxes.Shown.value(0).Text.toStdString();
  c->CloseForm();
  ASSERT_NO_FATAL_FAILURE(WaitAllClosed());
}

// A loopback port whose connection requests are dropped, as a host that never
// answers drops them: an nftables rule in this test's own network namespace,
// removed again at the end. Made only where loopback is all there is.
class TDroppedSyn {
public:
  TDroppedSyn() : FPort(FreeLoopbackPort()) {
    if (!OnlyLoopback()) return;
    FMade = Nft({"add", "table", "inet", "dfsyn"}) &&
            Nft({"add", "chain", "inet", "dfsyn", "out", "{ type filter hook output priority 0; }"}) &&
            Nft({"add", "rule", "inet", "dfsyn", "out", "tcp", "dport", QString::number(FPort), "drop"});
  }
  ~TDroppedSyn() {
    if (FMade) Nft({"delete", "table", "inet", "dfsyn"});
  }
  bool Made() const { return FMade; }
  quint16 Port() const { return FPort; }

private:
  static bool Nft(const QStringList &args) {
    QProcess p;
    p.start(QStringLiteral("nft"), args);
    return p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
  }
  quint16 FPort;
  bool FMade = false;
};

// Nothing connected after ten seconds: the window closes and says so, captioned
// with the server's title and address, whether the server took the connection
// and stayed silent or never answered it; one whose password could not be
// deciphered showed that failure at once.
TEST_F(ClientTest, TimeOutClosesWithItsBox) {
  TDroppedSyn dropped;
  ASSERT_TRUE(dropped.Made()) << "needs a network namespace of the test's own";
  ASSERT_NO_FATAL_FAILURE(Open({Folder("F1", "Web",
                                       {Server("SILENT", "silent", FSilent.Port()),
                                        With(Server("GARBLED", "garbled", FSilent.Port()), {{"password", "zz"}}),
                                        Server("NOANSWER", "noanswer", dropped.Port())})}));
  TBoxRecorder boxes;
  W->ConnectNode(Node("SILENT"));
  ASSERT_TRUE(FSilent.AcceptOne(WAIT_MS));
  W->ConnectNode(Node("GARBLED"));
  ASSERT_EQ(boxes.Shown.size(), 1);
  EXPECT_EQ(boxes.Shown[0].Caption, CLIENT_ERROR_TITLE);
  EXPECT_FALSE(boxes.Shown[0].Text.isEmpty());
  W->ConnectNode(Node("NOANSWER"));
  EXPECT_EQ(W->FOpenClients.size(), 3);
  EXPECT_EQ(Client("SILENT")->rdpClient->Connected(), 2);
  EXPECT_EQ(Client("NOANSWER")->rdpClient->Connected(), 2);

  ASSERT_NO_FATAL_FAILURE(WaitAllClosed());
  const QString text = QStringLiteral("无响应 (10 秒内没有完成连接)");
  QStringList shown;
  for (const TMsgRecord &r : boxes.Shown.mid(1)) {
    EXPECT_EQ(r.Operation, TMsgRecord::ShowError);
    EXPECT_EQ(r.Text, text);
    shown << r.Caption;
  }
  shown.sort();
  EXPECT_EQ(shown, (QStringList{QStringLiteral("garbled (127.0.0.1:%1)").arg(FSilent.Port()),
                                QStringLiteral("noanswer (127.0.0.1:%1)").arg(dropped.Port()),
                                QStringLiteral("silent (127.0.0.1:%1)").arg(FSilent.Port())}));
  EXPECT_EQ(W->pgcntrl1->count(), 0);
  for (const char *key : {"SILENT", "GARBLED", "NOANSWER"}) EXPECT_FALSE(IsConnected(key)) << key;
}

// "连接所有" over five servers that all fail, some at once and some only at the
// ten-second close: one box lists every one of them, in tree order.
TEST_F(ClientTest, ConnectAllListsEveryServerThatFailed) {
  TDroppedSyn dropped;
  ASSERT_TRUE(dropped.Made()) << "needs a network namespace of the test's own";
  const quint16 nobody = FreeLoopbackPort();
  ASSERT_NO_FATAL_FAILURE(Open({Folder("F1", "Bad",
                                       {Server("A", "a", FSilent.Port()), Server("B", "b", nobody),
                                        Server("C", "c", dropped.Port()), Server("D", "d", nobody),
                                        Server("E", "e", FSilent.Port())})}));
  TBoxRecorder boxes;
  Select({"F1"});
  W->actConnectAll->trigger();
  ASSERT_NO_FATAL_FAILURE(WaitAllClosed());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.Shown.isEmpty(); }, WAIT_MS));
  QTest::qWait(200);
  ASSERT_EQ(boxes.Shown.size(), 1);
  const QString timedOut = QStringLiteral("无响应 (10 秒内没有完成连接)");
  const QString refused = ENDED + QLatin1Char(' ') + EndReasonLine(drConnectFailed, 0, ECONNREFUSED);
  EXPECT_EQ(boxes.Shown[0].Text, QStringLiteral("a (127.0.0.1:%1): %4\nb (127.0.0.1:%2): %5\nc (127.0.0.1:%3): %4\n"
                                                "d (127.0.0.1:%2): %5\ne (127.0.0.1:%1): %4")
                                     .arg(FSilent.Port())
                                     .arg(nobody)
                                     .arg(dropped.Port())
                                     .arg(timedOut, refused));
}

// "连接所有" opens each direct child in a tab; an empty address gets its box; a
// server with a session is not opened a second time, nor is its tab brought forward.
TEST_F(ClientTest, ConnectAllAndNoSecondSession) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(Open({Folder("F1", "Web",
                                       {Server("A", "a", Port()), With(Server("B", "b", Port()), {{"server", " "}}),
                                        Server("C", "c", Port())})}));
  {
    TBoxRecorder boxes;
    Select({"F1"});
    W->actConnectAll->trigger();
    ASSERT_EQ(boxes.Shown.size(), 1);
    EXPECT_EQ(boxes.Shown[0].Operation, TMsgRecord::ShowINfo);
    EXPECT_EQ(boxes.Shown[0].Text, EMPTY_SERVER);
  }
  EXPECT_EQ(TabCaptions(), (QStringList{QStringLiteral("a"), QStringLiteral("c")}));
  EXPECT_EQ(W->pgcntrl1->currentIndex(), 1);
  ASSERT_NO_FATAL_FAILURE(WaitConnected(Client("A")));
  ASSERT_NO_FATAL_FAILURE(WaitConnected(Client("C")));

  DoubleClick("A");
  W->ConnectNodeFloat(Node("A"));
  EXPECT_EQ(W->FOpenClients.size(), 2);
  EXPECT_EQ(W->pgcntrl1->count(), 2);
  EXPECT_EQ(W->pgcntrl1->currentIndex(), 1);
}

// The folder commands gather the reasons of the sessions that fail into one box,
// shown once every session has connected or ended; a session that connects stays.
TEST_F(ClientTest, FolderCommandsGatherFailuresIntoOneBox) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const quint16 nobody = FreeLoopbackPort();
  ASSERT_NO_FATAL_FAILURE(Open({Folder("F1", "Web",
                                       {Server("A", "a", Port()), Server("B", "b", nobody), Server("C", "c", nobody)})}));
  const QString why = ENDED + QLatin1Char(' ') + EndReasonLine(drConnectFailed, 0, ECONNREFUSED);
  for (QAction *act : {W->actConnectAll, W->actBatchOpenSorted}) {
    SCOPED_TRACE(act->text().toStdString());
    TBoxRecorder boxes;
    Select({"F1"});
    act->trigger();
    ASSERT_NO_FATAL_FAILURE(WaitConnected(Client("A")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.Shown.isEmpty(); }, WAIT_MS));
    QTest::qWait(200);
    ASSERT_EQ(boxes.Shown.size(), 1);
    EXPECT_EQ(boxes.Shown[0].Caption, CLIENT_ERROR_TITLE);
    EXPECT_EQ(boxes.Shown[0].Text, QStringLiteral("b (127.0.0.1:%1): %2\nc (127.0.0.1:%1): %2").arg(nobody).arg(why));
    EXPECT_EQ(W->FOpenClients.size(), 1);
    // A later end of the session that connected has a box of its own again.
    Client("A")->rdpClient->Disconnect();
    ASSERT_NO_FATAL_FAILURE(WaitAllClosed());
    EXPECT_EQ(boxes.Shown.size(), 1);
  }
}

// Tiling moves floating windows only, into an n x n grid over the tab area, and
// needs at least two of them.
TEST_F(ClientTest, TileFloatingWindows) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  QJsonArray five;
  for (const char *key : {"T1", "T2", "T3", "T4", "T5"}) five << Server(key, key, Port());
  ASSERT_NO_FATAL_FAILURE(Open({Folder("F1", "Five", five), Folder("F2", "Tab", {Server("X", "x", Port())})}));

  W->ConnectNodeFloat(Node("T1"));
  W->ConnectNode(Node("X"));
  const QRect tabbed = Client("X")->geometry();
  const QRect lone = Client("T1")->frameGeometry();
  W->actTile->trigger();
  EXPECT_EQ(Client("T1")->frameGeometry(), lone);

  Select({"F1"});
  W->actBatchOpenSorted->trigger();
  ASSERT_EQ(W->FOpenClients.size(), 6);
  for (const char *key : {"T1", "T2", "T3", "T4", "T5", "X"}) ASSERT_NO_FATAL_FAILURE(WaitConnected(Client(key)));
  // The tiled windows come up above the main window one after the other, the last
  // one active; the tab session stays where it is.
  QApplication::setActiveWindow(W.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(W.get()));
  TRaiseRecorder raised;
  for (QWidget *c : W->FOpenClients) c->installEventFilter(&raised);
  W->actTile->trigger();
  EXPECT_EQ(raised.Keys, QStringList({"T1", "T2", "T3", "T4", "T5"}));
  EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == Client("T5"); }, WAIT_MS));

  const QPoint origin = W->pos() + W->pgcntrl1->mapTo(W.get(), QPoint(0, 0));
  const QSize cell(W->pgcntrl1->width() / 3, W->pgcntrl1->height() / 3);
  const struct {
    const char *Key;
    int Col, Row;
  } cells[] = {{"T1", 0, 0}, {"T2", 1, 0}, {"T3", 2, 0}, {"T4", 0, 1}, {"T5", 1, 1}};
  for (const auto &t : cells) {
    SCOPED_TRACE(t.Key);
    EXPECT_EQ(Client(t.Key)->frameGeometry(),
              QRect(origin + QPoint(t.Col * cell.width(), t.Row * cell.height()), cell));
  }
  EXPECT_EQ(Client("X")->geometry(), tabbed);
}

// Which commands open what: tab or floating window, or nothing, with the box for
// an empty address only.
TEST_F(ClientTest, CommandsOpenTabsOrWindowsOrRefuse) {
  const quint16 port = FSilent.Port();
  ASSERT_NO_FATAL_FAILURE(Open({Folder(
      "F1", "Web",
      {Server("OK", "ok1", port), With(Server("FULL", "full", port), {{"fullscreen", true}}),
       With(Server("FULLNOPWD", "full without password", port), {{"fullscreen", true}, {"password", ""}}),
       With(Server("NOPWD", "no password", port), {{"password", ""}}),
       With(Server("NOUSER", "no user", port), {{"user", " "}}), With(Server("BLANK", "blank", port), {{"server", ""}})})}));
  Select({"F1"});
  W->actPing->trigger();
  auto *monitor = W->findChild<TfrmPing *>();
  ASSERT_NE(monitor, nullptr);
  ASSERT_TRUE(monitor->FOpenClientFormKey);

  enum TOpens { None, Tab, Window };
  struct TCase {
    const char *Name;
    std::function<void()> Run;
    const char *Key;
    TOpens Opens;
    bool EmptyBox;
  };
  const auto command = [&](QAction *act, const char *key) {
    return [=, this] {
      Select({key});
      act->trigger();
    };
  };
  const TCase cases[] = {
      {"double click on a server", [&] { DoubleClick("OK"); }, "OK", Tab, false},
      {"double click on a folder", [&] { DoubleClick("F1"); }, "F1", None, false},
      {"search by title",
       [&] {
         W->edtFilter->setText(QStringLiteral("ok"));
         W->actSearch->trigger();
       },
       "OK", Tab, false},
      {"connect in a window", command(W->actConnectFloat, "OK"), "OK", Window, false},
      {"connect a full-screen server", command(W->actConnect, "FULL"), "FULL", Window, false},
      // A missing login is asked for by the session, so these open too.
      {"full-screen server without password", command(W->actConnect, "FULLNOPWD"), "FULLNOPWD", Window, false},
      {"window without password", command(W->actConnectFloat, "NOPWD"), "NOPWD", Window, false},
      {"tab without password", command(W->actConnect, "NOPWD"), "NOPWD", Tab, false},
      {"no user", command(W->actConnect, "NOUSER"), "NOUSER", Tab, false},
      {"empty address", command(W->actConnect, "BLANK"), "BLANK", None, true},
      {"empty address in a window", command(W->actConnectFloat, "BLANK"), "BLANK", None, true},
      {"monitor's server", [&] { monitor->FOpenClientFormKey(QStringLiteral("OK")); }, "OK", Window, false},
      {"monitor's folder", [&] { monitor->FOpenClientFormKey(QStringLiteral("F1")); }, "F1", None, false},
      {"already connected",
       [&] {
         Item("OK")->ForcePath(QStringLiteral("connected"))->SetAsBoolean(true);
         Select({"OK"});
         W->actConnect->trigger();
         Item("OK")->ForcePath(QStringLiteral("connected"))->SetAsBoolean(false);
       },
       "OK", None, false},
  };
  for (const TCase &t : cases) {
    SCOPED_TRACE(t.Name);
    TBoxRecorder boxes;
    t.Run();
    EXPECT_EQ(boxes.Shown.size(), t.EmptyBox ? 1 : 0);
    if (t.EmptyBox && !boxes.Shown.isEmpty()) {
      EXPECT_EQ(boxes.Shown[0].Text, EMPTY_SERVER);
    }
    EXPECT_EQ(W->pgcntrl1->count(), t.Opens == Tab ? 1 : 0);
    TfrmClient *c = Client(t.Key);
    EXPECT_EQ(W->FOpenClients.size(), t.Opens == None ? 0 : 1);
    if (t.Opens == None) continue;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->isWindow(), t.Opens == Window);
    EXPECT_TRUE(IsConnected(t.Key));
    EXPECT_EQ(Icon(t.Key), imgOpenSession);
    c->CloseForm();
    EXPECT_TRUE(W->FOpenClients.isEmpty());
    EXPECT_EQ(W->pgcntrl1->count(), 0);
    EXPECT_FALSE(IsConnected(t.Key));
  }
  monitor->close();
}

// What the window hands the control, from the server item and the global settings.
TEST_F(ClientTest, WindowSetsTheControlFromItemAndSettings) {
  const quint16 port = FSilent.Port();
  ASSERT_NO_FATAL_FAILURE(Open({Folder(
      "F1", "Web",
      {With(Server("OWN", "own size", port),
            {{"server", " 127.0.0.1 "}, {"domain", " TESTDOM "}, {"user", " alice "}, {"width", 1280}, {"height", 720},
             {"diskdevices", false}, {"colordeepth", 0}}),
       With(Server("FULL", "full", port), {{"width", 1280}, {"height", 720}, {"fullscreen", true}, {"colordeepth", 16}}),
       Server("GLOBAL", "global", port)})}));
  const QSize screen = W->screen()->geometry().size();
  struct TCase {
    const char *Name;
    const char *Key;
    QJsonObject Param;
    QSize Desktop;
    const char *Title;
    bool FullScreen, Maximized;
    QSize Client; // empty: not checked
  };
  const TCase cases[] = {
      {"own size", "OWN", {}, {1280, 720}, "", false, false, {1280, 720}},
      {"own full screen", "FULL", {}, screen, "FULL", true, false, screen},
      {"own full screen in a frame", "FULL", {{"fullscreenframe", true}}, screen, "FULL", false, true, {}},
      {"global full screen", "GLOBAL", {{"fullscreen", true}}, {0, 0}, "", true, false, {}},
      // "连接(悬浮窗口)" with "使用全局设置" and no usable global size: a window of
      // the default size, not one of no size.
      {"global size never saved", "GLOBAL", {{"width", QJsonValue()}, {"height", QJsonValue()}}, {0, 0}, "", false, false, {1024, 768}},
      {"global size 0 x 0", "GLOBAL", {{"width", 0}, {"height", 0}}, {0, 0}, "", false, false, {1024, 768}},
      {"global size 0 x 0, not following the window", "GLOBAL", {{"width", 0}, {"height", 0}, {"autoresize", false}},
       {1024, 768}, "", false, false, {1024, 768}},
      // Without a size of its own a server opens at its control's size, and follows it.
      {"global size, following the window", "GLOBAL", {}, {0, 0}, "", false, false, {800, 600}},
      {"global size, not following the window", "GLOBAL", {{"autoresize", false}}, {800, 600}, "", false, false, {800, 600}},
  };
  for (const TCase &t : cases) {
    SCOPED_TRACE(t.Name);
    TQJson *param = Param();
    param->ParseUtf8(QJsonDocument(With({{"width", 800}, {"height", 600}}, t.Param)).toJson().toStdString());
    W->ConnectNodeFloat(Node(t.Key));
    TfrmClient *c = Client(t.Key);
    ASSERT_NE(c, nullptr);
    const TRdpControl *r = c->rdpClient;
    EXPECT_EQ(r->Server(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(r->RDPPort(), port);
    EXPECT_EQ(r->Domain(), QStringLiteral("TESTDOM"));
    EXPECT_EQ(r->UserName(), QStringLiteral("alice"));
    EXPECT_EQ(QSize(r->DesktopWidth(), r->DesktopHeight()), t.Desktop);
    EXPECT_EQ(r->FullScreenTitle(), QLatin1String(t.Title));
    EXPECT_EQ(r->FullScreen(), t.FullScreen);
    EXPECT_EQ(c->isMaximized(), t.Maximized);
    if (t.Client.isValid()) {
      EXPECT_EQ(c->size(), t.Client);
    }
    EXPECT_EQ(r->KeyboardHookMode(), 1);
    // A server with a size of its own keeps it.
    EXPECT_EQ(r->AutoResize(), !t.Param.contains(QStringLiteral("autoresize")) && QLatin1String(t.Key) != QLatin1String("OWN") &&
                                   QLatin1String(t.Key) != QLatin1String("FULL"));
    EXPECT_EQ(c->actAutoResize->isChecked(), r->AutoResize());
    // The record's colour depth, 24 where it has none.
    EXPECT_EQ(r->ColorDepth(), QLatin1String(t.Key) == QLatin1String("FULL") ? 16 : QLatin1String(t.Key) == QLatin1String("OWN") ? 24 : 32);
    EXPECT_EQ(r->ReconnectTries(), CLIENT_RECONNECT_TRIES);
    EXPECT_EQ(r->AudioRedirectionMode(), 0) << "the remote sound plays here unless the settings say otherwise";
    EXPECT_EQ(QSize(c->FWidth_Old, c->FHeight_Old), QSize(CLIENT_WIDTH, CLIENT_HEIGHT));
    c->CloseForm();
  }

  // The clipboard is on unless the settings or the server itself turn it off.
  const struct {
    const char *param;
    const char *item; // null: the server has no "clipboard" member
    bool on;
  } clipboards[] = {
      {"{}", nullptr, true},
      {R"({"clipboard": false})", nullptr, false},
      {R"({"clipboard": true})", "true", true},
      {"{}", "false", false},
      {R"({"clipboard": true})", "false", false},
  };
  for (const auto &t : clipboards) {
    SCOPED_TRACE(std::string(t.param) + " / " + (t.item ? t.item : "none"));
    Param()->ParseUtf8(t.param);
    if (t.item) Item("GLOBAL")->ForcePath(QStringLiteral("clipboard"))->SetAsBoolean(std::string(t.item) == "true");
    W->ConnectNodeFloat(Node("GLOBAL"));
    TfrmClient *c = Client("GLOBAL");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->rdpClient->Clipboard(), t.on);
    c->CloseForm();
  }

  // Device redirection and the session kind follow the settings, never the item.
  Param()->ParseUtf8(R"({"diskdevices": true, "printers": true, "serialports": true, "smardcards": true,
                         "useadmin": true, "serverconsol": false})");
  Item("OWN")->ForcePath(QStringLiteral("printers"))->SetAsBoolean(false);
  W->ConnectNode(Node("OWN"));
  const TRdpControl *r = Client("OWN")->rdpClient;
  EXPECT_TRUE(r->RedirectDrives());
  EXPECT_TRUE(r->RedirectPrinters());
  EXPECT_TRUE(r->RedirectPorts());
  EXPECT_TRUE(r->RedirectSmartCards());
  EXPECT_TRUE(r->ConnectToAdministerServer());
  EXPECT_FALSE(r->ConnectToServerConsole());
}

// The control's events as the window answers them: which box, and whether the
// window closes.
TEST_F(ClientTest, ControlEventsShowTheirBoxAndCloseOrStay) {
  ASSERT_NO_FATAL_FAILURE(Open({Folder("F1", "Web", {Server("S1", "web1", FSilent.Port())})}));
  const QString session = QStringLiteral("web1 (127.0.0.1:%1)").arg(FSilent.Port());
  struct TCase {
    const char *Name;
    std::function<void(TfrmClient *)> Event;
    const char *Box; // nullptr: none
    QString Caption, Why;
    bool Closes;
  };
  const TCase cases[] = {
      {"disconnect asked here", [](TfrmClient *c) { c->rdpClientDisconnected(drLocal, 0); }, nullptr, {}, {}, true},
      {"logged off by the client", [](TfrmClient *c) { c->rdpClientDisconnected(drRemoteByServer, 2); }, nullptr, {}, {}, true},
      {"disconnected inside the session", [](TfrmClient *c) { c->rdpClientDisconnected(drRemoteByUser, 0x0B); }, nullptr, {}, {},
       true},
      {"logged off inside the session", [](TfrmClient *c) { c->rdpClientDisconnected(drRemoteByUser, 0x0C); }, nullptr, {}, {},
       true},
      // A logoff the user did not choose here (xrdp says so when it stops).
      {"logoff sent by the server", [](TfrmClient *c) { c->rdpClientDisconnected(drRemoteByServer, 0x0C); }, "服务器结束了会话",
       session, {}, true},
      {"server's reason 264", [](TfrmClient *c) { c->rdpClientDisconnected(drRemoteByServer, 264); },
       "Reason License Err ClientE ncryption.", session, EndReasonLine(drRemoteByServer, 0, 0), true},
      {"time-out without a server reason", [](TfrmClient *c) { c->rdpClientDisconnected(drTimedOut, 0); }, "已断开连接.", session,
       EndReasonLine(drTimedOut, 0, 0), true},
      {"name look-up failed", [](TfrmClient *c) { c->rdpClientDisconnected(drDnsFailed, 0); }, "已断开连接.", session,
       EndReasonLine(drDnsFailed, 0, 0), true},
      {"fatal error", [](TfrmClient *c) { c->rdpClientFatalError(5); }, "未知错误 请检查设置", CLIENT_ERROR_TITLE, {}, true},
      {"user name asked", [](TfrmClient *c) { c->rdpClientUserNameAcquired(QStringLiteral("alice")); }, "失败,请检查设置",
       CLIENT_ERROR_TITLE, {}, false},
      {"logon error", [](TfrmClient *c) { c->rdpClientLogonError(-2); }, nullptr, {}, {}, false},
  };
  for (const TCase &t : cases) {
    SCOPED_TRACE(t.Name);
    W->ConnectNode(Node("S1"));
    TfrmClient *c = Client("S1");
    ASSERT_NE(c, nullptr);
    TBoxRecorder boxes;
    t.Event(c);
    ASSERT_EQ(boxes.Shown.size(), t.Box ? 1 : 0);
    if (t.Box) {
      EXPECT_EQ(boxes.Shown[0].Operation, TMsgRecord::ShowError);
      EXPECT_EQ(boxes.Shown[0].Caption, t.Caption);
      QString text = QString::fromUtf8(t.Box);
      if (!t.Why.isEmpty()) text += QLatin1Char('\n') + t.Why;
      EXPECT_EQ(boxes.Shown[0].Text, text);
    }
    EXPECT_EQ(W->FOpenClients.isEmpty(), t.Closes);
    EXPECT_EQ(W->pgcntrl1->count(), t.Closes ? 0 : 1);
    EXPECT_EQ(IsConnected("S1"), !t.Closes);
    if (!t.Closes) c->CloseForm();
    EXPECT_TRUE(W->FOpenClients.isEmpty());
  }

  // A device warning keeps the session and says what is missing.
  W->ConnectNode(Node("S1"));
  TBoxRecorder boxes;
  Client("S1")->rdpClientWarning(1, QStringLiteral("no printer service"));
  ASSERT_EQ(boxes.Shown.size(), 1);
  EXPECT_TRUE(boxes.Shown[0].Text.startsWith(CHECK_SETTINGS));
  EXPECT_TRUE(boxes.Shown[0].Text.contains(QStringLiteral("no printer service")));
  EXPECT_EQ(W->FOpenClients.size(), 1);
}
