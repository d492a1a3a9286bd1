// One RDP connection over FreeRDP 2: the connection runs on a worker thread of its
// own with the software GDI renderer; the session object lives on the GUI thread,
// receives the worker's results queued and passes them on as signals. Input from
// the GUI thread is queued to the worker, so no FreeRDP call ever blocks the GUI.
#pragma once

#include "uRdpRoute.h"

#include <QImage>
#include <QObject>
#include <QPoint>
#include <QRegion>
#include <QSet>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>

class QPainter;
class QTimer;

// What a session needs to know before it connects.
struct TRdpParams {
  QString Server;
  quint16 Port = 3389;
  QString Domain, UserName, Password;
  bool RedirectDrives = false, RedirectPrinters = false, RedirectPorts = false, RedirectSmartCards = false;
  // One flag in FreeRDP 2 carries both the administrative and the console session.
  bool ConsoleSession = false;
  int DesktopWidth = 1024, DesktopHeight = 768;
  // Bits per pixel: 8, 15, 16, 24 or 32; any other value is taken as 24.
  int ColorDepth = 24;
  // 0: this computer's layout, detected by the worker as it connects.
  quint32 KeyboardLayout = 0;
  int TcpConnectTimeout = 15000; // ms
  // The longest the handshake may take, not counting the time a question to the
  // user is open; then the connection is cut, wherever the library is blocked.
  int HandshakeTimeout = 20000; // ms
  // Asks for the display control channel, so the desktop can follow the window.
  bool DisplayControl = false;
  // Shares the clipboard with the remote computer through the clipboard channel.
  bool Clipboard = true;
  // The remote computer's sound: 0 played here, 1 left on the server, 2 nowhere.
  int AudioMode = 2;
  QString CertStoreFile; // empty: TCertStore::DefaultFileName()
  // A gateway, proxy or jump host on the way to the server.
  TRdpRoute Route;
};

// A certificate that neither a trusted authority vouches for nor the store knows
// (or knows with another fingerprint).
struct TCertQuestion {
  QString Host;
  quint16 Port = 0;
  QString Subject, Issuer;
  QString Fingerprint;       // SHA-256, "AB:CD:..."
  QString StoredFingerprint; // the one the store has, when Changed
  bool Changed = false;
  bool NameMismatch = false; // the certificate does not name this host
  bool Gateway = false;      // the certificate is the RD gateway's, not the server's
};

enum class TCertAnswer { Refuse, AcceptOnce, AcceptAlways };
// Asked on the GUI thread; may run a modal box. The worker waits for the answer.
using TCertHook = std::function<TCertAnswer(const TCertQuestion &)>;

// A login the server needs. The password is in clear only on its way to the library.
struct TRdpCredentials {
  QString UserName, Domain, Password;
};
// Asked on the GUI thread when the server needs a login the session lacks (refused
// false) or refused the one it had (refused true); may run a modal dialog. False:
// the user gave none, and the session ends quietly.
using TCredHook = std::function<bool(TRdpCredentials &credentials, bool refused)>;

// Facts about an end, from which the control's disconnect reason follows.
struct TRdpEndFacts {
  bool WasConnected = false;
  bool AbortAsked = false; // Disconnect or release
  bool CertRefused = false;
  bool CredentialsMissing = false;
  quint32 LastError = 0;       // freerdp_get_last_error
  quint32 ErrorInfo = 0;       // the server's error-info code, 0 when none
  bool TimedOut = false;       // the handshake took longer than allowed
  bool LoginCancelled = false; // the user gave no login when asked
  bool FailedInNla = false;    // the connection broke while the login was checked
  bool CertInvalid = false;    // the server's certificate could not be read
};
int ChooseDiscReason(const TRdpEndFacts &facts);

class TRdpSession : public QObject {
  Q_OBJECT
public:
  // Without a parent: the session decides itself when it can go (see Release).
  explicit TRdpSession(const TRdpParams &params);
  ~TRdpSession() override;

  // Starts the worker and returns at once.
  void Start();
  // Asks the worker to end and returns at once; the end is reported later.
  void Abort();
  // The owner lets go: every signal is cut, the connection is aborted, and the
  // session deletes itself once its worker has ended by itself, however long a
  // blocked handshake keeps it. Never delete a session directly.
  void Release();

