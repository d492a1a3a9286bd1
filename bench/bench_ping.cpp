// Probing 10,000 servers on loopback addresses (127.0.x.y) with the tree's per-node
// probes for a minute: extra threads, extra resident memory, CPU and how many
// servers were seen answering. Beside it, in the same run: the same figures for a
// thread per server (each with its own socket and a blocking wait) over 1,000
// servers, and one fping sweep over the 10,000 addresses when fping is installed.
// Needs permission to open an ICMP socket (root here). Every address is on loopback.
//
// Then the main window on generated databases of 10,000 and 100,000 servers in 200
// collapsed folders: the process's CPU seconds from the tree's first painted rows
// to the last probe started (probe_start_cpu_10k_s, _100k_s), the longest turn of
// the event loop meanwhile, and at 100,000 the steady share of a core afterwards
// (ping_core_100k, over --steady-seconds).
//
//   bench_ping [--seconds 60] [--baseline-seconds 20] [--servers 10000] [--baseline-servers 1000]
//              [--steady-seconds 60] [--window-only]
#include "uIcmpPing.h"
#ifdef BENCH_PING_WINDOW
#include "uSvrStore.h"
#include "ufrmMain.h"

#include <QApplication>
#endif

#include <QCoreApplication>
#include <QTemporaryDir>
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

// Snapshot of the whole process: thread count, resident memory and CPU seconds; every figure below
// is the difference of two snapshots, so nothing here is an absolute.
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
        // VmRSS is given in kB, so the first token after the label divided by 1024 is MB: "VmRSS:
        // 20480 kB" gives 20.0.
        if (line.startsWith("VmRSS:")) u.RssMB = line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
      }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // User and system time added, whole seconds and microseconds separately before the division: 1
    // s 500000 µs user plus 0 s 250000 µs system gives 1.75.
    u.CpuSeconds = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return u;
  }
};

// Differences between two snapshots; CpuPct is a percentage of one core over the measured seconds,
// so 2 CPU seconds in 20 gives 10.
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

// The timer belongs to the application object, and quit() ends exec(), so this returns after about
// that many seconds of handling events.
void RunEventLoopFor(double seconds) {
  QTimer::singleShot(int(seconds * 1000), QCoreApplication::instance(), &QCoreApplication::quit);
  QCoreApplication::exec();
}

