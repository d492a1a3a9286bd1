// The team key: derived from the team passphrase with Argon2id (parameters and
// salt kept with the schema), it seals the shared passwords with
// XChaCha20-Poly1305 so that read access to the database does not reveal them.
#pragma once

#include "uTeamDb.h"

#include <QByteArray>
#include <QString>

class TQJson;

// The member that holds a server's or ID card's sealed password in a shared row,
// and the mark of one shared without its password (each user keeps their own).
inline const QString TEAM_SEALED_MEMBER = QStringLiteral("teampassword");
inline const QString TEAM_OWN_PASSWORD_MEMBER = QStringLiteral("ownpassword");
// What opening a shared password says when the record's address, port or user
// is not the one it was sealed for: changed by someone without the passphrase,
// the password is not sent to the new address.
inline const QString TEAM_ADDRESS_CHANGED_TEXT = QStringLiteral("地址已更改，共享密码需重新输入");
// The environment variable the tool takes the passphrase from.
inline const char TEAM_PASSPHRASE_ENV[] = "DESKFLEET_TEAM_PASSPHRASE";

class TTeamKey {
public:
  TTeamKey();
  ~TTeamKey();
  TTeamKey(const TTeamKey &) = delete;
  TTeamKey &operator=(const TTeamKey &) = delete;

  // New parameters for a new team: a random salt, the given cost (0: the
  // library's moderate defaults) and the check value for this passphrase.
  static TTeamMeta NewMeta(const QByteArray &passphrase, uint64_t opsLimit = 0, uint64_t memLimit = 0);
  // Derives the key and proves it against the check value. Raises ETeamError:
  // Passphrase when it is wrong, Corrupt when the stored parameters are damaged.
  void Unlock(const TTeamMeta &meta, const QByteArray &passphrase);
  bool IsUnlocked() const { return FUnlocked; }

  // Sealed text (base64 of nonce and ciphertext), bound to the item's key.
  QString Seal(const QString &itemKey, const QString &plain) const;
  // Raises ETeamError Corrupt when the text does not open with this key.
  QString Open(const QString &itemKey, const QString &sealed) const;

  // A record to share: its "password" (the local cipher's text) is sealed into
  // TEAM_SEALED_MEMBER, bound to the item's key and to the record's address,
  // port and user, or, with sharePassword false, left out and the record
  // marked TEAM_OWN_PASSWORD_MEMBER. Raises ETeamError when locked.
  void SealRecord(TQJson *record, bool sharePassword) const;
  // The other way: a shared record's sealed password back into "password" with
  // the local cipher. Raises ETeamError Corrupt: TEAM_ADDRESS_CHANGED_TEXT when
  // the record's address, port or user is not the one the password was sealed
  // for. Seals made before the binding (bound to the key only) still open.
  void OpenRecord(TQJson *record) const;

private:
  unsigned char *FKey; // in memory the library guards and wipes
  bool FUnlocked = false;
};
