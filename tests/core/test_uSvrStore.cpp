/*
 * Exercises TSvrStore end to end on throwaway folders. It covers loading and repairing the
 * database document, refusing to overwrite one that cannot be read, saving in plain or enciphered
 * form, migrating older list files, backup, restore, merge, key lookups and the folder lock. Each
 * test writes the files it needs into a TTestFolder and loads through Load, which sets FLoad
 * around LoadData. TListSink turns the tree walk into "depth:caption" lines so the shown tree can
 * be compared as text. FileDoc reparses the file on disk, so checks see what was written, not the
 * store's in-memory document.
 */
#include "uAnsi.h"
#include "uAtomicFile.h"
#include "uEncrypt.h"
#include "uRdpConst.h"
#include "uSvrStore.h"
#include "uTreeRules.h"

#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// The UTF-8 byte order mark, which starts every plain-JSON save. Json() puts it before
// hand-written documents so they look like files the store wrote.
const QByteArray BOM("\xEF\xBB\xBF");

std::unique_ptr<TQJson> FileDoc(const TTestFolder &dir) {
  // Parses the database file as it is now on disk. The caller owns the result.
  return std::unique_ptr<TQJson>(ParseDoc(dir.Read(DB_FILE_NAME)));
}

QByteArray Json(const char *text) { return BOM + QByteArray(text); }

// Loads a store on dir the way the program starts.
std::unique_ptr<TSvrStore> Load(const TTestFolder &dir, TTreeSink *sink = nullptr) {
  auto s = std::make_unique<TSvrStore>(dir.Path());
  // Unforced saves are skipped while FLoad is set, as UnforcedSaveDuringLoadIsSkipped shows.
  // Clearing it after LoadData lets the test's own later saves write.
  s->FLoad = true;
  s->LoadData(sink);
  s->FLoad = false;
  return s;
}

std::string Compact(const TQJson *j) { return j ? j->EncodeUtf8(false) : "<none>"; }

// Records the walk as "depth:caption" lines.
class TListSink : public TTreeSink {
public:
  // The sink's own node, handed to the store as an opaque void* and read back in the other
  // callbacks.
  struct Node {
    TQJson *Item;
    int Depth;
  };
  // An item with a negative image index gets no node and no line, which is why the type-9 record
  // in TreeWalkRules does not show. Otherwise the depth is 0 for a null parent, else the parent's
  // depth plus one. Nodes are held through unique_ptr so each returned pointer stays valid as the
  // vector grows.
  void *AddTreeNode(void *parent, TQJson *item) override {
    if (NodeImageIndex(*item) < 0) return nullptr;
    const int depth = parent ? static_cast<Node *>(parent)->Depth + 1 : 0;
    FNodes.push_back(std::make_unique<Node>(Node{item, depth}));
    FLines << QStringLiteral("%1:%2").arg(depth).arg(NodeCaption(*item));
    return FNodes.back().get();
  }
  void *FindNodeByKey(const QString &key) override {
    // Linear search over every node made so far; the first node whose item has that key wins.
    for (auto &n : FNodes)
      if (n->Item->ValueByName("key", "") == key) return n.get();
    return nullptr;
  }
  // Re-points an existing node at another item. This is how the root node comes to stand for the
  // nested type-4 record in TreeWalkRules.
  void BindNode(void *node, TQJson *item) override { static_cast<Node *>(node)->Item = item; }
  void UpdateNodeCaption(void *node, TQJson *item) override {
    // Overwrites the most recent line with the count caption, keeping the node's depth. In the
    // expected walks, each counted caption comes before the lines of its children.
    FLines.last() = QStringLiteral("%1:%2").arg(static_cast<Node *>(node)->Depth).arg(CountCaption(*item));
  }
  std::vector<std::unique_ptr<Node>> FNodes;
  QStringList FLines;
};
} // namespace

TEST(StoreLoad, FirstStartWritesFreshDocumentThenRootsReorder) {
  TTestFolder dir;
  TListSink sink;
  auto s = Load(dir, &sink);
  auto file = FileDoc(dir);
  // On first start, the file is written with Connections first and a settings object of seven
  // false switches, including encryption.
  EXPECT_EQ(TopNames(*file), QStringList({"Connections", "ID Cards", "PublicParam"}));
  EXPECT_EQ(Compact(file->ItemByName("PublicParam")),
            R"({"diskdevices":false,"printers":false,"smardcards":false,"serialports":false,"serverconsol":false,"useadmin":false,"encryption":false})");
  EXPECT_EQ(Compact(file->ItemByName("Connections")),
            R"({"key":"{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}","type":4,"title":"服务器","data":[]})");
  // The in-memory document puts ID Cards first. The file only takes that order on the next save,
  // checked at the end.
  EXPECT_EQ(TopNames(*s->Doc()), QStringList({"ID Cards", "Connections", "PublicParam"}));
  EXPECT_EQ(sink.FLines, QStringList({"0:用户", "0:服务器(0x0)"}));
  EXPECT_TRUE(dir.Read(DB_FILE_NAME).startsWith(BOM));
  struct stat st;
  ASSERT_EQ(stat(QFile::encodeName(dir.File(DB_FILE_NAME)).constData(), &st), 0);
  // Compares only the permission bits; type bits in st_mode are masked off.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the database holds passwords: its owner only";

  // An unforced save goes through here because Load has already cleared FLoad.
  ASSERT_TRUE(s->SaveData(s->Doc(), false));
  EXPECT_EQ(TopNames(*FileDoc(dir)), QStringList({"ID Cards", "Connections", "PublicParam"}));
}

