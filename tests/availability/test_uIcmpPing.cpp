// Real echo requests, sent only inside network namespaces the test makes: the
// outer tests re-run this binary under `unshare -n -m`, where only loopback and a
// veth pair into a second namespace of the test's own exist. That peer answers on
// 10.99.0.2, drops everything for 10.99.0.3 and drops every second echo request
// for 10.99.0.4. A hosts file bound over /etc/hosts names two of them.
#include "testsupport.h"
#include "uIcmpPing.h"

#include "uRdpConst.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <vector>

namespace {

const char *const kModeVariable = "DESKFLEET_PING_NS";

QString Mode() { return qEnvironmentVariable(kModeVariable); }

// Runs after RunSelfInNamespace's set-up: the peer's addresses and rules, then the inner run.
const char *const kNamespaceScript = R"SH(
if [ "$mode" = dgram ]; then range="0 2147483647"; else range="1 0"; fi
sysctl -qw net.ipv4.ping_group_range="$range"
nsenter -t $peer -n sh -c '
set -e
ip link set lo up
ip addr add 10.99.0.2/24 dev vb
ip addr add 10.99.0.3/24 dev vb
ip addr add 10.99.0.4/24 dev vb
ip link set vb up
nft -f - <<EOF
table ip test {
  chain input {
    type filter hook input priority 0; policy accept;
    ip daddr 10.99.0.3 drop
    ip daddr 10.99.0.4 icmp type echo-request numgen inc mod 2 0 drop
  }
}
EOF
'
set +e
if [ "$mode" = tcp ]; then
  DESKFLEET_PING_NS=$mode DESKFLEET_PING_HOSTS="$dir/hosts" timeout -k 5 150 setpriv --bounding-set=-net_raw --inh-caps=-net_raw "$exe" --gtest_filter='InNamespaceTcp.*'
else
  DESKFLEET_PING_NS=$mode DESKFLEET_PING_HOSTS="$dir/hosts" timeout -k 5 150 "$exe" --gtest_filter='InNamespaceIcmp.*'
fi
)SH";

const char *const kHosts = "127.0.0.1 localhost\n127.0.0.1 srv-loop\n10.99.0.3 srv-silent\n";

void RunInNamespace(const char *mode) {
  if (!Mode().isEmpty()) GTEST_SKIP() << "already inside a namespace";
  if (geteuid() != 0) GTEST_SKIP() << "namespaces need root";
  // The name server is absent: unknown names fail at once.
  RunSelfInNamespace(kNamespaceScript, mode, kHosts, 2, 170000);
}

bool IcmpMode() { return Mode() == QLatin1String("dgram") || Mode() == QLatin1String("raw"); }

struct TPingOutcome {
  int Ret;
  QString Rev;
  QString IP;
  int RetTime;
};

TPingOutcome Ping(const TPing &ping, const char *host, int timeOut) {
  TPingOutcome o{0, QStringLiteral("untouched"), QStringLiteral("untouched"), -7};
  o.Ret = ping.PingHost(QByteArray(host), o.Rev, o.IP, o.RetTime, timeOut);
  return o;
}

struct THostCase {
  const char *Host;
  int TimeOut;
  int Ret;
  QString Rev;
  const char *IP;  // "untouched" when PingHost must leave it alone
};

void CheckHosts(const TPing &ping, const std::vector<THostCase> &cases) {
  for (const THostCase &c : cases) {
    SCOPED_TRACE(std::string(c.Host) + " / " + std::to_string(c.TimeOut));
    const TPingOutcome o = Ping(ping, c.Host, c.TimeOut);
    EXPECT_EQ(o.Ret, c.Ret);
    EXPECT_EQ(o.Rev, c.Rev);
    EXPECT_EQ(o.IP, QString::fromLatin1(c.IP));
    if (c.Ret < 0) {
      EXPECT_EQ(o.RetTime, -7);
    } else if (c.Ret == 0) {
      EXPECT_EQ(o.RetTime, 0);
    } else {
      EXPECT_GE(o.RetTime, 0);
    }
  }
}

int ThreadCount() {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray &line : f.readAll().split('\n'))
    if (line.startsWith("Threads:")) return line.mid(8).trimmed().toInt();
  return -1;
}

