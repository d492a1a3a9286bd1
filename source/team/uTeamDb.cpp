#include "uTeamDb.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <libpq-fe.h>

#include <memory>

namespace {

struct TResultFree {
  void operator()(PGresult *r) const { PQclear(r); }
};
using TResult = std::unique_ptr<PGresult, TResultFree>;

const char SQLSTATE_INSUFFICIENT_PRIVILEGE[] = "42501";

// The schema, version 1. Every statement can run again without harm.
const char SCHEMA_SQL[] = R"SQL(
CREATE SCHEMA IF NOT EXISTS deskfleet;
CREATE TABLE IF NOT EXISTS deskfleet.meta (name text PRIMARY KEY, value text NOT NULL);
CREATE SEQUENCE IF NOT EXISTS deskfleet.version_seq;
CREATE TABLE IF NOT EXISTS deskfleet.items (
  key text PRIMARY KEY,
  parent_key text NOT NULL DEFAULT '',
  position double precision NOT NULL DEFAULT 0,
  kind integer NOT NULL,
  members jsonb NOT NULL DEFAULT '{}',
  version bigint NOT NULL,
  data_version bigint NOT NULL,
  place_version bigint NOT NULL,
  deleted boolean NOT NULL DEFAULT false,
  changed_by text NOT NULL DEFAULT current_user,
  changed_at timestamptz NOT NULL DEFAULT now());
CREATE INDEX IF NOT EXISTS items_version ON deskfleet.items (version);
CREATE INDEX IF NOT EXISTS items_parent ON deskfleet.items (parent_key);
-- Changes already applied, by the id the client gave them: a change sent again
-- after a lost answer or a crash lands once.
CREATE TABLE IF NOT EXISTS deskfleet.applied (
  change_id uuid PRIMARY KEY,
  key text NOT NULL,
  version bigint NOT NULL,
  applied_at timestamptz NOT NULL DEFAULT now());

CREATE OR REPLACE FUNCTION deskfleet.notify_change() RETURNS trigger LANGUAGE plpgsql AS $fn$
BEGIN
  PERFORM pg_notify('deskfleet_team', NEW.key);
  RETURN NULL;
END $fn$;
DROP TRIGGER IF EXISTS items_notify ON deskfleet.items;
CREATE TRIGGER items_notify AFTER INSERT OR UPDATE ON deskfleet.items
  FOR EACH ROW EXECUTE FUNCTION deskfleet.notify_change();

CREATE OR REPLACE FUNCTION deskfleet.apply_changes(p_changes jsonb)
RETURNS TABLE (change_id uuid, status text, version bigint) LANGUAGE plpgsql AS $fn$
DECLARE
  c jsonb;
  cur deskfleet.items%ROWTYPE;
  had boolean;
  k text;
  par text;
  base bigint;
  v bigint;
BEGIN
  -- Versions are handed out in commit order: a client that has seen a version
  -- has seen every smaller one, so pulls by version miss nothing.
  PERFORM pg_advisory_xact_lock(hashtext('deskfleet.version_seq'));
  FOR c IN SELECT * FROM jsonb_array_elements(p_changes) LOOP
    change_id := (c->>'id')::uuid;
    k := c->>'key';
    par := coalesce(c->>'parent', '');
    base := (c->>'base')::bigint;
    SELECT a.version INTO v FROM deskfleet.applied a WHERE a.change_id = (c->>'id')::uuid;
    IF FOUND THEN
      status := 'applied'; version := v; RETURN NEXT; CONTINUE;
    END IF;
    SELECT * INTO cur FROM deskfleet.items i WHERE i.key = k FOR UPDATE;
    had := FOUND;
    status := 'conflict'; version := 0;
    IF c->>'op' = 'put' THEN
      IF NOT had THEN
        IF base <> 0 OR (par <> '' AND NOT EXISTS
            (SELECT 1 FROM deskfleet.items p WHERE p.key = par AND NOT p.deleted)) THEN
          RETURN NEXT; CONTINUE;
        END IF;
        v := nextval('deskfleet.version_seq');
        INSERT INTO deskfleet.items (key, parent_key, position, kind, members, version, data_version, place_version)
          VALUES (k, par, (c->>'position')::float8, (c->>'kind')::int, c->'members', v, v, v);
      ELSIF cur.deleted THEN
        -- Put back over a delete the user has seen (keeping theirs after a conflict).
        IF cur.version > base OR (par <> '' AND NOT EXISTS
            (SELECT 1 FROM deskfleet.items p WHERE p.key = par AND NOT p.deleted)) THEN
          RETURN NEXT; CONTINUE;
        END IF;
        v := nextval('deskfleet.version_seq');
        UPDATE deskfleet.items i SET deleted = false, parent_key = par, position = (c->>'position')::float8,
          kind = (c->>'kind')::int, members = c->'members', version = v, data_version = v, place_version = v,
          changed_by = current_user, changed_at = now() WHERE i.key = k;
      ELSE
        IF cur.data_version > base THEN RETURN NEXT; CONTINUE; END IF;
        v := nextval('deskfleet.version_seq');
        UPDATE deskfleet.items i SET kind = (c->>'kind')::int, members = c->'members', version = v,
          data_version = v, changed_by = current_user, changed_at = now() WHERE i.key = k;
      END IF;
    ELSIF c->>'op' = 'move' THEN
      -- Only a move of the same item since conflicts: moves of others never do.
      IF NOT had OR cur.deleted OR cur.place_version > base OR (par <> '' AND NOT EXISTS
          (SELECT 1 FROM deskfleet.items p WHERE p.key = par AND NOT p.deleted)) THEN
        RETURN NEXT; CONTINUE;
      END IF;
      v := nextval('deskfleet.version_seq');
      UPDATE deskfleet.items i SET parent_key = par, position = (c->>'position')::float8, version = v,
        place_version = v, changed_by = current_user, changed_at = now() WHERE i.key = k;
    ELSIF c->>'op' = 'delete' THEN
      v := 0;
      IF had AND NOT cur.deleted THEN
        -- A delete meets an edit (of the item or of what a folder holds): conflict.
        IF cur.data_version > base OR EXISTS (SELECT 1 FROM deskfleet.items ch WHERE ch.parent_key = k
            AND NOT ch.deleted AND greatest(ch.data_version, ch.place_version) > base) THEN
          RETURN NEXT; CONTINUE;
        END IF;
        v := nextval('deskfleet.version_seq');
        UPDATE deskfleet.items i SET deleted = true, version = v, changed_by = current_user, changed_at = now()
          WHERE i.key = k OR (i.parent_key = k AND NOT i.deleted);
      END IF;
    ELSE
      RAISE EXCEPTION 'unknown change %', c->>'op';
    END IF;
    INSERT INTO deskfleet.applied (change_id, key, version) VALUES ((c->>'id')::uuid, k, v);
    status := 'applied'; version := v; RETURN NEXT;
  END LOOP;
END $fn$;

DO $do$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'deskfleet_read') THEN
    CREATE ROLE deskfleet_read NOLOGIN;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'deskfleet_write') THEN
    CREATE ROLE deskfleet_write NOLOGIN;
  END IF;
