// The team client against a link that goes silent: the server runs in a
// network namespace of the test's own, and its port's packets are dropped
// there with nftables (no reset reaches either side, as when a host is gone).
#include "teamsupport.h"
#include "testsupport.h"

#include "uRdpConst.h"
#include "uTeamClient.h"

#include <QElapsedTimer>
#include <QProcess>

#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace {

const char *const kModeVariable = "DESKFLEET_TEAM_NETNS";

const char *const kNamespaceScript = R"SH(
set +e
DESKFLEET_TEAM_NETNS=$mode timeout -k 5 280 "$exe" --gtest_filter='TeamClientInNamespace.*'
)SH";

bool Inside() { return qEnvironmentVariableIsSet(kModeVariable); }

bool Nft(const QByteArray &script) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(QStringLiteral("nft"), {QStringLiteral("-f"), QStringLiteral("-")});
  if (!p.waitForStarted(10000)) return false;
  p.write(script);
  p.closeWriteChannel();
  const bool ok = p.waitForFinished(10000) && p.exitCode() == 0;
  if (!ok) ADD_FAILURE() << p.readAll().toStdString();
  return ok;
}

// Every packet to or from the server's port is dropped where it arrives.
bool Cut(quint16 port) {
  const QByteArray p = QByteArray::number(port);
  return Nft("table inet cut {\n chain in {\n  type filter hook input priority 0; policy accept;\n  tcp dport " + p +
             " drop\n  tcp sport " + p + " drop\n }\n}\n");
}

bool Heal() { return Nft("delete table inet cut\n"); }

TTeamChange NewServer() {
  TTeamChange c;
  c.Id = TTeamChange::NewId();
  c.Op = TTeamOp::Put;
  c.Key = NewKey();
  c.Members = QByteArrayLiteral("{\"title\":\"a\"}");
  c.Kind = rtServer;
  return c;
}

} // namespace

TEST(TeamClient, ACutLinkInANamespace) {
  if (Inside()) GTEST_SKIP() << "already inside the namespace";
  if (geteuid() != 0) GTEST_SKIP() << "namespaces need root";
  RunSelfInNamespace(kNamespaceScript, "cut", "127.0.0.1 localhost\n", 1, 295000);
}

// Stop while a pull waits on a silent link returns while the link is still cut:
// a guard heals the link only if Stop has not returned long after, and Stop
// must not have needed it. The client's own limits are set far beyond the
// guard's, so that only a Stop that never waits passes. The next start connects.
TEST(TeamClientInNamespace, StopReturnsWhileAPullWaitsOnACutLink) {
  if (!Inside()) GTEST_SKIP() << "runs inside the namespace";
  const QString conn = NewTeam();
  const quint16 port = TestServer().Port();
  {
    TTeamDb db;
    db.Connect(conn);
    ASSERT_EQ(db.Push({NewServer()}).size(), 1u);
  }
  auto client = std::make_unique<TTeamClient>(conn + QStringLiteral(" keepalives_idle=600 tcp_user_timeout=600000"));
  client->Start();
  ASSERT_TRUE(WaitFor([&] { return client->State() == TTeamState::Online; }));
  bool answered = false;
  QObject::connect(client.get(), &TTeamClient::Pulled, client.get(), [&](const std::vector<TTeamRow> &) { answered = true; });
  ASSERT_TRUE(Cut(port));
  client->Pull(0);
  // Let the request reach the worker and the statement go out on the cut link.
  QTest::qWait(300);
  ASSERT_FALSE(answered);

  std::mutex m;
  std::condition_variable cv;
  bool stopped = false;
  std::atomic<bool> healedByGuard{false};
  std::thread guard([&] {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(90), [&] { return stopped; })) {
      healedByGuard = true;
      Heal();
    }
  });
  client->Stop();
  client.reset();
  {
    std::lock_guard<std::mutex> lock(m);
    stopped = true;
  }
  cv.notify_all();
  guard.join();
  EXPECT_FALSE(healedByGuard) << "Stop returned only once the link was back";
  EXPECT_FALSE(answered);
  if (!healedByGuard) ASSERT_TRUE(Heal());

  TTeamClient again(conn);
  again.Start();
  EXPECT_TRUE(WaitFor([&] { return again.State() == TTeamState::Online; }, 60000));
  again.Stop();
}

