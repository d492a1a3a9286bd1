/*
 * Derives a key from the team passphrase with libsodium's Argon2id and uses it with
 * XChaCha20-Poly1305 to seal and open shared passwords. NewMeta makes the salt, the cost and a
 * check value sealed under the new key. Unlock derives again from those stored values and opens
 * the check value to prove the passphrase; only then may Seal, Open, SealRecord and OpenRecord
 * run. Each seal is nonce, ciphertext and tag. Its associated data binds it to the item's key and,
 * for records, also to server, port and user, so a seal copied elsewhere fails to open.
 */
#include "uTeamKey.h"

#include "uEncrypt.h"
#include "uQJson.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <QCoreApplication>

namespace {

const unsigned char CHECK_TEXT[] = "deskfleet team key";
const unsigned char CHECK_AD[] = "deskfleet team key check";
// These sizes fix the layout of every seal: a 24-byte nonce in front, then the ciphertext, then a
// 16-byte tag, under a 32-byte key.
const size_t KEY_BYTES = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
const size_t NONCE_BYTES = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
const size_t TAG_BYTES = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Bounds on the key derivation's cost as the server gives it: anyone who may
// change the team's meta row must not make every client derive for hours or
// ask for more memory than a desk machine has.
const uint64_t OPS_LIMIT_MAX = 16;
// 1 GiB.
const uint64_t MEM_LIMIT_MAX = uint64_t(1) << 30;
// A seal bound to the record's address: "b1." + base64(address) + "." + base64(sealed).
const char BOUND_PREFIX[] = "b1.";

void InitLibrary() {
  // The static local runs sodium_init once per process and keeps its result, so a failed start
  // throws on this call and on every later one.
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw ETeamError(ETeamError::Server, QStringLiteral("the cipher library cannot start"));
}

QByteArray SealBytes(const unsigned char *key, const QByteArray &plain, const QByteArray &ad) {
  // Room for nonce, ciphertext and tag: a 10-byte plain text gives 24 + 10 + 16 = 50 bytes.
  QByteArray out(qsizetype(NONCE_BYTES + plain.size() + TAG_BYTES), '\0');
  auto *o = reinterpret_cast<unsigned char *>(out.data());
  randombytes_buf(o, NONCE_BYTES);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(o + NONCE_BYTES, &len, reinterpret_cast<const unsigned char *>(plain.constData()),
                                             size_t(plain.size()), reinterpret_cast<const unsigned char *>(ad.constData()),
                                             size_t(ad.size()), nullptr, o, key);
  // len counts ciphertext plus tag, so the result is the nonce followed by both.
  out.truncate(qsizetype(NONCE_BYTES + len));
  return out;
}

bool OpenBytes(const unsigned char *key, const QByteArray &sealed, const QByteArray &ad, QByteArray *plain) {
  // Anything shorter than nonce plus tag (40 bytes) cannot be a seal; rejecting it first keeps the
  // size arithmetic below from going negative.
  if (size_t(sealed.size()) < NONCE_BYTES + TAG_BYTES) return false;
  const auto *s = reinterpret_cast<const unsigned char *>(sealed.constData());
  QByteArray out(qsizetype(sealed.size() - NONCE_BYTES - TAG_BYTES), '\0');
  unsigned long long len = 0;
  // A wrong key, a different associated data or any changed byte fails the tag check; *plain is
  // then left untouched.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char *>(out.data()), &len, nullptr, s + NONCE_BYTES,
                                                 size_t(sealed.size()) - NONCE_BYTES,
                                                 reinterpret_cast<const unsigned char *>(ad.constData()), size_t(ad.size()), s,
                                                 key) != 0)
    return false;
  out.truncate(qsizetype(len));
  *plain = out;
  return true;
}

// Built from a C string, the QByteArray stops at the terminator, so the NUL is not part of the
// text or the associated data.
const QByteArray CheckAd() { return QByteArray(reinterpret_cast<const char *>(CHECK_AD)); }
const QByteArray CheckText() { return QByteArray(reinterpret_cast<const char *>(CHECK_TEXT)); }

// Fills KEY_BYTES of key; the salt must be crypto_pwhash_SALTBYTES long. False when the library
// refuses, for instance when it cannot get the memory the cost asks for.
bool Derive(unsigned char *key, const QByteArray &passphrase, const QByteArray &salt, uint64_t ops, uint64_t mem) {
  return crypto_pwhash(key, KEY_BYTES, passphrase.constData(), size_t(passphrase.size()),
                       reinterpret_cast<const unsigned char *>(salt.constData()), ops, size_t(mem),
                       crypto_pwhash_ALG_ARGON2ID13) == 0;
}

} // namespace

