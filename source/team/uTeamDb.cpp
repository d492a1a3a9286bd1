/*
 * Wraps one blocking libpq connection to the team database and the SQL that defines and uses the
 * team schema. Init installs or upgrades the schema in one transaction under an advisory lock, and
 * the apply_changes function it creates is the only path by which items change. The member calls
 * run statements on the connection Connect opened and turn every failed result into an ETeamError
 * through RaiseFor. The statement texts, parameter builders and result readers are static, so code
 * holding its own connection can send the same SQL and read answers the same way. Push pairs each
 * result with its change by position, then reads the server's rows for the conflicts with a second
 * statement.
 */
#include "uTeamDb.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QHash>
#include <QJsonObject>
#include <QSet>

#include <libpq-fe.h>

#include <algorithm>
#include <memory>

namespace {

// Lets TResult clear a result on every path, including when Raise throws before the function
// returns.
struct TResultFree {
  void operator()(PGresult *r) const { PQclear(r); }
};
using TResult = std::unique_ptr<PGresult, TResultFree>;

// Insufficient privilege: a login without the write role gets this SQLSTATE when it calls
// apply_changes, and RaiseFor reports it as ReadOnly.
const char SQLSTATE_INSUFFICIENT_PRIVILEGE[] = "42501";

// The schema. Every statement can run again without harm, and over the
// previous version's objects (team init upgrades in place, in one transaction).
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
  changed_by text NOT NULL DEFAULT session_user,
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
-- The row apply_changes locks so that versions are handed out in commit order.
-- Only the function's role may touch it: no other login can hold it and stall
-- the team (an advisory lock is open to every login).
CREATE TABLE IF NOT EXISTS deskfleet.version_lock (id integer PRIMARY KEY);
INSERT INTO deskfleet.version_lock VALUES (1) ON CONFLICT DO NOTHING;
INSERT INTO deskfleet.meta VALUES ('team_id', gen_random_uuid()::text) ON CONFLICT DO NOTHING;
ALTER TABLE deskfleet.items ALTER COLUMN changed_by SET DEFAULT session_user;

-- The payload carries the version the change made, so that a client that has
-- seen it already (or a notification sent by anyone else) costs no pull.
CREATE OR REPLACE FUNCTION deskfleet.notify_change() RETURNS trigger LANGUAGE plpgsql
  SET search_path = pg_catalog, pg_temp AS $fn$
BEGIN
  PERFORM pg_notify('deskfleet_team', NEW.version::text || ' ' || NEW.key);
  RETURN NULL;
END $fn$;
DROP TRIGGER IF EXISTS items_notify ON deskfleet.items;
CREATE TRIGGER items_notify AFTER INSERT OR UPDATE ON deskfleet.items
  FOR EACH ROW EXECUTE FUNCTION deskfleet.notify_change();

DO $do$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'deskfleet_read') THEN
    CREATE ROLE deskfleet_read NOLOGIN;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'deskfleet_write') THEN
    CREATE ROLE deskfleet_write NOLOGIN;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'deskfleet_apply') THEN
    CREATE ROLE deskfleet_apply NOLOGIN;
  END IF;
  -- Handing the function to that role takes membership in it (a superuser has it).
  IF NOT (SELECT rolsuper FROM pg_roles WHERE rolname = current_user) THEN
    EXECUTE format('GRANT deskfleet_apply TO %I', current_user);
  END IF;
END $do$;

-- The only way to change the team: run as deskfleet_apply, which alone holds
-- the rights on the tables; the versions, the author (the login, whatever role
-- it set) and the time are the server's.
CREATE OR REPLACE FUNCTION deskfleet.apply_changes(p_changes jsonb)
RETURNS TABLE (change_id uuid, status text, version bigint) LANGUAGE plpgsql
SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$
DECLARE
  c jsonb;
  cur deskfleet.items%ROWTYPE;
  had boolean;
  k text;
  par text;
  base bigint;
  v bigint;
  who text := session_user;
