/*
 * Gives tests a real RDP server on loopback by running external programs as children. StartXvfb
 * launches Xvfb, reads the display number it prints and paints the root window; StartShadow then
 * writes a SAM file from winpr-hash and starts freerdp-shadow-cli on a free port, waiting until it
 * accepts TCP connections and has written its certificate. RestartServer and StartRecorder rely on
 * the SAM file and the display that Start leaves behind. TSilentServer holds accepted loopback
 * connections open without answering, and TRdpClipPeer makes a certificate, launches the clipboard
 * peer and reads its stdout as lines. EndProcess kills and reaps a child and clears its pointer,
 * so Stop and the destructors can run repeatedly.
 */
#include "rdptestserver.h"

#include "uCertStore.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QThread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

sockaddr_in Loopback(quint16 port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// True only if a TCP handshake on loopback completes; the socket closes at once, so no byte is
// exchanged. A failing socket call reports false, like a refused connection.
bool Accepts(quint16 port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in a = Loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Kills a child that still runs, waits up to 5 s for it to be reaped, then destroys the QProcess;
// a null pointer returns at once, so a second call is harmless.
void EndProcess(std::unique_ptr<QProcess> &p) {
  if (!p) return;
  if (p->state() != QProcess::NotRunning) {
    p->kill();
    p->waitForFinished(5000);
  }
  p.reset();
}

} // namespace

// Binds port 0 and reads the kernel's choice back with getsockname; closing the socket frees the
// port again, so it is only likely free when a server binds it later. Returns 0 when bind or
// getsockname fails.
quint16 FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  quint16 port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

TRdpTestServer::TRdpTestServer() = default;

TRdpTestServer::~TRdpTestServer() { Stop(); }

bool TRdpTestServer::StartXvfb(QString *error) {
  FXvfb = std::make_unique<QProcess>();
  FXvfb->setProcessChannelMode(QProcess::SeparateChannels);
  // -displayfd lets the server pick a free display, so tests can run side by side.
  FXvfb->start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                        QStringLiteral("0"), QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                                        QStringLiteral("tcp"), QStringLiteral("-noreset")});
  // With -displayfd 1 Xvfb writes its display number and a newline to stdout, so output is
  // gathered until a newline arrives: "7\n" gives FDisplay ":7".
  QByteArray out;
  const QDeadlineTimer deadline(20000);
  while (!out.contains('\n')) {
    // Each wait gets the time left, at least 1 ms, so the whole loop ends within 20 s; a silent or
    // exited Xvfb gives its stderr as the error.
    if (deadline.hasExpired() || !FXvfb->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))) {
      *error = QStringLiteral("Xvfb did not start: ") + QString::fromLocal8Bit(FXvfb->readAllStandardError());
      return false;
    }
    out += FXvfb->readAllStandardOutput();
  }
  FDisplay = QLatin1Char(':') + QString::fromLatin1(out.trimmed());
  // The known root colour lets tests recognise this server's screen, and a successful xsetroot
  // shows the display answers X clients.
  if (!RunX(QStringLiteral("xsetroot"), {QStringLiteral("-solid"), RootColour().name()})) {
    *error = QStringLiteral("xsetroot failed");
    return false;
  }
  return true;
}

// Succeeds only when the X client ends normally with exit code 0 within 20 s, with DISPLAY
// pointing at the Xvfb screen.
bool TRdpTestServer::RunX(const QString &program, const QStringList &args) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("DISPLAY"), FDisplay);
  p.setProcessEnvironment(env);
  p.start(program, args);
  return p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}


bool TRdpTestServer::StartShadow(QString *error) {
  const QString sam = FHome.filePath(QStringLiteral("sam"));
  QProcess hash;
  // The hash output goes unchanged into the SAM file that the shadow server checks NLA logins
  // against.
  hash.start(QStringLiteral("winpr-hash"), {QStringLiteral("-u"), QLatin1String(User), QStringLiteral("-p"), QLatin1String(Password),
                                            QStringLiteral("-d"), QLatin1String(Domain), QStringLiteral("-f"), QStringLiteral("sam")});
  if (!hash.waitForFinished(20000) || hash.exitCode() != 0) {
    *error = QStringLiteral("winpr-hash failed");
    return false;
  }
  QFile samFile(sam);
  if (!samFile.open(QIODevice::WriteOnly) || samFile.write(hash.readAllStandardOutput()) < 0) {
    *error = QStringLiteral("cannot write the SAM file");
    return false;
  }
  samFile.close();

  // Another test may take a free port between our look and the server's bind: try again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Each attempt takes a fresh port, and RunShadow kills a server that never became ready, so at
    // most one server runs at a time.
    FPort = FreeLoopbackPort();
    if (RunShadow(sam)) return true;
  }
  *error = QStringLiteral("freerdp-shadow-cli did not start");
  return false;
}

