// One connection to the team's PostgreSQL database: the schema, pulls by
// version, changes checked against the version they started from, and the
// notifications that carry the keys of changed items. Blocking calls: the
// program makes them on the team worker thread only (uTeamClient).
#pragma once

#include "uTeamDoc.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <stdexcept>
#include <vector>

typedef struct pg_conn PGconn;

inline const int TEAM_SCHEMA_VERSION = 1;
inline const char TEAM_NOTIFY_CHANNEL[] = "deskfleet_team";
inline const QString TEAM_READ_ROLE = QStringLiteral("deskfleet_read");
inline const QString TEAM_WRITE_ROLE = QStringLiteral("deskfleet_write");
// The refusal a user with read rights only sees for any change.
inline const QString TEAM_READ_ONLY_TEXT = QStringLiteral("只读");

class ETeamError : public std::runtime_error {
public:
  enum TKind {
    Offline,    // the server cannot be reached or the connection broke
    ReadOnly,   // the role may read but not change (SQLSTATE 42501)
    Schema,     // no team schema, or one newer than this program
    Passphrase, // the team passphrase is wrong
    Corrupt,    // sealed data that does not open with the right key
    Server,     // any other error the server reported
    Content,    // a change the server refused for what it holds (SQLSTATE classes 22, 23), or known bad before sending
  };
  ETeamError(TKind kind, const QString &text) : std::runtime_error(text.toStdString()), Kind(kind), Text(text) {}
  TKind Kind;
  QString Text;
};

// What the schema keeps beside the items: the key derivation's parameters and
// salt, and a value sealed with the team key that tells a wrong passphrase.
struct TTeamMeta {
  int SchemaVersion = 0;
  QByteArray Salt;
  uint64_t OpsLimit = 0;
  uint64_t MemLimit = 0;
  QByteArray Check;
};

class TTeamDb {
public:
  TTeamDb();
  ~TTeamDb();
  TTeamDb(const TTeamDb &) = delete;
  TTeamDb &operator=(const TTeamDb &) = delete;

  // Raises ETeamError: Offline when the server cannot be reached; Schema (unless
  // checkSchema is false) when the database has no team schema or a newer one.
  void Connect(const QString &connStr, bool checkSchema = true);
  void Close();
  bool IsConnected() const;

  // Creates the schema, the two roles and their rights when missing; a database
  // that has them already is left as it is (the meta given is then ignored).
  // Returns what it did and how to grant the roles. Raises Schema on a newer schema.
  QString Init(const TTeamMeta &meta);
  TTeamMeta Meta();
  int SchemaVersion(); // 0: none
  int64_t ServerVersion();
  QString User();
  // Whether this role may change items.
  bool CanWrite();

  // Rows changed after a version, in version order; the first pull (0) leaves
  // out what was deleted.
  std::vector<TTeamRow> Pull(int64_t since);
  std::vector<TTeamRow> Rows(const QStringList &keys);
  // One transaction. A change whose Base is older than the item's last change of
  // the same kind (members, place) comes back as a conflict with the server's row.
  // Raises ReadOnly when the role may not change anything.
  std::vector<TTeamResult> Push(const std::vector<TTeamChange> &changes);

  void Listen();
  // The socket to watch for notifications (-1 when not connected).
  int Socket() const;
  // Reads what arrived; the keys of changed items, each once. Raises Offline
  // when the connection broke.
  QStringList TakeNotifications();

private:
  QString ErrorText() const;
  [[noreturn]] void Raise(const struct pg_result *res);

  PGconn *FConn = nullptr;
};
