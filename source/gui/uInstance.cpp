/*
 * Keeps one running program per data folder and user. A later start calls HandOverToRunning, which
 * sends its argument as one UTF-8 line to the socket named by InstanceServerName and waits for the
 * answer. TInstanceServer reads that line, answers "ok" and emits Arrived with the argument.
 */
#include "uInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include <unistd.h>

namespace {
// A line is one argument; an answer says it was taken.
constexpr qint64 MAX_LINE = 64 * 1024;
const QByteArray TAKEN = "ok\n";
} // namespace

QString InstanceServerName(const QString &appPath) {
  const QByteArray folder = QDir(appPath).absolutePath().toUtf8();
  // The hash of the absolute path gives each folder a fixed-length name; the user id keeps users
  // apart.
  const QByteArray hash = QCryptographicHash::hash(folder, QCryptographicHash::Sha256).toHex().left(16);
  return QStringLiteral("deskfleet-%1-%2").arg(getuid()).arg(QString::fromLatin1(hash));
}

bool HandOverToRunning(const QString &appPath, const QString &argument, int timeoutMs) {
  QLocalSocket socket;
  socket.connectToServer(InstanceServerName(appPath));
  if (!socket.waitForConnected(timeoutMs)) return false;
  socket.write(argument.toUtf8() + '\n');
  if (!socket.waitForBytesWritten(timeoutMs)) return false;
  QByteArray answer;
  // Each wait gets the full timeout, so a slow answer can take longer than timeoutMs in all.
  while (!answer.endsWith('\n')) {
    if (!socket.waitForReadyRead(timeoutMs)) return false;
    answer += socket.readAll();
  }
  return answer == TAKEN;
}

TInstanceServer::TInstanceServer(QObject *parent) : QObject(parent), FServer(new QLocalServer(this)) {
  FServer->setSocketOptions(QLocalServer::UserAccessOption);
  connect(FServer, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket *socket = FServer->nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        if (!socket->canReadLine()) {
          // Without a full line the data waits; a sender passing MAX_LINE bytes without a newline
          // is cut off.
          if (socket->bytesAvailable() > MAX_LINE) socket->abort();
          return;
        }
        const QString argument = QString::fromUtf8(socket->readLine()).chopped(1);
        socket->write(TAKEN);
        socket->flush();
        socket->disconnectFromServer();
        // Emitted after the answer is sent, so the starter can end while this program handles the
        // argument.
        Q_EMIT Arrived(argument);
      });
    }
  });
}

bool TInstanceServer::Listen(const QString &appPath) {
  const QString name = InstanceServerName(appPath);
  if (FServer->listen(name)) return true;
  // A socket file left by a program that ended without closing it: nobody answers
  // there (the caller tried to hand over first), so it can go.
  QLocalServer::removeServer(name);
  return FServer->listen(name);
}
