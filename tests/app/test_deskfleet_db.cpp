// The companion tool as a script sees it: the built binary, run on a folder of its
// own, judged by exit code, output and the files it leaves.
#include "testsupport.h"

#include "uEncrypt.h"
#include "uQJson.h"
#include "uRdpConst.h"
#include "uSvrStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>

#include <csignal>
#include <unistd.h>

namespace {

// Result of one run of the tool. Code stays -1 when the process never started or did not end
// normally (for example, killed by a signal), so such a run can never match a real exit code. Out
// and Err hold the two output streams decoded as UTF-8.
struct TRun {
  int Code = -1;
  QString Out, Err;
};

// Starts the given binary, feeds it the whole input on standard input and waits with no time
// limit. If the start fails, the result keeps Code -1 and Err carries QProcess's error text
// instead of the tool's output.
TRun RunTool(const QStringList &args, const QByteArray &input = {}, const QString &exe = QStringLiteral(DESKFLEET_DB_EXE)) {
  QProcess p;
  p.start(exe, args);
  TRun r;
  if (!p.waitForStarted()) {
    r.Err = p.errorString();
    return r;
  }
  p.write(input);
  // Closing the write side gives a tool that reads standard input ("-") its end of input; without
  // it, import-text would wait forever, because the wait below has no timeout.
  p.closeWriteChannel();
  p.waitForFinished(-1);
  // A crash or a kill maps to -1 rather than to whatever exitCode() reports for an abnormal end.
  r.Code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.Out = QString::fromUtf8(p.readAllStandardOutput());
  r.Err = QString::fromUtf8(p.readAllStandardError());
  return r;
}

// Runs the built tool on the test's folder: {"show"} becomes {"--dir", <folder>, "show"}. The list
// is taken by value because it is changed in place.
TRun Db(const TTestFolder &dir, QStringList args, const QByteArray &input = {}) {
  args.prepend(dir.Path());
  args.prepend(QStringLiteral("--dir"));
  return RunTool(args, input);
}

// Parses the database file currently stored in the folder; the caller owns the parsed document.
std::unique_ptr<TQJson> Document(const TTestFolder &dir) {
  return std::unique_ptr<TQJson>(ParseDoc(dir.Read(QStringLiteral("SvrDB.json"))));
}

// Titles of the servers in the "New Import" folder of the stored file.
QStringList ImportedTitles(const TTestFolder &dir) {
  // Walks the records under Connections.data and keeps only the record whose key equals
  // KEY_IMPORT_FOLDER. It collects that record's child titles in stored order, so the result is an
  // empty list when no import has saved anything.
  auto doc = Document(dir);
  QStringList titles;
  for (const TQJson *rec : doc->ItemByPath(QStringLiteral("Connections.data"))->Children()) {
    if (rec->ValueByName(QStringLiteral("key"), QString()) != KEY_IMPORT_FOLDER) continue;
    for (const TQJson *s : rec->ItemByName(QStringLiteral("data"))->Children())
      titles << s->ValueByName(QStringLiteral("title"), QString());
  }
  return titles;
}

// Name of the database file inside each test folder.
const QString DB = QStringLiteral("SvrDB.json");

} // namespace

// The first command on an empty folder writes a new database with exactly three top-level members.
// The listing shows the ID Cards root title on the first line and the Connections root title on
// the second, with "(0x0)" meaning no folders and no servers.
TEST(DeskfleetDb, FreshFolderGetsTheFreshDatabaseAndShowsBothRoots) {
  TTestFolder dir;
  const TRun r = Db(dir, {QStringLiteral("show")});
  EXPECT_EQ(r.Code, 0) << r.Err.toStdString();
  EXPECT_EQ(r.Out, QStringLiteral("用户\n服务器(0x0)\n"));
  ASSERT_TRUE(dir.Exists(DB));
  auto doc = Document(dir);
  EXPECT_EQ(TopNames(*doc), (QStringList{QStringLiteral("Connections"), QStringLiteral("ID Cards"),
                                         QStringLiteral("PublicParam")}));
}