// 'start' is taken before the engine exists, so its thread and memory count.
TFigures RunEngine(const TUsage &start, int servers, double seconds, long long *results) {
  // CPU is measured from this snapshot, while threads and memory are measured from 'start'.
  const TUsage before = TUsage::Now();
  std::unordered_set<TPingThread *> answered;
  long long count = 0;
  // Results arrive in batches through one shared notifier; the set holds a probe once however
  // often it replies, so Answered counts servers, not replies, while count counts every result.
  QObject::connect(TPingThread::Notifier(), &TPingNotifier::ProbeResults, [&](const TProbeResults &batch) {
    for (const TProbeResult &r : batch) {
      ++count;
      if (r.iRet > 0) answered.insert(r.Probe);
    }
  });
  std::vector<TPingThread *> probes;
  probes.reserve(size_t(servers));
  for (int i = 0; i < servers; ++i) {
    // Every probe is created and started before the event loop runs, so all of them begin within
    // the same minute.
    auto *p = new TPingThread(true);
    p->SetListItem(p);  // any non-null node
    p->SetHost(Address(i));
    p->Resume();
    probes.push_back(p);
  }
  RunEventLoopFor(seconds);
  const TUsage after = TUsage::Now();
  // Each probe is terminated and the lambda's signal is cut before its captured locals go out of
  // scope; events are then processed until every probe instance is gone, so none outlives this
  // measurement.
  for (TPingThread *p : probes) p->Terminate();
  QObject::disconnect(TPingThread::Notifier(), nullptr, nullptr, nullptr);
  while (TPingThread::InstanceCount() > 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  *results = count;
  return {after.Threads - start.Threads, after.RssMB - start.RssMB,
          100.0 * (after.CpuSeconds - before.CpuSeconds) / seconds, int(answered.size()), servers};
}

// Internet checksum over big-endian 16-bit words with the carries folded back; the loop only adds
// whole pairs, which covers the 64-byte packet below.
uint16_t Checksum(const uint8_t *p, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(uint16_t(~sum));
}

// What the engine replaces: every server has a thread and a socket of its own,
// sleeps a second, sends one request and blocks for the reply.
TFigures RunThreadPerServer(int servers, double seconds) {
  // Unlike RunEngine, every figure here, threads included, is taken from this snapshot.
  const TUsage before = TUsage::Now();
  std::atomic<bool> stop{false};
  std::vector<std::atomic<bool>> answered(static_cast<size_t>(servers));
  std::vector<std::thread> threads;
  for (int i = 0; i < servers; ++i)
    threads.emplace_back([&, i] {
      // Unprivileged ICMP datagram socket first; only if that fails is a raw socket tried.
      int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
      const bool raw = fd < 0;
      if (raw) {
        fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        const uint32_t onlyReplies = ~uint32_t(1);
        // On Linux option 1 of SOL_RAW is the ICMP type filter, where a set bit drops that type;
        // clearing only bit 0 lets nothing but echo replies (type 0) through.
        setsockopt(fd, SOL_RAW, 1, &onlyReplies, sizeof onlyReplies);
      }
      // With no socket at all the thread ends, and its server stays unanswered.
      if (fd < 0) return;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      inet_aton(Address(i).constData(), &to.sin_addr);
      const uint16_t ident = uint16_t(i);
      uint16_t seq = 0;
      while (!stop.load()) {
        // The second's sleep is taken in 100 ms slices, so a stop is seen within a tenth of a
        // second.
        for (int slept = 0; slept < 1000 && !stop.load(); slept += 100) usleep(100000);
        // Type 8 (echo request), code 0, and a zero checksum field while the sum is computed.
        uint8_t packet[64] = {8, 0, 0, 0};
        ++seq;
        const uint16_t id = htons(ident), sq = htons(seq);
        std::memcpy(packet + 4, &id, 2);
        std::memcpy(packet + 6, &sq, 2);
        std::memset(packet + 8, '.', 56);
        const uint16_t sum = Checksum(packet, sizeof packet);
        std::memcpy(packet + 2, &sum, 2);
        sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        // Each request waits up to 3 s for its reply before the next round's one-second sleep.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(3000);
        for (;;) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
          if (left <= 0) break;
          pollfd pfd{fd, POLLIN, 0};
          // A poll timeout or error gives up on this request; the next round sends a new one.
          if (poll(&pfd, 1, int(left)) <= 0) break;
          uint8_t buf[192];
          sockaddr_in from{};
          socklen_t len = sizeof from;
          const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
          if (n <= 0) continue;
          // Raw sockets hand over the IP header as well, of IHL × 4 bytes (0x45 gives 20);
          // datagram sockets hand over the ICMP message alone.
          const size_t off = raw ? size_t(buf[0] & 0x0f) * 4 : 0;
          if (size_t(n) < off + 8 || buf[off] != 0 || from.sin_addr.s_addr != to.sin_addr.s_addr) continue;
          uint16_t rid, rseq;
          std::memcpy(&rid, buf + off + 4, 2);
          std::memcpy(&rseq, buf + off + 6, 2);
          // On a datagram socket the kernel sets the identifier itself, so it is compared only on
          // raw sockets; the sequence number must be this round's.
          if ((raw && ntohs(rid) != ident) || ntohs(rseq) != seq) continue;
          // Once a server has answered, it stays counted as answered.
          answered[size_t(i)].store(true);
          break;
        }
      }
      close(fd);
    });
  // Usage is read before stop is set, so joining the threads is not part of the figures.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const TUsage after = TUsage::Now();
  stop.store(true);
  for (auto &t : threads) t.join();
  int count = 0;
  for (auto &a : answered) count += a.load() ? 1 : 0;
  return {after.Threads - before.Threads, after.RssMB - before.RssMB,
          100.0 * (after.CpuSeconds - before.CpuSeconds) / seconds, count, servers};
}

// Counts alive hosts from fping's output lines: -a prints only those, -q suppresses the rest, -i 0
// and -r 0 mean no gap between packets and no retries, and -t 1000 waits 1 s for each reply.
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
  // Wall time, process start-up included, and capped by the five-minute wait.
  const double sweep = double(clock.elapsed()) / 1000.0;
  const int alive = int(p.readAllStandardOutput().count('\n'));
  std::printf("fping     servers=%d sweep_s=%.2f answered=%d/%d\n", servers, sweep, alive, servers);
  std::fflush(stdout);
}

