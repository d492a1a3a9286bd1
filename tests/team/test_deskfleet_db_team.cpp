// The team commands of the companion tool, run as a script runs them, against
// a real server: a folder's database copied into the team and back out, and
// what a reader, a wrong passphrase and a newer schema get.
#include "teamsupport.h"

#include "testsupport.h"
#include "uEncrypt.h"
#include "uQJson.h"
#include "uRdpConst.h"
#include "uTeamKey.h"
#include "uTeamSettings.h"
#include "uTeamSync.h"
#include "uSvrStore.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>

#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>

namespace {

struct TRun {
  int Code = -1;
  QString Out, Err;
};

TRun Db(const TTestFolder &dir, const QStringList &args, const QByteArray &passphrase = TEST_PASSPHRASE) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QString::fromLatin1(TEAM_PASSPHRASE_ENV), QString::fromUtf8(passphrase));
  p.setProcessEnvironment(env);
  p.start(QStringLiteral(DESKFLEET_DB_EXE), QStringList{QStringLiteral("--dir"), dir.Path(), QStringLiteral("team")} + args);
  p.closeWriteChannel();
  TRun r;
  if (!p.waitForFinished(120000)) p.kill();
  r.Code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.Out = QString::fromUtf8(p.readAllStandardOutput());
  r.Err = QString::fromUtf8(p.readAllStandardError());
  return r;
}

const QByteArray LOCAL_DB = R"({
  "ID Cards": {"key": "{4803A91A-49D0-4D2B-B6E1-EB7ECC43CB4C}", "type": 5, "title": "用户", "data": [
    {"key": "{11111111-1111-1111-1111-111111111111}", "type": 1, "title": "管理员", "user": "admin", "password": "PWD"}]},
  "Connections": {"key": "{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}", "type": 4, "title": "服务器", "data": [
    {"key": "{22222222-2222-2222-2222-222222222222}", "type": 3, "title": "机房A", "data": [
      {"key": "{33333333-3333-3333-3333-333333333333}", "type": 2, "title": "web01", "server": "10.0.0.1", "password": "PWD"},
      {"key": "{44444444-4444-4444-4444-444444444444}", "type": 2, "title": "web02", "server": "10.0.0.2"}]},
    {"key": "{55555555-5555-5555-5555-555555555555}", "type": 2, "title": "solo", "server": "10.0.0.9", "data": null}]},
  "PublicParam": {"encryption": false}
})";

// The program, as far as the journal goes: holds the folder as the window
// does and adds servers titled args[2]-N, printing each title once Submit has
// returned (the window shows it then), until killed.
int ProgramChild(const QStringList &args) {
  const QString folder = args.value(0), conn = args.value(1), run = args.value(2);
  TSvrStore store(folder);
  if (!store.Lock()) return 3;
  TTeamSync sync(folder, conn);
  sync.Client().SetRetryInterval(50);
  sync.Open();
  for (int i = 0;; ++i) {
    TTeamChange c;
    c.Op = TTeamOp::Put;
    c.Key = NewKey();
    c.Kind = rtServer;
    const QString title = QStringLiteral("%1-%2").arg(run).arg(i);
    c.Members = QJsonDocument(QJsonObject{{QStringLiteral("title"), title}}).toJson(QJsonDocument::Compact);
    sync.Submit(c);
    std::cout << "shown " << title.toStdString() << std::endl;
    WaitFor([] { return false; }, 3);
  }
}
const bool g_registered = RegisterChild(ProgramChild);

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