TEST(DeskfleetDb, WithoutDirWorksOnTheProgramFolder) {
  TTestFolder dir;
  // A copy of the binary inside the test folder makes that folder the program folder, so the run
  // needs no --dir and the database must appear beside the copy.
  const QString exe = dir.File(QStringLiteral("deskfleet-db"));
  ASSERT_TRUE(QFile::copy(QStringLiteral(DESKFLEET_DB_EXE), exe));
  const TRun r = RunTool({QStringLiteral("show")}, {}, exe);
  EXPECT_EQ(r.Code, 0) << r.Err.toStdString();
  EXPECT_TRUE(dir.Exists(DB));
}

// Without --dir the tool takes the folder the program would: an installed copy (its
// library folder beside its bin folder) the user's data folder, unless a database
// beside it or DESKFLEET_HOME says otherwise. --help names the folder it would use.
TEST(DeskfleetDb, WithoutDirFollowsTheProgramsDataFolderRule) {
  // One layout to try: whether a database file lies beside the binary, whether DESKFLEET_HOME is
  // set, and the folder the tool should then pick.
  struct TCase {
    const char *Name;
    bool DbBeside;
    bool Named;
    const char *Expected; // under the test's folder
  };
  const TCase cases[] = {
      {"installed: the user's data folder", false, false, "xdg/DeskFleet/"},
      {"a database beside it: a portable copy", true, false, "prefix/bin/"},
      {"DESKFLEET_HOME wins", true, true, "named/"},
  };
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    TTestFolder root;
    // Both folders are needed so that the copy in prefix/bin has a library folder beside it and
    // therefore counts as installed.
    ASSERT_TRUE(QDir().mkpath(root.File(QStringLiteral("prefix/lib/deskfleet"))));
    ASSERT_TRUE(QDir().mkpath(root.File(QStringLiteral("prefix/bin"))));
    const QString exe = root.File(QStringLiteral("prefix/bin/deskfleet-db"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(DESKFLEET_DB_EXE), exe));
    // An empty file is enough to mark a portable copy. In that case the expected folder is
    // prefix/bin/, so the size check below only passes once show has replaced the empty file with
    // a real database.
    if (c.DbBeside) root.Write(QStringLiteral("prefix/bin/") + DB, QByteArray());
    const QString expected = root.File(QString::fromLatin1(c.Expected));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // HOME and XDG_DATA_HOME point into the test folder, so the installed case writes under
    // root/xdg/DeskFleet/ and never touches the real user's data folder.
    env.insert(QStringLiteral("HOME"), root.File(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), root.File(QStringLiteral("xdg")));
    if (c.Named) env.insert(QStringLiteral("DESKFLEET_HOME"), root.File(QStringLiteral("named")));
    else env.remove(QStringLiteral("DESKFLEET_HOME"));
    // Runs the copy with the prepared environment and no --dir, returning the exit code and
    // standard output.
    auto run = [&](const QString &arg) {
      QProcess p;
      p.setProcessEnvironment(env);
      p.start(exe, {arg});
      p.waitForFinished(-1);
      return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()));
    };

    const auto help = run(QStringLiteral("--help"));
    EXPECT_EQ(help.first, 0);
    // Expected ends with '/', so this also checks that --help prints the folder with a trailing
    // separator.
    EXPECT_TRUE(help.second.contains(QStringLiteral("In use here: ") + expected)) << help.second.toStdString();
    const auto show = run(QStringLiteral("show"));
    EXPECT_EQ(show.first, 0);
    EXPECT_EQ(show.second, QStringLiteral("用户\n服务器(0x0)\n"));
    EXPECT_GT(QFileInfo(expected + DB).size(), 0);
    // Only in the installed case must no database be created beside the binary; in the other two
    // cases the file there exists by design.
    if (!c.DbBeside) {
      EXPECT_FALSE(root.Exists(QStringLiteral("prefix/bin/") + DB));
    }
  }
}

