// Web tabs: the program's start-up to a shown main window, with and without the
// two start tabs (the built-in pages, which need no web engine), and what the first
// real web page (the engine's first page load) adds in time and resident memory,
// against a minimal QWebEngineView program (web_baseline) showing the same page in
// the same run. Every measurement is a fresh process (this program in a child mode); the
// whole run happens where only loopback exists.
#include "benchisolate.h"
#include "HttpPeer.h"
#include "procmem.h"
#include "uApplication.h"
#include "ufrmMain.h"
#include "ufrmWeb.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
constexpr int RUNS = 5;
constexpr int CHILD_TIMEOUT_MS = 60000;

qint64 NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void Settle(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

bool Loaded(TfrmWeb *web, const QUrl &url) {
  return web && web->Url() == url && !web->IsLoading();
}

// Whether the web engine's library is loaded into this process.
bool EngineLibraryMapped() {
  QFile maps(QStringLiteral("/proc/self/maps"));
  return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libQt6WebEngineCore");
}

int EngineProcesses() {
  int count = 0;
  for (const pid_t pid : procmem::Descendants(::getpid())) {
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains("QtWebEngineProcess")) ++count;
  }
  return count;
}

// Ends the child the way the program ends when its window is closed with no
// session open: the window's quick exit, which must take the engine's helpers along.
[[noreturn]] void Finish(TfrmMain &w) {
  std::fflush(stdout);
  w.close();
  ::_exit(3); // not reached unless the window refused to close
}

// Child: start-up. Prints MEASURE shown_ms=.. rss_kb=.. [pages_ms=.. stall_ms=.. engine_processes=..
// engine_mapped=..], the times counted from the moment the parent started this process,
// the main process's resident memory when the window is shown (and the pages, if any).
int ChildStartup(int argc, char **argv, bool startPages) {
  const qint64 t0 = qgetenv("BENCH_T0_NS").toLongLong();
  PrepareWebEngine(argc, argv);
  TApplication app(argc, argv);
  QTemporaryDir dir;
  TfrmMain w(dir.path() + QLatin1Char('/'));
  w.FStartPages = startPages;
  // A heartbeat from before the window shows: after the first paint, the longest
  // gap between two beats is the longest the window could not react.
  const QStringList urls = StartPageUrls(WEB_DEFAULT_START_HOST);
  qint64 shown = 0, last = 0, maxGap = 0, pages = 0;
  QTimer beat;
  beat.setInterval(5);
  QObject::connect(&beat, &QTimer::timeout, [&] {
    const qint64 now = NowNs();
    if (shown) maxGap = std::max(maxGap, now - std::max(last, shown));
    last = now;
    if (w.pgcntrl1->count() == 2 && Loaded(WebFormOf(w.pgcntrl1->widget(0)), QUrl(urls[0])) &&
        Loaded(WebFormOf(w.pgcntrl1->widget(1)), QUrl(urls[1])))
      pages = now;
  });
  beat.start();
  w.show();
  AfterFirstExpose(&w, [&] { shown = NowNs(); });
  QElapsedTimer limit;
  limit.start();
  while (!shown && limit.elapsed() < CHILD_TIMEOUT_MS) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  if (!shown) return 1;
  if (!startPages) {
    std::printf("MEASURE shown_ms=%.1f rss_kb=%lld\n", double(shown - t0) / 1e6,
                procmem::Field(::getpid(), "status", "VmRSS"));
    Finish(w);
  }
  while (!pages && limit.elapsed() < CHILD_TIMEOUT_MS) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  if (!pages) return 1;
  std::printf("MEASURE shown_ms=%.1f rss_kb=%lld pages_ms=%.1f stall_ms=%.1f engine_processes=%d engine_mapped=%d\n",
              double(shown - t0) / 1e6, procmem::Field(::getpid(), "status", "VmRSS"), double(pages - t0) / 1e6,
              double(maxGap) / 1e6, EngineProcesses(), int(EngineLibraryMapped()));
  Finish(w);
}