TEST(StoreLoad, RepairsSettingsTitlesMissingRootsAndBlankFiles) {
  struct Case {
    const char *name;
    QByteArray file;
    const char *expectTop;  // top-level names after the load, in the file
    const char *expectTree; // the walk's lines
  };
  // Each case writes a file, loads it, and compares the walk lines and the file's top-level order.
  // An empty expectTop means the file must stay byte for byte as written.
  const Case cases[] = {
      {"no settings",
       Json(R"({"ID Cards":{"key":"{4803A91A-49D0-4D2B-B6E1-EB7ECC43CB4C}","type":5,"title":"用户","data":[]},
               "Connections":{"key":"{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}","type":4,"title":"服务器","data":[]}})"),
       "ID Cards,Connections,PublicParam", "0:用户|0:服务器(0x0)"},
      {"titles edited by hand",
       Json(R"({"ID Cards":{"key":"{4803A91A-49D0-4D2B-B6E1-EB7ECC43CB4C}","type":5,"title":"Users","data":[]},
               "Connections":{"key":"{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}","type":4,"title":"Servers","data":[
                 {"key":"{11111111-1111-1111-1111-111111111111}","type":3,"title":"Web","data":[
                   {"key":"{22222222-2222-2222-2222-222222222222}","type":2,"title":"","server":"10.0.0.5","description":"db"}]}]},
               "PublicParam":{}})"),
       "ID Cards,Connections,PublicParam", "0:用户|0:服务器(1x1)|1:Web(x1)|2:10.0.0.5 - db"},
      {"connections root lost",
       Json(R"({"ID Cards":{"key":"{4803A91A-49D0-4D2B-B6E1-EB7ECC43CB4C}","type":5,"title":"用户","data":[]},"PublicParam":{}})"),
       "ID Cards,Connections,PublicParam", "0:用户|0:服务器(0x0)"},
      {"blank file counts as missing", QByteArray("  \r\n\t\r\n"), "Connections,ID Cards,PublicParam",
       "0:用户|0:服务器(0x0)"},
      {"leading blank lines and trailing spaces",
       "\r\n\r\n" + QByteArray(R"({"ID Cards":{"key":"k","type":5,"title":"用户","data":[]},"Connections":{"key":"{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}","type":4,"title":"服务器","data":[]},"PublicParam":{}})") + "   ",
       "", "0:用户|0:服务器(0x0)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TTestFolder dir;
    dir.Write(DB_FILE_NAME, c.file);
    TListSink sink;
    auto s = Load(dir, &sink);
    EXPECT_EQ(sink.FLines.join('|'), QString::fromUtf8(c.expectTree));
    // Repaired documents are rewritten with ID Cards first. A blank file is treated like a missing
    // one and gets the first-start order with Connections first. A document that needed no repair,
    // blank lines and trailing spaces included, is not written at all.
    if (*c.expectTop) {
      EXPECT_EQ(TopNames(*FileDoc(dir)).join(','), QString::fromUtf8(c.expectTop));
    } else {
      EXPECT_EQ(dir.Read(DB_FILE_NAME), c.file) << "a document read unchanged is not written";
    }
    auto file = FileDoc(dir);
    // Whatever the file held, both root titles and the Connections key end up fixed. Hand-edited
    // titles below the roots, such as "Web", are kept.
    EXPECT_EQ(file->ValueByPath("Connections.title", ""), "服务器");
    EXPECT_EQ(file->ValueByPath("Connections.key", ""), KEY_CONNECTIONS_ROOT);
    EXPECT_EQ(file->ValueByPath("ID Cards.title", ""), "用户");
  }
  // A settings object added at load time has the six switches and no "encryption".
  TTestFolder dir;
  // Reuses the case with no settings object. The object added to an existing document has six
  // switches, unlike the seven written on a first start.
  dir.Write(DB_FILE_NAME, cases[0].file);
  Load(dir);
  EXPECT_EQ(Compact(FileDoc(dir)->ItemByName("PublicParam")),
            R"({"diskdevices":false,"printers":false,"smardcards":false,"serialports":false,"serverconsol":false,"useadmin":false})");
}

// When the first member is not a root record, the walk shows nothing and the file is left alone. A
// later save still keeps the unknown "email" member in PublicParam.
TEST(StoreLoad, FirstMemberNotARootShowsEmptyTreeButKeepsEverything) {
  TTestFolder dir;
  const QByteArray file = Json(
      R"({"PublicParam":{"email":"x"},"ID Cards":{"key":"a","type":5,"title":"Other","data":[]},"Connections":{"key":"b","type":4,"title":"服务器","data":[]}})");
  dir.Write(DB_FILE_NAME, file);
  TListSink sink;
  auto s = Load(dir, &sink);
  EXPECT_TRUE(sink.FLines.isEmpty());
  EXPECT_EQ(dir.Read(DB_FILE_NAME), file) << "nothing to repair in the walk";
  s->SaveData(s->Doc(), false);
  EXPECT_EQ(FileDoc(dir)->ValueByPath("PublicParam.email", ""), "x");
}

// An ID card shows only its title, not its description. The type-9 record gets no line. The
// children of the nested type-4 record appear at depth 1 directly under the root, and that
// record's own title "x" is never shown.
TEST(StoreLoad, TreeWalkRules) {
  TTestFolder dir;
  dir.Write(DB_FILE_NAME, Json(R"({"ID Cards":{"key":"c","type":5,"title":"用户","data":[
      {"key":"c1","type":1,"title":"admin card","description":"not shown"}]},
    "Connections":{"key":"{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}","type":4,"title":"服务器","data":[
      {"key":"s0","type":2,"title":"top","server":"1.1.1.1"},
      {"key":"u","type":9,"title":"unknown kind"},
      {"key":"f1","type":3,"title":"F1","data":[{"key":"s1","type":2,"title":"a"},{"key":"s2","type":2,"title":"b"}]},
      {"key":"inner-root","type":4,"title":"x","data":[{"key":"s3","type":2,"title":"under root"}]}]},
    "PublicParam":{}})"));
  TListSink sink;
  auto s = Load(dir, &sink);
  EXPECT_EQ(sink.FLines, QStringList({"0:用户", "1:admin card", "0:服务器(4x3)", "1:top", "1:F1(x2)", "2:a", "2:b",
                                      "1:under root"}));
  // The root node now stands for the inner type-4 record.
  EXPECT_EQ(sink.FNodes[2]->Item->ValueByName("key", ""), "inner-root");
}

TEST(StoreLoad, UnforcedSaveDuringLoadIsSkipped) {
  TTestFolder dir;
  auto s = Load(dir);
  const QByteArray before = dir.Read(DB_FILE_NAME);
  // Setting FLoad again simulates a save asked for while a load is under way.
  s->FLoad = true;
  s->Doc()->ForcePath("PublicParam.email")->SetAsString("changed");
  EXPECT_FALSE(s->SaveData(s->Doc(), false));
  EXPECT_EQ(dir.Read(DB_FILE_NAME), before);
  // A forced save writes even while FLoad is set.
  EXPECT_TRUE(s->SaveData(s->Doc(), true));
  EXPECT_NE(dir.Read(DB_FILE_NAME), before);
}

