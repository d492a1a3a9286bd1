// The team key: a wrong passphrase is told apart from damaged data, and a
// record's password is sealed so that only the team key opens it.
#include "teamsupport.h"

#include "uEncrypt.h"
#include "uQJson.h"
#include "uRdpConst.h"
#include "uTeamKey.h"

#include <sodium.h>

#include <gtest/gtest.h>

namespace {
TTeamMeta CheapMeta(const QByteArray &passphrase) {
  return TTeamKey::NewMeta(passphrase, crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN);
}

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
  auto rec = Server(QStringLiteral("pw"));
  good.SealRecord(rec.get(), true);
  const QString key = rec->ValueByName(QStringLiteral("key"), QString());
  const QString sealed = rec->ValueByName(TEAM_SEALED_MEMBER, QString());

  auto flip = [](QString b64) {
    QByteArray raw = QByteArray::fromBase64(b64.toLatin1());
    raw[raw.size() / 2] = char(raw[raw.size() / 2] ^ 1);
    return QString::fromLatin1(raw.toBase64());
  };
  TTeamMeta badSalt = meta;
  badSalt.Salt.chop(3);
  struct TCase {
    const char *Name;
    TTeamMeta Meta;
    QByteArray Passphrase;
    QString ItemKey;
    QString Sealed;
    ETeamError::TKind Expected;
  };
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
      k.Unlock(tc.Meta, tc.Passphrase);
      k.Open(tc.ItemKey, tc.Sealed);
      ADD_FAILURE() << "opened";
    } catch (const ETeamError &e) {
      EXPECT_EQ(e.Kind, tc.Expected) << e.Text.toStdString();
    }
  }
  EXPECT_EQ(good.Open(key, sealed), QStringLiteral("pw"));
}

TEST(TeamKey, RecordsAreSealedOrSharedWithoutTheirPassword) {
  TTeamKey key;
  key.Unlock(CheapMeta(TEST_PASSPHRASE), TEST_PASSPHRASE);
  struct TCase {
    QString Password;
    bool Share;
    bool Sealed, Own;
  };
  const TCase cases[] = {
      {QStringLiteral("s3cret-密"), true, true, false},
      {QString(), true, false, false},
      {QStringLiteral("mine only"), false, false, true},
  };
  for (const TCase &tc : cases) {
    SCOPED_TRACE(tc.Password.toStdString());
    auto rec = Server(tc.Password);
    rec->Add(QStringLiteral("connected"), true);
    key.SealRecord(rec.get(), tc.Share);
    const QByteArray members = TeamMembers(*rec);
    EXPECT_FALSE(members.contains("\"password\""));
    EXPECT_FALSE(members.contains("connected"));
    EXPECT_EQ(rec->ItemByName(TEAM_SEALED_MEMBER) != nullptr, tc.Sealed);
    EXPECT_EQ(rec->BoolByName(TEAM_OWN_PASSWORD_MEMBER, false), tc.Own);
    key.OpenRecord(rec.get());
    EXPECT_EQ(rec->ValueByName(QStringLiteral("password"), QString()), tc.Sealed ? EncryptPwd(tc.Password) : QString());
  }
}
