// Program instances on one team, each with a data folder of its own: what one
// changes reaches the others without any action, conflicts lose nothing, edits
// made while the server is away wait in the journal, and a kill -9 at any
// moment neither loses nor doubles a change.
#include "teamsupport.h"

#include "testsupport.h"
#include "uQJson.h"
#include "uRdpConst.h"
#include "uTeamKey.h"
#include "uTeamSync.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <libpq-fe.h>

namespace {

QByteArray Members(const QString &title) {
  TQJson m;
  m.Add(QStringLiteral("title"), title);
  m.Add(QStringLiteral("server"), QStringLiteral("10.1.0.7"));
  return QByteArray::fromStdString(m.EncodeUtf8(false));
}

TTeamChange Put(const QString &key, const QString &title, const QString &parent = {}, int kind = rtServer,
                double position = 0) {
  TTeamChange c;
  c.Op = TTeamOp::Put;
  c.Key = key;
  c.Parent = parent;
  c.Kind = kind;
  c.Position = position;
  c.Members = Members(title);
  return c;
}

TTeamChange Other(TTeamOp op, const QString &key, const QString &parent = {}, double position = 0) {
  TTeamChange c;
  c.Op = op;
  c.Key = key;
  c.Parent = parent;
  c.Position = position;
  return c;
}

// One program: its folder, its view of the team and what it was told.
struct TInstance {
  explicit TInstance(const QString &conn) : Conn(conn) { Open(); }
  ~TInstance() { Sync.reset(); }

  void Open() {
    Sync = std::make_unique<TTeamSync>(Folder.Path(), Conn);
    Sync->Client().SetRetryInterval(100);
    QObject::connect(Sync.get(), &TTeamSync::ConflictFound, Sync.get(),
                     [this](const TTeamChange &mine, const TTeamRow &theirs) { Conflicts.push_back({mine, theirs}); });
    QObject::connect(Sync.get(), &TTeamSync::WentUp, Sync.get(), [this](int n) { WentUp += n; });
    Sync->Open();
  }
  void Reopen() {
    Sync.reset();
    Open();
  }
  bool WaitOnline() {
    return WaitFor([this] { return Sync->State() == TTeamState::Online; });
  }
  QString Title(const QString &key) const {
    const auto rec = Sync->Doc().Record(key);
    return rec ? rec->ValueByName(QStringLiteral("title"), QString()) : QStringLiteral("<none>");
  }
  QString Parent(const QString &key) const {
    const TTeamRow *r = Sync->Doc().Row(key);
    return r ? r->Parent : QStringLiteral("<none>");
  }
  // Everything sent and the latest pulled.
  bool WaitSettled() {
    return WaitFor([this] { return Sync->Pending() == 0; });
  }

  QString Conn;
  TTestFolder Folder;
  std::unique_ptr<TTeamSync> Sync;
  std::vector<std::pair<TTeamChange, TTeamRow>> Conflicts;
  int WentUp = 0;
};

} // namespace

TEST(TeamSync, WhatOneInstanceChangesAppearsInTheOther) {
  const QString conn = NewTeam();
  TInstance a(conn), b(conn);
  ASSERT_TRUE(a.WaitOnline());
  ASSERT_TRUE(b.WaitOnline());
  const QString folder = NewKey(), server = NewKey();
  a.Sync->Submit(Put(folder, QStringLiteral("机房"), {}, rtFolder, 1));
  a.Sync->Submit(Put(server, QStringLiteral("web01"), folder, rtServer, 1));
  // Shown at once in the instance that made them, before the server answers.
  EXPECT_EQ(a.Title(server), QStringLiteral("web01"));

  struct TStep {
    const char *Name;
    std::function<void()> Act;
    std::function<bool()> Arrived;
  };
  const TStep steps[] = {
      {"add", [] {}, [&] { return b.Title(server) == QStringLiteral("web01") && b.Parent(server) == folder; }},
      {"edit", [&] { a.Sync->Submit(Put(server, QStringLiteral("web01-新"))); },
       [&] { return b.Title(server) == QStringLiteral("web01-新"); }},
      {"move", [&] { a.Sync->Submit(Other(TTeamOp::Move, server, QString(), 2)); },
       [&] { return b.Parent(server).isEmpty(); }},
      {"delete", [&] { a.Sync->Submit(Other(TTeamOp::Delete, server)); },
       [&] { return b.Sync->Doc().Row(server) == nullptr; }},
  };
  for (const TStep &s : steps) {
    SCOPED_TRACE(s.Name);
    s.Act();
    EXPECT_TRUE(WaitFor(s.Arrived)) << b.Title(server).toStdString();
  }
  EXPECT_TRUE(a.WaitSettled());
  EXPECT_TRUE(a.Conflicts.empty());
  EXPECT_TRUE(b.Conflicts.empty());
  // b's folder kept its row; a's cache, written after the changes, holds the same.
  EXPECT_EQ(b.Title(folder), QStringLiteral("机房"));
  a.Sync->Close();
  TTeamDoc cached;
  ASSERT_TRUE(cached.LoadCache(a.Folder.File(TEAM_CACHE_FILE_NAME)));
  EXPECT_NE(cached.Row(folder), nullptr);
  EXPECT_EQ(cached.Row(server), nullptr);
}

