// The team store at scale, against a PostgreSQL server of the bench's own (a
// temporary cluster on a loopback port, as the tests start it): 10,000 and then
// 100,000 shared servers in folders, one program (the shared document, its
// cache, its journal and its client, all owned by this thread's event loop)
// and 49 more connected clients, each a real connection of the program's client
// that LISTENs and pulls by version into a document of its own.
//
// For each size: the first pull into the shared document (start to every row
// there), the time from a change made in the program to its confirmation by the
// server (commit), from the same change to its arrival in each of the 49 other
// documents (notify), and the longest stall of this thread's event loop, seen by
// a 5 ms heartbeat, while the pull, the edits and the cache writes run.
//
// Built with the GUI, the same again through the program's window, whose thread
// also carries the tree: the first pull into the tree, edits made as a command
// makes them (the record changed, then saved), closing, and the next start from
// the cache. Its stalls count in gui_max_block_ms too.
//
//   bench_team [--sizes 10000,100000] [--clients 50] [--edits 100] [--folder-size 200] [--stalls] [--window-only]
#include "benchisolate.h"
#include "pgtestserver.h"
#include "uTeamClient.h"
#include "uTeamDb.h"
#include "uTeamKey.h"
#include "uTeamSettings.h"
#include "uTeamSync.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#ifdef BENCH_TEAM_WINDOW
#include "uQJson.h"
#include "uSvrStore.h"
#include "uTeamSettings.h"
#include "ufrmMain.h"
#include "teamdialogs.h"
#include "ufrmMainTeam.h"

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QTreeWidget>
#endif

#include <sodium.h>

#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr double PULL_TARGET_S = 3;
constexpr double NOTIFY_TARGET_MS = 500;
constexpr double COMMIT_TARGET_MS = 50;
constexpr double BLOCK_TARGET_MS = 100;
constexpr double STATUS_TARGET_S = 1;
constexpr double STATUS_TARGET_MB = 50;

QElapsedTimer g_clock;
bool g_showStalls = false; // --stalls: each stall over 50 ms on stderr, with when it ended
bool g_windowOnly = false; // --window-only: the window's stages alone
double NowMs() { return double(g_clock.nsecsElapsed()) / 1e6; }
// This thread's own CPU time: a stall it spent running is work of ours, one it
// spent waiting may be the scheduler or the disk.
double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// For lining a stall up with a profiler's samples (perf record -k mono).
double MonotonicS() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Runs the event loop (as the program's own) until pred holds or ms pass.
bool WaitFor(const std::function<bool()> &pred, int ms) {
  if (pred()) return true;
  QEventLoop loop;
  QTimer poll, limit;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (pred()) loop.quit();
  });
  QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
  poll.start(2);
  limit.setSingleShot(true);
  limit.start(ms);
  loop.exec();
  return pred();
}