BEGIN
  -- Versions are handed out in commit order: a client that has seen a version
  -- has seen every smaller one, so pulls by version miss nothing.
  PERFORM 1 FROM deskfleet.version_lock l WHERE l.id = 1 FOR UPDATE;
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
        INSERT INTO deskfleet.items (key, parent_key, position, kind, members, version, data_version, place_version,
            changed_by, changed_at)
          VALUES (k, par, (c->>'position')::float8, (c->>'kind')::int, c->'members', v, v, v, who, now());
      ELSIF cur.deleted THEN
        -- Put back over a delete the user has seen (keeping theirs after a conflict).
        IF cur.version > base OR (par <> '' AND NOT EXISTS
            (SELECT 1 FROM deskfleet.items p WHERE p.key = par AND NOT p.deleted)) THEN
          RETURN NEXT; CONTINUE;
        END IF;
        v := nextval('deskfleet.version_seq');
        UPDATE deskfleet.items i SET deleted = false, parent_key = par, position = (c->>'position')::float8,
          kind = (c->>'kind')::int, members = c->'members', version = v, data_version = v, place_version = v,
          changed_by = who, changed_at = now() WHERE i.key = k;
      ELSE
        IF cur.data_version > base THEN RETURN NEXT; CONTINUE; END IF;
        v := nextval('deskfleet.version_seq');
        UPDATE deskfleet.items i SET kind = (c->>'kind')::int, members = c->'members', version = v,
          data_version = v, changed_by = who, changed_at = now() WHERE i.key = k;
      END IF;
    ELSIF c->>'op' = 'move' THEN
      -- Only a move of the same item since conflicts: moves of others never do.
      IF NOT had OR cur.deleted OR cur.place_version > base OR (par <> '' AND NOT EXISTS
          (SELECT 1 FROM deskfleet.items p WHERE p.key = par AND NOT p.deleted)) THEN
        RETURN NEXT; CONTINUE;
      END IF;
      v := nextval('deskfleet.version_seq');
      UPDATE deskfleet.items i SET parent_key = par, position = (c->>'position')::float8, version = v,
        place_version = v, changed_by = who, changed_at = now() WHERE i.key = k;
    ELSIF c->>'op' = 'delete' THEN
      v := 0;
      IF had AND NOT cur.deleted THEN
        -- A delete meets an edit (of the item or of what a folder holds): conflict.
        IF cur.data_version > base OR EXISTS (SELECT 1 FROM deskfleet.items ch WHERE ch.parent_key = k
            AND NOT ch.deleted AND greatest(ch.data_version, ch.place_version) > base) THEN
          RETURN NEXT; CONTINUE;
        END IF;
        v := nextval('deskfleet.version_seq');
        UPDATE deskfleet.items i SET deleted = true, version = v, changed_by = who, changed_at = now()
          WHERE i.key = k OR (i.parent_key = k AND NOT i.deleted);
      END IF;
    ELSE
      RAISE EXCEPTION 'unknown change %', c->>'op';
    END IF;
    INSERT INTO deskfleet.applied (change_id, key, version) VALUES ((c->>'id')::uuid, k, v);
    status := 'applied'; version := v; RETURN NEXT;
  END LOOP;
END $fn$;

GRANT deskfleet_read TO deskfleet_write;
-- Nobody but the function's role changes the tables (the first version let
-- the write role do so directly).
REVOKE ALL ON deskfleet.meta, deskfleet.items, deskfleet.applied, deskfleet.version_lock FROM PUBLIC;
REVOKE ALL ON deskfleet.meta, deskfleet.items, deskfleet.applied, deskfleet.version_lock
  FROM deskfleet_read, deskfleet_write;
REVOKE ALL ON SEQUENCE deskfleet.version_seq FROM PUBLIC, deskfleet_read, deskfleet_write;
REVOKE ALL ON SCHEMA deskfleet FROM PUBLIC;
GRANT USAGE ON SCHEMA deskfleet TO deskfleet_read, deskfleet_apply;
-- The new owner of a function needs CREATE on its schema unless a superuser hands it over.
GRANT CREATE ON SCHEMA deskfleet TO deskfleet_apply;
GRANT SELECT ON deskfleet.meta, deskfleet.items TO deskfleet_read;
GRANT SELECT, INSERT, UPDATE ON deskfleet.items TO deskfleet_apply;
GRANT SELECT, INSERT ON deskfleet.applied TO deskfleet_apply;
GRANT SELECT, UPDATE ON deskfleet.version_lock TO deskfleet_apply;
GRANT USAGE, UPDATE ON SEQUENCE deskfleet.version_seq TO deskfleet_apply;
ALTER FUNCTION deskfleet.apply_changes(jsonb) OWNER TO deskfleet_apply;
REVOKE ALL ON FUNCTION deskfleet.apply_changes(jsonb) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION deskfleet.apply_changes(jsonb) TO deskfleet_write;
)SQL";

