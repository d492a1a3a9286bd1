// The remote desktop control: a widget that shows one remote desktop and carries
// the keyboard and the mouse to it. Its members are set before Connect; Connect
// returns at once and the outcome arrives later, always on the GUI thread, as
// OnConnected, OnDisconnected or OnFatalError. After Disconnect the control may
// still raise OnDisconnected. Destroying the control never waits for its
// connection: a connection blocked in a handshake ends and frees itself later.
#pragma once

#include "uRdpSession.h"

#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>

class QKeyEvent;
class QLabel;
class QScrollArea;
class TRdpView;

// The scancode FreeRDP sends for a key (with KBDEXT for extended keys), 0 when the
// key has none. xkbKeycode is the X11/xkb keycode where the platform gives one
// (xcb, wayland); otherwise the Qt key and the keypad flag decide.
quint32 RdpScancode(int qtKey, Qt::KeyboardModifiers modifiers, quint32 xkbKeycode);
// The pointer flags of wheel events for a Qt angle delta (120 per notch), in steps
// the protocol can carry.
QList<quint16> RdpWheelFlags(int angleDelta, bool horizontal);

// The keyboard layout of this computer as FreeRDP detects it (the X keyboard
// map, else the locale; US English when neither tells), as a Windows layout id.
// It takes a while: a session detects it on its own thread as it connects.
quint32 DetectKeyboardLayout();

class QTimer;

class TRdpControl : public QWidget {
  Q_OBJECT
public:
  // How long a size must hold before the remote desktop is asked to follow it.
  static constexpr int RESIZE_SETTLE_MS = 300;
  // A connection lost this soon after the desktop was asked to take a new size
  // was lost to the resize.
  static constexpr int RESIZE_DROP_MS = 10000;
  // Connections lost this often within this time end reconnecting.
  static constexpr int DROP_LIMIT = 5;
  static constexpr int DROP_WINDOW_MS = 60000;
  // A logoff the server reports this soon after the user's last key or click
  // here is the user's own; otherwise the server ended the session by itself.
  static constexpr int USER_LOGOFF_MS = 10000;

  explicit TRdpControl(QWidget *parent = nullptr);
  ~TRdpControl() override;