TEST(DeskfleetDb, ImportTextAddsServersToNewImportAndShowCountsThem) {
  TTestFolder dir;
  // Blanks separate fields like commas; a port that is no number becomes 3389.
  TRun r = Db(dir, {QStringLiteral("import-text"), QStringLiteral("-")},
              "10.0.0.1,admin,123,3389\r\n\"web 2\" admin 456 http\n");
  ASSERT_EQ(r.Code, 0) << r.Err.toStdString();

  dir.Write(QStringLiteral("more.txt"), "10.0.0.3,root,789,3390\n");
  // A second import, this time from a named file, adds to the same import folder instead of
  // creating another one.
  r = Db(dir, {QStringLiteral("import-text"), dir.File(QStringLiteral("more.txt"))});
  ASSERT_EQ(r.Code, 0) << r.Err.toStdString();

  r = Db(dir, {QStringLiteral("show")});
  // The Connections root now shows one folder and three servers as "(1x3)". The import folder
  // shows its own count, and the servers appear in input order across both runs, each title
  // followed by the fixed import suffix.
  EXPECT_EQ(r.Out, QStringLiteral("用户\n"
                                  "服务器(1x3)\n"
                                  "  New Import(x3)\n"
                                  "    10.0.0.1 - 批量导入\n"
                                  "    web 2 - 批量导入\n"
                                  "    10.0.0.3 - 批量导入\n"));

  auto doc = Document(dir);
  // Items(0) is the import folder, the only record under Connections.data after these imports.
  const TQJson *servers = doc->ItemByPath(QStringLiteral("Connections.data"))->Items(0)->ItemByName(QStringLiteral("data"));
  ASSERT_EQ(servers->Count(), 3);
  // Items(1) is "web 2", whose port field "http" was stored as 3389; Items(2) kept its given port
  // of 3390.
  EXPECT_EQ(servers->Items(1)->IntByName(QStringLiteral("port"), 0), 3389);
  EXPECT_EQ(servers->Items(2)->IntByName(QStringLiteral("port"), 0), 3390);
  // The password is stored enciphered; decrypting it gives back the plain text from the input
  // line.
  EXPECT_EQ(DecryptPwd(servers->Items(2)->ValueByName(QStringLiteral("password"), QString())), QStringLiteral("789"));
}

TEST(DeskfleetDb, FailingRowStopsTheImportButKeepsAndSavesTheRowsBefore) {
  // Row is the zero-based index of the line that must fail; Saved lists the titles that must still
  // be stored after the failure.
  struct TCase {
    const char *Name;
    QByteArray Input;
    int Row;
    QStringList Saved;
  };
  // In the first case the empty line at index 1 fails, so only "a" is kept and "b" is never read.
  // A password in non-Latin characters likewise fails at its own row.
  const TCase cases[] = {
      {"empty line between good ones", "a,u,p,1\n\nb,u,p,2\n", 1, {QStringLiteral("a")}},
      {"three fields", "a,u,p,1\nb,u,p,2\nc,u,p\nd,u,p,4\n", 2, {QStringLiteral("a"), QStringLiteral("b")}},
      {"first line fails", "only,three,fields\na,u,p,1\n", 0, {}},
      {"password the cipher cannot hold", "a,u,p,1\nb,u,密码,2\n", 1, {QStringLiteral("a")}},
  };
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    TTestFolder dir;
    const TRun r = Db(dir, {QStringLiteral("import-text"), QStringLiteral("-")}, c.Input);
    // Exit code 1 together with a message that names standard input as the source and the failing
    // row number.
    EXPECT_EQ(r.Code, 1);
    EXPECT_TRUE(r.Err.startsWith(QStringLiteral("deskfleet-db: standard input: Error in Row %1: ").arg(c.Row)))
        << r.Err.toStdString();
    // Exactly one newline: the whole failure report is a single line.
    EXPECT_EQ(r.Err.count(QLatin1Char('\n')), 1) << r.Err.toStdString();
    EXPECT_EQ(ImportedTitles(dir), c.Saved);
  }
}

TEST(DeskfleetDb, BackupThenRestorePutsTheBackedUpDatabaseBack) {
  TTestFolder dir;
  ASSERT_EQ(Db(dir, {QStringLiteral("import-text"), QStringLiteral("-")}, "中文服务器,u,p,1\nb,u,p,2\n").Code, 0);
  const QString shown = Db(dir, {QStringLiteral("show")}).Out;
  const QString bak = dir.File(QStringLiteral("SvrDB.json.bak"));

  // Backup writes to a path given on the command line, here a file inside the same folder.
  TRun r = Db(dir, {QStringLiteral("backup"), bak});
  ASSERT_EQ(r.Code, 0) << r.Err.toStdString();
  const QByteArray backup = dir.Read(QStringLiteral("SvrDB.json.bak"));
  // The backup is one line: uppercase hex in whole 16-digit blocks (8 bytes each), ended by CRLF.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^([0-9A-F]{16})+\r\n$")).match(QString::fromLatin1(backup)).hasMatch());

  // Changing the database after the backup makes the effect of restore visible in the listing.
  ASSERT_EQ(Db(dir, {QStringLiteral("import-text"), QStringLiteral("-")}, "c,u,p,3\n").Code, 0);
  ASSERT_NE(Db(dir, {QStringLiteral("show")}).Out, shown);

  r = Db(dir, {QStringLiteral("restore"), bak});
  EXPECT_EQ(r.Code, 0) << r.Err.toStdString();
  EXPECT_EQ(Db(dir, {QStringLiteral("show")}).Out, shown);
  // The non-ASCII title survives the backup and restore round trip unchanged.
  EXPECT_EQ(ImportedTitles(dir), (QStringList{QStringLiteral("中文服务器"), QStringLiteral("b")}));
}