// The time as milliseconds only where it is a time: 'infinity' has no epoch,
// and a read that fails on one row would fail every pull.
const char ROW_COLUMNS[] = "key, parent_key, position, kind, members::text, version, data_version, place_version, "
                           "deleted, changed_by, "
                           "CASE WHEN isfinite(changed_at) THEN (extract(epoch FROM changed_at) * 1000)::bigint END";

// The first pull (since 0) builds a full copy, so it has no use for tombstones. A later pull must
// include them, or a client would never learn of a delete. Passing the highest version already
// seen returns only newer rows, in order.
const QByteArray PULL_SQL = QByteArray("SELECT ") + ROW_COLUMNS +
                            " FROM deskfleet.items WHERE version > $1::bigint AND ($1::bigint > 0 OR NOT deleted) ORDER BY version";
// The keys travel as one JSON array parameter, so any number of keys needs a single placeholder.
// Deleted rows are returned as well; a key with no row gives nothing.
const QByteArray ROWS_SQL = QByteArray("SELECT ") + ROW_COLUMNS +
                            " FROM deskfleet.items WHERE key IN (SELECT jsonb_array_elements_text($1::jsonb))";
// change_id is cast to text so ReadResults can read it like any other text column; the column
// order is the one ReadResults expects.
const char PUSH_SQL[] = "SELECT change_id::text, status, version FROM deskfleet.apply_changes($1::jsonb)";
// Catalogs only: they answer whatever the login may read.
const char HAS_SCHEMA_SQL[] = "EXISTS (SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
                              "WHERE n.nspname = 'deskfleet' AND c.relname = 'meta')";
// The subquery is NULL when the role does not exist at all, and coalesce turns that into false
// instead of a NULL column. USAGE also counts the read role held through the write role, which the
// schema grants to it.
const char HAS_ROLE_SQL[] = "coalesce((SELECT pg_has_role(oid, 'USAGE') FROM pg_catalog.pg_roles WHERE rolname = 'deskfleet_read'), false)";
const char CAN_WRITE_SQL[] = "has_function_privilege('deskfleet.apply_changes(jsonb)', 'EXECUTE')";
// Two statements in one string, so they come back as two results: LISTEN on the same channel the
// trigger notifies on, then the schema check and the role check.
const QByteArray SETUP_SQL = QByteArray("LISTEN ") + TEAM_NOTIFY_CHANNEL + "; SELECT " + HAS_SCHEMA_SQL + ", " + HAS_ROLE_SQL;
// One round trip for the meta rows, which ReadMeta reads from the first result, then the write
// right and the highest item version.
const QByteArray SESSION_SQL = QByteArray("SELECT name, value FROM deskfleet.meta; SELECT ") + CAN_WRITE_SQL +
                               ", (SELECT coalesce(max(version), 0) FROM deskfleet.items)";

// A NULL column arrives from libpq as an empty string, so Text gives an empty QString for it.
QString Text(const PGresult *r, int row, int col) { return QString::fromUtf8(PQgetvalue(r, row, col)); }
// An empty or non-numeric value parses as 0, so a NULL number reads as 0.
int64_t Int(const PGresult *r, int row, int col) { return QByteArray(PQgetvalue(r, row, col)).toLongLong(); }

} // namespace

// Reads the columns by position in ROW_COLUMNS order, all in libpq's text format.
std::vector<TTeamRow> TTeamDb::ReadRows(const PGresult *r) {
  std::vector<TTeamRow> rows;
  const int n = PQntuples(r);
  rows.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    TTeamRow row;
    row.Key = Text(r, i, 0);
    row.Parent = Text(r, i, 1);
    row.Position = QByteArray(PQgetvalue(r, i, 2)).toDouble();
    row.Kind = int(Int(r, i, 3));
    // The length is passed so the members JSON text is taken whole, without relying on a
    // terminating zero.
    row.Members = QByteArray(PQgetvalue(r, i, 4), PQgetlength(r, i, 4));
    row.Version = Int(r, i, 5);
    row.DataVersion = Int(r, i, 6);
    row.PlaceVersion = Int(r, i, 7);
    // A boolean in text format is "t" or "f".
    row.Deleted = PQgetvalue(r, i, 8)[0] == 't';
    row.ChangedBy = Text(r, i, 9);
    // When changed_at is not finite the CASE gives NULL, so ChangedAt ends up 0.
    row.ChangedAt = Int(r, i, 10);
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// Wraps a role name in double quotes so the GRANT example Init prints names it as an identifier.
QString Quoted(const QString &role) { return QLatin1Char('"') + role + QLatin1Char('"'); }

} // namespace