TEST(DeskfleetDbTeam, ImportCopiesAFileIntoTheTeamAndExportBringsItBack) {
  QString dbname;
  const QString conn = NewTeam(&dbname);
  TTestFolder a, b;
  SetTeamConnection(a.Path(), conn);
  SetTeamConnection(b.Path(), conn);
  a.Write(QStringLiteral("old.json"), QByteArray(LOCAL_DB).replace("PWD", EncryptPwd(QStringLiteral("pässwort")).toLatin1()));

  TRun r = Db(a, {QStringLiteral("import"), a.File(QStringLiteral("old.json"))});
  ASSERT_EQ(r.Code, 0) << r.Err.toStdString();
  EXPECT_TRUE(r.Out.contains(QStringLiteral("copied 1 folders, 3 servers and 1 ID cards"))) << r.Out.toStdString();
  // Each of the five went up, and the tool counts them (it said 0 before).
  EXPECT_TRUE(r.Out.contains(QStringLiteral("5 changes went up"))) << r.Out.toStdString();
  // A second program pulls them and writes them out as a database.
  r = Db(b, {QStringLiteral("pull")});
  ASSERT_EQ(r.Code, 0) << r.Err.toStdString();
  EXPECT_TRUE(r.Out.contains(QStringLiteral("5 shared items"))) << r.Out.toStdString();
  r = Db(b, {QStringLiteral("export"), b.File(QStringLiteral("out.json"))});
  ASSERT_EQ(r.Code, 0) << r.Err.toStdString();
  std::unique_ptr<TQJson> out(ParseDoc(b.Read(QStringLiteral("out.json"))));
  const TQJson *folder = out->ItemByPath(QStringLiteral("Connections.data"))->Items(0);
  EXPECT_EQ(folder->ValueByName(QStringLiteral("title"), QString()), QStringLiteral("机房A"));
  // Copies with new keys; the password comes back through the team key.
  EXPECT_NE(folder->ValueByName(QStringLiteral("key"), QString()), QStringLiteral("{22222222-2222-2222-2222-222222222222}"));
  const TQJson *web01 = folder->ItemByName(QStringLiteral("data"))->Items(0);
  EXPECT_EQ(web01->ValueByName(QStringLiteral("title"), QString()), QStringLiteral("web01"));
  EXPECT_EQ(DecryptPwd(web01->ValueByName(QStringLiteral("password"), QString())), QStringLiteral("pässwort"));
  EXPECT_EQ(out->ItemByPath(QStringLiteral("ID Cards.data"))->Count(), 1);
  EXPECT_EQ(out->ItemByPath(QStringLiteral("Connections.data"))->Count(), 2);

  // Refusals a script can tell apart by exit code.
  TPgTestServer &s = TestServer();
  ASSERT_TRUE(s.CreateLogin(QStringLiteral("tool_reader_") + dbname, {TEAM_READ_ROLE}));
  TTestFolder reader;
  SetTeamConnection(reader.Path(), s.ConnStr(dbname, QStringLiteral("tool_reader_") + dbname));
  reader.Write(QStringLiteral("old.json"), LOCAL_DB);
  struct TCase {
    const char *Name;
    const TTestFolder &Dir;
    QStringList Args;
    QByteArray Passphrase;
    int Code;
    QString Says;
  };
  const TCase cases[] = {
      {"wrong passphrase", b, {QStringLiteral("export"), b.File(QStringLiteral("x.json"))}, "wrong", 8, QStringLiteral("团队口令不正确")},
      {"read-only import", reader, {QStringLiteral("import"), reader.File(QStringLiteral("old.json"))}, TEST_PASSPHRASE, 7,
       QStringLiteral("只读")},
      {"status of a reader", reader, {QStringLiteral("status")}, TEST_PASSPHRASE, 0, QStringLiteral("只读")},
  };
  for (const TCase &tc : cases) {
    SCOPED_TRACE(tc.Name);
    r = Db(tc.Dir, tc.Args, tc.Passphrase);
    EXPECT_EQ(r.Code, tc.Code) << r.Out.toStdString() << r.Err.toStdString();
    EXPECT_TRUE((r.Out + r.Err).contains(tc.Says)) << r.Out.toStdString() << r.Err.toStdString();
  }
  r = Db(reader, {QStringLiteral("pull")});
  EXPECT_TRUE(r.Out.contains(QStringLiteral("5 shared items"))) << r.Out.toStdString();
}

