/*
 * Runs the installed xrdp and xrdp-sesman as root inside private mount and PID namespaces, so
 * tests get an xrdp server on loopback without changing the host's files under /etc. Prepare
 * builds everything in a temporary folder: a new user appended to copies of passwd, group and
 * shadow, a self-signed certificate, and a copy of /etc/xrdp edited for private ports, logs and a
 * session script that paints the root and records keys with xev. Start bind-mounts these over the
 * real paths inside the namespace and launches both daemons from one shell that stays as the
 * namespace's first process. Later calls locate processes inside by scanning /proc, to signal
 * xrdp, xev or Xorg, or to start xrdp again through nsenter.
 */
#include "xrdptestserver.h"

#include "rdptestserver.h"
#include "uCertStore.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace {

// On IPv4 or IPv6 loopback: sesman, told 127.0.0.1, listens on ::1 where it can.
bool Accepts(quint16 port) {
  // Both an IPv4 and an IPv6 loopback address; either one accepting counts.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 b{};
  b.sin6_family = AF_INET6;
  b.sin6_port = htons(port);
  b.sin6_addr = in6addr_loopback;
  const std::pair<const sockaddr *, socklen_t> to[] = {{reinterpret_cast<const sockaddr *>(&a), sizeof a},
                                                       {reinterpret_cast<const sockaddr *>(&b), sizeof b}};
  for (const auto &[address, length] : to) {
    // A family the machine can't open a socket for is skipped rather than failing the probe.
    const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    const bool ok = ::connect(fd, address, length) == 0;
    ::close(fd);
    if (ok) return true;
  }
  return false;
}

QByteArray ReadAll(const QString &path) {
  QFile f(path);
  // A missing file and an empty one both give an empty array.
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool WriteAll(const QString &path, const QByteArray &data) {
  QFile f(path);
  // Succeeds only when every byte is written; Truncate drops older content.
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// Sets key in [section] of an INI text, replacing the first such line there or
// adding one at the section's start.
QByteArray SetIni(const QByteArray &text, const QByteArray &section, const QByteArray &key, const QByteArray &value) {
  // Example: "[A]\nx=1\n[B]\ny=2" with section B, key y, value 3 gives "[A]\nx=1\n[B]\ny=3". Only
  // "key=" without spaces matches, the search stops at the next header, and a missing section is
  // appended at the end with the key below it.
  QList<QByteArray> lines = text.split('\n');
  int in = -1;
  for (int i = 0; i < lines.size(); ++i) {
    const QByteArray t = lines[i].trimmed();
    if (t.startsWith('[')) {
      if (in >= 0) break;
      if (t == '[' + section + ']') in = i;
      continue;
    }
    if (in >= 0 && t.startsWith(key + '=')) {
      lines[i] = key + '=' + value;
      return lines.join('\n');
    }
  }
  if (in < 0) {
    lines << '[' + section + ']';
    in = int(lines.size()) - 1;
  }
  lines.insert(in + 1, key + '=' + value);
  return lines.join('\n');
}

// True only for a normal exit with code 0 within 30 s; stdout is stored only then.
bool Run(const QString &program, const QStringList &args, QByteArray *out = nullptr) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return false;
  if (out) *out = p.readAllStandardOutput();
  return true;
}

// Parent and name of every process the machine has.
struct TProc {
  qint64 Parent = 0;
  QByteArray Name;
};
QHash<qint64, TProc> Processes() {
  QHash<qint64, TProc> all;
  // Only numeric /proc entries are processes; one that ends meanwhile gives an empty stat and
  // fails the parenthesis check.
  for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool number = false;
    const qint64 pid = entry.toLongLong(&number);
    if (!number) continue;
    const QByteArray stat = ReadAll(QStringLiteral("/proc/%1/stat").arg(pid));
    // pid (name) state ppid ...; the name may hold spaces and parentheses.
    const qsizetype open = stat.indexOf('('), close = stat.lastIndexOf(')');
    if (open < 0 || close < open) continue;
    // After ") " come the state and then the parent: "42 (a (b) c) S 1 ..." gives the name "a (b)
    // c" and parent 1.
    const QList<QByteArray> rest = stat.mid(close + 2).split(' ');
    if (rest.size() < 2) continue;
    all.insert(pid, TProc{rest[1].toLongLong(), stat.mid(open + 1, close - open - 1)});
  }
  return all;
}