// Child: the first real web page in a new tab of the shown main window: the time to
// its end of loading, and the memory it adds with the engine's helper processes,
// both counted from where the minimal view counts them (the engine's library loaded,
// no page yet); what loading the engine's module costs before that, apart.
// Prints MEASURE added_kb=.. added_pss_kb=.. processes=.. load_ms=.. module_kb=.. module_ms=..
int ChildTabMemory(int argc, char **argv, const QString &url) {
  PrepareWebEngine(argc, argv);
  TApplication app(argc, argv);
  QTemporaryDir dir;
  TfrmMain w(dir.path() + QLatin1Char('/'));
  w.FStartPages = false;
  bool shown = false;
  w.show();
  AfterFirstExpose(&w, [&] { shown = true; });
  QElapsedTimer limit;
  limit.start();
  while (!shown && limit.elapsed() < CHILD_TIMEOUT_MS) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  Settle(300);
  const qint64 rssBeforeModule = procmem::Field(::getpid(), "status", "VmRSS");
  const qint64 loadingModule = NowNs();
  if (!LoadWebEngine()) return 1;
  const qint64 moduleNs = NowNs() - loadingModule;
  Settle(300);
  const qint64 moduleKb = procmem::Field(::getpid(), "status", "VmRSS") - rssBeforeModule;
  const procmem::TTreeMem before = procmem::TreeMem(::getpid());
  const qint64 opened = NowNs();
  w.OpenWebTab(url);
  TfrmWeb *web = WebFormOf(w.pgcntrl1->widget(0));
  while (!Loaded(web, QUrl(url)) && limit.elapsed() < CHILD_TIMEOUT_MS)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  if (!Loaded(web, QUrl(url)) || !web->OnEngine()) return 1;
  const qint64 loaded = NowNs();
  Settle(1500);
  const procmem::TTreeMem after = procmem::TreeMem(::getpid());
  std::printf("MEASURE added_kb=%lld added_pss_kb=%lld processes=%d load_ms=%.1f module_kb=%lld module_ms=%.1f\n",
              after.RssKb - before.RssKb, after.PssKb - before.PssKb, after.Processes, double(loaded - opened) / 1e6,
              moduleKb, double(moduleNs) / 1e6);
  Finish(w);
}

// ---------------------------------------------------------------- the parent

int Orphans = 0;

// Helpers of a child that outlive it come to this process (a subreaper): count
// them, give them a moment to go, then end and reap whatever is left.
void ReapOrphans() {
  QElapsedTimer t;
  t.start();
  QList<pid_t> left;
  do {
    left = procmem::Descendants(::getpid());
    left.removeAll(::getpid());
    for (const pid_t pid : left) ::waitpid(pid, nullptr, WNOHANG);
    left = procmem::Descendants(::getpid());
    left.removeAll(::getpid());
    if (left.isEmpty()) return;
    QThread::msleep(50);
  } while (t.elapsed() < 3000);
  Orphans += int(left.size());
  for (const pid_t pid : left) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

QMap<QString, double> RunChild(const QString &program, const QStringList &args) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  if (::geteuid() == 0) env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
  env.insert(QStringLiteral("BENCH_T0_NS"), QString::number(NowNs()));
  p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p.start(program, args);
  QEventLoop loop;
  QObject::connect(&p, &QProcess::finished, &loop, &QEventLoop::quit);
  QTimer::singleShot(CHILD_TIMEOUT_MS, &loop, &QEventLoop::quit);
  if (p.state() != QProcess::NotRunning) loop.exec();
  if (p.state() != QProcess::NotRunning) {
    p.kill();
    p.waitForFinished();
  }
  ReapOrphans();
  QMap<QString, double> values;
  for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
    if (!line.startsWith("MEASURE ")) continue;
    for (const QByteArray &pair : line.mid(8).split(' ')) {
      const int eq = pair.indexOf('=');
      if (eq > 0) values.insert(QString::fromLatin1(pair.left(eq)), pair.mid(eq + 1).toDouble());
    }
  }
  if (values.isEmpty())
    std::fprintf(stderr, "bench_web: %s %s gave no figures (%s %d)\n", qPrintable(program), qPrintable(args.join(' ')),
                 p.exitStatus() == QProcess::CrashExit ? "crashed, " : "exit", p.exitCode());
  return values;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
} // namespace

