/*
 * Starts the SMTP server script under python3 in its own temporary directory, learns its port from
 * a "port" file the script writes there, and reads what it saw back from a "log" file of one JSON
 * object per line. The destructor stops the process. TTestCertificates::Make runs three openssl
 * commands in order to make a CA and a server certificate it signs.
 */
#include "SmtpPeer.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QThread>

TSmtpPeer::TSmtpPeer(const TOptions &o) {
  QStringList args{QStringLiteral(DESKFLEET_SMTP_PEER), QStringLiteral("--dir"), FDir.path()};
  if (!o.User.isEmpty()) args << QStringLiteral("--user") << o.User << QStringLiteral("--password") << o.Password;
  if (!o.TlsCert.isEmpty()) args << QStringLiteral("--tls-cert") << o.TlsCert << QStringLiteral("--tls-key") << o.TlsKey;
  if (o.Silent) args << QStringLiteral("--silent");
  FProcess.setProcessChannelMode(QProcess::MergedChannels);
  // Debian's aiosmtpd is installed for the system interpreter only.
  FProcess.start(QStringLiteral("/usr/bin/python3"), args);
  // If python3 does not start within 10 s, FPort stays 0 and Started() reports false.
  if (!FProcess.waitForStarted(10000)) return;
  QDeadlineTimer limit(15000);
  const QString portFile = FDir.filePath(QStringLiteral("port"));
  // Polls every 20 ms for up to 15 s, and stops early if the process exits, leaving FPort at 0.
  while (!limit.hasExpired() && FProcess.state() == QProcess::Running) {
    QFile f(portFile);
    if (f.open(QIODevice::ReadOnly)) {
      // Text that does not parse as a number gives 0, which also reads as not started.
      FPort = quint16(f.readAll().trimmed().toUInt());
      return;
    }
    QThread::msleep(20);
  }
}

TSmtpPeer::~TSmtpPeer() {
  if (FProcess.state() != QProcess::NotRunning) {
    FProcess.terminate();
    // Asks politely first, then kills after 5 s so the destructor cannot hang.
    if (!FProcess.waitForFinished(5000)) {
      FProcess.kill();
      FProcess.waitForFinished(5000);
    }
  }
}

QList<QJsonObject> TSmtpPeer::Events(const QString &kind) const {
  QList<QJsonObject> out;
  QFile f(FDir.filePath(QStringLiteral("log")));
  if (!f.open(QIODevice::ReadOnly)) return out;
  for (const QByteArray &line : f.readAll().split('\n')) {
    if (line.trimmed().isEmpty()) continue;
    // A line that is not a JSON object gives an empty object, which is kept only when kind is
    // empty.
    const QJsonObject e = QJsonDocument::fromJson(line).object();
    if (kind.isEmpty() || e.value(QStringLiteral("event")).toString() == kind) out << e;
  }
  return out;
}

QString TSmtpPeer::Output() { return QString::fromLocal8Bit(FProcess.readAll()); }

bool TTestCertificates::Make() {
  if (!Dir.isValid()) return false;
  CaFile = Dir.filePath(QStringLiteral("ca.pem"));
  CertFile = Dir.filePath(QStringLiteral("server.pem"));
  KeyFile = Dir.filePath(QStringLiteral("server.key"));
  const QString caKey = Dir.filePath(QStringLiteral("ca.key"));
  const QString csr = Dir.filePath(QStringLiteral("server.csr"));
  const QString ext = Dir.filePath(QStringLiteral("ext.cnf"));
  QFile e(ext);
  if (!e.open(QIODevice::WriteOnly)) return false;
  e.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
  e.close();
  // The order matters: the CA comes first, then the server key and request, then signing with the
  // CA key.
  const QList<QStringList> steps = {
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey, "-out", CaFile, "-days", "2", "-subj",
       "/CN=DeskFleet test CA"},
      {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", KeyFile, "-out", csr, "-subj", "/CN=127.0.0.1"},
      {"x509", "-req", "-in", csr, "-CA", CaFile, "-CAkey", caKey, "-CAcreateserial", "-out", CertFile, "-days", "2",
       "-extfile", ext},
  };
  for (const QStringList &args : steps) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), args);
    // Any step that fails or runs past 60 s makes Make return false.
    if (!p.waitForFinished(60000) || p.exitCode() != 0) return false;
  }
  return true;
}
