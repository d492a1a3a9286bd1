// The team key: a wrong passphrase is told apart from damaged data, and a
// record's password is sealed so that only the team key opens it.
#include "teamsupport.h"

#include "uEncrypt.h"
#include "uQJson.h"
#include "uRdpConst.h"
#include "uTeamKey.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include <functional>

namespace {
// The minimum derivation cost, so that unlocking in tests is fast.
TTeamMeta CheapMeta(const QByteArray &passphrase) {
  return TTeamKey::NewMeta(passphrase, crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN);
}

// A server record with a fresh key whose password is stored in the local cipher's form by
// EncryptPwd.
std::unique_ptr<TQJson> Server(const QString &password) {
  auto s = std::make_unique<TQJson>();
  s->Add(QStringLiteral("type"), rtServer);
  s->Add(QStringLiteral("key"), NewKey());
  s->Add(QStringLiteral("server"), QStringLiteral("10.0.0.5"));
  s->Add(QStringLiteral("password"), EncryptPwd(password));
  return s;
}
} // namespace

TEST(TeamKey, AWrongPassphraseIsToldApartFromDamagedData) {
  const TTeamMeta meta = CheapMeta(TEST_PASSPHRASE);
  TTeamKey good;
  good.Unlock(meta, TEST_PASSPHRASE);
  const QString key = NewKey();
  // A password sealed for this item key, opened in the cases below.
  const QString sealed = good.Seal(key, QStringLiteral("pw"));

  // Decodes the base64, flips the lowest bit of the middle byte and encodes it again; the length
  // is unchanged, so only the integrity check can notice.
  auto flip = [](QString b64) {
    QByteArray raw = QByteArray::fromBase64(b64.toLatin1());
    raw[raw.size() / 2] = char(raw[raw.size() / 2] ^ 1);
    return QString::fromLatin1(raw.toBase64());
  };
  TTeamMeta badSalt = meta;
  // A salt three bytes short counts as damaged parameters, not as a wrong passphrase.
  badSalt.Salt.chop(3);
  struct TCase {
    const char *Name;
    TTeamMeta Meta;
    QByteArray Passphrase;
    QString ItemKey;
    QString Sealed;
    ETeamError::TKind Expected;
  };
  // A wrong or empty passphrase gives Passphrase; damaged parameters or seal, bad base64 and a
  // seal opened for another item's key give Corrupt.
  const TCase cases[] = {
      {"wrong passphrase", meta, "correct horse", key, sealed, ETeamError::Passphrase},
      {"empty passphrase", meta, "", key, sealed, ETeamError::Passphrase},
      {"damaged parameters", badSalt, TEST_PASSPHRASE, key, sealed, ETeamError::Corrupt},
      {"damaged password", meta, TEST_PASSPHRASE, key, flip(sealed), ETeamError::Corrupt},
      {"not base64", meta, TEST_PASSPHRASE, key, QStringLiteral("%%%"), ETeamError::Corrupt},
      {"password moved to another item", meta, TEST_PASSPHRASE, NewKey(), sealed, ETeamError::Corrupt},
  };
  for (const TCase &tc : cases) {
    SCOPED_TRACE(tc.Name);
    TTeamKey k;
    try {
      // Each case runs Unlock then Open; whichever throws, the kind must match.
      k.Unlock(tc.Meta, tc.Passphrase);
      k.Open(tc.ItemKey, tc.Sealed);
      ADD_FAILURE() << "opened";
    } catch (const ETeamError &e) {
      EXPECT_EQ(e.Kind, tc.Expected) << e.Text.toStdString();
    }
  }
  // The good key still opens the original seal.
  EXPECT_EQ(good.Open(key, sealed), QStringLiteral("pw"));
}

TEST(TeamKey, RecordsAreSealedOrSharedWithoutTheirPassword) {
  TTeamKey key;
  key.Unlock(CheapMeta(TEST_PASSPHRASE), TEST_PASSPHRASE);
  struct TCase {
    QString Password;
    bool Share;
    // Sealed: whether the sealed member exists; Own: whether the own-password flag is set.
    bool Sealed, Own;
  };
  // A shared password is sealed, a shared empty password gives neither member, and an unshared
  // password gives only the own flag.
  const TCase cases[] = {
      {QStringLiteral("s3cret-密"), true, true, false},
      {QString(), true, false, false},
      {QStringLiteral("mine only"), false, false, true},
  };
  for (const TCase &tc : cases) {
    SCOPED_TRACE(tc.Password.toStdString());
    auto rec = Server(tc.Password);
    // connected is added to check that TeamMembers leaves it out too.
    rec->Add(QStringLiteral("connected"), true);
    key.SealRecord(rec.get(), tc.Share);
    const QByteArray members = TeamMembers(*rec);
    // In no case does the password member reach the shared members.
    EXPECT_FALSE(members.contains("\"password\""));
    EXPECT_FALSE(members.contains("connected"));
    EXPECT_EQ(rec->ItemByName(TEAM_SEALED_MEMBER) != nullptr, tc.Sealed);
    EXPECT_EQ(rec->BoolByName(TEAM_OWN_PASSWORD_MEMBER, false), tc.Own);
    key.OpenRecord(rec.get());
    // OpenRecord gives the password back in the local cipher's form only when it was sealed;
    // otherwise it stays empty.
    EXPECT_EQ(rec->ValueByName(QStringLiteral("password"), QString()), tc.Sealed ? EncryptPwd(tc.Password) : QString());
  }
}