int main(int argc, char **argv) {
  if (argc >= 3 && QByteArray(argv[1]) == "--startup") return ChildStartup(argc, argv, QByteArray(argv[2]) == "tabs");
  if (argc >= 3 && QByteArray(argv[1]) == "--tab-memory")
    return ChildTabMemory(argc, argv, QString::fromLocal8Bit(argv[2]));

  // Only loopback exists in the namespace, with loopback up for the page server.
  if (!RunIsolated(argc, argv, "bench_web", true)) return 1;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  QCoreApplication app(argc, argv);

  THttpPeer peer;
  QFile page(QStringLiteral(BENCH_PAGE));
  if (!page.open(QIODevice::ReadOnly)) return 1;
  peer.Page(QStringLiteral("/page"), page.readAll());
  const QString url = peer.Url(QStringLiteral("/page"));
  const QString self = QCoreApplication::applicationFilePath();

  std::vector<double> plain, tabs, pages, stall, ours, oursPss, base, basePss, oursLoad, baseLoad, plainRss, tabsRss, moduleMb,
      moduleMs;
  int engineAtStart = 0, mappedAtStart = 0;
  for (int r = 0; r < RUNS; ++r) {
    auto a = RunChild(self, {QStringLiteral("--startup"), QStringLiteral("none")});
    if (a.contains(QStringLiteral("shown_ms"))) {
      plain.push_back(a[QStringLiteral("shown_ms")]);
      plainRss.push_back(a[QStringLiteral("rss_kb")] / 1024);
    }
    auto b = RunChild(self, {QStringLiteral("--startup"), QStringLiteral("tabs")});
    if (b.contains(QStringLiteral("pages_ms"))) {
      tabs.push_back(b[QStringLiteral("shown_ms")]);
      pages.push_back(b[QStringLiteral("pages_ms")]);
      stall.push_back(b[QStringLiteral("stall_ms")]);
      tabsRss.push_back(b[QStringLiteral("rss_kb")] / 1024);
      engineAtStart = std::max(engineAtStart, int(b[QStringLiteral("engine_processes")]));
      mappedAtStart = std::max(mappedAtStart, int(b[QStringLiteral("engine_mapped")]));
    }
    auto m = RunChild(self, {QStringLiteral("--tab-memory"), url});
    if (m.contains(QStringLiteral("added_kb"))) {
      ours.push_back(m[QStringLiteral("added_kb")] / 1024);
      oursPss.push_back(m[QStringLiteral("added_pss_kb")] / 1024);
      oursLoad.push_back(m[QStringLiteral("load_ms")]);
      moduleMb.push_back(m[QStringLiteral("module_kb")] / 1024);
      moduleMs.push_back(m[QStringLiteral("module_ms")]);
    }
    auto n = RunChild(QStringLiteral(WEB_BASELINE_EXE), {url});
    if (n.contains(QStringLiteral("added_kb"))) {
      base.push_back(n[QStringLiteral("added_kb")] / 1024);
      basePss.push_back(n[QStringLiteral("added_pss_kb")] / 1024);
      baseLoad.push_back(n[QStringLiteral("load_ms")]);
    }
  }
  if (plain.empty() || tabs.empty() || ours.empty() || base.empty()) {
    std::fprintf(stderr, "bench_web: some measurements failed\n");
    return 1;
  }
  const double shownTabs = Median(tabs), ratio = Median(ours) / Median(base);
  std::printf("platform %s; medians of %d fresh processes each\n",
              qPrintable(qEnvironmentVariable("QT_QPA_PLATFORM", "xcb")), RUNS);
  std::printf("start-up to a shown main window\n");
  std::printf("  without start tabs  %7.0f ms   main process %.1f MB resident\n", Median(plain), Median(plainRss));
  std::printf("  with start tabs     %7.0f ms   built-in start pages shown at %.0f ms (target: window first), "
              "main process %.1f MB resident\n",
              shownTabs, Median(pages), Median(tabsRss));
  std::printf("  longest event-loop stall between showing and the pages shown: %.0f ms\n", Median(stall));
  std::printf("  web engine processes with the built-in start pages: %d (target: 0)\n", engineAtStart);
  std::printf("  web engine library loaded with the built-in start pages: %s (target: no)\n",
              mappedAtStart ? "yes" : "no");
  std::printf("first real web page in a new tab, on the engine (%s)\n", qPrintable(url));
  std::printf("  engine's module loaded first: %.0f ms, %.1f MB (the minimal view pays both at its start, as\n"
              "  every start of the program did while it linked the engine)\n",
              Median(moduleMs), Median(moduleMb));
  std::printf("  loaded after        %7.0f ms   (minimal view: %.0f ms, its engine's start included in both)\n",
              Median(oursLoad), Median(baseLoad));
  std::printf("  resident memory added with the engine's helper processes\n");
  std::printf("  DeskFleet           %7.1f MB   (PSS %.1f MB)\n", Median(ours), Median(oursPss));
  std::printf("  minimal view        %7.1f MB   (PSS %.1f MB)\n", Median(base), Median(basePss));
  std::printf("  ratio %.2f (target <= 1.2)\n", ratio);
  std::printf("engine helper processes left behind after the program ended: %d\n", Orphans);
  std::printf("RESULT window_shown_ms=%.0f first_tab_mem/baseline=%.2f\n", shownTabs, ratio);
  return 0;
}
