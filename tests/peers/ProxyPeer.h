// A proxy for tests on loopback: SOCKS5 (RFC 1928, with RFC 1929 user and
// password when asked for) and HTTP CONNECT (with Basic proxy authorization when
// asked for). Whatever target a client names, the proxy connects to the one
// upstream port it was given and records the name, so a test can point a client at
// a port nobody listens on and see it arrive only through the proxy. It runs on
// the thread that made it, in that thread's event loop.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QStringList>

class QTcpServer;
class QTcpSocket;

class TProxyPeer : public QObject {
  Q_OBJECT
public:
  enum TKind { Socks5, HttpConnect };
  TProxyPeer(TKind kind, quint16 upstreamPort, const QByteArray &user = QByteArray(),
             const QByteArray &password = QByteArray());
  ~TProxyPeer() override;

  quint16 Port() const;
  // "host:port" of every target a client asked for and was let through.
  QStringList Targets() const { return FTargets; }
  // Clients turned away for a wrong or missing login.
  int Refused() const { return FRefused; }

private:
  void Accept();
  void Handshake(QTcpSocket *client);
  void Open(QTcpSocket *client, const QByteArray &target, const QByteArray &rest);

  TKind FKind;
  quint16 FUpstream;
  QByteArray FUser, FPassword;
  QTcpServer *FServer;
  QStringList FTargets;
  int FRefused = 0;
};
