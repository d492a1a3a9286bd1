// Debian's own xrdp with xorgxrdp on a loopback port, for tests: a server we did
// not write, with a real X session behind it.
//
// What it takes to run it from a test (measured with xrdp 0.9.21 and xorgxrdp
// 0.9.19 on Debian 12, as root):
// - xrdp-sesman logs users in through PAM and starts Xorg as that user, so the
//   test needs a real account with a password. None is added to the machine: the
//   helper runs xrdp in mount and PID namespaces of its own, where copies of
//   /etc/passwd, /etc/group and /etc/shadow with one more user are bound over the
//   real ones. Root is needed for that, and for sesman's change of user; a user
//   namespace (unshare -r) maps only root, so the helper cannot run inside one.
// - Both programs read /etc/xrdp (xrdp finds sesman's port in sesman.ini there,
//   sesman its window manager script): a copy with our ports, logs, certificate
//   and session script is bound over it. /run/xrdp (pid files and the sockets
//   between xrdp, Xorg and the channel server) is a private folder too, so two
//   servers never meet; its mount point is created once on the machine.
// - The session script stands for the window manager: it paints the root window
//   and records the keys that reach it (xev, line-buffered into a file in the
//   user's home). Its end is the user's logoff.
// - xrdp keeps the X session after a client leaves or xrdp itself stops; the
//   next login of the same user at the same colour depth takes it over again and
//   resizes it to the client's size.
// - xrdp, stopped with SIGTERM (as a service restart does), tells its clients
//   ERRINFO_LOGOFF_BY_USER, as it does when the user logs off.
// - Stop ends Xorg first, so that it removes its own lock file and socket in
//   /tmp, then the whole PID namespace.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class TXrdpTestServer {
public:
  static constexpr const char *User = "dfxrdp";
  static constexpr const char *Password = "Xr3dp!pw";
  static QColor RootColour() { return QColor(0x33, 0x66, 0xcc); }

  TXrdpTestServer() = default;
  ~TXrdpTestServer();
  TXrdpTestServer(const TXrdpTestServer &) = delete;
  TXrdpTestServer &operator=(const TXrdpTestServer &) = delete;

  // False, with the reason, where this machine cannot run it (not root, xrdp or
  // xorgxrdp missing): tests skip then.
  static bool Available(QString *why);

  // Starts sesman and xrdp and waits until xrdp accepts connections.
  bool Start(QString *error);
  void Stop();
  // Ends xrdp with SIGTERM, as a service restart does; sesman and the X session stay.
  bool TerminateXrdp();
  // Starts xrdp again on the same port.
  bool StartXrdpAgain(QString *error);
  // Ends the session's window manager, as a user who logs off does.
  bool LogOffSession();

  quint16 Port() const { return FPort; }
  QString CertFingerprint() const { return FFingerprint; }
  // xrdp's log so far (it names the keyboard layout each client asked for).
  QString XrdpLog() const;
  // The keys that reached the session's root window (xev's output).
  QString Recorded() const;

private:
  QString Path(const QString &name) const { return FDir.filePath(name); }
  bool Prepare(QString *error);
  qint64 Init() const;
  qint64 FindInside(const QByteArray &command) const;

  QTemporaryDir FDir;
  std::unique_ptr<QProcess> FNamespace;
  quint16 FPort = 0, FSesmanPort = 0;
  uint FUid = 0;
  QString FFingerprint;
};
