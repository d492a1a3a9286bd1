/*
 * Front ends of the shared ping engine. TPing turns one blocking echo into a message to the engine
 * thread and waits on a condition variable for its callback. TPingThread keeps its state in
 * atomics that other threads read, and forwards each change as a posted closure that updates the
 * shared core and re-plans the pass. Until the first post, the setters write the core directly, so
 * the first Resume carries all of them in one message. TPingNotifier, on the GUI thread, drops
 * stale results by epoch and deletes reaped probes after the batch that could still name them.
 */
#include "uIcmpPing.h"

#include "uIcmpEngine.h"
#include "uRdpConst.h"

#include <QCoreApplication>

#include <arpa/inet.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace {
// Built on first call, so the first TPing or TPingThread constructor creates the engine.
TPingEngine &Engine() {
  // Never destroyed: probes may still run while the process ends.
  static TPingEngine *engine = new TPingEngine;
  return *engine;
}
// Counts TPingThread objects constructed and not yet deleted; FreeTerminated skips the engine
// round trip when it is zero.
std::atomic<int> GProbeCount{0};

QString Dotted(in_addr_t addr) {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = addr;
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return QString::fromLatin1(buf);
}
} // namespace

// --- TPing

TPing::TPing() { Engine(); }

TPing::~TPing() = default;

int TPing::PingHost(const QByteArray &aHostStr, QString &aRev, QString &aIP, int &aRetTime, int pvTimeOut) const {
  struct TCall {
    std::mutex Lock;
    std::condition_variable Cv;
    bool Done = false;
    int Ret = 0;
    in_addr_t From = 0;
    int Rtt = 0;
  };
  // A zero or negative time-out falls back to the default, e.g. 0 gives 3000 ms.
  const int timeOut = pvTimeOut > 0 ? pvTimeOut : PING_DEFAULT_TIMEOUT_MS;
  // Held by shared pointer, so the callback run on the engine thread keeps the state alive
  // whichever side finishes last.
  auto call = std::make_shared<TCall>();
  TPingEngine &engine = Engine();
  const quint16 port = FTcpPort;
  // StartEcho may only run on the engine thread, so it is posted rather than called here.
  engine.Post([&engine, call, host = aHostStr, port, timeOut] {
    engine.StartEcho(host, port, timeOut, [call](int ret, in_addr_t from, int rtt) {
      std::lock_guard<std::mutex> lock(call->Lock);
      call->Ret = ret;
      call->From = from;
      call->Rtt = rtt;
      call->Done = true;
      call->Cv.notify_all();
    });
  });
  std::unique_lock<std::mutex> lock(call->Lock);
  // The predicate covers spurious wake-ups and a notify that came before this wait began.
  call->Cv.wait(lock, [&] { return call->Done; });
  // On -1 (unresolved), aIP and aRetTime are left as the caller passed them.
  if (call->Ret < 0) {
    aRev = PING_NO_HOST;
    return -1;
  }
  aRev = call->Ret > 0 ? PING_REPLY : PING_OFFLINE;
  aIP = Dotted(call->From);
  aRetTime = call->Rtt;
  return call->Ret;
}

TProbeKind TPing::ProbeKind() { return Engine().Kind(); }

QString TPing::ProbeKindText(TProbeKind kind) {
  switch (kind) {
  case TProbeKind::IcmpDatagram: return QStringLiteral("ICMP echo");
  case TProbeKind::IcmpRaw: return QStringLiteral("ICMP echo (raw socket)");
  case TProbeKind::TcpConnect: return QStringLiteral("TCP connect to the RDP port");
  }
  return {};
}

QString TPing::ProbeNotice() { return Engine().Notice(); }

QString TPing::TakeProbeNotice() {
  TPingEngine &engine = Engine();
  // TakeNotice is tried only when a notice exists, so asking while ICMP works does not use up the
  // one-time flag.
  if (engine.Notice().isEmpty() || !engine.TakeNotice()) return {};
  return engine.Notice();
}

int ProbeImageIndex(int iRet) { return iRet > 0 ? imgServerUp : imgServerDown; }

// --- TPingNotifier

void TPingNotifier::Deliver(const std::vector<TEntry> &entries, const std::vector<TPingThread *> &reaped) {
  TProbeResults batch;
  batch.reserve(qsizetype(entries.size()));
  // An entry passes only if its recorded Epoch still equals the probe's FEpoch; a pause, resume,
  // new host or terminate after the pass began raises FEpoch and drops the result.
  for (const TEntry &e : entries)
    if (!e.Probe->Terminated() && !e.Probe->Suspended() && e.Probe->FEpoch.load() == e.Epoch)
      batch.append(TProbeResult{e.Probe, e.iRet});
  if (!batch.isEmpty()) Q_EMIT ProbeResults(batch);
  // Deletion comes after the filter, because entries in this same batch may still point at these
  // probes.
  for (TPingThread *p : reaped) delete p;
}

// --- TPingThread

