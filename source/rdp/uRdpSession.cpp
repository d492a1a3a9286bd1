#include "uRdpSession.h"

#include "uRdpCore.h"
#include "uConnRoute.h"
#include "uRdpRules.h"
#include "uSshTunnel.h"

#include <QPainter>
#include <QTimer>

#include <freerdp/client.h>
#include <freerdp/client/cmdline.h>
#include <freerdp/error.h>
#include <freerdp/input.h>
#include <freerdp/locale/keyboard.h>
#include <freerdp/settings.h>
#include <winpr/wlog.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <chrono>
#include <thread>

#include <pthread.h>

namespace {

std::atomic<int> GLive{0};
std::atomic<int> GWorkers{0};

// A worker still taking its connection down when the program ends would meet the
// TLS library's own exit clean-up, which frees what the worker still uses: the
// program's end waits a little for the workers. Registered after the library has
// registered its clean-up, so that it runs first.
void WaitWorkersAtExit() {
  for (int i = 0; i < 500 && GWorkers.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

struct TWorkerCount {
  TWorkerCount() { ++GWorkers; }
  ~TWorkerCount() { --GWorkers; }
  TWorkerCount(const TWorkerCount &) = delete;
  TWorkerCount &operator=(const TWorkerCount &) = delete;
};

// The negotiated protocols with a login checked before the session starts
// (PROTOCOL_HYBRID and PROTOCOL_HYBRID_EX); FreeRDP 2 keeps their names private.
constexpr UINT32 PROTOCOLS_NLA = 0x00000002 | 0x00000008;

using namespace RdpImpl;

void InitProcessOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A write to a connection the server has closed must fail, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    // The library logs every local disconnect and certificate check as an error.
    if (qEnvironmentVariableIsEmpty("WLOG_LEVEL")) WLog_SetLogLevel(WLog_GetRoot(), WLOG_OFF);
  });
}

// ---- connection callbacks
BOOL PreConnect(freerdp *instance) {
  TCore *core = CoreOf(instance->context);
  // The abort event is reset when connecting starts: an earlier abort is seen here.
  if (core->AbortAsked) {
    freerdp_set_last_error(instance->context, FREERDP_ERROR_CONNECT_CANCELLED);
    return FALSE;
  }
  rdpSettings *s = instance->settings;
  freerdp_settings_set_uint32(s, FreeRDP_OsMajorType, OSMAJORTYPE_UNIX);
  freerdp_settings_set_uint32(s, FreeRDP_OsMinorType, OSMINORTYPE_NATIVE_XSERVER);
  return PrepareDisplay(core, instance) && PrepareClipboard(core, instance) && PrepareChannels(core, instance);
}
BOOL PostConnect(freerdp *instance) {
  TCore *core = CoreOf(instance->context);
  HoldPixels(core);
  const bool made = gdi_init(instance, PIXEL_FORMAT_BGRX32);
  if (made) TakeBuffer(core, instance->context->gdi);
  LetPixelsGo(core);
  if (!made) return FALSE;
  instance->update->BeginPaint = BeginPaint;
  instance->update->EndPaint = EndPaint;
  instance->update->DesktopResize = DesktopResize;
  RegisterPointer(instance->context);
  return TRUE;
}

void PostDisconnect(freerdp *instance) {
  TCore *core = CoreOf(instance->context);
  HoldPixels(core);
  // What the screen showed last, for a session that may come back.
  if (!core->AbortAsked && core->AnyFrame && core->Pixels)
    core->LastPicture =
        QImage(core->Pixels, core->PixelSize.width(), core->PixelSize.height(), core->Stride, QImage::Format_RGB32)
            .copy();
  // The control lets its session go at the end, so nobody paints from here on.
  core->Pixels = nullptr;
  gdi_free(instance);
  LetPixelsGo(core);
}

bool Replace(char **field, const QString &value) {
  free(*field);
  *field = nullptr;
  if (value.isEmpty()) return true;
  *field = strdup(value.toUtf8().constData());
  return *field != nullptr;
}

