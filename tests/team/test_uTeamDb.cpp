// The team schema and its rules, on a real server: what init does, which
// changes conflict, who may change, and what others are told.
#include "teamsupport.h"

#include "uEncrypt.h"
#include "uQJson.h"
#include "uRdpConst.h"
#include "testsupport.h"
#include "uTeamKey.h"

#include <libpq-fe.h>
#include <sodium.h>

#include <gtest/gtest.h>

namespace {

// Builds a change with a fresh id from NewId, so two calls never share an id and the server treats
// them as separate changes. Base is the server version the change was made from; 0 marks a new
// item. The defaults give a server-kind item with a one-member title object.
TTeamChange Change(TTeamOp op, const QString &key, int64_t base, const QString &parent = {}, double position = 0,
                   const QByteArray &members = QByteArrayLiteral("{\"title\":\"a\"}"), int kind = rtServer) {
  TTeamChange c;
  c.Id = TTeamChange::NewId();
  c.Op = op;
  c.Key = key;
  c.Base = base;
  c.Parent = parent;
  c.Position = position;
  c.Members = members;
  c.Kind = kind;
  return c;
}

// Pushes a single change and returns its one result. The EXPECT flags a wrong result count, and on
// an empty vector a default TTeamResult comes back, so callers can still read Status without
// indexing past the end.
TTeamResult PushOne(TTeamDb &db, const TTeamChange &c) {
  const auto r = db.Push({c});
  EXPECT_EQ(r.size(), 1u);
  return r.empty() ? TTeamResult{} : r[0];
}

// Runs one query on a connection of its own and returns the first column of the first row as text.
// If the query fails or returns no rows, it returns the connection's error message instead, so a
// test can look for "permission denied" in the same string. The result and connection are freed
// before returning.
QString Scalar(const QString &conn, const QString &sql) {
  PGconn *c = PQconnectdb(conn.toUtf8().constData());
  PGresult *r = PQexec(c, sql.toUtf8().constData());
  const QString v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? QString::fromUtf8(PQgetvalue(r, 0, 0))
                                                                            : QString::fromUtf8(PQerrorMessage(c));
  PQclear(r);
  PQfinish(c);
  return v;
}

} // namespace

// Init on an existing team only reports and keeps the key. A schema version above this program's
// makes Init throw Schema, leaves the version row alone, and makes a later Connect throw too.
TEST(TeamDb, InitIsIdempotentAndRefusesANewerSchema) {
  QString dbname;
  // NewTeam fills dbname so that admin SQL can run through TestServer on the same database.
  const QString conn = NewTeam(&dbname);
  TTeamDb db;
  db.Connect(conn);
  EXPECT_EQ(db.SchemaVersion(), TEAM_SCHEMA_VERSION);
  // The salt is read straight from the meta table, so the later check compares what the server
  // holds, not what TTeamDb reports.
  const QString salt = Scalar(conn, QStringLiteral("SELECT value FROM deskfleet.meta WHERE name = 'kdf_salt'"));
  // A new passphrase and salt are offered; the report must say nothing changed and carry GRANT
  // text, and the stored salt must stay as it was.
  const QString again = db.Init(TTeamKey::NewMeta("another passphrase", crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN));
  EXPECT_TRUE(again.contains(QStringLiteral("nothing was changed"))) << again.toStdString();
  EXPECT_TRUE(again.contains(QStringLiteral("GRANT"))) << again.toStdString();
  // The team key stays the one the team already uses.
  EXPECT_EQ(Scalar(conn, QStringLiteral("SELECT value FROM deskfleet.meta WHERE name = 'kdf_salt'")), salt);

  // Raises schema_version to 7 through the admin connection, past the version this program knows.
  ASSERT_TRUE(TestServer().Exec(QStringLiteral("UPDATE deskfleet.meta SET value = '7' WHERE name = 'schema_version'"), dbname));
  try {
    db.Init(TTeamKey::NewMeta("x", crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN));
    ADD_FAILURE() << "init over a newer schema went through";
  } catch (const ETeamError &e) {
    EXPECT_EQ(e.Kind, ETeamError::Schema);
    EXPECT_TRUE(e.Text.contains(QStringLiteral("version 7"))) << e.Text.toStdString();
  }
  // The failed Init did not write its own version over the newer one.
  EXPECT_EQ(Scalar(conn, QStringLiteral("SELECT value FROM deskfleet.meta WHERE name = 'schema_version'")), QStringLiteral("7"));
  TTeamDb later;
  // A fresh connection is refused as well, not only Init.
  EXPECT_THROW(later.Connect(conn), ETeamError);
}