TEST(StoreLoad, UnreadableDatabaseIsNeverOverwritten) {
  const QByteArray servers = R"([{"key":"{22222222-2222-2222-2222-222222222222}","type":2,"title":"s"}])";
  // Every entry is a file the store must refuse to load and must never overwrite. The error text
  // names the cause: syntax position, document kind, root kind or nesting depth.
  const struct {
    QByteArray content;
    const char *error; // what the load error says
  } bad[] = {
      {"{\"Connections\": {\"data\": [ broken", "JSON syntax error at line 1, column 28"},
      {"[1, 2, 3]", "does not hold a database document"},
      {"0123456789ABCDEF0123", "neither plain JSON nor the enciphered form"},
      // A root of the wrong kind is not replaced by an empty one: what it holds stays.
      {Json(R"({"ID Cards":{"key":"c","type":5,"title":"用户","data":[]},"Connections":)") + servers + "}",
       "\"Connections\" holds an array, not a root record"},
      {Json(R"({"ID Cards":"cards","Connections":{"key":"k","type":4,"title":"服务器","data":[]},"PublicParam":{}})"),
       "\"ID Cards\" holds a string, not a root record"},
      {Json(R"({"Connections":7})"), "\"Connections\" holds a number"},
      // Plain JSON reports its own error with the file's line and column, blank lines
      // before it counted, never the cipher's reading of it.
      {Json("\r\n\r\n{\"ID Cards\": {},\r\n \"Connections\": {\"data\": [}\r\n}"), "JSON syntax error at line 4, column 27"},
      {"\x01\n[\n1,,2]", "JSON syntax error at line 3, column 3"},
      {Json(std::string(200000, '[').c_str()), "nested deeper than 512 levels"},
  };
  // For each bad file, the load throws and all later writes are blocked: saves, even forced ones,
  // return false and Merge throws. The file must still hold its original bytes at the end.
  for (const auto &[content, error] : bad) {
    SCOPED_TRACE(content.left(80).constData());
    TTestFolder dir;
    dir.Write(DB_FILE_NAME, content);
    TSvrStore s(dir.Path());
    s.FLoad = true;
    EXPECT_THROW(s.LoadData(), EStoreError);
    s.FLoad = false;
    EXPECT_TRUE(s.SavesBlocked());
    EXPECT_TRUE(s.LoadError().contains(QString::fromUtf8(error))) << s.LoadError().toStdString();
    EXPECT_EQ(s.LoadErrorFile(), dir.File(DB_FILE_NAME));
    // A document object still exists after the failed load, so callers holding Doc() do not get
    // null.
    ASSERT_NE(s.Doc(), nullptr);
    EXPECT_FALSE(s.SaveData(s.Doc(), true));
    EXPECT_THROW(s.Merge(dir.File(DB_FILE_NAME)), EStoreError);
    EXPECT_EQ(dir.Read(DB_FILE_NAME), content);
  }
}

// A leading or trailing 0x1A byte, CR LF and a BOM around the JSON are all read as blanks. Since
// the walk needs no repair, the file is not rewritten.
TEST(StoreLoad, ControlBytesAroundTheTextAreReadAsBlanks) {
  const QByteArray doc = R"({"ID Cards":{"key":"k","type":5,"title":"用户","data":[]},"Connections":{"key":"{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}","type":4,"title":"服务器","data":[]},"PublicParam":{}})";
  const QByteArray files[] = {BOM + doc + "\r\n\x1a", "\x1a" + doc, BOM + doc, doc + "\r\n"};
  for (const QByteArray &file : files) {
    SCOPED_TRACE(file.left(4).toHex().constData());
    TTestFolder dir;
    dir.Write(DB_FILE_NAME, file);
    TListSink sink;
    Load(dir, &sink);
    EXPECT_EQ(sink.FLines.join('|'), QStringLiteral("0:用户|0:服务器(0x0)"));
    EXPECT_EQ(dir.Read(DB_FILE_NAME), file) << "a document read unchanged is not written";
  }
}

TEST(StoreSave, EncipheredFormRoundTripsAndSwitchesBack) {
  // Runs once with the default code page and once with a settings file naming CP936.
  for (const char *codePage : {"", "CP936"}) {
    SCOPED_TRACE(codePage);
    TTestFolder dir;
    if (*codePage) dir.Write(SETTINGS_FILE_NAME, QByteArray("[Text]\nCodePage=") + codePage + "\n");
    auto s = Load(dir);
    TQJson *card = s->Doc()->ForcePath("ID Cards.data")->Add();
    card->Add("title", QStringLiteral("管理员卡 😀"));
    s->Doc()->ForcePath("PublicParam.encryption")->SetAsBoolean(true);
    ASSERT_TRUE(s->SaveData(s->Doc(), false));

    const QByteArray raw = dir.Read(DB_FILE_NAME);
    // The enciphered form is uppercase hexadecimal on one line, a whole number of 16-digit groups
    // long, ending in CR LF.
    ASSERT_TRUE(raw.endsWith("\r\n"));
    const QByteArray hex = raw.chopped(2);
    EXPECT_EQ(hex.size() % 16, 0);
    EXPECT_EQ(hex, hex.toUpper());
    EXPECT_FALSE(hex.contains('\n'));
    // Round-tripping through fromHex drops anything that is not a hex digit, so equality proves
    // the text is hex only.
    EXPECT_TRUE(QByteArray::fromHex(hex).toHex().toUpper() == hex) << "only hexadecimal digits";

    auto again = Load(dir);
    // Under CP936 the emoji cannot be encoded, so it comes back as "?". The default code page
    // keeps it.
    const QString expected = *codePage ? QStringLiteral("管理员卡 ?") : QStringLiteral("管理员卡 😀");
    EXPECT_EQ(again->Doc()->ItemByPath("ID Cards.data")->Items(0)->ValueByName("title", ""), expected)
        << "what the code page cannot hold becomes its substitute";
    again->Doc()->ForcePath("PublicParam.encryption")->SetAsBoolean(false);
    // With encryption off again, the next save goes back to plain JSON behind a BOM.
    again->SaveData(again->Doc(), false);
    EXPECT_TRUE(dir.Read(DB_FILE_NAME).startsWith(BOM + "{"));
    // Load applied the folder's settings file, so defaults are restored before the next iteration
    // and later tests.
    ApplySettings(TDbSettings::Defaults());
  }
}

TEST(StoreSave, FailedWriteLeavesOldFileAndNoLeftovers) {
  TTestFolder dir;
  auto s = Load(dir);
  const QByteArray before = dir.Read(DB_FILE_NAME);
  TQJson *data = s->Doc()->ForcePath("Connections.data");
  // 2000 servers make the document far larger than the 4096-byte file size limit set below, so the
  // write fails part way.
  for (int i = 0; i < 2000; ++i) data->Add()->Add("title", QStringLiteral("server number %1").arg(i));

  // A file size limit makes the write fail half-way, as a full disk would.
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  // SIGXFSZ would kill the process by default. Ignoring it makes the oversized write fail with an
  // error, which the save turns into std::runtime_error.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  setrlimit(RLIMIT_FSIZE, &small);
  EXPECT_THROW(s->SaveData(s->Doc(), false), std::runtime_error);
  // The limit and handler are put back before any check, so a failed expectation cannot leave the
  // process limited.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(dir.Read(DB_FILE_NAME), before);
  // After the failed write, the folder holds only the database, with no temporary file left
  // behind.
  EXPECT_EQ(QDir(dir.Path()).entryList(QDir::Files), QStringList({DB_FILE_NAME}));
  // Saving into a folder that is gone reports the system's reason.
  TSvrStore gone(dir.Path() + "no/such/folder");
  TQJson doc;
  try {
    gone.SaveData(&doc, true);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error &e) {
    // The exception text carries the system's error string, checked here for a missing folder.
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
  }
}

