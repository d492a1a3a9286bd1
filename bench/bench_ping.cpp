// Probing 10,000 servers on loopback addresses (127.0.x.y) with the tree's per-node
// probes for a minute: extra threads, extra resident memory, CPU and how many
// servers were seen answering. Beside it, in the same run: the same figures for a
// thread per server (each with its own socket and a blocking wait) over 1,000
// servers, and one fping sweep over the 10,000 addresses when fping is installed.
// Needs permission to open an ICMP socket (root here). Every address is on loopback.
//
//   bench_ping [--seconds 60] [--baseline-seconds 20] [--servers 10000] [--baseline-servers 1000]
#include "uIcmpPing.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

struct TUsage {
  int Threads = 0;
  double RssMB = 0;
  double CpuSeconds = 0;
  static TUsage Now() {
    TUsage u;
    QFile f(QStringLiteral("/proc/self/status"));
    if (f.open(QIODevice::ReadOnly))
      for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("Threads:")) u.Threads = line.mid(8).trimmed().toInt();
        if (line.startsWith("VmRSS:")) u.RssMB = line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
      }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    u.CpuSeconds = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return u;
  }
};

struct TFigures {
  int Threads;
  double RssMB;
  double CpuPct;
  int Answered;
  int Servers;
};

QByteArray Address(int i) { return QByteArrayLiteral("127.0.") + QByteArray::number(i / 250) + '.' + QByteArray::number(i % 250 + 1); }

void Print(const char *what, const TFigures &f, double seconds, const std::string &extra = {}) {
  std::printf("%-9s servers=%d seconds=%.0f threads=%d rss_MB=%.1f cpu_pct=%.2f answered=%d/%d%s\n", what, f.Servers,
              seconds, f.Threads, f.RssMB, f.CpuPct, f.Answered, f.Servers, extra.c_str());
  std::fflush(stdout);
}

void RunEventLoopFor(double seconds) {
  QTimer::singleShot(int(seconds * 1000), QCoreApplication::instance(), &QCoreApplication::quit);
  QCoreApplication::exec();
}

