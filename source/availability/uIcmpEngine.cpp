#include "uIcmpEngine.h"

#include <QFileInfo>
#include <QMetaObject>
#include <QStringList>

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Any fixed printable text does; only the first 56 characters go out.
constexpr char kEchoText[] = "DeskFleet checks whether this server answers. ....................";
static_assert(sizeof(kEchoText) - 1 == 66);
constexpr int kPayloadSize = 56;
constexpr int kTtl = 128;
constexpr int kIcmpEchoReply = 0;
constexpr int kIcmpEcho = 8;
// The socket option of raw ICMP sockets that drops unwanted types in the kernel.
constexpr int kIcmpFilterOption = 1;

// A burst of thousands of requests loses most replies to a full receive buffer,
// so at most this many go out before the replies are read again.
constexpr int kSendBurst = 128;
constexpr int kRecvBatch = 64;
constexpr int kReceiveBuffer = 4 << 20;
// Results wait this long at most, so the GUI thread gets a few batches a second
// rather than one call per result.
constexpr milliseconds kBatchInterval{25};
// Without a wake-up descriptor nothing tells the loop that work was posted, so it
// looks at its inbox this often.
constexpr int kInboxPollMs = 10;

constexpr uint64_t kTagWake = 0;
constexpr uint64_t kTagSocket = 1;
constexpr uint64_t kTagTcp = uint64_t(1) << 63;
constexpr uint64_t kPassTimer = uint64_t(1) << 63;

struct TIcmpHeader {
  uint8_t Type;
  uint8_t Code;
  uint16_t Checksum;
  uint16_t Id;
  uint16_t Seq;
};

uint16_t Checksum(const void *data, size_t len) {
  const auto *p = static_cast<const uint8_t *>(data);
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  if (len & 1) sum += uint32_t(p[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(uint16_t(~sum));
}

int RoundTripMs(Clock::time_point sent, Clock::time_point now) {
  return int(std::chrono::duration_cast<milliseconds>(now - sent).count());
}

QString ExecutablePath() {
  const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
  return exe.isEmpty() ? QStringLiteral("<program>") : exe;
}

} // namespace

TPingEngine::TPingEngine() {
  OpenSocket();
  OpenEventQueue();
  // Each TCP probe holds a descriptor while it waits: use what the system allows.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    if (rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_NOFILE, &rl);
      getrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur != RLIM_INFINITY)
      FTcpLimit = std::max<int>(16, int(std::min<rlim_t>(rl.rlim_cur, 1 << 20)) / 2);
    else
      FTcpLimit = 1 << 16;
  }
  FLastFlush = Clock::now();
  std::thread([this] {
    pthread_setname_np(pthread_self(), "deskfleet-ping");
    Run();
  }).detach();
}