TEST(TeamSync, TheSameItemEditedInBothIsAConflictAndEachChoiceLosesNothing) {
  for (const bool keepMine : {true, false}) {
    SCOPED_TRACE(keepMine ? "keep mine" : "take theirs");
    const QString conn = NewTeam();
    TInstance a(conn), b(conn);
    ASSERT_TRUE(a.WaitOnline());
    ASSERT_TRUE(b.WaitOnline());
    const QString key = NewKey();
    a.Sync->Submit(Put(key, QStringLiteral("start")));
    ASSERT_TRUE(WaitFor([&] { return b.Title(key) == QStringLiteral("start") && a.Sync->Pending() == 0; }));
    // Both edit the version they see, before either hears of the other.
    a.Sync->Submit(Put(key, QStringLiteral("from a")));
    b.Sync->Submit(Put(key, QStringLiteral("from b")));
    ASSERT_TRUE(WaitFor([&] { return a.Conflicts.size() + b.Conflicts.size() == 1 && a.Sync->Pending() + b.Sync->Pending() == 0; }));
    TInstance &loser = a.Conflicts.empty() ? b : a;
    TInstance &winner = a.Conflicts.empty() ? a : b;
    const auto &[mine, theirs] = loser.Conflicts.front();
    // Both versions, member by member: the loser's edit kept in its journal, the winner's from the server.
    const QString mineTitle = &loser == &a ? QStringLiteral("from a") : QStringLiteral("from b");
    const QString theirTitle = &winner == &a ? QStringLiteral("from a") : QStringLiteral("from b");
    EXPECT_TRUE(mine.Members.contains(mineTitle.toUtf8()));
    EXPECT_TRUE(theirs.Members.contains(theirTitle.toUtf8()));
    ASSERT_EQ(loser.Sync->Conflicts().size(), 1u);
    EXPECT_EQ(loser.Title(key), theirTitle);

    loser.Sync->Resolve(mine.Id, keepMine);
    const QString expected = keepMine ? mineTitle : theirTitle;
    EXPECT_TRUE(WaitFor([&] { return loser.Title(key) == expected && winner.Title(key) == expected; }))
        << loser.Title(key).toStdString() << " / " << winner.Title(key).toStdString();
    EXPECT_TRUE(loser.Sync->Conflicts().empty());
    EXPECT_EQ(loser.Conflicts.size(), 1u);
  }
}