// 'start' is taken before the engine exists, so its thread and memory count.
TFigures RunEngine(const TUsage &start, int servers, double seconds, long long *results) {
  const TUsage before = TUsage::Now();
  std::unordered_set<TPingThread *> answered;
  long long count = 0;
  QObject::connect(TPingThread::Notifier(), &TPingNotifier::ProbeResults, [&](const TProbeResults &batch) {
    for (const TProbeResult &r : batch) {
      ++count;
      if (r.iRet > 0) answered.insert(r.Probe);
    }
  });
  std::vector<TPingThread *> probes;
  probes.reserve(size_t(servers));
  for (int i = 0; i < servers; ++i) {
    auto *p = new TPingThread(true);
    p->SetListItem(p);  // any non-null node
    p->SetHost(Address(i));
    p->Resume();
    probes.push_back(p);
  }
  RunEventLoopFor(seconds);
  const TUsage after = TUsage::Now();
  for (TPingThread *p : probes) p->Terminate();
  QObject::disconnect(TPingThread::Notifier(), nullptr, nullptr, nullptr);
  while (TPingThread::InstanceCount() > 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  *results = count;
  return {after.Threads - start.Threads, after.RssMB - start.RssMB,
          100.0 * (after.CpuSeconds - before.CpuSeconds) / seconds, int(answered.size()), servers};
}

uint16_t Checksum(const uint8_t *p, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(uint16_t(~sum));
}

// What the engine replaces: every server has a thread and a socket of its own,
// sleeps a second, sends one request and blocks for the reply.
TFigures RunThreadPerServer(int servers, double seconds) {
  const TUsage before = TUsage::Now();
  std::atomic<bool> stop{false};
  std::vector<std::atomic<bool>> answered(static_cast<size_t>(servers));
  std::vector<std::thread> threads;
  for (int i = 0; i < servers; ++i)
    threads.emplace_back([&, i] {
      int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
      const bool raw = fd < 0;
      if (raw) {
        fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        const uint32_t onlyReplies = ~uint32_t(1);
        setsockopt(fd, SOL_RAW, 1, &onlyReplies, sizeof onlyReplies);
      }
      if (fd < 0) return;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      inet_aton(Address(i).constData(), &to.sin_addr);
      const uint16_t ident = uint16_t(i);
      uint16_t seq = 0;
      while (!stop.load()) {
        for (int slept = 0; slept < 1000 && !stop.load(); slept += 100) usleep(100000);
        uint8_t packet[64] = {8, 0, 0, 0};
        ++seq;
        const uint16_t id = htons(ident), sq = htons(seq);
        std::memcpy(packet + 4, &id, 2);
        std::memcpy(packet + 6, &sq, 2);
        std::memset(packet + 8, '.', 56);
        const uint16_t sum = Checksum(packet, sizeof packet);
        std::memcpy(packet + 2, &sum, 2);
        sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(3000);
        for (;;) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
          if (left <= 0) break;
          pollfd pfd{fd, POLLIN, 0};
          if (poll(&pfd, 1, int(left)) <= 0) break;
          uint8_t buf[192];
          sockaddr_in from{};
          socklen_t len = sizeof from;
          const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
          if (n <= 0) continue;
          const size_t off = raw ? size_t(buf[0] & 0x0f) * 4 : 0;
          if (size_t(n) < off + 8 || buf[off] != 0 || from.sin_addr.s_addr != to.sin_addr.s_addr) continue;
          uint16_t rid, rseq;
          std::memcpy(&rid, buf + off + 4, 2);
          std::memcpy(&rseq, buf + off + 6, 2);
          if ((raw && ntohs(rid) != ident) || ntohs(rseq) != seq) continue;
          answered[size_t(i)].store(true);
          break;
        }
      }
      close(fd);
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const TUsage after = TUsage::Now();
  stop.store(true);
  for (auto &t : threads) t.join();
  int count = 0;
  for (auto &a : answered) count += a.load() ? 1 : 0;
  return {after.Threads - before.Threads, after.RssMB - before.RssMB,
          100.0 * (after.CpuSeconds - before.CpuSeconds) / seconds, count, servers};
}

void RunFping(int servers) {
  const QString fping = QStandardPaths::findExecutable(QStringLiteral("fping"));
  if (fping.isEmpty()) {
    std::printf("fping     not installed: no sweep\n");
    return;
  }
  QTemporaryFile list;
  if (!list.open()) return;
  for (int i = 0; i < servers; ++i) list.write(Address(i) + '\n');
  list.flush();
  QProcess p;
  QElapsedTimer clock;
  clock.start();
  p.start(fping, {QStringLiteral("-a"), QStringLiteral("-q"), QStringLiteral("-i"), QStringLiteral("0"),
                  QStringLiteral("-r"), QStringLiteral("0"), QStringLiteral("-t"), QStringLiteral("1000"),
                  QStringLiteral("-f"), list.fileName()});
  p.waitForFinished(300000);
  const double sweep = double(clock.elapsed()) / 1000.0;
  const int alive = int(p.readAllStandardOutput().count('\n'));
  std::printf("fping     servers=%d sweep_s=%.2f answered=%d/%d\n", servers, sweep, alive, servers);
  std::fflush(stdout);
}

double Arg(const QStringList &args, const char *name, double def) {
  const int i = int(args.indexOf(QString::fromLatin1(name)));
  return i >= 0 && i + 1 < args.size() ? args[i + 1].toDouble() : def;
}

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  const double seconds = Arg(args, "--seconds", 60);
  const double baselineSeconds = Arg(args, "--baseline-seconds", 20);
  const int servers = int(Arg(args, "--servers", 10000));
  const int baselineServers = int(Arg(args, "--baseline-servers", 1000));

  const TUsage start = TUsage::Now();
  long long results = 0;
  const TFigures engine = RunEngine(start, servers, seconds, &results);
  std::printf("probe kind: %s\n", qPrintable(TPing::ProbeKindText(TPing::ProbeKind())));
  const QString notice = TPing::ProbeNotice();
  if (!notice.isEmpty()) std::printf("%s\n", qPrintable(notice));
  Print("engine", engine, seconds, " results=" + std::to_string(results));
  const TFigures baseline = RunThreadPerServer(baselineServers, baselineSeconds);
  Print("baseline", baseline, baselineSeconds);
  if (baseline.Servers > 0 && engine.Servers > 0)
    std::printf("per server: engine cpu_pct=%.5f rss_kB=%.2f, baseline cpu_pct=%.5f rss_kB=%.2f\n",
                engine.CpuPct / engine.Servers, engine.RssMB * 1024 / engine.Servers,
                baseline.CpuPct / baseline.Servers, baseline.RssMB * 1024 / baseline.Servers);
  RunFping(servers);
  std::printf("RESULT threads=%d rss_MB=%.1f cpu_pct=%.2f answered=%d/%d\n", engine.Threads, engine.RssMB,
              engine.CpuPct, engine.Answered, engine.Servers);
  return 0;
}
