// Remote sessions: the remote desktop control beside xfreerdp (FreeRDP 2's X11
// client, the same library underneath) against one shadow server on loopback, in
// one run. Each client runs in a process of its own, so that every figure of both
// is taken the same way from outside:
//
// - Both processes run with the same FreeRDP log channels switched on and
//   line-buffered on standard output: com.freerdp.core at DEBUG prints
//   "freerdp_connect:... resetting error state" as freerdp_connect starts, and
//   com.freerdp.core.update at TRACE prints "BitmapUpdate: N" for every bitmap
//   update that arrives (N rectangles of at most 64x64). The log's own time stamps
//   are unusable (winpr takes the milliseconds from another clock than the
//   seconds), so this process stamps every line as it arrives.
// - First frame. Ours: Connect to OnFirstFrame, timed inside the control's process.
//   xfreerdp: from its freerdp_connect line to its first bitmap update line, which
//   leaves out its own start-up and its decoding of that update; its launch-based
//   time and the same log-based time of ours are printed beside.
// - Frames per second: while a painter process of ours repaints every 64x64 tile of
//   the server's screen 30 times a second (faster than the server captures), the
//   rectangles of the bitmap updates that arrive in a window, divided by the 192
//   tiles of a 1024x768 screen: whole frames per second, counted identically for
//   both. Both clients are connected during the same windows, whose edges fall
//   between two captures of the server, so both are offered the same captures.
//   Ours also prints how many coalesced repaints its widget took.
// - CPU per frame: on-CPU time of all the client's threads in the same window
//   (/proc/PID/task/*/schedstat), divided by those frames. Ours paints into its
//   own backing store in process (offscreen platform); xfreerdp's XPutImage work
//   in its X server is not its own time, and is printed apart.
// - Memory per session: N sessions open on a still screen, every one past its
//   first frame; the resident pages of all the client's processes together, each
//   physical page counted once (from /proc/PID/pagemap). One xfreerdp process per
//   session shares its libraries' pages with the others; ours is one process with
//   N controls, each a 1024x768 top-level window. Unlike PSS, this does not change
//   with whatever else on the machine maps the same libraries. The figure in
//   RESULT is the slope of the least-squares line through the totals at 1, 5 and
//   20 open: what each further open session costs. It leaves out each client's
//   fixed part the same way (xfreerdp's libraries; our program with its toolkit),
//   which the line's intercept shows. Each total divided by its N is printed too:
//   at one session that quotient is the whole program, and Qt makes ours the
//   larger. The sums of PSS and RSS are printed beside, and what xfreerdp's X
//   server grows by (its windows' pixmaps live there, our backing stores in
//   process; not added to its figures).
//
// - Resize: a session that follows its window, against the channel peer of the
//   tests (the shadow server has no display control channel): from the window's
//   resize, the 0.3 s the size must hold included, to the first frame of the
//   remote desktop at the new size; the median of 5, 1024x768 and 800x600 in
//   turn. Against the shadow server the same resize only scales the picture; the
//   time to its first scaled paint is printed beside.
//
// Both clients ask for 1024x768 at 32 bpp without RemoteFX, NSCodec or the
// graphics pipeline, so the server sends planar bitmap updates to both; the
// "BitmapUpdate" lines show it. xfreerdp trusts the certificate with /cert:ignore,
// ours through its certificate store, pre-filled with the server's fingerprint.
// Remmina is left out: it is not installed here, and it is driven through its GTK
// windows and dialogs rather than from a command line.
#include "procmem.h"
#include "rdptestserver.h"
#include "uCertStore.h"
#include "uRdpControl.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QThread>

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <tuple>
#include <vector>

#include <unistd.h>