// "pid:[inode]", the same for every process of one PID namespace.
QByteArray PidNamespace(qint64 pid) {
  char target[64] = {};
  const QByteArray link = QByteArray("/proc/") + QByteArray::number(pid) + "/ns/pid";
  // readlink writes no terminating NUL and returns -1 on failure; one byte of the buffer is kept
  // back, and failure gives an empty result.
  const ssize_t n = ::readlink(link.constData(), target, sizeof target - 1);
  return n > 0 ? QByteArray(target, int(n)) : QByteArray();
}

void Signal(qint64 pid, int sig) {
  // A pid of 0 or below is ignored, because kill would then signal a whole process group.
  if (pid > 0) ::kill(pid_t(pid), sig);
}

// Signal 0 only checks existence; ESRCH means no such process. A pid of 0 counts as gone, so the
// waiting loops end at once when nothing was found.
bool Gone(qint64 pid) { return pid <= 0 || (::kill(pid_t(pid), 0) != 0 && errno == ESRCH); }

} // namespace

TXrdpTestServer::~TXrdpTestServer() { Stop(); }

bool TXrdpTestServer::Available(QString *why) {
  if (::geteuid() != 0) return *why = QStringLiteral("xrdp needs root"), false;
  // Inside a user namespace only root is mapped: sesman could not become the user.
  if (!ReadAll(QStringLiteral("/proc/self/uid_map")).simplified().startsWith("0 0 4294967295"))
    return *why = QStringLiteral("in a user namespace"), false;
  // Every binary and module the namespace script and the session need.
  for (const char *file : {"/usr/sbin/xrdp", "/usr/sbin/xrdp-sesman", "/usr/lib/xorg/Xorg",
                           "/usr/lib/xorg/modules/drivers/xrdpdev_drv.so", "/usr/bin/xev", "/usr/bin/unshare"})
    if (!QFile::exists(QLatin1String(file))) return *why = QLatin1String(file) + QStringLiteral(" is missing"), false;
  return true;
}

