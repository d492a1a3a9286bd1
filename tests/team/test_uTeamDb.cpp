// The team schema and its rules, on a real server: what init does, which
// changes conflict, who may change, and what others are told.
#include "teamsupport.h"

#include "uEncrypt.h"
#include "uQJson.h"
#include "uRdpConst.h"
#include "uTeamKey.h"

#include <libpq-fe.h>
#include <sodium.h>

#include <gtest/gtest.h>

namespace {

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

TTeamResult PushOne(TTeamDb &db, const TTeamChange &c) {
  const auto r = db.Push({c});
  EXPECT_EQ(r.size(), 1u);
  return r.empty() ? TTeamResult{} : r[0];
}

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

TEST(TeamDb, InitIsIdempotentAndRefusesANewerSchema) {
  QString dbname;
  const QString conn = NewTeam(&dbname);
  TTeamDb db;
  db.Connect(conn);
  EXPECT_EQ(db.SchemaVersion(), TEAM_SCHEMA_VERSION);
  const QString salt = Scalar(conn, QStringLiteral("SELECT value FROM deskfleet.meta WHERE name = 'kdf_salt'"));
  const QString again = db.Init(TTeamKey::NewMeta("another passphrase", crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN));
  EXPECT_TRUE(again.contains(QStringLiteral("nothing was changed"))) << again.toStdString();
  EXPECT_TRUE(again.contains(QStringLiteral("GRANT"))) << again.toStdString();
  // The team key stays the one the team already uses.
  EXPECT_EQ(Scalar(conn, QStringLiteral("SELECT value FROM deskfleet.meta WHERE name = 'kdf_salt'")), salt);

  ASSERT_TRUE(TestServer().Exec(QStringLiteral("UPDATE deskfleet.meta SET value = '7' WHERE name = 'schema_version'"), dbname));
  try {
    db.Init(TTeamKey::NewMeta("x", crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN));
    ADD_FAILURE() << "init over a newer schema went through";
  } catch (const ETeamError &e) {
    EXPECT_EQ(e.Kind, ETeamError::Schema);
    EXPECT_TRUE(e.Text.contains(QStringLiteral("version 7"))) << e.Text.toStdString();
  }
  EXPECT_EQ(Scalar(conn, QStringLiteral("SELECT value FROM deskfleet.meta WHERE name = 'schema_version'")), QStringLiteral("7"));
  TTeamDb later;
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
    TTeamResult::TStatus Second;
  };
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
  for (const TCase &tc : cases) {
    SCOPED_TRACE(tc.Name);
    const QHash<QString, QString> keys{{QStringLiteral("F"), NewKey()}, {QStringLiteral("S"), NewKey()}, {QStringLiteral("T"), NewKey()}};
    ASSERT_EQ(PushOne(db, Change(TTeamOp::Put, keys[QStringLiteral("F")], 0, {}, 1, "{\"title\":\"F\"}", rtFolder)).Status, TTeamResult::Applied);
    ASSERT_EQ(PushOne(db, Change(TTeamOp::Put, keys[QStringLiteral("S")], 0, keys[QStringLiteral("F")], 1)).Status, TTeamResult::Applied);
    ASSERT_EQ(PushOne(db, Change(TTeamOp::Put, keys[QStringLiteral("T")], 0, keys[QStringLiteral("F")], 2)).Status, TTeamResult::Applied);
    const int64_t seen = db.ServerVersion();
    auto make = [&](TTeamOp op, const char *k, const char *title) {
      const QString key = keys[QString::fromLatin1(k)];
      const QString parent = k[0] == 'F' ? QString() : keys[QStringLiteral("F")];
      return Change(op, key, seen, parent, 5, QByteArray("{\"title\":\"") + title + "\"}", k[0] == 'F' ? rtFolder : rtServer);
    };
    ASSERT_EQ(PushOne(db, make(tc.FirstOp, tc.FirstKey, "theirs")).Status, TTeamResult::Applied);
    const TTeamChange mine = make(tc.SecondOp, tc.SecondKey, "mine");
    const TTeamResult r = PushOne(db, mine);
    EXPECT_EQ(r.Status, tc.Second);
    if (r.Status == TTeamResult::Conflict) {
      // Theirs comes back whole, and nothing of mine reached the server.
      EXPECT_EQ(r.Theirs.Key, mine.Key);
      if (QLatin1String(tc.FirstKey) == QLatin1String(tc.SecondKey)) EXPECT_GT(r.Theirs.Version, seen);
      const auto now = db.Rows({mine.Key});
      ASSERT_EQ(now.size(), 1u);
      EXPECT_EQ(now[0], r.Theirs);
      EXPECT_FALSE(now[0].Members.contains("mine"));
    }
  }
}

