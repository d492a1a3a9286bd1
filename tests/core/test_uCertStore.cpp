// The store of trusted server certificates and the fingerprints it keeps.
#include "uCertStore.h"

#include "testsupport.h"

#include <gtest/gtest.h>

namespace {

// Of the fixture's first certificate, as `openssl x509 -fingerprint -sha256` prints it.
const QString LEAF_FP = QStringLiteral("84:CA:14:72:C9:EB:A1:82:4F:47:89:FF:04:31:98:7F:83:E5:D6:FA:B0:51:EC:F6:9D:12:FF:CC:AF:33:29:02");
// Of the chain's second certificate, as the first test below checks.
const QString OTHER_FP = QStringLiteral("77:53:45:BC:C4:E2:FB:91:7E:1F:51:1E:A8:27:FB:4E:B3:4C:E5:6F:43:A4:8F:C1:D2:4F:E4:5E:F8:5F:52:6E");

} // namespace

TEST(CertFingerprint, FirstCertificateOfAPemChain) {
  const QByteArray chain = FixtureBytes(QStringLiteral("rdp_chain.pem"));
  EXPECT_EQ(CertFingerprint(FirstPemCertificate(chain)), LEAF_FP);
  // Starting the search at offset 1 passes over the marker at offset 0, so this finds where the
  // second certificate begins.
  const qsizetype second = chain.indexOf("-----BEGIN CERTIFICATE-----", 1);
  ASSERT_GT(second, 0);
  EXPECT_EQ(CertFingerprint(FirstPemCertificate(chain.mid(second))), OTHER_FP);
  // Text with no PEM block, or a block whose body is not base64, both give an empty result.
  EXPECT_TRUE(FirstPemCertificate("no certificate here").isEmpty());
  EXPECT_TRUE(FirstPemCertificate("-----BEGIN CERTIFICATE-----\n*not base64*\n-----END CERTIFICATE-----\n").isEmpty());
}

TEST(CertStore, RemembersReplacesAndForgetsPerHostAndPort) {
  TTestFolder dir;
  const TCertStore store(dir.File(CERT_STORE_FILE_NAME));
  // Preset to a non-empty value to show that Check empties it when the entry is unknown; a Check
  // on an empty store does not create the file.
  QString stored = QStringLiteral("x");
  EXPECT_EQ(store.Check(QStringLiteral("srv"), 3389, LEAF_FP, &stored), TCertMatch::Unknown);
  EXPECT_TRUE(stored.isEmpty());
  EXPECT_FALSE(dir.Exists(CERT_STORE_FILE_NAME));

  // Stored as "srv" with an uppercase fingerprint, as the file contents below show, although given
  // as "Srv" with a lowercase one.
  store.Remember(QStringLiteral("Srv"), 3389, LEAF_FP.toLower());
  store.Remember(QStringLiteral("srv"), 3390, OTHER_FP);
  struct TCase {
    const char *Host;
    quint16 Port;
    QString Fingerprint;
    TCertMatch Match;
  };
  // Hosts match after trimming and ignoring case, and fingerprints match ignoring case. Entries
  // are kept per host and port, so port 3391 is Unknown. A known entry with a different
  // fingerprint is Changed, not Unknown.
  const TCase cases[] = {
      {"srv", 3389, LEAF_FP, TCertMatch::Match},
      {"SRV ", 3389, LEAF_FP.toLower(), TCertMatch::Match},
      {"srv", 3389, OTHER_FP, TCertMatch::Changed},
      {"srv", 3390, OTHER_FP, TCertMatch::Match},
      {"srv", 3391, LEAF_FP, TCertMatch::Unknown},
      {"other", 3389, LEAF_FP, TCertMatch::Unknown},
  };
  for (const TCase &t : cases) {
    SCOPED_TRACE(t.Host + std::string(":") + std::to_string(t.Port));
    EXPECT_EQ(store.Check(QString::fromLatin1(t.Host), t.Port, t.Fingerprint), t.Match);
  }
  // One line per entry, "host:port FINGERPRINT", with entries in the order they were remembered.
  EXPECT_EQ(dir.Read(CERT_STORE_FILE_NAME), "srv:3389 " + LEAF_FP.toLatin1() + "\nsrv:3390 " + OTHER_FP.toLatin1() + "\n");

  // A changed certificate that is accepted replaces the old entry in its place.
  store.Remember(QStringLiteral("srv"), 3389, OTHER_FP);
  EXPECT_EQ(store.Check(QStringLiteral("srv"), 3389, OTHER_FP, &stored), TCertMatch::Match);
  EXPECT_EQ(dir.Read(CERT_STORE_FILE_NAME), "srv:3389 " + OTHER_FP.toLatin1() + "\nsrv:3390 " + OTHER_FP.toLatin1() + "\n");

  // Forget is true only when an entry was removed, and it leaves the same host's other port alone.
  EXPECT_TRUE(store.Forget(QStringLiteral("srv"), 3389));
  EXPECT_FALSE(store.Forget(QStringLiteral("srv"), 3389));
  EXPECT_EQ(store.Check(QStringLiteral("srv"), 3389, OTHER_FP), TCertMatch::Unknown);
  EXPECT_EQ(store.Check(QStringLiteral("srv"), 3390, OTHER_FP), TCertMatch::Match);
}

TEST(CertStore, KeepsCommentsAndReadsLooseLines) {
  TTestFolder dir;
  // A comment, a blank line, an indented bracketed IPv6 entry with extra spaces, and a line with
  // no fingerprint; reading accepts all of them.
  dir.Write(CERT_STORE_FILE_NAME, "# trusted by hand\n\n  [fe80::1]:3389   " + LEAF_FP.toLatin1() + "  \nbroken-line\n");
  const TCertStore store(dir.File(CERT_STORE_FILE_NAME));
  // "FE80::1" finds the "[fe80::1]" entry because names are lowercased and bare IPv6 addresses are
  // bracketed, as EntryName shows.
  EXPECT_EQ(store.Check(QStringLiteral("FE80::1"), 3389, LEAF_FP), TCertMatch::Match);
  store.Remember(QStringLiteral("host"), 1, OTHER_FP);
  const QByteArray text = dir.Read(CERT_STORE_FILE_NAME);
  // After a Remember, the rewritten file keeps the comment first and adds the new entry at the
  // end.
  EXPECT_TRUE(text.startsWith("# trusted by hand\n")) << text.constData();
  EXPECT_TRUE(text.endsWith("host:1 " + OTHER_FP.toLatin1() + "\n")) << text.constData();
}

TEST(CertStore, EntryNames) {
  // Trims, lowercases and brackets a bare IPv6 address, and does not bracket one that already is.
  EXPECT_EQ(TCertStore::EntryName(QStringLiteral(" Server.Example "), 3389), QStringLiteral("server.example:3389"));
  EXPECT_EQ(TCertStore::EntryName(QStringLiteral("::1"), 3389), QStringLiteral("[::1]:3389"));
  EXPECT_EQ(TCertStore::EntryName(QStringLiteral("[::1]"), 3389), QStringLiteral("[::1]:3389"));
}