BOOL Authenticate(freerdp *instance, char **username, char **password, char **domain) {
  TCore *core = CoreOf(instance->context);
  TRdpCredentials current;
  current.UserName = username && *username ? QString::fromUtf8(*username) : core->Params.UserName;
  current.Domain = domain && *domain ? QString::fromUtf8(*domain) : core->Params.Domain;
  const std::optional<TRdpCredentials> given = core->AskLogin(current);
  if (!given) {
    core->CredentialsMissing = true;
    return FALSE;
  }
  return Replace(username, given->UserName) && Replace(password, given->Password) && Replace(domain, given->Domain);
}

int LogonErrorInfo(freerdp *instance, UINT32, UINT32 type) {
  CoreOf(instance->context)->PostLogonError(int(type));
  return 1;
}

BOOL ClientNew(freerdp *instance, rdpContext *) {
  instance->PreConnect = PreConnect;
  instance->PostConnect = PostConnect;
  instance->PostDisconnect = PostDisconnect;
  instance->Authenticate = Authenticate;
  instance->VerifyX509Certificate = VerifyCertificate;
  instance->LogonErrorInfo = LogonErrorInfo;
  return TRUE;
}

int SupportedDepth(int depth) {
  switch (depth) {
  case 8:
  case 15:
  case 16:
  case 24:
  case 32: return depth;
  default: return 24;
  }
}

bool SetString(rdpSettings *s, size_t id, const QString &value) {
  return value.isEmpty() || freerdp_settings_set_string(s, id, value.toUtf8().constData());
}

bool ApplyParams(rdpSettings *s, const TRdpParams &p) {
  return SetString(s, FreeRDP_ServerHostname, p.Server) && SetString(s, FreeRDP_Domain, p.Domain) &&
         SetString(s, FreeRDP_Username, p.UserName) && SetString(s, FreeRDP_Password, p.Password) &&
         freerdp_settings_set_uint32(s, FreeRDP_ServerPort, p.Port) &&
         freerdp_settings_set_uint32(s, FreeRDP_DesktopWidth, UINT32(p.DesktopWidth)) &&
         freerdp_settings_set_uint32(s, FreeRDP_DesktopHeight, UINT32(p.DesktopHeight)) &&
         freerdp_settings_set_uint32(s, FreeRDP_ColorDepth, UINT32(SupportedDepth(p.ColorDepth))) &&
         freerdp_settings_set_uint32(s, FreeRDP_KeyboardLayout, p.KeyboardLayout) &&
         freerdp_settings_set_uint32(s, FreeRDP_TcpConnectTimeout, UINT32(p.TcpConnectTimeout)) &&
         freerdp_settings_set_bool(s, FreeRDP_SoftwareGdi, TRUE) &&
         freerdp_settings_set_bool(s, FreeRDP_AutoReconnectionEnabled, FALSE) &&
         // Certificates are checked by us, against our own store.
         freerdp_settings_set_bool(s, FreeRDP_ExternalCertificateManagement, TRUE) &&
         // Standard RDP security has no certificate to verify.
         freerdp_settings_set_bool(s, FreeRDP_RdpSecurity, FALSE) &&
         freerdp_settings_set_bool(s, FreeRDP_RedirectDrives, p.RedirectDrives) &&
         freerdp_settings_set_bool(s, FreeRDP_RedirectPrinters, p.RedirectPrinters) &&
         freerdp_settings_set_bool(s, FreeRDP_RedirectSmartCards, p.RedirectSmartCards) &&
         freerdp_settings_set_bool(s, FreeRDP_RedirectSerialPorts, p.RedirectPorts) &&
         freerdp_settings_set_bool(s, FreeRDP_ConsoleSession, p.ConsoleSession) &&
         // Played here through FreeRDP's sound back end (PulseAudio, else ALSA's
         // default device, else none: a machine without sound loses only the
         // sound); the library loads the sound channel itself. Otherwise the
         // login tells the server that no sound plays here, though the library
         // still joins the channel, silent, whenever it loads its device channel.
         freerdp_settings_set_bool(s, FreeRDP_AudioPlayback, p.AudioMode == 0) &&
         freerdp_settings_set_bool(s, FreeRDP_RemoteConsoleAudio, p.AudioMode == 1) && ApplyRoute(s, p.Route);
}