// HOME is FHome so the server keeps its certificate there, and DISPLAY is the Xvfb screen. Ready
// means the process still runs, a loopback connection is accepted and a certificate can be read,
// all within 20 s; otherwise the process is killed and FShadow cleared.
bool TRdpTestServer::RunShadow(const QString &sam) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("HOME"), FHome.path());
  env.insert(QStringLiteral("DISPLAY"), FDisplay);
  FShadow = std::make_unique<QProcess>();
  FShadow->setProcessEnvironment(env);
  FShadow->setWorkingDirectory(FHome.path());
  FShadow->setProcessChannelMode(QProcess::MergedChannels);
  FShadow->start(QStringLiteral("freerdp-shadow-cli"),
                 {QStringLiteral("/bind-address:127.0.0.1"), QStringLiteral("/port:%1").arg(FPort), QStringLiteral("/sec:nla"),
                  QStringLiteral("/sam-file:") + sam});
  if (FShadow->waitForStarted(20000)) {
    const QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired() && FShadow->state() == QProcess::Running) {
      // Waiting for the certificate too keeps callers from reading CertFingerprint before the
      // server has written it.
      if (Accepts(FPort) && !CertFingerprint().isEmpty()) return true;
      QThread::msleep(50);
    }
  }
  EndProcess(FShadow);
  return false;
}

// FPort and the SAM file stay as they were, so the server comes back on the same port with the
// same HOME and certificate. The deadline is checked only between attempts, and each RunShadow may
// wait 20 s itself, so this can take longer than 20 s.
bool TRdpTestServer::RestartServer(QString *error) {
  EndProcess(FShadow);
  // The port may linger a moment after the kill.
  const QDeadlineTimer deadline(20000);
  while (!deadline.hasExpired()) {
    if (RunShadow(FHome.filePath(QStringLiteral("sam")))) return true;
    QThread::msleep(200);
  }
  *error = QStringLiteral("freerdp-shadow-cli did not start again");
  return false;
}

bool TRdpTestServer::SetRootColour(const QColor &colour) {
  return RunX(QStringLiteral("xsetroot"), {QStringLiteral("-solid"), colour.name()});
}

bool TRdpTestServer::Start(QString *error) {
  if (!FHome.isValid()) {
    *error = QStringLiteral("no temporary folder");
    return false;
  }
  // Xvfb comes first because StartShadow passes its FDisplay to the server.
  return StartXvfb(error) && StartShadow(error);
}

void TRdpTestServer::KillServer() { EndProcess(FShadow); }

// The recorder and the shadow server are X clients of Xvfb, so Xvfb ends last.
void TRdpTestServer::Stop() {
  EndProcess(FRecorder);
  EndProcess(FShadow);
  EndProcess(FXvfb);
}

QString TRdpTestServer::CertFingerprint() const {
  QFile f(FHome.filePath(QStringLiteral(".config/freerdp/shadow/shadow.crt")));
  // Empty when the file can't be opened or FirstPemCertificate yields nothing, which RunShadow
  // reads as not ready yet.
  if (!f.open(QIODevice::ReadOnly)) return QString();
  const QByteArray der = FirstPemCertificate(f.readAll());
  // The global-namespace CertFingerprint, not this member.
  return der.isEmpty() ? QString() : ::CertFingerprint(der);
}

bool TRdpTestServer::StartRecorder(QString *error) {
  FRecorder = std::make_unique<QProcess>();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("DISPLAY"), FDisplay);
  FRecorder->setProcessEnvironment(env);
  FRecorder->setProcessChannelMode(QProcess::MergedChannels);
  // xev on the root window prints key and button events; merged channels let Recorded take
  // everything with readAll.
  FRecorder->start(QStringLiteral("xev"), {QStringLiteral("-root"), QStringLiteral("-event"), QStringLiteral("keyboard"),
                                          QStringLiteral("-event"), QStringLiteral("button")});
  if (!FRecorder->waitForStarted(20000)) {
    *error = QStringLiteral("xev did not start");
    return false;
  }
  return true;
}

QString TRdpTestServer::Recorded() {
  // Output accumulates in FRecorded, so each call returns everything since the start, and text
  // read before Stop stays.
  if (FRecorder) FRecorded += FRecorder->readAll();
  return QString::fromLocal8Bit(FRecorded);
}