// With the program's own limits, a link cut while the client sits idle is
// noticed (no traffic would otherwise tell), and the client is back once it heals.
TEST(TeamClientInNamespace, AnIdleClientNoticesACutLinkAndComesBackWhenItHeals) {
  if (!Inside()) GTEST_SKIP() << "runs inside the namespace";
  const QString conn = NewTeam();
  const quint16 port = TestServer().Port();
  TTeamClient client(conn);
  client.SetRetryInterval(500);
  client.Start();
  ASSERT_TRUE(WaitFor([&] { return client.State() == TTeamState::Online; }));
  QStringList notified;
  QObject::connect(&client, &TTeamClient::Notified, &client, [&](const QStringList &keys) { notified += keys; });
  ASSERT_TRUE(Cut(port));
  EXPECT_TRUE(WaitFor([&] { return client.State() == TTeamState::Offline; }, 120000)) << "the cut was never noticed";
  ASSERT_TRUE(Heal());
  ASSERT_TRUE(WaitFor([&] { return client.State() == TTeamState::Online; }, 60000));
  // It listens again: another's change is told.
  TTeamDb db;
  db.Connect(conn);
  const TTeamChange c = NewServer();
  db.Push({c});
  EXPECT_TRUE(WaitFor([&] { return notified.contains(c.Key); }));
  client.Stop();
}

// A login with no team role is told why before the client goes offline.
TEST(TeamClient, ALoginWithNoTeamRoleIsToldWhy) {
  if (Inside()) GTEST_SKIP() << "runs outside the namespace";
  QString dbname;
  NewTeam(&dbname);
  TPgTestServer &s = TestServer();
  const QString login = QStringLiteral("nobody_") + dbname;
  ASSERT_TRUE(s.CreateLogin(login, {})) << s.Error().toStdString();
  TTeamClient client(s.ConnStr(dbname, login));
  QString told;
  QObject::connect(&client, &TTeamClient::Failed, &client,
                   [&](ETeamError::TKind, const QString &text, const std::vector<TTeamChange> &) { told = text; });
  client.Start();
  ASSERT_TRUE(WaitFor([&] { return !told.isEmpty(); }));
  EXPECT_EQ(told, TEAM_NO_ROLE_TEXT);
  client.Stop();
}

// Anyone may notify the team's channel: what is not a change newer than the
// last pull costs nothing, and a flood of real-looking ones comes out at most
// once per quarter second, gathered.
TEST(TeamClient, NotificationsAreFilteredAndGathered) {
  if (Inside()) GTEST_SKIP() << "runs outside the namespace";
  QString dbname;
  const QString conn = NewTeam(&dbname);
  TTeamDb db;
  db.Connect(conn);
  const TTeamChange first = NewServer();
  db.Push({first});
  const int64_t seen = db.ServerVersion();
  TTeamClient client(conn);
  client.Start();
  ASSERT_TRUE(WaitFor([&] { return client.State() == TTeamState::Online; }));
  bool pulled = false;
  QObject::connect(&client, &TTeamClient::Pulled, &client, [&](const std::vector<TTeamRow> &) { pulled = true; });
  client.Pull(0);
  ASSERT_TRUE(WaitFor([&] { return pulled; }));
  std::vector<QStringList> signals_;
  QObject::connect(&client, &TTeamClient::Notified, &client, [&](const QStringList &keys) { signals_.push_back(keys); });

  // Old news and strangers' payloads: nothing.
  TPgTestServer &s = TestServer();
  const QString outsider = QStringLiteral("outsider_") + dbname;
  ASSERT_TRUE(s.CreateLogin(outsider, {})) << s.Error().toStdString();
  PGconn *o = PQconnectdb(s.ConnStr(dbname, outsider).toUtf8().constData());
  ASSERT_EQ(PQstatus(o), CONNECTION_OK);
  auto notify = [o](const QByteArray &payload) {
    PQclear(PQexec(o, QByteArray("NOTIFY " + QByteArray(TEAM_NOTIFY_CHANNEL) + ", '" + payload + "'").constData()));
  };
  for (const QByteArray &payload : {QByteArray("garbage"), QByteArray(""), QByteArray("-5 x"),
                                    QByteArray::number(seen) + ' ' + first.Key.toUtf8(), QByteArray("1 y")})
    notify(payload);
  const TTeamChange next = NewServer();
  db.Push({next});
  ASSERT_TRUE(WaitFor([&] { return !signals_.empty(); }));
  QTest::qWait(400);
  ASSERT_EQ(signals_.size(), 1u);
  EXPECT_EQ(signals_[0], QStringList{next.Key});

  // A flood, each in a transaction of its own.
  signals_.clear();
  const int flood = 300;
  QElapsedTimer t;
  t.start();
  for (int i = 0; i < flood; ++i) notify(QByteArray::number(seen + 1000 + i) + " flood" + QByteArray::number(i));
  int got = 0;
  ASSERT_TRUE(WaitFor([&] {
    got = 0;
    for (const QStringList &keys : signals_) got += int(keys.size());
    return got >= flood;
  }));
  const qint64 ms = t.elapsed();
  EXPECT_EQ(got, flood);
  EXPECT_LE(qint64(signals_.size()), 2 + ms / 250) << ms << " ms";
  PQfinish(o);
  client.Stop();
}