TTeamDb::TTeamDb() = default;
// Closing here ensures the connection is finished exactly once, whichever path ends the object.
TTeamDb::~TTeamDb() { Close(); }

bool TTeamDb::IsConnected() const { return FConn && PQstatus(FConn) == CONNECTION_OK; }

// FConn is reset so a second Close, or the destructor after Close, does not finish the same
// connection again.
void TTeamDb::Close() {
  if (FConn) PQfinish(FConn);
  FConn = nullptr;
}

QString TTeamDb::ErrorText() const {
  // libpq ends its messages with a newline, which trimmed drops.
  return FConn ? QString::fromUtf8(PQerrorMessage(FConn)).trimmed() : QStringLiteral("not connected");
}

// The checks run in a fixed order. A refused privilege is ReadOnly whatever the connection state.
// Next comes the message text, falling back to the connection's own message. A connection that is
// no longer OK then makes any error Offline. Only on a live connection does an SQLSTATE of class
// 22 or 23 become Content: 23505 (unique violation) is Content, while 57014 (statement timeout)
// falls through to Server.
void TTeamDb::RaiseFor(PGconn *conn, const PGresult *res) {
  const char *state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  if (state && qstrcmp(state, SQLSTATE_INSUFFICIENT_PRIVILEGE) == 0) throw ETeamError(ETeamError::ReadOnly, TEAM_READ_ONLY_TEXT);
  QString text = res && PQresultErrorMessage(res)[0] ? QString::fromUtf8(PQresultErrorMessage(res)).trimmed() : QString();
  if (text.isEmpty()) text = conn ? QString::fromUtf8(PQerrorMessage(conn)).trimmed() : QStringLiteral("not connected");
  if (!conn || PQstatus(conn) != CONNECTION_OK) throw ETeamError(ETeamError::Offline, text);
  // Data exceptions and broken constraints: the request's content, not the server, is at fault.
  if (state && (qstrncmp(state, "22", 2) == 0 || qstrncmp(state, "23", 2) == 0)) throw ETeamError(ETeamError::Content, text);
  throw ETeamError(ETeamError::Server, text);
}

void TTeamDb::Raise(const PGresult *res) { RaiseFor(FConn, res); }

// PQconnectdbParams reads keywords up to a null pointer, hence the closing nullptr. The pointers
// point into Keys, so they are valid only while the params object lives.
std::vector<const char *> TTeamConnParams::KeyPtrs() const {
  std::vector<const char *> p;
  for (const QByteArray &k : Keys) p.push_back(k.constData());
  p.push_back(nullptr);
  return p;
}

std::vector<const char *> TTeamConnParams::ValuePtrs() const {
  std::vector<const char *> p;
  // libpq ignores a keyword whose value is null, so a key the user already set keeps the value
  // from the user's own string.
  for (const QByteArray &v : Values) p.push_back(v.isEmpty() ? nullptr : v.constData());
  p.push_back(nullptr);
  return p;
}

