// The servers' TLS certificates that the user chose to trust, kept in a small
// text file beside the database: one line per server, "host:port fingerprint",
// the fingerprint being the SHA-256 of the certificate in upper-case hexadecimal
// pairs joined by colons. Lines starting with '#' are kept as they are.
#pragma once

#include <QByteArray>
#include <QString>

inline const QString CERT_STORE_FILE_NAME = QStringLiteral("known_hosts");

enum class TCertMatch {
  Unknown, // no entry for this host and port
  Match,   // the entry has this fingerprint
  Changed, // the entry has another fingerprint
};

// "AB:CD:..." of the SHA-256 of the DER bytes.
QString CertFingerprint(const QByteArray &der);
// The DER bytes of the first certificate of a PEM text; empty when there is none.
QByteArray FirstPemCertificate(const QByteArray &pem);

// Every call reads the file afresh, and a change rewrites it atomically under a
// process-wide lock, so that sessions on several threads share one view of it.
class TCertStore {
public:
  explicit TCertStore(const QString &fileName) : FFileName(fileName) {}
  const QString &FileName() const { return FFileName; }

  // The stored fingerprint in *stored (empty when Unknown).
  TCertMatch Check(const QString &host, quint16 port, const QString &fingerprint, QString *stored = nullptr) const;
  // Adds the entry or replaces the fingerprint of an existing one. Raises EFileError.
  void Remember(const QString &host, quint16 port, const QString &fingerprint) const;
  // True when an entry was there. Raises EFileError.
  bool Forget(const QString &host, quint16 port) const;

  // "host:port" as the file writes it: host in lower case, IPv6 in brackets.
  static QString EntryName(const QString &host, quint16 port);

  // The file sessions use unless they are given another: CERT_STORE_FILE_NAME in
  // the program's folder until the program sets it.
  static QString DefaultFileName();
  static void SetDefaultFileName(const QString &fileName);

private:
  QString FFileName;
};