TEST(StoreMigration, ListJsonCurrentAndEarlierLayouts) {
  {
    TTestFolder dir;
    // A list file already in the current layout is taken over as it is, with its servers and
    // settings.
    const QByteArray current = R"({"Connections":{"key":"{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}","type":4,"title":"服务器","data":[{"key":"k","type":2,"title":"kept"}]},"ID Cards":{"key":"c","type":5,"title":"用户","data":[]},"PublicParam":{"email":"e"}})";
    dir.Write(LIST_JSON_FILE_NAME, current);
    Load(dir);
    auto file = FileDoc(dir);
    EXPECT_EQ(file->ItemByPath("Connections.data")->Items(0)->ValueByName("title", ""), "kept");
    EXPECT_EQ(file->ValueByPath("PublicParam.email", ""), "e");
    // From now on the database is read, not the list.
    dir.Write(LIST_JSON_FILE_NAME, "{}");
    auto s = Load(dir);
    EXPECT_EQ(s->Doc()->ItemByPath("Connections.data")->Count(), 1);
  }
  TTestFolder dir;
  // The earlier layout maps group names to server arrays. "*" holds servers that belong to no
  // group.
  dir.Write(LIST_JSON_FILE_NAME, R"({"Web":[{"server":"10.0.0.1","user":"a","password":"p1","port":3389,"extra":"x"}],
    "*":[{"server":"10.0.0.9","user":"b","password":"p9","port":3390}],
    "Empty":[]})");
  auto s = Load(dir);
  auto file = FileDoc(dir);
  const TQJson *data = file->ItemByPath("Connections.data");
  ASSERT_EQ(data->Count(), 3);
  const TQJson *web = data->Items(0);
  EXPECT_EQ(web->ValueByName("title", ""), "Web");
  EXPECT_EQ(web->IntByName("type", 0), rtFolder);
  // Each migrated group becomes a folder, and each server a server record titled by its address.
  // Every one gets a freshly made key, and members the importer does not know, such as "extra",
  // are kept.
  EXPECT_TRUE(IsKeyText(web->ValueByName("key", "")));
  const TQJson *srv = web->ItemByName("data")->Items(0);
  EXPECT_EQ(srv->ValueByName("title", ""), "10.0.0.1");
  EXPECT_EQ(srv->IntByName("type", 0), rtServer);
  // The stored password is in the form DecryptPwd reads, so the plain text comes back.
  EXPECT_EQ(DecryptPwd(srv->ValueByName("password", "")), "p1");
  EXPECT_EQ(srv->ValueByName("extra", ""), "x");
  EXPECT_TRUE(IsKeyText(srv->ValueByName("key", "")));
  // Items keep the file's group order. Servers from "*" sit among the folders, and an empty group
  // still becomes an empty folder.
  EXPECT_EQ(data->Items(1)->ValueByName("server", ""), "10.0.0.9") << "ungrouped servers sit directly under the root";
  EXPECT_EQ(data->Items(2)->ValueByName("title", ""), "Empty");
  EXPECT_EQ(data->Items(2)->ItemByName("data")->Count(), 0);
  // A migrated database gets the full first-start settings object of seven switches.
  EXPECT_EQ(file->ItemByPath("PublicParam")->Count(), 7);
}

TEST(StoreMigration, IniListWithGapsUngroupedAndUnknownGroups) {
  // Builds a ServerItem section for n. The port is "33" followed by n, so n = 1 gives 331. The
  // password is written in the form EncryptPwd produces.
  auto section = [](int n, const char *server, int group, const QString &pwd) {
    return QStringLiteral("[ServerItem%1]\nserver=%2\nuser=u%1\npassword=%3\nport=33%1\nGroupId=%4\nfullscreen=1\n"
                          "description=d%1\ndomain=DOM\n")
        .arg(n).arg(QLatin1String(server)).arg(EncryptPwd(pwd)).arg(group).toUtf8();
  };
  TTestFolder dir;
  // GroupItem1 and ServerItem 2 and 4 are missing, and server 5 names group 7, which does not
  // exist.
  dir.Write(LIST_INI_FILE_NAME,
            "[MISC]\nMaxGroupID=3\nMaxServerId=5\n[GroupItem0]\nGroupName=数据库\n[GroupItem2]\nGroupName=Web\n"
            "[GroupItem3]\nGroupName=Unused\n" +
                section(0, "10.0.0.1", 2, "p0") + section(1, "10.0.0.2", -1, "p1") + section(3, "10.0.0.3", 0, "p3") +
                section(5, "10.0.0.5", 7, "密"));
  TListSink sink;
  auto s = Load(dir, &sink);
  // Ungrouped servers come first: GroupId -1 and the unknown group 7 both land directly under the
  // root. Then come folders in group-number order, each holding its servers. "Unused" stays as an
  // empty folder.
  EXPECT_EQ(sink.FLines, QStringList({"0:用户", "0:服务器(5x2)", "1:10.0.0.2 - d1", "1:10.0.0.5 - d5", "1:数据库(x1)",
                                      "2:10.0.0.3 - d3", "1:Web(x1)", "2:10.0.0.1 - d0", "1:Unused(x0)"}));
  // Item 0 is ServerItem1: port 331, the INI domain and fullscreen flag carried over, and a colour
  // depth of 24 added by the migration.
  const TQJson *srv = s->Doc()->ItemByPath("Connections.data")->Items(0);
  EXPECT_EQ(srv->IntByName("port", 0), 331);
  EXPECT_EQ(srv->ValueByName("domain", ""), "DOM");
  EXPECT_TRUE(srv->BoolByName("fullscreen", false));
  EXPECT_EQ(srv->IntByName("colordeepth", 0), 24);
  EXPECT_EQ(DecryptPwd(srv->ValueByName("password", "")), "p1");

  // A server maximum of -1 reads no server, even though ServerItem0 exists. A group maximum with
  // no group sections gives no folders.
  for (const char *empty : {"[MISC]\nMaxServerId=-1\n[ServerItem0]\nserver=x\n", "[MISC]\nMaxGroupID=2\n"}) {
    TTestFolder d2;
    d2.Write(LIST_INI_FILE_NAME, empty);
    TListSink s2;
    Load(d2, &s2);
    EXPECT_EQ(s2.FLines, QStringList({"0:用户", "0:服务器(0x0)"})) << empty;
  }
}