TEST(TeamSync, EditsWaitInTheJournalWhileTheServerIsAwayAndGoUpAfter) {
  TPgTestServer server;
  ASSERT_TRUE(server.Start()) << server.Error().toStdString();
  const QString db = server.CreateDatabase();
  const QString conn = server.ConnStr(db);
  {
    TTeamDb init;
    init.Connect(conn, false);
    init.Init(TTeamKey::NewMeta(TEST_PASSPHRASE, 1, 8192));
  }
  TInstance a(conn), b(conn);
  ASSERT_TRUE(a.WaitOnline());
  ASSERT_TRUE(b.WaitOnline());
  const QString shared = NewKey();
  a.Sync->Submit(Put(shared, QStringLiteral("shared")));
  ASSERT_TRUE(WaitFor([&] { return b.Title(shared) == QStringLiteral("shared"); }));

  ASSERT_TRUE(a.WaitSettled());
  a.WentUp = 0;
  server.Stop();
  ASSERT_TRUE(WaitFor([&] { return a.Sync->State() == TTeamState::Offline && b.Sync->State() == TTeamState::Offline; }));
  // Offline, each edits the same item; a also adds two servers and closes.
  const QString added1 = NewKey(), added2 = NewKey();
  a.Sync->Submit(Put(shared, QStringLiteral("a offline")));
  a.Sync->Submit(Put(added1, QStringLiteral("new 1")));
  a.Sync->Submit(Put(added2, QStringLiteral("new 2")));
  b.Sync->Submit(Put(shared, QStringLiteral("b offline")));
  EXPECT_EQ(a.Sync->Pending(), 3);
  a.Reopen();
  // The closed program's journal and cache show its changes at the next start.
  EXPECT_EQ(a.Sync->Pending(), 3);
  EXPECT_EQ(a.Title(added2), QStringLiteral("new 2"));
  EXPECT_EQ(a.Title(shared), QStringLiteral("a offline"));

  ASSERT_TRUE(server.Start()) << server.Error().toStdString();
  ASSERT_TRUE(WaitFor([&] { return a.Sync->Pending() == 0 && b.Sync->Pending() == 0; }, 30000));
  EXPECT_TRUE(WaitFor([&] { return b.Title(added1) == QStringLiteral("new 1") && b.Title(added2) == QStringLiteral("new 2"); }));
  // Whoever came second meets the other's edit: a conflict, asked about, not overwritten.
  EXPECT_EQ(a.Conflicts.size() + b.Conflicts.size(), 1u);
  EXPECT_TRUE(WaitFor([&] { return a.Title(shared) == b.Title(shared); }));
  // a says how many of its waiting changes went up.
  EXPECT_EQ(a.WentUp, a.Conflicts.empty() ? 3 : 2);
}

// ---------------------------------------------------------------- kill -9

namespace {

// The child: opens the folder's team, adds and then edits servers titled
// args[2]-N, printing each title once the call has returned (the change is then
// in the journal), until killed; with args[3] "finish", it makes none and waits
// until everything is up.
int Child(const QStringList &args) {
  const QString folder = args.value(0), conn = args.value(1), run = args.value(2);
  const bool finish = args.value(3) == QLatin1String("finish");
  TTeamSync sync(folder, conn);
  sync.Client().SetRetryInterval(50);
  sync.Open();
  for (int i = 0; !finish; ++i) {
    const QString key = NewKey(), title = QStringLiteral("%1-%2").arg(run).arg(i);
    sync.Submit(Put(key, title));
    std::cout << "add " << title.toStdString() << std::endl;
    QCoreApplication::processEvents();
    sync.Submit(Put(key, title + QLatin1Char('!')));
    std::cout << "edit " << title.toStdString() << std::endl;
    QCoreApplication::processEvents();
  }
  const bool done = WaitFor([&] { return sync.Pending() == 0; }, 60000);
  sync.Close();
  return done ? 0 : 1;
}
const bool g_registered = RegisterChild(Child);

QStringList Titles(const QString &conn) {
  QStringList titles;
  PGconn *c = PQconnectdb(conn.toUtf8().constData());
  PGresult *r = PQexec(c, "SELECT members->>'title' FROM deskfleet.items WHERE NOT deleted");
  for (int i = 0; i < PQntuples(r); ++i) titles << QString::fromUtf8(PQgetvalue(r, i, 0));
  PQclear(r);
  PQfinish(c);
  return titles;
}

} // namespace

TEST(TeamSync, AStartWithoutTheServerOpensSharedPasswordsWithTheCachedKeyParameters) {
  TPgTestServer server;
  ASSERT_TRUE(server.Start()) << server.Error().toStdString();
  const QString conn = server.ConnStr(server.CreateDatabase());
  {
    TTeamDb init;
    init.Connect(conn, false);
    init.Init(TTeamKey::NewMeta(TEST_PASSPHRASE, 1, 8192));
  }
  TInstance a(conn);
  ASSERT_TRUE(a.WaitOnline());
  const QString shared = NewKey();
  {
    TTeamKey key;
    key.Unlock(a.Sync->Meta(), TEST_PASSPHRASE);
    TTeamChange c = Put(shared, QStringLiteral("web01"));
    TQJson members;
    members.Add(QStringLiteral("title"), QStringLiteral("web01"));
    members.Add(TEAM_SEALED_MEMBER, key.Seal(shared, QStringLiteral("s3cret")));
    c.Members = QByteArray::fromStdString(members.EncodeUtf8(false));
    a.Sync->Submit(c);
  }
  ASSERT_TRUE(a.WaitSettled());
  server.Stop();
  a.Reopen();
  ASSERT_NE(a.Sync->State(), TTeamState::Online);
  TTeamKey offline;
  offline.Unlock(a.Sync->Meta(), TEST_PASSPHRASE);
  const auto rec = a.Sync->Doc().Record(shared);
  ASSERT_TRUE(rec);
  EXPECT_EQ(offline.Open(shared, rec->ValueByName(TEAM_SEALED_MEMBER, QString())), QStringLiteral("s3cret"));
  // A wrong passphrase is still told by the cached check value.
  TTeamKey wrong;
  try {
    wrong.Unlock(a.Sync->Meta(), QByteArrayLiteral("wrong"));
    ADD_FAILURE() << "a wrong passphrase unlocked";
  } catch (const ETeamError &e) {
    EXPECT_EQ(e.Kind, ETeamError::Passphrase);
  }
}

