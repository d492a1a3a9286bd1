// Sessions that reach their server only through the way their folder sets: here
// a SOCKS5 and an HTTP CONNECT proxy on loopback in front of a real RDP server.
// The session is pointed at a loopback port nobody listens on; the proxies send
// every target to the real server, so a picture on the screen came through them.
#include "uRdpControl.h"
#include "uSshTunnel.h"

#include "ProxyPeer.h"
#include "rdptestserver.h"
#include "testsupport.h"
#include "uCertStore.h"
#include "uConnRoute.h"
#include "uEncrypt.h"
#include "uQJson.h"
#include "uRdpRules.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

#include <pwd.h>
#include <unistd.h>

namespace {

// Upper bound for every wait on a session, proxy or ssh process.
constexpr int WAIT_MS = 30000;

// Installed as the default hook in main: each test stores the server's certificate beforehand, so
// any question reaching here fails the test and refuses the connection.
TCertAnswer UnexpectedQuestion(const TCertQuestion &q) {
  ADD_FAILURE() << "unexpected certificate question for " << q.Host.toStdString() << ':' << q.Port;
  return TCertAnswer::Refuse;
}

// Null and bounds checks come first, so a grab taken before the widget has a picture just returns
// false.
bool HasPixel(const QImage &img, const QPoint &at, const QColor &colour) {
  return !img.isNull() && img.rect().contains(at) && img.pixelColor(at) == colour;
}

class RouteSessionTest : public ::testing::Test {
protected:
  // The server is started once for the whole suite. On failure GServer stays null and the error is
  // kept, so SetUp fails every test with that message.
  static void SetUpTestSuite() {
    QString error;
    GServer = new TRdpTestServer;
    if (!GServer->Start(&error)) {
      delete GServer;
      GServer = nullptr;
      GError = error;
    }
  }
  static void TearDownTestSuite() {
    delete GServer;
    GServer = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(GServer) << GError.toStdString();
    FNowhere = FreeLoopbackPort();
    // The certificate is the server's, asked for under the name the session uses.
    TCertStore(FFolder.File(CERT_STORE_FILE_NAME))
        .Remember(QStringLiteral("127.0.0.1"), FNowhere, GServer->CertFingerprint());
  }

  // A server record inside a folder that sets the proxy, resolved as a session does.
  TRdpRoute FolderRoute(const QString &proxyJson) {
    // Root (type 4) holds a folder (type 3) carrying the proxy, which holds a bare server (type
    // 2). The document lives in FDoc so the server item pointer stays valid while the route is
    // resolved.
    FDoc.Parse(QStringLiteral(R"({"type":4,"data":[{"type":3,"title":"f","proxy":%1,"data":[{"type":2}]}]})")
                   .arg(proxyJson));
    const TQJson *server = FDoc.ItemByPath(QStringLiteral("data"))->Items(0)->ItemByName(QStringLiteral("data"))->Items(0);
    return RdpRouteOf(ResolveRoute(*server));
  }

  std::unique_ptr<TRdpControl> NewControl(const TRdpRoute &route) {
    auto c = std::make_unique<TRdpControl>();
    c->resize(800, 600);
    c->show();
    c->SetCertStoreFile(FFolder.File(CERT_STORE_FILE_NAME));
    c->SetServer(QStringLiteral("127.0.0.1"));
    c->SetRDPPort(FNowhere);
    c->SetDomain(QString::fromLatin1(TRdpTestServer::Domain));
    c->SetUserName(QString::fromLatin1(TRdpTestServer::User));
    c->SetClearTextPassword(QString::fromLatin1(TRdpTestServer::Password));
    c->SetRoute(route);
    // At 32 bits the shadow server sends exact colours (at 24 it sends them a little off).
    c->SetColorDepth(32);
    return c;
  }