TEST(StoreBackup, BackupRestoreRoundTripAndRefusals) {
  TTestFolder dir;
  auto s = Load(dir);
  s->Doc()->ForcePath("Connections.data")->Add()->Add("title", QStringLiteral("服务器一"));
  s->SaveData(s->Doc(), false);
  const QString bak = dir.File("my.bak");
  s->Backup(bak);
  const QByteArray b = dir.Read("my.bak");
  // A backup is always enciphered: hex text in 16-digit groups plus a trailing CR LF.
  EXPECT_TRUE(b.endsWith("\r\n"));
  EXPECT_EQ(b.chopped(2).size() % 16, 0);

  // Changes made after the backup are undone by the restore.
  s->Doc()->ForcePath("PublicParam.email")->SetAsString("later");
  s->SaveData(s->Doc(), false);
  // Restore writes plain, indented JSON with CR LF line ends and no BOM. The later email change is
  // gone, and the server added before the backup is back.
  s->Restore(bak);
  const QByteArray restored = dir.Read(DB_FILE_NAME);
  EXPECT_FALSE(restored.startsWith(BOM));
  EXPECT_TRUE(restored.endsWith("}\r\n"));
  EXPECT_TRUE(restored.contains("\r\n  \"Connections\""));
  // Restore only rewrites the file; Reload is needed before Doc() shows the restored content.
  s->Reload();
  EXPECT_EQ(s->Doc()->ValueByPath("PublicParam.email", "none"), "none");
  EXPECT_EQ(s->Doc()->ItemByPath("Connections.data")->Items(0)->ValueByName("title", ""), "服务器一");

  // A backup split over several lines reads the same.
  QByteArray split = b.chopped(2);
  // Inserts CR LF after every 64 hex digits. The step of 66 accounts for the two bytes each insert
  // adds.
  for (qsizetype i = 64; i < split.size(); i += 66) split.insert(i, "\r\n");
  dir.Write("split.bak", split);
  s->Restore(dir.File("split.bak"));
  EXPECT_EQ(dir.Read(DB_FILE_NAME), restored);

  // Neither garbage nor an enciphered non-database is written over the database.
  dir.Write("plain.txt", "just some words");
  // Enciphered text that decodes to an array is not a database and is refused like plain text or a
  // missing file.
  dir.Write("other.bak", EncryptText("[1,2,3]") + "\r\n");
  for (const char *name : {"plain.txt", "other.bak", "missing.bak"}) {
    EXPECT_THROW(s->Restore(dir.File(name)), std::runtime_error) << name;
    EXPECT_EQ(dir.Read(DB_FILE_NAME), restored) << name;
  }
}

TEST(StoreMerge, MergesByKeyAtTheNamedLevels) {
  TTestFolder dir;
  // Merge matches records by key within Connections.data, inside each folder at that level, and
  // within ID Cards.data.
  dir.Write(DB_FILE_NAME, Json(R"({"ID Cards":{"key":"c","type":5,"title":"用户","data":[{"key":"card1","type":1,"title":"one"}]},
    "Connections":{"key":"{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}","type":4,"title":"服务器","data":[
      {"key":"F","type":3,"title":"Folder","data":[{"key":"s1","type":2,"title":"mine"}]},
      {"key":"top","type":2,"title":"top server"}]},
    "PublicParam":{"printers":true,"diskdevices":false,"encryption":false,"email":"me@x"}})"));
  dir.Write("source.json", Json(R"({"PublicParam":{"diskdevices":true,"encryption":true,"email":"other@x"},
    "Connections":{"data":[
      {"key":"F","type":3,"title":"renamed","data":[{"key":"s1","type":2,"title":"theirs"},{"key":"s2","type":2,"title":"new in F"}]},
      {"key":"top","type":2,"title":"changed top"},
      {"key":"G","type":3,"title":"New folder","data":[{"key":"s1","type":2,"title":"s1 again"}]}]},
    "ID Cards":{"data":[{"key":"card1","title":"changed"},{"key":"card2","type":1,"title":"two"}]}})"));
  auto s = Load(dir);
  TMergeResult r = s->Merge(dir.File("source.json"));
  // Only records whose key is new count: folder G, server s2 in F, and card2. F, s1, top and card1
  // keep their local content; the source's new titles are ignored.
  EXPECT_EQ(r.Folders, 1);
  EXPECT_EQ(r.Servers, 1);
  EXPECT_EQ(r.IDCards, 1);

  auto file = FileDoc(dir);
  const TQJson *data = file->ItemByPath("Connections.data");
  EXPECT_EQ(Compact(data->Items(0)),
            R"({"key":"F","type":3,"title":"Folder","data":[{"key":"s1","type":2,"title":"mine"},{"key":"s2","type":2,"title":"new in F"}]})");
  EXPECT_EQ(data->Items(1)->ValueByName("title", ""), "top server");
  EXPECT_EQ(data->Items(2)->ValueByName("title", ""), "New folder");
  // G's s1 is added even though F already has an s1, because keys are matched only within the same
  // level.
  EXPECT_EQ(data->Items(2)->ItemByName("data")->Items(0)->ValueByName("title", ""), "s1 again")
      << "keys are compared only at the named levels";
  EXPECT_EQ(file->ItemByPath("ID Cards.data")->Count(), 2);
  EXPECT_EQ(file->ItemByPath("ID Cards.data")->Items(0)->ValueByName("title", ""), "one");
  const TQJson *pp = file->ItemByName("PublicParam");
  // Switches are taken from the source, and a switch missing there becomes false. Encryption and
  // email stay local, so the source cannot change how the file is stored.
  EXPECT_TRUE(pp->BoolByName("diskdevices", false));
  EXPECT_FALSE(pp->BoolByName("printers", true)) << "a switch missing in the source becomes false";
  EXPECT_FALSE(pp->BoolByName("encryption", true));
  EXPECT_EQ(pp->ValueByName("email", ""), "me@x");

  // The same file again adds nothing; its backup merges like the plain file.
  const QByteArray once = dir.Read(DB_FILE_NAME);
  r = s->Merge(dir.File("source.json"));
  // Merging the same file again adds nothing, and the file stays byte for byte the same.
  EXPECT_EQ(r.Folders + r.Servers + r.IDCards, 0);
  EXPECT_EQ(dir.Read(DB_FILE_NAME), once);

  TTestFolder other;
  auto o = Load(other);
  o->Doc()->ForcePath("Connections.data")->Add()->Add("key", "from-backup");
  o->Backup(dir.File("other.bak"));
  // A backup file merges like plain JSON. The untyped record with only a key is counted under
  // Folders.
  r = s->Merge(dir.File("other.bak"));
  EXPECT_EQ(r.Folders, 1);
  EXPECT_TRUE(s->FindItemByKey("from-backup"));
}

