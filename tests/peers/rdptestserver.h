// A real RDP server on loopback for tests and benchmarks: Xvfb with a root window
// of a known colour, served by freerdp-shadow-cli with NLA against a SAM file, in
// a temporary HOME where the server keeps its self-signed certificate. An xev on
// the server's display records the keys and buttons that reach it.
//
// What this server offers (measured with FreeRDP 2.11's shadow server):
// - NLA against the SAM file: a login without the domain, or with a wrong
//   password, is refused by closing the connection after the credentials, not
//   with an error code.
// - No clipboard channel and no display control channel: a resize of the window
//   leaves the server's 1024x768 screen as it is, so sessions scale it instead.
//   The clipboard peer below has both channels, and serves the tests of each.
// - The sound channel, with formats from FreeRDP's server library; its X11 back
//   end never plays anything.
// - Killed and started again on its port (RestartServer) with the same HOME, it
//   keeps its certificate, so a session that comes back is not asked again.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class TRdpTestServer {
public:
  static constexpr const char *User = "alice";
  static constexpr const char *Password = "S3cret!";
  static constexpr const char *Domain = "TESTDOM";
  static QColor RootColour() { return QColor(0x33, 0x66, 0xcc); }

  TRdpTestServer();
  ~TRdpTestServer();
  TRdpTestServer(const TRdpTestServer &) = delete;
  TRdpTestServer &operator=(const TRdpTestServer &) = delete;

  // Starts everything and waits until the server accepts connections; false with
  // the reason in *error otherwise.
  bool Start(QString *error);
  // Ends the RDP server at once (SIGKILL), as a crash would.
  void KillServer();
  // Starts the RDP server again on the same port, with the same certificate.
  bool RestartServer(QString *error);
  // Paints the server's screen in another colour.
  bool SetRootColour(const QColor &colour);
  void Stop();

  quint16 Port() const { return FPort; }
  QString Display() const { return FDisplay; }
  // SHA-256 fingerprint of the server's certificate, as the certificate store writes it.
  QString CertFingerprint() const;

  // Starts recording key and button events on the server's root window.
  bool StartRecorder(QString *error);
  // Everything recorded so far (xev's output).
  QString Recorded();

private:
  bool StartXvfb(QString *error);
  bool RunX(const QString &program, const QStringList &args);
  bool StartShadow(QString *error);
  bool RunShadow(const QString &sam);

  QTemporaryDir FHome;
  std::unique_ptr<QProcess> FXvfb, FShadow, FRecorder;
  QString FDisplay;
  quint16 FPort = 0;
  QByteArray FRecorded;
};

// A loopback port that completes the TCP handshake and then never says a word,
// until Close.
class TSilentServer {
public:
  TSilentServer();
  ~TSilentServer() { Close(); }
  quint16 Port() const { return FPort; }
  // Takes the waiting connection, so it stays open and silent; false if none came.
  bool AcceptOne(int timeoutMs);
  // Takes every waiting connection and tells how many are held open.
  int Waiting();
  // Closes the connections held open; the port still listens.
  void DropWaiting();
  void Close();

private:
  int FListen = -1;
  QList<int> FConns;
  quint16 FPort = 0;
};

// A loopback port nobody listens on right now.
quint16 FreeLoopbackPort();

// The clipboard peer (rdpclippeer, see its comments for why it serves here): an
// RDP server on FreeRDP's server library that offers one text on the clipboard
// channel and reports what the client puts there, one line per message; it also
// resizes its desktop to the layouts of the display control channel and plays
// silence to a client that joined the sound channel, and says so.
class TRdpClipPeer {
public:
  // The colour the peer paints its whole desktop in.
  static QColor PaintColour() { return QColor(0x2e, 0x8b, 0x57); }

  TRdpClipPeer() = default;
  ~TRdpClipPeer();
  TRdpClipPeer(const TRdpClipPeer &) = delete;
  TRdpClipPeer &operator=(const TRdpClipPeer &) = delete;

  // Makes a certificate and starts the peer, which offers text (and a picture
  // given as a DIB) once a client has sent its format list; false with the reason
  // in *error otherwise.
  bool Start(const QString &offer, QString *error, const QByteArray &offerDib = QByteArray());
  quint16 Port() const { return FPort; }
  QString CertFingerprint() const { return FFingerprint; }
  // The lines reported so far.
  QStringList Lines();
  // The first line starting with prefix (and a space, or the whole line), or
  // empty when none came within ms.
  QString WaitLine(const QString &prefix, int ms);

private:
  QTemporaryDir FDir;
  std::unique_ptr<QProcess> FPeer;
  QByteArray FOut;
  quint16 FPort = 0;
  QString FFingerprint;
};