bool TXrdpTestServer::Prepare(QString *error) {
  if (!FDir.isValid()) return *error = QStringLiteral("no temporary folder"), false;
  // Xorg runs as the test user and must reach its home below this folder.
  ::chmod(QFile::encodeName(FDir.path()).constData(), 0711);
  // The first uid from this start value upward without a passwd entry, so the test user clashes
  // with no account.
  uid_t uid = 61234;
  while (::getpwuid(uid)) ++uid;
  FUid = uid;
  const QString home = Path(QStringLiteral("home"));
  if (!QDir().mkpath(home) || !QDir().mkpath(Path(QStringLiteral("run"))) ||
      ::chown(QFile::encodeName(home).constData(), uid, uid) != 0)
    return *error = QStringLiteral("cannot make the user's home"), false;

  QByteArray hash;
  if (!Run(QStringLiteral("openssl"), {QStringLiteral("passwd"), QStringLiteral("-6"), QLatin1String(Password)}, &hash))
    return *error = QStringLiteral("openssl passwd failed"), false;
  const QByteArray name(User), id = QByteArray::number(uid);
  // The host's account files with the new user appended; they replace /etc files only inside the
  // namespace, through Start's bind mounts.
  if (!WriteAll(Path(QStringLiteral("passwd")), ReadAll(QStringLiteral("/etc/passwd")) + name + ":x:" + id + ':' + id +
                                                    "::" + QFile::encodeName(home) + ":/bin/sh\n") ||
      !WriteAll(Path(QStringLiteral("group")), ReadAll(QStringLiteral("/etc/group")) + name + ":x:" + id + ":\n") ||
      !WriteAll(Path(QStringLiteral("shadow")),
                ReadAll(QStringLiteral("/etc/shadow")) + name + ':' + hash.trimmed() + ":19000:0:99999:7:::\n"))
    return *error = QStringLiteral("cannot write the account files"), false;
  ::chmod(QFile::encodeName(Path(QStringLiteral("shadow"))).constData(), 0640);

  const QString crt = Path(QStringLiteral("cert.pem")), key = Path(QStringLiteral("key.pem"));
  if (!Run(QStringLiteral("openssl"),
           {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
            QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
            QStringLiteral("/CN=xrdp-test"), QStringLiteral("-keyout"), key, QStringLiteral("-out"), crt}))
    return *error = QStringLiteral("openssl req failed"), false;
  // Kept so tests can compare the fingerprint a client is shown.
  FFingerprint = ::CertFingerprint(FirstPemCertificate(ReadAll(crt)));

  // The package's own files (key maps, keyboard table, RSA keys), then ours.
  const QString etc = Path(QStringLiteral("etc"));
  // "/etc/xrdp/." copies the directory's contents, hidden files included, into etc.
  if (!Run(QStringLiteral("cp"), {QStringLiteral("-a"), QStringLiteral("/etc/xrdp/."), etc}))
    return *error = QStringLiteral("cannot copy /etc/xrdp"), false;
  // Both ports are chosen now and written into the configuration, so they are only likely free
  // when the daemons bind them.
  FPort = FreeLoopbackPort();
  FSesmanPort = FreeLoopbackPort();
  QByteArray xrdp = ReadAll(etc + QStringLiteral("/xrdp.ini"));
  xrdp = SetIni(xrdp, "Globals", "port", "tcp://.:" + QByteArray::number(FPort));
  // One process for every connection: SIGTERM to it ends them all.
  xrdp = SetIni(xrdp, "Globals", "fork", "false");
  xrdp = SetIni(xrdp, "Globals", "certificate", QFile::encodeName(crt));
  xrdp = SetIni(xrdp, "Globals", "key_file", QFile::encodeName(key));
  xrdp = SetIni(xrdp, "Logging", "LogFile", QFile::encodeName(Path(QStringLiteral("xrdp.log"))));
  xrdp = SetIni(xrdp, "Logging", "EnableSyslog", "false");
  QByteArray sesman = ReadAll(etc + QStringLiteral("/sesman.ini"));
  sesman = SetIni(sesman, "Globals", "ListenPort", QByteArray::number(FSesmanPort));
  sesman = SetIni(sesman, "Logging", "LogFile", QFile::encodeName(Path(QStringLiteral("sesman.log"))));
  sesman = SetIni(sesman, "Logging", "EnableSyslog", "false");
  sesman = SetIni(sesman, "ChansrvLogging", "EnableSyslog", "false");
  // Clear of the displays Xvfb usually takes.
  sesman = SetIni(sesman, "Sessions", "X11DisplayOffset", "60");
  // The session script paints the root and then execs xev, so xev becomes the script itself and
  // LogOffSession ends it with one signal; stdbuf -oL makes each event line reach events.log as it
  // happens, for Recorded.
  const QByteArray session = "#!/bin/sh\n"
                             "xsetroot -solid '" +
                             RootColour().name().toLatin1() +
                             "'\n"
                             "exec stdbuf -oL xev -root -event keyboard > \"$HOME/events.log\" 2>&1\n";
  if (!WriteAll(etc + QStringLiteral("/xrdp.ini"), xrdp) || !WriteAll(etc + QStringLiteral("/sesman.ini"), sesman) ||
      !WriteAll(etc + QStringLiteral("/startwm.sh"), session) ||
      ::chmod(QFile::encodeName(etc + QStringLiteral("/startwm.sh")).constData(), 0755) != 0)
    return *error = QStringLiteral("cannot write the configuration"), false;
  return true;
}