TEST(StoreMerge, KeyLookupsFollowLoadsMergesAndDeletions) {
  TTestFolder dir;
  dir.Write(DB_FILE_NAME, Json(R"({"ID Cards":{"key":"c","type":5,"title":"用户","data":[{"key":"card1","type":1}]},
    "Connections":{"key":"root","type":4,"title":"服务器","data":[
      {"key":"F","type":3,"data":[{"key":"s1","type":2},{"key":"dup","type":2,"title":"in F"}]},
      {"key":"dup","type":2,"title":"first"},{"key":"dup","type":2,"title":"second"}]},
    "PublicParam":{}})"));
  dir.Write("source.json", Json(R"({"Connections":{"data":[
      {"key":"F","type":3,"data":[{"key":"s2","type":2}]},{"key":"G","type":3,"data":[{"key":"s3","type":2}]}]}})"));
  auto s = Load(dir);
  TQJson *conns = s->Doc()->ItemByPath("Connections.data");
  TQJson *f = conns->Items(0);
  // ItemsByKey searches the whole document, roots and cards included, and returns every copy of a
  // key.
  EXPECT_EQ(s->ItemsByKey("s1"), QList<TQJson *>({f->ItemByName("data")->Items(0)}));
  EXPECT_EQ(s->ItemsByKey("root"), QList<TQJson *>({s->Doc()->ItemByName("Connections")}));
  EXPECT_EQ(s->ItemsByKey("card1").size(), 1);
  EXPECT_EQ(s->ItemsByKey("dup").size(), 3);
  // FindItemByKey looks only at records directly in the Connections data and returns the first
  // match in document order.
  EXPECT_EQ(s->FindItemByKey("dup"), conns->Items(1)) << "directly in the root's data, the first of the copies";
  EXPECT_EQ(s->FindItemByKey("s1"), nullptr) << "only the root's own records";

  s->Merge(dir.File("source.json"));
  // Records added by a merge are in the index straight away.
  EXPECT_EQ(s->ItemsByKey("s2").size(), 1);
  EXPECT_EQ(s->ItemsByKey("s3").size(), 1);
  EXPECT_EQ(s->FindItemByKey("G"), conns->Items(3));

  TQJson *added = conns->Add();
  added->Add("key", "new");
  // A record added by hand is unknown to the index until IndexItem is called.
  s->IndexItem(added);
  EXPECT_EQ(s->FindItemByKey("new"), added);
  // ForgetItem drops the record and everything under it from the index. It is called before
  // Delete, while the record still exists.
  s->ForgetItem(f);
  conns->Delete(0);
  for (const char *gone : {"F", "s1", "s2"}) EXPECT_TRUE(s->ItemsByKey(gone).isEmpty()) << gone;
  EXPECT_EQ(s->ItemsByKey("dup").size(), 2);

  // While a worker reads, the document and everything that reaches it are out of bounds.
  const QByteArray before = dir.Read(DB_FILE_NAME);
  s->Backup(dir.File("good.bak"));
  // While a worker reads, Doc() is null, lookups return nothing, and backup, restore and merge
  // throw without touching any file.
  s->SetWorkerReading(true);
  EXPECT_EQ(s->Doc(), nullptr);
  EXPECT_TRUE(s->ItemsByKey("G").isEmpty());
  EXPECT_THROW(s->Backup(dir.File("during.bak")), EStoreError);
  EXPECT_THROW(s->Restore(dir.File("good.bak")), EStoreError);
  EXPECT_THROW(s->Merge(dir.File("source.json")), EStoreError);
  EXPECT_FALSE(QFile::exists(dir.File("during.bak")));
  EXPECT_EQ(dir.Read(DB_FILE_NAME), before);
  s->SetWorkerReading(false);

  // A reload answers from the new document.
  ASSERT_TRUE(s->SaveData(s->Doc(), true));
  s->Reload();
  ASSERT_EQ(s->ItemsByKey("G").size(), 1);
  EXPECT_EQ(s->ItemsByKey("G")[0], s->Doc()->ItemByPath("Connections.data")->Items(2));
}

TEST(StoreMerge, NothingParseableIsAFailureAndSavesNothing) {
  TTestFolder dir;
  auto s = Load(dir);
  const QByteArray before = dir.Read(DB_FILE_NAME);
  dir.Write("garbage.txt", "not json, not hex");
  dir.Write("array.json", "[1,2]");
  // A record nested past the parser's limit is no database; merged, its formatted
  // text would grow with the square of its depth.
  dir.Write("deep.json", R"({"Connections":{"data":[{"key":"deep","data":)" + QByteArray(600, '[') + QByteArray(600, ']') +
                             "}]}}");
  for (const char *name : {"garbage.txt", "array.json", "missing.json", "deep.json"}) {
    // Each failure throws before anything is saved, so the database keeps the bytes it had.
    EXPECT_THROW(s->Merge(dir.File(name)), std::runtime_error) << name;
    EXPECT_EQ(dir.Read(DB_FILE_NAME), before) << name;
  }
}

TEST(StoreLock, OneWriterPerFolder) {
  TTestFolder dir;
  TSvrStore a(dir.Path()), b(dir.Path());
  ASSERT_TRUE(a.Lock());
  QString holder;
  // The lock belongs to the open file, so it guards within a process too.
  EXPECT_FALSE(b.Lock(&holder));
  EXPECT_EQ(b.LockFailure(), TSvrStore::lfInUse);
  // The holder text names the locking process id, here this test's own process.
  EXPECT_TRUE(holder.contains(QStringLiteral("(pid %1)").arg(getpid()))) << holder.toStdString();
  a.Unlock();
  // After Unlock, the second store can take the lock.
  EXPECT_TRUE(b.Lock());
}

