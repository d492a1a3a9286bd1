// The session's socket (uRdpSocket): what the connect() between FreeRDP and the C
// library notes for a session, against sockets on loopback.
#include "uRdpCore.h"

#include "testsupport.h"

#include <QFile>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

// A loopback port that takes connections (the kernel completes them) and never
// says a word.
class TListener {
public:
  TListener() {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(FFd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(FFd, 8) == 0 &&
        ::getsockname(FFd, reinterpret_cast<sockaddr *>(&a), &length) == 0)
      FPort = ntohs(a.sin_port);
  }
  ~TListener() { ::close(FFd); }
  quint16 Port() const { return FPort; }

private:
  int FFd = -1;
  quint16 FPort = 0;
};

bool WaitFor(const std::function<bool()> &done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

} // namespace

// The session's socket note: of everything a session's thread connects while the
// connection is made, only the TCP connection to the server's port is noted (the
// sound back end connects its server through a local socket on the same thread),
// nothing once the thread is no session's, and cutting the note ends a read that
// waits on the server's connection.
TEST(RdpSocket, OnlyTheConnectionToTheServerIsNoted) {
  TListener server, other;
  ASSERT_NE(server.Port(), 0);
  TTestFolder folder;
  const QByteArray path = QFile::encodeName(folder.File(QStringLiteral("sound.socket")));
  const int local = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  ASSERT_LT(size_t(path.size()), sizeof un.sun_path);
  std::memcpy(un.sun_path, path.constData(), size_t(path.size()));
  ASSERT_EQ(::bind(local, reinterpret_cast<sockaddr *>(&un), sizeof un), 0);
  ASSERT_EQ(::listen(local, 4), 0);
  const auto loopback = [](quint16 port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  };

  auto core = std::make_shared<TRdpSession::TCore>();
  core->Params.Port = server.Port();
  int rdp = -1;
  std::vector<int> others;
  std::thread worker([&] {
    const auto open = [&](int domain, int type, const sockaddr *to, socklen_t length) {
      const int fd = ::socket(domain, type | SOCK_CLOEXEC, 0);
      ::connect(fd, to, length);
      return fd;
    };
    const sockaddr_in toServer = loopback(server.Port()), toOther = loopback(other.Port());
    RdpImpl::SetSocketOwner(core.get());
    rdp = open(AF_INET, SOCK_STREAM, reinterpret_cast<const sockaddr *>(&toServer), sizeof toServer);
    others.push_back(open(AF_UNIX, SOCK_STREAM, reinterpret_cast<const sockaddr *>(&un), sizeof un));
    others.push_back(open(AF_INET, SOCK_DGRAM, reinterpret_cast<const sockaddr *>(&toServer), sizeof toServer));
    others.push_back(open(AF_INET, SOCK_STREAM, reinterpret_cast<const sockaddr *>(&toOther), sizeof toOther));
    RdpImpl::SetSocketOwner(nullptr);
    others.push_back(open(AF_INET, SOCK_STREAM, reinterpret_cast<const sockaddr *>(&toServer), sizeof toServer));
  });
  worker.join();
  ASSERT_GE(rdp, 0);
  ASSERT_GE(core->Sock, 0);
  const auto localPort = [](int fd) {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0 || a.ss_family != AF_INET) return -1;
    return int(ntohs(reinterpret_cast<const sockaddr_in *>(&a)->sin_port));
  };
  EXPECT_EQ(localPort(core->Sock), localPort(rdp));
  EXPECT_EQ(core->ConnectErrno, 0);

  // The server stays silent: a read waits until the note is cut.
  std::atomic<bool> readEnded{false};
  std::thread reader([&] {
    char byte;
    (void)::recv(rdp, &byte, 1, 0);
    readEnded = true;
  });
  core->CutSocket();
  const bool ended = WaitFor([&] { return readEnded.load(); });
  if (!ended) ::shutdown(rdp, SHUT_RDWR);
  reader.join();
  EXPECT_TRUE(ended);
  for (int fd : others) ::close(fd);
  ::close(rdp);
  ::close(local);
}