END $do$;
GRANT deskfleet_read TO deskfleet_write;
REVOKE ALL ON FUNCTION deskfleet.apply_changes(jsonb) FROM PUBLIC;
GRANT USAGE ON SCHEMA deskfleet TO deskfleet_read;
GRANT SELECT ON deskfleet.meta, deskfleet.items TO deskfleet_read;
GRANT SELECT, INSERT, UPDATE ON deskfleet.items TO deskfleet_write;
GRANT SELECT, INSERT ON deskfleet.applied TO deskfleet_write;
GRANT USAGE ON SEQUENCE deskfleet.version_seq TO deskfleet_write;
GRANT EXECUTE ON FUNCTION deskfleet.apply_changes(jsonb) TO deskfleet_write;
)SQL";

const char ROW_COLUMNS[] = "key, parent_key, position, kind, members::text, version, data_version, place_version, "
                           "deleted, changed_by, (extract(epoch FROM changed_at) * 1000)::bigint";

QString Text(const PGresult *r, int row, int col) { return QString::fromUtf8(PQgetvalue(r, row, col)); }
int64_t Int(const PGresult *r, int row, int col) { return QByteArray(PQgetvalue(r, row, col)).toLongLong(); }

std::vector<TTeamRow> ReadRows(const PGresult *r) {
  std::vector<TTeamRow> rows;
  const int n = PQntuples(r);
  rows.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    TTeamRow row;
    row.Key = Text(r, i, 0);
    row.Parent = Text(r, i, 1);
    row.Position = QByteArray(PQgetvalue(r, i, 2)).toDouble();
    row.Kind = int(Int(r, i, 3));
    row.Members = QByteArray(PQgetvalue(r, i, 4), PQgetlength(r, i, 4));
    row.Version = Int(r, i, 5);
    row.DataVersion = Int(r, i, 6);
    row.PlaceVersion = Int(r, i, 7);
    row.Deleted = PQgetvalue(r, i, 8)[0] == 't';
    row.ChangedBy = Text(r, i, 9);
    row.ChangedAt = Int(r, i, 10);
    rows.push_back(std::move(row));
  }
  return rows;
}

