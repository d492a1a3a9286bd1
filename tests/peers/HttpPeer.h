// A small HTTP server on loopback for the web page tests: pages by path, a page
// that never finishes, and the list of requests it got.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class QTcpServer;
class QTcpSocket;

class THttpPeer : public QObject {
public:
  // Makes the page for a request target (path and query).
  using TResponder = std::function<QByteArray(const QString &target)>;

  // Listens on 127.0.0.1 on a free port.
  THttpPeer();
  ~THttpPeer() override;

  quint16 Port() const;
  // "http://127.0.0.1:port" followed by pathAndQuery.
  QString Url(const QString &pathAndQuery = QString()) const;

  void Page(const QString &path, const QByteArray &html);
  void Page(const QString &path, TResponder responder);
  // Sends the headers and the start of a page under path, and never the rest.
  void Hang(const QString &path);

  // Request targets in order of arrival; the browser's own favicon requests are left out.
  QStringList Requests;
  int Hits(const QString &path) const;

  // A page with that title and body.
  static QByteArray Html(const QString &title, const QString &body = QString());

private:
  void Serve(QTcpSocket *socket);

  QTcpServer *FServer;
  QHash<QString, TResponder> FPages;
  QStringList FHanging;
};
