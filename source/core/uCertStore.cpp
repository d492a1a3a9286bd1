/*
 * Keeps trusted certificate fingerprints per host and port in a line-based text file. Every
 * operation reads the whole file and finds entry lines by their normalized name; Remember and
 * Forget write the full line list back through WriteFileAtomic, all under one mutex shared by
 * every TCertStore in the process.
 */
#include "uCertStore.h"

#include "uAtomicFile.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QList>

#include <mutex>

namespace {

std::mutex &StoreLock() {
  static std::mutex lock;
  return lock;
}

std::mutex GDefaultLock;
QString GDefaultFileName;

// A missing or unreadable file reads as no lines; trailing blank lines are dropped so that
// rewrites do not pile them up.
QList<QByteArray> ReadLines(const QString &fileName) {
  QFile f(fileName);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QList<QByteArray> lines = f.readAll().split('\n');
  while (!lines.isEmpty() && lines.last().trimmed().isEmpty()) lines.removeLast();
  return lines;
}

// The name and fingerprint of an entry line; false for comments and blank lines.
bool SplitEntry(const QByteArray &line, QString &name, QString &fingerprint) {
  const QByteArray t = line.trimmed();
  if (t.isEmpty() || t.startsWith('#')) return false;
  // simplified folds runs of spaces and tabs, so a line with several blanks between its fields
  // still splits into two parts; fields after the second are ignored.
  const QList<QByteArray> parts = t.simplified().split(' ');
  if (parts.size() < 2) return false;
  name = QString::fromUtf8(parts[0]);
  // Upper-cased so that a lower-case fingerprint in the file still compares equal.
  fingerprint = QString::fromLatin1(parts[1]).toUpper();
  return true;
}

void WriteLines(const QString &fileName, const QList<QByteArray> &lines) {
  QByteArray data;
  for (const QByteArray &l : lines) data += l + '\n';
  WriteFileAtomic(fileName, data);
}

} // namespace

QString CertFingerprint(const QByteArray &der) {
  // toHex(':') joins the byte pairs with colons, as in "AB:CD:EF".
  const QByteArray hex = QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex(':').toUpper();
  return QString::fromLatin1(hex);
}

QByteArray FirstPemCertificate(const QByteArray &pem) {
  static const QByteArray begin = "-----BEGIN CERTIFICATE-----";
  static const QByteArray end = "-----END CERTIFICATE-----";
  const qsizetype b = pem.indexOf(begin);
  if (b < 0) return {};
  const qsizetype e = pem.indexOf(end, b + begin.size());
  if (e < 0) return {};
  // Whitespace inside the block is removed before decoding; any base64 error gives an empty result
  // rather than partial bytes.
  QByteArray body = pem.mid(b + begin.size(), e - b - begin.size());
  body.removeIf([](char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; });
  const auto decoded = QByteArray::fromBase64Encoding(body, QByteArray::AbortOnBase64DecodingErrors);
  return decoded ? *decoded : QByteArray();
}

QString TCertStore::EntryName(const QString &host, quint16 port) {
  QString h = host.trimmed().toLower();
  // "FE80::1" with port 443 gives "[fe80::1]:443"; a host already in brackets is left as it is.
  if (h.contains(QLatin1Char(':')) && !h.startsWith(QLatin1Char('['))) h = QLatin1Char('[') + h + QLatin1Char(']');
  return h + QLatin1Char(':') + QString::number(port);
}

TCertMatch TCertStore::Check(const QString &host, quint16 port, const QString &fingerprint, QString *stored) const {
  const QString want = EntryName(host, port);
  std::lock_guard<std::mutex> guard(StoreLock());
  // The first entry line with this name decides.
  for (const QByteArray &line : ReadLines(FFileName)) {
    QString name, fp;
    if (!SplitEntry(line, name, fp) || name != want) continue;
    if (stored) *stored = fp;
    return fp == fingerprint.toUpper() ? TCertMatch::Match : TCertMatch::Changed;
  }
  if (stored) stored->clear();
  return TCertMatch::Unknown;
}

void TCertStore::Remember(const QString &host, quint16 port, const QString &fingerprint) const {
  const QString want = EntryName(host, port);
  const QByteArray entry = (want + QLatin1Char(' ') + fingerprint.toUpper()).toUtf8();
  std::lock_guard<std::mutex> guard(StoreLock());
  QList<QByteArray> lines = ReadLines(FFileName);
  bool replaced = false;
  // Every line with this name is replaced, so duplicates all take the new fingerprint; comment
  // lines stay untouched.
  for (QByteArray &line : lines) {
    QString name, fp;
    if (!SplitEntry(line, name, fp) || name != want) continue;
    line = entry;
    replaced = true;
  }
  if (!replaced) lines << entry;
  WriteLines(FFileName, lines);
}

bool TCertStore::Forget(const QString &host, quint16 port) const {
  const QString want = EntryName(host, port);
  std::lock_guard<std::mutex> guard(StoreLock());
  QList<QByteArray> lines = ReadLines(FFileName);
  const qsizetype before = lines.size();
  // Removes every matching line; when none matched, false is returned and the file is not
  // rewritten.
  lines.removeIf([&](const QByteArray &line) {
    QString name, fp;
    return SplitEntry(line, name, fp) && name == want;
  });
  if (lines.size() == before) return false;
  WriteLines(FFileName, lines);
  return true;
}

QString TCertStore::DefaultFileName() {
  std::lock_guard<std::mutex> guard(GDefaultLock);
  // Without a set name the path is built from the program's folder on each call.
  if (!GDefaultFileName.isEmpty()) return GDefaultFileName;
  return QDir(QCoreApplication::applicationDirPath()).filePath(CERT_STORE_FILE_NAME);
}

void TCertStore::SetDefaultFileName(const QString &fileName) {
  std::lock_guard<std::mutex> guard(GDefaultLock);
  GDefaultFileName = fileName;
}
