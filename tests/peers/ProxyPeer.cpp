/*
 * Runs a loopback proxy, HTTP CONNECT or SOCKS5, that checks an optional login and then pipes each
 * client to one fixed local upstream port, whatever target it asked for. Each client socket
 * carries its handshake stage as a dynamic property: 0 and up while negotiating, -1 when relaying,
 * -2 after a refusal. Handshake reads only whole messages, and Open connects upstream.
 */
#include "ProxyPeer.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

namespace {
const char *const STAGE = "proxyStage"; // per client: how far its handshake is
} // namespace

TProxyPeer::TProxyPeer(TKind kind, quint16 upstreamPort, const QByteArray &user, const QByteArray &password)
    : FKind(kind), FUpstream(upstreamPort), FUser(user), FPassword(password), FServer(new QTcpServer(this)) {
  FServer->listen(QHostAddress::LocalHost, 0);
  connect(FServer, &QTcpServer::newConnection, this, &TProxyPeer::Accept);
}

TProxyPeer::~TProxyPeer() = default;

quint16 TProxyPeer::Port() const { return FServer->serverPort(); }

void TProxyPeer::Accept() {
  while (QTcpSocket *client = FServer->nextPendingConnection()) {
    client->setParent(this);
    client->setProperty(STAGE, 0);
    connect(client, &QTcpSocket::readyRead, this, [this, client] { Handshake(client); });
    connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
  }
}

void TProxyPeer::Handshake(QTcpSocket *client) {
  const int stage = client->property(STAGE).toInt();
  if (stage < 0) return; // relaying
  // Peeking leaves a partial message in the buffer for the next readyRead; each branch reads off
  // exactly the bytes it used.
  QByteArray in = client->peek(client->bytesAvailable());
  auto refuse = [&](const QByteArray &answer) {
    ++FRefused;
    client->write(answer);
    client->disconnectFromHost();
    client->setProperty(STAGE, -2);
  };
  if (FKind == HttpConnect) {
    const int end = in.indexOf("\r\n\r\n");
    if (end < 0) return;
    client->read(end + 4);
    const QList<QByteArray> lines = in.left(end).split('\n');
    const QList<QByteArray> request = lines.value(0).trimmed().split(' ');
    if (request.value(0) != "CONNECT") return refuse("HTTP/1.1 405 Method Not Allowed\r\n\r\n");
    if (!FUser.isEmpty()) {
      // For user "u" and password "p" this is "Basic dTpw"; the header name is 20 characters,
      // which mid(20) skips, and the name match ignores case.
      const QByteArray expected = "Basic " + (FUser + ':' + FPassword).toBase64();
      bool ok = false;
      for (const QByteArray &l : lines)
        if (l.toLower().startsWith("proxy-authorization:") && l.mid(20).trimmed() == expected) ok = true;
      if (!ok) return refuse("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n");
    }
    // Bytes sent after the header block, before the tunnel is up, are passed on as rest so they
    // reach the upstream first.
    return Open(client, request.value(1), in.mid(end + 4));
  }
  // SOCKS5: greeting, then (when a login is wanted) the login, then the request.
  if (stage == 0) {
    // Greeting is version, method count, then that many method bytes; with count 2 the message is
    // 4 bytes.
    if (in.size() < 2 || in.size() < 2 + quint8(in[1])) return;
    const QByteArray methods = in.mid(2, quint8(in[1]));
    client->read(2 + methods.size());
    const char wanted = FUser.isEmpty() ? 0x00 : 0x02;
    if (in[0] != 0x05 || !methods.contains(wanted)) return refuse(QByteArray("\x05\xFF", 2));
    client->write(QByteArray("\x05", 1) + wanted);
    client->setProperty(STAGE, FUser.isEmpty() ? 2 : 1);
  } else if (stage == 1) {
    if (in.size() < 2) return;
    const int ulen = quint8(in[1]);
    // Login message is version, user length, user, password length, password: user "u" and
    // password "pw" need 3 + 1 + 2 = 6 bytes.
    if (in.size() < 3 + ulen || in.size() < 3 + ulen + quint8(in[2 + ulen])) return;
    const int plen = quint8(in[2 + ulen]);
    client->read(3 + ulen + plen);
    if (in.mid(2, ulen) != FUser || in.mid(3 + ulen, plen) != FPassword) return refuse(QByteArray("\x01\x01", 2));
    client->write(QByteArray("\x01\x00", 2));
    client->setProperty(STAGE, 2);
  } else if (stage == 2) {
    if (in.size() < 5) return;
    QByteArray host;
    int used = 0;
    switch (in[3]) {
    case 0x01:
      if (in.size() < 10) return;
      host = QHostAddress(quint32(quint8(in[4])) << 24 | quint8(in[5]) << 16 | quint8(in[6]) << 8 | quint8(in[7]))
                 .toString()
                 .toLatin1();
      used = 8;
      break;
    case 0x03:
      if (in.size() < 5 + quint8(in[4]) + 2) return;
      host = in.mid(5, quint8(in[4]));
      // A domain of 9 bytes gives used = 14, so the port sits at bytes 14 and 15 and 16 bytes are
      // read.
      used = 5 + quint8(in[4]);
      break;
    default: return refuse(QByteArray("\x05\x08\x00\x01\0\0\0\0\0\0", 10));
    }
    const int port = quint8(in[used]) << 8 | quint8(in[used + 1]);
    client->read(used + 2);
    Open(client, host + ':' + QByteArray::number(port), QByteArray());
  }
  // Greeting and request may come in one packet, and readyRead does not fire again for bytes
  // already buffered, so leftovers are handled now; a refusal or Open stops this.
  if (client->property(STAGE).toInt() >= 0 && client->bytesAvailable() > 0) Handshake(client);
}

void TProxyPeer::Open(QTcpSocket *client, const QByteArray &target, const QByteArray &rest) {
  // Set before connecting so data arriving meanwhile stays buffered instead of being parsed as a
  // handshake.
  client->setProperty(STAGE, -1);
  auto *up = new QTcpSocket(client);
  connect(up, &QTcpSocket::connected, this, [this, client, up, target, rest] {
    FTargets << QString::fromLatin1(target);
    client->write(FKind == HttpConnect ? QByteArray("HTTP/1.1 200 Connection established\r\n\r\n")
                                       : QByteArray("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10));
    // Bytes left over from the handshake go before anything the client sent while connecting.
    if (!rest.isEmpty()) up->write(rest);
    if (client->bytesAvailable()) up->write(client->readAll());
    connect(client, &QTcpSocket::readyRead, up, [client, up] { up->write(client->readAll()); });
    connect(up, &QTcpSocket::readyRead, client, [client, up] { client->write(up->readAll()); });
    connect(up, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
    connect(client, &QTcpSocket::disconnected, up, [up] { up->disconnectFromHost(); });
  });
  // If the upstream port refuses, the client is dropped without a reply and no target is recorded.
  connect(up, &QTcpSocket::errorOccurred, client, [client] { client->disconnectFromHost(); });
  up->connectToHost(QHostAddress::LocalHost, FUpstream);
}