TSilentServer::TSilentServer() {
  // FPort stays 0 if bind, listen or getsockname fails. The listening socket is non-blocking so
  // accept4 in Waiting returns at once when nothing is queued.
  FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  // Room for many clients at once: each must get its TCP connection, then silence.
  if (::bind(FListen, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(FListen, 128) == 0 &&
      ::getsockname(FListen, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    FPort = ntohs(a.sin_port);
  ::fcntl(FListen, F_SETFL, O_NONBLOCK);
}

// Only a connection newer than those already held counts: one taken by an earlier Waiting call
// does not. A timeout of 0 gives an expired deadline, so the loop never runs and the result is
// false.
bool TSilentServer::AcceptOne(int timeoutMs) {
  const QDeadlineTimer deadline(timeoutMs);
  const int before = FConns.size();
  while (!deadline.hasExpired()) {
    if (Waiting() > before) return true;
    QThread::msleep(10);
  }
  return false;
}

int TSilentServer::Waiting() {
  // Drains the backlog until accept4 fails; accepted sockets are never read or written, so clients
  // see silence. After Close, FListen is -1 and nothing is accepted.
  while (FListen >= 0) {
    const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    FConns << fd;
  }
  return int(FConns.size());
}

void TSilentServer::DropWaiting() {
  for (int fd : FConns) ::close(fd);
  FConns.clear();
}

void TSilentServer::Close() {
  DropWaiting();
  // Setting FListen to -1 makes a later Close, Waiting or the destructor skip the closed
  // descriptor.
  if (FListen >= 0) ::close(FListen);
  FListen = -1;
}

TRdpClipPeer::~TRdpClipPeer() { EndProcess(FPeer); }

bool TRdpClipPeer::Start(const QString &offer, QString *error, const QByteArray &offerDib) {
  // A fresh self-signed certificate in FDir; its fingerprint lets tests compare what the client is
  // shown.
  const QString crt = FDir.filePath(QStringLiteral("peer.crt")), key = FDir.filePath(QStringLiteral("peer.key"));
  QProcess openssl;
  openssl.start(QStringLiteral("openssl"),
                {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                 QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                 QStringLiteral("/CN=clippeer"), QStringLiteral("-keyout"), key, QStringLiteral("-out"), crt});
  if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0) {
    *error = QStringLiteral("openssl: ") + QString::fromLocal8Bit(openssl.readAllStandardError());
    return false;
  }
  QFile f(crt);
  if (!f.open(QIODevice::ReadOnly)) return *error = QStringLiteral("no certificate"), false;
  FFingerprint = ::CertFingerprint(FirstPemCertificate(f.readAll()));
  FPeer = std::make_unique<QProcess>();
  // The peer's stderr goes to the test's stderr while stdout stays readable for its report lines.
  FPeer->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // The peer takes a free port itself and names it: a port looked up here could be
  // taken by another test before the peer's bind.
  FPeer->start(QStringLiteral(DESKFLEET_RDP_CLIP_PEER),
               {QStringLiteral("0"), crt, key, QString::fromLatin1(offer.toUtf8().toHex()),
                QString::fromLatin1(offerDib.toHex())});
  const QString listening = WaitLine(QStringLiteral("LISTENING"), 20000);
  // "LISTENING 40123" gives 40123; no line gives an empty string, toUInt gives 0, and that counts
  // as failure.
  FPort = quint16(listening.section(QLatin1Char(' '), 1, 1).toUInt());
  if (FPort == 0) {
    *error = QStringLiteral("the clipboard peer did not start");
    EndProcess(FPeer);
    return false;
  }
  return true;
}

QStringList TRdpClipPeer::Lines() {
  if (FPeer) FOut += FPeer->readAllStandardOutput();
  // All output is split again from the start on every call, skipping empty lines, so earlier lines
  // stay in the result.
  return QString::fromLatin1(FOut).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Scans all output so far, so a line reported before the call also matches; the prefix must be the
// whole line or be followed by a space, so "FORMAT" matches "FORMAT 13" but not "FORMATS". The
// peer's exit is checked after a scan, so its last lines still count.
QString TRdpClipPeer::WaitLine(const QString &prefix, int ms) {
  const QDeadlineTimer deadline(ms);
  for (;;) {
    for (const QString &line : Lines())
      if (line == prefix || line.startsWith(prefix + QLatin1Char(' '))) return line;
    if (deadline.hasExpired() || !FPeer || FPeer->state() == QProcess::NotRunning) return QString();
    // The session under test needs the event loop while the peer is waited for.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  }
}
