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
typedef struct pg_result PGresult;

// 2: changes only through apply_changes (run as a role of its own), the
// version lock on a table nobody else may touch, notifications that carry the
// version, and the team's id.
inline const int TEAM_SCHEMA_VERSION = 2;
inline const char TEAM_NOTIFY_CHANNEL[] = "deskfleet_team";
inline const QString TEAM_READ_ROLE = QStringLiteral("deskfleet_read");
inline const QString TEAM_WRITE_ROLE = QStringLiteral("deskfleet_write");
// The role apply_changes runs as: the only one that may change the tables.
inline const QString TEAM_APPLY_ROLE = QStringLiteral("deskfleet_apply");
// The refusal a user with read rights only sees for any change.
inline const QString TEAM_READ_ONLY_TEXT = QStringLiteral("只读");
inline const QString TEAM_NO_ROLE_TEXT = QStringLiteral("this login has neither deskfleet_read nor deskfleet_write");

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
  QString TeamId; // random, made by team init: tells one team's server from another's
};

// What a connection adds to the user's connection string where it says
// nothing: time limits, so that a server gone without a word (a cut link, a
// host switched off) is noticed within half a minute, and a statement or a
// lock that waits too long ends.
struct TTeamConnParams {
  std::vector<QByteArray> Keys, Values; // in libpq's order; an empty value: the user's own
  int ConnectTimeoutS = 5;
  // For PQconnectdbParams/PQconnectStartParams (expand_dbname 1); valid while this lives.
  std::vector<const char *> KeyPtrs() const;
  std::vector<const char *> ValuePtrs() const;
};
inline const int TEAM_KEEPALIVE_IDLE_S = 10;
inline const int TEAM_KEEPALIVE_INTERVAL_S = 5;
inline const int TEAM_KEEPALIVE_COUNT = 3;
inline const int TEAM_TCP_USER_TIMEOUT_MS = 20000;
inline const int TEAM_STATEMENT_TIMEOUT_MS = 120000;
inline const int TEAM_LOCK_TIMEOUT_MS = 30000;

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
  // Whether this login holds a team role at all.
  bool HasTeamRole();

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

  // The statements and readers the asynchronous client (uTeamClient) shares
  // with the calls above.
  static TTeamConnParams ConnParams(const QString &connStr); // raises Server when it is no connection string
  static const char *PullSql();
  static const char *RowsSql();
  static const char *PushSql();
  static const char *SetupSql();  // LISTEN, then: schema there, holds a team role
  static const char *SessionSql(); // meta rows; then: may write, server version
  static QByteArray PushParam(const std::vector<TTeamChange> &changes);
  static QByteArray RowsParam(const QStringList &keys);
  static std::vector<TTeamRow> ReadRows(const PGresult *r);
  static std::vector<TTeamResult> ReadResults(const PGresult *r);
  static TTeamMeta ReadMeta(const PGresult *r);
  // Raises the ETeamError a failed result stands for (Offline when the
  // connection is gone); conn may be null.
  [[noreturn]] static void RaiseFor(PGconn *conn, const PGresult *res);
  // The Schema error for a version this program does not work with (none for its own).
  static void CheckSchemaVersion(int version);
  // A notification's payload: the version its change made and the item's key.
  static bool ParseNotification(const QByteArray &payload, int64_t *version, QString *key);

private:
  QString ErrorText() const;
  [[noreturn]] void Raise(const struct pg_result *res);

  PGconn *FConn = nullptr;
};