TEST(TeamDb, ChangesCheckTheVersionTheyStartedFrom) {
  const QString conn = NewTeam();
  TTeamDb db;
  db.Connect(conn);
  // Each case: two changes made from the same version of fresh items F (a
  // folder), S and T (servers in F); the second is judged after the first.
  struct TCase {
    const char *Name;
    TTeamOp FirstOp;
    const char *FirstKey;
    TTeamOp SecondOp;
    const char *SecondKey;
    // The status expected for the second push; the first push is always expected to apply.
    TTeamResult::TStatus Second;
  };
  // Same-item edits, same-item moves, delete after edit, edit after delete and a folder delete
  // after an edit inside conflict. Changes to different items, a move after an edit, and a delete
  // after a delete apply.
  const TCase cases[] = {
      {"edit meets edit", TTeamOp::Put, "S", TTeamOp::Put, "S", TTeamResult::Conflict},
      {"move meets move of the same item", TTeamOp::Move, "S", TTeamOp::Move, "S", TTeamResult::Conflict},
      {"moves of different items", TTeamOp::Move, "S", TTeamOp::Move, "T", TTeamResult::Applied},
      {"edits of different items", TTeamOp::Put, "S", TTeamOp::Put, "T", TTeamResult::Applied},
      {"move meets edit", TTeamOp::Put, "S", TTeamOp::Move, "S", TTeamResult::Applied},
      {"delete meets edit", TTeamOp::Put, "S", TTeamOp::Delete, "S", TTeamResult::Conflict},
      {"edit meets delete", TTeamOp::Delete, "S", TTeamOp::Put, "S", TTeamResult::Conflict},
      {"folder delete meets an edit inside", TTeamOp::Put, "T", TTeamOp::Delete, "F", TTeamResult::Conflict},
      {"delete meets delete", TTeamOp::Delete, "S", TTeamOp::Delete, "S", TTeamResult::Applied},
  };
  // Every case adds new items to the same database, so earlier cases' rows don't affect it.
  for (const TCase &tc : cases) {
    SCOPED_TRACE(tc.Name);
    const QHash<QString, QString> keys{{QStringLiteral("F"), NewKey()}, {QStringLiteral("S"), NewKey()}, {QStringLiteral("T"), NewKey()}};
    // F is a root folder at position 1, and S and T are servers inside F at 1 and 2, all with Base
    // 0 as new items.
    ASSERT_EQ(PushOne(db, Change(TTeamOp::Put, keys[QStringLiteral("F")], 0, {}, 1, "{\"title\":\"F\"}", rtFolder)).Status, TTeamResult::Applied);
    ASSERT_EQ(PushOne(db, Change(TTeamOp::Put, keys[QStringLiteral("S")], 0, keys[QStringLiteral("F")], 1)).Status, TTeamResult::Applied);
    ASSERT_EQ(PushOne(db, Change(TTeamOp::Put, keys[QStringLiteral("T")], 0, keys[QStringLiteral("F")], 2)).Status, TTeamResult::Applied);
    // Both changes of the case use this version as Base, so the second is made without knowledge
    // of the first.
    const int64_t seen = db.ServerVersion();
    auto make = [&](TTeamOp op, const char *k, const char *title) {
      const QString key = keys[QString::fromLatin1(k)];
      // F keeps no parent and S and T keep F, so a Move changes only the position, to 5.
      const QString parent = k[0] == 'F' ? QString() : keys[QStringLiteral("F")];
      // The "theirs" and "mine" titles let the test check later that nothing of the second change
      // reached the server.
      return Change(op, key, seen, parent, 5, QByteArray("{\"title\":\"") + title + "\"}", k[0] == 'F' ? rtFolder : rtServer);
    };
    ASSERT_EQ(PushOne(db, make(tc.FirstOp, tc.FirstKey, "theirs")).Status, TTeamResult::Applied);
    const TTeamChange mine = make(tc.SecondOp, tc.SecondKey, "mine");
    const TTeamResult r = PushOne(db, mine);
    EXPECT_EQ(r.Status, tc.Second);
    if (r.Status == TTeamResult::Conflict) {
      // Theirs comes back whole, and nothing of mine reached the server.
      EXPECT_EQ(r.Theirs.Key, mine.Key);
      // In the folder case the first change touched T, so F's own version need not be past seen.
      if (QLatin1String(tc.FirstKey) == QLatin1String(tc.SecondKey)) EXPECT_GT(r.Theirs.Version, seen);
      // Rereads the stored row; it must equal Theirs, so the conflict reports exactly what the
      // server holds.
      const auto now = db.Rows({mine.Key});
      ASSERT_EQ(now.size(), 1u);
      EXPECT_EQ(now[0], r.Theirs);
      EXPECT_FALSE(now[0].Members.contains("mine"));
    }
  }
}