void DrainInput(TCore *core, rdpInput *input) {
  std::vector<TRdpSession::TInput> batch;
  {
    std::lock_guard<std::mutex> g(core->InputLock);
    batch.swap(core->Inputs);
    ResetEvent(core->InputEvent);
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    const auto &in = batch[i];
    switch (in.Kind) {
    case TInputKind::Key: freerdp_input_send_keyboard_event_ex(input, in.Down, in.Code); break;
    case TInputKind::Pause: freerdp_input_send_keyboard_pause_event(input); break;
    case TInputKind::Mouse:
      // Of a run of plain moves only the last one matters.
      if (in.Flags == PTR_FLAGS_MOVE && i + 1 < batch.size() && batch[i + 1].Kind == TInputKind::Mouse &&
          batch[i + 1].Flags == PTR_FLAGS_MOVE)
        break;
      freerdp_input_send_mouse_event(input, in.Flags, in.X, in.Y);
      break;
    case TInputKind::ExtMouse: freerdp_input_send_extended_mouse_event(input, in.Flags, in.X, in.Y); break;
    case TInputKind::DesktopSize: SendDesktopSize(core, in.X, in.Y); break;
    }
  }
}

// Runs the connection until it ends, by us, by the server or by a failure.
void RunConnected(TCore *core, freerdp *instance) {
  rdpContext *context = instance->context;
  RequestRefresh(context);
  const auto connectedAt = std::chrono::steady_clock::now();
  bool refreshRetried = false;
  while (!freerdp_shall_disconnect(instance)) {
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    DWORD count = freerdp_get_event_handles(context, handles, MAXIMUM_WAIT_OBJECTS - 1);
    if (count == 0) return;
    handles[count++] = core->InputEvent;
    // A static remote screen may never send a first frame by itself.
    const DWORD timeout = refreshRetried || core->AnyFrame ? INFINITE : 100;
    if (WaitForMultipleObjects(count, handles, FALSE, timeout) == WAIT_FAILED) return;
    DrainInput(core, context->input);
    const bool ok = freerdp_check_event_handles(context);
    // A drawing the library began and never ended must not keep the GUI out.
    LetPixelsGo(core);
    if (!ok) return;
    if (!refreshRetried && !core->AnyFrame &&
        std::chrono::steady_clock::now() - connectedAt > std::chrono::seconds(1)) {
      refreshRetried = true;
      RequestRefresh(context);
    }
  }
}

// A gateway used only when the server cannot be reached directly: the direct try
// failed before any server answered, so the same connect goes through the gateway.
bool RetryThroughGateway(TCore *core, rdpContext *context) {
  const TRdpRoute &r = core->Params.Route;
  if (!r.HasGateway() || r.GatewayUsage != guFallback || core->AbortAsked || core->CertificateSeen) return false;
  switch (freerdp_get_last_error(context)) {
  case FREERDP_ERROR_CONNECT_FAILED:
  case FREERDP_ERROR_DNS_ERROR:
  case FREERDP_ERROR_DNS_NAME_NOT_FOUND: break;
  default: return false;
  }
  return freerdp_set_gateway_usage_method(context->settings, TSC_PROXY_MODE_DIRECT);
}

// Starts the SSH forward of a route with a jump host and points the connection at
// it; false when it failed (the end has been reported, with ssh's own line).
bool StartTunnel(TCore *core, rdpSettings *s, TSshTunnel *tunnel) {
  const TRdpRoute &r = core->Params.Route;
  if (!r.HasJumpHost()) return true;
  TSshJump jump{r.JumpHost, r.JumpPort, r.JumpUser, r.JumpVia, r.JumpExtraArgs};
  QString error;
  const int limit = core->Params.HandshakeTimeout > 0 ? core->Params.HandshakeTimeout : 20000;
  if (!tunnel->Start(jump, core->Params.Server, core->Params.Port, limit, &core->AbortAsked, &error)) {
    core->PostDisconnected(core->AbortAsked ? int(drLocal) : int(drConnectFailed), 0, FREERDP_ERROR_CONNECT_FAILED, 0,
                           core->AbortAsked ? QString() : error);
    return false;
  }
  core->Tunneled = true;
  return freerdp_settings_set_string(s, FreeRDP_ServerHostname, "127.0.0.1") &&
         freerdp_settings_set_uint32(s, FreeRDP_ServerPort, tunnel->LocalPort());
}