TEST(StoreLock, WhatKilledHoldersLeftNeverBlocks) {
  const struct {
    const char *name;
    QByteArray lock;
    bool rmlock;
  } cases[] = {
      {"killed between creating and writing the lock file", "", false},
      {"killed holder named in the lock file", "999999\ndeskfleet\nhost\n", false},
      {"killed while removing a stale lock", "999999\ndeskfleet\nhost\n", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TTestFolder dir;
    dir.Write(LOCK_FILE_NAME, c.lock);
    // A leftover ".rmlock" file from an interrupted stale-lock removal must not block the lock
    // either.
    if (c.rmlock) dir.Write(LOCK_FILE_NAME + ".rmlock", "");
    TSvrStore s(dir.Path());
    QString holder;
    EXPECT_TRUE(s.Lock(&holder)) << holder.toStdString();
    // A taken lock file starts with the holder's process id on its own line.
    EXPECT_TRUE(dir.Read(LOCK_FILE_NAME).startsWith(QByteArray::number(getpid()) + '\n'));
    s.Unlock();
    // Unlock empties the lock file but leaves it in place.
    EXPECT_EQ(dir.Read(LOCK_FILE_NAME), QByteArray()) << "a free lock names nobody";
  }
}

TEST(StoreLock, AHolderInAnotherProcessIsNamedUntilItIsKilled) {
  TTestFolder dir;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The child takes the lock, reports the result through the pipe, and waits. The parent can only
  // check the lock once the child has written.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Ends on its own should the test stop before it kills it.
    alarm(60);
    TSvrStore s(dir.Path());
    const char locked = s.Lock() ? '1' : '0';
    // _exit leaves the forked copy without running the test framework's exit handlers.
    if (write(ready[1], &locked, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char locked = 0;
  ASSERT_EQ(read(ready[0], &locked, 1), 1);
  close(ready[0]);
  EXPECT_EQ(locked, '1');

  TSvrStore s(dir.Path());
  QString holder;
  EXPECT_FALSE(s.Lock(&holder));
  EXPECT_EQ(s.LockFailure(), TSvrStore::lfInUse);
  EXPECT_TRUE(holder.contains(QStringLiteral("(pid %1)").arg(child))) << holder.toStdString();
  // Once the child is killed and reaped, its open file is gone, so the lock is free without any
  // cleanup.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(s.Lock(&holder)) << holder.toStdString();
}

TEST(StoreLock, FailuresOtherThanAHolderSayWhatFailed) {
  {
    TTestFolder dir;
    // In a folder that cannot be written, the failure is lfNoAccess. The message carries whichever
    // system error the folder gave.
    TReadOnlyFolder readOnly(dir.Path());
    ASSERT_TRUE(readOnly.Ok());
    TSvrStore s(dir.Path());
    QString why;
    EXPECT_FALSE(s.Lock(&why));
    EXPECT_EQ(s.LockFailure(), TSvrStore::lfNoAccess);
    EXPECT_TRUE(s.LockFailed());
    EXPECT_TRUE(why.contains(QStringLiteral("Read-only file system")) || why.contains(QStringLiteral("Permission denied")))
        << why.toStdString();
  }
  {
    TTestFolder dir;
    // A directory where the lock file should be gives lfSystem, with the system's error text.
    ASSERT_TRUE(QDir(dir.Path()).mkdir(LOCK_FILE_NAME));
    TSvrStore s(dir.Path());
    QString why;
    EXPECT_FALSE(s.Lock(&why));
    EXPECT_EQ(s.LockFailure(), TSvrStore::lfSystem);
    EXPECT_TRUE(why.contains(QStringLiteral("Is a directory"))) << why.toStdString();
  }
}

TEST(StoreLock, TakingTheLockRemovesOnlyWhatKilledSavesLeft) {
  TTestFolder dir;
  // Only names of the exact form "<name>.<six letters or digits>.tmp" count as leftovers from
  // killed saves and are removed.
  const QStringList ours = {"SvrDB.json.Ab3xY9.tmp", "known_hosts.000aaa.tmp"};
  // A user's own copies, names of a similar shape, and what older saves left: kept.
  const QStringList others = {"SvrDB.json", "SvrDB.json.backup", "SvrDB.json.Ab3xY9", "SvrDB.json.Ab3xY.tmp",
                              "SvrDB.json.Ab-xY9.tmp", "SvrDB.json.Ab3xY9.tmp.old", "db.json.Ab3xY9.tmp"};
  for (const QString &name : ours + others) dir.Write(name, "{}");
  auto names = [&] {
    QStringList l = QDir(dir.Path()).entryList(QDir::Files);
    l.removeAll(LOCK_FILE_NAME);
    l.sort();
    return l;
  };
  QStringList all = ours + others;
  all.sort();
  QStringList kept = others;
  kept.sort();

  TSvrStore holder(dir.Path());
  ASSERT_TRUE(holder.Lock());
  {
    // While another writer holds the folder, its temporary file may be a save in progress.
    TSvrStore s(dir.Path());
    // The holder's own successful Lock above already removed these files, so they are written
    // again. The check then shows that a failed Lock removes nothing.
    for (const QString &name : ours) dir.Write(name, "{}");
    EXPECT_FALSE(s.Lock());
    EXPECT_EQ(names(), all);
  }
  holder.Unlock();
  for (const QString &name : ours) dir.Write(name, "{}");
  TSvrStore s(dir.Path());
  ASSERT_TRUE(s.Lock());
  // Taking the free lock removes only the exact-shape temporary files and keeps everything else.
  EXPECT_EQ(names(), kept);
}

TEST(StoreSave, SavesThroughALinkAndRefusesALinkToNothing) {
  TTestFolder dir, real;
  real.Write("db.json", Json(R"({"ID Cards":{"key":"{4803A91A-49D0-4D2B-B6E1-EB7ECC43CB4C}","type":5,"title":"用户","data":[]},
    "Connections":{"key":"{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}","type":4,"title":"服务器","data":[]},"PublicParam":{}})"));
  // The target gets 0640, distinct from the store's 0600 default, so the check below shows its
  // permissions survive the save.
  ASSERT_EQ(chmod(QFile::encodeName(real.File("db.json")).constData(), 0640), 0);
  ASSERT_TRUE(QFile::link(real.File("db.json"), dir.File(DB_FILE_NAME)));
  auto s = Load(dir);
  s->Doc()->ForcePath("PublicParam.email")->SetAsString("through the link");
  ASSERT_TRUE(s->SaveData(s->Doc(), false));
  EXPECT_TRUE(QFileInfo(dir.File(DB_FILE_NAME)).isSymLink());
  // The save leaves the symlink in place and adds no temporary file to either folder.
  EXPECT_EQ(QDir(dir.Path()).entryList(QDir::Files | QDir::System), QStringList({DB_FILE_NAME}));
  EXPECT_EQ(QDir(real.Path()).entryList(QDir::Files), QStringList({"db.json"}));
  EXPECT_TRUE(real.Read("db.json").contains("through the link"));
  struct stat st;
  ASSERT_EQ(stat(QFile::encodeName(real.File("db.json")).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the target keeps its permissions";

  TTestFolder dangling;
  ASSERT_TRUE(QFile::link(real.File("gone.json"), dangling.File(DB_FILE_NAME)));
  TSvrStore d(dangling.Path());
  d.FLoad = true;
  // A link to a missing file is a load error, not a first start. Creating a new database there
  // would put a file where the link points.
  EXPECT_THROW(d.LoadData(), EStoreError);
  d.FLoad = false;
  EXPECT_TRUE(d.SavesBlocked());
  EXPECT_TRUE(d.LoadError().contains(QStringLiteral("does not exist"))) << d.LoadError().toStdString();
  TQJson doc;
  EXPECT_FALSE(d.SaveData(&doc, true));
  // The atomic writer also refuses the dangling link; the link stays and the target is not
  // created.
  EXPECT_THROW(WriteFileAtomic(dangling.File(DB_FILE_NAME), "{}"), EFileError);
  EXPECT_TRUE(QFileInfo(dangling.File(DB_FILE_NAME)).isSymLink());
  EXPECT_FALSE(real.Exists("gone.json"));
}

TEST(StoreMigration, FailedMigrationNamesTheListFileAndWritesNothing) {
  struct Case {
    const char *name;
    QString file;
    QByteArray content;
    const char *error;
  };
  const Case cases[] = {
      {"INI password not hexadecimal", LIST_INI_FILE_NAME,
       "[MISC]\nMaxServerId=3\n[ServerItem0]\nserver=a\npassword=6B0EA5\n[ServerItem3]\nserver=b\npassword=XYZ1\n",
       "[ServerItem3] password: "},
      {"list with a syntax error", LIST_JSON_FILE_NAME, "{\"Web\": [\n  {\"server\": \"a\",}\n]}",
       "JSON syntax error at line 2, column"},
      {"current layout with a root of the wrong kind", LIST_JSON_FILE_NAME,
       R"({"Connections":[{"key":"k","type":2,"title":"s"}],"ID Cards":{},"PublicParam":{}})",
       "\"Connections\" holds an array"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TTestFolder dir;
    dir.Write(c.file, c.content);
    TSvrStore s(dir.Path());
    s.FLoad = true;
    EXPECT_THROW(s.LoadData(), EStoreError);
    // The error names the list file, no database is created, and the list file is left as written.
    EXPECT_EQ(s.LoadErrorFile(), dir.File(c.file));
    EXPECT_TRUE(s.LoadError().contains(QString::fromUtf8(c.error))) << s.LoadError().toStdString();
    EXPECT_FALSE(QFile::exists(dir.File(DB_FILE_NAME)));
    EXPECT_EQ(dir.Read(c.file), c.content);
  }
}

TEST(StoreMigration, IniReadsTheSectionsThatExistInNumberOrder) {
  auto server = [](const char *section, const char *address) {
    return QByteArray("[") + section + "]\nserver=" + address + "\nGroupId=-1\n";
  };
  // Only exact "ServerItem<number>" names are read; the lowercase name also counts. Leading zero,
  // plus sign and out-of-range numbers are not read. Sections are read in numeric order, so two,
  // three, six, ten.
  const QByteArray servers = server("ServerItem10", "ten") + server("ServerItem2", "two") + server("serveritem3", "three") +
                             server("ServerItem07", "leading zero") + server("ServerItem+4", "sign") +
                             server("ServerItem99999999999", "beyond int") + server("ServerItem6", "six");
  struct Case {
    const char *name;
    QByteArray misc;
    const char *tree;
  };
  const Case cases[] = {
      // Counting up to these maxima would never end (or overflow on the way).
      {"largest 64-bit maximum", "[MISC]\nMaxGroupID=9223372036854775807\nMaxServerId=9223372036854775807\n",
       "0:用户|0:服务器(5x0)|1:two|1:three|1:six|1:ten|1:Web(x0)"},
      {"a hundred million", "[MISC]\nMaxGroupID=100000000\nMaxServerId=100000000\n",
       "0:用户|0:服务器(5x0)|1:two|1:three|1:six|1:ten|1:Web(x0)"},
      {"sections above the maximum are not read", "[MISC]\nMaxGroupID=4\nMaxServerId=5\n",
       "0:用户|0:服务器(2x0)|1:two|1:three"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TTestFolder dir;
    dir.Write(LIST_INI_FILE_NAME, c.misc + "[GroupItem5]\nGroupName=Web\n" + servers);
    TListSink sink;
    Load(dir, &sink);
    EXPECT_EQ(sink.FLines.join('|'), QString::fromUtf8(c.tree));
  }
}

TEST(StoreBackup, RestoreWritesTheFormTheRestoredSettingsAsk) {
  TTestFolder dir;
  auto s = Load(dir);
  s->Doc()->ForcePath("Connections.data")->Add()->Add("title", QStringLiteral("服务器一"));
  s->Doc()->ForcePath("PublicParam.encryption")->SetAsBoolean(true);
  s->Backup(dir.File("secret.bak"));
  s->Doc()->ForcePath("PublicParam.encryption")->SetAsBoolean(false);
  // The forced save makes the file plain again, so the restore below must turn encryption back on
  // by itself.
  s->SaveData(s->Doc(), true);
  ASSERT_TRUE(dir.Read(DB_FILE_NAME).startsWith(BOM + "{"));

  s->Restore(dir.File("secret.bak"));
  const QByteArray restored = dir.Read(DB_FILE_NAME);
  // The file is enciphered because the restored document's settings ask for it, whatever the
  // store's own setting was before.
  EXPECT_FALSE(restored.contains("服务器一")) << "the restored document asks to be stored enciphered";
  EXPECT_EQ(restored.left(restored.size() - 2), restored.left(restored.size() - 2).toUpper());
  EXPECT_TRUE(restored.endsWith("\r\n"));
  s->Reload();
  EXPECT_TRUE(s->Doc()->BoolByPath("PublicParam.encryption", false));
  EXPECT_EQ(s->Doc()->ItemByPath("Connections.data")->Items(0)->ValueByName("title", ""), "服务器一");

  // A backup whose root is of the wrong kind is refused before anything is written.
  dir.Write("wrong.bak", EncryptText(R"({"Connections":[{"key":"k"}],"PublicParam":{}})") + "\r\n");
  EXPECT_THROW(s->Restore(dir.File("wrong.bak")), EStoreError);
  EXPECT_EQ(dir.Read(DB_FILE_NAME), restored);
}