// A shared password opens only for the address, port and user it was sealed
// for: a writer without the passphrase who points the record elsewhere gets
// no password sent there, and the user is told why. A seal from before the
// binding still opens (teams that shared passwords earlier keep them).
TEST(TeamKey, ASealedPasswordIsBoundToWhereItIsSent) {
  TTeamKey key;
  key.Unlock(CheapMeta(TEST_PASSPHRASE), TEST_PASSPHRASE);
  // A shared, sealed record with port and user set, so the seal covers the address, port and user.
  auto sealedServer = [&] {
    auto rec = Server(QStringLiteral("pw-1"));
    rec->Add(QStringLiteral("port"), 3390);
    rec->Add(QStringLiteral("user"), QStringLiteral("admin"));
    key.SealRecord(rec.get(), true);
    return rec;
  };
  struct TCase {
    const char *Name;
    std::function<void(TQJson *)> Edit;
    QString Says; // empty: it opens
  };
  // A title change still opens; a changed address, port or user is refused with the
  // address-changed text.
  const TCase cases[] = {
      {"unchanged", [](TQJson *) {}, QString()},
      {"title changed", [](TQJson *r) { r->ForcePath(QStringLiteral("title"))->SetAsString(QStringLiteral("renamed")); }, QString()},
      {"address changed", [](TQJson *r) { r->ForcePath(QStringLiteral("server"))->SetAsString(QStringLiteral("10.66.6.6")); },
       TEAM_ADDRESS_CHANGED_TEXT},
      {"port changed", [](TQJson *r) { r->ForcePath(QStringLiteral("port"))->SetAsInteger(3389); }, TEAM_ADDRESS_CHANGED_TEXT},
      {"user changed", [](TQJson *r) { r->ForcePath(QStringLiteral("user"))->SetAsString(QStringLiteral("root")); },
       TEAM_ADDRESS_CHANGED_TEXT},
      {"address and the seal's own copy of it changed",
       [](TQJson *r) {
         r->ForcePath(QStringLiteral("server"))->SetAsString(QStringLiteral("10.66.6.6"));
         // Splits the seal at dots and replaces its second part with base64 of the new address,
         // port and user joined by newlines; the seal is then reported damaged, not moved.
         QStringList parts = r->ValueByName(TEAM_SEALED_MEMBER, QString()).split(QLatin1Char('.'));
         parts[1] = QString::fromLatin1(QByteArray("10.66.6.6\n3390\nadmin").toBase64());
         r->ForcePath(TEAM_SEALED_MEMBER)->SetAsString(parts.join(QLatin1Char('.')));
       },
       QStringLiteral("damaged")},
  };
  for (const TCase &tc : cases) {
    SCOPED_TRACE(tc.Name);
    auto rec = sealedServer();
    tc.Edit(rec.get());
    try {
      key.OpenRecord(rec.get());
      // A case that expects a refusal fails here if the record opened.
      EXPECT_TRUE(tc.Says.isEmpty());
      EXPECT_EQ(DecryptPwd(rec->ValueByName(QStringLiteral("password"), QString())), QStringLiteral("pw-1"));
    } catch (const ETeamError &e) {
      EXPECT_EQ(e.Kind, ETeamError::Corrupt);
      EXPECT_FALSE(tc.Says.isEmpty()) << e.Text.toStdString();
      EXPECT_TRUE(e.Text.contains(tc.Says)) << e.Text.toStdString();
      // After a refusal the password member is empty, so nothing would be sent to the new address.
      EXPECT_TRUE(rec->ValueByName(QStringLiteral("password"), QString()).isEmpty());
    }
  }
  // Sealed the first way: bound to the item's key only.
  auto old = Server(QString());
  const QString k = old->ValueByName(QStringLiteral("key"), QString());
  // Seal binds only to the item's key, the way seals were made before the address binding.
  old->Add(TEAM_SEALED_MEMBER, key.Seal(k, QStringLiteral("pw-old")));
  key.OpenRecord(old.get());
  EXPECT_EQ(DecryptPwd(old->ValueByName(QStringLiteral("password"), QString())), QStringLiteral("pw-old"));
}

// The key derivation's cost comes from the server: bounded, so that whoever
// may change the team's meta row cannot make every client derive for hours or
// claim more memory than a desk machine has. New teams pay the moderate cost.
TEST(TeamKey, TheDerivationCostIsBounded) {
  const TTeamMeta meta = CheapMeta(TEST_PASSPHRASE);
  struct TCase {
    const char *Name;
    uint64_t Ops, Mem;
  };
  // Memory of 1 << 36 and 1 << 31 bytes, and a billion passes, each above the allowed bounds.
  const TCase cases[] = {
      {"64 GiB", meta.OpsLimit, uint64_t(1) << 36},
      {"2 GiB", meta.OpsLimit, uint64_t(1) << 31},
      {"a billion passes", 1000000000, meta.MemLimit},
  };
  for (const TCase &tc : cases) {
    SCOPED_TRACE(tc.Name);
    TTeamMeta m = meta;
    m.OpsLimit = tc.Ops;
    m.MemLimit = tc.Mem;
    TTeamKey k;
    try {
      // Unlock must refuse with Corrupt instead of deriving at that cost.
      k.Unlock(m, TEST_PASSPHRASE);
      ADD_FAILURE() << "derived";
    } catch (const ETeamError &e) {
      EXPECT_EQ(e.Kind, ETeamError::Corrupt);
    }
  }
  // Without limits given, NewMeta uses libsodium's moderate constants, which Unlock accepts.
  const TTeamMeta fresh = TTeamKey::NewMeta(TEST_PASSPHRASE);
  EXPECT_EQ(fresh.OpsLimit, uint64_t(crypto_pwhash_OPSLIMIT_MODERATE));
  EXPECT_EQ(fresh.MemLimit, uint64_t(crypto_pwhash_MEMLIMIT_MODERATE));
  TTeamKey k;
  k.Unlock(fresh, TEST_PASSPHRASE);
  EXPECT_TRUE(k.IsUnlocked());
}