namespace {

constexpr int DESK_W = 1024, DESK_H = 768;
constexpr int TILES_PER_FRAME = (DESK_W / 64) * (DESK_H / 64);
constexpr int FIRST_RUNS = 5;
constexpr int RESIZE_RUNS = 5;
constexpr int FPS_ROUNDS = 2;
constexpr int FPS_WINDOW_MS = 5000;  // per round
constexpr int WARM_MS = 1000;        // after the first frame, before a window opens
constexpr int SETTLE_MS = 1500;      // before memory is read
constexpr int MEM_COUNTS[] = {1, 5, 20};
constexpr int PAINT_INTERVAL_MS = 33;

qint64 NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

bool WaitFor(const std::function<bool()> &done, int ms) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

void Pause(int ms) { WaitFor([] { return false; }, ms); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// ------------------------------------------------------------- the painter child

// Repaints every tile of the screen with new colours and a few text lines on each
// tick, like a busy desktop, until it is killed.
int PainterMain() {
  Display *d = XOpenDisplay(nullptr);
  if (!d) return 1;
  const Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSetSubwindowMode(d, gc, IncludeInferiors);
  char text[128];
  for (unsigned tick = 0;; ++tick) {
    for (int by = 0; by < DESK_H / 64; ++by)
      for (int bx = 0; bx < DESK_W / 64; ++bx) {
        const unsigned k = unsigned(by * 16 + bx) * 2654435761u + tick * 40503u;
        XSetForeground(d, gc, (k >> 8) & 0xFFFFFF);
        XFillRectangle(d, root, gc, bx * 64, by * 64, 64, 64);
      }
    for (int y = 14; y < DESK_H; y += 24) {
      XSetForeground(d, gc, (tick + unsigned(y)) & 1 ? 0xFFFFFF : 0x000000);
      const int n = std::snprintf(text, sizeof text, "tick %u line %d  the quick brown fox jumps over the lazy dog %08x",
                                  tick, y, tick * 2654435761u + unsigned(y));
      XDrawString(d, root, gc, int(tick % 64), y, text, n);
    }
    XSync(d, False);
    QThread::msleep(PAINT_INTERVAL_MS);
  }
}

// ------------------------------------------------------------ our client's child

class TOurs {
public:
  TOurs(quint16 port, const QString &store) : FPort(port), FStore(store) {
    TRdpControl::SetDefaultCertificateHook([](const TCertQuestion &q) {
      std::printf("ERROR unexpected certificate question for %s:%u\n", qPrintable(q.Host), unsigned(q.Port));
      return TCertAnswer::Refuse;
    });
    FStdin = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(FStdin.get(), &QSocketNotifier::activated, [this] { ReadCommands(); });
  }

  TRdpControl *NewControl() {
    auto *c = new TRdpControl;
    c->resize(DESK_W, DESK_H);
    c->SetDesktopWidth(DESK_W);
    c->SetDesktopHeight(DESK_H);
    c->SetCertStoreFile(FStore);
    c->SetServer(QStringLiteral("127.0.0.1"));
    c->SetRDPPort(FPort);
    c->SetDomain(QString::fromLatin1(TRdpTestServer::Domain));
    c->SetUserName(QString::fromLatin1(TRdpTestServer::User));
    c->SetClearTextPassword(QString::fromLatin1(TRdpTestServer::Password));
    c->show();
    QObject::connect(c, &TRdpControl::OnFirstFrame, [this] { ++FFirstFrames; });
    QObject::connect(c, &TRdpControl::OnDisconnected, [this] { ++FEnded; });
    QObject::connect(c, &TRdpControl::OnFatalError, [this] { ++FEnded; });
    FControls.push_back(c);
    return c;
  }

  // Connect to OnFirstFrame of one control after another, each closed before the next.
  int First(int runs) {
    for (int i = 0; i < runs; ++i) {
      TRdpControl *c = NewControl();
      Pause(50);
      const int firstBefore = FFirstFrames, endedBefore = FEnded;
      qint64 firstAt = 0;
      QObject::connect(c, &TRdpControl::OnFirstFrame, [&] { firstAt = NowNs(); });
      const qint64 t0 = NowNs();
      c->Connect();
      WaitFor([&] { return FFirstFrames > firstBefore || FEnded > endedBefore; }, 30000);
      if (FFirstFrames == firstBefore) {
        std::printf("ERROR no first frame (run %d)\n", i);
        return 1;
      }
      std::printf("MEASURE first_ms=%.1f\n", double(firstAt - t0) / 1e6);
      c->Disconnect();
      WaitFor([&] { return FEnded > endedBefore; }, 10000);
      delete c;
      FControls.clear();
      WaitFor([] { return TRdpSession::LiveCount() == 0; }, 10000);
    }
    return 0;
  }

  // count sessions: "BASE" with the windows shown, then after "go" connect them
  // all, "READY ok=k" once every one has its first frame, then "mark" and "quit".
  int Sessions(int count) {
    for (int i = 0; i < count; ++i) NewControl();
    Pause(300);
    std::printf("BASE\n");
    if (!WaitFor([this] { return FGo; }, 60000)) return 1;
    for (TRdpControl *c : FControls) c->Connect();
    WaitFor([&] { return FFirstFrames + FEnded >= count; }, 60000);
    std::printf("READY ok=%d\n", FFirstFrames);
    WaitFor([] { return false; }, 600000); // until "quit"
    return 1;
  }

  // One session that follows its window: "READY" at its first frame; a resize
  // timed to the first paint at the new size (the desktop's own new size where
  // the server offers display control, else the scaled picture: the shadow
  // server's case); then it waits
  // for the server to go and come back and prints when its first new frame came.
  int Reconnect() {
    TRdpControl *c = NewControl();
    c->SetDesktopWidth(0);
    c->SetDesktopHeight(0);
    c->SetAutoResize(true);
    c->SetReconnectTries(20);
    c->Connect();
    if (!WaitFor([&] { return FFirstFrames > 0 || FEnded > 0; }, 30000) || FFirstFrames == 0) {
      std::printf("ERROR no first frame\n");
      return 1;
    }
    std::printf("READY\n");

    const QSize target(800, 600);
    QWidget *view = c->focusProxy();
    qint64 paintedAt = 0;
    TPaintWatch watch(view, target, &paintedAt);
    const qint64 t0 = NowNs();
    c->resize(target);
    const bool resized = WaitFor([&] { return c->ScreenImage().size() == target; }, 3000);
    const qint64 desktopAt = NowNs();
    WaitFor([&] { return paintedAt != 0; }, 3000);
    std::printf("MEASURE resize_ms=%.1f channel=%d\n", double((resized ? desktopAt : paintedAt) - t0) / 1e6, resized ? 1 : 0);

    QObject::connect(c, &TRdpControl::OnReconnecting, [](int attempt, int) {
      std::printf("TRY attempt=%d pause_ms=%d\n", attempt, TRdpControl::ReconnectPauseMs(attempt));
    });
    const int framesBefore = FFirstFrames;
    std::printf("DROP_READY\n");
    if (!WaitFor([&] { return FFirstFrames > framesBefore; }, 120000)) {
      std::printf("ERROR did not come back\n");
      return 1;
    }
    std::printf("BACK at=%lld\n", static_cast<long long>(NowNs()));
    WaitFor([] { return false; }, 600000); // until "quit"
    return 1;
  }

  // runs resizes of one session that follows its window, on a server with the
  // display control channel: from the window's resize (the 0.3 s the size must
  // hold included) to the first frame of the remote desktop at the new size.
  int Resize(int runs) {
    TRdpControl *c = NewControl();
    c->SetDesktopWidth(0);
    c->SetDesktopHeight(0);
    c->SetAutoResize(true);
    c->Connect();
    if (!WaitFor([&] { return FFirstFrames > 0 || FEnded > 0; }, 30000) || FFirstFrames == 0) {
      std::printf("ERROR no first frame\n");
      return 1;
    }
    qint64 resizedAt = 0;
    int framesAtResize = 0;
    QSize want;
    QObject::connect(c, &TRdpControl::OnDesktopResized, [&](const QSize &size) {
      if (size != want || resizedAt) return;
      resizedAt = NowNs();
      framesAtResize = c->FramesReceived();
    });
    const QSize sizes[] = {{800, 600}, {1024, 768}};
    for (int i = 0; i < runs; ++i) {
      want = sizes[i % 2];
      resizedAt = 0;
      const qint64 t0 = NowNs();
      c->resize(want);
      if (!WaitFor([&] { return resizedAt && c->FramesReceived() > framesAtResize; }, 5000)) {
        std::printf("ERROR no frame at %dx%d\n", want.width(), want.height());
        return 1;
      }
      std::printf("MEASURE resize_ms=%.1f\n", double(NowNs() - t0) / 1e6);
      Pause(200);
    }
    return 0;
  }

private:
  // Notes when the widget first paints at the given size.
  class TPaintWatch : public QObject {
  public:
    TPaintWatch(QWidget *w, const QSize &size, qint64 *at) : FSize(size), FAt(at) { w->installEventFilter(this); }

  protected:
    bool eventFilter(QObject *o, QEvent *e) override {
      if (e->type() == QEvent::Paint && !*FAt && static_cast<QWidget *>(o)->size() == FSize) *FAt = NowNs();
      return false;
    }

  private:
    QSize FSize;
    qint64 *FAt;
  };

  void ReadCommands() {
    char buf[256];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) Quit();
    FInput.append(buf, int(n));
    int nl;
    while ((nl = FInput.indexOf('\n')) >= 0) {
      const QByteArray cmd = FInput.left(nl).trimmed();
      FInput.remove(0, nl + 1);
      if (cmd == "go") FGo = true;
      if (cmd == "quit") Quit();
      if (cmd == "mark") {
        int shown = 0;
        for (TRdpControl *c : FControls) shown += c->FramesReceived();
        std::printf("MARK shown=%d\n", shown);
      }
    }
  }

  [[noreturn]] void Quit() {
    std::fflush(stdout);
    ::_exit(0);
  }

  quint16 FPort;
  QString FStore;
  std::unique_ptr<QSocketNotifier> FStdin;
  QByteArray FInput;
  std::vector<TRdpControl *> FControls;
  int FFirstFrames = 0, FEnded = 0;
  bool FGo = false;
};

int OursMain(int argc, char **argv) {
  // argv: --ours first|sessions|reconnect|resize COUNT PORT STORE
  if (argc < 6) return 2;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  QApplication app(argc, argv);
  TOurs ours(quint16(QByteArray(argv[4]).toUInt()), QString::fromLocal8Bit(argv[5]));
  const int count = QByteArray(argv[3]).toInt();
  if (qstrcmp(argv[2], "first") == 0) return ours.First(count);
  if (qstrcmp(argv[2], "reconnect") == 0) return ours.Reconnect();
  if (qstrcmp(argv[2], "resize") == 0) return ours.Resize(count);
  return ours.Sessions(count);
}

// ------------------------------------------------------------------ the parent

// A client process whose output lines are stamped as they arrive.
class TClientProc {
public:
  struct TLine {
    qint64 At;
    QByteArray Text;
  };