  // Waits until either the session ends or pixel (10,10) shows the server's root colour.
  // Afterwards it requires no ending, then disconnects and waits for the end so the next case
  // starts without a live session.
  void ExpectPicture(TRdpControl *c) {
    QSignalSpy ended(c, &TRdpControl::OnDisconnected);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return ended.count() > 0 || HasPixel(c->grab().toImage(), QPoint(10, 10), TRdpTestServer::RootColour()); },
        WAIT_MS));
    // The reason is the signal's first argument, or 0 if the signal never fired.
    EXPECT_EQ(ended.count(), 0) << "ended with reason " << (ended.isEmpty() ? 0 : ended.first().at(0).toInt());
    c->Disconnect();
    QTest::qWaitFor([&] { return ended.count() > 0; }, WAIT_MS);
  }

  static TRdpTestServer *GServer;
  static QString GError;
  TTestFolder FFolder;
  quint16 FNowhere = 0;
  TQJson FDoc;
};

TRdpTestServer *RouteSessionTest::GServer = nullptr;
QString RouteSessionTest::GError;

} // namespace

// With an empty route the session goes straight to the unused port and must end. This shows that
// the pictures in the other tests came through their routes.
TEST_F(RouteSessionTest, WithoutTheProxyTheServerIsNotThere) {
  auto c = NewControl(TRdpRoute());
  QSignalSpy ended(c.get(), &TRdpControl::OnDisconnected);
  c->Connect();
  ASSERT_TRUE(QTest::qWaitFor([&] { return ended.count() > 0; }, WAIT_MS));
}

TEST_F(RouteSessionTest, ThroughProxiesInheritedFromTheFolder) {
  struct Case {
    const char *what;
    TProxyPeer::TKind kind;
    const char *type;
    QByteArray user, password;
  };
  const Case cases[] = {
      {"SOCKS5", TProxyPeer::Socks5, "socks5", {}, {}},
      {"SOCKS5 with a login", TProxyPeer::Socks5, "socks5", "pu", "pp"},
      {"HTTP CONNECT", TProxyPeer::HttpConnect, "http", {}, {}},
      // FreeRDP 2's HTTP proxy sends no login (no Proxy-Authorization): the editor
      // offers one for SOCKS5 only.
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // The proxy forwards every target to the real server and demands the login only when user and
    // password are non-empty.
    TProxyPeer proxy(k.kind, GServer->Port(), k.user, k.password);
    // The folder's proxy JSON is built like a stored record, with the password encrypted.
    QString json = QStringLiteral(R"({"type":"%1","host":"127.0.0.1","port":%2)").arg(QLatin1String(k.type)).arg(proxy.Port());
    if (!k.user.isEmpty())
      json += QStringLiteral(R"(,"user":"%1","password":"%2")")
                  .arg(QString::fromLatin1(k.user), EncryptPwd(QString::fromLatin1(k.password)));
    json += QLatin1Char('}');
    auto c = NewControl(FolderRoute(json));
    c->Connect();
    ExpectPicture(c.get());
    EXPECT_TRUE(proxy.Targets().contains(QStringLiteral("127.0.0.1:%1").arg(FNowhere))) << proxy.Targets().join(u' ').toStdString();
    EXPECT_EQ(proxy.Refused(), 0);
  }
}

TEST_F(RouteSessionTest, AWrongProxyLoginEndsTheSession) {
  // An HTTP proxy that wants a login FreeRDP 2 cannot give ends the same way.
  for (TProxyPeer::TKind kind : {TProxyPeer::Socks5, TProxyPeer::HttpConnect}) {
    TProxyPeer proxy(kind, GServer->Port(), "pu", "right");
    TRdpRoute route;
    // The route is built by hand with the wrong password. The session must end, the proxy must
    // forward nothing, and it must refuse at least once.
    route.ProxyType = kind == TProxyPeer::Socks5 ? ptSocks5 : ptHttp;
    route.ProxyHost = QStringLiteral("127.0.0.1");
    route.ProxyPort = proxy.Port();
    route.ProxyUser = QStringLiteral("pu");
    route.ProxyPassword = QStringLiteral("wrong");
    auto c = NewControl(route);
    QSignalSpy ended(c.get(), &TRdpControl::OnDisconnected);
    c->Connect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended.count() > 0; }, WAIT_MS)) << kind;
    EXPECT_TRUE(proxy.Targets().isEmpty()) << kind;
    EXPECT_GE(proxy.Refused(), 1) << kind;
  }
}