void Idle(int ms) {
  WaitFor([] { return false; }, ms);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// The event loop's heartbeat: the longest gap between two beats since Reset.
class TWatchdog {
public:
  TWatchdog() : FLast(NowMs()), FLastCpu(ThreadCpuMs()) {
    FBeat.setTimerType(Qt::PreciseTimer);
    FBeat.setInterval(5);
    QObject::connect(&FBeat, &QTimer::timeout, [this] {
      const double now = NowMs(), cpu = ThreadCpuMs();
      if (g_showStalls && now - FLast > 50)
        std::fprintf(stderr, "stall %.1f ms (%.1f ms of it running) ending at %.1f ms (monotonic %.3f s)\n", now - FLast,
                     cpu - FLastCpu, now, MonotonicS());
      FMax = std::max(FMax, now - FLast);
      FMaxCpu = std::max(FMaxCpu, cpu - FLastCpu);
      FLast = now;
      FLastCpu = cpu;
    });
    FBeat.start();
  }
  void Reset() {
    FLast = NowMs();
    FLastCpu = ThreadCpuMs();
    FMax = FMaxCpu = 0;
  }
  double Max() const { return std::max(FMax, NowMs() - FLast); }
  // The most this thread ran between two beats.
  double MaxRunning() const { return std::max(FMaxCpu, ThreadCpuMs() - FLastCpu); }

private:
  QTimer FBeat;
  double FLast = 0, FLastCpu = 0;
  double FMax = 0, FMaxCpu = 0;
};

// One of the other clients: the program's client and a document of its own,
// pulling as the program does (one pull at a time, again when more arrived).
struct TObserver {
  TTeamDoc Doc;
  std::unique_ptr<TTeamClient> Client;
  bool Pulling = false;
  bool Again = false;
  std::function<void(TObserver *)> Applied;

  void Pull() {
    if (Pulling) {
      Again = true;
      return;
    }
    Pulling = true;
    Client->Pull(Doc.LastVersion());
  }
  void Start(const QString &conn) {
    Client = std::make_unique<TTeamClient>(conn);
    TTeamClient *c = Client.get();
    QObject::connect(c, &TTeamClient::StateChanged, c, [this](TTeamState s) {
      if (s == TTeamState::Online) Pull();
      if (s == TTeamState::Offline) Pulling = Again = false;
    });
    QObject::connect(c, &TTeamClient::Notified, c, [this](const QStringList &) { Pull(); });
    QObject::connect(c, &TTeamClient::Failed, c, [this](ETeamError::TKind, const QString &, const std::vector<TTeamChange> &) {
      Pulling = false;
    });
    QObject::connect(c, &TTeamClient::Pulled, c, [this](const std::vector<TTeamRow> &rows) {
      Pulling = false;
      Doc.ApplyServerRows(rows);
      if (Applied) Applied(this);
      if (Again) {
        Again = false;
        Pull();
      }
    });
    c->Start();
  }
};

// Servers in folders of folderSize, straight into the table (the notifications
// of the load are of no interest: nobody listens yet).
bool Seed(TPgTestServer &server, const QString &db, int servers, int folderSize) {
  const int folders = (servers + folderSize - 1) / folderSize;
  const QString sql = QStringLiteral(R"SQL(
ALTER TABLE deskfleet.items DISABLE TRIGGER items_notify;
INSERT INTO deskfleet.items (key, parent_key, position, kind, members, version, data_version, place_version)
SELECT '{' || upper(uuid_in(md5('folder' || g)::cstring)::text) || '}', '', g, 3,
       jsonb_build_object('title', '机房 ' || g, 'description', ''), v, v, v
FROM (SELECT g, nextval('deskfleet.version_seq') v FROM generate_series(1, %1) g) s;
INSERT INTO deskfleet.items (key, parent_key, position, kind, members, version, data_version, place_version)
SELECT '{' || upper(uuid_in(md5('server' || g)::cstring)::text) || '}',
       '{' || upper(uuid_in(md5('folder' || ((g - 1) / %3 + 1))::cstring)::text) || '}', g, 2,
       jsonb_build_object('title', '应用服务器-' || lpad(g::text, 6, '0'),
         'server', '10.' || (g / 65536) || '.' || (g / 256 % 256) || '.' || (g % 256),
         'port', 3389, 'user', 'administrator',
         'teampassword', encode(sha256(('p' || g)::bytea) || sha256(('q' || g)::bytea) || sha256(('r' || g)::bytea), 'base64'),
         'width', 1440, 'height', 900, 'fullscreen', g % 3 = 0, 'colordeepth', 32,
         'description', CASE WHEN g % 4 = 0 THEN '生产环境' ELSE '' END,
         'diskdevices', g % 5 = 0, 'printers', false, 'smardcards', false, 'serialports', false,
         'domain', CASE WHEN g % 2 = 0 THEN 'CORP' ELSE '' END), v, v, v
FROM (SELECT g, nextval('deskfleet.version_seq') v FROM generate_series(1, %2) g) s;
ALTER TABLE deskfleet.items ENABLE TRIGGER items_notify;
ANALYZE deskfleet.items;
)SQL")
                          .arg(folders)
                          .arg(servers)
                          .arg(folderSize);
  return server.Exec(sql, db);
}

struct TFigures {
  double PullS = 0;
  double StatusS = 0, StatusMb = 0; // deskfleet-db team status on the cache the pull left
  double NotifyP95 = 0, NotifyMax = 0;
  double CommitP95 = 0, CommitMax = 0;
  double SubmitP95 = 0; // the part of a commit spent on this thread (the journal's flush)
  double BlockPull = 0, BlockEdits = 0;
  double RunPull = 0, RunEdits = 0; // of that, the thread running
  int Missed = 0;
};

// The tool's status on a folder: its time and its peak resident memory. The
// peak is the kernel's high-water mark of the program's own address space,
// read while it runs: the child's rusage would count the copy of this large
// process it was forked as.
bool RunStatus(const QString &folder, const QString &conn, TFigures *f) {
  SetTeamConnection(folder, conn);
  const QByteArray exe = DESKFLEET_DB_EXE, dir = QFile::encodeName(folder);
  const double t0 = NowMs();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl(exe.constData(), exe.constData(), "--dir", dir.constData(), "team", "status", static_cast<char *>(nullptr));
    _exit(127);
  }
  if (pid < 0) return false;
  const QByteArray statusFile = "/proc/" + QByteArray::number(pid) + "/status";
  bool execed = false;
  qint64 peakKb = 0;
  int status = 0;
  for (;;) {
    QFile st(QString::fromLatin1(statusFile));
    if (st.open(QIODevice::ReadOnly)) {
      const QByteArray text = st.readAll();
      // Until the exec, the process is still this one's copy.
      execed = execed || text.startsWith("Name:\tdeskfleet-db");
      const qsizetype at = text.indexOf("VmHWM:");
      if (execed && at >= 0) peakKb = std::max(peakKb, text.mid(at + 6, text.indexOf('\n', at) - at - 6).trimmed().split(' ').value(0).toLongLong());
    }
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return false;
    usleep(1000);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "team status failed (%d)\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return false;
  }
  f->StatusS = (NowMs() - t0) / 1000;
  f->StatusMb = double(peakKb) / 1024;
  return true;
}

