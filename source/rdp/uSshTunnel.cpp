/*
 * Runs the system ssh client as child processes and shares one control master among all tunnels
 * whose host arguments are equal. Start finds or creates the master in the global table and counts
 * itself as a user. If the master is not ready it spawns it and waits for its control socket. It
 * then asks the master, through that socket, to add a loopback forward, and polls the local port
 * until the port accepts. Stop asks the master to cancel that forward and gives up its use; the
 * last user kills the master and removes its socket.
 */
#include "uSshTunnel.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QHash>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

// The spawned ssh gets this process's environment unchanged.
extern char **environ;

namespace {

using TClock = std::chrono::steady_clock;

// A child with its standard error on a pipe we read; no terminal, no input.
struct TChild {
  pid_t Pid = -1;
  int Err = -1;
  QByteArray ErrText;
  int Status = 0;
  bool Ended = false;

  bool Spawn(const QStringList &args) {
    int fds[2];
    // Both pipe ends are close-on-exec; the copy made onto standard error by dup2 is not, so fd 2
    // is the only pipe end ssh keeps.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A process group of its own: a terminal's Ctrl+C is not meant for it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    // store owns the bytes argv points into, so it must outlive the spawn call; argv ends with the
    // null the spawn API requires.
    std::vector<QByteArray> store;
    for (const QString &a : args) store.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&Pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      Pid = -1;
      // rc is the spawn's error number, turned into text in the same form as ssh's own messages.
      ErrText = QByteArray("ssh: ") + strerror(rc);
      return false;
    }
    // The read end is made non-blocking, so Drain stops once the pipe is empty instead of waiting
    // for ssh to exit.
    Err = fds[0];
    ::fcntl(Err, F_SETFL, O_NONBLOCK);
    return true;
  }

  // Reads until read returns 0 at end of pipe or -1 when nothing is waiting, appending everything
  // to ErrText.
  void Drain() {
    if (Err < 0) return;
    char buf[1024];
    ssize_t n;
    while ((n = ::read(Err, buf, sizeof buf)) > 0) ErrText.append(buf, n);
  }

  // True once the child has been reaped. It drains before and after reaping, so the last lines ssh
  // wrote before exiting are in ErrText.
  bool Poll() {
    Drain();
    if (Ended || Pid < 0) return Ended;
    if (::waitpid(Pid, &Status, WNOHANG) == Pid) {
      Ended = true;
      Drain();
    }
    return Ended;
  }