namespace {

// Debian's sshd on a loopback port with a host key of the test's own, letting in
// this user with a key that sits in a private ssh-agent.
class TSshPeer {
public:
  // The order matters: keys, then known_hosts and sshd_config, then sshd, then two agents, then
  // the user key added to only one of them. Any failing step writes its reason to error and
  // returns false.
  bool Start(QString *error) {
    FPort = FreeLoopbackPort();
    const QString d = FDir.path();
    // A command counts as successful only if it finishes within 20 s with exit code 0; otherwise
    // its stderr becomes the error.
    auto run = [&](const QString &prog, const QStringList &args, const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment()) {
      QProcess p;
      p.setProcessEnvironment(env);
      p.start(prog, args);
      const bool ok = p.waitForFinished(20000) && p.exitCode() == 0;
      if (!ok) *error = prog + QLatin1Char(' ') + QString::fromLocal8Bit(p.readAllStandardError());
      return ok;
    };
    // Both keys have an empty passphrase, so neither ssh-add nor sshd prompts.
    if (!run(QStringLiteral("ssh-keygen"), {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"), QStringLiteral("-N"), QString(), QStringLiteral("-f"), d + QStringLiteral("/hostkey")}) ||
        !run(QStringLiteral("ssh-keygen"), {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"), QStringLiteral("-N"), QString(), QStringLiteral("-f"), d + QStringLiteral("/userkey")}))
      return false;
    QFile::copy(d + QStringLiteral("/userkey.pub"), d + QStringLiteral("/authorized_keys"));
    QFile hostPub(d + QStringLiteral("/hostkey.pub"));
    hostPub.open(QIODevice::ReadOnly);
    QFile known(d + QStringLiteral("/known_hosts"));
    known.open(QIODevice::WriteOnly);
    // Written in the "[host]:port" form that ssh uses for a non-standard port, so the jump host's
    // key is known under the address and port the session dials.
    known.write("[127.0.0.1]:" + QByteArray::number(FPort) + ' ' + hostPub.readAll());
    known.close();
    // Creates an empty known_hosts for the case where the host key must be unknown.
    QFile(d + QStringLiteral("/empty_known_hosts")).open(QIODevice::WriteOnly);
    QFile conf(d + QStringLiteral("/sshd_config"));
    conf.open(QIODevice::WriteOnly);
    // Only key authentication is allowed, and StrictModes is off so the temporary directory's
    // permissions do not block the authorized_keys file.
    conf.write(QStringLiteral("Port %1\nListenAddress 127.0.0.1\nHostKey %2/hostkey\nAuthorizedKeysFile %2/authorized_keys\n"
                              "StrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                              "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\nAllowTcpForwarding yes\n"
                              "PidFile %2/sshd.pid\nLogLevel ERROR\n")
                   .arg(FPort)
                   .arg(d)
                   .toLocal8Bit());
    conf.close();
    // OpenSSH's sshd will not start without its privilege separation directory.
    QDir().mkpath(QStringLiteral("/run/sshd"));
    if (!StartSshd(error)) return false;
    FAgentSock = d + QStringLiteral("/agent.sock");
    FEmptyAgentSock = d + QStringLiteral("/empty.sock");
    // Both agents run in the foreground on sockets in the temporary directory; each is ready once
    // its socket file exists. The empty agent serves the refused-key case.
    for (auto [proc, sock] : {std::pair{&FAgent, FAgentSock}, std::pair{&FEmptyAgent, FEmptyAgentSock}}) {
      *proc = std::make_unique<QProcess>();
      (*proc)->start(QStringLiteral("ssh-agent"), {QStringLiteral("-D"), QStringLiteral("-a"), sock});
      if (!QTest::qWaitFor([&] { return QFile::exists(sock); }, 10000)) {
        *error = QStringLiteral("ssh-agent did not start");
        return false;
      }
    }
    // ssh-add reaches only the keyed agent, because SSH_AUTH_SOCK is set just for that command.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SSH_AUTH_SOCK"), FAgentSock);
    return run(QStringLiteral("ssh-add"), {QStringLiteral("-q"), d + QStringLiteral("/userkey")}, env);
  }

  bool StartSshd(QString *error) {
    FSshd = std::make_unique<QProcess>();
    // -D keeps sshd as a child so it can be terminated, and -e sends its log to stderr for the
    // error message. Readiness means the port accepts a TCP connection within 10 s.
    FSshd->start(QStringLiteral("/usr/sbin/sshd"), {QStringLiteral("-D"), QStringLiteral("-e"), QStringLiteral("-f"), FDir.path() + QStringLiteral("/sshd_config")});
    if (!QTest::qWaitFor([&] { return Answers(); }, 10000)) {
      *error = QStringLiteral("sshd: ") + QString::fromLocal8Bit(FSshd->readAllStandardError());
      return false;
    }
    return true;
  }
  // Safe to call twice thanks to the null check; the test uses this pair to restart the server.
  void StopSshd() {
    if (!FSshd) return;
    FSshd->terminate();
    FSshd->waitForFinished(5000);
    FSshd.reset();
  }

  bool Answers() const {
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, FPort);
    return probe.waitForConnected(500);
  }

  // The destructor body stops sshd and both agents before the members are destroyed, so the
  // temporary directory holding their sockets and keys is removed only afterwards.
  ~TSshPeer() {
    StopSshd();
    for (auto *p : {&FAgent, &FEmptyAgent})
      if (*p) {
        (*p)->terminate();
        (*p)->waitForFinished(5000);
      }
  }

  // The jump host as a folder would set it, with the test's known_hosts.
  TSshJump Jump(bool knownHost = true) const {
    TSshJump j;
    j.Host = QStringLiteral("127.0.0.1");
    j.Port = FPort;
    // The login user is the current user from the passwd database, whose public key is in
    // authorized_keys.
    j.User = QString::fromLocal8Bit(getpwuid(getuid())->pw_name);
    // -F /dev/null ignores the user's ssh config, and the global known_hosts is disabled.
    // StrictHostKeyChecking=yes makes an unknown key fail instead of being accepted.
    j.ExtraArgs = {QStringLiteral("-F"), QStringLiteral("/dev/null"), QStringLiteral("-o"),
                   QStringLiteral("UserKnownHostsFile=") + FDir.path() + (knownHost ? QStringLiteral("/known_hosts") : QStringLiteral("/empty_known_hosts")),
                   QStringLiteral("-o"), QStringLiteral("GlobalKnownHostsFile=/dev/null"), QStringLiteral("-o"),
                   QStringLiteral("StrictHostKeyChecking=yes")};
    return j;
  }

  QString AgentSocket(bool withKey) const { return withKey ? FAgentSock : FEmptyAgentSock; }

private:
  QTemporaryDir FDir;
  quint16 FPort = 0;
  std::unique_ptr<QProcess> FSshd, FAgent, FEmptyAgent;
  QString FAgentSock, FEmptyAgentSock;
};

// ssh processes that are children of this one.
int SshChildren() {
  int n = 0;
  const QString me = QString::number(getpid());
  for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray line = stat.readAll();
    const int close = line.lastIndexOf(')');
    const QList<QByteArray> rest = line.mid(close + 2).split(' ');
    if (line.contains("(ssh)") && rest.value(1) == me.toLatin1()) ++n;
  }
  return n;
}

// Copies only the jump fields into an otherwise empty route, so no proxy or gateway is involved.
TRdpRoute JumpRoute(const TSshJump &j) {
  TRdpRoute r;
  r.JumpHost = j.Host;
  r.JumpPort = j.Port;
  r.JumpUser = j.User;
  r.JumpExtraArgs = j.ExtraArgs;
  return r;
}

} // namespace

TEST_F(RouteSessionTest, ThroughAnSshJumpHost) {
  TSshPeer ssh;
  QString error;
  ASSERT_TRUE(ssh.Start(&error)) << error.toStdString();
  // Set in this process's environment so the ssh children it starts use the agent that holds the
  // key.
  qputenv("SSH_AUTH_SOCK", ssh.AgentSocket(true).toLocal8Bit());
  // The certificate is asked under the server's own address and port, not the forward's.
  TCertStore(FFolder.File(CERT_STORE_FILE_NAME)).Remember(QStringLiteral("127.0.0.1"), GServer->Port(), GServer->CertFingerprint());
  {
    auto c = NewControl(JumpRoute(ssh.Jump()));
    // Through the jump host the session dials the real server's port; the forward, not a proxy,
    // carries it there.
    c->SetRDPPort(GServer->Port());
    c->Connect();
    ExpectPicture(c.get());
  }
  // Once the control is destroyed, no control master and no ssh child may remain.
  EXPECT_TRUE(QTest::qWaitFor([] { return TSshTunnel::MastersRunning() == 0 && SshChildren() == 0; }, WAIT_MS))
      << SshChildren();

  // Two sessions through one jump host share one ssh control master.
  {
    auto a = NewControl(JumpRoute(ssh.Jump()));
    auto b = NewControl(JumpRoute(ssh.Jump()));
    // Both connect before either is waited on, so the second session finds the first one's master
    // running.
    for (TRdpControl *c : {a.get(), b.get()}) {
      c->SetRDPPort(GServer->Port());
      c->Connect();
    }
    for (TRdpControl *c : {a.get(), b.get()})
      EXPECT_TRUE(QTest::qWaitFor([&] { return HasPixel(c->grab().toImage(), QPoint(10, 10), TRdpTestServer::RootColour()); }, WAIT_MS));
    // Sharing the master means one master and exactly one ssh child for two sessions.
    EXPECT_EQ(TSshTunnel::MastersRunning(), 1);
    EXPECT_EQ(SshChildren(), 1);
    // The first one ending leaves the other's forward working.
    a->Disconnect();
    // Half a second gives a wrongly stopped forward time to drop the remaining session before it
    // is checked.
    QTest::qWait(500);
    EXPECT_EQ(b->Connected(), 1);
    EXPECT_EQ(TSshTunnel::MastersRunning(), 1);
    b->Disconnect();
  }
  EXPECT_TRUE(QTest::qWaitFor([] { return TSshTunnel::MastersRunning() == 0 && SshChildren() == 0; }, WAIT_MS))
      << SshChildren();

  // After the SSH server restarts, a new session gets through again.
  ssh.StopSshd();
  ASSERT_TRUE(ssh.StartSshd(&error)) << error.toStdString();
  {
    auto c = NewControl(JumpRoute(ssh.Jump()));
    c->SetRDPPort(GServer->Port());
    c->Connect();
    ExpectPicture(c.get());
  }

  // An unknown host key and a refused key end the session with ssh's own line.
  struct Case {
    const char *what;
    bool knownHost, agentKey;
    const char *line;
  };
  const Case cases[] = {{"unknown host key", false, true, "Host key verification failed"},
                        {"refused key", true, false, "Permission denied"}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // The refused-key case uses the empty agent, so sshd has no key it accepts.
    qputenv("SSH_AUTH_SOCK", ssh.AgentSocket(k.agentKey).toLocal8Bit());
    auto c = NewControl(JumpRoute(ssh.Jump(k.knownHost)));
    c->SetRDPPort(GServer->Port());
    QSignalSpy ended(c.get(), &TRdpControl::OnDisconnected);
    c->Connect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended.count() > 0; }, WAIT_MS));
    // The session must not report that it ended as a local disconnect (drLocal).
    EXPECT_NE(ended.first().at(0).toInt(), int(drLocal));
    // RouteError must carry ssh's own stderr line, checked by substring.
    EXPECT_TRUE(c->RouteError().contains(QLatin1String(k.line))) << c->RouteError().toStdString();
  }
  EXPECT_TRUE(QTest::qWaitFor([] { return TSshTunnel::MastersRunning() == 0 && SshChildren() == 0; }, WAIT_MS))
      << SshChildren();
}

int main(int argc, char **argv) {
  // Falls back to the offscreen platform so the widgets can be shown and grabbed without a
  // display. The QApplication must exist before any test creates a widget.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  TRdpControl::SetDefaultCertificateHook(UnexpectedQuestion);
  return RUN_ALL_TESTS();
}