TEST(DeskfleetDb, RestoreOfAFileThatIsNoBackupLeavesTheDatabaseAlone) {
  struct TCase {
    const char *Name;
    // QByteArray() is null while "" is empty but not null. This lets the "empty file" case write a
    // zero-length file while the "missing file" case writes nothing at all.
    QByteArray Content; // null: the file does not exist
  };
  const TCase cases[] = {
      {"plain text", "this is not a backup\n"},
      {"hex that deciphers to nothing usable", "0123456789ABCDEF0123456789ABCDEF\r\n"},
      {"empty file", ""},
      {"missing file", QByteArray()},
  };
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    TTestFolder dir;
    ASSERT_EQ(Db(dir, {QStringLiteral("import-text"), QStringLiteral("-")}, "a,u,p,1\n").Code, 0);
    const QByteArray before = dir.Read(DB);
    if (!c.Content.isNull()) dir.Write(QStringLiteral("input"), c.Content);
    const TRun r = Db(dir, {QStringLiteral("restore"), dir.File(QStringLiteral("input"))});
    // Every unusable input ends with exit code 2 and a single stderr line, and the database bytes
    // stay exactly as they were.
    EXPECT_EQ(r.Code, 2);
    EXPECT_TRUE(r.Err.startsWith(QStringLiteral("deskfleet-db: ")) && r.Err.count(QLatin1Char('\n')) == 1)
        << r.Err.toStdString();
    EXPECT_EQ(dir.Read(DB), before);
  }
}

TEST(DeskfleetDb, MergeAddsNewKeysOnceFromDatabaseOrBackup) {
  TTestFolder source;
  // The source folder holds two imported servers and also a backup of them, so merge can be tried
  // on both file formats.
  ASSERT_EQ(Db(source, {QStringLiteral("import-text"), QStringLiteral("-")}, "a,u,p,1\nb,u,p,2\n").Code, 0);
  ASSERT_EQ(Db(source, {QStringLiteral("backup"), source.File(QStringLiteral("src.bak"))}).Code, 0);

  for (const char *file : {"SvrDB.json", "src.bak"}) {
    SCOPED_TRACE(file);
    TTestFolder target;
    ASSERT_EQ(Db(target, {QStringLiteral("import-text"), QStringLiteral("-")}, "own,u,p,1\n").Code, 0);
    const QString from = source.File(QString::fromLatin1(file));

    TRun r = Db(target, {QStringLiteral("merge"), from});
    EXPECT_EQ(r.Code, 0) << r.Err.toStdString();
    // Both hold the "New Import" folder under its fixed key: only its new servers come over.
    EXPECT_TRUE(r.Out.startsWith(QStringLiteral("added 0 records under the connections root, 2 servers"))) << r.Out.toStdString();
    // The target's own server stays first, and the merged servers are appended after it in source
    // order.
    EXPECT_EQ(ImportedTitles(target), (QStringList{QStringLiteral("own"), QStringLiteral("a"), QStringLiteral("b")}));

    // A second merge of the same file finds every key already present, adds nothing and leaves the
    // stored bytes identical.
    const QByteArray once = target.Read(DB);
    r = Db(target, {QStringLiteral("merge"), from});
    EXPECT_EQ(r.Code, 0);
    EXPECT_TRUE(r.Out.startsWith(QStringLiteral("added 0 records under the connections root, 0 servers into existing folders, 0 ID cards")));
    EXPECT_EQ(target.Read(DB), once);
  }
}