TEST(DeskfleetDbTeam, InitIsANoOpTheSecondTimeAndRefusesANewerSchema) {
  TPgTestServer &s = TestServer();
  const QString dbname = s.CreateDatabase();
  TTestFolder dir;
  TRun r = Db(dir, {QStringLiteral("init"), s.ConnStr(dbname)});
  ASSERT_EQ(r.Code, 0) << r.Err.toStdString();
  EXPECT_TRUE(r.Out.contains(QStringLiteral("created the team schema"))) << r.Out.toStdString();
  EXPECT_TRUE(r.Out.contains(QStringLiteral("GRANT \"deskfleet_write\" TO"))) << r.Out.toStdString();
  r = Db(dir, {QStringLiteral("init"), s.ConnStr(dbname)});
  EXPECT_EQ(r.Code, 0);
  EXPECT_TRUE(r.Out.contains(QStringLiteral("nothing was changed"))) << r.Out.toStdString();
  ASSERT_TRUE(s.Exec(QStringLiteral("UPDATE deskfleet.meta SET value = '%1' WHERE name = 'schema_version'").arg(TEAM_SCHEMA_VERSION + 1), dbname));
  r = Db(dir, {QStringLiteral("init"), s.ConnStr(dbname)});
  EXPECT_EQ(r.Code, 6);
  EXPECT_TRUE(r.Err.contains(QStringLiteral("newer"))) << r.Err.toStdString();
  SetTeamConnection(dir.Path(), s.ConnStr(dbname));
  r = Db(dir, {QStringLiteral("status")});
  EXPECT_EQ(r.Code, 6);
  EXPECT_TRUE(r.Out.contains(QStringLiteral("newer"))) << r.Out.toStdString();
}

// The program saving, the tool run beside it, then kill -9 of either: every
// change the program showed reaches the server. The tool refuses to write
// while the program holds the folder, and its status writes nothing; before,
// a rewrite by the tool left the program appending to a file no longer there.
// Every other round the program has no server, so what it shows lives only
// in the journal until the tool sends it.
TEST(DeskfleetDbTeam, ToolAndProgramOnOneJournalLoseNothingThroughKillNine) {
  ASSERT_TRUE(g_registered);
  const QString conn = NewTeam();
  TTestFolder folder;
  SetTeamConnection(folder.Path(), conn);
  const QString nowhere = QStringLiteral("host=/nonexistent-deskfleet dbname=none connect_timeout=1");
  QSet<QString> shown;
  QRandomGenerator rng(20261213);
  auto read = [&](QProcess &p) {
    int n = 0;
    while (p.canReadLine()) {
      const QList<QByteArray> parts = p.readLine().trimmed().split(' ');
      if (parts.size() == 2 && parts[0] == "shown") {
        shown.insert(QString::fromUtf8(parts[1]));
        ++n;
      }
    }
    return n;
  };
  auto waitShown = [&](QProcess &p, int lines) {
    for (int got = 0; got < lines && p.state() == QProcess::Running;) {
      p.waitForReadyRead(5000);
      got += read(p);
    }
  };
  int kills = 0;
  for (int round = 0; round < 14; ++round) {
    SCOPED_TRACE(round);
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(TEAM_CHILD_ENV), QStringLiteral("1"));
    program.setProcessEnvironment(env);
    program.start(QCoreApplication::applicationFilePath(),
                  {folder.Path(), round % 2 ? conn : nowhere, QStringLiteral("r%1").arg(round)});
    ASSERT_TRUE(program.waitForStarted());
    waitShown(program, 5);
    const TRun status = Db(folder, {QStringLiteral("status")});
    EXPECT_TRUE(status.Out.contains(QStringLiteral("journal:"))) << status.Out.toStdString() << status.Err.toStdString();
    const TRun push = Db(folder, {QStringLiteral("push")});
    EXPECT_EQ(push.Code, 3) << push.Out.toStdString() << push.Err.toStdString();
    waitShown(program, 5 + int(rng.bounded(20)));
    kill(pid_t(program.processId()), SIGKILL);
    ++kills;
    EXPECT_TRUE(program.waitForFinished(60000));
    read(program);

    // The tool sends what the journal holds, killed at some moment of it.
    QProcess tool;
    env.remove(QString::fromLatin1(TEAM_CHILD_ENV));
    tool.setProcessEnvironment(env);
    tool.start(QStringLiteral(DESKFLEET_DB_EXE), {QStringLiteral("--dir"), folder.Path(), QStringLiteral("team"), QStringLiteral("push")});
    ASSERT_TRUE(tool.waitForStarted());
    if (!tool.waitForFinished(20 + int(rng.bounded(300)))) {
      kill(pid_t(tool.processId()), SIGKILL);
      ++kills;
      EXPECT_TRUE(tool.waitForFinished(60000));
    }
  }
  const TRun last = Db(folder, {QStringLiteral("push")});
  ASSERT_EQ(last.Code, 0) << last.Out.toStdString() << last.Err.toStdString();
  EXPECT_GE(kills, 14);
  ASSERT_GT(shown.size(), 14 * 10);
  const QStringList titles = Titles(conn);
  const QSet<QString> onServer(titles.begin(), titles.end());
  int lost = 0;
  for (const QString &t : shown) lost += onServer.contains(t) ? 0 : 1;
  EXPECT_EQ(lost, 0) << "of " << shown.size() << " shown";
  // Nothing twice either.
  EXPECT_EQ(onServer.size(), titles.size());
}