void RunWorker(std::shared_ptr<TCore> core) {
  const TWorkerCount counted;
  // Named for stack dumps and debuggers (at most 15 characters).
  pthread_setname_np(pthread_self(), "rdp-session");
  InitProcessOnce();
  RDP_CLIENT_ENTRY_POINTS entry{};
  entry.Version = RDP_CLIENT_INTERFACE_VERSION;
  entry.Size = sizeof(RDP_CLIENT_ENTRY_POINTS_V1);
  entry.ContextSize = sizeof(TRdpContext);
  entry.ClientNew = ClientNew;
  // Read at each connect: the user may have switched layouts since the last one.
  if (core->Params.KeyboardLayout == 0) core->Params.KeyboardLayout = TRdpSession::DetectKeyboardLayout();
  rdpContext *context = freerdp_client_context_new(&entry);
  static std::once_flag exitWait;
  std::call_once(exitWait, [] { std::atexit(WaitWorkersAtExit); });
  bool applied = context && ApplyParams(context->settings, core->Params);
  // The jump host's forward lives as long as this connection.
  TSshTunnel tunnel;
  if (applied && !StartTunnel(core.get(), context->settings, &tunnel)) {
    freerdp_client_context_free(context);
    core->PostWorkerEnded();
    return;
  }
  // The library keeps its own copy for as long as it needs one.
  core->Params.Password.clear();
  if (!applied) {
    if (context) freerdp_client_context_free(context);
    core->PostFatal(FREERDP_ERROR_PRE_CONNECT_FAILED);
    core->PostWorkerEnded();
    return;
  }
  reinterpret_cast<TRdpContext *>(context)->Core = core.get();
  freerdp *instance = context->instance;
  {
    std::lock_guard<std::mutex> g(core->InstLock);
    core->Instance = instance;
  }

  TRdpEndFacts facts;
  SetSocketOwner(core.get());
  facts.WasConnected = freerdp_connect(instance);
  if (!facts.WasConnected && RetryThroughGateway(core.get(), context)) facts.WasConnected = freerdp_connect(instance);
  // The connection is up (or failed): nothing the thread connects from here on is
  // the server's, and a running session is ended through the library, not cut.
  SetSocketOwner(nullptr);
  // Where a failed handshake stopped tells a refused login from a lost connection:
  // with NLA the login is checked right after the certificate. The library resets
  // its own state when the connect fails.
  facts.FailedInNla = !facts.WasConnected && core->CertificateSeen &&
                      (freerdp_settings_get_uint32(context->settings, FreeRDP_SelectedProtocol) & PROTOCOLS_NLA) != 0;
  if (facts.WasConnected) {
    core->InSession = true;
    core->ForgetSocket();
    core->OpenInput(true);
    core->PostConnected();
    RunConnected(core.get(), instance);
    core->OpenInput(false);
  }
  facts.LastError = freerdp_get_last_error(context);
  facts.ErrorInfo = freerdp_error_info(instance);
  if (facts.ErrorInfo == ERRINFO_NONE) facts.ErrorInfo = 0;
  if (facts.WasConnected) freerdp_disconnect(instance);
  {
    std::lock_guard<std::mutex> g(core->InstLock);
    core->Instance = nullptr;
  }
  {
    // A connect that failed after the channels started may not have said they ended.
    std::lock_guard<std::mutex> g(core->ClipLock);
    core->Clip = nullptr;
    core->ClipReady = false;
  }
  facts.AbortAsked = core->AbortAsked;
  facts.CertRefused = core->CertRefused;
  facts.CredentialsMissing = core->CredentialsMissing;
  facts.TimedOut = core->TimedOut;
  facts.CertInvalid = core->CertInvalid;
  {
    std::lock_guard<std::mutex> g(core->AnswerLock);
    facts.LoginCancelled = core->LoginCancelled;
  }

  const quint32 lastError = facts.LastError;
  const int reason = ChooseDiscReason(facts);
  // Why the server could not be reached, for the user; a server that took part
  // in the handshake was reached.
  int socketError = 0;
  if (!facts.WasConnected && (reason == drConnectFailed || reason == drSocketClosed) && !core->CertificateSeen)
    socketError = core->DiagnoseSocket();
  if (!facts.AbortAsked &&
      (lastError == FREERDP_ERROR_PRE_CONNECT_FAILED || lastError == FREERDP_ERROR_POST_CONNECT_FAILED))
    core->PostFatal(lastError);
  else
    core->PostDisconnected(reason, facts.ErrorInfo, lastError, socketError);
  freerdp_client_context_free(context);
  core->ForgetSocket();
  core->PostWorkerEnded();
}

} // namespace

