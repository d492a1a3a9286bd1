// ICMP echo probes. One engine thread per process owns one ICMP socket and serves
// every caller: blocking PingHost calls from any thread, and the per-server probes
// of the tree, whose passes it schedules itself and whose results it hands to the
// GUI thread in batches. Where the system allows no ICMP socket, a server counts as
// answering when its RDP port accepts or refuses a TCP connection.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

inline const QString PING_NO_HOST = QStringLiteral("Cannot find host");
inline const QString PING_OFFLINE = QStringLiteral("Server is offline");
inline const QString PING_REPLY = QStringLiteral("Reply from server");

constexpr int PING_DEFAULT_TIMEOUT_MS = 3000;
constexpr int PING_PASS_WAIT_MS = 1000;
// The wait of a server the user cannot see (inside a collapsed folder): its icon
// is only looked at once the folder opens, and opening it asks for a pass at once.
constexpr int PING_IDLE_WAIT_MS = 30000;
constexpr quint16 PING_DEFAULT_RDP_PORT = 3389;

enum class TProbeKind {
  IcmpDatagram, // unprivileged ICMP datagram socket
  IcmpRaw,      // raw ICMP socket (root or cap_net_raw)
  TcpConnect,   // no ICMP socket could be opened: connect to the RDP port
};

class TPing {
public:
  // Attaches to the process's probe engine, starting it on first use. Never fails:
  // without ICMP the engine probes over TCP (see ProbeNotice).
  TPing();
  ~TPing();

  // Sends one echo request to aHostStr (dotted IPv4 address or host name, in the
  // 8-bit code page) and waits for the reply. Returns -1 when the host cannot be
  // resolved (aRev "Cannot find host", aIP and aRetTime untouched), otherwise the
  // number of replies: 0 (aRev "Server is offline", aIP "0.0.0.0", aRetTime 0) or
  // 1 (aRev "Reply from server", aIP the replying address, aRetTime in ms).
  // pvTimeOut 0 (or below) means 3000 ms. Safe to call from several threads at once;
  // never call it on the GUI thread.
  int PingHost(const QByteArray &aHostStr, QString &aRev, QString &aIP, int &aRetTime, int pvTimeOut = 0) const;

  // The port used when the engine probes over TCP.
  void SetTcpPort(quint16 port) { FTcpPort = port; }
  quint16 TcpPort() const { return FTcpPort; }

  // Which kind of probe this process uses (fixed once the engine has started).
  static TProbeKind ProbeKind();
  static QString ProbeKindText(TProbeKind kind);
  // Empty while ICMP works; otherwise what happened and how to allow ICMP.
  static QString ProbeNotice();
  // The notice the first time it is asked for in this process, then empty: for
  // showing it once.
  static QString TakeProbeNotice();

private:
  quint16 FTcpPort = PING_DEFAULT_RDP_PORT;
};

class TPingThread;

struct TProbeResult {
  TPingThread *Probe = nullptr;
  int iRet = 0; // as PingHost returns it
};
using TProbeResults = QList<TProbeResult>;
Q_DECLARE_METATYPE(TProbeResult)
Q_DECLARE_METATYPE(TProbeResults)

// The tree's icon for a probe result.
int ProbeImageIndex(int iRet);

// Lives on the GUI thread; emits the probes' results there.
class TPingNotifier : public QObject {
  Q_OBJECT
public:
  using QObject::QObject;

Q_SIGNALS:
  // Results of passes that ended since the last batch, in the order they ended.
  // A probe that was paused, given a new host, or terminated after its pass began
  // does not appear. The receiver sets a node's image only when it differs from
  // ProbeImageIndex(iRet), so that an open-session icon is replaced on the next
  // pass without rewriting every node every second.
  void ProbeResults(const TProbeResults &batch);

private:
  friend class TPingEngine;
  struct TEntry {
    TPingThread *Probe;
    int iRet;
    uint64_t Epoch;
  };
  void Deliver(const std::vector<TEntry> &entries, const std::vector<TPingThread *> &reaped);
};

// The probe of one server node: every pass waits (1000 ms, or PassWait() after the
// first pass), pings the host with the 3000 ms time-out and reports the result
// through Notifier(). The engine runs the passes; this object only holds the node
// link and the state. Create it on the GUI thread (a QCoreApplication must exist)
// and call its setters from that thread. After Terminate() the object frees itself
// on the GUI thread once no batch refers to it any more: do not touch it again.
class TPingThread {
public:
  using Clock = std::chrono::steady_clock;

  explicit TPingThread(bool CreateSuspended = true);
  TPingThread(const TPingThread &) = delete;
  TPingThread &operator=(const TPingThread &) = delete;

  // The node this probe reports for; opaque to the probe. No pass runs without one.
  void SetListItem(void *node);
  void *ListItem() const { return FListItem.load(); }
  // The host to probe (8-bit code page) and the RDP port for TCP probes. Restarts
  // the pass, so a result for the previous host is never reported.
  void SetHost(const QByteArray &host, quint16 rdpPort = PING_DEFAULT_RDP_PORT);
  QByteArray Host() const;

  // After Pause() returns no result of this probe is reported until Resume().
  void Pause();
  // Starts or restarts the passes (the next ping comes 1000 ms later, whatever the
  // wait; so does a change of host).
  void Resume();
  void Terminate();
  bool Suspended() const { return FSuspended.load(); }
  bool Terminated() const { return FTerminated.load(); }

  // The wait before each pass. A shorter wait than before asks for a pass at once
  // (a server coming into view shows its state without waiting out the long
  // wait); a longer one applies from the next pass on.
  void SetPassWait(int ms);
  int PassWait() const { return FPassWait.load(); }
  // When the pass now under way or next to come was due; Clock::time_point::max()
  // before the first one is planned.
  Clock::time_point NextPass() const { return Clock::time_point(Clock::duration(FNextPass.load())); }
  // Passes begun so far.
  uint64_t Passes() const { return FPasses.load(); }

  // Result of the last completed pass.
  std::atomic<int> iRet{0};

  static TPingNotifier *Notifier();
  // Probes alive (not yet freed) in this process.
  static int InstanceCount();
  // Frees every probe terminated so far now rather than with a later batch, for
  // shutting down when no event loop will deliver batches any more. Results still
  // on their way are delivered first. GUI thread only.
  static void FreeTerminated();

private:
  friend class TPingEngine;
  friend class TPingNotifier;
  struct TCore;
  ~TPingThread();

  std::atomic<void *> FListItem{nullptr};
  mutable std::mutex FHostLock;
  QByteArray FHost;
  std::atomic<bool> FSuspended{true};
  std::atomic<bool> FTerminated{false};
  // Raised by every change that makes a pass already begun stale.
  std::atomic<uint64_t> FEpoch{1};
  std::atomic<int> FPassWait{PING_PASS_WAIT_MS};
  std::atomic<Clock::rep> FNextPass{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<uint64_t> FPasses{0};
  std::shared_ptr<TCore> FCore;
  // Until the engine has been handed the core, the setters fill it in directly:
  // a probe made and started costs one message to the engine rather than several.
  bool FPosted = false;
  void Post(std::function<void()> fn);
};