// A merge source that yields no document ends with code 2, prints no summary line and leaves the
// database as it was.
TEST(DeskfleetDb, MergeOfAFileWithNothingParseableSavesNothing) {
  TTestFolder dir;
  ASSERT_EQ(Db(dir, {QStringLiteral("import-text"), QStringLiteral("-")}, "a,u,p,1\n").Code, 0);
  const QByteArray before = dir.Read(DB);
  dir.Write(QStringLiteral("junk"), "no database here\n");
  const TRun r = Db(dir, {QStringLiteral("merge"), dir.File(QStringLiteral("junk"))});
  EXPECT_EQ(r.Code, 2);
  EXPECT_TRUE(r.Out.isEmpty());
  EXPECT_EQ(dir.Read(DB), before);
}

TEST(DeskfleetDb, CheckReportsEachProblemAndTellsUnreadableApart) {
  // head opens the ID Cards root (empty) and the Connections root up to its data array; tail
  // closes that array and adds PublicParam. Each case then places its records in between.
  const QByteArray head = R"({"ID Cards": {"key": "{4803A91A-49D0-4D2B-B6E1-EB7ECC43CB4C}", "type": 5, "title": "用户", "data": []},
"Connections": {"key": "{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}", "type": 4, "title": "服务器", "data": [)";
  const QByteArray tail = R"(]}, "PublicParam": {"encryption": false}})";
  const QByteArray folderHead = R"({"key": "{11111111-1111-1111-1111-111111111111}", "type": 3, "title": "F", "data": [)";
  // Builds a type-2 record with the given key, title "s" and an address. Its extra text is
  // appended after the address field, so it must start with a comma.
  auto server = [](const char *key, const char *extra) {
    return QByteArray(R"({"key": ")") + key + R"(", "type": 2, "title": "s", "server": "10.0.0.1")" + extra + "}";
  };
  const char *k1 = "{22222222-2222-2222-2222-222222222222}";
  const char *k2 = "{33333333-3333-3333-3333-333333333333}";

  struct TCase {
    const char *Name;
    QByteArray Db;
    // When not empty, written as DeskFleet.ini beside the database, so check also reports problems
    // in that settings file.
    QByteArray Ini; // DeskFleet.ini beside it, when not empty
    int Code;
    const char *Expect; // in stdout (code 0 and 1) or stderr (code 2)
  };
  // The "type outside" case removes the record's first "type": 2, so only the type 7 from its
  // extra text remains. The "empty address" case replaces the address with nothing. The "nested
  // too deep" case opens 100000 arrays against a 512-level limit.
  const TCase cases[] = {
      {"clean", head + folderHead + server(k1, R"(, "password": "6B0EA5")") + "]}" + tail, {}, 0,
       "no problems: 1 folders, 1 servers, 0 ID cards"},
      {"type outside 1 to 5", head + server(k1, R"(, "type": 7)").replace("\"type\": 2, ", "") + tail, {}, 1,
       "Connections.data[0] \"s\": type 7 is not a record kind"},
      {"duplicate key", head + server(k1, "") + "," + server(k1, "") + tail, {}, 1, "duplicate key {2222"},
      {"key not GUID text", head + server("{2222-lower-case}", "") + tail, {}, 1, "is not GUID text"},
      {"empty address", head + server(k1, "").replace("10.0.0.1", "") + tail, {}, 1, "the server address is empty"},
      {"password not hexadecimal pairs", head + server(k1, R"(, "password": "XYZ1")") + tail, {}, 1,
       "the stored password is not hexadecimal pairs"},
      {"folder in a folder", head + folderHead + R"({"key": ")" + k2 + R"(", "type": 3, "title": "G", "data": []}]})" + tail,
       {}, 1, "Connections.data[0].data[0] \"G\": a folder nested in a folder"},
      {"missing root", R"({"Connections": {"key": "{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}", "type": 4, "title": "服务器", "data": []}, "PublicParam": {}})",
       {}, 1, "ID Cards: the root is missing"},
      {"settings file problem", head + tail, "[Cipher]\nPasswordTable=xyz\n", 1, "PasswordTable"},
      {"not JSON", "{\"Connections\": [", {}, 2, "SvrDB.json: "},
      {"enciphered garbage", "0123456789ABCDEF0123456789ABCDEF\r\n", {}, 2, "SvrDB.json: "},
      {"JSON but no document", "[1, 2, 3]", {}, 2, "SvrDB.json: "},
      {"root of the wrong kind", R"({"Connections": [{"key": "{22222222-2222-2222-2222-222222222222}", "type": 2}]})", {},
       2, "SvrDB.json: \"Connections\" holds an array, not a root record"},
      {"syntax error", "{\n  \"Connections\": {\n    \"data\": [,]\n  }\n}", {}, 2,
       "SvrDB.json: JSON syntax error at line 3, column 14"},
      {"nested too deep", QByteArray(100000, '[') + QByteArray(100000, ']'), {}, 2,
       "SvrDB.json: the JSON text is nested deeper than 512 levels"},
  };
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    TTestFolder dir;
    dir.Write(DB, c.Db);
    if (!c.Ini.isEmpty()) dir.Write(QStringLiteral("DeskFleet.ini"), c.Ini);
    const TRun r = Db(dir, {QStringLiteral("check")});
    EXPECT_EQ(r.Code, c.Code) << r.Out.toStdString() << r.Err.toStdString();
    // Problems in a readable database go to stdout with code 1; an unreadable file is reported on
    // stderr with code 2.
    const QString &where = c.Code == 2 ? r.Err : r.Out;
    EXPECT_TRUE(where.contains(QString::fromUtf8(c.Expect))) << r.Out.toStdString() << r.Err.toStdString();
    if (c.Code == 1) {
      EXPECT_FALSE(r.Out.contains(QStringLiteral("no problems")));
    }
    if (c.Code == 2) {
      // For every unreadable case, check must leave the file byte-identical rather than replacing
      // it with a fresh database.
      EXPECT_EQ(dir.Read(DB), c.Db) << "an unreadable database is never overwritten";
    }
  }
}

TEST(DeskfleetDb, WhileAnotherProcessHoldsTheDatabaseOnlyReadersRun) {
  TTestFolder dir;
  ASSERT_EQ(Db(dir, {QStringLiteral("import-text"), QStringLiteral("-")}, "a,u,p,1\n").Code, 0);
  ASSERT_EQ(Db(dir, {QStringLiteral("backup"), dir.File(QStringLiteral("b.bak"))}).Code, 0);
  const QByteArray before = dir.Read(DB);
  const QString shown = Db(dir, {QStringLiteral("show")}).Out;

  // This test process is another process than the tool, as the running program would be.
  TSvrStore lock(dir.Path());
  ASSERT_TRUE(lock.Lock());

  // Backup counts as a writer here even though it only reads the database; the check after the
  // loop confirms that no backup file is created.
  const QStringList writers[] = {
      {QStringLiteral("import-text"), QStringLiteral("-")},
      {QStringLiteral("backup"), dir.File(QStringLiteral("c.bak"))},
      {QStringLiteral("restore"), dir.File(QStringLiteral("b.bak"))},
      {QStringLiteral("merge"), dir.File(QStringLiteral("b.bak"))},
  };
  for (const QStringList &args : writers) {
    SCOPED_TRACE(args[0].toStdString());
    // Every writer gets the same input, but only import-text reads it.
    const TRun r = Db(dir, args, "b,u,p,2\n");
    EXPECT_EQ(r.Code, 3);
    EXPECT_TRUE(r.Err.contains(QStringLiteral("in use by test_deskfleet_db (pid %1)").arg(getpid())))
        << r.Err.toStdString();
    EXPECT_EQ(r.Err.count(QLatin1Char('\n')), 1);
  }
  EXPECT_FALSE(dir.Exists(QStringLiteral("c.bak")));

  // Readers still run while the lock is held, and neither show nor check changes the stored file.
  TRun r = Db(dir, {QStringLiteral("show")});
  EXPECT_EQ(r.Code, 0) << r.Err.toStdString();
  EXPECT_EQ(r.Out, shown);
  r = Db(dir, {QStringLiteral("check")});
  EXPECT_EQ(r.Code, 0) << r.Out.toStdString() << r.Err.toStdString();
  EXPECT_EQ(dir.Read(DB), before);

  // Once the lock is released, the same writer that failed before now succeeds.
  lock.Unlock();
  EXPECT_EQ(Db(dir, {QStringLiteral("import-text"), QStringLiteral("-")}, "b,u,p,2\n").Code, 0);
}

TEST(DeskfleetDb, ReadersOnAHeldFreshFolderWriteNothing) {
  TTestFolder dir;
  TSvrStore lock(dir.Path());
  ASSERT_TRUE(lock.Lock());
  // Unlike the first test, show on a held, empty folder prints the fresh listing but creates no
  // database file.
  const TRun r = Db(dir, {QStringLiteral("show")});
  EXPECT_EQ(r.Code, 0) << r.Err.toStdString();
  EXPECT_EQ(r.Out, QStringLiteral("用户\n服务器(0x0)\n"));
  EXPECT_FALSE(dir.Exists(DB));
}

TEST(DeskfleetDb, AWriterKilledWhileHoldingTheDatabaseLeavesItFreeAndDumpsNoCore) {
  TTestFolder dir;
  // import-text holds the database while it waits for its input.
  QProcess holder;
  holder.start(QStringLiteral(DESKFLEET_DB_EXE),
               {QStringLiteral("--dir"), dir.Path(), QStringLiteral("import-text"), QStringLiteral("-")});
  ASSERT_TRUE(holder.waitForStarted());
  const qint64 pid = holder.processId();
  const QByteArray named = QByteArray::number(pid) + '\n';
  // Polls up to 3000 times every 10 ms, about 30 seconds, until the lock file starts with the
  // holder's pid and a newline.
  for (int i = 0; i < 3000 && !dir.Read(QStringLiteral("SvrDB.json.lock")).startsWith(named); ++i) usleep(10000);
  ASSERT_TRUE(dir.Read(QStringLiteral("SvrDB.json.lock")).startsWith(named)) << "the tool never took the lock";

  // Its memory holds the plain passwords once it has read them.
  QFile limits(QStringLiteral("/proc/%1/limits").arg(pid));
  ASSERT_TRUE(limits.open(QIODevice::ReadOnly));
  // Captures the soft and hard limit columns of the core size line; both must be zero.
  const QRegularExpression core(QStringLiteral("^Max core file size +(\\S+) +(\\S+)"),
                                QRegularExpression::MultilineOption);
  const QRegularExpressionMatch m = core.match(QString::fromUtf8(limits.readAll()));
  ASSERT_TRUE(m.hasMatch());
  EXPECT_EQ(m.captured(1), QStringLiteral("0"));
  EXPECT_EQ(m.captured(2), QStringLiteral("0"));

  // While the holder lives, a second writer ends with code 3 and a message naming the holder's
  // program and pid.
  TRun r = Db(dir, {QStringLiteral("import-text"), QStringLiteral("-")}, "a,u,p,1\n");
  EXPECT_EQ(r.Code, 3);
  EXPECT_TRUE(r.Err.contains(QStringLiteral("in use by deskfleet-db (pid %1)").arg(pid))) << r.Err.toStdString();

  ::kill(pid_t(pid), SIGKILL);
  ASSERT_TRUE(holder.waitForFinished());
  r = Db(dir, {QStringLiteral("import-text"), QStringLiteral("-")}, "a,u,p,1\n");
  EXPECT_EQ(r.Code, 0) << r.Err.toStdString();
  EXPECT_EQ(ImportedTitles(dir), QStringList({QStringLiteral("a")}));
}

TEST(DeskfleetDb, LockFailuresSayWhatFailedWithTheirOwnExitCodes) {
  {
    TTestFolder dir;
    // A read-only folder makes taking the lock fail. That gives code 4 with the system's error
    // text, not the "in use" message, and show still works because readers take no lock.
    ASSERT_EQ(Db(dir, {QStringLiteral("import-text"), QStringLiteral("-")}, "a,u,p,1\n").Code, 0);
    const QByteArray before = dir.Read(DB);
    TReadOnlyFolder readOnly(dir.Path());
    ASSERT_TRUE(readOnly.Ok());
    TRun r = Db(dir, {QStringLiteral("import-text"), QStringLiteral("-")}, "b,u,p,2\n");
    EXPECT_EQ(r.Code, 4);
    EXPECT_TRUE(r.Err.contains(QStringLiteral("Read-only file system")) || r.Err.contains(QStringLiteral("Permission denied")))
        << r.Err.toStdString();
    EXPECT_FALSE(r.Err.contains(QStringLiteral("in use"))) << r.Err.toStdString();
    EXPECT_EQ(r.Err.count(QLatin1Char('\n')), 1);
    r = Db(dir, {QStringLiteral("show")});
    EXPECT_EQ(r.Code, 0) << "readers need no lock: " << r.Err.toStdString();
    EXPECT_TRUE(r.Out.contains(QStringLiteral("a"))) << r.Out.toStdString();
    EXPECT_EQ(dir.Read(DB), before);
  }
  {
    TTestFolder dir;
    // A directory where the lock file belongs gives code 5. It wins over the missing merge source,
    // which would otherwise be a code-2 error, and no database is created.
    ASSERT_TRUE(QDir(dir.Path()).mkdir(QStringLiteral("SvrDB.json.lock")));
    const TRun r = Db(dir, {QStringLiteral("merge"), dir.File(QStringLiteral("x.bak"))});
    EXPECT_EQ(r.Code, 5);
    EXPECT_TRUE(r.Err.contains(QStringLiteral("Is a directory"))) << r.Err.toStdString();
    EXPECT_FALSE(dir.Exists(DB));
  }
}

TEST(DeskfleetDb, CommandLineMistakesAreUsageErrors) {
  TTestFolder dir;
  // Missing or unknown commands, missing or extra arguments, an unknown option and --dir without a
  // value all count as usage errors.
  const QStringList cases[] = {
      {},
      {QStringLiteral("frobnicate")},
      {QStringLiteral("backup")},
      {QStringLiteral("import-text")},
      {QStringLiteral("show"), QStringLiteral("extra")},
      {QStringLiteral("merge"), QStringLiteral("a"), QStringLiteral("b")},
      {QStringLiteral("--bogus"), QStringLiteral("show")},
      {QStringLiteral("show"), QStringLiteral("--dir")},
  };
  for (const QStringList &args : cases) {
    SCOPED_TRACE(args.join(QLatin1Char(' ')).toStdString());
    const TRun r = Db(dir, args);
    // Code 64 with a single "usage:" line on stderr and nothing on stdout. Since no case creates
    // the database, usage is checked before the folder is used.
    EXPECT_EQ(r.Code, 64);
    EXPECT_TRUE(r.Err.startsWith(QStringLiteral("deskfleet-db: usage: "))) << r.Err.toStdString();
    EXPECT_EQ(r.Err.count(QLatin1Char('\n')), 1);
    EXPECT_TRUE(r.Out.isEmpty());
  }
  EXPECT_FALSE(dir.Exists(DB));

  // --help is no usage error: it ends with code 0 and lists the commands.
  const TRun help = Db(dir, {QStringLiteral("--help")});
  EXPECT_EQ(help.Code, 0);
  EXPECT_TRUE(help.Out.contains(QStringLiteral("import-text")));
}

TEST(DeskfleetDb, MissingFolderIsAnError) {
  TTestFolder dir;
  // A --dir naming a folder that does not exist ends with code 2 instead of creating it.
  const TRun r = RunTool({QStringLiteral("--dir"), dir.File(QStringLiteral("nowhere")), QStringLiteral("show")});
  EXPECT_EQ(r.Code, 2);
  EXPECT_TRUE(r.Err.contains(QStringLiteral("no such folder")));
}

TEST(DeskfleetDb, FailedMigrationNamesTheListFile) {
  TTestFolder dir;
  // An old server list whose single entry has a password that is not hex pairs, so converting it
  // must fail.
  const QByteArray ini = "[MISC]\nMaxServerId=1\n[ServerItem1]\nserver=10.0.0.1\npassword=XYZ1\n";
  dir.Write(QStringLiteral("SvrList.ini"), ini);
  for (const char *command : {"show", "check"}) {
    SCOPED_TRACE(command);
    // show and check both fail on the conversion. The message names the list file, section and
    // field, never the database file; no database is written and the list file stays as it was.
    const TRun r = Db(dir, {QString::fromLatin1(command)});
    EXPECT_EQ(r.Code, 2);
    EXPECT_TRUE(r.Err.contains(QStringLiteral("SvrList.ini: [ServerItem1] password: "))) << r.Err.toStdString();
    EXPECT_FALSE(r.Err.contains(DB)) << r.Err.toStdString();
    EXPECT_FALSE(QFile::exists(dir.File(DB)));
    EXPECT_EQ(dir.Read(QStringLiteral("SvrList.ini")), ini);
  }
}

int main(int argc, char **argv) {
  // The application object exists for the whole run, before any test starts a process or reads
  // files through Qt.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
