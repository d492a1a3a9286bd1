// What the session's parts share inside the RDP layer: the state the worker and the
// GUI thread hold together, and the FreeRDP callbacks each part installs. Not for
// use outside source/rdp.
#pragma once

#include "uRdpSession.h"

#include <QMetaObject>

#include <freerdp/client/cliprdr.h>
#include <freerdp/client/disp.h>
#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>
#include <winpr/synch.h>

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace RdpImpl {
enum class TInputKind { Key, Pause, Mouse, ExtMouse, DesktopSize };
} // namespace RdpImpl

struct TRdpSession::TInput {
  RdpImpl::TInputKind Kind;
  bool Down = false;
  quint32 Code = 0;
  quint16 Flags = 0;
  quint16 X = 0, Y = 0;
};

// Everything the worker and the GUI thread share. The worker keeps it alive for
// as long as it runs, so the session object may go first once it has let go.
struct TRdpSession::TCore {
  TRdpParams Params;
  // Valid until the worker has posted its end: the session waits for that.
  TRdpSession *Owner = nullptr;
  std::atomic<bool> AbortAsked{false};

  std::mutex InstLock;
  freerdp *Instance = nullptr;

  std::mutex InputLock;
  bool InputOpen = false;
  std::vector<TInput> Inputs;
  HANDLE InputEvent = nullptr;

  // The GUI paints straight from the renderer's buffer: a second full copy of
  // every remote screen would cost as much memory again as the renderer itself.
  // The worker holds PixelLock while the library draws into the buffer and while
  // it resizes or frees it; the GUI holds it while it reads.
  mutable std::timed_mutex PixelLock;
  const uchar *Pixels = nullptr;
  QSize PixelSize;
  int Stride = 0;
  // Worker only: every drawing comes from the worker's own thread, as long as
  // neither the graphics pipeline nor the video channel (which draw from channel
  // threads) is switched on.
  bool PixelsHeld = false;

  // Bookkeeping the GUI thread takes without waiting for a drawing.
  mutable std::mutex FrameLock;
  QSize Size;
  QRegion Dirty;
  bool FramePosted = false;
  std::atomic<bool> AnyFrame{false};

  // Answers to the questions the worker waits for, from the GUI thread.
  std::mutex AnswerLock;
  std::condition_variable AnswerCond;
  std::optional<TCertAnswer> CertAnswer;
  bool CredAnswered = false;
  std::optional<TRdpCredentials> CredAnswer;
  bool LoginCancelled = false;

  // The connection's socket: a duplicate of the library's descriptor, so that it
  // never names another file once the library has closed its own. Shutting it
  // down makes any read or write the library is blocked in return.
  std::mutex SockLock;
  int Sock = -1;
  bool SockCut = false;
  std::atomic<bool> TimedOut{false};
  // What the worker's last connect() said at once, and to whom.
  int ConnectErrno = 0;
  sockaddr_storage Peer{};
  socklen_t PeerLength = 0;
  // The handshake is over and the session runs: an end from here on is no longer
  // cut short, so the server hears the disconnect.
  std::atomic<bool> InSession{false};

  // The display control channel, from the channels' thread: set once the server
  // offers it, ready once it said what it takes.
  std::atomic<DispClientContext *> Disp{nullptr};
  std::atomic<bool> DispReady{false};

  // The clipboard channel, from the channels' thread, and the copy of the local
  // clipboard the GUI thread last gave (what the server gets when it asks).
  std::mutex ClipLock;
  CliprdrClientContext *Clip = nullptr;
  bool ClipReady = false;
  QString LocalText;
  QByteArray LocalDib;

  // Written by the worker before it reports the end; read after.
  QImage LastPicture;

  // Worker only.
  bool CertRefused = false;
  bool CredentialsMissing = false;
  bool CertInvalid = false;
  bool CertificateSeen = false; // the server got as far as showing its certificate
  bool Tunneled = false;        // the connection goes to a local SSH forward

