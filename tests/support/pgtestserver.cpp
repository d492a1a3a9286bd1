/*
 * Runs a throwaway PostgreSQL server for tests. The constructor picks a cluster folder, in
 * /dev/shm when it is writable, after clearing stale ones. Start makes the cluster through
 * InitCluster on first use, then launches postgres on a free loopback port and polls it with
 * PQping until it answers. Exec, CreateDatabase and CreateLogin each open their own libpq
 * connection as the postgres superuser. As root, initdb and the server run as a dedicated system
 * user; otherwise they run as the caller.
 */
#include "pgtestserver.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <libpq-fe.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char PG_BIN[] = "/usr/lib/postgresql/15/bin/";
const char TEST_USER[] = "deskfleet-pgtest";
const int START_LIMIT_MS = 30000;

// A loopback port nobody listens on right now.
quint16 FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  quint16 port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// The account the server runs as: as root, a system user made once (parallel tests may race to make it).
bool TestAccount(uint *uid, uint *gid, QString *error) {
  // Not root: the server simply runs as the calling user.
  if (geteuid() != 0) {
    *uid = geteuid();
    *gid = getegid();
    return true;
  }
  // Two passes: the first looks the user up or runs useradd, the second only looks again.
  // useradd's own result is never checked, so a user made meanwhile by a racing test still counts
  // as found.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (const passwd *pw = getpwnam(TEST_USER)) {
      *uid = pw->pw_uid;
      *gid = pw->pw_gid;
      return true;
    }
    QProcess add;
    add.start(QStringLiteral("useradd"), {QStringLiteral("--system"), QStringLiteral("--no-create-home"),
                                          QStringLiteral("--home-dir"), QStringLiteral("/nonexistent"),
                                          QStringLiteral("--shell"), QStringLiteral("/usr/sbin/nologin"),
                                          QString::fromLatin1(TEST_USER)});
    add.waitForFinished(30000);
  }
  *error = QStringLiteral("cannot make the user %1 for the test server").arg(QString::fromLatin1(TEST_USER));
  return false;
}

void RunAs(QProcess &p, uint uid, uint gid) {
  p.setChildProcessModifier([uid, gid] {
    // The server must not outlive a test that was killed.
    prctl(PR_SET_PDEATHSIG, SIGINT);
    // Supplementary groups, then gid, then uid: once setuid has dropped root, the process could
    // change neither of the others. Exit code 126 marks a failed switch.
    if (geteuid() == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
    }
  });
}

} // namespace

namespace {
const QString CLUSTER_PREFIX = QStringLiteral("deskfleet-pgtest-");

// Clusters that a killed test left behind: no server runs on them and they are
// older than any test run. They would otherwise hold memory until a reboot.
void RemoveStaleClusters(const QString &parent) {
  // Folders modified in the last three hours are left alone, as a current run may still use them.
  const QDateTime old = QDateTime::currentDateTime().addSecs(-3 * 3600);
  for (const QFileInfo &d : QDir(parent).entryInfoList({CLUSTER_PREFIX + QLatin1Char('*')}, QDir::Dirs | QDir::NoDotAndDotDot)) {
    if (d.lastModified() > old) continue;
    QFile pidFile(d.filePath() + QStringLiteral("/data/postmaster.pid"));
    // A readable postmaster.pid whose first line names a live process keeps the folder; signal 0
    // only probes whether that process exists.
    if (pidFile.open(QIODevice::ReadOnly)) {
      const pid_t pid = pid_t(pidFile.readLine().trimmed().toInt());
      if (pid > 0 && kill(pid, 0) == 0) continue;
    }
    QDir(d.filePath()).removeRecursively();
  }
}

QString ClusterTemplate() {
  const QString shm = QStringLiteral("/dev/shm");
  const QFileInfo info(shm);
  const QString parent = info.isDir() && info.isWritable() ? shm : QDir::tempPath();
  RemoveStaleClusters(parent);
  // QTemporaryDir replaces the trailing XXXXXX with a unique suffix.
  return parent + QLatin1Char('/') + CLUSTER_PREFIX + QStringLiteral("XXXXXX");
}
} // namespace

TPgTestServer::TPgTestServer() : FDir(ClusterTemplate()) {}

TPgTestServer::~TPgTestServer() { Stop(); }

bool TPgTestServer::InitCluster() {
  if (!FDir.isValid()) {
    FError = QStringLiteral("no temporary folder");
    return false;
  }
  if (!TestAccount(&FUid, &FGid, &FError)) return false;
  const QByteArray dir = QFile::encodeName(FDir.path());
  // initdb and postgres run as FUid/FGid, so that account must own the folder they write into.
  if (chown(dir.constData(), FUid, FGid) != 0) {
    FError = QStringLiteral("cannot hand %1 to the test server's user").arg(FDir.path());
    return false;
  }
  QProcess init;
  RunAs(init, FUid, FGid);
  init.setWorkingDirectory(FDir.path());
  init.setProcessChannelMode(QProcess::MergedChannels);
  // Trust authentication lets every role connect without a password; --no-sync skips flushing the
  // new cluster to disk.
  init.start(QString::fromLatin1(PG_BIN) + QStringLiteral("initdb"),
             {QStringLiteral("-D"), FDir.filePath(QStringLiteral("data")), QStringLiteral("-U"), QStringLiteral("postgres"),
              QStringLiteral("--auth=trust"), QStringLiteral("-E"), QStringLiteral("UTF8"),
              QStringLiteral("--locale=C.UTF-8"), QStringLiteral("--no-sync")});
  if (!init.waitForFinished(120000) || init.exitStatus() != QProcess::NormalExit || init.exitCode() != 0) {
    FError = QStringLiteral("initdb failed: ") + QString::fromLocal8Bit(init.readAll()) + init.errorString();
    return false;
  }
  FInitialised = true;
  return true;
}