// A change the server refuses for its content (a U+0000 the server's JSON
// cannot hold, written by a program that did not check) waits as a conflict
// with the server's reason, and the changes behind it go up; the tool says so
// and exits 1. Before, it stayed at the journal's head and nothing after it
// ever went up.
TEST(DeskfleetDbTeam, ARefusedChangeIsAConflictWithTheReasonAndTheOthersGoUp) {
  const QString conn = NewTeam();
  TTestFolder folder;
  SetTeamConnection(folder.Path(), conn);
  std::vector<TTeamChange> changes;
  for (const char *title : {"good-1", "bad\\u0000title", "good-2", "good-3", "good-4", "good-5"}) {
    TTeamChange c;
    c.Id = TTeamChange::NewId();
    c.Op = TTeamOp::Put;
    c.Key = NewKey();
    c.Kind = rtServer;
    c.Members = QByteArray("{\"title\":\"") + title + "\"}";
    changes.push_back(c);
  }
  QByteArray journal;
  for (const TTeamChange &c : changes) journal += TTeamJournal::EncodeRecord(c.ToJson());
  folder.Write(TEAM_JOURNAL_FILE_NAME, journal);

  TRun r = Db(folder, {QStringLiteral("push")});
  EXPECT_EQ(r.Code, 1) << r.Out.toStdString() << r.Err.toStdString();
  EXPECT_TRUE(r.Out.contains(QStringLiteral("refused ") + changes[1].Id)) << r.Out.toStdString();
  EXPECT_TRUE(r.Out.contains(QStringLiteral("0000"))) << r.Out.toStdString(); // the server's reason names it
  const QStringList titles = Titles(conn);
  for (const char *good : {"good-1", "good-2", "good-3", "good-4", "good-5"})
    EXPECT_TRUE(titles.contains(QString::fromLatin1(good))) << good;
  EXPECT_EQ(titles.size(), 5);
  // It stays for a choice, with its reason, across runs.
  TTeamJournal j;
  j.Open(folder.File(TEAM_JOURNAL_FILE_NAME), true);
  ASSERT_EQ(j.Changes().size(), 1u);
  EXPECT_TRUE(j.Changes()[0].Conflict);
  EXPECT_FALSE(j.Changes()[0].Refused.isEmpty());
  r = Db(folder, {QStringLiteral("push")});
  EXPECT_EQ(r.Code, 1) << r.Out.toStdString() << r.Err.toStdString();
}