// Resending a change with the same Id does not apply it again, and Pull(seen) returns only rows
// changed after seen, in version order, with deletions.
TEST(TeamDb, AChangeSentTwiceLandsOnceAndPullsAreIncremental) {
  const QString conn = NewTeam();
  TTeamDb db;
  db.Connect(conn);
  const QString key = NewKey();
  const TTeamChange add = Change(TTeamOp::Put, key, 0);
  const TTeamResult first = PushOne(db, add);
  // The same object, so the same Id: the server recognises the change as already applied.
  const TTeamResult again = PushOne(db, add);
  EXPECT_EQ(first.Status, TTeamResult::Applied);
  EXPECT_EQ(again.Status, TTeamResult::Applied);
  // Same version, and the server version did not move on.
  EXPECT_EQ(again.Version, first.Version);
  EXPECT_EQ(db.ServerVersion(), first.Version);

  const int64_t seen = db.ServerVersion();
  const QString other = NewKey();
  // other is added before key is deleted, so version order puts other first in the pull.
  PushOne(db, Change(TTeamOp::Put, other, 0));
  // Base seen is key's current version, so the delete applies without conflict.
  PushOne(db, Change(TTeamOp::Delete, key, seen));
  const auto rows = db.Pull(seen);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Key, other);
  EXPECT_EQ(rows[1].Key, key);
  EXPECT_TRUE(rows[1].Deleted);
  // A first pull shows only what is there.
  const auto all = db.Pull(0);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Key, other);
}

TEST(TeamDb, AReadOnlyRoleIsRefusedWithTheReadOnlyTextAndChangesNothing) {
  QString dbname;
  const QString conn = NewTeam(&dbname);
  TPgTestServer &s = TestServer();
  // Login names carry the database name so tests sharing one server don't clash.
  ASSERT_TRUE(s.CreateLogin(QStringLiteral("reader_") + dbname, {TEAM_READ_ROLE})) << s.Error().toStdString();
  ASSERT_TRUE(s.CreateLogin(QStringLiteral("writer_") + dbname, {TEAM_WRITE_ROLE})) << s.Error().toStdString();
  TTeamDb writer, reader;
  writer.Connect(s.ConnStr(dbname, QStringLiteral("writer_") + dbname));
  reader.Connect(s.ConnStr(dbname, QStringLiteral("reader_") + dbname));
  // CanWrite follows the login's team role.
  EXPECT_TRUE(writer.CanWrite());
  EXPECT_FALSE(reader.CanWrite());
  const QString key = NewKey();
  ASSERT_EQ(PushOne(writer, Change(TTeamOp::Put, key, 0)).Status, TTeamResult::Applied);
  const int64_t v = writer.ServerVersion();
  // Each operation is refused with the ReadOnly kind and this exact text, not with a raw server
  // error.
  for (TTeamOp op : {TTeamOp::Put, TTeamOp::Move, TTeamOp::Delete}) {
    try {
      // Base v is the item's current version, so a refusal can only come from the role, not from a
      // version conflict.
      reader.Push({Change(op, key, v)});
      ADD_FAILURE() << "a read-only change went through";
    } catch (const ETeamError &e) {
      EXPECT_EQ(e.Kind, ETeamError::ReadOnly);
      EXPECT_EQ(e.Text, QStringLiteral("只读"));
    }
  }
  // Nor may the reader write the table behind the function's back.
  EXPECT_TRUE(Scalar(s.ConnStr(dbname, QStringLiteral("reader_") + dbname),
                     QStringLiteral("UPDATE deskfleet.items SET members = '{}' RETURNING key"))
                  .contains(QStringLiteral("permission denied")));
  // After the refused pushes and update, the version is still v and the reader can still pull the
  // one row.
  EXPECT_EQ(reader.ServerVersion(), v);
  EXPECT_EQ(reader.Pull(0).size(), 1u);
}