// A start reads the cache in the background; a change made before it is all in
// waits for it, so that it starts from the cached row and nothing is applied twice.
TEST(TeamSync, AChangeMadeWhileTheCacheIsReadStartsFromTheCachedRow) {
  TTestFolder folder;
  TTeamDoc::TCacheImage image;
  image.LastVersion = 5000;
  for (int i = 0; i < 3000; ++i) {
    TTeamRow r;
    r.Key = NewKey();
    r.Kind = rtServer;
    r.Position = i;
    r.Members = Members(QStringLiteral("s%1").arg(i));
    r.Version = r.DataVersion = r.PlaceVersion = 1000 + i;
    image.Rows.push_back(r);
  }
  folder.Write(TEAM_CACHE_FILE_NAME, TTeamDoc::EncodeCache(image));
  // Nobody answers at a socket folder that does not exist.
  TTeamSync sync(folder.Path(), QStringLiteral("host=/nonexistent-deskfleet dbname=none connect_timeout=1"));
  int loaded = 0;
  QObject::connect(&sync, &TTeamSync::Loaded, &sync, [&] { ++loaded; });
  sync.Open(true);
  EXPECT_TRUE(sync.Loading());
  const TTeamRow &edited = image.Rows[2999];
  const TTeamChange sent = sync.Submit(Put(edited.Key, QStringLiteral("改过")));
  EXPECT_FALSE(sync.Loading());
  EXPECT_EQ(sent.Base, edited.Version);
  EXPECT_EQ(sync.Doc().Count(), 3000);
  EXPECT_EQ(sync.Doc().LastVersion(), 5000);
  EXPECT_EQ(QJsonDocument::fromJson(sync.Doc().Row(edited.Key)->Members).object().value(QStringLiteral("title")).toString(),
            QStringLiteral("改过"));
  WaitFor([] { return false; }, 300); // the reader's own call, queued meanwhile, does nothing
  EXPECT_EQ(loaded, 1);
  EXPECT_EQ(sync.Pending(), 1);
  sync.Close();

  // A cache that cannot be read is said, and the start goes on without it.
  folder.Write(TEAM_CACHE_FILE_NAME, QByteArrayLiteral("{\"format\":1,\"rows\":[{\"key\""));
  TTeamSync damaged(folder.Path(), QStringLiteral("host=/nonexistent-deskfleet dbname=none connect_timeout=1"));
  QStringList errors;
  QObject::connect(&damaged, &TTeamSync::Error, &damaged, [&](const QString &text) { errors << text; });
  damaged.Open(true);
  EXPECT_TRUE(WaitFor([&] { return !damaged.Loading(); }));
  EXPECT_EQ(errors.size(), 1);
  // The journal's change is still shown, on a document without the cache's rows.
  EXPECT_EQ(damaged.Doc().Count(), 1);
  EXPECT_EQ(damaged.Pending(), 1);
}