TPingThread::TPingThread(bool CreateSuspended) : FCore(std::make_shared<TCore>()) {
  ++GProbeCount;
  FCore->Owner = this;
  // Creates the notifier and gives it to the engine before any pass can end, so every batch has a
  // receiver.
  Notifier();
  // Resume always posts, so a probe created running hands its core to the engine at once.
  if (!CreateSuspended) Resume();
}

TPingThread::~TPingThread() { --GProbeCount; }

TPingNotifier *TPingThread::Notifier() {
  static TPingNotifier *notifier = [] {
    qRegisterMetaType<TProbeResult>();
    qRegisterMetaType<TProbeResults>();
    auto *n = new TPingNotifier;
    // Moved to the application's thread, so its signal and Deliver run there even if another
    // thread made it first.
    if (QCoreApplication *app = QCoreApplication::instance()) n->moveToThread(app->thread());
    Engine().SetNotifier(n);
    return n;
  }();
  return notifier;
}

int TPingThread::InstanceCount() { return GProbeCount.load(); }

void TPingThread::FreeTerminated() {
  if (GProbeCount.load() == 0) return;
  TPingNotifier *notifier = Notifier();
  struct TBarrier {
    std::mutex Lock;
    std::condition_variable Cv;
    bool Passed = false;
  };
  auto barrier = std::make_shared<TBarrier>();
  // Runs after every Terminate() made before this call (the inbox keeps its order),
  // so the batch it sends names each of them.
  Engine().Post([barrier] {
    // Forced, so pending results and reaped probes go out now rather than when the batch timing
    // allows.
    Engine().FlushNow();
    std::lock_guard<std::mutex> lock(barrier->Lock);
    barrier->Passed = true;
    barrier->Cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(barrier->Lock);
    barrier->Cv.wait(lock, [&] { return barrier->Passed; });
  }
  // Runs the notifier's queued meta-calls here and now, so a batch posted by the flush is
  // delivered without an event loop.
  QCoreApplication::sendPostedEvents(notifier, QEvent::MetaCall);
}

void TPingThread::Post(std::function<void()> fn) {
  // From here on every setter must post, since the engine thread may be using the core.
  FPosted = true;
  Engine().Post(std::move(fn));
}

void TPingThread::SetListItem(void *node) {
  FListItem.store(node);
  const bool has = node != nullptr;
  // Before the first post the engine does not read the core, so it is written in place.
  if (!FPosted) {
    FCore->HasNode = has;
    return;
  }
  Post([core = FCore, has] {
    // An unchanged has-node state does not restart the pass.
    if (core->HasNode == has) return;
    core->HasNode = has;
    Engine().Kick(core);
  });
}

QByteArray TPingThread::Host() const {
  std::lock_guard<std::mutex> lock(FHostLock);
  return FHost;
}

void TPingThread::SetHost(const QByteArray &host, quint16 rdpPort) {
  {
    std::lock_guard<std::mutex> lock(FHostLock);
    FHost = host;
  }
  // Raising the epoch makes Deliver drop any result of a pass already begun on the old host.
  ++FEpoch;
  if (!FPosted) {
    FCore->Host = host;
    FCore->Port = rdpPort;
    return;
  }
  Post([core = FCore, host, rdpPort] {
    core->Host = host;
    core->Port = rdpPort;
    Engine().Kick(core);
  });
}

void TPingThread::SetPassWait(int ms) {
  const int old = FPassWait.exchange(ms);
  // Equal waits do nothing; a longer wait only updates the core, so the pass already planned keeps
  // its time.
  if (old == ms) return;
  if (!FPosted) {
    FCore->WaitMs = ms;
    return;
  }
  if (ms > old) {
    Post([core = FCore, ms] { core->WaitMs = ms; });
    return;
  }
  // Due from the moment it was asked for, whenever the engine gets to it.
  const Clock::time_point due = Clock::now();
  // Published at once, so NextPass shows the request before the engine handles it.
  FNextPass.store(due.time_since_epoch().count());
  Post([core = FCore, ms, due] {
    core->WaitMs = ms;
    Engine().Kick(core, due);
  });
}

void TPingThread::Pause() {
  FSuspended.store(true);
  ++FEpoch;
  if (!FPosted) {
    FCore->Paused = true;
    return;
  }
  Post([core = FCore] {
    core->Paused = true;
    // No Kick: raising the token alone outdates the pending timer and ping, so no further pass
    // starts.
    ++core->Token;
  });
}

void TPingThread::Resume() {
  FSuspended.store(false);
  ++FEpoch;
  // Posts even before the first post, which is what hands the core to the engine.
  Post([core = FCore] {
    core->Paused = false;
    Engine().Kick(core);
  });
}

void TPingThread::Terminate() {
  // exchange turns repeat calls into no-ops, so Reap is posted once.
  if (FTerminated.exchange(true)) return;
  ++FEpoch;
  Post([core = FCore] { Engine().Reap(core); });
}
