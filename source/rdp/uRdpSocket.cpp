// The connection's socket, and a hard limit on a handshake.
//
// FreeRDP 2 reads its handshake (negotiation, TLS, NLA) in a loop that retries
// for as long as the socket stays open: an abort is not looked at there, and a
// receive time-out on the socket only makes it poll again. Against a server that
// takes the connection and never answers, the worker would stay blocked until the
// server closes. Shutting the socket down ends that loop at once. The library
// keeps its descriptor to itself, so the worker's connect() is seen on its way
// into the C library: the TCP socket a session's worker connects to the server's
// port while the connection is being made is noted for that session, as a
// duplicate descriptor the session owns and closes. Nothing else is noted: the
// same thread also connects the sound server (a local socket), a name server or
// a device, and shutting one of those down would leave the handshake blocked.
#include "uRdpCore.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

thread_local RdpImpl::TCore *tOwner = nullptr;

using TConnect = int (*)(int, const sockaddr *, socklen_t);

TConnect RealConnect() {
  static const TConnect real = reinterpret_cast<TConnect>(dlsym(RTLD_NEXT, "connect"));
  return real;
}

} // namespace

extern "C" int connect(int fd, const sockaddr *address, socklen_t length) {
  const TConnect real = RealConnect();
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  const int result = real(fd, address, length);
  if (tOwner && RdpImpl::IsServerSocket(tOwner->Params.Port, fd, address, length)) {
    const int saved = errno;
    tOwner->NoteSocket(fd, address, length, result == 0 || saved == EINPROGRESS ? 0 : saved);
    errno = saved;
  }
  return result;
}

namespace RdpImpl {

void SetSocketOwner(TCore *core) { tOwner = core; }

bool IsServerSocket(quint16 port, int fd, const sockaddr *address, socklen_t length) {
  if (!address) return false;
  quint16 to = 0;
  if (address->sa_family == AF_INET && length >= socklen_t(sizeof(sockaddr_in)))
    to = ntohs(reinterpret_cast<const sockaddr_in *>(address)->sin_port);
  else if (address->sa_family == AF_INET6 && length >= socklen_t(sizeof(sockaddr_in6)))
    to = ntohs(reinterpret_cast<const sockaddr_in6 *>(address)->sin6_port);
  else
    return false;
  int type = 0;
  socklen_t size = sizeof type;
  return to == port && ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM;
}

} // namespace RdpImpl

void TRdpSession::TCore::NoteSocket(int fd, const sockaddr *peer, socklen_t length, int error) {
  ConnectErrno = error;
  PeerLength = 0;
  if (peer && length <= sizeof Peer) {
    std::memcpy(&Peer, peer, length);
    PeerLength = length;
  }
  const int copy = error ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  std::lock_guard<std::mutex> g(SockLock);
  if (copy < 0) {
    if (Sock >= 0) ::close(Sock);
    Sock = -1;
    return;
  }
  if (Sock >= 0) ::close(Sock);
  Sock = copy;
  if (SockCut) ::shutdown(Sock, SHUT_RDWR);
}

void TRdpSession::TCore::CutSocket() {
  std::lock_guard<std::mutex> g(SockLock);
  SockCut = true;
  if (Sock >= 0) ::shutdown(Sock, SHUT_RDWR);
}

void TRdpSession::TCore::ForgetSocket() {
  std::lock_guard<std::mutex> g(SockLock);
  if (Sock >= 0) ::close(Sock);
  Sock = -1;
}

int TRdpSession::TCore::DiagnoseSocket() {
  if (ConnectErrno) return ConnectErrno;
  if (PeerLength == 0) return 0;
  {
    std::lock_guard<std::mutex> g(SockLock);
    if (Sock < 0) return 0;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(Sock, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
    if (info.tcpi_state == TCP_SYN_SENT) return ETIMEDOUT;
    // The library has taken the error the connection failed with; another attempt
    // of our own says what it was.
    if (info.tcpi_state != TCP_CLOSE) return 0;
  }
  const int probe = ::socket(Peer.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe < 0) return 0;
  int error = 0;
  if (::connect(probe, reinterpret_cast<const sockaddr *>(&Peer), PeerLength) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      pollfd p{probe, POLLOUT, 0};
      error = ::poll(&p, 1, 2000) == 1 ? 0 : ETIMEDOUT;
      socklen_t len = sizeof error;
      if (error == 0) ::getsockopt(probe, SOL_SOCKET, SO_ERROR, &error, &len);
    }
  }
  ::close(probe);
  return error;
}