TTeamKey::TTeamKey() {
  InitLibrary();
  FKey = static_cast<unsigned char *>(sodium_malloc(KEY_BYTES));
  if (!FKey) throw ETeamError(ETeamError::Server, QStringLiteral("no memory for the team key"));
}

TTeamKey::~TTeamKey() { sodium_free(FKey); }

TTeamMeta TTeamKey::NewMeta(const QByteArray &passphrase, uint64_t opsLimit, uint64_t memLimit) {
  InitLibrary();
  TTeamMeta m;
  m.SchemaVersion = TEAM_SCHEMA_VERSION;
  // Every reader can try passphrases against the check value offline: each try
  // costs this much (about a second and 256 MiB).
  m.OpsLimit = opsLimit ? opsLimit : crypto_pwhash_OPSLIMIT_MODERATE;
  m.MemLimit = memLimit ? memLimit : crypto_pwhash_MEMLIMIT_MODERATE;
  m.Salt.resize(crypto_pwhash_SALTBYTES);
  randombytes_buf(m.Salt.data(), size_t(m.Salt.size()));
  // NewMeta is static, so a local TTeamKey supplies guarded key memory, which is freed when it
  // returns.
  TTeamKey key;
  if (!Derive(key.FKey, passphrase, m.Salt, m.OpsLimit, m.MemLimit))
    throw ETeamError(ETeamError::Server, QStringLiteral("the team key cannot be derived (too little memory?)"));
  // Sealing a known text lets Unlock tell a right passphrase from a wrong one without storing the
  // key.
  m.Check = SealBytes(key.FKey, CheckText(), CheckAd());
  return m;
}

void TTeamKey::Unlock(const TTeamMeta &meta, const QByteArray &passphrase) {
  // Cleared first, so an object that was unlocked becomes locked if this attempt fails.
  FUnlocked = false;
  // Rejected before the costly derivation: a salt of the wrong size, an ops limit outside the
  // library minimum to min(16, library maximum), a memory limit outside the library minimum to 1
  // GiB, or a check value too short to hold nonce and tag.
  if (size_t(meta.Salt.size()) != crypto_pwhash_SALTBYTES || meta.OpsLimit < crypto_pwhash_OPSLIMIT_MIN ||
      meta.OpsLimit > std::min<uint64_t>(OPS_LIMIT_MAX, crypto_pwhash_OPSLIMIT_MAX) ||
      meta.MemLimit < crypto_pwhash_MEMLIMIT_MIN || meta.MemLimit > MEM_LIMIT_MAX || size_t(meta.Check.size()) < NONCE_BYTES + TAG_BYTES)
    throw ETeamError(ETeamError::Corrupt, QStringLiteral("the team's key parameters are damaged"));
  if (!Derive(FKey, passphrase, meta.Salt, meta.OpsLimit, meta.MemLimit))
    throw ETeamError(ETeamError::Server, QStringLiteral("the team key cannot be derived (too little memory?)"));
  QByteArray plain;
  // A wrong passphrase yields another key and the tag check fails; the text comparison also
  // rejects a check value that opens but holds other text.
  if (!OpenBytes(FKey, meta.Check, CheckAd(), &plain) || plain != CheckText())
    throw ETeamError(ETeamError::Passphrase, QCoreApplication::translate("uTeamKey", "团队口令不正确"));
  FUnlocked = true;
}

QString TTeamKey::Seal(const QString &itemKey, const QString &plain) const {
  if (!FUnlocked) throw ETeamError(ETeamError::Passphrase, QStringLiteral("the team key is locked"));
  // The item's key is the associated data, so text sealed for one item does not open under
  // another.
  return QString::fromLatin1(SealBytes(FKey, plain.toUtf8(), itemKey.toUtf8()).toBase64());
}