#ifdef BENCH_PING_WINDOW
// N servers in 200 folders, each with the members a real record has, at 127.0.x.y.
QByteArray MakeDatabase(int servers) {
  constexpr int folders = 200;
  QByteArray out = "\xEF\xBB\xBF{\n\"ID Cards\": {\"key\": \"{4803A91A-49D0-4D2B-B6E1-EB7ECC43CB4C}\", \"type\": 5, "
                   "\"title\": \"\xE7\x94\xA8\xE6\x88\xB7\", \"data\": []},\n\"Connections\": {\"key\": "
                   "\"{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}\", \"type\": 4, \"title\": \"srv\", \"data\": [\n";
  for (int f = 0; f < folders; ++f) {
    out += "{\"key\": \"{F" + QByteArray::number(f) + "}\", \"type\": 3, \"title\": \"group-" + QByteArray::number(f) +
           "\", \"data\": [\n";
    for (int i = f; i < servers; i += folders) {
      out += "{\"type\": 2, \"key\": \"{S" + QByteArray::number(i) + "}\", \"title\": \"host-" + QByteArray::number(i) +
             "\", \"server\": \"" + Address(i) +
             "\", \"port\": 3389, \"user\": \"user\", \"password\": \"0A42F38CE01ECA7890\", \"domain\": \"EXAMPLE\", "
             "\"description\": \"\", \"connected\": false, \"fullscreen\": false, \"colordeepth\": 16}";
      // The last server in a folder is the one with no i + 200 left below servers; it alone has no
      // trailing comma.
      out += i + folders < servers ? ",\n" : "\n";
    }
    out += f + 1 < folders ? "]},\n" : "]}\n";
  }
  out += "]},\n\"PublicParam\": {}\n}\n";
  return out;
}

double CpuSeconds() { return TUsage::Now().CpuSeconds; }

struct TWindowFigures {
  double StartCpu = 0;  // from the first painted rows to the last probe started
  double StartMs = 0;
  double LongestTurnMs = 0;
  // -1 marks a steady state that was not measured.
  double SteadyCore = -1;
};

// The window on a database of n servers; steady > 0 also measures the steady state.
TWindowFigures RunWindow(int servers, double steadySeconds) {
  TWindowFigures r;
  QTemporaryDir dir;
  QFile f(dir.path() + QLatin1Char('/') + DB_FILE_NAME);
  if (!f.open(QIODevice::WriteOnly) || f.write(MakeDatabase(servers)) < 0) return r;
  f.close();
  auto w = std::make_unique<TfrmMain>(dir.path() + QLatin1Char('/'));
  // The window's exit hook is replaced by one that does nothing.
  w->FExitProcess = [](int) {};
  double cpuRows = -1;
  QElapsedTimer clock;
  // CPU and clock start when the tree reports its rows loaded; the loop below waits for that
  // moment.
  QObject::connect(w.get(), &TfrmMain::Loaded, [&] {
    cpuRows = CpuSeconds();
    clock.start();
  });
  w->show();
  while (cpuRows < 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  // A heartbeat beside the probe start: the longest gap between two beats is the
  // longest the window could not answer.
  qint64 last = 0;
  QTimer beat;
  beat.setTimerType(Qt::PreciseTimer);
  // A 1 ms precise timer; each beat also checks whether probes are still pending, and exits the
  // loop started below once none remain.
  beat.setInterval(1);
  QObject::connect(&beat, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    // Beats at 10 ms and 35 ms give a 25 ms turn, the longest stretch the event loop could not
    // run.
    r.LongestTurnMs = std::max(r.LongestTurnMs, double(now - last) / 1e6);
    last = now;
    if (w->PendingProbes() == 0) QCoreApplication::exit();
  });
  // Set just before the timer starts, so the first gap is not measured from zero.
  last = clock.nsecsElapsed();
  beat.start();
  QCoreApplication::exec();
  beat.stop();
  r.StartCpu = CpuSeconds() - cpuRows;
  r.StartMs = double(clock.nsecsElapsed()) / 1e6;
  if (steadySeconds > 0) {
    // The first passes of every server (at start) are over after a few seconds.
    RunEventLoopFor(5);
    const double before = CpuSeconds();
    RunEventLoopFor(steadySeconds);
    // Share of one core: 3 CPU seconds over 60 gives 0.05.
    r.SteadyCore = (CpuSeconds() - before) / steadySeconds;
  }
  w->FStore.Unlock();
  w.reset();
  while (TPingThread::InstanceCount() > 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  return r;
}
#endif

// The value after the flag, or the default when the flag is absent or last; text that is not a
// number reads as 0.
double Arg(const QStringList &args, const char *name, double def) {
  const int i = int(args.indexOf(QString::fromLatin1(name)));
  return i >= 0 && i + 1 < args.size() ? args[i + 1].toDouble() : def;
}

int RunWindows(double steadySeconds) {
#ifndef BENCH_PING_WINDOW
  (void)steadySeconds;
  std::printf("window    not built (no GUI)\n");
  return 0;
#else
  // 10,000 servers without a steady-state phase; only the 100,000 run measures it.
  const TWindowFigures small = RunWindow(10000, 0);
  std::printf("window    servers=10000 probe_start_ms=%.0f probe_start_cpu_s=%.3f longest_turn_ms=%.1f\n", small.StartMs,
              small.StartCpu, small.LongestTurnMs);
  std::fflush(stdout);
  const TWindowFigures large = RunWindow(100000, steadySeconds);
  std::printf("window    servers=100000 probe_start_ms=%.0f probe_start_cpu_s=%.3f longest_turn_ms=%.1f "
              "steady_core=%.4f over %.0f s\n",
              large.StartMs, large.StartCpu, large.LongestTurnMs, large.SteadyCore, steadySeconds);
  std::printf("RESULT probe_start_cpu_10k_s=%.3f probe_start_cpu_100k_s=%.3f probe_start_100k/10k=%.1f "
              "ping_core_100k=%.4f\n",
              small.StartCpu, large.StartCpu, small.StartCpu > 0 ? large.StartCpu / small.StartCpu : 0.0,
              large.SteadyCore);
  return 0;
#endif
}

}  // namespace