// A pull that does not complete is never reported as done: the server refuses
// every pull, or the connection is cut while the pull runs. pull and export
// exit 6 with the reason, and export leaves no file behind.
TEST(DeskfleetDbTeam, PullAndExportFailWhenThePullDoesNotComplete) {
  QString dbname;
  const QString conn = NewTeam(&dbname);
  TPgTestServer &s = TestServer();
  {
    TTeamDb db;
    db.Connect(conn);
    for (int i = 0; i < 3; ++i) {
      TTeamChange c;
      c.Id = TTeamChange::NewId();
      c.Key = NewKey();
      c.Members = QByteArrayLiteral("{\"title\":\"s\",\"server\":\"10.0.0.1\"}");
      c.Kind = rtServer;
      ASSERT_EQ(db.Push({c}).size(), 1u);
    }
  }
  const QString login = QStringLiteral("writer_") + dbname;
  ASSERT_TRUE(s.CreateLogin(login, {TEAM_WRITE_ROLE})) << s.Error().toStdString();
  // Row security that reaches the pull's statement only: it fails it, or
  // holds it until the test cuts its connection.
  ASSERT_TRUE(s.Exec(QStringLiteral(R"SQL(
CREATE TABLE public.trap_mode (mode text);
INSERT INTO public.trap_mode VALUES ('fail');
GRANT SELECT ON public.trap_mode TO PUBLIC;
CREATE FUNCTION public.trap() RETURNS boolean LANGUAGE plpgsql AS $$
BEGIN
  IF current_query() LIKE '%ORDER BY version%' THEN
    IF (SELECT mode FROM public.trap_mode) = 'fail' THEN RAISE EXCEPTION 'the trap refused the pull'; END IF;
    PERFORM pg_sleep(100);
  END IF;
  RETURN true;
END $$;
ALTER TABLE deskfleet.items ENABLE ROW LEVEL SECURITY;
CREATE POLICY trap ON deskfleet.items FOR SELECT USING (public.trap());
)SQL"),
                     dbname))
      << s.Error().toStdString();
  TTestFolder dir;
  SetTeamConnection(dir.Path(), s.ConnStr(dbname, login));

  for (const QString &command : {QStringLiteral("pull"), QStringLiteral("export")}) {
    SCOPED_TRACE(command.toStdString());
    const QString out = dir.File(QStringLiteral("out.json"));
    TRun r = Db(dir, command == QLatin1String("pull") ? QStringList{command} : QStringList{command, out});
    EXPECT_EQ(r.Code, 6) << r.Out.toStdString() << r.Err.toStdString();
    EXPECT_TRUE(r.Err.contains(QStringLiteral("the trap refused the pull"))) << r.Err.toStdString();
    EXPECT_FALSE(QFile::exists(out));
  }

  ASSERT_TRUE(s.Exec(QStringLiteral("UPDATE public.trap_mode SET mode = 'hold'"), dbname));
  for (const QString &command : {QStringLiteral("pull"), QStringLiteral("export")}) {
    SCOPED_TRACE(command.toStdString());
    const QString out = dir.File(QStringLiteral("out.json"));
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(TEAM_PASSPHRASE_ENV), QString::fromUtf8(TEST_PASSPHRASE));
    p.setProcessEnvironment(env);
    QStringList args{QStringLiteral("--dir"), dir.Path(), QStringLiteral("team"), command};
    if (command == QLatin1String("export")) args << out;
    p.start(QStringLiteral(DESKFLEET_DB_EXE), args);
    // Once the pull waits on the server, its connection is cut there.
    const QString cut = QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '%1' "
                                       "AND query LIKE '%%ORDER BY version%%' AND wait_event = 'PgSleep'")
                            .arg(login);
    ASSERT_TRUE(WaitFor([&] {
      PGconn *c = PQconnectdb(s.ConnStr(dbname).toUtf8().constData());
      PGresult *res = PQexec(c, cut.toUtf8().constData());
      const bool done = PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) > 0;
      PQclear(res);
      PQfinish(c);
      return done;
    }, 60000));
    ASSERT_TRUE(p.waitForFinished(120000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_EQ(p.exitCode(), 6) << err.toStdString() << p.readAllStandardOutput().toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("the pull did not complete"))) << err.toStdString();
    EXPECT_FALSE(QFile::exists(out));
  }
}
