/*
 * Serves HTTP/1.1 on a loopback port the system picks, answering each connection once and then
 * closing it. Incoming bytes pile up per socket until the header ends. Serve then logs the target
 * in Requests and uses the path before '?' to pick a hanging reply, a registered page or a 404.
 * Page and Hang only fill the tables Serve reads.
 */
#include "HttpPeer.h"

#include <QTcpServer>
#include <QTcpSocket>

THttpPeer::THttpPeer() : FServer(new QTcpServer(this)) {
  FServer->listen(QHostAddress::LocalHost, 0);
  connect(FServer, &QTcpServer::newConnection, this, [this] {
    // nextPendingConnection returns null once the queue is drained, so one signal may hand over
    // several sockets.
    while (QTcpSocket *socket = FServer->nextPendingConnection()) {
      connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Serve(socket); });
      connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
}

THttpPeer::~THttpPeer() { FServer->close(); }

quint16 THttpPeer::Port() const { return FServer->serverPort(); }

QString THttpPeer::Url(const QString &pathAndQuery) const {
  return QStringLiteral("http://127.0.0.1:%1%2").arg(Port()).arg(pathAndQuery);
}

void THttpPeer::Page(const QString &path, const QByteArray &html) {
  FPages.insert(path, [html](const QString &) { return html; });
}

void THttpPeer::Page(const QString &path, TResponder responder) { FPages.insert(path, std::move(responder)); }

void THttpPeer::Hang(const QString &path) { FHanging << path; }

int THttpPeer::Hits(const QString &path) const {
  int n = 0;
  // Query strings are stripped before comparing: with Requests "/a", "/a?x=1" and "/b", Hits("/a")
  // gives 2.
  for (const QString &target : Requests)
    if (target.section(QLatin1Char('?'), 0, 0) == path) ++n;
  return n;
}

QByteArray THttpPeer::Html(const QString &title, const QString &body) {
  return QStringLiteral(
             "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>%1</title></head><body>%2</body></html>")
      .arg(title, body)
      .toUtf8();
}

void THttpPeer::Serve(QTcpSocket *socket) {
  // One request per connection: the answer closes it.
  QByteArray head = socket->property("head").toByteArray() + socket->readAll();
  // Bytes may arrive over several readyRead calls, so they are kept on the socket until the blank
  // line ending the headers shows up.
  socket->setProperty("head", head);
  if (!head.contains("\r\n\r\n") || socket->property("answered").toBool()) return;
  // Later reads on an answered socket, such as a request body, are dropped by the check above.
  socket->setProperty("answered", true);
  const QList<QByteArray> line = head.left(head.indexOf("\r\n")).split(' ');
  const QString target = QString::fromLatin1(line.value(1));
  const QString path = target.section(QLatin1Char('?'), 0, 0);
  if (path != QLatin1String("/favicon.ico")) Requests << target;

  if (FHanging.contains(path)) {
    // Content-Length promises far more than is sent and the socket stays open, so the client keeps
    // waiting for the rest.
    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1000000\r\n\r\n<html><body>...");
    return;
  }
  const auto page = FPages.constFind(path);
  const QByteArray body = page == FPages.constEnd() ? QByteArray("not found") : (*page)(target);
  const QByteArray status = page == FPages.constEnd() ? "404 Not Found" : "200 OK";
  socket->write("HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n" +
                "Connection: close\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
  socket->disconnectFromHost();
}