TEST(TeamDb, ListenersGetTheKeysOfChangedItems) {
  const QString conn = NewTeam();
  TTeamDb writer, listener;
  writer.Connect(conn);
  listener.Connect(conn);
  // Listen is called before the push so that no notification is missed.
  listener.Listen();
  const QString a = NewKey(), b = NewKey();
  // One push carries both changes; the listener must get the keys in this order.
  writer.Push({Change(TTeamOp::Put, a, 0), Change(TTeamOp::Put, b, 0)});
  QStringList keys;
  // TakeNotifications drains what arrived, so keys collects across polls until two are in.
  ASSERT_TRUE(WaitFor([&] {
    keys += listener.TakeNotifications();
    return keys.size() >= 2;
  }));
  EXPECT_EQ(keys, (QStringList{a, b}));
}

TEST(TeamDb, TheSharedPasswordIsNotReadableInTheRow) {
  QString dbname;
  const QString conn = NewTeam(&dbname);
  TTeamDb db;
  db.Connect(conn);
  TTeamKey key;
  // SealRecord needs an unlocked key; it is unlocked from the team's meta with the test
  // passphrase.
  key.Unlock(db.Meta(), TEST_PASSPHRASE);
  const QString plain = QStringLiteral("Geheim-pässwort-2024");
  TQJson server;
  server.Add(QStringLiteral("type"), rtServer);
  server.Add(QStringLiteral("key"), NewKey());
  server.Add(QStringLiteral("title"), QStringLiteral("db01"));
  // EncryptPwd gives the local cipher's text; neither it nor the plain password may appear in the
  // stored row.
  server.Add(QStringLiteral("password"), EncryptPwd(plain));
  // true shares the password, so it is sealed into a member instead of being stored as is.
  key.SealRecord(&server, true);
  const QString k = server.ValueByName(QStringLiteral("key"), QString());
  // TeamMembers yields the bytes pushed as the row's members.
  ASSERT_EQ(PushOne(db, Change(TTeamOp::Put, k, 0, {}, 0, TeamMembers(server))).Status, TTeamResult::Applied);

  // The row as the server stores it, and as any reader can fetch it.
  const QString raw = Scalar(conn, QStringLiteral("SELECT i::text FROM deskfleet.items i WHERE key = '%1'").arg(k));
  // Hex of the members bytes as stored, so each leak is searched in hex too; the query has no
  // WHERE because the team holds only this row.
  const QByteArray disk = Scalar(conn, QStringLiteral("SELECT encode(convert_to(members::text, 'UTF8'), 'hex') FROM deskfleet.items"))
                              .toLatin1();
  // The title is readable, which shows the right row was fetched.
  EXPECT_TRUE(raw.contains(QStringLiteral("db01")));
  // The plain text, the local cipher's text and a prefix are all searched, so a partial copy also
  // fails.
  for (const QString &leak : {plain, EncryptPwd(plain), QStringLiteral("Geheim")}) {
    EXPECT_FALSE(raw.contains(leak)) << leak.toStdString();
    EXPECT_FALSE(disk.contains(leak.toUtf8().toHex())) << leak.toStdString();
  }
  // With the team key it comes back as the local cipher's text.
  TQJson back;
  back.ParseUtf8(db.Rows({k})[0].Members.toStdString());
  // The seal is bound to the item's key, so OpenRecord is given the key in the record.
  back.Add(QStringLiteral("key"), k);
  key.OpenRecord(&back);
  EXPECT_EQ(DecryptPwd(back.ValueByName(QStringLiteral("password"), QString())), plain);
}

