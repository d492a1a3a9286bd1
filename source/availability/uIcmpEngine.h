// The ping engine: one thread per process owns the ICMP socket (or, where none
// opens, the TCP probes), builds and reads the echo packets, runs the time-outs of
// every echo and the passes of every probe, and hands the probes' results to the
// GUI thread in batches. Private to the probe units of this folder.
#pragma once

#include "uIcmpPing.h"
#include "uIcmpResolver.h"
#include "uTimerHeap.h"

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

// What an echo's requester learns: -1 unresolved, 0 no reply, 1 reply.
using TEchoDone = std::function<void(int ret, in_addr_t from, int rttMs)>;

struct TPingThread::TCore {
  TPingThread *Owner = nullptr; // null once handed back for freeing
  QByteArray Host;
  quint16 Port = PING_DEFAULT_RDP_PORT;
  bool HasNode = false;
  bool Paused = true;
  bool Dead = false;
  int WaitMs = PING_PASS_WAIT_MS;
  uint64_t Token = 0; // outdates timers and pings of earlier passes
};

class TPingEngine {
public:
  using Clock = std::chrono::steady_clock;

  TPingEngine();
  TProbeKind Kind() const { return FKind; }
  const QString &Notice() const { return FNotice; }
  bool TakeNotice() { return !FNoticeTaken.exchange(true); }

  // Runs fn on the engine thread.
  void Post(std::function<void()> fn);
  void SetNotifier(TPingNotifier *n) { FNotifier.store(n); }

  // Engine thread only.
  void StartEcho(const QByteArray &host, quint16 port, int timeOutMs, TEchoDone done);
  // Outdates the pass under way and plans the next one PING_PASS_WAIT_MS from now, or at due.
  void Kick(const std::shared_ptr<TPingThread::TCore> &core);
  void Kick(const std::shared_ptr<TPingThread::TCore> &core, Clock::time_point due);
  void Reap(const std::shared_ptr<TPingThread::TCore> &core);
  void FlushNow() { Flush(Clock::now(), true); }

private:
  struct TEcho {
    uint16_t Seq = 0;
    uint32_t Serial = 0;
    in_addr_t Addr = 0;
    quint16 Port = 0;
    int TimeOutMs = 0;
    Clock::time_point Sent;
    int Fd = -1;
    TEchoDone Done;
  };
  // A probe's next pass, unless the probe's token has moved on meanwhile.
  struct TPassTimer {
    std::shared_ptr<TPingThread::TCore> Probe;
    uint64_t Token;
  };

  void OpenSocket();
  void OpenEventQueue();
  void Run();
  void RunPolled();
  void Dispatch(uint64_t tag);
  void RunInbox();
  void ReadReplies();
  void OnReply(uint16_t seq, in_addr_t from, Clock::time_point now);
  void OnTcpEvent(uint64_t tag);
  void RunTimers(Clock::time_point now);
  void SendPending(Clock::time_point now);
  void SendIcmp(Clock::time_point now);
  void SendTcp(Clock::time_point now);
  void Flush(Clock::time_point now, bool force);
  int WaitMs(Clock::time_point now) const;
  void Launch(in_addr_t addr, quint16 port, int timeOutMs, TEchoDone done);
  void Complete(TEcho *echo, int ret, in_addr_t from, int rttMs);
  TEcho *Slot(uint16_t seq, uint32_t serial) const;
  void AddTimer(Clock::time_point when, uint16_t seq, uint32_t serial);
  void AddTimer(Clock::time_point when, const std::shared_ptr<TPingThread::TCore> &core);
  void StartPass(const std::shared_ptr<TPingThread::TCore> &core);

  TProbeKind FKind = TProbeKind::TcpConnect;
  QString FNotice;
  std::atomic<bool> FNoticeTaken{false};
  int FSock = -1;
  int FEpoll = -1;
  int FWake = -1;
  // Set when epoll or the wake-up descriptor could not be made: the loop then
  // waits in poll() over the descriptors it knows of.
  bool FPolling = false;
  uint16_t FIdent = 0;
  std::atomic<TPingNotifier *> FNotifier{nullptr};

  std::mutex FInboxLock;
  std::vector<std::function<void()>> FInbox;
  bool FWakePending = false;

  // Engine thread only from here on.
  std::vector<TEcho *> FSlots = std::vector<TEcho *>(65536, nullptr);
  uint16_t FNextSeq = 0;
  uint32_t FNextSerial = 0;
  std::deque<TEcho *> FToSend;
  std::unordered_map<int, uint64_t> FPolledTcp; // TCP probes waiting, while FPolling
  int FTcpInFlight = 0;
  int FTcpLimit = 512;
  // An echo's time-out has the id Serial << 16 | Seq; a probe's next pass has the
  // top bit set and its probe in FPassTimers.
  TTimerHeap FTimers;
  std::unordered_map<uint64_t, TPassTimer> FPassTimers;
  uint64_t FNextPassTimer = 0;
  std::vector<TPingNotifier::TEntry> FBatch;
  std::vector<TPingThread *> FReaped;
  Clock::time_point FLastFlush;

  TIcmpResolver FResolver{[this](std::function<void()> fn) { Post(std::move(fn)); }};
};