  // --- set before Connect
  QString ConnectingText() const { return FConnectingText; }
  void SetConnectingText(const QString &text);
  QString Server() const { return FServer; }
  void SetServer(const QString &server) { FServer = server; }
  int RDPPort() const { return FPort; }
  void SetRDPPort(int port) { FPort = port; }
  QString Domain() const { return FDomain; }
  void SetDomain(const QString &domain) { FDomain = domain; }
  QString UserName() const { return FUserName; }
  void SetUserName(const QString &userName) { FUserName = userName; }
  // Write-only: the password is never read back.
  void SetClearTextPassword(const QString &password) { FPassword = password; }
  bool RedirectDrives() const { return FRedirectDrives; }
  void SetRedirectDrives(bool on) { FRedirectDrives = on; }
  bool RedirectPrinters() const { return FRedirectPrinters; }
  void SetRedirectPrinters(bool on) { FRedirectPrinters = on; }
  bool RedirectPorts() const { return FRedirectPorts; }
  void SetRedirectPorts(bool on) { FRedirectPorts = on; }
  bool RedirectSmartCards() const { return FRedirectSmartCards; }
  void SetRedirectSmartCards(bool on) { FRedirectSmartCards = on; }
  bool ConnectToAdministerServer() const { return FAdminister; }
  void SetConnectToAdministerServer(bool on) { FAdminister = on; }
  bool ConnectToServerConsole() const { return FConsole; }
  void SetConnectToServerConsole(bool on) { FConsole = on; }
  // 0: the control's own size (the screen's in full screen). The server may
  // choose another size; the widget follows it.
  int DesktopWidth() const { return FDesktopWidth; }
  void SetDesktopWidth(int width) { FDesktopWidth = width; }
  int DesktopHeight() const { return FDesktopHeight; }
  void SetDesktopHeight(int height) { FDesktopHeight = height; }
  QString FullScreenTitle() const { return FFullScreenTitle; }
  void SetFullScreenTitle(const QString &title);
  // The remote desktop follows the control's size: through the display control
  // channel where the server offers it, else the picture is scaled to fit. Set
  // before Connect to ask for the channel; may be switched during a session.
  bool AutoResize() const { return FAutoResize; }
  void SetAutoResize(bool on);
  // False once the server lost the connection over a resize: the desktop keeps
  // the size that worked and the picture is scaled to the window.
  bool ServerResizes() const { return FServerResizes; }
  // Bits per pixel asked of the server: 8, 15, 16, 24 (the default) or 32.
  int ColorDepth() const { return FColorDepth; }
  void SetColorDepth(int bpp) { FColorDepth = bpp; }
  // The line shown above the remote desktop, empty when none shows.
  QString Notice() const;
  // Set before Connect: the session goes full screen once it is connected. Set on
  // a connected session: enters or leaves full screen now. Ctrl+Alt+Break (or
  // Ctrl+Alt+Enter) switches in the session.
  bool FullScreen() const { return FFullScreen; }
  void SetFullScreen(bool on);
  // 0: shortcuts stay on this computer; 1: they go to the remote computer;
  // 2: they go there in full screen only.
  int KeyboardHookMode() const { return FKeyboardHookMode; }
  void SetKeyboardHookMode(int mode) { FKeyboardHookMode = mode; }
  // 0: the remote computer's sound plays here; 1: it stays on the remote computer;
  // 2: it plays nowhere.
  int AudioRedirectionMode() const { return FAudioMode; }
  void SetAudioRedirectionMode(int mode) { FAudioMode = qBound(0, mode, 2); }
  // Shares the clipboard with the remote computer (text both ways, pictures too).
  bool Clipboard() const { return FClipboard; }
  void SetClipboard(bool on) { FClipboard = on; }
  // The keyboard layout the server is told; 0 (the default) is this computer's,
  // detected at each connect.
  quint32 KeyboardLayout() const { return FKeyboardLayout; }
  void SetKeyboardLayout(quint32 layout) { FKeyboardLayout = layout; }
  // The certificate store file; empty means TCertStore::DefaultFileName().
  QString CertStoreFile() const { return FCertStoreFile; }
  void SetCertStoreFile(const QString &fileName) { FCertStoreFile = fileName; }
  // A gateway, proxy or jump host on the way to the server; none by default.
  const TRdpRoute &Route() const { return FRoute; }
  void SetRoute(const TRdpRoute &route) { FRoute = route; }
  int TcpConnectTimeout() const { return FTcpConnectTimeout; }
  void SetTcpConnectTimeout(int ms) { FTcpConnectTimeout = ms; }
  // The longest a handshake may take, questions to the user not counted.
  int HandshakeTimeout() const { return FHandshakeTimeout; }
  void SetHandshakeTimeout(int ms) { FHandshakeTimeout = ms; }

  // The question asked about a certificate that is not trusted: this control's
  // hook, else the process-wide one, else CertificateBox.
  void SetCertificateHook(TCertHook hook) { FCertHook = std::move(hook); }
  static void SetDefaultCertificateHook(TCertHook hook);
  // The box with the fingerprint and three answers, captioned with the server's
  // caption (its address when that is empty).
  static TCertAnswer CertificateBox(const TCertQuestion &question, QWidget *parent, const QString &caption = QString());
  // The server as the control's own questions name it (its title and address);
  // empty: its address alone.
  QString Caption() const { return FCaption; }
  void SetCaption(const QString &caption) { FCaption = caption; }
  // True while a certificate question waits for its answer.
  bool CertificateQuestionOpen() const { return FQuestionsOpen > 0; }

  // Asked for a login when the server needs one the control lacks, or refused the
  // one it had; the given login is used from then on. Without a hook a missing
  // login raises OnUserNameAcquired and a refused one ends the session.
  void SetCredentialsHook(TCredHook hook) { FCredHook = std::move(hook); }
  // True while a certificate question or a login prompt is open.
  bool PromptOpen() const { return FQuestionsOpen + FLoginsOpen > 0; }

  // How often a connection that broke is made again by itself (0: never).
  int ReconnectTries() const { return FReconnectTries; }
  void SetReconnectTries(int tries) { FReconnectTries = qMax(0, tries); }
  // The pause before the given try, growing with each one.
  static int ReconnectPauseMs(int attempt);

  // --- the connection
  void Connect();
  // Connects again now, with the same settings: a session that runs is ended
  // first, one that is coming back tries at once.
  void Reconnect();
  // True while a broken connection is being made again.
  bool Reconnecting() const { return FReconnecting; }
  // 0 not connected, 1 connected, 2 connecting.
  int Connected() const { return FState; }
  void Disconnect();