  TClientProc(const QString &program, const QStringList &args, const QProcessEnvironment &env) {
    FProc.setProcessEnvironment(env);
    FProc.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&FProc, &QProcess::readyReadStandardOutput, [this] { Read(); });
    Launched = NowNs();
    // stdbuf: the log goes out a line at a time, so the stamps are the lines' own.
    FProc.start(QStringLiteral("stdbuf"), QStringList{QStringLiteral("-oL"), program} + args);
  }
  ~TClientProc() { Stop(); }

  bool Started() { return FProc.waitForStarted(10000); }
  pid_t Pid() const { return pid_t(FProc.processId()); }
  bool Running() const { return FProc.state() != QProcess::NotRunning; }
  void Send(const QByteArray &command) { FProc.write(command + '\n'); }
  void Stop() {
    if (FProc.state() == QProcess::NotRunning) return;
    FProc.kill();
    FProc.waitForFinished(5000);
  }

  // Lines containing what, in arrival order.
  std::vector<const TLine *> Find(const char *what) const {
    std::vector<const TLine *> found;
    for (const TLine &l : Lines)
      if (l.Text.contains(what)) found.push_back(&l);
    return found;
  }
  const TLine *FirstAfter(const char *what, qint64 t) const {
    for (const TLine &l : Lines)
      if (l.At >= t && l.Text.contains(what)) return &l;
    return nullptr;
  }
  // Rectangles of the bitmap updates that arrived in [from, to).
  qint64 Tiles(qint64 from, qint64 to) const {
    qint64 n = 0;
    for (const TLine &l : Lines) {
      if (l.At < from || l.At >= to) continue;
      const int i = l.Text.indexOf("BitmapUpdate: ");
      if (i >= 0) n += l.Text.mid(i + 14).trimmed().toLongLong();
    }
    return n;
  }
  int Errors() const { return int(Find("ERROR unexpected").size()); }