bool RunSize(TPgTestServer &server, int servers, int clients, int edits, int folderSize, TFigures *f) {
  const QString db = server.CreateDatabase();
  if (db.isEmpty()) {
    std::fprintf(stderr, "cannot create a database: %s\n", qPrintable(server.Error()));
    return false;
  }
  const QString conn = server.ConnStr(db);
  TTeamDb admin;
  admin.Connect(conn, false);
  admin.Init(TTeamKey::NewMeta("bench passphrase", crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN));
  if (!Seed(server, db, servers, folderSize)) {
    std::fprintf(stderr, "cannot seed: %s\n", qPrintable(server.Error()));
    return false;
  }
  const int total = servers + (servers + folderSize - 1) / folderSize;
  TWatchdog watchdog;

  // The program starting without a cache: everything comes with the first pull.
  QTemporaryDir folder;
  const QString cache = folder.filePath(TEAM_CACHE_FILE_NAME);
  auto sync = std::make_unique<TTeamSync>(folder.path() + QLatin1Char('/'), conn);
  Idle(50);
  watchdog.Reset();
  double t0 = NowMs();
  sync->Open();
  if (!WaitFor([&] { return sync->Doc().Count() == total && !sync->Busy(); }, 120000)) {
    std::fprintf(stderr, "the pull did not finish: %d of %d rows\n", sync->Doc().Count(), total);
    return false;
  }
  f->PullS = (NowMs() - t0) / 1000;
  if (g_showStalls) std::fprintf(stderr, "pulled at %.1f ms\n", NowMs());
  // The cache is written a moment later; its write belongs to the pull's cost.
  WaitFor([&] { return QFile::exists(cache); }, 30000);
  Idle(1500);
  f->BlockPull = watchdog.Max();
  f->RunPull = watchdog.MaxRunning();
  if (!RunStatus(folder.path() + QLatin1Char('/'), conn, f)) return false;

  // The other clients start from the same rows (as from their own caches) and
  // catch up by version.
  const std::vector<TTeamRow> rows = admin.Pull(0);
  std::vector<QString> serverKeys;
  for (const TTeamRow &r : rows)
    if (r.Kind == 2) serverKeys.push_back(r.Key);
  std::vector<std::unique_ptr<TObserver>> observers;
  QString awaitedKey;
  QByteArray awaitedTitle;
  double editStart = 0;
  std::vector<double> notify, commit, submit;
  QHash<TObserver *, bool> seen;
  for (int i = 1; i < clients; ++i) {
    auto o = std::make_unique<TObserver>();
    o->Doc.ApplyServerRows(rows);
    o->Applied = [&](TObserver *who) {
      if (awaitedKey.isEmpty() || seen.value(who)) return;
      const TTeamRow *r = who->Doc.Row(awaitedKey);
      if (!r || !r->Members.contains(awaitedTitle)) return;
      seen.insert(who, true);
      notify.push_back(NowMs() - editStart);
    };
    o->Start(conn);
    observers.push_back(std::move(o));
  }
  if (!WaitFor([&] {
        return std::all_of(observers.begin(), observers.end(), [](const auto &o) {
          return o->Client->State() == TTeamState::Online && !o->Pulling;
        });
      }, 120000)) {
    std::fprintf(stderr, "the other clients did not come online\n");
    return false;
  }

  QString awaitedId;
  double committedAt = -1;
  QObject::connect(&sync->Client(), &TTeamClient::Pushed, &sync->Client(),
                   [&](const std::vector<TTeamChange> &changes, const std::vector<TTeamResult> &) {
                     for (const TTeamChange &c : changes)
                       if (c.Id == awaitedId) committedAt = NowMs();
                   });
  std::mt19937 rng(servers);
  Idle(200);
  watchdog.Reset();
  for (int i = 0; i < edits; ++i) {
    const QString key = serverKeys[std::uniform_int_distribution<size_t>(0, serverKeys.size() - 1)(rng)];
    const TTeamRow *row = sync->Doc().Row(key);
    QJsonObject members = QJsonDocument::fromJson(row->Members).object();
    const QString title = QStringLiteral("改名-%1-%2").arg(servers).arg(i);
    members.insert(QStringLiteral("title"), title);
    TTeamChange change;
    change.Op = TTeamOp::Put;
    change.Key = key;
    change.Kind = row->Kind;
    change.Members = QJsonDocument(members).toJson(QJsonDocument::Compact);
    seen.clear();
    awaitedKey = key;
    awaitedTitle = title.toUtf8();
    committedAt = -1;
    editStart = NowMs();
    awaitedId = sync->Submit(change).Id;
    submit.push_back(NowMs() - editStart);
    const bool all = WaitFor([&] { return committedAt >= 0 && size_t(seen.size()) == observers.size(); }, 10000);
    if (committedAt >= 0) commit.push_back(committedAt - editStart);
    if (!all) f->Missed += int(observers.size()) - int(seen.size());
    // Now and then a pause as long as the cache waits, so that its writes are in the figure.
    Idle((i + 1) % 20 == 0 ? 1500 : 20);
  }
  f->BlockEdits = watchdog.Max();
  f->RunEdits = watchdog.MaxRunning();
  awaitedKey.clear();
  f->NotifyP95 = Percentile(notify, 0.95);
  f->NotifyMax = Percentile(notify, 1);
  f->CommitP95 = Percentile(commit, 0.95);
  f->CommitMax = Percentile(commit, 1);
  f->SubmitP95 = Percentile(submit, 0.95);

  for (auto &o : observers) o->Client->Stop();
  observers.clear();
  sync.reset();
  admin.Close();
  server.Exec(QStringLiteral("DROP DATABASE %1").arg(db));
  return true;
}

