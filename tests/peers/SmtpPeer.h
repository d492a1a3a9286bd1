// A real SMTP server for tests (Python's aiosmtpd on 127.0.0.1), started by the
// constructor and stopped by the destructor. What it saw is read back as events.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

struct TSmtpPeerOptions {
  QString User;  // empty: no login asked for
  QString Password;
  QString TlsCert;  // offers STARTTLS with this certificate and key
  QString TlsKey;
  bool Silent = false;  // accepts connections and never answers
};

class TSmtpPeer {
public:
  using TOptions = TSmtpPeerOptions;
  explicit TSmtpPeer(const TOptions &options = {});
  ~TSmtpPeer();
  TSmtpPeer(const TSmtpPeer &) = delete;
  TSmtpPeer &operator=(const TSmtpPeer &) = delete;

  bool Started() const { return FPort != 0; }
  quint16 Port() const { return FPort; }
  // Events of one kind ("connect", "auth", "message"), or all, in order.
  QList<QJsonObject> Events(const QString &kind = {}) const;
  // Output of the server process, for failure messages.
  QString Output();

private:
  QTemporaryDir FDir;
  QProcess FProcess;
  quint16 FPort = 0;
};

// A CA and a server certificate it signed for 127.0.0.1, made with the openssl tool.
struct TTestCertificates {
  QTemporaryDir Dir;
  QString CaFile, CertFile, KeyFile;
  bool Make();
};