  qint64 Launched = 0;
  std::vector<TLine> Lines;

private:
  void Read() {
    const qint64 now = NowNs();
    FPartial += FProc.readAllStandardOutput();
    int nl;
    while ((nl = FPartial.indexOf('\n')) >= 0) {
      Lines.push_back({now, FPartial.left(nl)});
      FPartial.remove(0, nl + 1);
    }
  }

  QProcess FProc;
  QByteArray FPartial;
};

constexpr const char *CONNECT_LINE = "freerdp_connect:";
constexpr const char *UPDATE_LINE = "BitmapUpdate: ";

// On-CPU time of every thread of a process, in ns.
qint64 CpuNs(pid_t pid) {
  qint64 sum = 0;
  const QString dir = QStringLiteral("/proc/%1/task").arg(pid);
  for (const QString &tid : QDir(dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile f(dir + QLatin1Char('/') + tid + QStringLiteral("/schedstat"));
    if (f.open(QIODevice::ReadOnly)) sum += f.readAll().split(' ').value(0).toLongLong();
  }
  return sum;
}

// Physical frames of the resident pages of a process, added to frames.
void AddFrames(pid_t pid, std::vector<quint64> &frames) {
  QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
  QFile pagemap(QStringLiteral("/proc/%1/pagemap").arg(pid));
  if (!maps.open(QIODevice::ReadOnly) || !pagemap.open(QIODevice::ReadOnly)) return;
  std::vector<quint64> entries;
  for (const QByteArray &line : maps.readAll().split('\n')) {
    if (line.isEmpty() || line.endsWith("[vsyscall]")) continue;
    const QList<QByteArray> range = line.left(line.indexOf(' ')).split('-');
    const quint64 from = range.value(0).toULongLong(nullptr, 16) / 4096, to = range.value(1).toULongLong(nullptr, 16) / 4096;
    entries.resize(to - from);
    if (!pagemap.seek(qint64(from * 8))) continue;
    const qint64 got = pagemap.read(reinterpret_cast<char *>(entries.data()), qint64(entries.size() * 8));
    for (qint64 i = 0; i < got / 8; ++i)
      if (entries[size_t(i)] >> 63) frames.push_back(entries[size_t(i)] & ((quint64(1) << 55) - 1));
  }
}

struct TMem {
  qint64 UnionKb = 0, RssKb = 0, PssKb = 0;
};

TMem MemOf(const std::vector<pid_t> &pids) {
  TMem m;
  std::vector<quint64> frames;
  for (pid_t pid : pids) {
    m.RssKb += procmem::Field(pid, "status", "VmRSS");
    m.PssKb += procmem::Field(pid, "smaps_rollup", "Pss");
    AddFrames(pid, frames);
  }
  std::sort(frames.begin(), frames.end());
  m.UnionKb = qint64(std::unique(frames.begin(), frames.end()) - frames.begin()) * 4;
  return m;
}

// Least-squares line through (x, y).
struct TFit {
  double Slope = 0, Intercept = 0;
};

TFit FitLine(const std::vector<double> &x, const std::vector<double> &y) {
  const double n = double(x.size());
  double mx = 0, my = 0;
  for (size_t i = 0; i < x.size(); ++i) mx += x[i] / n, my += y[i] / n;
  double sxy = 0, sxx = 0;
  for (size_t i = 0; i < x.size(); ++i) sxy += (x[i] - mx) * (y[i] - my), sxx += (x[i] - mx) * (x[i] - mx);
  TFit f;
  f.Slope = sxx > 0 ? sxy / sxx : 0;
  f.Intercept = my - f.Slope * mx;
  return f;
}

struct TClientFigures {
  std::vector<double> FirstMs, FirstLogMs, LaunchMs;
  double Tiles = 0, CpuNs = 0, DisplayCpuNs = 0, Seconds = 0, Shown = 0;
  TMem Mem[std::size(MEM_COUNTS)];
  TMem Base[std::size(MEM_COUNTS)];
  qint64 DisplayGrowthKb[std::size(MEM_COUNTS)] = {};
  double Fps() const { return Seconds > 0 ? Tiles / TILES_PER_FRAME / Seconds : 0; }
  // MB against sessions open.
  TFit MemLine() const {
    std::vector<double> n, mb;
    for (size_t i = 0; i < std::size(MEM_COUNTS); ++i) {
      n.push_back(MEM_COUNTS[i]);
      mb.push_back(double(Mem[i].UnionKb) / 1024);
    }
    return FitLine(n, mb);
  }
  double CpuPerFrameMs() const { return Tiles > 0 ? CpuNs / 1e6 / (Tiles / TILES_PER_FRAME) : 0; }
};

class TBench {
public:
  bool Setup() {
    QString error;
    if (!FServer.Start(&error)) return Fail("test server: " + error);
    FStore = FTemp.filePath(CERT_STORE_FILE_NAME);
    TCertStore(FStore).Remember(QStringLiteral("127.0.0.1"), FServer.Port(), FServer.CertFingerprint());
    QDir(FTemp.path()).mkpath(QStringLiteral("xfhome"));

    // xfreerdp's own X display.
    FXDisplay.setProcessChannelMode(QProcess::SeparateChannels);
    FXDisplay.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                                             QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                             QStringLiteral("-noreset")});
    QByteArray out;
    if (!WaitFor([&] { return (out += FXDisplay.readAllStandardOutput()).contains('\n'); }, 20000))
      return Fail(QStringLiteral("Xvfb for xfreerdp did not start"));
    FXDisplayName = QLatin1Char(':') + QString::fromLatin1(out.trimmed());

    FLogEnv = QProcessEnvironment::systemEnvironment();
    FLogEnv.insert(QStringLiteral("WLOG_LEVEL"), QStringLiteral("ERROR"));
    FLogEnv.insert(QStringLiteral("WLOG_FILTER"), QStringLiteral("com.freerdp.core:DEBUG,com.freerdp.core.update:TRACE"));
    return true;
  }

  std::unique_ptr<TClientProc> StartXfreerdp() {
    QProcessEnvironment env = FLogEnv;
    env.insert(QStringLiteral("DISPLAY"), FXDisplayName);
    env.insert(QStringLiteral("HOME"), FTemp.filePath(QStringLiteral("xfhome")));
    return std::make_unique<TClientProc>(
        QStringLiteral("xfreerdp"),
        QStringList{QStringLiteral("/v:127.0.0.1:%1").arg(FServer.Port()), QStringLiteral("/u:") + QLatin1String(TRdpTestServer::User),
                    QStringLiteral("/p:") + QLatin1String(TRdpTestServer::Password),
                    QStringLiteral("/d:") + QLatin1String(TRdpTestServer::Domain), QStringLiteral("/cert:ignore"),
                    QStringLiteral("/size:%1x%2").arg(DESK_W).arg(DESK_H), QStringLiteral("/bpp:32")},
        env);
  }

  std::unique_ptr<TClientProc> StartOurs(const char *mode, int count, quint16 port = 0) {
    QProcessEnvironment env = FLogEnv;
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return std::make_unique<TClientProc>(QCoreApplication::applicationFilePath(),
                                         QStringList{QStringLiteral("--ours"), QLatin1String(mode), QString::number(count),
                                                     QString::number(port ? port : FServer.Port()), FStore},
                                         env);
  }

  // The resize of a session on a server with the display control channel (the
  // channel peer of the tests; the shadow server has none).
  bool ResizeWithChannel() {
    TRdpClipPeer peer;
    QString error;
    if (!peer.Start(QString(), &error)) return Fail(QStringLiteral("channel peer: ") + error);
    TCertStore(FStore).Remember(QStringLiteral("127.0.0.1"), peer.Port(), peer.CertFingerprint());
    auto o = StartOurs("resize", RESIZE_RUNS, peer.Port());
    if (!o->Started() || !WaitFor([&] { return !o->Running(); }, 120000))
      return Fail(QStringLiteral("ours did not finish the resizes"));
    if (o->Errors()) return Fail(QStringLiteral("ours was asked about the certificate"));
    for (const auto *l : o->Find("MEASURE resize_ms="))
      FResizeMs.push_back(l->Text.mid(l->Text.indexOf('=') + 1).toDouble());
    if (FResizeMs.size() != size_t(RESIZE_RUNS)) return Fail(QStringLiteral("ours: not every resize was measured"));
    return true;
  }

  // Log-based connect-to-first-update times of every connect a client made.
  static void LogFirst(const TClientProc &p, std::vector<double> &into) {
    for (const TClientProc::TLine *c : p.Find(CONNECT_LINE))
      if (const TClientProc::TLine *u = p.FirstAfter(UPDATE_LINE, c->At)) into.push_back(double(u->At - c->At) / 1e6);
  }

  bool FirstFrame() {
    for (int i = 0; i < FIRST_RUNS; ++i) {
      auto x = StartXfreerdp();
      if (!x->Started() || !WaitFor([&] { return x->FirstAfter(UPDATE_LINE, 0) || !x->Running(); }, 30000) ||
          !x->FirstAfter(UPDATE_LINE, 0))
        return Fail(QStringLiteral("xfreerdp showed no first frame"));
      const auto connects = x->Find(CONNECT_LINE);
      if (connects.empty()) return Fail(QStringLiteral("xfreerdp printed no connect line"));
      const qint64 update = x->FirstAfter(UPDATE_LINE, 0)->At;
      FX.FirstMs.push_back(double(update - connects.front()->At) / 1e6);
      FX.LaunchMs.push_back(double(update - x->Launched) / 1e6);
      x->Stop();
    }
    auto o = StartOurs("first", FIRST_RUNS);
    if (!o->Started() || !WaitFor([&] { return !o->Running(); }, 120000)) return Fail(QStringLiteral("our first-frame runs did not end"));
    for (const auto *l : o->Find("MEASURE first_ms=")) FO.FirstMs.push_back(l->Text.mid(l->Text.indexOf('=') + 1).toDouble());
    LogFirst(*o, FO.FirstLogMs);
    if (int(FO.FirstMs.size()) != FIRST_RUNS || o->Errors()) return Fail(QStringLiteral("our first-frame runs failed"));
    // xfreerdp's log-based figure is FirstMs itself.
    FX.FirstLogMs = FX.FirstMs;
    return true;
  }

  // The server sends each capture to one client and then the other, some
  // milliseconds apart. A window edge between the two would give one client a
  // frame the other has not had yet, so edges go where both have just had the
  // same capture and the next is still tens of milliseconds away.
  static void WaitBetweenCaptures(const TClientProc &o, const TClientProc &x) {
    const auto last = [](const TClientProc &p) -> qint64 {
      for (auto l = p.Lines.rbegin(); l != p.Lines.rend(); ++l)
        if (l->Text.contains(UPDATE_LINE)) return l->At;
      return 0;
    };
    constexpr qint64 MS = 1000000;
    WaitFor(
        [&] {
          const qint64 lo = last(o), lx = last(x), since = NowNs() - std::max(lo, lx);
          return lo && lx && std::abs(lo - lx) < 25 * MS && since >= 3 * MS && since < 20 * MS;
        },
        2000);
  }

  // One window with both clients connected at once, so that both see the same
  // frames of the server's screen: tiles, CPU, xfreerdp's display server's CPU.
  void Window(TClientProc &o, TClientProc &x) {
    Pause(WARM_MS);
    auto mark = [&]() -> double {
      const size_t before = o.Find("MARK shown=").size();
      o.Send("mark");
      WaitFor([&] { return o.Find("MARK shown=").size() > before; }, 5000);
      const auto marks = o.Find("MARK shown=");
      return marks.empty() ? 0 : marks.back()->Text.mid(marks.back()->Text.indexOf('=') + 1).toDouble();
    };
    const double shown0 = mark();
    WaitBetweenCaptures(o, x);
    const qint64 t0 = NowNs(), cpuO0 = CpuNs(o.Pid()), cpuX0 = CpuNs(x.Pid()), disp0 = CpuNs(pid_t(FXDisplay.processId()));
    Pause(FPS_WINDOW_MS);
    WaitBetweenCaptures(o, x);
    const qint64 t1 = NowNs(), cpuO1 = CpuNs(o.Pid()), cpuX1 = CpuNs(x.Pid()), disp1 = CpuNs(pid_t(FXDisplay.processId()));
    const double shown1 = mark();
    // A line may trail its update by the time the pipe takes: count by arrival.
    for (auto [p, f, cpu] : {std::tuple{&o, &FO, cpuO1 - cpuO0}, std::tuple{&x, &FX, cpuX1 - cpuX0}}) {
      f->Tiles += double(p->Tiles(t0, t1));
      f->CpuNs += double(cpu);
      f->Seconds += double(t1 - t0) / 1e9;
    }
    FX.DisplayCpuNs += double(disp1 - disp0);
    FO.Shown += shown1 - shown0;
  }

  bool Fps() {
    QProcess painter;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), FServer.Display());
    painter.setProcessEnvironment(env);
    painter.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--paint")});
    if (!painter.waitForStarted(10000)) return Fail(QStringLiteral("painter did not start"));
    Pause(500);
    for (int round = 0; round < FPS_ROUNDS; ++round) {
      auto o = StartOurs("sessions", 1);
      if (!o->Started() || !WaitFor([&] { return o->Find("BASE").size() > 0; }, 30000)) return Fail(QStringLiteral("ours did not start"));
      o->Send("go");
      auto x = StartXfreerdp();
      if (!WaitFor([&] { return o->Find("READY ok=1").size() > 0; }, 30000)) return Fail(QStringLiteral("ours showed no frame"));
      if (!x->Started() || !WaitFor([&] { return x->FirstAfter(UPDATE_LINE, 0) != nullptr; }, 30000))
        return Fail(QStringLiteral("xfreerdp showed no frame"));
      Window(*o, *x);
      if (o->Errors()) return Fail(QStringLiteral("ours was asked about the certificate"));
    }
    painter.kill();
    painter.waitForFinished(5000);
    Pause(300);
    return true;
  }

  bool Memory() {
    for (size_t i = 0; i < std::size(MEM_COUNTS); ++i) {
      const int n = MEM_COUNTS[i];
      {
        auto o = StartOurs("sessions", n);
        if (!o->Started() || !WaitFor([&] { return o->Find("BASE").size() > 0; }, 30000)) return Fail(QStringLiteral("ours did not start"));
        FO.Base[i] = MemOf({o->Pid()});
        o->Send("go");
        if (!WaitFor([&] { return o->Find("READY ok=").size() > 0; }, 90000) ||
            o->Find(QByteArray("READY ok=" + QByteArray::number(n)).constData()).empty())
          return Fail(QStringLiteral("ours: not every one of %1 sessions showed a frame").arg(n));
        Pause(SETTLE_MS);
        FO.Mem[i] = MemOf({o->Pid()});
      }
      {
        const qint64 display0 = procmem::Field(pid_t(FXDisplay.processId()), "status", "VmRSS");
        std::vector<std::unique_ptr<TClientProc>> xs;
        for (int k = 0; k < n; ++k) xs.push_back(StartXfreerdp());
        const bool all = WaitFor(
            [&] {
              return std::all_of(xs.begin(), xs.end(), [](const auto &x) { return x->FirstAfter(UPDATE_LINE, 0) != nullptr; });
            },
            90000);
        if (!all) return Fail(QStringLiteral("xfreerdp: not every one of %1 sessions showed a frame").arg(n));
        Pause(SETTLE_MS);
        std::vector<pid_t> pids;
        for (const auto &x : xs) pids.push_back(x->Pid());
        FX.Mem[i] = MemOf(pids);
        FX.DisplayGrowthKb[i] = procmem::Field(pid_t(FXDisplay.processId()), "status", "VmRSS") - display0;
      }
      Pause(500);
    }
    return true;
  }

  // The session that follows its window: its resize, then the server killed and
  // started again on its port: from the server being back to the first new frame.
  bool ResizeAndReconnect() {
    auto o = StartOurs("reconnect", 1);
    if (!o->Started() || !WaitFor([&] { return !o->Find("DROP_READY").empty() || !o->Running(); }, 60000) ||
        o->Find("DROP_READY").empty())
      return Fail(QStringLiteral("ours did not connect for the reconnect run"));
    for (const auto *l : o->Find("MEASURE resize_ms=")) {
      FScaledMs = l->Text.mid(l->Text.indexOf('=') + 1).split(' ').first().toDouble();
      FScaledChannel = l->Text.contains("channel=1");
    }
    FServer.KillServer();
    if (!WaitFor([&] { return !o->Find("TRY attempt=").empty(); }, 30000)) return Fail(QStringLiteral("ours did not try again"));
    QString error;
    if (!FServer.RestartServer(&error)) return Fail(error);
    const qint64 backAt = NowNs();
    if (!WaitFor([&] { return !o->Find("BACK at=").empty() || !o->Running(); }, 120000) || o->Find("BACK at=").empty())
      return Fail(QStringLiteral("ours did not come back"));
    const QByteArray back = o->Find("BACK at=").front()->Text;
    FReconnectS = double(back.mid(back.indexOf('=') + 1).toLongLong() - backAt) / 1e9;
    const auto tries = o->Find("TRY attempt=");
    const QByteArray last = tries.back()->Text;
    FReconnectTries = int(tries.size());
    FReconnectPauseMs = last.mid(last.indexOf("pause_ms=") + 9).toInt();
    o->Send("quit");
    return true;
  }

  void Report() {
    const double fo = Median(FO.FirstMs), fx = Median(FX.FirstMs);
    const double cpuO = FO.CpuPerFrameMs(), cpuX = FX.CpuPerFrameMs();
    std::printf("\nRDP clients against one freerdp-shadow-cli on 127.0.0.1:%u, %dx%d, 32 bpp planar bitmap updates\n",
                unsigned(FServer.Port()), DESK_W, DESK_H);
    std::printf("%-52s %12s %12s %8s\n", "", "ours", "xfreerdp", "ratio");
    auto row = [](const char *name, double o, double x, bool ratio = true) {
      if (ratio && x > 0)
        std::printf("%-52s %12.2f %12.2f %8.3f\n", name, o, x, o / x);
      else
        std::printf("%-52s %12.2f %12.2f %8s\n", name, o, x, "");
    };
    row("first frame, ms (median of 5)", fo, fx);
    row("  freerdp_connect -> first update line, ms", Median(FO.FirstLogMs), Median(FX.FirstLogMs));
    std::printf("%-52s %12s %12.2f\n", "  xfreerdp launch -> first update line, ms", "", Median(FX.LaunchMs));
    row("frames per second (whole 1024x768 frames)", FO.Fps(), FX.Fps());
    std::printf("%-52s %12.2f\n", "  widget repaints per second (ours)", FO.Seconds > 0 ? FO.Shown / FO.Seconds : 0.0);
    row("CPU per frame, ms", cpuO, cpuX);
    const double framesX = FX.Tiles / TILES_PER_FRAME;
    std::printf("%-52s %12s %12.2f %8.3f\n", "  xfreerdp + its X server, ms", "",
                framesX > 0 ? (FX.CpuNs + FX.DisplayCpuNs) / 1e6 / framesX : 0.0,
                framesX > 0 && FX.CpuNs + FX.DisplayCpuNs > 0 ? cpuO / ((FX.CpuNs + FX.DisplayCpuNs) / 1e6 / framesX) : 0.0);
    std::printf("%-52s %12.1f %12.1f\n", "  seconds measured", FO.Seconds, FX.Seconds);
    for (size_t i = 0; i < std::size(MEM_COUNTS); ++i) {
      const int n = MEM_COUNTS[i];
      char name[96];
      std::snprintf(name, sizeof name, "memory with %d open / %d, MB", n, n);
      row(name, double(FO.Mem[i].UnionKb) / 1024 / n, double(FX.Mem[i].UnionKb) / 1024 / n);
      std::snprintf(name, sizeof name, "  %d open, PSS sum / %d, MB", n, n);
      row(name, double(FO.Mem[i].PssKb) / 1024 / n, double(FX.Mem[i].PssKb) / 1024 / n);
      std::snprintf(name, sizeof name, "  %d open, RSS sum / %d, MB", n, n);
      row(name, double(FO.Mem[i].RssKb) / 1024 / n, double(FX.Mem[i].RssKb) / 1024 / n);
      std::snprintf(name, sizeof name, "  xfreerdp's X server grew by, / %d, MB", n);
      std::printf("%-52s %12s %12.2f\n", name, "", double(FX.DisplayGrowthKb[i]) / 1024 / n);
      std::snprintf(name, sizeof name, "  ours with %d windows before connecting, MB", n);
      std::printf("%-52s %12.2f\n", name, double(FO.Base[i].UnionKb) / 1024);
    }
    const TFit lineO = FO.MemLine(), lineX = FX.MemLine();
    row("memory per session (slope over 1, 5, 20 open), MB", lineO.Slope, lineX.Slope);
    row("  fixed part (intercept), MB", lineO.Intercept, lineX.Intercept, false);
    std::printf("%-52s %12.2f\n", "resize -> frame at the new size, ms (median of 5)", Median(FResizeMs));
    std::printf("%-52s %12.2f\n", FScaledChannel ? "  shadow server: resize -> frame at new size, ms"
                                                  : "  shadow server: resize -> first scaled paint, ms",
                FScaledMs);
    std::printf("%-52s %12.2f\n", "server back -> first new frame, s", FReconnectS);
    std::printf("%-52s %12d %12d\n", "  tries, pause before the last one (ms)", FReconnectTries, FReconnectPauseMs);
    std::printf("RESULT first_frame/xfreerdp=%.3f fps/xfreerdp=%.3f cpu_per_frame/xfreerdp=%.3f mem_per_session/xfreerdp=%.3f "
                "reconnect_s=%.3f resize_ms=%.1f\n",
                fx > 0 ? fo / fx : 0.0, FX.Fps() > 0 ? FO.Fps() / FX.Fps() : 0.0, cpuX > 0 ? cpuO / cpuX : 0.0,
                lineX.Slope > 0 ? lineO.Slope / lineX.Slope : 0.0, FReconnectS, Median(FResizeMs));
  }

  bool Fail(const QString &why) {
    std::fprintf(stderr, "bench_rdp: %s\n", qPrintable(why));
    return false;
  }

  ~TBench() {
    FXDisplay.kill();
    FXDisplay.waitForFinished(5000);
  }

private:
  TRdpTestServer FServer;
  QTemporaryDir FTemp;
  QString FStore, FXDisplayName;
  QProcess FXDisplay;
  QProcessEnvironment FLogEnv;
  TClientFigures FO, FX;
  double FReconnectS = 0, FScaledMs = 0;
  std::vector<double> FResizeMs;
  bool FScaledChannel = false;
  int FReconnectTries = 0, FReconnectPauseMs = 0;
};

} // namespace

int main(int argc, char **argv) {
  if (argc > 1 && qstrcmp(argv[1], "--paint") == 0) return PainterMain();
  if (argc > 1 && qstrcmp(argv[1], "--ours") == 0) return OursMain(argc, argv);
  QCoreApplication app(argc, argv);
  QElapsedTimer total;
  total.start();
  TBench bench;
  if (!bench.Setup() || !bench.FirstFrame() || !bench.Fps() || !bench.Memory() || !bench.ResizeAndReconnect() ||
      !bench.ResizeWithChannel())
    return 1;
  bench.Report();
  std::printf("(whole run %.0f s)\n", double(total.elapsed()) / 1000);
  return 0;
}