// Builds the keyword list handed to PQconnectdbParams. A string libpq cannot parse raises Server
// with libpq's reason.
TTeamConnParams TTeamDb::ConnParams(const QString &connStr) {
  const QByteArray conninfo = connStr.toUtf8();
  char *err = nullptr;
  PQconninfoOption *opts = PQconninfoParse(conninfo.constData(), &err);
  if (!opts) {
    const QString reason = err ? QString::fromUtf8(err).trimmed() : QStringLiteral("not a connection string");
    PQfreemem(err);
    throw ETeamError(ETeamError::Server, reason);
  }
  QHash<QByteArray, QByteArray> given;
  for (PQconninfoOption *o = opts; o->keyword; ++o)
    if (o->val && *o->val) given.insert(o->keyword, o->val);
  PQconninfoFree(opts);
  TTeamConnParams p;
  // The user's string first (expanded), then what it leaves out: a later
  // value would win over the user's.
  p.Keys.push_back("dbname");
  // With expand_dbname set, libpq parses this first dbname entry as a whole connection string or
  // URI. The entries after it override it wherever their value is not null.
  p.Values.push_back(conninfo);
  auto add = [&](const char *key, const QByteArray &value) {
    p.Keys.push_back(key);
    // For example, "host=h connect_timeout=10" leaves connect_timeout empty here, so the user's 10
    // stands.
    p.Values.push_back(given.contains(key) ? QByteArray() : value);
  };
  add("connect_timeout", "5");
  add("application_name", "deskfleet");
  add("client_encoding", "UTF8");
  add("keepalives", "1");
  add("keepalives_idle", QByteArray::number(TEAM_KEEPALIVE_IDLE_S));
  add("keepalives_interval", QByteArray::number(TEAM_KEEPALIVE_INTERVAL_S));
  add("keepalives_count", QByteArray::number(TEAM_KEEPALIVE_COUNT));
  add("tcp_user_timeout", QByteArray::number(TEAM_TCP_USER_TIMEOUT_MS));
  // The session's limits go first in the options: the user's own come after and win.
  p.Keys.push_back("options");
  // Because this entry is never null, it replaces the user's own options. The user's options are
  // therefore appended after the limits, where a repeated -c setting wins.
  p.Values.push_back("-c statement_timeout=" + QByteArray::number(TEAM_STATEMENT_TIMEOUT_MS) + " -c lock_timeout=" +
                     QByteArray::number(TEAM_LOCK_TIMEOUT_MS) + (given.contains("options") ? " " + given.value("options") : QByteArray()));
  // A value that is not a number reads as 0. Worked values: none given gives 5, 1 gives 2, 0 or
  // less gives 0.
  const int timeout = given.value("connect_timeout", "5").toInt();
  // libpq takes anything below 2 seconds as 2.
  p.ConnectTimeoutS = timeout <= 0 ? 0 : std::max(timeout, 2);
  return p;
}

// Only the program's own version passes. For example, 1 against 2 asks for an upgrade, 3 against 2
// asks for a newer program, and 0 means no team.
void TTeamDb::CheckSchemaVersion(int v) {
  if (v == 0) throw ETeamError(ETeamError::Schema, QStringLiteral("the database holds no team: run deskfleet-db team init first"));
  if (v > TEAM_SCHEMA_VERSION)
    throw ETeamError(ETeamError::Schema, QStringLiteral("the team's schema has version %1, newer than this program's %2; "
                                                        "update the program").arg(v).arg(TEAM_SCHEMA_VERSION));
  if (v < TEAM_SCHEMA_VERSION)
    throw ETeamError(ETeamError::Schema, QStringLiteral("the team's schema has version %1, older than this program's %2; "
                                                        "run deskfleet-db team init to upgrade it").arg(v).arg(TEAM_SCHEMA_VERSION));
}

// Any earlier connection is closed first. A failed connect leaves FConn null and raises Offline.
void TTeamDb::Connect(const QString &connStr, bool checkSchema) {
  Close();
  const TTeamConnParams params = ConnParams(connStr);
  const auto keys = params.KeyPtrs();
  const auto vals = params.ValuePtrs();
  // The final 1 is expand_dbname, which lets the user's string sit in the first dbname entry.
  FConn = PQconnectdbParams(keys.data(), vals.data(), 1);
  if (PQstatus(FConn) != CONNECTION_OK) {
    // The message is read before Close, because after Close ErrorText can only say "not
    // connected".
    const QString text = ErrorText();
    Close();
    throw ETeamError(ETeamError::Offline, text);
  }
  // The server's notices (an object that already exists, ...) are no news to the user.
  PQsetNoticeProcessor(FConn, [](void *, const char *) {}, nullptr);
  if (!checkSchema) return;
  // The role first: without one, the schema cannot even be read.
  TResult has(PQexec(FConn, (QByteArray("SELECT ") + HAS_SCHEMA_SQL + ", " + HAS_ROLE_SQL).constData()));
  if (PQresultStatus(has.get()) != PGRES_TUPLES_OK) Raise(has.get());
  // A schema that is present while the login holds no team role gets its own message. Without the
  // schema, SchemaVersion returns 0 and CheckSchemaVersion reports that no team exists.
  if (PQgetvalue(has.get(), 0, 0)[0] == 't' && PQgetvalue(has.get(), 0, 1)[0] != 't')
    throw ETeamError(ETeamError::Server, TEAM_NO_ROLE_TEXT);
  CheckSchemaVersion(SchemaVersion());
}