TEST(TeamSync, JournalAndCacheSurviveKillNineAtAnyPoint) {
  ASSERT_TRUE(g_registered);
  const QString conn = NewTeam();
  TTestFolder folder;
  QSet<QString> added, edited;
  QRandomGenerator rng(20240611);
  auto run = [&](const QString &id, int killAfterMs) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(TEAM_CHILD_ENV), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
                {folder.Path(), conn, id, killAfterMs > 0 ? QString() : QStringLiteral("finish")});
    EXPECT_TRUE(child.waitForStarted());
    if (killAfterMs > 0) {
      child.waitForFinished(killAfterMs);
      kill(pid_t(child.processId()), SIGKILL);
    }
    EXPECT_TRUE(child.waitForFinished(90000));
    for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
      const QList<QByteArray> parts = line.split(' ');
      if (parts.size() == 2) (parts[0] == "add" ? added : edited).insert(QString::fromLatin1(parts[1]));
    }
    return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
  };
  for (int round = 0; round < 12; ++round) {
    run(QStringLiteral("r%1").arg(round), 30 + int(rng.bounded(400)));
    // Whatever moment it died at, the journal opens and the cache reads.
    TTeamJournal journal;
    EXPECT_NO_THROW(journal.Open(folder.File(TEAM_JOURNAL_FILE_NAME)));
    if (folder.Exists(TEAM_CACHE_FILE_NAME)) {
      TTeamDoc cache;
      EXPECT_TRUE(cache.LoadCache(folder.File(TEAM_CACHE_FILE_NAME)));
    }
  }
  ASSERT_EQ(run(QStringLiteral("last"), 0), 0);
  ASSERT_GT(edited.size(), 12);

  QStringList titles = Titles(conn);
  // Nothing doubled: one row per item made, whether or not the child lived to say so.
  QSet<QString> items;
  for (const QString &t : titles) {
    const QString item = t.endsWith(QLatin1Char('!')) ? t.chopped(1) : t;
    EXPECT_FALSE(items.contains(item)) << item.toStdString();
    items.insert(item);
  }
  // Nothing lost that the child was told is in the journal.
  for (const QString &t : added) EXPECT_TRUE(items.contains(t)) << t.toStdString();
  for (const QString &t : edited) EXPECT_TRUE(titles.contains(t + QLatin1Char('!'))) << t.toStdString();
}

// A damaged record in the journal: the changes around it are shown and go up,
// and the damage is told once, not at every start.
TEST(TeamSync, ADamagedJournalRecordIsToldOnceAndTheOthersStay) {
  TTestFolder folder;
  std::vector<TTeamChange> three{Put(NewKey(), QStringLiteral("a")), Put(NewKey(), QStringLiteral("b")),
                                 Put(NewKey(), QStringLiteral("c"))};
  QByteArray bytes;
  for (TTeamChange &c : three) {
    c.Id = TTeamChange::NewId();
    bytes += TTeamJournal::EncodeRecord(c.ToJson());
  }
  const qsizetype second = TTeamJournal::EncodeRecord(three[0].ToJson()).size();
  bytes[second + 40] = char(bytes[second + 40] ^ 0x04);
  folder.Write(TEAM_JOURNAL_FILE_NAME, bytes);
  for (const int told : {1, 0}) {
    TTeamSync sync(folder.Path(), QStringLiteral("host=/nonexistent-deskfleet dbname=none connect_timeout=1"));
    QStringList errors;
    QObject::connect(&sync, &TTeamSync::Error, &sync, [&](const QString &text) { errors << text; });
    sync.Open();
    EXPECT_EQ(errors.size(), told) << errors.join(QLatin1Char('\n')).toStdString();
    if (told) {
      EXPECT_TRUE(errors.value(0).contains(TEAM_JOURNAL_FILE_NAME + QStringLiteral(".damaged")));
    }
    EXPECT_EQ(sync.Pending(), 2);
    EXPECT_TRUE(sync.Doc().Row(three[0].Key) && sync.Doc().Row(three[2].Key));
    sync.Close();
  }
  EXPECT_TRUE(folder.Exists(TEAM_JOURNAL_FILE_NAME + QStringLiteral(".damaged")));
}