QString Quoted(const QString &role) { return QLatin1Char('"') + role + QLatin1Char('"'); }

} // namespace

TTeamDb::TTeamDb() = default;
TTeamDb::~TTeamDb() { Close(); }

bool TTeamDb::IsConnected() const { return FConn && PQstatus(FConn) == CONNECTION_OK; }

void TTeamDb::Close() {
  if (FConn) PQfinish(FConn);
  FConn = nullptr;
}

QString TTeamDb::ErrorText() const {
  return FConn ? QString::fromUtf8(PQerrorMessage(FConn)).trimmed() : QStringLiteral("not connected");
}

void TTeamDb::Raise(const PGresult *res) {
  const char *state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  if (state && qstrcmp(state, SQLSTATE_INSUFFICIENT_PRIVILEGE) == 0) throw ETeamError(ETeamError::ReadOnly, TEAM_READ_ONLY_TEXT);
  const QString text = res && PQresultErrorMessage(res)[0] ? QString::fromUtf8(PQresultErrorMessage(res)).trimmed() : ErrorText();
  if (!FConn || PQstatus(FConn) != CONNECTION_OK) throw ETeamError(ETeamError::Offline, text);
  // Data exceptions and broken constraints: the request's content, not the server, is at fault.
  if (state && (qstrncmp(state, "22", 2) == 0 || qstrncmp(state, "23", 2) == 0)) throw ETeamError(ETeamError::Content, text);
  throw ETeamError(ETeamError::Server, text);
}

void TTeamDb::Connect(const QString &connStr, bool checkSchema) {
  Close();
  // A server that does not answer must not hold the worker for long.
  QByteArray conninfo = connStr.toUtf8();
  char *err = nullptr;
  PQconninfoOption *opts = PQconninfoParse(conninfo.constData(), &err);
  if (!opts) {
    const QString reason = err ? QString::fromUtf8(err).trimmed() : QStringLiteral("not a connection string");
    PQfreemem(err);
    throw ETeamError(ETeamError::Server, reason);
  }
  bool hasTimeout = false;
  for (PQconninfoOption *o = opts; o->keyword; ++o)
    if (qstrcmp(o->keyword, "connect_timeout") == 0 && o->val && *o->val) hasTimeout = true;
  PQconninfoFree(opts);
  const char *keys[] = {"dbname", "connect_timeout", "application_name", nullptr};
  const char *vals[] = {conninfo.constData(), hasTimeout ? nullptr : "5", "deskfleet", nullptr};
  FConn = PQconnectdbParams(keys, vals, 1);
  if (PQstatus(FConn) != CONNECTION_OK) {
    const QString text = ErrorText();
    Close();
    throw ETeamError(ETeamError::Offline, text);
  }
  // The server's notices (an object that already exists, ...) are no news to the user.
  PQsetNoticeProcessor(FConn, [](void *, const char *) {}, nullptr);
  TResult r(PQexec(FConn, "SET client_encoding = 'UTF8'"));
  if (!checkSchema) return;
  const int v = SchemaVersion();
  if (v == 0) throw ETeamError(ETeamError::Schema, QStringLiteral("the database holds no team: run deskfleet-db team init first"));
  if (v > TEAM_SCHEMA_VERSION)
    throw ETeamError(ETeamError::Schema, QStringLiteral("the team's schema has version %1, newer than this program's %2; "
                                                        "update the program").arg(v).arg(TEAM_SCHEMA_VERSION));
}