bool TPgTestServer::Start() {
  if (Running()) return true;
  if (!FInitialised && !InitCluster()) return false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The first attempt reuses a port from an earlier start, so a restarted server keeps its port.
    // Each retry takes a fresh port in case something else has bound the old one.
    if (FPort == 0 || attempt > 0) FPort = FreePort();
    RunAs(FProcess, FUid, FGid);
    FProcess.setWorkingDirectory(FDir.path());
    // The server's log goes to a file: an unread pipe would stop it once full.
    FProcess.setStandardOutputFile(FDir.filePath(QStringLiteral("server.log")), QIODevice::Append);
    FProcess.setStandardErrorFile(FDir.filePath(QStringLiteral("server.log")), QIODevice::Append);
    FProcess.start(QString::fromLatin1(PG_BIN) + QStringLiteral("postgres"),
                   {QStringLiteral("-D"), FDir.filePath(QStringLiteral("data")), QStringLiteral("-p"),
                    QString::number(FPort), QStringLiteral("-k"), FDir.path(), QStringLiteral("-c"),
                    QStringLiteral("listen_addresses=127.0.0.1"), QStringLiteral("-c"), QStringLiteral("fsync=off"),
                    QStringLiteral("-c"), QStringLiteral("max_connections=200"), QStringLiteral("-c"),
                    QStringLiteral("full_page_writes=off"), QStringLiteral("-c"),
                    // Its shared memory segments in the cluster, which goes with the test.
                    QStringLiteral("dynamic_shared_memory_type=mmap")});
    if (!FProcess.waitForStarted(10000)) continue;
    QElapsedTimer t;
    t.start();
    // connect_timeout caps each ping at two seconds. The loop also stops as soon as postgres
    // exits, for example when its port is taken.
    const QByteArray ping = ConnStr().toUtf8() + " connect_timeout=2";
    while (t.elapsed() < START_LIMIT_MS && FProcess.state() == QProcess::Running) {
      if (PQping(ping.constData()) == PQPING_OK) return true;
      QThread::msleep(50);
    }
    // A server that did not answer in time is stopped before the next attempt starts another one.
    Stop();
  }
  // The last 2000 bytes of the log go into the error, holding postgres's own reason for failing.
  QFile log(FDir.filePath(QStringLiteral("server.log")));
  log.open(QIODevice::ReadOnly);
  FError = QStringLiteral("the test server did not start: ") + QString::fromLocal8Bit(log.readAll().right(2000));
  return false;
}

void TPgTestServer::Stop() {
  if (FProcess.state() == QProcess::NotRunning) return;
  // Fast shutdown: clients are cut off, as when a server goes away mid-work.
  kill(pid_t(FProcess.processId()), SIGINT);
  // If the fast shutdown does not finish within 20 seconds, the process is killed outright.
  if (!FProcess.waitForFinished(20000)) {
    FProcess.kill();
    FProcess.waitForFinished(5000);
  }
}

QString TPgTestServer::ConnStr(const QString &dbname, const QString &user) const {
  // The second arg call fills %2 and %3 in one pass.
  return QStringLiteral("host=127.0.0.1 port=%1 dbname=%2 user=%3").arg(FPort).arg(dbname, user);
}

bool TPgTestServer::Exec(const QString &sql, const QString &dbname) {
  PGconn *c = PQconnectdb(ConnStr(dbname).toUtf8().constData());
  bool ok = PQstatus(c) == CONNECTION_OK;
  if (ok) {
    PGresult *r = PQexec(c, sql.toUtf8().constData());
    ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
  }
  // PQerrorMessage carries the failure of either the connection or the command.
  if (!ok) FError = QString::fromUtf8(PQerrorMessage(c));
  PQfinish(c);
  return ok;
}

QString TPgTestServer::CreateDatabase() {
  // Names run team1, team2 and so on. A failed CREATE still uses up its number and returns an
  // empty string.
  const QString name = QStringLiteral("team%1").arg(++FDatabases);
  return Exec(QStringLiteral("CREATE DATABASE %1").arg(name)) ? name : QString();
}

bool TPgTestServer::CreateLogin(const QString &name, const QStringList &memberOf) {
  // The new role's name is double-quoted, so its case is kept; member-of names are joined as
  // given.
  QString sql = QStringLiteral("CREATE ROLE \"%1\" LOGIN").arg(name);
  if (!memberOf.isEmpty()) sql += QStringLiteral(" IN ROLE ") + memberOf.join(QStringLiteral(", "));
  return Exec(sql);
}
