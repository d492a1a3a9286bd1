// A real PostgreSQL server for tests, on a temporary data folder with its own
// socket folder and a free loopback port, run as a non-root user (the server
// refuses root). Started by Start(), stopped by Stop() or the destructor; a
// stopped server keeps its data and port and can be started again.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

class TPgTestServer {
public:
  TPgTestServer();
  ~TPgTestServer();
  TPgTestServer(const TPgTestServer &) = delete;
  TPgTestServer &operator=(const TPgTestServer &) = delete;

  // Makes the cluster on first use; false (with Error()) when the server does not come up.
  bool Start();
  void Stop();
  bool Running() const { return FProcess.state() == QProcess::Running; }
  quint16 Port() const { return FPort; }
  QString Error() const { return FError; }

  // A libpq connection string to a database on this server as a role.
  QString ConnStr(const QString &dbname = QStringLiteral("postgres"), const QString &user = QStringLiteral("postgres")) const;
  // Runs SQL as the superuser; false (with Error()) on any failure.
  bool Exec(const QString &sql, const QString &dbname = QStringLiteral("postgres"));
  // A fresh database; returns its name.
  QString CreateDatabase();
  // A login role (no password: the test cluster trusts loopback) that is a member of the given roles.
  bool CreateLogin(const QString &name, const QStringList &memberOf);

private:
  bool InitCluster();

  // In memory where the machine has it: the server stands for one on another
  // machine, whose disk the program's own flushes do not wait behind.
  QTemporaryDir FDir;
  QProcess FProcess;
  quint16 FPort = 0;
  uint FUid = 0, FGid = 0;
  bool FInitialised = false;
  int FDatabases = 0;
  QString FError;
};