TEST(TeamDb, AChangeSentTwiceLandsOnceAndPullsAreIncremental) {
  const QString conn = NewTeam();
  TTeamDb db;
  db.Connect(conn);
  const QString key = NewKey();
  const TTeamChange add = Change(TTeamOp::Put, key, 0);
  const TTeamResult first = PushOne(db, add);
  const TTeamResult again = PushOne(db, add);
  EXPECT_EQ(first.Status, TTeamResult::Applied);
  EXPECT_EQ(again.Status, TTeamResult::Applied);
  EXPECT_EQ(again.Version, first.Version);
  EXPECT_EQ(db.ServerVersion(), first.Version);

  const int64_t seen = db.ServerVersion();
  const QString other = NewKey();
  PushOne(db, Change(TTeamOp::Put, other, 0));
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
  ASSERT_TRUE(s.CreateLogin(QStringLiteral("reader_") + dbname, {TEAM_READ_ROLE})) << s.Error().toStdString();
  ASSERT_TRUE(s.CreateLogin(QStringLiteral("writer_") + dbname, {TEAM_WRITE_ROLE})) << s.Error().toStdString();
  TTeamDb writer, reader;
  writer.Connect(s.ConnStr(dbname, QStringLiteral("writer_") + dbname));
  reader.Connect(s.ConnStr(dbname, QStringLiteral("reader_") + dbname));
  EXPECT_TRUE(writer.CanWrite());
  EXPECT_FALSE(reader.CanWrite());
  const QString key = NewKey();
  ASSERT_EQ(PushOne(writer, Change(TTeamOp::Put, key, 0)).Status, TTeamResult::Applied);
  const int64_t v = writer.ServerVersion();
  for (TTeamOp op : {TTeamOp::Put, TTeamOp::Move, TTeamOp::Delete}) {
    try {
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
  EXPECT_EQ(reader.ServerVersion(), v);
  EXPECT_EQ(reader.Pull(0).size(), 1u);
}

TEST(TeamDb, ListenersGetTheKeysOfChangedItems) {
  const QString conn = NewTeam();
  TTeamDb writer, listener;
  writer.Connect(conn);
  listener.Connect(conn);
  listener.Listen();
  const QString a = NewKey(), b = NewKey();
  writer.Push({Change(TTeamOp::Put, a, 0), Change(TTeamOp::Put, b, 0)});
  QStringList keys;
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
  key.Unlock(db.Meta(), TEST_PASSPHRASE);
  const QString plain = QStringLiteral("Geheim-pässwort-2024");
  TQJson server;
  server.Add(QStringLiteral("type"), rtServer);
  server.Add(QStringLiteral("key"), NewKey());
  server.Add(QStringLiteral("title"), QStringLiteral("db01"));
  server.Add(QStringLiteral("password"), EncryptPwd(plain));
  key.SealRecord(&server, true);
  const QString k = server.ValueByName(QStringLiteral("key"), QString());
  ASSERT_EQ(PushOne(db, Change(TTeamOp::Put, k, 0, {}, 0, TeamMembers(server))).Status, TTeamResult::Applied);

  // The row as the server stores it, and as any reader can fetch it.
  const QString raw = Scalar(conn, QStringLiteral("SELECT i::text FROM deskfleet.items i WHERE key = '%1'").arg(k));
  const QByteArray disk = Scalar(conn, QStringLiteral("SELECT encode(convert_to(members::text, 'UTF8'), 'hex') FROM deskfleet.items"))
                              .toLatin1();
  EXPECT_TRUE(raw.contains(QStringLiteral("db01")));
  for (const QString &leak : {plain, EncryptPwd(plain), QStringLiteral("Geheim")}) {
    EXPECT_FALSE(raw.contains(leak)) << leak.toStdString();
    EXPECT_FALSE(disk.contains(leak.toUtf8().toHex())) << leak.toStdString();
  }
  // With the team key it comes back as the local cipher's text.
  TQJson back;
  back.ParseUtf8(db.Rows({k})[0].Members.toStdString());
  back.Add(QStringLiteral("key"), k);
  key.OpenRecord(&back);
  EXPECT_EQ(DecryptPwd(back.ValueByName(QStringLiteral("password"), QString())), plain);
}