// The catalog check comes first, because reading meta on a database without the schema would be an
// error, not 0.
int TTeamDb::SchemaVersion() {
  TResult has(PQexec(FConn, (QByteArray("SELECT ") + HAS_SCHEMA_SQL).constData()));
  if (PQresultStatus(has.get()) != PGRES_TUPLES_OK) Raise(has.get());
  if (PQgetvalue(has.get(), 0, 0)[0] != 't') return 0;
  // With no schema_version row, max is NULL and coalesce gives '0'.
  TResult r(PQexec(FConn, "SELECT coalesce(max(value), '0') FROM deskfleet.meta WHERE name = 'schema_version'"));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) Raise(r.get());
  return int(Int(r.get(), 0, 0));
}

// Answers from the catalogs, so it works even for a login that cannot read the team's tables.
bool TTeamDb::HasTeamRole() {
  TResult r(PQexec(FConn, (QByteArray("SELECT ") + HAS_ROLE_SQL).constData()));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) Raise(r.get());
  return PQgetvalue(r.get(), 0, 0)[0] == 't';
}

QString TTeamDb::Init(const TTeamMeta &meta) {
  // Both statements go in one PQexec, so the status is the SELECT's. The advisory lock lasts until
  // COMMIT or ROLLBACK, which makes concurrent inits run one after another.
  TResult begin(PQexec(FConn, "BEGIN; SELECT pg_advisory_xact_lock(hashtext('deskfleet.init'))"));
  if (PQresultStatus(begin.get()) != PGRES_TUPLES_OK) Raise(begin.get());
  // The temporary TResult clears the ROLLBACK result at once; its status is not checked.
  auto rollback = [this] { TResult(PQexec(FConn, "ROLLBACK")); };
  const QString grants =
      QStringLiteral("Grant the roles to the team's logins, for instance:\n"
                     "  GRANT %1 TO alice;   -- may change the shared items\n"
                     "  GRANT %2 TO bob;     -- may only read them\n")
          .arg(Quoted(TEAM_WRITE_ROLE), Quoted(TEAM_READ_ROLE));
  int existing = 0;
  // Whatever fails before the commit leaves the database as it was.
  try {
    // Read inside the locked transaction, so a concurrent init's commit is already visible here.
    existing = SchemaVersion();
    if (existing > TEAM_SCHEMA_VERSION)
      throw ETeamError(ETeamError::Schema, QStringLiteral("the database holds a team schema of version %1, newer than "
                                                          "this program's %2; nothing was changed").arg(existing).arg(TEAM_SCHEMA_VERSION));
    // Nothing needs changing, so the transaction is rolled back, the lock is released, and the
    // given meta goes unused.
    if (existing == TEAM_SCHEMA_VERSION) {
      rollback();
      return QStringLiteral("the team schema (version %1) is already there; nothing was changed\n").arg(existing) + grants;
    }
    // Two inits at once: the second waits for the first's commit above, then
    // finds its work done.
    TResult schema(PQexec(FConn, SCHEMA_SQL));
    // For a multi-statement string PQexec returns the last result, or the first error; the error
    // leaves the transaction aborted until the catch rolls it back.
    if (PQresultStatus(schema.get()) != PGRES_COMMAND_OK) Raise(schema.get());
    const QByteArray version = QByteArray::number(TEAM_SCHEMA_VERSION);
    // The salt is stored as hex and the check as base64. ReadMeta decodes exactly these encodings,
    // so the two must change together.
    if (existing == 0) {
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
    } else {
      // An older schema: the items, the key and what was applied stay as they are.
      const char *params[] = {version.constData()};
      // Only the version row is rewritten; the existing key parameters and team_id stay.
      TResult m(PQexecParams(FConn, "UPDATE deskfleet.meta SET value = $1 WHERE name = 'schema_version'", 1, nullptr, params,
                             nullptr, nullptr, 0));
      if (PQresultStatus(m.get()) != PGRES_COMMAND_OK) Raise(m.get());
    }
  } catch (...) {
    // Rolls back before rethrowing, so the error leaves no half-built schema and no held lock.
    rollback();
    throw;
  }
  TResult commit(PQexec(FConn, "COMMIT"));
  if (PQresultStatus(commit.get()) != PGRES_COMMAND_OK) Raise(commit.get());
  // existing is 0 for a new schema and the older version number for an upgrade; it picks the
  // message.
  const QString what = existing == 0
                           ? QStringLiteral("created the team schema (version %1)").arg(TEAM_SCHEMA_VERSION)
                           : QStringLiteral("upgraded the team schema from version %1 to %2").arg(existing).arg(TEAM_SCHEMA_VERSION);
  return what + QStringLiteral(" with the roles %1 and %2\n").arg(TEAM_READ_ROLE, TEAM_WRITE_ROLE) + grants;
}