int TTeamDb::SchemaVersion() {
  TResult has(PQexec(FConn, "SELECT to_regclass('deskfleet.meta') IS NOT NULL"));
  if (PQresultStatus(has.get()) != PGRES_TUPLES_OK) Raise(has.get());
  if (PQgetvalue(has.get(), 0, 0)[0] != 't') return 0;
  TResult r(PQexec(FConn, "SELECT coalesce(max(value), '0') FROM deskfleet.meta WHERE name = 'schema_version'"));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) Raise(r.get());
  return int(Int(r.get(), 0, 0));
}

QString TTeamDb::Init(const TTeamMeta &meta) {
  TResult begin(PQexec(FConn, "BEGIN; SELECT pg_advisory_xact_lock(hashtext('deskfleet.init'))"));
  if (PQresultStatus(begin.get()) != PGRES_TUPLES_OK) Raise(begin.get());
  auto rollback = [this] { TResult(PQexec(FConn, "ROLLBACK")); };
  const QString grants =
      QStringLiteral("Grant the roles to the team's logins, for instance:\n"
                     "  GRANT %1 TO alice;   -- may change the shared items\n"
                     "  GRANT %2 TO bob;     -- may only read them\n")
          .arg(Quoted(TEAM_WRITE_ROLE), Quoted(TEAM_READ_ROLE));
  // Whatever fails before the commit leaves the database as it was.
  try {
    const int existing = SchemaVersion();
    if (existing > TEAM_SCHEMA_VERSION)
      throw ETeamError(ETeamError::Schema, QStringLiteral("the database holds a team schema of version %1, newer than "
                                                          "this program's %2; nothing was changed").arg(existing).arg(TEAM_SCHEMA_VERSION));
    if (existing == TEAM_SCHEMA_VERSION) {
      rollback();
      return QStringLiteral("the team schema (version %1) is already there; nothing was changed\n").arg(existing) + grants;
    }
    TResult schema(PQexec(FConn, SCHEMA_SQL));
    if (PQresultStatus(schema.get()) != PGRES_COMMAND_OK) Raise(schema.get());
    const QByteArray version = QByteArray::number(TEAM_SCHEMA_VERSION);
    const QByteArray ops = QByteArray::number(qulonglong(meta.OpsLimit));
    const QByteArray mem = QByteArray::number(qulonglong(meta.MemLimit));
    const QByteArray salt = meta.Salt.toHex();
    const QByteArray check = meta.Check.toBase64();
    const char *params[] = {version.constData(), ops.constData(), mem.constData(), salt.constData(), check.constData()};
    TResult m(PQexecParams(FConn,
                           "INSERT INTO deskfleet.meta (name, value) VALUES ('schema_version', $1), ('kdf', 'argon2id13'), "
                           "('kdf_opslimit', $2), ('kdf_memlimit', $3), ('kdf_salt', $4), ('key_check', $5)",
                           5, nullptr, params, nullptr, nullptr, 0));
    if (PQresultStatus(m.get()) != PGRES_COMMAND_OK) Raise(m.get());
  } catch (...) {
    rollback();
    throw;
  }
  TResult commit(PQexec(FConn, "COMMIT"));
  if (PQresultStatus(commit.get()) != PGRES_COMMAND_OK) Raise(commit.get());
  return QStringLiteral("created the team schema (version %1) with the roles %2 and %3\n")
             .arg(TEAM_SCHEMA_VERSION)
             .arg(TEAM_READ_ROLE, TEAM_WRITE_ROLE) +
         grants;
}

TTeamMeta TTeamDb::Meta() {
  TResult r(PQexec(FConn, "SELECT name, value FROM deskfleet.meta"));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) Raise(r.get());
  TTeamMeta m;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    const QByteArray name = PQgetvalue(r.get(), i, 0);
    const QByteArray value = PQgetvalue(r.get(), i, 1);
    if (name == "schema_version") m.SchemaVersion = value.toInt();
    else if (name == "kdf_opslimit") m.OpsLimit = value.toULongLong();
    else if (name == "kdf_memlimit") m.MemLimit = value.toULongLong();
    else if (name == "kdf_salt") m.Salt = QByteArray::fromHex(value);
    else if (name == "key_check") m.Check = QByteArray::fromBase64(value);
  }
  return m;
}

int64_t TTeamDb::ServerVersion() {
  TResult r(PQexec(FConn, "SELECT coalesce(max(version), 0) FROM deskfleet.items"));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) Raise(r.get());
  return Int(r.get(), 0, 0);
}