QString TTeamKey::Open(const QString &itemKey, const QString &sealed) const {
  if (!FUnlocked) throw ETeamError(ETeamError::Passphrase, QStringLiteral("the team key is locked"));
  // Invalid base64 makes the result false instead of silently skipping characters; that is
  // reported as Corrupt.
  const auto decoded = QByteArray::fromBase64Encoding(sealed.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  QByteArray plain;
  if (!decoded || !OpenBytes(FKey, *decoded, itemKey.toUtf8(), &plain))
    throw ETeamError(ETeamError::Corrupt, QStringLiteral("the shared password of %1 is damaged").arg(itemKey));
  return QString::fromUtf8(plain);
}

namespace {
// What a shared password is bound to besides its item: where it is sent.
QByteArray Address(const TQJson &record) {
  int64_t port = record.IntByName(QStringLiteral("port"), 0);
  // A missing or non-positive port counts as 3389, so a record without a port matches one stating
  // 3389. Server " Srv1 ", no port, user "ann" gives "srv1\n3389\nann".
  if (port <= 0) port = 3389;
  return record.ValueByName(QStringLiteral("server"), QString()).trimmed().toLower().toUtf8() + '\n' +
         QByteArray::number(qint64(port)) + '\n' + record.ValueByName(QStringLiteral("user"), QString()).toUtf8();
}

QByteArray BoundAd(const QString &itemKey, const QByteArray &address) {
  // The explicit length 26 keeps the NUL after the 25-character prefix; NUL separators stop one
  // field's bytes from passing as another's.
  return QByteArray("deskfleet shared password\0", 26) + itemKey.toUtf8() + '\0' + address;
}
} // namespace

void TTeamKey::SealRecord(TQJson *record, bool sharePassword) const {
  const QString key = record->ValueByName(QStringLiteral("key"), QString());
  QString plain;
  const QString stored = record->ValueByName(QStringLiteral("password"), QString());
  try {
    // EncryptPwd's text turned back to plain text before sealing.
    plain = DecryptPwd(stored);
  } catch (const EConvertError &) {
    plain = stored; // not the local cipher's text: kept as it stands
  }
  // All three members go first, so sealing a record twice leaves only the new result.
  for (const QString &name : {QStringLiteral("password"), TEAM_SEALED_MEMBER, TEAM_OWN_PASSWORD_MEMBER}) {
    const int i = record->IndexOf(name);
    if (i >= 0) record->Delete(i);
  }
  // A shared record with an empty password gets neither the mark nor a sealed member.
  if (!sharePassword)
    record->Add(TEAM_OWN_PASSWORD_MEMBER, true);
  else if (!plain.isEmpty()) {
    if (!FUnlocked) throw ETeamError(ETeamError::Passphrase, QStringLiteral("the team key is locked"));
    const QByteArray address = Address(*record);
    // The address travels in the clear beside the seal, so OpenRecord can compare it with the
    // record's current one.
    record->Add(TEAM_SEALED_MEMBER, QString::fromLatin1(BOUND_PREFIX + address.toBase64() + '.' +
                                                        SealBytes(FKey, plain.toUtf8(), BoundAd(key, address)).toBase64()));
  }
}

void TTeamKey::OpenRecord(TQJson *record) const {
  const int i = record->IndexOf(TEAM_SEALED_MEMBER);
  if (i < 0) return;
  const QString key = record->ValueByName(QStringLiteral("key"), QString());
  const QString sealed = record->Items(i)->AsString();
  QString plain;
  if (sealed.startsWith(QLatin1String(BOUND_PREFIX))) {
    if (!FUnlocked) throw ETeamError(ETeamError::Passphrase, QStringLiteral("the team key is locked"));
    // The base64 alphabet has no '.', so a well-formed value splits into exactly two parts; any
    // other count leaves both results false.
    const QStringList parts = sealed.mid(int(qstrlen(BOUND_PREFIX))).split(QLatin1Char('.'));
    const auto address = parts.size() == 2 ? QByteArray::fromBase64Encoding(parts[0].toLatin1(), QByteArray::AbortOnBase64DecodingErrors)
                                           : QByteArray::FromBase64Result{};
    const auto bytes = parts.size() == 2 ? QByteArray::fromBase64Encoding(parts[1].toLatin1(), QByteArray::AbortOnBase64DecodingErrors)
                                         : QByteArray::FromBase64Result{};
    if (!address || !bytes) throw ETeamError(ETeamError::Corrupt, QStringLiteral("the shared password of %1 is damaged").arg(key));
    // The stored address is compared with the record's present one before decrypting, so a changed
    // server, port or user gets its own message instead of "damaged".
    if (*address != Address(*record)) throw ETeamError(ETeamError::Corrupt, TEAM_ADDRESS_CHANGED_TEXT);
    QByteArray out;
    if (!OpenBytes(FKey, *bytes, BoundAd(key, *address), &out))
      throw ETeamError(ETeamError::Corrupt, QStringLiteral("the shared password of %1 is damaged").arg(key));
    plain = QString::fromUtf8(out);
  } else {
    // Without the prefix it is an older seal bound to the key only.
    plain = Open(key, sealed);
  }
  // The sealed member is replaced by "password" in the local cipher's form, the form SealRecord
  // reads back.
  record->Delete(i);
  record->ForcePath(QStringLiteral("password"))->SetAsString(EncryptPwd(plain));
}