// Unknown names, such as the kdf row, are skipped. A missing name keeps the field's default, so
// SchemaVersion stays 0 without its row.
TTeamMeta TTeamDb::ReadMeta(const PGresult *r) {
  TTeamMeta m;
  for (int i = 0; i < PQntuples(r); ++i) {
    const QByteArray name = PQgetvalue(r, i, 0);
    const QByteArray value = PQgetvalue(r, i, 1);
    if (name == "schema_version") m.SchemaVersion = value.toInt();
    else if (name == "kdf_opslimit") m.OpsLimit = value.toULongLong();
    else if (name == "kdf_memlimit") m.MemLimit = value.toULongLong();
    else if (name == "kdf_salt") m.Salt = QByteArray::fromHex(value);
    else if (name == "key_check") m.Check = QByteArray::fromBase64(value);
    else if (name == "team_id") m.TeamId = QString::fromUtf8(value);
  }
  return m;
}

TTeamMeta TTeamDb::Meta() {
  TResult r(PQexec(FConn, "SELECT name, value FROM deskfleet.meta"));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) Raise(r.get());
  return ReadMeta(r.get());
}

// Deleted rows count too, since a delete also takes a new version. An empty table gives 0.
int64_t TTeamDb::ServerVersion() {
  TResult r(PQexec(FConn, "SELECT coalesce(max(version), 0) FROM deskfleet.items"));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) Raise(r.get());
  return Int(r.get(), 0, 0);
}

QString TTeamDb::User() {
  // current_user follows SET ROLE; the author apply_changes records is session_user, the login.
  TResult r(PQexec(FConn, "SELECT current_user"));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) Raise(r.get());
  return Text(r.get(), 0, 0);
}

bool TTeamDb::CanWrite() {
  TResult r(PQexec(FConn, (QByteArray("SELECT ") + CAN_WRITE_SQL).constData()));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) Raise(r.get());
  return PQgetvalue(r.get(), 0, 0)[0] == 't';
}

// Each returns a pointer into a namespace-level constant, so it is valid for the program's whole
// run.
const char *TTeamDb::PullSql() { return PULL_SQL.constData(); }
const char *TTeamDb::RowsSql() { return ROWS_SQL.constData(); }
const char *TTeamDb::PushSql() { return PUSH_SQL; }
const char *TTeamDb::SetupSql() { return SETUP_SQL.constData(); }
const char *TTeamDb::SessionSql() { return SESSION_SQL.constData(); }

QByteArray TTeamDb::RowsParam(const QStringList &keys) {
  // For example, keys a and b become ["a","b"], with JSON escaping applied to each key.
  return QJsonDocument(QJsonArray::fromStringList(keys)).toJson(QJsonDocument::Compact);
}

// Two changes give "[{...},{...}]" and none give "[]". Any size above 1 means an element already
// follows the bracket.
QByteArray TTeamDb::PushParam(const std::vector<TTeamChange> &changes) {
  QByteArray list = "[";
  for (const TTeamChange &c : changes) {
    if (list.size() > 1) list += ',';
    list += c.ToJson();
  }
  list += ']';
  return list;
}

// Any status other than "applied" counts as a conflict. apply_changes returns one row per change
// in input order, which lets Push pair results with changes by index.
std::vector<TTeamResult> TTeamDb::ReadResults(const PGresult *r) {
  std::vector<TTeamResult> results;
  for (int i = 0; i < PQntuples(r); ++i) {
    TTeamResult res;
    res.Id = Text(r, i, 0);
    res.Status = qstrcmp(PQgetvalue(r, i, 1), "applied") == 0 ? TTeamResult::Applied : TTeamResult::Conflict;
    res.Version = Int(r, i, 2);
    results.push_back(res);
  }
  return results;
}