  // The remote screen as last received; null before the first frame.
  QImage ScreenImage() const;
  int FramesReceived() const;
  // FreeRDP's last error code of the last ended connection (diagnostics).
  quint32 LastError() const { return FLastError; }
  // Why the last connection could not reach the server (errno), 0 when unknown.
  int SocketError() const { return FSocketError; }
  // What the way to the server said when the last connection failed (ssh's line).
  QString RouteError() const { return FRouteError; }
  bool InFullScreen() const { return FFullWindow != nullptr; }

Q_SIGNALS:
  void OnConnected();
  // discReason: TDiscReason; errorInfo: the server's error-info code, 0 when none.
  void OnDisconnected(int discReason, quint32 errorInfo);
  void OnEnterFullScreenMode();
  void OnLeaveFullScreenMode();
  void OnFatalError(int errorCode);
  // A device redirection that cannot work here; text says why.
  void OnWarning(int warningCode, const QString &text);
  void OnLogonError(int lError);
  void OnUserNameAcquired(const QString &bstrUserName);
  void OnFirstFrame();
  void OnDesktopResized(const QSize &size);
  // Ctrl+Alt+Home in the session: the window's session menu is wanted.
  void OnSessionMenu();
  // A broken connection is being made again: try attempt of tries.
  void OnReconnecting(int attempt, int tries);
  // A certificate question or a login prompt opened (true) or the last one closed.
  void OnPromptChanged(bool open);

protected:
  void resizeEvent(QResizeEvent *e) override;

private:
  friend class TRdpView;
  void ResizeSettled();
  void StartSession();
  void ReconnectLater();
  void StopReconnecting();
  void SessionConnected();
  void SessionEnded();
  void SessionFrame(const QRegion &dirty);
  void SessionCursor(int shape, const QImage &image, const QPoint &hotSpot);
  void ReleaseSession();
  void EnterFullScreen();
  void LeaveFullScreen();
  bool HooksKeys() const;
  TCertAnswer AskCertificate(const TCertQuestion &question);
  bool AskCredentials(TRdpCredentials &credentials, bool refused);
  void PromptOpened();
  void PromptClosed();
  void SessionDisconnected(int reason, quint32 errorInfo);
  // A drop of a running connection: whether it comes back now.
  bool TakeDrop(int &reason, quint32 &errorInfo);
  void UserInput() { FLastInputAt = FClock.elapsed(); }
  void ShowNotice(const QString &text);

  QString FConnectingText, FServer, FDomain, FUserName, FPassword, FFullScreenTitle, FCertStoreFile;
  QString FCaption;
  int FPort = 3389;
  bool FRedirectDrives = false, FRedirectPrinters = false, FRedirectPorts = false, FRedirectSmartCards = false;
  bool FAdminister = false, FConsole = false;
  int FDesktopWidth = 0, FDesktopHeight = 0;
  bool FFullScreen = false;
  bool FAutoResize = false;
  bool FServerResizes = true;
  int FColorDepth = 24;
  QTimer *FResizeTimer = nullptr;
  // Times on FClock: the last resize asked of the server and the size before it,
  // the user's last input, the drops lately.
  QElapsedTimer FClock;
  qint64 FResizeAskedAt = -1;
  QSize FSizeBeforeResize, FResumeSize;
  qint64 FLastInputAt = -1;
  QList<qint64> FDrops;
  bool FRetryOnce = false;
  QLabel *FNotice = nullptr;
  int FReconnectTries = 0, FAttempt = 0;
  bool FReconnecting = false;
  QTimer *FReconnectTimer = nullptr;
  QImage FLastPicture;
  QString FAcceptedOnce;
  int FKeyboardHookMode = 2;
  quint32 FKeyboardLayout = 0;
  int FAudioMode = 2;
  bool FClipboard = true;
  int FTcpConnectTimeout = 15000;
  int FHandshakeTimeout = 20000;
  TCertHook FCertHook;
  TCredHook FCredHook;
  TRdpRoute FRoute;
  int FQuestionsOpen = 0;
  int FLoginsOpen = 0;
  // Disconnect was asked for: a refused login is not asked about again.
  bool FStopAsked = false;

  TRdpSession *FSession = nullptr;
  int FState = 0;
  bool FFirstFrame = false;
  quint32 FLastError = 0;
  int FSocketError = 0;
  QString FRouteError;
  QScrollArea *FScroll = nullptr;
  TRdpView *FView = nullptr;
  QWidget *FFullWindow = nullptr;
};