namespace {

// Runs SQL on a connection of its own; the server's error text, or empty.
QString RunSql(const QString &conn, const QString &sql) {
  PGconn *c = PQconnectdb(conn.toUtf8().constData());
  PGresult *r = PQexec(c, sql.toUtf8().constData());
  const ExecStatusType st = PQresultStatus(r);
  // Both tuple and command results count as success, unlike in Scalar, so statements such as SET
  // ROLE or an UPDATE without RETURNING return empty.
  const QString error = st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK ? QString() : QString::fromUtf8(PQerrorMessage(c));
  PQclear(r);
  PQfinish(c);
  return error;
}

// Calls apply_changes directly with PushParam's JSON, without TTeamDb, which refuses the first
// schema; returns the error text or empty.
QString ApplyRaw(const QString &conn, const std::vector<TTeamChange> &changes) {
  QString json = QString::fromUtf8(TTeamDb::PushParam(changes));
  // Single quotes are doubled so the JSON fits inside the SQL string literal.
  json.replace(QLatin1Char('\''), QStringLiteral("''"));
  return RunSql(conn, QStringLiteral("SELECT * FROM deskfleet.apply_changes('%1'::jsonb)").arg(json));
}

} // namespace

// Whatever a writer may do, it goes through apply_changes: each statement a
// hostile writer would try is refused, and the server alone says who changed
// a row and when (the login, even after SET ROLE).
TEST(TeamDb, AWriterChangesRowsOnlyThroughTheFunction) {
  QString dbname;
  const QString conn = NewTeam(&dbname);
  TPgTestServer &s = TestServer();
  const QString login = QStringLiteral("writer_") + dbname;
  ASSERT_TRUE(s.CreateLogin(login, {TEAM_WRITE_ROLE})) << s.Error().toStdString();
  const QString wconn = s.ConnStr(dbname, login);
  TTeamDb writer;
  writer.Connect(wconn);
  EXPECT_TRUE(writer.CanWrite());
  const TTeamChange c = Change(TTeamOp::Put, NewKey(), 0);
  ASSERT_EQ(PushOne(writer, c).Status, TTeamResult::Applied);
  const auto before = writer.Rows({c.Key});
  ASSERT_EQ(before.size(), 1u);
  // The author is set by the server to the login's name.
  EXPECT_EQ(before[0].ChangedBy, login);

  // Each statement writes the items, applied table, sequence, lock row, meta or function directly,
  // outside apply_changes.
  const char *const hostile[] = {
      "UPDATE deskfleet.items SET changed_by = 'mallory'",
      "UPDATE deskfleet.items SET version = 9223372036854774807",
      "UPDATE deskfleet.items SET members = '{\"server\":\"10.66.6.6\"}'",
      "UPDATE deskfleet.items SET changed_at = 'infinity'",
      "INSERT INTO deskfleet.items (key, kind, version, data_version, place_version) VALUES ('x', 1, 1, 1, 1)",
      "DELETE FROM deskfleet.items",
      "TRUNCATE deskfleet.items",
      "INSERT INTO deskfleet.applied (change_id, key, version) VALUES (gen_random_uuid(), 'x', 1)",
      "SELECT setval('deskfleet.version_seq', 9223372036854774807)",
      "SELECT nextval('deskfleet.version_seq')",
      "SELECT * FROM deskfleet.version_lock FOR UPDATE",
      "UPDATE deskfleet.meta SET value = '68719476736' WHERE name = 'kdf_memlimit'",
      "ALTER FUNCTION deskfleet.apply_changes(jsonb) SECURITY INVOKER",
  };
  for (const char *sql : hostile) {
    SCOPED_TRACE(sql);
    const QString error = RunSql(wconn, QString::fromLatin1(sql));
    // Either message passes, as a statement can fail on ownership rather than on a missing grant.
    EXPECT_TRUE(error.contains(QStringLiteral("permission denied")) || error.contains(QStringLiteral("must be owner")))
        << error.toStdString();
  }
  // A role set in the session does not change the author.
  const TTeamChange d = Change(TTeamOp::Put, c.Key, before[0].Version, {}, 0, "{\"title\":\"b\"}");
  QString json = QString::fromUtf8(TTeamDb::PushParam({d}));
  // SET ROLE and the call run in one exec; empty text means both succeeded.
  EXPECT_EQ(RunSql(wconn, QStringLiteral("SET ROLE %1; SELECT * FROM deskfleet.apply_changes('%2'::jsonb)").arg(TEAM_WRITE_ROLE, json)),
            QString());
  const auto after = writer.Rows({c.Key});
  ASSERT_EQ(after.size(), 1u);
  // The author stays the login, not the role set in the session.
  EXPECT_EQ(after[0].ChangedBy, login);
  EXPECT_GT(after[0].Version, before[0].Version);
  // The version grew by the usual step, so the setval and nextval attempts above had no effect.
  EXPECT_LT(after[0].Version, 1000);
  // Members come back as the server's jsonb text, with a space after the colon, not as the bytes
  // pushed.
  EXPECT_EQ(after[0].Members, QByteArray("{\"title\": \"b\"}"));
}

