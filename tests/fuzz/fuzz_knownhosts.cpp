// The certificate store file: any bytes as known_hosts. An entry that is
// remembered is found, a changed fingerprint is seen as changed, a forgotten entry
// is gone, and comment lines survive every rewrite. The host is taken from the
// input's first line when it looks like "host:port", so that the fuzzer reaches
// existing entries.
#include "fuzzsupport.h"

#include "uCertStore.h"

#include <QFile>
#include <QRegularExpression>

namespace {
QList<QByteArray> Comments(const QByteArray &file) {
  QList<QByteArray> out;
  for (const QByteArray &line : file.split('\n'))
    if (line.trimmed().startsWith('#')) out << line;
  return out;
}

QByteArray ReadFile(const QString &name) {
  QFile f(name);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const QString folder = FreshFuzzFolder();
  const QString file = folder + CERT_STORE_FILE_NAME;
  const QByteArray bytes = InputBytes(data, size);
  WriteFuzzFile(file, bytes);

  QString host = QStringLiteral("server.example");
  quint16 port = 3389;
  static const QRegularExpression hostPort(QStringLiteral("^([A-Za-z0-9.\\-\\[\\]:]+):([0-9]{1,5})(\\s|$)"));
  const QRegularExpressionMatch m = hostPort.match(QString::fromLatin1(bytes.left(bytes.indexOf('\n'))));
  if (m.hasMatch() && m.captured(2).toUInt() >= 1 && m.captured(2).toUInt() <= 65535) {
    host = m.captured(1);
    port = quint16(m.captured(2).toUInt());
  }
  const QString fp1 = CertFingerprint(bytes);
  const QString fp2 = CertFingerprint(bytes + "x");
  const QList<QByteArray> comments = Comments(bytes);

  const TCertStore store(file);
  QString stored;
  store.Check(host, port, fp1, &stored);
  try {
    store.Remember(host, port, fp1);
    FUZZ_CHECK(store.Check(host, port, fp1) == TCertMatch::Match, TCertStore::EntryName(host, port));
    store.Remember(host, port, fp2);
    FUZZ_CHECK(store.Check(host, port, fp1, &stored) == TCertMatch::Changed, TCertStore::EntryName(host, port));
    FUZZ_CHECK(stored == fp2, stored);
    FUZZ_CHECK(store.Forget(host, port), TCertStore::EntryName(host, port));
    FUZZ_CHECK(store.Check(host, port, fp2) == TCertMatch::Unknown, TCertStore::EntryName(host, port));
    FUZZ_CHECK(!store.Forget(host, port), TCertStore::EntryName(host, port));
  } catch (const std::exception &e) {
    FuzzFail("the store file in a private folder cannot be written", QString::fromUtf8(e.what()));
  }
  FUZZ_CHECK(Comments(ReadFile(file)) == comments, QStringLiteral("a rewrite lost or changed a comment line"));
  return 0;
}
