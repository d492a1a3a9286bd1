// The monitor window against real echo replies and a real SMTP server. Echo
// requests are sent only inside network namespaces the test makes: the outer tests
// re-run this binary under `unshare -n -m`, where only loopback and a veth pair
// into a second namespace of the test's own exist. That peer answers on 10.99.0.2,
// drops (and counts) every echo request for 10.99.0.3, and drops every second one
// for 10.99.0.5 and for 10.99.0.6 (counting those for .6). A hosts file bound over
// /etc/hosts names 127.0.0.1 "srv-loop"; any other name fails to resolve.
#include "testsupport.h"
#include "ufrmPing.h"

#include "SmtpPeer.h"
#include "dlgsupport.h"
#include "guisupport.h"
#include "uAlertMail.h"
#include "uJobScheduler.h"
#include "uSvrStore.h"
#include "ufrmMain.h"

#include <QAction>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPaintEvent>
#include <QPointer>
#include <QProcess>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTranslator>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <utility>
#include <vector>

namespace {

const char *const kModeVariable = "DESKFLEET_MONITOR_NS";
const char *const kPeerVariable = "DESKFLEET_MONITOR_PEER";

QString Mode() { return qEnvironmentVariable(kModeVariable); }

// Runs after RunSelfInNamespace's set-up: the peer's addresses and rules, then the inner run.
const char *const kNamespaceScript = R"SH(
if [ "$mode" = icmp ]; then range="0 2147483647"; else range="1 0"; fi
sysctl -qw net.ipv4.ping_group_range="$range"
nsenter -t $peer -n sh -c '
set -e
ip link set lo up
for a in 2 3 5 6; do ip addr add 10.99.0.$a/24 dev vb; done
ip link set vb up
nft -f - <<EOF
table ip test {
  counter silent {}
  counter second {}
  chain input {
    type filter hook input priority 0; policy accept;
    ip daddr 10.99.0.3 icmp type echo-request counter name "silent" drop
    ip daddr 10.99.0.5 icmp type echo-request numgen inc mod 2 0 drop
    ip daddr 10.99.0.6 icmp type echo-request counter name "second" numgen inc mod 2 0 drop
  }
}
EOF
'
set +e
export DESKFLEET_MONITOR_NS=$mode DESKFLEET_MONITOR_PEER=$peer
if [ "$mode" = tcp ]; then
  timeout -k 5 150 setpriv --bounding-set=-net_raw --inh-caps=-net_raw "$exe" --gtest_filter='InNamespaceTcp.*'
elif [ "$mode" = tcp-tree ]; then
  timeout -k 5 150 setpriv --bounding-set=-net_raw --inh-caps=-net_raw "$exe" --gtest_filter='InNamespaceTcpTree.*'
else
  timeout -k 5 240 "$exe" --gtest_filter='InNamespaceIcmp.*'
fi
)SH";

void RunInNamespace(const char *mode, int limitMs) {
  if (!Mode().isEmpty()) GTEST_SKIP() << "already inside a namespace";
  if (geteuid() != 0) GTEST_SKIP() << "namespaces need root";
  RunSelfInNamespace(kNamespaceScript, mode, "127.0.0.1 localhost\n127.0.0.1 srv-loop\n", 1, limitMs);
}

// Echo requests the peer has counted (and dropped) under the counter's name.
int EchoCount(const char *counter) {
  QProcess p;
  p.start(QStringLiteral("nsenter"), {QStringLiteral("-t"), qEnvironmentVariable(kPeerVariable), QStringLiteral("-n"),
                                      QStringLiteral("nft"), QStringLiteral("list"), QStringLiteral("counter"),
                                      QStringLiteral("ip"), QStringLiteral("test"), QString::fromLatin1(counter)});
  if (!p.waitForFinished(10000) || p.exitCode() != 0) return -1;
  const QByteArray out = p.readAllStandardOutput();
  const qsizetype at = out.indexOf("packets ");
  return at < 0 ? -1 : out.mid(at + 8).split(' ').value(0).toInt();
}