  // Waits for the end; kills it after timeoutMs.
  bool Wait(int timeoutMs) {
    const auto until = TClock::now() + std::chrono::milliseconds(timeoutMs);
    while (!Poll()) {
      if (TClock::now() > until) {
        Kill();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A timeout kills the child and returns false; otherwise only a normal exit with status 0
    // counts as success.
    return WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
  }

  void Kill() {
    // Pid is -1 after a failed spawn, so nothing is signalled. The blocking waitpid after SIGTERM
    // reaps the child.
    if (Pid > 0 && !Ended) {
      ::kill(Pid, SIGTERM);
      if (::waitpid(Pid, &Status, 0) == Pid) Ended = true;
    }
    Drain();
  }

  ~TChild() {
    // A TChild going out of scope never leaves its process running or unreaped.
    Kill();
    if (Err >= 0) ::close(Err);
  }

  // ssh's last line: what it said when it gave up.
  QString LastLine() const {
    // Scans backwards for the last non-empty line, e.g. "x\nPermission denied\n\n" gives
    // "Permission denied".
    const QList<QByteArray> lines = ErrText.trimmed().split('\n');
    for (auto it = lines.crbegin(); it != lines.crend(); ++it)
      if (!it->trimmed().isEmpty()) return QString::fromLocal8Bit(it->trimmed());
    return QString();
  }
};

QString PrivateFolder() {
  static std::once_flag once;
  static QString folder;
  // Made once per process. If mkdtemp fails, the folder stays empty and every later call returns
  // empty without retrying.
  std::call_once(once, [] {
    // Short, as a socket's path is limited to about a hundred bytes.
    QByteArray tmpl = QFile::encodeName(QDir::tempPath()) + "/deskfleet-ssh-XXXXXX";
    if (::mkdtemp(tmpl.data())) folder = QFile::decodeName(tmpl);
  });
  return folder;
}

quint16 FreeLoopbackPort() {
  // Binding to port 0 lets the kernel pick a free port. The socket is closed afterwards, so the
  // port is free but not reserved; 0 means failure.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  quint16 port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool Answers(quint16 port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

QStringList HostArgs(const TSshJump &j) {
  // Options come before "--" and the host last, e.g. Port 2222, User u, Host h gives -p 2222 -l u
  // -- h. Start also uses this list as the master's key.
  QStringList args;
  if (j.Port > 0) args << QStringLiteral("-p") << QString::number(j.Port);
  if (!j.User.isEmpty()) args << QStringLiteral("-l") << j.User;
  if (!j.Via.isEmpty()) args << QStringLiteral("-J") << j.Via;
  args << j.ExtraArgs << QStringLiteral("--") << j.Host;
  return args;
}

} // namespace

struct TSshTunnel::TMaster {
  QString Key, Socket;
  TSshJump Jump;
  // Users is only changed under GMastersLock; Ready and Proc are only changed under Lock.
  std::mutex Lock; // held while it starts, so the sessions behind wait for it
  std::unique_ptr<TChild> Proc;
  bool Ready = false;
  int Users = 0;

  // Calls Poll, so an ended master is reaped as well as reported.
  bool Running() { return Proc && !Proc->Poll(); }
  QStringList Control(const QString &op) const {
    // Callers insert -L and the forward at index 1, ahead of -S.
    return QStringList{QStringLiteral("ssh"), QStringLiteral("-S"), Socket, QStringLiteral("-O"), op} + HostArgs(Jump);
  }
};

namespace {
std::mutex GMastersLock;
QHash<QString, std::shared_ptr<TSshTunnel::TMaster>> GMasters;
// Numbers the sockets m1, m2, … so that no two masters share a path.
int GSerial = 0;
} // namespace

int TSshTunnel::MastersRunning() {
  std::lock_guard<std::mutex> g(GMastersLock);
  int n = 0;
  for (const auto &m : GMasters)
    if (m->Proc && !m->Proc->Ended) ++n;
  return n;
}

bool TSshTunnel::Start(const TSshJump &jump, const QString &target, quint16 targetPort, int timeoutMs,
                       const std::atomic<bool> *abort, QString *error) {
  // Drops any earlier forward and master use first.
  Stop();
  const auto until = TClock::now() + std::chrono::milliseconds(timeoutMs);
  auto late = [&] { return TClock::now() > until || (abort && *abort); };
  const QString folder = PrivateFolder();
  if (folder.isEmpty()) {
    *error = QStringLiteral("ssh: no private folder for the control socket");
    return false;
  }
  // Joined with NUL characters so that fields cannot run into one another and collide.
  const QString key = HostArgs(jump).join(QChar(0));
  std::shared_ptr<TMaster> m;
  {
    std::lock_guard<std::mutex> g(GMastersLock);
    m = GMasters.value(key);
    if (!m) {
      m = std::make_shared<TMaster>();
      m->Key = key;
      m->Jump = jump;
      m->Socket = folder + QStringLiteral("/m%1").arg(++GSerial);
      GMasters.insert(key, m);
    }
    // Counted before the start, so another tunnel's Stop cannot remove this master from the table
    // meanwhile.
    ++m->Users;
  }
  FMaster = m;
  bool started = true;
  {
    std::lock_guard<std::mutex> g(m->Lock);
    // The socket's existence is the readiness signal, so any stale socket is removed before a new
    // master starts.
    if (!m->Ready || !m->Running()) {
      m->Ready = false;
      QFile::remove(m->Socket);
      m->Proc = std::make_unique<TChild>();
      QStringList args{QStringLiteral("ssh"),
                       QStringLiteral("-N"),
                       QStringLiteral("-M"),
                       QStringLiteral("-S"),
                       m->Socket,
                       QStringLiteral("-o"),
                       QStringLiteral("ControlPersist=no"),
                       QStringLiteral("-o"),
                       QStringLiteral("BatchMode=yes"),
                       QStringLiteral("-o"),
                       QStringLiteral("ExitOnForwardFailure=yes"),
                       QStringLiteral("-o"),
                       QStringLiteral("ServerAliveInterval=15")};
      if (!m->Proc->Spawn(args + HostArgs(jump))) {
        *error = QString::fromLocal8Bit(m->Proc->ErrText);
        started = false;
      }
      // The control socket appears once the login has been accepted.
      while (started && !QFileInfo::exists(m->Socket)) {
        if (m->Proc->Poll() || late()) {
          if (!m->Proc->Ended) m->Proc->Kill();
          *error = m->Proc->LastLine();
          if (error->isEmpty()) *error = QStringLiteral("ssh: no connection to %1").arg(jump.Host);
          started = false;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // Stays false on failure, so the next Start tries the master again.
      m->Ready = started;
    }
  }
  if (!started) {
    // Releases this tunnel's use; FForward is empty, so no cancel is sent.
    Stop();
    return false;
  }
  FLocalPort = FreeLoopbackPort();
  FForward = QStringLiteral("127.0.0.1:%1:%2:%3").arg(FLocalPort).arg(target).arg(targetPort);
  TChild add;
  QStringList args = m->Control(QStringLiteral("forward"));
  // The two inserts at index 1 in this order give "ssh -L forward -S …".
  args.insert(1, FForward);
  args.insert(1, QStringLiteral("-L"));
  // The forward command gets the time left, but at least one second, e.g. 300 ms left gives 1000.
  if (!add.Spawn(args) || !add.Wait(qMax(1000, int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        until - TClock::now())
                                                        .count())))) {
    *error = add.LastLine();
    if (error->isEmpty()) *error = m->Proc ? m->Proc->LastLine() : QString();
    FForward.clear();
    Stop();
    return false;
  }
  while (!Answers(FLocalPort)) {
    // Gives up on the deadline, an abort, or the master's end; the master's last line explains it.
    if (late() || !m->Running()) {
      *error = m->Proc ? m->Proc->LastLine() : QString();
      Stop();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void TSshTunnel::Stop() {
  if (!FMaster) return;
  std::shared_ptr<TMaster> m = std::move(FMaster);
  FMaster.reset();
  // Holding the master's lock keeps a cancel from overlapping a restart of the same master by
  // another Start.
  std::lock_guard<std::mutex> g(m->Lock);
  if (!FForward.isEmpty() && m->Running()) {
    TChild cancel;
    QStringList args = m->Control(QStringLiteral("cancel"));
    args.insert(1, FForward);
    args.insert(1, QStringLiteral("-L"));
    if (cancel.Spawn(args)) cancel.Wait(3000);
  }
  FForward.clear();
  FLocalPort = 0;
  bool last = false;
  {
    std::lock_guard<std::mutex> gm(GMastersLock);
    last = --m->Users == 0;
    // Removed under the global lock, so a later Start creates a fresh master with a new socket
    // name.
    if (last) GMasters.remove(m->Key);
  }
  if (last && m->Proc) {
    m->Proc->Kill();
    m->Proc.reset();
    QFile::remove(m->Socket);
  }
}