#ifdef BENCH_TEAM_WINDOW
const QByteArray BENCH_PASSPHRASE = QByteArrayLiteral("bench passphrase");


struct TWindowFigures {
  double FirstS = 0, BlockFirst = 0;        // first pull into the tree
  double CommandP95 = 0, BlockEdits = 0;    // a command's save, and the stalls of editing
  double CloseMs = 0;                       // closing the window (the cache written)
  double StartS = 0, BlockStart = 0;        // the next start, from the cache
  int Missed = 0;
};

std::unique_ptr<TfrmMain> OpenWindow(const QString &folder) {
  auto w = std::make_unique<TfrmMain>(folder);
  w->FExitProcess = [](int) {};
  w->FStartPages = false;
  w->show();
  return w;
}

bool TeamReady(TfrmMain *w, int total) {
  TMainTeam *team = w->Team();
  return team && team->Sync().State() == TTeamState::Online && team->KeyUnlocked() &&
         team->Sync().Doc().Count() == total && !team->Sync().Busy();
}

bool RunWindow(TPgTestServer &server, int servers, int edits, int folderSize, TWindowFigures *f) {
  const QString db = server.CreateDatabase();
  if (db.isEmpty()) return false;
  const QString conn = server.ConnStr(db);
  {
    TTeamDb admin;
    admin.Connect(conn, false);
    admin.Init(TTeamKey::NewMeta(BENCH_PASSPHRASE, crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN));
  }
  if (!Seed(server, db, servers, folderSize)) return false;
  const int total = servers + (servers + folderSize - 1) / folderSize;
  // No keyring here: the passphrase dialog is answered.
  AnswerTeamPassphrases([](const QString &) -> std::optional<QByteArray> { return BENCH_PASSPHRASE; });

  QTemporaryDir folder;
  QFile local(folder.filePath(DB_FILE_NAME));
  if (!local.open(QIODevice::WriteOnly)) return false;
  local.write("{}");
  local.close();
  SetTeamConnection(folder.path() + QLatin1Char('/'), conn);
  TWatchdog watchdog;

  // First start: no cache, everything comes with the pull and goes into the tree.
  Idle(50);
  watchdog.Reset();
  double t0 = NowMs();
  auto w = OpenWindow(folder.path() + QLatin1Char('/'));
  if (!WaitFor([&] { return TeamReady(w.get(), total); }, 180000)) {
    std::fprintf(stderr, "the window's first pull did not finish\n");
    return false;
  }
  f->FirstS = (NowMs() - t0) / 1000;
  Idle(1500);
  f->BlockFirst = watchdog.Max();

  // Edits as a command makes them: the record changed, then the window saves.
  std::vector<QTreeWidgetItem *> nodes;
  QTreeWidgetItem *root = w->Team()->RootNode();
  for (int i = 0; i < root->childCount(); ++i)
    for (int j = 0; j < root->child(i)->childCount(); ++j) nodes.push_back(root->child(i)->child(j));
  if (nodes.empty()) return false;
  bool pushed = false;
  QObject::connect(&w->Team()->Sync().Client(), &TTeamClient::Pushed, w.get(),
                   [&](const std::vector<TTeamChange> &, const std::vector<TTeamResult> &) { pushed = true; });
  std::vector<double> command;
  std::mt19937 rng(servers + 1);
  Idle(200);
  watchdog.Reset();
  for (int i = 0; i < edits; ++i) {
    QTreeWidgetItem *node = nodes[std::uniform_int_distribution<size_t>(0, nodes.size() - 1)(rng)];
    TQJson *item = TfrmMain::NodeItem(node);
    if (!item) {
      ++f->Missed;
      continue;
    }
    item->ForcePath(QStringLiteral("title"))->SetAsString(QStringLiteral("窗口改名-%1-%2").arg(servers).arg(i));
    pushed = false;
    const double start = NowMs();
    w->SaveData(w->FQJson(), false);
    command.push_back(NowMs() - start);
    if (!WaitFor([&] { return pushed; }, 10000)) ++f->Missed;
    Idle((i + 1) % 20 == 0 ? 1500 : 20);
  }
  f->BlockEdits = watchdog.Max();
  f->CommandP95 = Percentile(command, 0.95);

  t0 = NowMs();
  w.reset();
  f->CloseMs = NowMs() - t0;

  // The next start: the tree comes from the cache, the server then says what is new.
  Idle(200);
  watchdog.Reset();
  t0 = NowMs();
  w = OpenWindow(folder.path() + QLatin1Char('/'));
  QStringList told;
  const auto tell = [&](bool now, const char *what) {
    if (!g_showStalls || !now || told.contains(QLatin1String(what))) return;
    told << QLatin1String(what);
    std::fprintf(stderr, "%s at %.1f ms\n", what, NowMs() - t0);
  };
  if (!WaitFor([&] {
        TMainTeam *team = w->Team();
        tell(team, "team started");
        tell(team && !team->Sync().Loading(), "cache in");
        tell(team && team->Sync().State() == TTeamState::Online, "online");
        tell(team && team->KeyUnlocked(), "unlocked");
        return TeamReady(w.get(), total);
      }, 180000)) {
    std::fprintf(stderr, "the window's start from the cache did not finish\n");
    return false;
  }
  f->StartS = (NowMs() - t0) / 1000;
  if (g_showStalls) std::fprintf(stderr, "started from the cache at %.1f ms\n", NowMs());
  Idle(1500);
  f->BlockStart = watchdog.Max();
  w.reset();
  server.Exec(QStringLiteral("DROP DATABASE %1").arg(db));
  return true;
}
#endif