QString TTeamDb::User() {
  TResult r(PQexec(FConn, "SELECT current_user"));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) Raise(r.get());
  return Text(r.get(), 0, 0);
}

bool TTeamDb::CanWrite() {
  TResult r(PQexec(FConn, "SELECT has_function_privilege('deskfleet.apply_changes(jsonb)', 'EXECUTE') "
                          "AND has_table_privilege('deskfleet.items', 'UPDATE')"));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) Raise(r.get());
  return PQgetvalue(r.get(), 0, 0)[0] == 't';
}

std::vector<TTeamRow> TTeamDb::Pull(int64_t since) {
  const QByteArray s = QByteArray::number(qint64(since));
  const char *params[] = {s.constData()};
  const QByteArray sql = QByteArray("SELECT ") + ROW_COLUMNS +
                         " FROM deskfleet.items WHERE version > $1::bigint AND ($1::bigint > 0 OR NOT deleted) ORDER BY version";
  TResult r(PQexecParams(FConn, sql.constData(), 1, nullptr, params, nullptr, nullptr, 0));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) Raise(r.get());
  return ReadRows(r.get());
}

std::vector<TTeamRow> TTeamDb::Rows(const QStringList &keys) {
  const QByteArray list = QJsonDocument(QJsonArray::fromStringList(keys)).toJson(QJsonDocument::Compact);
  const char *params[] = {list.constData()};
  const QByteArray sql = QByteArray("SELECT ") + ROW_COLUMNS +
                         " FROM deskfleet.items WHERE key IN (SELECT jsonb_array_elements_text($1::jsonb))";
  TResult r(PQexecParams(FConn, sql.constData(), 1, nullptr, params, nullptr, nullptr, 0));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) Raise(r.get());
  return ReadRows(r.get());
}

std::vector<TTeamResult> TTeamDb::Push(const std::vector<TTeamChange> &changes) {
  if (changes.empty()) return {};
  QByteArray list = "[";
  for (const TTeamChange &c : changes) {
    if (list.size() > 1) list += ',';
    list += c.ToJson();
  }
  list += ']';
  const char *params[] = {list.constData()};
  TResult r(PQexecParams(FConn, "SELECT change_id::text, status, version FROM deskfleet.apply_changes($1::jsonb)", 1,
                         nullptr, params, nullptr, nullptr, 0));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) Raise(r.get());
  std::vector<TTeamResult> results;
  QStringList conflicted;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    TTeamResult res;
    res.Id = Text(r.get(), i, 0);
    res.Status = qstrcmp(PQgetvalue(r.get(), i, 1), "applied") == 0 ? TTeamResult::Applied : TTeamResult::Conflict;
    res.Version = Int(r.get(), i, 2);
    results.push_back(res);
  }
  for (size_t i = 0; i < results.size() && i < changes.size(); ++i)
    if (results[i].Status == TTeamResult::Conflict) conflicted << changes[i].Key;
  if (!conflicted.isEmpty()) {
    const std::vector<TTeamRow> theirs = Rows(conflicted);
    for (size_t i = 0; i < results.size() && i < changes.size(); ++i) {
      if (results[i].Status != TTeamResult::Conflict) continue;
      for (const TTeamRow &row : theirs)
        if (row.Key == changes[i].Key) results[i].Theirs = row;
    }
  }
  return results;
}

void TTeamDb::Listen() {
  TResult r(PQexec(FConn, (QByteArray("LISTEN ") + TEAM_NOTIFY_CHANNEL).constData()));
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) Raise(r.get());
}

int TTeamDb::Socket() const { return FConn ? PQsocket(FConn) : -1; }

QStringList TTeamDb::TakeNotifications() {
  if (!FConn) throw ETeamError(ETeamError::Offline, QStringLiteral("not connected"));
  if (!PQconsumeInput(FConn) || PQstatus(FConn) != CONNECTION_OK) throw ETeamError(ETeamError::Offline, ErrorText());
  QStringList keys;
  QSet<QString> seen;
  while (PGnotify *n = PQnotifies(FConn)) {
    const QString key = QString::fromUtf8(n->extra);
    if (!seen.contains(key)) {
      seen.insert(key);
      keys << key;
    }
    PQfreemem(n);
  }
  return keys;
}