// Collects the probes' batches on this (the GUI) thread.
struct TResultLog {
  std::map<TPingThread *, std::vector<int>> Results;
  std::map<TPingThread *, std::vector<void *>> Nodes;
  QMetaObject::Connection Link;
  TResultLog() {
    Link = QObject::connect(TPingThread::Notifier(), &TPingNotifier::ProbeResults, [this](const TProbeResults &batch) {
      EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
      for (const TProbeResult &r : batch) {
        Results[r.Probe].push_back(r.iRet);
        Nodes[r.Probe].push_back(r.Probe->ListItem());
      }
    });
  }
  ~TResultLog() { QObject::disconnect(Link); }
  size_t Count(TPingThread *p) const {
    const auto it = Results.find(p);
    return it == Results.end() ? 0 : it->second.size();
  }
};

// Runs the event loop until done() holds; false when it never did.
bool SpinUntil(const std::function<bool()> &done, int limitMs = 30000) {
  QDeadlineTimer limit(limitMs);
  while (!done()) {
    if (limit.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

void *Node(uintptr_t n) { return reinterpret_cast<void *>(n); }

// Starts the engine with only `spare` descriptors left, so that what it opens after
// its socket fails, then checks that it said so and still pings. Ends the process:
// 0 when all held.
[[noreturn]] void StartEngineWithSpareDescriptors(int spare) {
  alarm(30);  // an engine that never answers ends the run as a failure
  const rlimit limit{256, 256};
  setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<int> filler;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  for (int i = 0; i < spare && !filler.empty(); ++i) {
    close(filler.back());
    filler.pop_back();
  }
  const TProbeKind kind = TPing::ProbeKind();
  for (int fd : filler) close(fd);
  int wrong = 0;
  auto expect = [&wrong](bool ok, const char *what) {
    if (!ok) std::fprintf(stderr, "not so: %s\n", what);
    wrong += !ok;
  };
  const QString notice = TPing::ProbeNotice();
  std::fprintf(stderr, "notice: %s\n", qPrintable(notice));
  expect(kind != TProbeKind::TcpConnect, "the ICMP socket opened");
  expect(notice.contains(QLatin1String("eventfd")), "the notice names eventfd");
  expect(notice.contains(QLatin1String("epoll_create1")) == (spare < 2), "the notice names epoll_create1 when it failed");
  expect(TPing::TakeProbeNotice() == notice && TPing::TakeProbeNotice().isEmpty(), "the notice is told once");
  TPing ping;
  expect(Ping(ping, "127.0.0.1", 1000).Ret == 1, "127.0.0.1 answers");
  expect(Ping(ping, "srv-loop", 1000).Ret == 1, "srv-loop answers");
  expect(Ping(ping, "10.99.0.3", 300).Ret == 0, "10.99.0.3 times out");
  std::fflush(stderr);
  std::_Exit(wrong ? 1 : 0);
}

}  // namespace

TEST(PingNamespaces, DatagramSocket) { RunInNamespace("dgram"); }
TEST(PingNamespaces, RawSocket) { RunInNamespace("raw"); }
TEST(PingNamespaces, TcpWhereNoIcmpSocketOpens) { RunInNamespace("tcp"); }

TEST(PingImage, FollowsTheResult) {
  EXPECT_EQ(ProbeImageIndex(1), imgServerUp);
  EXPECT_EQ(ProbeImageIndex(0), imgServerDown);
  EXPECT_EQ(ProbeImageIndex(-1), imgServerDown);
}

// --- run only inside the namespaces above

TEST(InNamespaceIcmp, UsesTheSocketTheSystemAllows) {
  if (!IcmpMode()) GTEST_SKIP();
  const TProbeKind expected = Mode() == QLatin1String("dgram") ? TProbeKind::IcmpDatagram : TProbeKind::IcmpRaw;
  EXPECT_EQ(TPing::ProbeKind(), expected);
  EXPECT_TRUE(TPing::ProbeNotice().isEmpty());
  EXPECT_TRUE(TPing::TakeProbeNotice().isEmpty());
}

// Out of descriptors when the engine starts, epoll_create1 or eventfd fails: the
// engine says so once and goes on, neither spinning nor hanging. The engine
// starts once per process, so each case runs in a fresh one.
TEST(InNamespaceIcmp, WithoutItsEventQueueTheEngineSaysSoAndGoesOn) {
  if (!IcmpMode()) GTEST_SKIP();
#ifdef DESKFLEET_SANITIZED
  // With every descriptor taken, the sanitizers' runtime cannot open what its own
  // checks need and reports that as a fault of the engine's thread start. The
  // namespace runs allow no skipped test, so this one only runs in normal builds.
  return;
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int spare : {1, 2})
    EXPECT_EXIT(StartEngineWithSpareDescriptors(spare), ::testing::ExitedWithCode(0), "") << spare << " spare";
}

TEST(InNamespaceIcmp, ResultsTextsAndAddresses) {
  if (!IcmpMode()) GTEST_SKIP();
  TPing ping;
  CheckHosts(ping, {
                       {"127.0.0.1", 1000, 1, PING_REPLY, "127.0.0.1"},
                       {"127.0.0.9", 1000, 1, PING_REPLY, "127.0.0.9"},
                       {"127.0.0.1", 0, 1, PING_REPLY, "127.0.0.1"},  // 0 is 3000 ms, not "no wait"
                       {"10.99.0.2", 1000, 1, PING_REPLY, "10.99.0.2"},
                       {"srv-loop", 1000, 1, PING_REPLY, "127.0.0.1"},
                       {"", 1000, -1, PING_NO_HOST, "untouched"},
                       {"255.255.255.255", 1000, -1, PING_NO_HOST, "untouched"},
                       {"no-such-host.invalid", 1000, -1, PING_NO_HOST, "untouched"},
                       {"192.0.2.1", 1000, 0, PING_OFFLINE, "0.0.0.0"},  // no route here
                       {"10.99.0.3", 300, 0, PING_OFFLINE, "0.0.0.0"},   // dropped: times out
                       {"srv-silent", 300, 0, PING_OFFLINE, "0.0.0.0"},
                   });
}

// A name is looked up once and then reused for a while: a changed hosts file
// does not show at once.
TEST(InNamespaceIcmp, NamesAreLookedUpOnceForAWhile) {
  if (!IcmpMode()) GTEST_SKIP();
  TPing ping;
  EXPECT_EQ(Ping(ping, "srv-loop", 1000).IP, QStringLiteral("127.0.0.1"));
  QFile hosts(qEnvironmentVariable("DESKFLEET_PING_HOSTS"));
  ASSERT_TRUE(hosts.open(QIODevice::WriteOnly | QIODevice::Truncate));
  hosts.write("127.0.0.1 localhost\n127.0.0.5 srv-loop\n127.0.0.6 srv-new\n10.99.0.3 srv-silent\n");
  hosts.close();
  EXPECT_EQ(Ping(ping, "srv-loop", 1000).IP, QStringLiteral("127.0.0.1")) << "looked up again";
  EXPECT_EQ(Ping(ping, "srv-new", 1000).IP, QStringLiteral("127.0.0.6"));
  ASSERT_TRUE(hosts.open(QIODevice::WriteOnly | QIODevice::Truncate));
  hosts.write(kHosts);
}

// A look-up that hangs (a name server that never answers) must not hold up
// pings to addresses, whichever thread asks.
TEST(InNamespaceIcmp, ASlowLookUpDoesNotHoldUpOtherPings) {
  if (!IcmpMode()) GTEST_SKIP();
  const int dns = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  inet_aton("127.0.0.53", &a.sin_addr);
  ASSERT_EQ(bind(dns, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  TPing ping;
  std::atomic<bool> lookedUp{false};
  std::thread slow([&] {
    EXPECT_EQ(Ping(ping, "slow-name.test", 1000).Ret, -1);
    lookedUp = true;
  });
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Ping(ping, "127.0.0.1", 1000).Ret, 1);
    EXPECT_EQ(Ping(ping, "10.99.0.2", 1000).Ret, 1);
  }
  EXPECT_FALSE(lookedUp.load()) << "the name server never answers: the look-up cannot have ended yet";
  slow.join();
  close(dns);
}

TEST(InNamespaceIcmp, EveryOtherRequestDroppedGivesAlternatingAnswers) {
  if (!IcmpMode()) GTEST_SKIP();
  TPing ping;
  std::vector<int> rets;
  for (int i = 0; i < 6; ++i) rets.push_back(Ping(ping, "10.99.0.4", 400).Ret);
  for (size_t i = 1; i < rets.size(); ++i) EXPECT_NE(rets[i], rets[i - 1]) << "attempt " << i;
  for (int r : rets) EXPECT_TRUE(r == 0 || r == 1);
}

// Many callers share one socket: every reply must reach the request it answers,
// never one waiting for another address, and a silent host must not hold up others.
TEST(InNamespaceIcmp, ManyThreadsShareOnePing) {
  if (!IcmpMode()) GTEST_SKIP();
  struct THost {
    const char *Name;
    int Ret;
    const char *IP;
  };
  const std::vector<THost> hosts = {{"127.0.0.1", 1, "127.0.0.1"}, {"127.0.0.2", 1, "127.0.0.2"},
                                    {"10.99.0.2", 1, "10.99.0.2"}, {"10.99.0.3", 0, "0.0.0.0"},
                                    {"srv-loop", 1, "127.0.0.1"},  {"", -1, "untouched"}};
  const TPing ping;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 36; ++i) {
        const THost &h = hosts[size_t(t + i) % hosts.size()];
        const TPingOutcome o = Ping(ping, h.Name, 200);
        if (o.Ret != h.Ret || o.IP != QString::fromLatin1(h.IP)) {
          ++wrong;
          ADD_FAILURE() << h.Name << ": " << o.Ret << " " << o.IP.toStdString();
        }
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(InNamespaceIcmp, ProbesShareTheEngineAndReportOnTheGuiThread) {
  if (!IcmpMode()) GTEST_SKIP();
  TPing::ProbeKind();  // the engine is up before counting threads
  const int threadsBefore = ThreadCount();
  const int probesBefore = TPingThread::InstanceCount();
  TResultLog log;

  auto make = [](const char *host, uintptr_t node) {
    auto *p = new TPingThread(true);
    p->SetListItem(Node(node));
    p->SetHost(QByteArray(host));
    p->Resume();
    return p;
  };
  TPingThread *up = make("127.0.0.1", 1);
  TPingThread *silent = make("10.99.0.3", 2);
  TPingThread *unnamed = make("", 3);
  TPingThread *paused = make("127.0.0.2", 4);
  TPingThread *ended = make("127.0.0.3", 5);
  TPingThread *moved = make("10.99.0.3", 6);  // re-pointed at an answering host mid-pass
  std::vector<TPingThread *> crowd;
  for (uintptr_t i = 0; i < 200; ++i) crowd.push_back(make("127.0.0.1", 100 + i));
  EXPECT_EQ(TPingThread::InstanceCount(), probesBefore + 206);
  EXPECT_EQ(ThreadCount(), threadsBefore) << "probes must not bring threads of their own";

  ASSERT_TRUE(SpinUntil([&] { return log.Count(paused) >= 1 && log.Count(ended) >= 1; }));
  paused->Pause();
  ended->Terminate();
  const size_t pausedSeen = log.Count(paused);
  const size_t endedSeen = log.Count(ended);
  QDeadlineTimer mid(1500);
  ASSERT_TRUE(SpinUntil([&] { return mid.hasExpired(); }));
  moved->SetHost("127.0.0.1");

  ASSERT_TRUE(SpinUntil([&] { return log.Count(silent) >= 1 && log.Count(up) >= log.Count(silent) + 3; }));
  EXPECT_EQ(log.Count(paused), pausedSeen) << "a paused probe reported";
  EXPECT_EQ(log.Count(ended), endedSeen) << "a terminated probe reported";
  ASSERT_TRUE(SpinUntil([&] { return TPingThread::InstanceCount() == probesBefore + 205; }))
      << "a terminated probe must free itself";

  paused->Resume();
  ASSERT_TRUE(SpinUntil([&] { return log.Count(paused) > pausedSeen && log.Count(moved) >= 1; }));

  for (int r : log.Results[up]) EXPECT_EQ(r, 1);
  for (int r : log.Results[silent]) EXPECT_EQ(r, 0);
  for (int r : log.Results[unnamed]) EXPECT_EQ(r, -1);
  for (int r : log.Results[paused]) EXPECT_EQ(r, 1);
  for (int r : log.Results[moved]) EXPECT_EQ(r, 1) << "a result for the previous host was reported";
  EXPECT_EQ(up->iRet.load(), 1);
  EXPECT_EQ(silent->iRet.load(), 0);
  EXPECT_EQ(unnamed->iRet.load(), -1);
  for (void *n : log.Nodes[silent]) EXPECT_EQ(n, Node(2));
  for (TPingThread *p : crowd) EXPECT_GE(log.Count(p), 1u);

  for (TPingThread *p : {up, silent, unnamed, paused, moved}) p->Terminate();
  for (TPingThread *p : crowd) p->Terminate();
  ASSERT_TRUE(SpinUntil([&] { return TPingThread::InstanceCount() == probesBefore; }));
  EXPECT_EQ(ThreadCount(), threadsBefore);
}

// At shutdown no event loop delivers the batch that would free terminated probes:
// FreeTerminated frees them at once, passes under way or not.
TEST(InNamespaceIcmp, ShutdownFreesEveryProbeWithoutAnEventLoop) {
  if (!IcmpMode()) GTEST_SKIP();
  TResultLog log;
  std::vector<TPingThread *> probes;
  for (uintptr_t i = 0; i < 40; ++i) {
    auto *p = new TPingThread(true);
    p->SetListItem(Node(i + 1));
    p->SetHost(i % 2 ? "127.0.0.1" : "10.99.0.3");  // the silent ones wait out their time-out
    p->Resume();
    probes.push_back(p);
  }
  ASSERT_TRUE(SpinUntil([&] { return log.Count(probes[1]) >= 1; }));
  for (TPingThread *p : probes) p->Terminate();
  TPingThread::FreeTerminated();
  EXPECT_EQ(TPingThread::InstanceCount(), 0);
}

TEST(InNamespaceTcp, SaysOnceHowToAllowIcmp) {
  if (Mode() != QLatin1String("tcp")) GTEST_SKIP();
  EXPECT_EQ(TPing::ProbeKind(), TProbeKind::TcpConnect);
  const QString notice = TPing::TakeProbeNotice();
  EXPECT_TRUE(notice.contains(QLatin1String("net.ipv4.ping_group_range"))) << notice.toStdString();
  EXPECT_TRUE(notice.contains(QLatin1String("setcap cap_net_raw+ep"))) << notice.toStdString();
  EXPECT_TRUE(TPing::TakeProbeNotice().isEmpty());
  EXPECT_EQ(TPing::ProbeNotice(), notice);
}

TEST(InNamespaceTcp, ConnectsToTheRdpPortInstead) {
  if (Mode() != QLatin1String("tcp")) GTEST_SKIP();
  auto listener = [](bool keepOpen) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    if (keepOpen) listen(fd, 16);
    return std::pair<int, quint16>(fd, ntohs(a.sin_port));
  };
  const auto [openFd, openPort] = listener(true);
  const auto [closedFd, closedPort] = listener(false);  // bound, not listening: refuses

  TPing ping;
  ping.SetTcpPort(openPort);
  CheckHosts(ping, {
                       {"127.0.0.1", 1000, 1, PING_REPLY, "127.0.0.1"},
                       {"srv-loop", 1000, 1, PING_REPLY, "127.0.0.1"},
                       {"", 1000, -1, PING_NO_HOST, "untouched"},
                       {"192.0.2.1", 1000, 0, PING_OFFLINE, "0.0.0.0"},
                       {"10.99.0.3", 300, 0, PING_OFFLINE, "0.0.0.0"},
                   });
  TPing refused;
  refused.SetTcpPort(closedPort);
  CheckHosts(refused, {{"127.0.0.1", 1000, 1, PING_REPLY, "127.0.0.1"}});  // a refusal is an answer

  TResultLog log;
  auto *probe = new TPingThread(true);
  probe->SetListItem(Node(1));
  probe->SetHost("127.0.0.1", openPort);
  probe->Resume();
  ASSERT_TRUE(SpinUntil([&] { return log.Count(probe) >= 2; }));
  for (int r : log.Results[probe]) EXPECT_EQ(r, 1);
  probe->Terminate();
  close(openFd);
  close(closedFd);
}

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