// For example, "42 abc" gives version 42 and key "abc". A payload with no space, one starting with
// a space, or one whose version is not a positive number is rejected. The key is everything after
// the first space, spaces included.
bool TTeamDb::ParseNotification(const QByteArray &payload, int64_t *version, QString *key) {
  const qsizetype space = payload.indexOf(' ');
  if (space <= 0) return false;
  bool ok = false;
  *version = payload.left(space).toLongLong(&ok);
  *key = QString::fromUtf8(payload.mid(space + 1));
  return ok && *version > 0 && !key->isEmpty();
}

// The version goes as decimal text, since all parameters are sent in text format.
std::vector<TTeamRow> TTeamDb::Pull(int64_t since) {
  const QByteArray s = QByteArray::number(qint64(since));
  const char *params[] = {s.constData()};
  TResult r(PQexecParams(FConn, PullSql(), 1, nullptr, params, nullptr, nullptr, 0));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) Raise(r.get());
  return ReadRows(r.get());
}

std::vector<TTeamRow> TTeamDb::Rows(const QStringList &keys) {
  const QByteArray list = RowsParam(keys);
  const char *params[] = {list.constData()};
  TResult r(PQexecParams(FConn, RowsSql(), 1, nullptr, params, nullptr, nullptr, 0));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) Raise(r.get());
  return ReadRows(r.get());
}

// An empty list returns without a round trip. The single statement runs in its own transaction, so
// either every change is recorded or, on error, none is.
std::vector<TTeamResult> TTeamDb::Push(const std::vector<TTeamChange> &changes) {
  if (changes.empty()) return {};
  const QByteArray list = PushParam(changes);
  const char *params[] = {list.constData()};
  TResult r(PQexecParams(FConn, PushSql(), 1, nullptr, params, nullptr, nullptr, 0));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) Raise(r.get());
  std::vector<TTeamResult> results = ReadResults(r.get());
  QStringList conflicted;
  // Index pairing holds because apply_changes returns exactly one row per change, in order. A
  // delete of an absent or already deleted item is also applied, with version 0.
  for (size_t i = 0; i < results.size() && i < changes.size(); ++i)
    if (results[i].Status == TTeamResult::Conflict) conflicted << changes[i].Key;
  if (!conflicted.isEmpty()) {
    // Read by a separate statement after the push. A conflicted key with no row, such as a put
    // with a non-zero base on an absent item, leaves Theirs empty.
    const std::vector<TTeamRow> theirs = Rows(conflicted);
    for (size_t i = 0; i < results.size() && i < changes.size(); ++i) {
      if (results[i].Status != TTeamResult::Conflict) continue;
      for (const TTeamRow &row : theirs)
        if (row.Key == changes[i].Key) results[i].Theirs = row;
    }
  }
  return results;
}

// Notifications arrive only after this. A reconnect starts a new session that must LISTEN again.
void TTeamDb::Listen() {
  TResult r(PQexec(FConn, (QByteArray("LISTEN ") + TEAM_NOTIFY_CHANNEL).constData()));
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) Raise(r.get());
}

int TTeamDb::Socket() const { return FConn ? PQsocket(FConn) : -1; }

// PQconsumeInput reads only what the socket already holds, without blocking. PQnotifies then
// drains the queued notifications one at a time.
QStringList TTeamDb::TakeNotifications() {
  if (!FConn) throw ETeamError(ETeamError::Offline, QStringLiteral("not connected"));
  if (!PQconsumeInput(FConn) || PQstatus(FConn) != CONNECTION_OK) throw ETeamError(ETeamError::Offline, ErrorText());
  QStringList keys;
  QSet<QString> seen;
  while (PGnotify *n = PQnotifies(FConn)) {
    int64_t version = 0;
    QString key;
    // The version is parsed only to validate the payload; each key is kept once per call, in
    // first-seen order. A malformed payload is dropped but still freed.
    if (TTeamDb::ParseNotification(n->extra, &version, &key) && !seen.contains(key)) {
      seen.insert(key);
      keys << key;
    }
    PQfreemem(n);
  }
  return keys;
}