  void SetCertHook(TCertHook hook) { FCertHook = std::move(hook); }
  void SetCredentialsHook(TCredHook hook) { FCredHook = std::move(hook); }

  // Input; dropped unless the session is connected. Scancodes may carry KBDEXT.
  void SendKey(quint32 scancode, bool down);
  void SendPause();
  void SendMouse(quint16 flags, int x, int y);
  void SendExtendedMouse(quint16 flags, int x, int y);
  // Asks the server to resize the remote desktop; false when it offers no way to.
  bool RequestDesktopSize(const QSize &size);
  // What the local clipboard holds (text, else a picture), for the server to paste;
  // from the GUI thread, whenever the clipboard changes.
  void SetLocalClipboard(const QString &text, const QImage &image);
  // Lets every key and mouse button up that went down and has not come up yet.
  void ReleaseKeys();

  // The longest the GUI thread waits for the worker's drawing to let the pixels go.
  static constexpr int PIXEL_WAIT_MS = 20;
  // The remote screen as last received (null before the first frame and after the
  // end, and when a drawing holds the pixels longer than PIXEL_WAIT_MS).
  QImage Snapshot() const;
  // The screen as it was when a connection broke (null when it was ended here);
  // valid once the end has been reported.
  QImage LastPicture() const;
  QSize DesktopSize() const;
  // Draws the parts of the remote screen inside clip at their own position;
  // false when the worker is busy drawing and the caller should try again soon.
  bool Paint(QPainter &painter, const QRegion &clip) const;
  int FramesReceived() const { return FFrames; }
  // FreeRDP's last error code of the ended connection.
  quint32 LastError() const { return FLastError; }
  // Why no TCP connection came about (errno), 0 when one did or it is unknown.
  int SocketError() const { return FSocketError; }
  // What the way to the server said when it failed (ssh's own last line), else empty.
  QString RouteError() const { return FRouteError; }

  // Session objects alive in this process, ended or not.
  static int LiveCount();
  // The keyboard layout of this computer as FreeRDP detects it (the X keyboard
  // map, else the locale; US English when neither tells), as a Windows layout id.
  // It asks the X server and runs programs: call it off the GUI thread.
  static quint32 DetectKeyboardLayout();

  struct TCore;
  struct TInput;

  // Shapes of RemoteCursor.
  enum TCursorShape { csDefault = 0, csHidden = 1, csImage = 2 };

Q_SIGNALS:
  void Connected();
  // Exactly one of these two ends every started session.
  void Disconnected(int discReason, quint32 errorInfo);
  void FatalError(int errorCode);
  void Warning(int warningCode, const QString &text);
  void LogonError(int error);
  void UserNameAcquired(const QString &userName);
  void FrameReady(const QRegion &dirty);
  void DesktopResized(const QSize &size);
  // The server takes desktop sizes through the display control channel from now on.
  void DisplayControlReady();
  // The pointer the server shows over its desktop; image and hotSpot for csImage.
  void RemoteCursor(int shape, const QImage &image, const QPoint &hotSpot);
  // Something was copied on the remote computer: text, or else a picture.
  void RemoteClipboard(const QString &text, const QImage &image);

private:
  void WorkerEnded();
  void AskCertificate(const TCertQuestion &question);
  void AskCredentials(const TRdpCredentials &credentials);
  void HandshakeExpired();
  void StopHandshakeLimit();
  // Runs a question hook; the session may be released while it runs.
  template <class F>
  void InHook(F f);
  void TakeFrame();
  void TakeRemoteClipboard(const QString &text, const QImage &image);
  void Queue(const TInput &input);

  std::shared_ptr<TCore> FCore;
  TCertHook FCertHook;
  TCredHook FCredHook;
  QTimer *FHandshakeTimer = nullptr;
  bool FHandshakeExpired = false;
  bool FWorkerRunning = false;
  bool FReleased = false;
  int FInHook = 0;
  int FFrames = 0;
  quint32 FLastError = 0;
  int FSocketError = 0;
  QString FRouteError;
  QSet<quint32> FDownKeys;
  QSet<quint16> FDownButtons, FDownExtButtons;
  QPoint FPointer;
  QString FRemoteText;
  QImage FRemoteImage;
};