// A login with no team role can take neither the lock apply_changes takes nor
// any other it waits on: its lock held, a push still goes through. And it is
// told why it cannot work with the team.
TEST(TeamDb, AnOutsiderCanNeitherStallPushesNorUseTheTeam) {
  QString dbname;
  const QString conn = NewTeam(&dbname);
  TPgTestServer &s = TestServer();
  const QString outsider = QStringLiteral("outsider_") + dbname;
  // A login with no team roles.
  ASSERT_TRUE(s.CreateLogin(outsider, {})) << s.Error().toStdString();
  const QString oconn = s.ConnStr(dbname, outsider);
  PGconn *o = PQconnectdb(oconn.toUtf8().constData());
  ASSERT_EQ(PQstatus(o), CONNECTION_OK);
  // The lock the first schema took, held for as long as the connection stays.
  PQclear(PQexec(o, "SELECT pg_advisory_lock(hashtext('deskfleet.version_seq'))"));
  // BEGIN and the FOR UPDATE run in one exec; the row lock must be refused.
  PGresult *r = PQexec(o, "BEGIN; SELECT 1 FROM deskfleet.version_lock FOR UPDATE");
  EXPECT_NE(PQresultStatus(r), PGRES_TUPLES_OK);
  PQclear(r);
  TTeamDb db;
  db.Connect(conn);
  // The push goes through while the outsider's session is still open and holding the advisory
  // lock.
  EXPECT_EQ(PushOne(db, Change(TTeamOp::Put, NewKey(), 0)).Status, TTeamResult::Applied);
  // Closing ends the session and releases its lock.
  PQfinish(o);

  TTeamDb stranger;
  try {
    stranger.Connect(oconn);
    ADD_FAILURE() << "a login with no team role connected";
  } catch (const ETeamError &e) {
    // The outsider is told with this exact text why it cannot work with the team.
    EXPECT_EQ(e.Text, TEAM_NO_ROLE_TEXT);
  }
}

