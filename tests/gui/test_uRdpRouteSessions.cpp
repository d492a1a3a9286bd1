// Sessions that reach their server only through the way their folder sets: here
// a SOCKS5 and an HTTP CONNECT proxy on loopback in front of a real RDP server.
// The session is pointed at a loopback port nobody listens on; the proxies send
// every target to the real server, so a picture on the screen came through them.
#include "uRdpControl.h"

#include "ProxyPeer.h"
#include "rdptestserver.h"
#include "testsupport.h"
#include "uCertStore.h"
#include "uConnRoute.h"
#include "uEncrypt.h"
#include "uQJson.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr int WAIT_MS = 30000;

TCertAnswer UnexpectedQuestion(const TCertQuestion &q) {
  ADD_FAILURE() << "unexpected certificate question for " << q.Host.toStdString() << ':' << q.Port;
  return TCertAnswer::Refuse;
}

bool HasPixel(const QImage &img, const QPoint &at, const QColor &colour) {
  return !img.isNull() && img.rect().contains(at) && img.pixelColor(at) == colour;
}

class RouteSessionTest : public ::testing::Test {
protected:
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
    return c;
  }

  void ExpectPicture(TRdpControl *c) {
    QSignalSpy ended(c, &TRdpControl::OnDisconnected);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return ended.count() > 0 || HasPixel(c->grab().toImage(), QPoint(10, 10), TRdpTestServer::RootColour()); },
        WAIT_MS));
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
    TProxyPeer proxy(k.kind, GServer->Port(), k.user, k.password);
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

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  TRdpControl::SetDefaultCertificateHook(UnexpectedQuestion);
  return RUN_ALL_TESTS();
}