bool TXrdpTestServer::Start(QString *error) {
  if (!Available(error) || !Prepare(error)) return false;
  // set -e stops the script before the daemons if any mount fails. The bind mounts exist only in
  // the private mount namespace; the final loop keeps the shell alive as the namespace's first
  // process, with set +e so a daemon's exit can't end it, and sleep so an empty wait doesn't spin.
  const QString script = QStringLiteral("set -e\n"
                                        "mount --bind \"$D/etc\" /etc/xrdp\n"
                                        "mkdir -p /run/xrdp\n"
                                        "mount --bind \"$D/run\" /run/xrdp\n"
                                        "for f in passwd group shadow; do mount --bind \"$D/$f\" /etc/$f; done\n"
                                        "xrdp-sesman -n -c /etc/xrdp/sesman.ini >\"$D/sesman.out\" 2>&1 &\n"
                                        "xrdp -n -c /etc/xrdp/xrdp.ini >\"$D/xrdp.out\" 2>&1 &\n"
                                        "set +e\n"
                                        "while :; do wait; sleep 1; done\n");
  FNamespace = std::make_unique<QProcess>();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("D"), FDir.path());
  FNamespace->setProcessEnvironment(env);
  FNamespace->setProcessChannelMode(QProcess::MergedChannels);
  // When unshare goes, its child (the namespace's first process) is killed, and
  // with it everything in the namespace; unshare goes with the test, also when
  // the test is killed.
  FNamespace->start(QStringLiteral("setpriv"),
                    {QStringLiteral("--pdeathsig"), QStringLiteral("KILL"), QStringLiteral("unshare"),
                     QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                     QStringLiteral("--pid"), QStringLiteral("--fork"), QStringLiteral("--kill-child"),
                     QStringLiteral("--mount-proc"), QStringLiteral("sh"), QStringLiteral("-c"), script});
  // Ready when both ports accept within 30 s; the loop stops early if the namespace process ends.
  // On failure the outputs of unshare and both daemons form the error, and Stop cleans up.
  const QDeadlineTimer deadline(30000);
  while (!deadline.hasExpired() && FNamespace->state() != QProcess::NotRunning) {
    if (Accepts(FPort) && Accepts(FSesmanPort)) return true;
    QThread::msleep(50);
  }
  *error = QStringLiteral("xrdp did not start: ") + QString::fromLocal8Bit(FNamespace->readAll()) +
           QString::fromLocal8Bit(ReadAll(Path(QStringLiteral("xrdp.out")))) +
           QString::fromLocal8Bit(ReadAll(Path(QStringLiteral("sesman.out"))));
  Stop();
  return false;
}

// The QProcess's pid runs unshare, whose forked child running sh is the namespace's first process.
// Returns 0 when the namespace isn't running or no such child is found.
qint64 TXrdpTestServer::Init() const {
  if (!FNamespace || FNamespace->state() == QProcess::NotRunning) return 0;
  const qint64 top = FNamespace->processId();
  const QHash<qint64, TProc> all = Processes();
  for (auto it = all.cbegin(); it != all.cend(); ++it)
    if (it->Parent == top && it->Name == "sh") return it.key();
  return 0;
}

qint64 TXrdpTestServer::FindInside(const QByteArray &command) const {
  // Everything in the namespace, also what nsenter started there later.
  const qint64 init = Init();
  if (init <= 0) return 0;
  // Comparing PID namespaces, not parents, finds processes at any depth; with several of one name,
  // the one returned follows hash order.
  const QByteArray ns = PidNamespace(init);
  const QHash<qint64, TProc> all = Processes();
  for (auto it = all.cbegin(); it != all.cend(); ++it)
    if (it->Name == command && PidNamespace(it.key()) == ns) return it.key();
  return 0;
}