int ChooseDiscReason(const TRdpEndFacts &f) {
  // A certificate or a login question the user turned down ends the session as
  // if the user had closed it.
  if (f.AbortAsked || f.CertRefused || f.LoginCancelled) return drLocal;
  if (f.TimedOut) return drTimedOut;
  if (f.CertInvalid) return drCertRejected;
  if (f.CredentialsMissing) return drLogonFailed;
  switch (f.ErrorInfo) {
  case 0: break;
  case ERRINFO_RPC_INITIATED_DISCONNECT_BY_USER:
  case ERRINFO_LOGOFF_BY_USER: return drRemoteByUser;
  default: return drRemoteByServer;
  }
  switch (f.LastError) {
  case FREERDP_ERROR_DNS_ERROR:
  case FREERDP_ERROR_DNS_NAME_NOT_FOUND: return drDnsFailed;
  case FREERDP_ERROR_CONNECT_FAILED: return drConnectFailed;
  case FREERDP_ERROR_TLS_CONNECT_FAILED:
  case FREERDP_ERROR_SECURITY_NEGO_CONNECT_FAILED: return drSecurityError;
  case FREERDP_ERROR_AUTHENTICATION_FAILED:
  case FREERDP_ERROR_CONNECT_LOGON_FAILURE:
  case FREERDP_ERROR_CONNECT_WRONG_PASSWORD:
  case FREERDP_ERROR_CONNECT_ACCESS_DENIED:
  case FREERDP_ERROR_CONNECT_ACCOUNT_DISABLED:
  case FREERDP_ERROR_CONNECT_ACCOUNT_RESTRICTION:
  case FREERDP_ERROR_CONNECT_ACCOUNT_LOCKED_OUT:
  case FREERDP_ERROR_CONNECT_ACCOUNT_EXPIRED:
  case FREERDP_ERROR_CONNECT_LOGON_TYPE_NOT_GRANTED:
  case FREERDP_ERROR_CONNECT_NO_OR_MISSING_CREDENTIALS:
  case FREERDP_ERROR_CONNECT_PASSWORD_EXPIRED:
  case FREERDP_ERROR_CONNECT_PASSWORD_CERTAINLY_EXPIRED:
  case FREERDP_ERROR_CONNECT_PASSWORD_MUST_CHANGE:
  case FREERDP_ERROR_INSUFFICIENT_PRIVILEGES: return drLogonFailed;
  case FREERDP_ERROR_CONNECT_TRANSPORT_FAILED:
    // Some servers close the connection instead of saying that the login was wrong.
    if (f.FailedInNla) return drLogonFailed;
    break;
  default: break;
  }
  return drSocketClosed;
}

// ---- the session object

TRdpSession::TRdpSession(const TRdpParams &params) : FCore(std::make_shared<TCore>()) {
  FCore->Params = params;
  FCore->Owner = this;
  ++GLive;
}

TRdpSession::~TRdpSession() { --GLive; }

int TRdpSession::LiveCount() { return GLive; }

quint32 TRdpSession::DetectKeyboardLayout() {
  // The detection rebuilds the library's process-wide key tables: one at a time.
  static std::mutex lock;
  std::lock_guard<std::mutex> g(lock);
  return freerdp_keyboard_init(0);
}

void TRdpSession::Start() {
  if (FWorkerRunning) return;
  FWorkerRunning = true;
  if (FCore->Params.HandshakeTimeout > 0) {
    FHandshakeTimer = new QTimer(this);
    FHandshakeTimer->setSingleShot(true);
    FHandshakeTimer->setInterval(FCore->Params.HandshakeTimeout);
    connect(FHandshakeTimer, &QTimer::timeout, this, &TRdpSession::HandshakeExpired);
    FHandshakeTimer->start();
  }
  std::thread(RunWorker, FCore).detach();
}