int main(int argc, char **argv) {
#ifdef BENCH_PING_WINDOW
  // With no display and no platform chosen, the offscreen platform lets the window run without a
  // screen.
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
#else
  QCoreApplication app(argc, argv);
#endif
  const QStringList args = app.arguments();
  const double seconds = Arg(args, "--seconds", 60);
  const double baselineSeconds = Arg(args, "--baseline-seconds", 20);
  const int servers = int(Arg(args, "--servers", 10000));
  const int baselineServers = int(Arg(args, "--baseline-servers", 1000));

  const double steadySeconds = Arg(args, "--steady-seconds", 60);
  // Only the window runs; the engine, the thread-per-server baseline and fping are skipped.
  if (args.contains(QStringLiteral("--window-only"))) return RunWindows(steadySeconds);

  // Taken before any probe exists, so RunEngine's thread and memory figures include the engine's
  // own start-up.
  const TUsage start = TUsage::Now();
  long long results = 0;
  const TFigures engine = RunEngine(start, servers, seconds, &results);
  std::printf("probe kind: %s\n", qPrintable(TPing::ProbeKindText(TPing::ProbeKind())));
  const QString notice = TPing::ProbeNotice();
  if (!notice.isEmpty()) std::printf("%s\n", qPrintable(notice));
  Print("engine", engine, seconds, " results=" + std::to_string(results));
  const TFigures baseline = RunThreadPerServer(baselineServers, baselineSeconds);
  Print("baseline", baseline, baselineSeconds);
  // Per-server figures set the two runs side by side despite their different server counts: MB ×
  // 1024 / servers gives kB.
  if (baseline.Servers > 0 && engine.Servers > 0)
    std::printf("per server: engine cpu_pct=%.5f rss_kB=%.2f, baseline cpu_pct=%.5f rss_kB=%.2f\n",
                engine.CpuPct / engine.Servers, engine.RssMB * 1024 / engine.Servers,
                baseline.CpuPct / baseline.Servers, baseline.RssMB * 1024 / baseline.Servers);
  RunFping(servers);
  std::printf("RESULT threads=%d rss_MB=%.1f cpu_pct=%.2f answered=%d/%d\n", engine.Threads, engine.RssMB,
              engine.CpuPct, engine.Answered, engine.Servers);
  // The window runs follow in the same process once the engine's probes have all ended.
  return RunWindows(steadySeconds);
}
