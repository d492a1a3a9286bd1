#include "uRdpSession.h"

#include "uAtomicFile.h"
#include "uCertStore.h"
#include "uRdpDevices.h"
#include "uRdpRules.h"

#include <QDir>
#include <QMetaObject>
#include <QPainter>

#include <freerdp/client.h>
#include <freerdp/client/cmdline.h>
#include <freerdp/error.h>
#include <freerdp/freerdp.h>
#include <freerdp/codec/color.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/graphics.h>
#include <freerdp/input.h>
#include <freerdp/settings.h>
#include <winpr/synch.h>
#include <winpr/wlog.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <csignal>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

std::atomic<int> GLive{0};

enum class TInputKind { Key, Pause, Mouse, ExtMouse };

} // namespace

struct TRdpSession::TInput {
  TInputKind Kind;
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

  std::mutex CertLock;
  std::condition_variable CertCond;
  std::optional<TCertAnswer> CertAnswer;

  // Worker only.
  bool CertRefused = false;
  bool CredentialsMissing = false;

  TCore() { InputEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
  ~TCore() {
    if (InputEvent) CloseHandle(InputEvent);
  }

  template <class F> void Post(F f) {
    QMetaObject::invokeMethod(Owner, [o = Owner, f = std::move(f)] { f(o); }, Qt::QueuedConnection);
  }

  void Warn(int code, const QString &text) {
    Post([code, text](TRdpSession *s) { Q_EMIT s->Warning(code, text); });
  }

  TCertAnswer Ask(const TCertQuestion &q) {
    {
      std::lock_guard<std::mutex> g(CertLock);
      CertAnswer.reset();
    }
    Post([q](TRdpSession *s) { s->AskCertificate(q); });
    std::unique_lock<std::mutex> lk(CertLock);
    CertCond.wait(lk, [&] { return CertAnswer.has_value() || AbortAsked; });
    if (AbortAsked) return TCertAnswer::Refuse;
    return *CertAnswer;
  }

  void PostFrame() {
    Post([](TRdpSession *s) { s->TakeFrame(); });
  }
  void PostResized(const QSize &size) {
    Post([size](TRdpSession *s) { Q_EMIT s->DesktopResized(size); });
  }
  void PostCursor(int shape, const QImage &image, const QPoint &hotSpot) {
    Post([=](TRdpSession *s) { Q_EMIT s->RemoteCursor(shape, image, hotSpot); });
  }
  void PostConnected() {
    Post([](TRdpSession *s) { Q_EMIT s->Connected(); });
  }
  void PostUserName(const QString &user) {
    Post([user](TRdpSession *s) { Q_EMIT s->UserNameAcquired(user); });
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
  void PostDisconnected(int reason, quint32 errorInfo, quint32 lastError) {
    Post([=](TRdpSession *s) {
      s->FLastError = lastError;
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

namespace {

using TCore = TRdpSession::TCore;

// Warning codes of OnWarning.
enum : int { wcPrinterService = 1, wcSmartCardService = 2, wcNoSerialPort = 3, wcCertStore = 4 };

struct TRdpContext {
  rdpClientContext Common;
  TCore *Core;
};

TCore *CoreOf(rdpContext *context) { return reinterpret_cast<TRdpContext *>(context)->Core; }

void InitProcessOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A write to a connection the server has closed must fail, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    // The library logs every local disconnect and certificate check as an error.
    if (qEnvironmentVariableIsEmpty("WLOG_LEVEL")) WLog_SetLogLevel(WLog_GetRoot(), WLOG_OFF);
  });
}

// ---- certificates

struct TCertInfo {
  QString Fingerprint, Subject, Issuer;
  bool Valid = false;
  bool Trusted = false; // a trusted authority vouches for it and it names the host
  bool NameMatch = false;
};

QString NameText(X509_NAME *name) {
  char *text = X509_NAME_oneline(name, nullptr, 0);
  const QString s = text ? QString::fromUtf8(text) : QString();
  OPENSSL_free(text);
  return s;
}

TCertInfo InspectCertificate(const QByteArray &pem, const QByteArray &host) {
  TCertInfo info;
  BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
  if (!bio) return info;
  X509 *leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  STACK_OF(X509) *chain = sk_X509_new_null();
  while (X509 *c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) sk_X509_push(chain, c);
  ERR_clear_error();
  BIO_free(bio);
  if (leaf) {
    unsigned char *der = nullptr;
    const int len = i2d_X509(leaf, &der);
    if (len > 0) {
      info.Fingerprint = CertFingerprint(QByteArray(reinterpret_cast<const char *>(der), len));
      info.Valid = true;
    }
    OPENSSL_free(der);
    info.Subject = NameText(X509_get_subject_name(leaf));
    info.Issuer = NameText(X509_get_issuer_name(leaf));
    unsigned char addr[16];
    const bool isIp = inet_pton(AF_INET, host.constData(), addr) == 1 || inet_pton(AF_INET6, host.constData(), addr) == 1;
    info.NameMatch = isIp ? X509_check_ip_asc(leaf, host.constData(), 0) == 1
                          : X509_check_host(leaf, host.constData(), size_t(host.size()), 0, nullptr) == 1;
    X509_STORE *store = X509_STORE_new();
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    if (store && ctx && X509_STORE_set_default_paths(store) == 1 && X509_STORE_CTX_init(ctx, store, leaf, chain) == 1) {
      X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
      info.Trusted = info.NameMatch && X509_verify_cert(ctx) == 1;
    }
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    X509_free(leaf);
  }
  sk_X509_pop_free(chain, X509_free);
  ERR_clear_error();
  return info;
}

int VerifyCertificate(freerdp *instance, const BYTE *data, size_t length, const char *hostname, UINT16 port, DWORD) {
  TCore *core = CoreOf(instance->context);
  const QByteArray host(hostname ? hostname : "");
  const TCertInfo info = InspectCertificate(QByteArray(reinterpret_cast<const char *>(data), qsizetype(length)), host);
  if (!info.Valid) return 0;
  if (info.Trusted) return 1;
  const QString storeFile = core->Params.CertStoreFile.isEmpty() ? TCertStore::DefaultFileName() : core->Params.CertStoreFile;
  const TCertStore store(storeFile);
  TCertQuestion q;
  q.Host = QString::fromUtf8(host);
  q.Port = port;
  q.Subject = info.Subject;
  q.Issuer = info.Issuer;
  q.Fingerprint = info.Fingerprint;
  q.NameMismatch = !info.NameMatch;
  const TCertMatch match = store.Check(q.Host, port, info.Fingerprint, &q.StoredFingerprint);
  if (match == TCertMatch::Match) return 1;
  q.Changed = match == TCertMatch::Changed;
  switch (core->Ask(q)) {
  case TCertAnswer::AcceptAlways:
    try {
      store.Remember(q.Host, port, info.Fingerprint);
    } catch (const EFileError &e) {
      core->Warn(wcCertStore, QString::fromLocal8Bit(e.what()));
    }
    return 1;
  case TCertAnswer::AcceptOnce:
    return 1;
  case TCertAnswer::Refuse:
    break;
  }
  core->CertRefused = true;
  return 0;
}

// ---- frames

void HoldPixels(TCore *core) {
  if (core->PixelsHeld) return;
  core->PixelLock.lock();
  core->PixelsHeld = true;
}

void LetPixelsGo(TCore *core) {
  if (!core->PixelsHeld) return;
  core->PixelsHeld = false;
  core->PixelLock.unlock();
}

// Called with the pixels held, after the renderer's buffer was made or resized.
void TakeBuffer(TCore *core, rdpGdi *gdi) {
  const QSize size(gdi->width, gdi->height);
  core->Pixels = gdi->primary_buffer;
  core->PixelSize = size;
  core->Stride = int(gdi->stride);
  {
    std::lock_guard<std::mutex> g(core->FrameLock);
    core->Size = size;
  }
  core->PostResized(size);
}

void AddDirty(TCore *core, const QRegion &region) {
  if (region.isEmpty()) return;
  std::lock_guard<std::mutex> g(core->FrameLock);
  core->Dirty += region;
  core->AnyFrame = true;
  if (!core->FramePosted) {
    core->FramePosted = true;
    core->PostFrame();
  }
}

BOOL BeginPaint(rdpContext *context) {
  HoldPixels(CoreOf(context));
  return TRUE;
}

BOOL EndPaint(rdpContext *context) {
  TCore *core = CoreOf(context);
  rdpGdi *gdi = context->gdi;
  HGDI_WND hwnd = gdi->primary->hdc->hwnd;
  QRegion region;
  if (!hwnd->invalid->null) {
    if (hwnd->ninvalid <= 0) region = QRect(hwnd->invalid->x, hwnd->invalid->y, hwnd->invalid->w, hwnd->invalid->h);
    for (int i = 0; i < hwnd->ninvalid; ++i) {
      const GDI_RGN &r = hwnd->cinvalid[i];
      region += QRect(r.x, r.y, r.w, r.h);
    }
    hwnd->invalid->null = TRUE;
    hwnd->ninvalid = 0;
  }
  LetPixelsGo(core);
  AddDirty(core, region & QRect(0, 0, gdi->width, gdi->height));
  return TRUE;
}

BOOL DesktopResize(rdpContext *context) {
  TCore *core = CoreOf(context);
  rdpSettings *s = context->settings;
  rdpGdi *gdi = context->gdi;
  const UINT32 w = freerdp_settings_get_uint32(s, FreeRDP_DesktopWidth);
  const UINT32 h = freerdp_settings_get_uint32(s, FreeRDP_DesktopHeight);
  // May come inside a drawing, which already holds the pixels.
  const bool held = core->PixelsHeld;
  HoldPixels(core);
  const bool resized = gdi_resize(gdi, w, h);
  if (resized)
    TakeBuffer(core, gdi);
  else
    core->Pixels = nullptr;
  if (!held) LetPixelsGo(core);
  if (!resized) return FALSE;
  AddDirty(core, QRect(0, 0, gdi->width, gdi->height));
  return TRUE;
}

void RequestRefresh(rdpContext *context) {
  rdpGdi *gdi = context->gdi;
  if (!gdi || !context->update->RefreshRect || !freerdp_settings_get_bool(context->settings, FreeRDP_RefreshRect))
    return;
  const RECTANGLE_16 all{0, 0, UINT16(gdi->width - 1), UINT16(gdi->height - 1)};
  context->update->RefreshRect(context, 1, &all);
}

// ---- the remote mouse pointer

struct TPointer {
  rdpPointer Base;
  QImage *Image;
};

BOOL PointerNew(rdpContext *context, rdpPointer *pointer) {
  auto *p = reinterpret_cast<TPointer *>(pointer);
  p->Image = nullptr;
  if (pointer->width == 0 || pointer->height == 0) return TRUE;
  QImage image(int(pointer->width), int(pointer->height), QImage::Format_ARGB32);
  if (image.isNull() ||
      !freerdp_image_copy_from_pointer_data(image.bits(), PIXEL_FORMAT_BGRA32, UINT32(image.bytesPerLine()), 0, 0, pointer->width,
                                            pointer->height, pointer->xorMaskData, pointer->lengthXorMask, pointer->andMaskData,
                                            pointer->lengthAndMask, pointer->xorBpp, &context->gdi->palette))
    return FALSE;
  p->Image = new QImage(std::move(image));
  return TRUE;
}

void PointerFree(rdpContext *, rdpPointer *pointer) {
  auto *p = reinterpret_cast<TPointer *>(pointer);
  delete p->Image;
  p->Image = nullptr;
}

BOOL PointerSet(rdpContext *context, const rdpPointer *pointer) {
  const auto *p = reinterpret_cast<const TPointer *>(pointer);
  if (p->Image)
    CoreOf(context)->PostCursor(TRdpSession::csImage, *p->Image, QPoint(int(pointer->xPos), int(pointer->yPos)));
  else
    CoreOf(context)->PostCursor(TRdpSession::csHidden, QImage(), QPoint());
  return TRUE;
}

BOOL PointerSetNull(rdpContext *context) {
  CoreOf(context)->PostCursor(TRdpSession::csHidden, QImage(), QPoint());
  return TRUE;
}

BOOL PointerSetDefault(rdpContext *context) {
  CoreOf(context)->PostCursor(TRdpSession::csDefault, QImage(), QPoint());
  return TRUE;
}

// The local pointer is the user's: the server does not move it.
BOOL PointerSetPosition(rdpContext *, UINT32, UINT32) { return TRUE; }

void RegisterPointer(rdpContext *context) {
  rdpPointer prototype{};
  prototype.size = sizeof(TPointer);
  prototype.New = PointerNew;
  prototype.Free = PointerFree;
  prototype.Set = PointerSet;
  prototype.SetNull = PointerSetNull;
  prototype.SetDefault = PointerSetDefault;
  prototype.SetPosition = PointerSetPosition;
  graphics_register_pointer(context->graphics, &prototype);
}

// ---- connection callbacks

void AddSerialPorts(TCore *core, rdpSettings *s) {
  const QList<TSerialPort> ports = FindSerialPorts();
  if (ports.isEmpty()) {
    freerdp_settings_set_bool(s, FreeRDP_RedirectSerialPorts, FALSE);
    core->Warn(wcNoSerialPort, NoSerialPortText());
    return;
  }
  for (const TSerialPort &p : ports) {
    QByteArray name = p.Name.toUtf8(), device = p.Device.toUtf8();
    char kind[] = "serial";
    char *params[] = {kind, name.data(), device.data()};
    freerdp_client_add_device_channel(s, 3, params);
  }
  const QStringList lps = QDir(QStringLiteral("/dev")).entryList({QStringLiteral("lp[0-9]*")}, QDir::System);
  for (int i = 0; i < lps.size(); ++i) {
    QByteArray name = QStringLiteral("LPT%1").arg(i + 1).toUtf8(), device = (QStringLiteral("/dev/") + lps[i]).toUtf8();
    char kind[] = "parallel";
    char *params[] = {kind, name.data(), device.data()};
    freerdp_client_add_device_channel(s, 3, params);
  }
  freerdp_settings_set_bool(s, FreeRDP_RedirectParallelPorts, !lps.isEmpty());
}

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
  // A device whose service is missing is left out, so the rest of the session works.
  if (core->Params.RedirectPrinters) {
    const QString missing = MissingPrinterService();
    if (!missing.isEmpty()) {
      freerdp_settings_set_bool(s, FreeRDP_RedirectPrinters, FALSE);
      core->Warn(wcPrinterService, missing);
    }
  }
  if (core->Params.RedirectSmartCards) {
    const QString missing = MissingSmartCardService();
    if (!missing.isEmpty()) {
      freerdp_settings_set_bool(s, FreeRDP_RedirectSmartCards, FALSE);
      core->Warn(wcSmartCardService, missing);
    }
  }
  if (core->Params.RedirectPorts) AddSerialPorts(core, s);
  return freerdp_client_load_addins(instance->context->channels, s);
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
  // The control lets its session go at the end, so nobody paints from here on.
  core->Pixels = nullptr;
  gdi_free(instance);
  LetPixelsGo(core);
}

BOOL Authenticate(freerdp *instance, char **username, char **, char **) {
  TCore *core = CoreOf(instance->context);
  core->CredentialsMissing = true;
  const QString user = username && *username ? QString::fromUtf8(*username) : core->Params.UserName;
  core->PostUserName(user);
  // Nobody types credentials into a session window: the session ends instead.
  return FALSE;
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

bool SetString(rdpSettings *s, size_t id, const QString &value) {
  return value.isEmpty() || freerdp_settings_set_string(s, id, value.toUtf8().constData());
}

bool ApplyParams(rdpSettings *s, const TRdpParams &p) {
  return SetString(s, FreeRDP_ServerHostname, p.Server) && SetString(s, FreeRDP_Domain, p.Domain) &&
         SetString(s, FreeRDP_Username, p.UserName) && SetString(s, FreeRDP_Password, p.Password) &&
         freerdp_settings_set_uint32(s, FreeRDP_ServerPort, p.Port) &&
         freerdp_settings_set_uint32(s, FreeRDP_DesktopWidth, UINT32(p.DesktopWidth)) &&
         freerdp_settings_set_uint32(s, FreeRDP_DesktopHeight, UINT32(p.DesktopHeight)) &&
         freerdp_settings_set_uint32(s, FreeRDP_ColorDepth, 32) &&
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
         freerdp_settings_set_bool(s, FreeRDP_ConsoleSession, p.ConsoleSession);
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
    case TInputKind::Key:
      freerdp_input_send_keyboard_event_ex(input, in.Down, in.Code);
      break;
    case TInputKind::Pause:
      freerdp_input_send_keyboard_pause_event(input);
      break;
    case TInputKind::Mouse:
      // Of a run of plain moves only the last one matters.
      if (in.Flags == PTR_FLAGS_MOVE && i + 1 < batch.size() && batch[i + 1].Kind == TInputKind::Mouse &&
          batch[i + 1].Flags == PTR_FLAGS_MOVE)
        break;
      freerdp_input_send_mouse_event(input, in.Flags, in.X, in.Y);
      break;
    case TInputKind::ExtMouse:
      freerdp_input_send_extended_mouse_event(input, in.Flags, in.X, in.Y);
      break;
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
    if (!refreshRetried && !core->AnyFrame && std::chrono::steady_clock::now() - connectedAt > std::chrono::seconds(1)) {
      refreshRetried = true;
      RequestRefresh(context);
    }
  }
}

void RunWorker(std::shared_ptr<TCore> core) {
  InitProcessOnce();
  RDP_CLIENT_ENTRY_POINTS entry{};
  entry.Version = RDP_CLIENT_INTERFACE_VERSION;
  entry.Size = sizeof(RDP_CLIENT_ENTRY_POINTS_V1);
  entry.ContextSize = sizeof(TRdpContext);
  entry.ClientNew = ClientNew;
  rdpContext *context = freerdp_client_context_new(&entry);
  const bool applied = context && ApplyParams(context->settings, core->Params);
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
  facts.WasConnected = freerdp_connect(instance);
  if (facts.WasConnected) {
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
  facts.AbortAsked = core->AbortAsked;
  facts.CertRefused = core->CertRefused;
  facts.CredentialsMissing = core->CredentialsMissing;

  const quint32 lastError = facts.LastError;
  if (!facts.AbortAsked && (lastError == FREERDP_ERROR_PRE_CONNECT_FAILED || lastError == FREERDP_ERROR_POST_CONNECT_FAILED))
    core->PostFatal(lastError);
  else
    core->PostDisconnected(ChooseDiscReason(facts), facts.ErrorInfo, lastError);
  freerdp_client_context_free(context);
  core->PostWorkerEnded();
}

} // namespace

int ChooseDiscReason(const TRdpEndFacts &f) {
  if (f.AbortAsked) return drLocal;
  if (f.CertRefused) return drSecurityError;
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

void TRdpSession::Start() {
  if (FWorkerRunning) return;
  FWorkerRunning = true;
  std::thread(RunWorker, FCore).detach();
}

void TRdpSession::Abort() {
  FCore->AbortAsked = true;
  {
    std::lock_guard<std::mutex> g(FCore->InstLock);
    if (FCore->Instance) freerdp_abort_connect(FCore->Instance);
  }
  {
    // Taken once, so a worker about to wait for a certificate answer cannot miss the wake-up.
    std::lock_guard<std::mutex> g(FCore->CertLock);
  }
  FCore->CertCond.notify_all();
}

void TRdpSession::Release() {
  FReleased = true;
  disconnect(this, nullptr, nullptr, nullptr);
  Abort();
  if (!FWorkerRunning && FInHook == 0) deleteLater();
}

void TRdpSession::WorkerEnded() {
  FWorkerRunning = false;
  FDownKeys.clear();
  if (FReleased && FInHook == 0) deleteLater();
}

void TRdpSession::AskCertificate(const TCertQuestion &question) {
  TCertAnswer answer = TCertAnswer::Refuse;
  if (!FReleased && FCertHook && !FCore->AbortAsked) {
    // The hook may run a modal box, and with it events that release this session.
    const TCertHook hook = FCertHook;
    ++FInHook;
    try {
      answer = hook(question);
    } catch (...) {
      answer = TCertAnswer::Refuse;
    }
    --FInHook;
  }
  {
    std::lock_guard<std::mutex> g(FCore->CertLock);
    FCore->CertAnswer = answer;
  }
  FCore->CertCond.notify_all();
  if (FReleased && FInHook == 0 && !FWorkerRunning) deleteLater();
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

void TRdpSession::SendPause() { Queue(TInput{TInputKind::Pause}); }

void TRdpSession::ReleaseKeys() {
  const QSet<quint32> down = FDownKeys;
  for (quint32 sc : down) SendKey(sc, false);
}

void TRdpSession::SendMouse(quint16 flags, int x, int y) {
  Queue(TInput{TInputKind::Mouse, false, 0, flags, quint16(qBound(0, x, 0xFFFF)), quint16(qBound(0, y, 0xFFFF))});
}

void TRdpSession::SendExtendedMouse(quint16 flags, int x, int y) {
  Queue(TInput{TInputKind::ExtMouse, false, 0, flags, quint16(qBound(0, x, 0xFFFF)), quint16(qBound(0, y, 0xFFFF))});
}

// The pixels as the GUI may read them now: null before the first frame and
// after the end. The caller holds PixelLock for as long as it uses the image.
static QImage PixelsOf(const TCore &core) {
  if (!core.AnyFrame || !core.Pixels) return QImage();
  return QImage(core.Pixels, core.PixelSize.width(), core.PixelSize.height(), core.Stride, QImage::Format_RGB32);
}

QImage TRdpSession::Snapshot() const {
  std::lock_guard<std::timed_mutex> g(FCore->PixelLock);
  return PixelsOf(*FCore).copy();
}

QSize TRdpSession::DesktopSize() const {
  std::lock_guard<std::mutex> g(FCore->FrameLock);
  return FCore->Size;
}

bool TRdpSession::Paint(QPainter &painter, const QRegion &clip) const {
  // A drawing takes a few milliseconds; a stuck one must not freeze the window.
  std::unique_lock<std::timed_mutex> lock(FCore->PixelLock, std::defer_lock);
  if (!lock.try_lock_for(std::chrono::milliseconds(20))) return false;
  const QImage screen = PixelsOf(*FCore);
  for (const QRect &r : clip & screen.rect()) painter.drawImage(r.topLeft(), screen, r);
  return true;
}