void TPingEngine::OpenSocket() {
  FSock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (FSock >= 0) {
    FKind = TProbeKind::IcmpDatagram;
  } else {
    FSock = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (FSock >= 0) {
      FKind = TProbeKind::IcmpRaw;
      // A raw socket sees every ICMP packet of the host; let only echo replies through.
      const uint32_t drop = ~(uint32_t(1) << kIcmpEchoReply);
      setsockopt(FSock, SOL_RAW, kIcmpFilterOption, &drop, sizeof drop);
    }
  }
  if (FSock < 0) {
    FKind = TProbeKind::TcpConnect;
    FNotice =
        QStringLiteral("This system does not let the program send ICMP echo requests (ping), so servers are "
                       "checked by connecting to their RDP port instead. To allow ping for all users, run as root:\n"
                       "  sysctl -w net.ipv4.ping_group_range=\"0 2147483647\"\n"
                       "and add that setting to a file in /etc/sysctl.d to keep it. Or give the program the "
                       "capability to open raw sockets:\n"
                       "  setcap cap_net_raw+ep %1")
            .arg(ExecutablePath());
    return;
  }
  // std::random_device may block or fail on odd systems; the pid mixes in anyway.
  std::mt19937 rng(uint32_t(getpid()) ^ uint32_t(Clock::now().time_since_epoch().count()));
  FIdent = uint16_t(rng());
  const int ttl = kTtl;
  setsockopt(FSock, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  const int size = kReceiveBuffer;
  if (setsockopt(FSock, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(FSock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

void TPingEngine::OpenEventQueue() {
  QStringList failed;
  FEpoll = epoll_create1(EPOLL_CLOEXEC);
  if (FEpoll < 0) failed << QStringLiteral("epoll_create1: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
  FWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (FWake < 0) failed << QStringLiteral("eventfd: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
  epoll_event ev{};
  ev.events = EPOLLIN;
  if (FEpoll >= 0 && FWake >= 0) {
    ev.data.u64 = kTagWake;
    if (epoll_ctl(FEpoll, EPOLL_CTL_ADD, FWake, &ev) != 0)
      failed << QStringLiteral("epoll_ctl: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
  }
  if (FEpoll >= 0 && FSock >= 0) {
    ev.data.u64 = kTagSocket;
    if (epoll_ctl(FEpoll, EPOLL_CTL_ADD, FSock, &ev) != 0)
      failed << QStringLiteral("epoll_ctl: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
  }
  if (failed.isEmpty()) return;
  // Usually the process is out of descriptors. Waiting on an epoll set that does
  // not exist would return at once, over and over; poll() needs no descriptor of
  // its own, so the probes go on, only with more wake-ups.
  FPolling = true;
  if (FEpoll >= 0) {
    close(FEpoll);
    FEpoll = -1;
  }
  const QString text = QStringLiteral("The ping engine could not set up its event queue (%1), so it waits for "
                                      "replies in a simpler, slower way. Too many open files is the usual cause: "
                                      "raise the limit (ulimit -n) and restart the program.")
                           .arg(failed.join(QStringLiteral("; ")));
  qWarning("%s", qPrintable(text));
  FNotice = FNotice.isEmpty() ? text : FNotice + QStringLiteral("\n\n") + text;
}

void TPingEngine::Post(std::function<void()> fn) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(FInboxLock);
    FInbox.push_back(std::move(fn));
    wake = !FWakePending;
    FWakePending = true;
  }
  if (wake && FWake >= 0) {
    const uint64_t one = 1;
    (void)!write(FWake, &one, sizeof one);
  }
}

void TPingEngine::Dispatch(uint64_t tag) {
  if (tag == kTagWake) {
    uint64_t v;
    (void)!read(FWake, &v, sizeof v);
    RunInbox();
  } else if (tag == kTagSocket) {
    ReadReplies();
  } else {
    OnTcpEvent(tag);
  }
}

void TPingEngine::Run() {
  if (FPolling) return RunPolled();
  epoll_event events[64];
  for (;;) {
    const int n = epoll_wait(FEpoll, events, 64, WaitMs(Clock::now()));
    for (int i = 0; i < n; ++i) Dispatch(events[i].data.u64);
    const Clock::time_point now = Clock::now();
    RunTimers(now);
    SendPending(now);
    Flush(now, false);
  }
}

void TPingEngine::RunPolled() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> tags;
  auto watch = [&](int fd, short events, uint64_t tag) {
    fds.push_back(pollfd{fd, events, 0});
    tags.push_back(tag);
  };
  for (;;) {
    fds.clear();
    tags.clear();
    if (FWake >= 0) watch(FWake, POLLIN, kTagWake);
    if (FSock >= 0) watch(FSock, POLLIN, kTagSocket);
    for (const auto &[fd, tag] : FPolledTcp) watch(fd, POLLOUT, tag);
    int wait = WaitMs(Clock::now());
    if (FWake < 0 && (wait < 0 || wait > kInboxPollMs)) wait = kInboxPollMs;
    const int n = poll(fds.data(), nfds_t(fds.size()), wait);
    if (FWake < 0) RunInbox();
    for (size_t i = 0; n > 0 && i < fds.size(); ++i)
      if (fds[i].revents) Dispatch(tags[i]);
    const Clock::time_point now = Clock::now();
    RunTimers(now);
    SendPending(now);
    Flush(now, false);
  }
}

int TPingEngine::WaitMs(Clock::time_point now) const {
  if (!FToSend.empty()) return 1;
  Clock::time_point until = Clock::time_point::max();
  if (!FTimers.Empty()) until = FTimers.Earliest();
  if (!FBatch.empty() || !FReaped.empty()) until = std::min(until, FLastFlush + kBatchInterval);
  if (until == Clock::time_point::max()) return -1;
  if (until <= now) return 0;
  // Round up, or the loop wakes a moment early and spins until the timer is due.
  return int(
      std::chrono::duration_cast<milliseconds>(until - now + milliseconds(1) - std::chrono::nanoseconds(1)).count());
}

void TPingEngine::RunInbox() {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard<std::mutex> lock(FInboxLock);
    work.swap(FInbox);
    FWakePending = false;
  }
  for (auto &fn : work) fn();
}

void TPingEngine::StartEcho(const QByteArray &host, quint16 port, int timeOutMs, TEchoDone done) {
  if (host.isEmpty()) return done(-1, 0, 0);
  in_addr a{};
  const std::string text = host.toStdString();
  if (inet_aton(text.c_str(), &a)) {
    if (a.s_addr == INADDR_NONE) return done(-1, 0, 0);
    return Launch(a.s_addr, port, timeOutMs, std::move(done));
  }
  FResolver.Resolve(host, [this, port, timeOutMs, done = std::move(done)](bool ok, in_addr_t addr) mutable {
    if (!ok || addr == INADDR_NONE) return done(-1, 0, 0);
    Launch(addr, port, timeOutMs, std::move(done));
  });
}

void TPingEngine::Launch(in_addr_t addr, quint16 port, int timeOutMs, TEchoDone done) {
  // Sequence numbers name the requests in flight; with 65536 of them in flight
  // there is no room for one more.
  uint16_t seq = FNextSeq;
  int tries = 0;
  while (FSlots[seq] && tries < 65536) {
    ++seq;
    ++tries;
  }
  if (FSlots[seq]) return done(0, 0, 0);
  FNextSeq = uint16_t(seq + 1);
  auto *echo = new TEcho;
  echo->Seq = seq;
  echo->Serial = ++FNextSerial;
  echo->Addr = addr;
  echo->Port = port;
  echo->TimeOutMs = timeOutMs;
  echo->Done = std::move(done);
  FSlots[seq] = echo;
  FToSend.push_back(echo);
}

TPingEngine::TEcho *TPingEngine::Slot(uint16_t seq, uint32_t serial) const {
  TEcho *echo = FSlots[seq];
  return echo && echo->Serial == serial ? echo : nullptr;
}

void TPingEngine::Complete(TEcho *echo, int ret, in_addr_t from, int rttMs) {
  FSlots[echo->Seq] = nullptr;
  if (echo->Fd >= 0) {
    if (FPolling) FPolledTcp.erase(echo->Fd);
    close(echo->Fd);
    --FTcpInFlight;
  }
  TEchoDone done = std::move(echo->Done);
  delete echo;
  done(ret, from, rttMs);
}

void TPingEngine::AddTimer(Clock::time_point when, uint16_t seq, uint32_t serial) {
  FTimers.Add(when, uint64_t(serial) << 16 | seq);
}

void TPingEngine::AddTimer(Clock::time_point when, const std::shared_ptr<TPingThread::TCore> &core) {
  if (core->Owner) core->Owner->FNextPass.store(when.time_since_epoch().count());
  const uint64_t id = kPassTimer | ++FNextPassTimer;
  FPassTimers.emplace(id, TPassTimer{core, core->Token});
  FTimers.Add(when, id);
}

void TPingEngine::SendPending(Clock::time_point now) {
  if (FToSend.empty()) return;
  if (FKind == TProbeKind::TcpConnect)
    SendTcp(now);
  else
    SendIcmp(now);
}

void TPingEngine::SendIcmp(Clock::time_point now) {
  struct TPacket {
    TIcmpHeader Header;
    char Payload[kPayloadSize];
  };
  static_assert(sizeof(TPacket) == 8 + kPayloadSize);
  TPacket packets[kSendBurst];
  sockaddr_in to[kSendBurst];
  iovec iov[kSendBurst];
  mmsghdr msgs[kSendBurst];
  TEcho *batch[kSendBurst];
  const int count = int(std::min<size_t>(FToSend.size(), kSendBurst));
  for (int i = 0; i < count; ++i) {
    TEcho *echo = FToSend[size_t(i)];
    batch[i] = echo;
    TPacket &p = packets[i];
    p.Header = TIcmpHeader{kIcmpEcho, 0, 0, htons(FIdent), htons(echo->Seq)};
    std::memcpy(p.Payload, kEchoText, kPayloadSize);
    p.Header.Checksum = Checksum(&p, sizeof p);
    to[i] = sockaddr_in{};
    to[i].sin_family = AF_INET;
    to[i].sin_addr.s_addr = echo->Addr;
    iov[i] = iovec{&p, sizeof p};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_name = &to[i];
    msgs[i].msg_hdr.msg_namelen = sizeof to[i];
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  bool failed[kSendBurst] = {};
  int done = 0;
  while (done < count) {
    const int r = sendmmsg(FSock, msgs + done, unsigned(count - done), 0);
    if (r > 0) {
      for (int i = done; i < done + r; ++i) {
        batch[i]->Sent = now;
        AddTimer(now + milliseconds(batch[i]->TimeOutMs), batch[i]->Seq, batch[i]->Serial);
      }
      done += r;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) break; // the rest goes shortly
    // The error belongs to the first message left (no route, say): no reply can come.
    failed[done++] = true;
  }
  FToSend.erase(FToSend.begin(), FToSend.begin() + done);
  for (int i = 0; i < done; ++i)
    if (failed[i]) Complete(batch[i], 0, 0, 0);
}

void TPingEngine::SendTcp(Clock::time_point now) {
  int sent = 0;
  while (!FToSend.empty() && sent < kSendBurst && FTcpInFlight < FTcpLimit) {
    TEcho *echo = FToSend.front();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break; // out of descriptors: the probes in flight free some
    FToSend.pop_front();
    ++sent;
    echo->Fd = fd;
    echo->Sent = now;
    ++FTcpInFlight;
    // Closing right after the answer must not leave thousands of sockets waiting.
    const linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(echo->Port);
    to.sin_addr.s_addr = echo->Addr;
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 || errno == ECONNREFUSED) {
      // Accepting or refusing, the host answered.
      Complete(echo, 1, echo->Addr, 0);
      continue;
    }
    if (errno != EINPROGRESS) {
      Complete(echo, 0, 0, 0);
      continue;
    }
    const uint64_t tag = kTagTcp | uint64_t(echo->Serial) << 16 | echo->Seq;
    if (FPolling) {
      FPolledTcp.emplace(fd, tag);
    } else {
      epoll_event ev{};
      ev.events = EPOLLOUT;
      ev.data.u64 = tag;
      epoll_ctl(FEpoll, EPOLL_CTL_ADD, fd, &ev);
    }
    AddTimer(now + milliseconds(echo->TimeOutMs), echo->Seq, echo->Serial);
  }
}

void TPingEngine::OnTcpEvent(uint64_t tag) {
  TEcho *echo = Slot(uint16_t(tag & 0xffff), uint32_t(tag >> 16));
  if (!echo || echo->Fd < 0) return;
  int error = 0;
  socklen_t len = sizeof error;
  getsockopt(echo->Fd, SOL_SOCKET, SO_ERROR, &error, &len);
  const Clock::time_point now = Clock::now();
  if (error == 0 || error == ECONNREFUSED)
    Complete(echo, 1, echo->Addr, RoundTripMs(echo->Sent, now));
  else
    Complete(echo, 0, 0, 0);
}

void TPingEngine::ReadReplies() {
  constexpr size_t kBuf = 192; // IP header with options, ICMP header, payload
  static thread_local char buffers[kRecvBatch][kBuf];
  sockaddr_in from[kRecvBatch];
  iovec iov[kRecvBatch];
  mmsghdr msgs[kRecvBatch];
  for (;;) {
    for (int i = 0; i < kRecvBatch; ++i) {
      iov[i] = iovec{buffers[i], kBuf};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = recvmmsg(FSock, msgs, kRecvBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      // EAGAIN, or an error report queued on the socket: nothing more to read now.
      return;
    }
    const Clock::time_point now = Clock::now();
    for (int i = 0; i < n; ++i) {
      const auto *data = reinterpret_cast<const uint8_t *>(buffers[i]);
      size_t len = msgs[i].msg_len;
      if (FKind == TProbeKind::IcmpRaw) {
        if (len < 20) continue;
        const size_t ihl = size_t(data[0] & 0x0f) * 4;
        if (len < ihl + sizeof(TIcmpHeader)) continue;
        data += ihl;
        len -= ihl;
      }
      if (len < sizeof(TIcmpHeader)) continue;
      TIcmpHeader h;
      std::memcpy(&h, data, sizeof h);
      if (h.Type != kIcmpEchoReply || h.Code != 0) continue;
      // A datagram socket gets only its own replies, with the identifier the kernel chose.
      if (FKind == TProbeKind::IcmpRaw && ntohs(h.Id) != FIdent) continue;
      OnReply(ntohs(h.Seq), from[i].sin_addr.s_addr, now);
    }
    if (n < kRecvBatch) return;
  }
}

void TPingEngine::OnReply(uint16_t seq, in_addr_t from, Clock::time_point now) {
  TEcho *echo = FSlots[seq];
  // A late reply to an earlier request with this number, or an answer from
  // another address, is not this request's reply.
  if (!echo || echo->Addr != from || echo->Fd >= 0) return;
  if (echo->Sent == Clock::time_point{}) return; // not sent yet: cannot be its reply
  Complete(echo, 1, from, RoundTripMs(echo->Sent, now));
}

void TPingEngine::RunTimers(Clock::time_point now) {
  while (const std::optional<TTimerHeap::TDue> t = FTimers.PopDue(now)) {
    if (t->Id & kPassTimer) {
      const auto it = FPassTimers.find(t->Id);
      const TPassTimer pass = std::move(it->second);
      FPassTimers.erase(it);
      if (!pass.Probe->Dead && !pass.Probe->Paused && pass.Probe->Token == pass.Token) StartPass(pass.Probe);
    } else if (TEcho *echo = Slot(uint16_t(t->Id & 0xffff), uint32_t(t->Id >> 16))) {
      Complete(echo, 0, 0, 0);
    }
  }
}

void TPingEngine::StartPass(const std::shared_ptr<TPingThread::TCore> &core) {
  const uint64_t token = core->Token;
  const uint64_t epoch = core->Owner->FEpoch.load();
  ++core->Owner->FPasses;
  StartEcho(core->Host, core->Port, PING_DEFAULT_TIMEOUT_MS, [this, core, token, epoch](int ret, in_addr_t, int) {
    if (core->Dead || core->Token != token) return;
    core->Owner->iRet.store(ret);
    FBatch.push_back(TPingNotifier::TEntry{core->Owner, ret, epoch});
    AddTimer(Clock::now() + milliseconds(core->WaitMs), core);
  });
}

void TPingEngine::Kick(const std::shared_ptr<TPingThread::TCore> &core) {
  // A new or changed probe shows its server's state within a second, whatever its wait.
  Kick(core, Clock::now() + milliseconds(PING_PASS_WAIT_MS));
}

void TPingEngine::Kick(const std::shared_ptr<TPingThread::TCore> &core, Clock::time_point due) {
  if (core->Dead) return;
  ++core->Token;
  if (!core->Paused && core->HasNode) AddTimer(due, core);
}

void TPingEngine::Reap(const std::shared_ptr<TPingThread::TCore> &core) {
  if (core->Dead) return;
  core->Dead = true;
  ++core->Token;
  // Freed on the GUI thread after every batch that names it has been delivered.
  FReaped.push_back(core->Owner);
  core->Owner = nullptr;
}

void TPingEngine::Flush(Clock::time_point now, bool force) {
  if (FBatch.empty() && FReaped.empty()) return;
  if (!force && now - FLastFlush < kBatchInterval) return;
  TPingNotifier *notifier = FNotifier.load();
  if (!notifier) return;
  FLastFlush = now;
  QMetaObject::invokeMethod(
      notifier,
      [notifier, entries = std::move(FBatch), reaped = std::move(FReaped)] { notifier->Deliver(entries, reaped); },
      Qt::QueuedConnection);
  FBatch.clear();
  FReaped.clear();
}