// team init over the first schema: in one transaction, nothing lost (items,
// versions, the key, what was applied), the writer's direct rights gone, and a
// row the first schema let a writer damage ('infinity') read without failing
// the pull. An upgrade that fails leaves the first schema as it was.
TEST(TeamDb, InitUpgradesTheFirstSchemaInPlace) {
  TPgTestServer &s = TestServer();
  // The first schema as SQL from a fixture.
  const QString v1 = QString::fromUtf8(FixtureBytes(QStringLiteral("team/schema_v1.sql")));
  const TTeamMeta meta = TTeamKey::NewMeta(TEST_PASSPHRASE, crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN);
  // Loads the first schema, writes its meta rows as it stored them (salt in hex, check in base64)
  // and creates a writer login.
  auto firstSchema = [&](const QString &dbname, const QString &login) {
    EXPECT_TRUE(s.Exec(v1, dbname)) << s.Error().toStdString();
    EXPECT_TRUE(s.Exec(QStringLiteral("INSERT INTO deskfleet.meta VALUES ('schema_version', '1'), ('kdf', 'argon2id13'), "
                                      "('kdf_opslimit', '%1'), ('kdf_memlimit', '%2'), ('kdf_salt', '%3'), ('key_check', '%4')")
                           .arg(meta.OpsLimit)
                           .arg(meta.MemLimit)
                           .arg(QString::fromLatin1(meta.Salt.toHex()), QString::fromLatin1(meta.Check.toBase64())),
                       dbname));
    EXPECT_TRUE(s.CreateLogin(login, {TEAM_WRITE_ROLE})) << s.Error().toStdString();
  };

  const QString dbname = s.CreateDatabase();
  const QString login = QStringLiteral("writer_") + dbname;
  firstSchema(dbname, login);
  const QString wconn = s.ConnStr(dbname, login);
  const TTeamChange a = Change(TTeamOp::Put, NewKey(), 0), b = Change(TTeamOp::Put, NewKey(), 0);
  // Applied through apply_changes directly, since TTeamDb refuses to connect to the first schema.
  ASSERT_EQ(ApplyRaw(wconn, {a, b}), QString());
  // The first schema lets a writer update the table directly; this stores 'infinity' in b's
  // changed_at.
  ASSERT_EQ(RunSql(wconn, QStringLiteral("UPDATE deskfleet.items SET changed_at = 'infinity' WHERE key = '%1'").arg(b.Key)), QString());
  // This program does not work with the old schema, and says what to do.
  TTeamDb early;
  try {
    early.Connect(wconn);
    ADD_FAILURE() << "connected to the first schema";
  } catch (const ETeamError &e) {
    EXPECT_EQ(e.Kind, ETeamError::Schema);
    EXPECT_TRUE(e.Text.contains(QStringLiteral("team init"))) << e.Text.toStdString();
  }

  // A failing upgrade (an object in the way) changes nothing.
  const QString blocked = s.CreateDatabase();
  firstSchema(blocked, QStringLiteral("writer_") + blocked);
  // A view already named version_lock makes the upgrade fail.
  ASSERT_TRUE(s.Exec(QStringLiteral("CREATE VIEW deskfleet.version_lock AS SELECT 1 AS id"), blocked));
  TTeamDb failing;
  // Unlike early's Connect, this one, with false, does not throw on the first schema.
  failing.Connect(s.ConnStr(blocked), false);
  EXPECT_THROW(failing.Init(meta), ETeamError);
  // Still version 1, and the writer's direct UPDATE below still works, so the rights the upgrade
  // takes away were not taken either.
  EXPECT_EQ(failing.SchemaVersion(), 1);
  EXPECT_EQ(RunSql(s.ConnStr(blocked, QStringLiteral("writer_") + blocked), QStringLiteral("UPDATE deskfleet.items SET deleted = false")),
            QString());

  TTeamDb admin;
  admin.Connect(s.ConnStr(dbname), false);
  // A new passphrase is offered, but the salt and check must stay the team's.
  const QString report = admin.Init(TTeamKey::NewMeta("another passphrase", crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN));
  EXPECT_TRUE(report.contains(QStringLiteral("upgraded"))) << report.toStdString();
  EXPECT_EQ(admin.SchemaVersion(), TEAM_SCHEMA_VERSION);
  const TTeamMeta after = admin.Meta();
  EXPECT_EQ(after.Salt, meta.Salt);
  EXPECT_EQ(after.Check, meta.Check);
  // The upgrade gives the team an id.
  EXPECT_FALSE(after.TeamId.isEmpty());

  TTeamDb writer;
  writer.Connect(wconn);
  // Both items survive, in version order.
  const auto rows = writer.Pull(0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Key, a.Key);
  EXPECT_EQ(rows[1].Key, b.Key);
  // The 'infinity' timestamp is read as 0 instead of failing the pull; a's ordinary time is above
  // 0.
  EXPECT_EQ(rows[1].ChangedAt, 0);
  EXPECT_GT(rows[0].ChangedAt, 0);
  // Sent again after the upgrade, a change lands once.
  EXPECT_EQ(PushOne(writer, a).Version, rows[0].Version);
  // Direct writes are refused after the upgrade.
  EXPECT_TRUE(RunSql(wconn, QStringLiteral("UPDATE deskfleet.items SET changed_by = 'mallory'")).contains(QStringLiteral("permission denied")));
  const TTeamChange c = Change(TTeamOp::Put, NewKey(), 0);
  ASSERT_EQ(PushOne(writer, c).Status, TTeamResult::Applied);
  EXPECT_EQ(writer.Rows({c.Key})[0].ChangedBy, login);
}