bool TXrdpTestServer::TerminateXrdp() {
  // With fork=false one xrdp process holds every connection; it gets SIGTERM and is polled every
  // 20 ms for up to 20 s, and the result is true only if it is gone.
  const qint64 pid = FindInside("xrdp");
  if (pid <= 0) return false;
  Signal(pid, SIGTERM);
  const QDeadlineTimer deadline(20000);
  while (!deadline.hasExpired() && !Gone(pid)) QThread::msleep(20);
  return Gone(pid);
}

bool TXrdpTestServer::LogOffSession() {
  // Returns true as soon as the signal is sent, without waiting for xev to end.
  const qint64 pid = FindInside("xev");
  if (pid <= 0) return false;
  Signal(pid, SIGTERM);
  return true;
}

bool TXrdpTestServer::StartXrdpAgain(QString *error) {
  // The namespace's first process: its mounts and its PID namespace.
  const qint64 init = Init();
  if (init <= 0) return *error = QStringLiteral("the namespace is gone"), false;
  // nsenter joins the first process's mount namespace, where /etc/xrdp is the edited copy, and its
  // PID namespace; the new xrdp runs detached and binds FPort from that configuration.
  if (!QProcess::startDetached(QStringLiteral("nsenter"),
                               {QStringLiteral("-t"), QString::number(init), QStringLiteral("-m"), QStringLiteral("-p"),
                                QStringLiteral("xrdp"), QStringLiteral("-n"), QStringLiteral("-c"),
                                QStringLiteral("/etc/xrdp/xrdp.ini")}))
    return *error = QStringLiteral("nsenter did not start"), false;
  const QDeadlineTimer deadline(20000);
  while (!deadline.hasExpired()) {
    if (Accepts(FPort)) return true;
    QThread::msleep(50);
  }
  return *error = QStringLiteral("xrdp did not start again"), false;
}

void TXrdpTestServer::Stop() {
  if (!FNamespace) return;
  // Xorg removes its lock file and socket in /tmp when it ends by itself.
  const qint64 xorg = FindInside("Xorg");
  Signal(xorg, SIGTERM);
  const QDeadlineTimer deadline(5000);
  while (!deadline.hasExpired() && !Gone(xorg)) QThread::msleep(20);
  if (FNamespace->state() != QProcess::NotRunning) {
    // Killing the QProcess ends unshare, and through --kill-child the whole namespace.
    FNamespace->kill();
    FNamespace->waitForFinished(10000);
  }
  FNamespace.reset();
  // An Xorg that had no time to end by itself leaves its lock file and socket,
  // and later servers skip that display. With the namespace gone it has ended;
  // the files are its own where the test user owns them.
  for (const QString &log :
       QDir(Path(QStringLiteral("home"))).entryList({QStringLiteral(".xorgxrdp.*.log")}, QDir::Files | QDir::Hidden)) {
    // ".xorgxrdp.60.log" splits on '.' into "", "xorgxrdp", "60", so the display is 60 and the
    // files are /tmp/.X60-lock and /tmp/.X11-unix/X60.
    const QString display = log.section(QLatin1Char('.'), 2, 2);
    for (const QString &file :
         {QStringLiteral("/tmp/.X%1-lock").arg(display), QStringLiteral("/tmp/.X11-unix/X%1").arg(display)}) {
      struct stat st {};
      // FUid 0 means Prepare never chose a user, so nothing is removed; lstat checks the owner of
      // the path itself without following a link.
      if (FUid != 0 && ::lstat(QFile::encodeName(file).constData(), &st) == 0 && st.st_uid == FUid) QFile::remove(file);
    }
  }
}

// Empty until xrdp has written the log file named in Prepare.
QString TXrdpTestServer::XrdpLog() const { return QString::fromLocal8Bit(ReadAll(Path(QStringLiteral("xrdp.log")))); }

QString TXrdpTestServer::Recorded() const {
  // The session script writes this file in the user's home, so it is empty before any session
  // starts.
  return QString::fromLocal8Bit(ReadAll(Path(QStringLiteral("home/events.log"))));
}
