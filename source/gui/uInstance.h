// One program per data folder: a second start with an .rdp file or an rdp:// link
// hands it to the running one through a local socket and ends.
#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

// The socket's name for a data folder and this user.
QString InstanceServerName(const QString &appPath);
// True when a running program of this data folder took the argument.
bool HandOverToRunning(const QString &appPath, const QString &argument, int timeoutMs = 5000);

class TInstanceServer : public QObject {
  Q_OBJECT
public:
  explicit TInstanceServer(QObject *parent = nullptr);
  // Listens for later starts; only this user may connect.
  bool Listen(const QString &appPath);

Q_SIGNALS:
  void Arrived(const QString &argument);

private:
  QLocalServer *FServer;
};