  TCore() { InputEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
  ~TCore() {
    if (InputEvent) CloseHandle(InputEvent);
    ForgetSocket();
  }

  template <class F>
  void Post(F f) {
    QMetaObject::invokeMethod(
        Owner, [o = Owner, f = std::move(f)] { f(o); }, Qt::QueuedConnection);
  }

  void Warn(int code, const QString &text) {
    Post([code, text](TRdpSession *s) { Q_EMIT s->Warning(code, text); });
  }

  TCertAnswer Ask(const TCertQuestion &q) {
    {
      std::lock_guard<std::mutex> g(AnswerLock);
      CertAnswer.reset();
    }
    Post([q](TRdpSession *s) { s->AskCertificate(q); });
    std::unique_lock<std::mutex> lk(AnswerLock);
    AnswerCond.wait(lk, [&] { return CertAnswer.has_value() || AbortAsked; });
    if (AbortAsked) return TCertAnswer::Refuse;
    return *CertAnswer;
  }

  // Empty when the user gave none or the session is ending.
  std::optional<TRdpCredentials> AskLogin(const TRdpCredentials &current) {
    {
      std::lock_guard<std::mutex> g(AnswerLock);
      CredAnswered = false;
      CredAnswer.reset();
    }
    Post([current](TRdpSession *s) { s->AskCredentials(current); });
    std::unique_lock<std::mutex> lk(AnswerLock);
    AnswerCond.wait(lk, [&] { return CredAnswered || AbortAsked; });
    if (AbortAsked) return std::nullopt;
    return CredAnswer;
  }

  // The worker connected a socket for the connection (uRdpSocket).
  void NoteSocket(int fd, const sockaddr *peer, socklen_t length, int error);
  // Why the TCP connection failed (errno), 0 when it did not or that is unknown.
  int DiagnoseSocket();
  // Cuts the connection's socket, and one made later at once.
  void CutSocket();
  void ForgetSocket();

  void PostFrame() {
    Post([](TRdpSession *s) { s->TakeFrame(); });
  }
  void PostClipboard(const QString &text, const QImage &image) {
    Post([text, image](TRdpSession *s) { s->TakeRemoteClipboard(text, image); });
  }
  void PostResized(const QSize &size) {
    Post([size](TRdpSession *s) { Q_EMIT s->DesktopResized(size); });
  }
  void PostCursor(int shape, const QImage &image, const QPoint &hotSpot) {
    Post([=](TRdpSession *s) { Q_EMIT s->RemoteCursor(shape, image, hotSpot); });
  }
  void PostConnected() {
    Post([](TRdpSession *s) {
      s->StopHandshakeLimit();
      Q_EMIT s->Connected();
    });
  }
  void PostLogonError(int code) {
    Post([code](TRdpSession *s) { Q_EMIT s->LogonError(code); });
  }
  void PostFatal(quint32 lastError) {
    Post([lastError](TRdpSession *s) {
      s->FLastError = lastError;
      Q_EMIT s->FatalError(int(lastError));
    });
  }
  void PostDisconnected(int reason, quint32 errorInfo, quint32 lastError, int socketError,
                        const QString &routeError = QString()) {
    Post([=](TRdpSession *s) {
      s->FRouteError = routeError;
      s->FLastError = lastError;
      s->FSocketError = socketError;
      Q_EMIT s->Disconnected(reason, errorInfo);
    });
  }
  // The last thing the worker posts.
  void PostWorkerEnded() {
    Post([](TRdpSession *s) { s->WorkerEnded(); });
  }

  void OpenInput(bool open) {
    std::lock_guard<std::mutex> g(InputLock);
    InputOpen = open;
    if (!open) Inputs.clear();
  }
};

namespace RdpImpl {

using TCore = TRdpSession::TCore;

// Warning codes of OnWarning.
enum : int { wcPrinterService = 1, wcSmartCardService = 2, wcNoSerialPort = 3, wcCertStore = 4 };

struct TRdpContext {
  rdpClientContext Common;
  TCore *Core;
};

inline TCore *CoreOf(rdpContext *context) { return reinterpret_cast<TRdpContext *>(context)->Core; }

// Certificates (uRdpCertCheck): checked against trusted authorities, then our own store.
int VerifyCertificate(freerdp *instance, const BYTE *data, size_t length, const char *hostname, UINT16 port,
                      DWORD flags);

// Frames (uRdpFrames): the renderer's buffer shared with the GUI under PixelLock.
void HoldPixels(TCore *core);
void LetPixelsGo(TCore *core);
void TakeBuffer(TCore *core, rdpGdi *gdi);
BOOL BeginPaint(rdpContext *context);
BOOL EndPaint(rdpContext *context);
BOOL DesktopResize(rdpContext *context);
void RequestRefresh(rdpContext *context);

// The remote mouse pointer (uRdpPointer).
void RegisterPointer(rdpContext *context);

// Device channels (uRdpChannels): leaves out what is missing here, then loads the channels.
BOOL PrepareChannels(TCore *core, freerdp *instance);

// The display control channel (uRdpDisplay): asked for before the channels load.
BOOL PrepareDisplay(TCore *core, freerdp *instance);
void SendDesktopSize(TCore *core, int width, int height);

// The clipboard channel (uRdpClipboard): asked for before the channels load.
BOOL PrepareClipboard(TCore *core, freerdp *instance);
// From the GUI thread: what the local clipboard now holds, offered to the server.
void OfferClipboard(TCore *core, const QString &text, const QImage &image);

// Sockets (uRdpSocket): while set, the connection this thread makes to the
// server's port belongs to core; set from the start of a connect until it is up.
void SetSocketOwner(TCore *core);
// Whether a connect() of this socket to this address is the one to the server.
bool IsServerSocket(quint16 port, int fd, const sockaddr *address, socklen_t length);

} // namespace RdpImpl