// Content the server cannot keep is refused before it is written or shown, and
// the message says what is wrong; nothing of the call reaches the journal.
TEST(TeamSync, ContentKnownBadIsRefusedBeforeTheJournal) {
  TTestFolder folder;
  TTeamSync sync(folder.Path(), QStringLiteral("host=/nonexistent-deskfleet dbname=none connect_timeout=1"));
  sync.Open();
  struct TCase {
    const char *Name;
    std::function<void(TTeamChange *)> Spoil;
    QString Says;
  };
  const TCase cases[] = {
      {"a U+0000 in a title", [](TTeamChange *c) { c->Members = "{\"title\":\"a\\u0000b\"}"; }, QStringLiteral("U+0000")},
      {"a key not ours", [](TTeamChange *c) { c->Key = QStringLiteral("x'; DROP"); }, QStringLiteral("键")},
      {"a parent not ours", [](TTeamChange *c) { c->Parent = QStringLiteral("root"); }, QStringLiteral("键")},
      {"members too large",
       [](TTeamChange *c) { c->Members = "{\"title\":\"big\",\"note\":\"" + QByteArray(TEAM_MEMBERS_MAX, 'x') + "\"}"; },
       QStringLiteral("KB")},
      {"members no object", [](TTeamChange *c) { c->Members = "[1,2"; }, QStringLiteral("有效")},
  };
  for (const TCase &tc : cases) {
    SCOPED_TRACE(tc.Name);
    TTeamChange bad = Put(NewKey(), QStringLiteral("bad"));
    tc.Spoil(&bad);
    try {
      sync.SubmitAll({Put(NewKey(), QStringLiteral("fine")), bad});
      ADD_FAILURE() << "accepted";
    } catch (const ETeamError &e) {
      EXPECT_EQ(e.Kind, ETeamError::Content);
      EXPECT_TRUE(e.Text.contains(tc.Says)) << e.Text.toStdString();
    }
  }
  // An escaped backslash before "u0000" is plain text, and goes.
  EXPECT_NO_THROW(sync.Submit(Put(NewKey(), QStringLiteral("C:\\u0000"))));
  EXPECT_EQ(sync.Pending(), 1);
  sync.Close();
  TTeamJournal j;
  j.Open(folder.File(TEAM_JOURNAL_FILE_NAME), true);
  EXPECT_EQ(j.Changes().size(), 1u);
}

// A copy that is not the server's is said and replaced by a full pull, the
// changes made here kept: a server restored from an older copy (its highest
// version below the cache's), and a cache from another team (its id differs,
// whatever the versions say).
TEST(TeamSync, ACopyThatIsNotTheServersIsSaidAndReplaced) {
  struct TCase {
    const char *Name;
    bool OtherTeam;
  };
  for (const TCase tc : {TCase{"restored server", false}, TCase{"another team's cache", true}}) {
    SCOPED_TRACE(tc.Name);
    QString dbname;
    const QString conn = NewTeam(&dbname);
    TInstance a(conn);
    ASSERT_TRUE(a.WaitOnline());
    QStringList keys;
    for (int i = 0; i < 3; ++i) {
      keys << NewKey();
      a.Sync->Submit(Put(keys.last(), QStringLiteral("s%1").arg(i)));
    }
    ASSERT_TRUE(a.WaitSettled());
    ASSERT_TRUE(WaitFor([&] { return a.Sync->Doc().LastVersion() == 3; }));
    a.Sync.reset(); // the cache now holds three items up to version 3

    QStringList there; // what the server holds when the copy comes back
    if (tc.OtherTeam) {
      // Another team with more items than the cache: no version tells.
      a.Conn = NewTeam();
      TTeamDb other;
      other.Connect(a.Conn);
      for (int i = 0; i < 5; ++i) {
        TTeamChange c = Put(NewKey(), QStringLiteral("o%1").arg(i));
        c.Id = TTeamChange::NewId();
        ASSERT_EQ(other.Push({c})[0].Status, TTeamResult::Applied);
        there << c.Key;
      }
    } else {
      ASSERT_TRUE(TestServer().Exec(QStringLiteral("DELETE FROM deskfleet.items WHERE version > 1"), dbname));
      there << keys[0];
    }
    QStringList errors;
    a.Sync = std::make_unique<TTeamSync>(a.Folder.Path(), a.Conn);
    QObject::connect(a.Sync.get(), &TTeamSync::Error, a.Sync.get(), [&](const QString &text) { errors << text; });
    // A change made here while away stays.
    a.Sync->Open();
    const QString mine = NewKey();
    a.Sync->Submit(Put(mine, QStringLiteral("mine")));
    ASSERT_TRUE(a.WaitOnline());
    ASSERT_TRUE(WaitFor([&] { return !errors.isEmpty() && a.Sync->Pending() == 0 && !a.Sync->Busy(); }));
    EXPECT_TRUE(errors[0].contains(tc.OtherTeam ? QStringLiteral("另一个团队") : QStringLiteral("比本机的副本旧")))
        << errors[0].toStdString();
    there << mine;
    for (const QString &k : there) EXPECT_NE(a.Sync->Doc().Row(k), nullptr) << k.toStdString();
    EXPECT_EQ(a.Sync->Doc().Count(), there.size());
  }
}