void TRdpSession::StopHandshakeLimit() {
  if (FHandshakeTimer) FHandshakeTimer->stop();
  FHandshakeExpired = false;
}

void TRdpSession::HandshakeExpired() {
  // The time the user takes over a question is not the handshake's.
  if (FInHook > 0) {
    FHandshakeExpired = true;
    return;
  }
  if (FCore->InSession) return;
  FCore->TimedOut = true;
  FCore->CutSocket();
}

void TRdpSession::Abort() {
  FCore->AbortAsked = true;
  {
    std::lock_guard<std::mutex> g(FCore->InstLock);
    if (FCore->Instance) freerdp_abort_connect(FCore->Instance);
  }
  // The library does not look at the abort while it waits for the server in its
  // handshake: only a closed connection ends that wait.
  if (!FCore->InSession) FCore->CutSocket();
  {
    // Taken once, so a worker about to wait for an answer cannot miss the wake-up.
    std::lock_guard<std::mutex> g(FCore->AnswerLock);
  }
  FCore->AnswerCond.notify_all();
}

void TRdpSession::Release() {
  FReleased = true;
  disconnect(this, nullptr, nullptr, nullptr);
  StopHandshakeLimit();
  Abort();
  if (!FWorkerRunning && FInHook == 0) deleteLater();
}

void TRdpSession::WorkerEnded() {
  FWorkerRunning = false;
  FDownKeys.clear();
  FDownButtons.clear();
  FDownExtButtons.clear();
  StopHandshakeLimit();
  if (FReleased && FInHook == 0) deleteLater();
}

template <class F>
void TRdpSession::InHook(F f) {
  ++FInHook;
  try {
    f();
  } catch (...) {}
  --FInHook;
  if (FInHook > 0) return;
  if (FReleased && !FWorkerRunning) {
    deleteLater();
    return;
  }
  // A limit that ran out while the user was asked starts again once answered.
  if (FHandshakeExpired && FHandshakeTimer) {
    FHandshakeExpired = false;
    FHandshakeTimer->start();
  }
}

void TRdpSession::AskCertificate(const TCertQuestion &question) {
  TCertAnswer answer = TCertAnswer::Refuse;
  if (!FReleased && FCertHook && !FCore->AbortAsked) {
    // The hook may run a modal box, and with it events that release this session.
    const TCertHook hook = FCertHook;
    InHook([&] { answer = hook(question); });
  }
  {
    std::lock_guard<std::mutex> g(FCore->AnswerLock);
    FCore->CertAnswer = answer;
  }
  FCore->AnswerCond.notify_all();
}

void TRdpSession::AskCredentials(const TRdpCredentials &current) {
  std::optional<TRdpCredentials> given;
  bool cancelled = false;
  if (!FReleased && FCredHook && !FCore->AbortAsked) {
    const TCredHook hook = FCredHook;
    InHook([&] {
      TRdpCredentials c = current;
      if (hook(c, false))
        given = c;
      else
        cancelled = true;
    });
  } else if (!FReleased) {
    // Nobody to ask: the session ends for want of a login.
    Q_EMIT UserNameAcquired(current.UserName);
  }
  {
    std::lock_guard<std::mutex> g(FCore->AnswerLock);
    FCore->CredAnswer = given;
    FCore->LoginCancelled = cancelled;
    FCore->CredAnswered = true;
  }
  FCore->AnswerCond.notify_all();
}

void TRdpSession::TakeFrame() {
  QRegion dirty;
  {
    std::lock_guard<std::mutex> g(FCore->FrameLock);
    dirty = FCore->Dirty;
    FCore->Dirty = QRegion();
    FCore->FramePosted = false;
  }
  if (dirty.isEmpty()) return;
  ++FFrames;
  Q_EMIT FrameReady(dirty);
}

void TRdpSession::Queue(const TInput &input) {
  std::lock_guard<std::mutex> g(FCore->InputLock);
  if (!FCore->InputOpen) return;
  FCore->Inputs.push_back(input);
  SetEvent(FCore->InputEvent);
}

void TRdpSession::SendKey(quint32 scancode, bool down) {
  if (down)
    FDownKeys.insert(scancode);
  else
    FDownKeys.remove(scancode);
  Queue(TInput{TInputKind::Key, down, scancode});
}