const char *Verdict(bool ok) { return ok ? "ok" : "MISSED"; }

} // namespace

int main(int argc, char **argv) {
#ifdef BENCH_TEAM_WINDOW
  // The window probes every shared server it shows: the generated 10.x addresses
  // must not be pinged for real, so the run moves into a network namespace of its
  // own with only loopback, where the database server runs too. As real root, so
  // that the server can still run as its own system user.
  if (!RunIsolated(argc, argv, "bench_team", false)) return 1;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
#else
  QCoreApplication app(argc, argv);
#endif
  std::vector<int> sizes{10000, 100000};
  int clients = 50, edits = 100, folderSize = 200;
  const QStringList args = app.arguments();
  for (int i = 1; i < args.size(); i += 2) {
    if (args[i] == QLatin1String("--stalls")) {
      g_showStalls = true;
      --i;
    } else if (args[i] == QLatin1String("--window-only")) {
      g_windowOnly = true;
      --i;
    } else if (i + 1 >= args.size()) {
      std::fprintf(stderr, "%s needs a value\n", qPrintable(args[i]));
      return 2;
    } else if (args[i] == QLatin1String("--sizes")) {
      sizes.clear();
      for (const QString &s : args[i + 1].split(QLatin1Char(','))) sizes.push_back(s.toInt());
    } else if (args[i] == QLatin1String("--clients")) {
      clients = args[i + 1].toInt();
    } else if (args[i] == QLatin1String("--edits")) {
      edits = args[i + 1].toInt();
    } else if (args[i] == QLatin1String("--folder-size")) {
      folderSize = args[i + 1].toInt();
    } else {
      std::fprintf(stderr, "usage: bench_team [--sizes 10000,100000] [--clients 50] [--edits 100] [--folder-size 200] [--stalls] [--window-only]\n");
      return 2;
    }
  }
  if (sodium_init() < 0) return 1;
  g_clock.start();
  TPgTestServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "%s\n", qPrintable(server.Error()));
    return 1;
  }
  std::printf("%d clients (1 program, %d more), %d edits per size, folders of %d servers\n", clients, clients - 1, edits,
              folderSize);
  TFigures last;
  double maxBlock = 0;
  for (int servers : sizes) {
    TFigures f;
    try {
      if (!g_windowOnly && !RunSize(server, servers, clients, edits, folderSize, &f)) return 1;
    } catch (const ETeamError &e) {
      std::fprintf(stderr, "%s\n", qPrintable(e.Text));
      return 1;
    }
    std::printf("%d servers:\n", servers);
    std::printf("  first pull into the document   %8.2f s    (target <= %.0f s at 100k)\n", f.PullS, PULL_TARGET_S);
    std::printf("  team status on the cache       %8.2f s    %.1f MB (targets <= %.0f s, <= %.0f MB at 100k)\n", f.StatusS,
                f.StatusMb, STATUS_TARGET_S, STATUS_TARGET_MB);
    std::printf("  longest stall, pull and cache  %8.1f ms   (target <= %.0f); longest run between beats %.1f ms\n",
                f.BlockPull, BLOCK_TARGET_MS, f.RunPull);
    std::printf("  edit seen by the others, p95   %8.1f ms   max %.1f ms (target <= %.0f)%s\n", f.NotifyP95, f.NotifyMax,
                NOTIFY_TARGET_MS, f.Missed ? qPrintable(QStringLiteral("; %1 never seen").arg(f.Missed)) : "");
    std::printf("  commit, p95                    %8.1f ms   max %.1f ms (target <= %.0f); on this thread %.1f ms\n",
                f.CommitP95, f.CommitMax, COMMIT_TARGET_MS, f.SubmitP95);
    std::printf("  longest stall, edits           %8.1f ms   (target <= %.0f); longest run between beats %.1f ms\n",
                f.BlockEdits, BLOCK_TARGET_MS, f.RunEdits);
    std::fflush(stdout);
    last = f;
    maxBlock = std::max({maxBlock, f.BlockPull, f.BlockEdits});
#ifdef BENCH_TEAM_WINDOW
    TWindowFigures wf;
    try {
      if (!RunWindow(server, servers, std::min(edits, 40), folderSize, &wf)) return 1;
    } catch (const ETeamError &e) {
      std::fprintf(stderr, "%s\n", qPrintable(e.Text));
      return 1;
    }
    std::printf("  the window: first pull into the tree %6.2f s, longest stall %.1f ms\n", wf.FirstS, wf.BlockFirst);
    std::printf("  the window: a command's save, p95    %6.1f ms, longest stall while editing %.1f ms%s\n", wf.CommandP95,
                wf.BlockEdits, wf.Missed ? qPrintable(QStringLiteral("; %1 edits not confirmed").arg(wf.Missed)) : "");
    std::printf("  the window: closing                  %6.1f ms\n", wf.CloseMs);
    std::printf("  the window: next start, from the cache, online %6.2f s, longest stall %.1f ms\n", wf.StartS,
                wf.BlockStart);
    std::fflush(stdout);
    maxBlock = std::max({maxBlock, wf.BlockFirst, wf.BlockEdits, wf.BlockStart});
#endif
  }
  std::printf("targets: status_100k_s <= %.0f %s, status_100k_mb <= %.0f %s\n", STATUS_TARGET_S,
              Verdict(last.StatusS <= STATUS_TARGET_S), STATUS_TARGET_MB, Verdict(last.StatusMb <= STATUS_TARGET_MB));
  std::printf("targets: pull_100k_s <= %.0f %s, notify_p95_ms <= %.0f %s, edit_commit_p95_ms <= %.0f %s, "
              "gui_max_block_ms <= %.0f %s\n",
              PULL_TARGET_S, Verdict(last.PullS <= PULL_TARGET_S), NOTIFY_TARGET_MS,
              Verdict(last.NotifyP95 <= NOTIFY_TARGET_MS && last.Missed == 0), COMMIT_TARGET_MS,
              Verdict(last.CommitP95 <= COMMIT_TARGET_MS), BLOCK_TARGET_MS, Verdict(maxBlock <= BLOCK_TARGET_MS));
  std::printf("RESULT pull_100k_s=%.2f notify_p95_ms=%.1f edit_commit_p95_ms=%.1f gui_max_block_ms=%.1f "
              "status_100k_s=%.2f status_100k_mb=%.1f\n",
              last.PullS, last.NotifyP95, last.CommitP95, maxBlock, last.StatusS, last.StatusMb);
  return 0;
}