// Runs the event loop until done() holds; false when it never did.
bool SpinUntil(const std::function<bool()> &done, int limitMs = 30000) {
  QDeadlineTimer limit(limitMs);
  while (!done()) {
    if (limit.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

void Idle(int ms) {
  QDeadlineTimer limit(ms);
  while (!limit.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

const QString kUser = QStringLiteral("alert");
const QString kPassword = QStringLiteral("s3cret-Pa55");
const QString kSender = QStringLiteral("deskfleet@example.com");

QString FromGb2312(const QByteArray &bytes) { return QStringDecoder("GB2312")(bytes); }

// Servers as rows: "server" only, keys K0, K1, ...
TDoc Servers(const std::vector<const char *> &hosts) {
  TDoc doc(new TQJson);
  doc->SetDataType(TJsonType::Array);
  int i = 0;
  for (const char *h : hosts) {
    TQJson *s = doc->Add();
    s->Add(QStringLiteral("type"), 2);
    s->Add(QStringLiteral("key"), QStringLiteral("K%1").arg(i++));
    s->Add(QStringLiteral("server"), QString::fromLatin1(h));
  }
  return doc;
}

// The test's mail server offers no encryption: the account allows the login in clear.
TDoc Settings(int retries, const QString &email, quint16 smtpPort = 0, const QString &password = kPassword) {
  TDoc pp = Json("{}");
  pp->Add(QStringLiteral("retrytimes"), retries);
  pp->Add(QStringLiteral("email"), email);
  if (smtpPort) TAlertAccount{QStringLiteral("127.0.0.1"), smtpPort, kUser, password, kSender, true}.StoreTo(pp.get());
  return pp;
}

// The regions of a widget that were repainted.
class TPaintLog : public QObject {
public:
  QRegion Painted;
  bool eventFilter(QObject *, QEvent *e) override {
    if (e->type() == QEvent::Paint) Painted += static_cast<QPaintEvent *>(e)->region();
    return false;
  }
};

class InNamespace : public ::testing::Test {
protected:
  std::vector<QPointer<TfrmPing>> Windows;
  std::vector<std::pair<int, QString>> Results;  // of the last window opened

  void SetUp() override {
    if (Mode().isEmpty()) GTEST_SKIP() << "runs inside the namespaces of MonitorNamespaces";
    TfrmPing::FFirstCycleDelay = std::chrono::milliseconds(10);
    TfrmPing::FMinute = std::chrono::hours(1);
  }
  void TearDown() override {
    for (const QPointer<TfrmPing> &w : Windows)
      if (w) w->close();
    SpinUntil([this] {
      for (const QPointer<TfrmPing> &w : Windows)
        if (w) return false;
      return true;
    });
  }

  TfrmPing &Open(TQJson *items, const TQJson *settings, QWidget *owner = nullptr) {
    TfrmPing *frm = ShowServerMonitor(owner, items, settings);
    Windows.push_back(frm);
    Results.clear();
    QObject::connect(frm, &TfrmPing::ProbeResult, [this](int index, const QString &status) {
      Results.emplace_back(index, status);
    });
    return *frm;
  }
  int ResultsFor(int row) const {
    int n = 0;
    for (const auto &r : Results) n += r.first == row;
    return n;
  }
  bool WaitResults(size_t n) {
    return SpinUntil([this, n] { return Results.size() >= n; });
  }
  static QStringList Statuses(const TfrmPing &frm) {
    QStringList out;
    for (int i = 0; i < frm.lstSvr->topLevelItemCount(); ++i) out << frm.lstSvr->topLevelItem(i)->text(cxtrlstclmnStatus);
    return out;
  }
  static void ClickRow(TfrmPing &frm, int row) {
    QTreeWidgetItem *item = frm.lstSvr->topLevelItem(row);
    QTest::mouseClick(frm.lstSvr->viewport(), Qt::LeftButton, {}, frm.lstSvr->visualItemRect(item).center());
  }
};

class InNamespaceIcmp : public InNamespace {};
class InNamespaceTcp : public InNamespace {};
class InNamespaceTcpTree : public InNamespace {};

int Distance(QRgb a, const QColor &b) {
  return std::abs(qRed(a) - b.red()) + std::abs(qGreen(a) - b.green()) + std::abs(qBlue(a) - b.blue());
}

// The row is painted on back, and its text in text.
void ExpectRowColours(const TfrmPing &frm, int row, const QColor &text, const QColor &back) {
  SCOPED_TRACE("row " + std::to_string(row));
  const QRect r = frm.lstSvr->visualItemRect(frm.lstSvr->topLevelItem(row));
  ASSERT_TRUE(r.isValid());
  const QImage img = frm.lstSvr->viewport()->grab().toImage();
  // Beside the text, inside the current row's focus frame.
  EXPECT_EQ(QColor(img.pixel(r.left() + 2, r.center().y())), back);
  EXPECT_EQ(QColor(img.pixel(r.right() - 3, r.center().y())), back);
  bool textSeen = false;
  for (int y = r.top(); y <= r.bottom() && !textSeen; ++y)
    for (int x = r.left(); x <= r.right() && !textSeen; ++x) textSeen = Distance(img.pixel(x, y), text) < 90;
  EXPECT_TRUE(textSeen);
}

} // namespace

TEST(MonitorNamespaces, Icmp) { RunInNamespace("icmp", 280000); }
TEST(MonitorNamespaces, TcpWhereNoIcmpSocketOpens) { RunInNamespace("tcp", 170000); }
// A process of its own: the notice is told once per run, and here the main window
// must be the first to tell it.
TEST(MonitorNamespaces, TcpTreeProbesWhereNoIcmpSocketOpens) { RunInNamespace("tcp-tree", 170000); }

TEST_F(InNamespaceIcmp, RowsFromAFolderOrTheRootInDocumentOrder) {
  TDoc root = Json(R"([
    {"type": 2, "key": "A", "server": "10.1.0.1", "user": "ua", "description": "first", "sendmailtimeout": 5,
     "email": "a@example.org"},
    {"type": 3, "key": "F1", "title": "Web", "data": [
      {"type": 2, "key": "B", "server": "10.1.0.2", "user": "ub"},
      {"type": 2, "key": "C", "server": "10.1.0.3"}]},
    {"type": 1, "key": "card", "user": "not a server"},
    {"type": 2, "key": "D", "server": "10.1.0.4"},
    {"type": 3, "key": "F2", "title": "Empty", "data": []},
    {"type": 3, "key": "F3", "title": "DB", "data": [{"type": 2, "key": "E", "server": "db"}]}])");
  TfrmPing::FFirstCycleDelay = std::chrono::hours(1);

  TfrmPing &all = Open(root.get(), nullptr);
  const QStringList want[] = {
      {"A", "10.1.0.1", "ua", "", "first", "5", "a@example.org"},
      {"B", "10.1.0.2", "ub", "", "", "", ""},
      {"C", "10.1.0.3", "", "", "", "", ""},
      {"D", "10.1.0.4", "", "", "", "", ""},
      {"E", "db", "", "", "", "", ""},
  };
  ASSERT_EQ(all.lstSvr->topLevelItemCount(), 5);
  for (int row = 0; row < 5; ++row) {
    QStringList got;
    for (int c = 0; c < PING_COLUMN_COUNT; ++c) got << all.lstSvr->topLevelItem(row)->text(c);
    EXPECT_EQ(got, want[row]) << row;
  }
  // Reading a row gives the server item every member it shows, as null.
  const TQJson *c = root->Items(1)->ItemByName(QStringLiteral("data"))->Items(1);
  for (const char *name : {"user", "description", "sendmailtimeout", "email"}) {
    ASSERT_NE(c->ItemByName(QLatin1String(name)), nullptr) << name;
    EXPECT_TRUE(c->ItemByName(QLatin1String(name))->IsNull()) << name;
  }
  EXPECT_EQ(root->Items(2)->ItemByName(QStringLiteral("server")), nullptr) << "an ID card is no row";

  TfrmPing &folder = Open(root->Items(1)->ItemByName(QStringLiteral("data")), nullptr);
  ASSERT_EQ(folder.lstSvr->topLevelItemCount(), 2);
  EXPECT_EQ(folder.lstSvr->topLevelItem(0)->text(cxtrlstclmnKey), QStringLiteral("B"));
  EXPECT_EQ(folder.lstSvr->topLevelItem(1)->text(cxtrlstclmnKey), QStringLiteral("C"));

  // The window and its list.
  EXPECT_EQ(all.windowTitle(), QStringLiteral("检查服务器是否在线"));
  EXPECT_EQ(all.size(), QSize(748, 393));
  EXPECT_EQ(all.lstSvr->font().pixelSize(), 13);
  const QHeaderView *header = all.lstSvr->header();
  const struct {
    int column;
    const char *caption;
    bool shown;
    int position;
  } columns[] = {
      {cxtrlstclmnKey, "", false, 4},         {cxtrlstclmnServer, "Server", true, 0},
      {cxtrlstclmnUser, "User", true, 1},     {cxtrlstclmnStatus, "Status", true, 2},
      {cxtrlstclmnDescription, "Description", true, 3}, {cxtrlstclmnTimeOut, "", false, 5},
      {cxtrlstclmnEMail, "", false, 6},
  };
  for (const auto &col : columns) {
    EXPECT_EQ(all.lstSvr->headerItem()->text(col.column), QString::fromLatin1(col.caption)) << col.column;
    EXPECT_EQ(!all.lstSvr->isColumnHidden(col.column), col.shown) << col.column;
    EXPECT_EQ(header->visualIndex(col.column), col.position) << col.column;
  }
  EXPECT_EQ(all.lstSvr->editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_EQ(all.lblProbeKind->text(), QStringLiteral("检测方式: ICMP echo"));
}

TEST_F(InNamespaceIcmp, SettingsAndTheFloorOfTheInterval) {
  TfrmPing::FFirstCycleDelay = std::chrono::hours(1);
  const struct {
    const char *settings;
    int interval, retries;
    const char *email;
  } cases[] = {
      {nullptr, 5, 3, ""},
      {"{}", 5, 3, ""},
      {R"({"intervaltime": 2, "retrytimes": 0, "email": "a@x.org,b@x.org"})", 5, 0, "a@x.org,b@x.org"},
      {R"({"intervaltime": -1, "retrytimes": -4})", 5, -4, ""},
      {R"({"intervaltime": 7, "retrytimes": 1})", 7, 1, ""},
  };
  TDoc rows = Servers({"127.0.0.1"});
  for (const auto &c : cases) {
    TDoc pp = c.settings ? Json(c.settings) : nullptr;
    TfrmPing &frm = Open(rows.get(), pp.get());
    EXPECT_EQ(frm.FInterval, c.interval) << (c.settings ? c.settings : "none");
    EXPECT_EQ(frm.FRetryTimes, c.retries) << (c.settings ? c.settings : "none");
    EXPECT_EQ(frm.FEMail, QString::fromLatin1(c.email));
  }
}

TEST_F(InNamespaceIcmp, CyclesRepeatOnTheSchedule) {
  TfrmPing::FMinute = std::chrono::milliseconds(20);
  TDoc rows = Servers({"127.0.0.1"});
  TDoc pp = Json(R"({"intervaltime": 1})");
  TfrmPing &frm = Open(rows.get(), pp.get());
  EXPECT_EQ(frm.FInterval, 5);
  ASSERT_TRUE(SpinUntil([this] { return ResultsFor(0) >= 3; }));
  EXPECT_EQ(Statuses(frm), QStringList({"Online"}));
}

// A result colours its whole row: every cell of it is repainted, not only the status.
TEST_F(InNamespaceIcmp, AResultRepaintsItsWholeRow) {
  TfrmPing::FFirstCycleDelay = std::chrono::hours(1);
  TDoc rows = Servers({"127.0.0.1", "10.99.0.3", "10.99.0.2"});
  TfrmPing &frm = Open(rows.get(), nullptr);
  ShowActive(&frm);
  ClickRow(frm, 0);
  Idle(200);
  TPaintLog paints;
  frm.lstSvr->viewport()->installEventFilter(&paints);
  QTest::keyClick(&frm, Qt::Key_F5);
  ASSERT_TRUE(WaitResults(3));
  for (int row : {1, 2}) {
    const QRegion rowRect(frm.lstSvr->visualItemRect(frm.lstSvr->topLevelItem(row)));
    EXPECT_TRUE(SpinUntil([&] { return (rowRect - paints.Painted).isEmpty(); }, 3000))
        << "row " << row << ": not repainted " << (rowRect - paints.Painted).boundingRect().x();
  }
  EXPECT_EQ(Statuses(frm), QStringList({"Online", "Offline", "Online"}));
}

// Real pings: loopback, a name from the hosts file, the peer; a peer address that
// drops every request, a name that does not resolve, an address with no route;
// and a peer address that answers only every second request. With the mail
// recipient empty nothing reaches the mail server.
TEST_F(InNamespaceIcmp, StatusesFromRealPingsInTheirColours) {
  TSmtpPeer peer({kUser, kPassword, {}, {}, false});
  ASSERT_TRUE(peer.Started()) << peer.Output().toStdString();
  TDoc rows = Servers({"127.0.0.1", "srv-loop", "10.99.0.2", "10.99.0.3", "srv-nowhere", "192.0.2.1", "10.99.0.5"});
  TDoc pp = Settings(3, QString(), peer.Port());
  TfrmPing &frm = Open(rows.get(), pp.get());
  EXPECT_EQ(Statuses(frm), QStringList({"", "", "", "", "", "", ""}));
  ASSERT_TRUE(WaitResults(7));
  EXPECT_EQ(Statuses(frm), QStringList({"Online", "Online", "Online", "Offline", "Offline", "Offline", "Online"}));

  const QColor window = frm.lstSvr->palette().color(QPalette::Base);
  ExpectRowColours(frm, 0, QColor(0x00, 0x80, 0x00), window);
  ExpectRowColours(frm, 3, QColor(0xFF, 0x00, 0x00), QColor(0xA0, 0xA0, 0xA4));
  ClickRow(frm, 3);
  ExpectRowColours(frm, 3, QColor(0xFF, 0xFF, 0xFF), QColor(0x00, 0x00, 0xFF));
  ExpectRowColours(frm, 4, QColor(0xFF, 0x00, 0x00), QColor(0xA0, 0xA0, 0xA4));
  frm.lstSvr->topLevelItem(5)->setText(cxtrlstclmnStatus, QStringLiteral("offline"));
  ExpectRowColours(frm, 5, QColor(Qt::black), window);

  frm.close();
  EXPECT_TRUE(peer.Events().isEmpty()) << "no recipient, yet the mail server was reached";
}

// Attempts per server and cycle, counted where the requests arrive: a retry count
// of 0 or below still makes one.
TEST_F(InNamespaceIcmp, AttemptsPerCycleFollowTheRetryCount) {
  const struct {
    int retries, requests;
  } cases[] = {{-2, 1}, {0, 1}, {1, 1}, {2, 2}, {4, 4}};
  TDoc rows = Servers({"10.99.0.3"});
  for (const auto &c : cases) {
    SCOPED_TRACE("retrytimes " + std::to_string(c.retries));
    const int before = EchoCount("silent");
    ASSERT_GE(before, 0);
    TDoc pp = Settings(c.retries, QString());
    TfrmPing &frm = Open(rows.get(), pp.get());
    ASSERT_TRUE(WaitResults(1));
    EXPECT_EQ(Statuses(frm), QStringList({"Offline"}));
    EXPECT_EQ(EchoCount("silent") - before, c.requests);
    frm.close();
  }
}

// A server reached through a jump host cannot be pinged from here: its silence
// shows as "经网关/跳板" (in English "Via gateway/jump host") and mails nobody, while a
// silent direct one still does. The status the window reports stays the same value
// in either language.
TEST_F(InNamespaceIcmp, RoutedServersAreNotCalledOffline) {
  const struct {
    const char *Translation, *Shown;
  } cases[] = {
      {nullptr, "经网关/跳板"},
      {":/i18n/deskfleet_en.qm", "Via gateway/jump host"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Shown);
    QTranslator english;
    if (c.Translation) {
      ASSERT_TRUE(english.load(QString::fromLatin1(c.Translation)));
      QCoreApplication::installTranslator(&english);
    }
    TSmtpPeer peer({kUser, kPassword, {}, {}, false});
    ASSERT_TRUE(peer.Started()) << peer.Output().toStdString();
    TDoc rows = Servers({"10.99.0.3", "10.99.0.3"});
    rows->Items(1)->ForcePath(QStringLiteral("jumphost.host"))->SetAsString(QStringLiteral("bastion"));
    TDoc pp = Settings(1, QStringLiteral("ops@example.com"), peer.Port());
    TfrmPing &frm = Open(rows.get(), pp.get());
    ASSERT_TRUE(WaitResults(2));
    EXPECT_EQ(Statuses(frm), QStringList({QStringLiteral("Offline"), QString::fromUtf8(c.Shown)}));
    for (const auto &[row, status] : Results)
      EXPECT_EQ(status, row == 1 ? QStringLiteral("经网关/跳板") : PING_STATUS_OFFLINE) << row;
    ASSERT_TRUE(SpinUntil([&] { return peer.Events(QStringLiteral("message")).size() >= 1; }));
    frm.close();
    EXPECT_EQ(peer.Events(QStringLiteral("message")).size(), 1);
    QCoreApplication::removeTranslator(&english);
  }
}

// Each cycle in which a server stays silent gives one mail, with the exact texts in
// GB2312, to every recipient of the list, dated when it was sent; a server that
// answers on its second attempt gives none.
TEST_F(InNamespaceIcmp, OneMailPerOfflineCycle) {
  TSmtpPeer peer({kUser, kPassword, {}, {}, false});
  ASSERT_TRUE(peer.Started()) << peer.Output().toStdString();
  TDoc rows = Servers({"10.99.0.3", "10.99.0.6"});
  TDoc pp = Settings(2, QStringLiteral("ops@example.com, boss@example.com"), peer.Port());
  const int secondBefore = EchoCount("second");
  TfrmPing &frm = Open(rows.get(), pp.get());
  ShowActive(&frm);
  for (int cycle = 1; cycle <= 3; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    if (cycle > 1) {
      ClickRow(frm, 1);
      QTest::keyClick(&frm, Qt::Key_F5);
    }
    ASSERT_TRUE(WaitResults(size_t(2 * cycle)));
    ASSERT_TRUE(SpinUntil([&] { return peer.Events(QStringLiteral("message")).size() >= cycle; }));
    EXPECT_EQ(Statuses(frm), QStringList({"Offline", "Online"}));
  }
  frm.close();
  EXPECT_EQ(EchoCount("second") - secondBefore, 6) << "the second attempt answers in every cycle";

  const QList<QJsonObject> messages = peer.Events(QStringLiteral("message"));
  ASSERT_EQ(messages.size(), 3);
  for (const QJsonObject &e : messages) {
    EXPECT_EQ(e.value(QStringLiteral("mail_from")).toString(), kSender);
    EXPECT_EQ(e.value(QStringLiteral("rcpt")).toVariant().toStringList(),
              QStringList({"ops@example.com", "boss@example.com"}));
    const QByteArray raw = QByteArray::fromBase64(e.value(QStringLiteral("data")).toString().toLatin1());
    const qsizetype split = raw.indexOf("\r\n\r\n");
    QMap<QByteArray, QByteArray> headers;
    for (const QByteArray &line : raw.left(split).split('\n')) {
      const qsizetype colon = line.indexOf(':');
      if (colon > 0) headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    const QByteArray subject = headers.value("subject");
    ASSERT_TRUE(subject.startsWith("=?gb2312?B?") && subject.endsWith("?=")) << subject.toStdString();
    EXPECT_EQ(FromGb2312(QByteArray::fromBase64(subject.mid(11, subject.size() - 13))),
              QStringLiteral("远程服务器无法连接"));
    EXPECT_EQ(headers.value("content-type"), "text/plain; charset=gb2312");
    EXPECT_EQ(FromGb2312(QByteArray::fromBase64(raw.mid(split + 4))),
              QStringLiteral("远程服务器10.99.0.3无法连接,请检查一下"));
    const QDateTime date = QDateTime::fromString(QString::fromLatin1(headers.value("date")), Qt::RFC2822Date);
    ASSERT_TRUE(date.isValid()) << headers.value("date").toStdString();
    EXPECT_LE(std::abs(date.secsTo(QDateTime::currentDateTime())), 60) << headers.value("date").toStdString();
  }
}

// A refused login is one error box per failed mail, in the program's error box,
// without the password; the probes and later mails go on.
TEST_F(InNamespaceIcmp, RefusedLoginShowsOneErrorAndTheMonitorGoesOn) {
  TBoxRecorder boxes;
  TSmtpPeer peer({kUser, kPassword, {}, {}, false});
  ASSERT_TRUE(peer.Started()) << peer.Output().toStdString();
  const QString wrong = QStringLiteral("wrong-Pa55");
  TDoc rows = Servers({"10.99.0.3", "127.0.0.1"});
  TDoc pp = Settings(1, QStringLiteral("ops@example.com"), peer.Port(), wrong);
  TfrmPing &frm = Open(rows.get(), pp.get());
  ShowActive(&frm);
  ASSERT_TRUE(WaitResults(2));
  ASSERT_TRUE(SpinUntil([&] { return boxes.Shown.size() >= 1; }));
  ASSERT_EQ(boxes.Shown.size(), 1);
  EXPECT_EQ(boxes.Shown[0].Operation, TMsgRecord::ShowError);
  EXPECT_EQ(boxes.Shown[0].Caption, TMsgTools::ApplicationTitle());
  EXPECT_FALSE(boxes.Shown[0].Text.isEmpty());
  EXPECT_FALSE(boxes.Shown[0].Text.contains(wrong));
  EXPECT_EQ(Statuses(frm), QStringList({"Offline", "Online"}));

  ClickRow(frm, 0);
  QTest::keyClick(&frm, Qt::Key_F5);
  ASSERT_TRUE(WaitResults(4));
  ASSERT_TRUE(SpinUntil([&] { return boxes.Shown.size() >= 2; }));
  EXPECT_EQ(Statuses(frm), QStringList({"Offline", "Online"}));
  frm.close();
  EXPECT_EQ(boxes.Shown.size(), 2);
  const QList<QJsonObject> auth = peer.Events(QStringLiteral("auth"));
  ASSERT_EQ(auth.size(), 2);
  for (const QJsonObject &a : auth) EXPECT_FALSE(a.value(QStringLiteral("ok")).toBool());
  EXPECT_TRUE(peer.Events(QStringLiteral("message")).isEmpty());
}

// Closing while probes run: it waits for the running ones, no row changes and no
// echo request or mail goes out afterwards.
TEST_F(InNamespaceIcmp, CloseWhileProbesRun) {
  TSmtpPeer peer({kUser, kPassword, {}, {}, false});
  ASSERT_TRUE(peer.Started()) << peer.Output().toStdString();
  TDoc rows = Servers(std::vector<const char *>(40, "10.99.0.3"));
  TDoc pp = Settings(3, QStringLiteral("ops@example.com"), peer.Port());
  TfrmPing &frm = Open(rows.get(), pp.get());
  QPointer<TfrmPing> alive(&frm);
  ASSERT_TRUE(WaitResults(1));
  frm.close();
  EXPECT_FALSE(frm.isVisible());
  EXPECT_EQ(TJobScheduler::Workers().Running(&frm), 0);
  const size_t results = Results.size();
  const int requests = EchoCount("silent");
  EXPECT_LT(results, size_t(40)) << "closed too late to tell";
  ASSERT_TRUE(SpinUntil([&] { return alive.isNull(); }));
  Idle(300);
  EXPECT_EQ(Results.size(), results);
  EXPECT_EQ(EchoCount("silent"), requests);
  // The one alert that may have been under way when closing began is all there is.
  EXPECT_LE(peer.Events(QStringLiteral("connect")).size(), 1);
  EXPECT_LE(peer.Events(QStringLiteral("message")).size(), 1);
}

TEST_F(InNamespaceIcmp, RefreshProbesEveryRowOnlyWithASelection) {
  TfrmPing::FFirstCycleDelay = std::chrono::hours(1);
  TDoc rows = Servers({"127.0.0.1", "srv-loop", "10.99.0.2"});
  TfrmPing &frm = Open(rows.get(), nullptr);
  ShowActive(&frm);
  const QList<QAction *> menu = frm.pmList->actions();
  ASSERT_EQ(menu.size(), 3);
  EXPECT_EQ(menu[0], frm.actConnect);
  EXPECT_TRUE(menu[1]->isSeparator());
  EXPECT_EQ(menu[2], frm.actRefresh);
  EXPECT_EQ(frm.actRefresh->text(), QStringLiteral("&Refresh"));
  EXPECT_EQ(frm.actRefresh->shortcut(), QKeySequence(Qt::Key_F5));

  QTest::keyClick(&frm, Qt::Key_F5);
  frm.actRefresh->trigger();
  Idle(300);
  EXPECT_TRUE(Results.empty());
  EXPECT_EQ(Statuses(frm), QStringList({"", "", ""}));

  ClickRow(frm, 1);
  QTest::keyClick(&frm, Qt::Key_F5);
  ASSERT_TRUE(WaitResults(3));
  EXPECT_EQ(Statuses(frm), QStringList({"Online", "Online", "Online"}));
  frm.actRefresh->trigger();
  ASSERT_TRUE(WaitResults(6));
}

TEST_F(InNamespaceIcmp, ConnectOpensTheSelectedServerThroughTheHook) {
  TfrmPing::FFirstCycleDelay = std::chrono::hours(1);
  TDoc rows = Servers({"127.0.0.1", "srv-loop", "10.99.0.2"});
  TfrmPing &frm = Open(rows.get(), nullptr);
  ShowActive(&frm);
  EXPECT_EQ(frm.actConnect->text(), QStringLiteral("&Connect"));
  EXPECT_EQ(frm.actConnect->shortcut(), QKeySequence(Qt::Key_F3));
  ClickRow(frm, 2);
  QTest::keyClick(&frm, Qt::Key_F3);  // no hook yet: nothing happens

  QStringList opened;
  frm.FOpenClientFormKey = [&opened](const QString &key) { opened << key; };
  frm.lstSvr->clearSelection();
  QTest::keyClick(&frm, Qt::Key_F3);
  EXPECT_TRUE(opened.isEmpty());
  ClickRow(frm, 2);
  QTest::keyClick(&frm, Qt::Key_F3);
  ClickRow(frm, 0);
  frm.pmList->actions()[0]->trigger();
  EXPECT_EQ(opened, QStringList({"K2", "K0"}));
}

// The tree's command opens the monitor for the selected folder or the whole tree,
// with the global settings, centred on the main window.
TEST_F(InNamespaceIcmp, TheTreeCommandOpensTheMonitor) {
  TfrmPing::FFirstCycleDelay = std::chrono::hours(1);
  TTestFolder folder;
  folder.Write(DB_FILE_NAME, QByteArray("\xEF\xBB\xBF") + R"({
    "ID Cards": {"key": "{4803A91A-49D0-4D2B-B6E1-EB7ECC43CB4C}", "type": 5, "title": "用户", "data": []},
    "Connections": {"key": "{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}", "type": 4, "title": "服务器", "data": [
      {"type": 2, "key": "S0", "title": "", "server": "127.0.0.1"},
      {"key": "F1", "type": 3, "title": "Web", "data": [
        {"type": 2, "key": "S1", "title": "web1", "server": "10.99.0.2"},
        {"type": 2, "key": "S2", "title": "web2", "server": "srv-loop"}]}]},
    "PublicParam": {"encryption": false, "intervaltime": 9, "retrytimes": 2, "email": "ops@example.com"}})");
  TfrmMain w(folder.Path());
  w.FExitProcess = [](int) {};
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  EXPECT_TRUE(w.actPing->isEnabled());

  const struct {
    const char *node;
    QStringList keys;
  } cases[] = {
      {"F1", {"S1", "S2"}},
      {"{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}", {"S0", "S1", "S2"}},
  };
  for (const auto &c : cases) {
    w.tvSvr->clearSelection();
    w.FindNodeByKey(QLatin1String(c.node))->setSelected(true);
    const QList<TfrmPing *> before = w.findChildren<TfrmPing *>();
    w.actPing->trigger();
    const QList<TfrmPing *> after = w.findChildren<TfrmPing *>();
    ASSERT_EQ(after.size(), before.size() + 1) << c.node;
    TfrmPing *frm = nullptr;
    for (TfrmPing *f : after)
      if (!before.contains(f)) frm = f;
    Windows.push_back(frm);
    EXPECT_TRUE(frm->isVisible());
    EXPECT_TRUE(frm->isWindow());
    QStringList keys;
    for (int i = 0; i < frm->lstSvr->topLevelItemCount(); ++i) keys << frm->lstSvr->topLevelItem(i)->text(cxtrlstclmnKey);
    EXPECT_EQ(keys, c.keys) << c.node;
    EXPECT_EQ(frm->FInterval, 9);
    EXPECT_EQ(frm->FRetryTimes, 2);
    EXPECT_EQ(frm->FEMail, QStringLiteral("ops@example.com"));
    EXPECT_LE((frm->geometry().center() - w.geometry().center()).manhattanLength(), 4) << c.node;
  }
  // The rows' members now exist in the document, to be saved with it.
  const TQJson *s1 = TfrmMain::NodeItem(w.FindNodeByKey(QStringLiteral("S1")));
  ASSERT_NE(s1, nullptr);
  EXPECT_NE(s1->ItemByName(QStringLiteral("sendmailtimeout")), nullptr);
  for (const QPointer<TfrmPing> &f : Windows)
    if (f) f->close();
}

// The main window's tree probes are freed with the window, even when no event loop
// runs after it (as at the end of the program).
TEST_F(InNamespaceIcmp, TheMainWindowFreesItsProbesWhenItGoes) {
  TTestFolder folder;
  folder.Write(DB_FILE_NAME, QByteArray("\xEF\xBB\xBF") + R"({
    "ID Cards": {"key": "{4803A91A-49D0-4D2B-B6E1-EB7ECC43CB4C}", "type": 5, "title": "用户", "data": []},
    "Connections": {"key": "{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}", "type": 4, "title": "服务器", "data": [
      {"type": 2, "key": "S0", "title": "", "server": "127.0.0.1"},
      {"type": 2, "key": "S1", "title": "", "server": "10.99.0.3"},
      {"key": "F1", "type": 3, "title": "Web", "data": [
        {"type": 2, "key": "S2", "title": "web1", "server": "10.99.0.2"},
        {"type": 2, "key": "S3", "title": "web2", "server": "srv-loop"}]}]},
    "PublicParam": {"encryption": false}})");
  const int before = TPingThread::InstanceCount();
  {
    TfrmMain w(folder.Path());
    w.FExitProcess = [](int) {};
    w.show();
    ASSERT_TRUE(SpinUntil([&] { return TPingThread::InstanceCount() == before + 4; }));
    // A pass under way on every probe: the silent server's lasts three seconds.
    Idle(1500);
  }
  EXPECT_EQ(TPingThread::InstanceCount(), before);
}

// Without any ICMP socket the main window's tree probes connect to the RDP port too:
// the window tells once how to allow ping, with the monitor's text, however many
// probes and passes there are, and the monitor opened later does not tell it again.
TEST_F(InNamespaceTcpTree, TheMainWindowTellsOnceThatItsProbesUseTcp) {
  TBoxRecorder boxes;
  TTestFolder folder;
  folder.Write(DB_FILE_NAME, QByteArray("\xEF\xBB\xBF") + R"({
    "ID Cards": {"key": "{4803A91A-49D0-4D2B-B6E1-EB7ECC43CB4C}", "type": 5, "title": "用户", "data": []},
    "Connections": {"key": "{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}", "type": 4, "title": "服务器", "data": [
      {"type": 2, "key": "S0", "title": "", "server": "127.0.0.1"},
      {"type": 2, "key": "S1", "title": "", "server": "10.99.0.2"},
      {"type": 2, "key": "S2", "title": "", "server": "srv-loop"}]},
    "PublicParam": {"encryption": false}})");
  const int before = TPingThread::InstanceCount();
  {
    TfrmMain w(folder.Path());
    w.FExitProcess = [](int) {};
    w.FStartPages = false;
    w.show();
    ASSERT_TRUE(SpinUntil([&] { return TPingThread::InstanceCount() == before + 3; }));
    EXPECT_EQ(TPing::ProbeKind(), TProbeKind::TcpConnect);
    ASSERT_TRUE(SpinUntil([&] { return !boxes.Shown.isEmpty(); }));
    ASSERT_EQ(boxes.Shown.size(), 1);
    EXPECT_EQ(boxes.Shown[0].Text, TPing::ProbeNotice());
    EXPECT_TRUE(boxes.Shown[0].Text.contains(QLatin1String("ping_group_range"))) << boxes.Shown[0].Text.toStdString();
    // Every probe's next passes bring no second box.
    Idle(2500);
    TDoc rows = Servers({"127.0.0.1"});
    TfrmPing &monitor = Open(rows.get(), nullptr);
    ASSERT_TRUE(WaitResults(1));
    EXPECT_EQ(Statuses(monitor), QStringList({"Online"}));
    Idle(100);
    EXPECT_EQ(boxes.Shown.size(), 1);
    monitor.close();
  }
}

// Without any ICMP socket the monitor probes the RDP port, says so in the window,
// and tells once per run how to allow ping.
TEST_F(InNamespaceTcp, SaysWhichProbeItUsesAndTellsOnceHowToAllowPing) {
  TBoxRecorder boxes;
  TDoc rows = Servers({"127.0.0.1", "srv-nowhere"});
  TfrmPing &first = Open(rows.get(), nullptr);
  ASSERT_TRUE(WaitResults(2));
  EXPECT_EQ(Statuses(first), QStringList({"Online", "Offline"}));
  EXPECT_EQ(first.lblProbeKind->text(), QStringLiteral("检测方式: TCP connect to the RDP port"));
  ASSERT_TRUE(SpinUntil([&] { return !boxes.Shown.isEmpty(); }));
  ASSERT_EQ(boxes.Shown.size(), 1);
  EXPECT_TRUE(boxes.Shown[0].Text.contains(QLatin1String("ping_group_range"))) << boxes.Shown[0].Text.toStdString();
  EXPECT_TRUE(boxes.Shown[0].Text.contains(QLatin1String("setcap"))) << boxes.Shown[0].Text.toStdString();

  TfrmPing &second = Open(rows.get(), nullptr);
  ASSERT_TRUE(WaitResults(2));
  EXPECT_EQ(Statuses(second), QStringList({"Online", "Offline"}));
  Idle(100);
  EXPECT_EQ(boxes.Shown.size(), 1);
}