bool TRdpSession::RequestDesktopSize(const QSize &size) {
  if (!FCore->DispReady || size.isEmpty()) return false;
  Queue(TInput{TInputKind::DesktopSize, false, 0, 0, quint16(qBound(0, size.width(), 0xFFFF)),
               quint16(qBound(0, size.height(), 0xFFFF))});
  return true;
}

void TRdpSession::SendPause() { Queue(TInput{TInputKind::Pause}); }

void TRdpSession::ReleaseKeys() {
  const QSet<quint32> down = FDownKeys;
  for (quint32 sc : down) SendKey(sc, false);
  const QSet<quint16> buttons = FDownButtons, extButtons = FDownExtButtons;
  for (quint16 b : buttons) SendMouse(b, FPointer.x(), FPointer.y());
  for (quint16 b : extButtons) SendExtendedMouse(b, FPointer.x(), FPointer.y());
}

void TRdpSession::SendMouse(quint16 flags, int x, int y) {
  FPointer = QPoint(x, y);
  const quint16 button = flags & (PTR_FLAGS_BUTTON1 | PTR_FLAGS_BUTTON2 | PTR_FLAGS_BUTTON3);
  if (button && (flags & PTR_FLAGS_DOWN))
    FDownButtons.insert(button);
  else if (button)
    FDownButtons.remove(button);
  Queue(TInput{TInputKind::Mouse, false, 0, flags, quint16(qBound(0, x, 0xFFFF)), quint16(qBound(0, y, 0xFFFF))});
}

void TRdpSession::SendExtendedMouse(quint16 flags, int x, int y) {
  FPointer = QPoint(x, y);
  const quint16 button = flags & (PTR_XFLAGS_BUTTON1 | PTR_XFLAGS_BUTTON2);
  if (button && (flags & PTR_XFLAGS_DOWN))
    FDownExtButtons.insert(button);
  else if (button)
    FDownExtButtons.remove(button);
  Queue(TInput{TInputKind::ExtMouse, false, 0, flags, quint16(qBound(0, x, 0xFFFF)), quint16(qBound(0, y, 0xFFFF))});
}

// The pixels as the GUI may read them now: null before the first frame and
// after the end. The caller holds PixelLock for as long as it uses the image.
static QImage PixelsOf(const TCore &core) {
  if (!core.AnyFrame || !core.Pixels) return QImage();
  return QImage(core.Pixels, core.PixelSize.width(), core.PixelSize.height(), core.Stride, QImage::Format_RGB32);
}

void TRdpSession::SetLocalClipboard(const QString &text, const QImage &image) {
  // What just came from the server goes back to it otherwise, once the local
  // clipboard has taken it.
  if (text == FRemoteText && (text.isEmpty() ? image == FRemoteImage : true)) return;
  FRemoteText.clear();
  FRemoteImage = QImage();
  OfferClipboard(FCore.get(), text, image);
}

void TRdpSession::TakeRemoteClipboard(const QString &text, const QImage &image) {
  FRemoteText = text;
  FRemoteImage = image;
  Q_EMIT RemoteClipboard(text, image);
}

QImage TRdpSession::LastPicture() const { return FCore->LastPicture; }

QImage TRdpSession::Snapshot() const {
  // On the GUI thread, as Paint: a stuck drawing must not freeze the window.
  std::unique_lock<std::timed_mutex> lock(FCore->PixelLock, std::defer_lock);
  if (!lock.try_lock_for(std::chrono::milliseconds(PIXEL_WAIT_MS))) return QImage();
  return PixelsOf(*FCore).copy();
}

QSize TRdpSession::DesktopSize() const {
  std::lock_guard<std::mutex> g(FCore->FrameLock);
  return FCore->Size;
}

bool TRdpSession::Paint(QPainter &painter, const QRegion &clip) const {
  // A drawing takes a few milliseconds; a stuck one must not freeze the window.
  std::unique_lock<std::timed_mutex> lock(FCore->PixelLock, std::defer_lock);
  if (!lock.try_lock_for(std::chrono::milliseconds(PIXEL_WAIT_MS))) return false;
  const QImage screen = PixelsOf(*FCore);
  for (const QRect &r : clip &screen.rect()) painter.drawImage(r.topLeft(), screen, r);
  return true;
}
