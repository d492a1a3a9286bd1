// deskfleet-db: the connection database of one folder, for scripts and cron jobs.
// Every command starts with the program's own start-up load, so what it sees, repairs
// and writes is what the window would.
#include "uAnsi.h"
#include "uAtomicFile.h"
#include "uEncrypt.h"
#include "uQJson.h"
#include "uRdpConst.h"
#include "uSvrStore.h"
#include "uTextImport.h"
#include "uTreeRules.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <cstdio>
#include <memory>
#include <vector>

#include <sys/prctl.h>
#include <sys/resource.h>

namespace {

enum TExitCode : int {
  exOk = 0,
  exProblems = 1, // check found problems; import-text stopped at a row
  exUnreadable = 2,
  exLocked = 3,
  exLockDenied = 4, // the folder or its lock file may not be written
  exLockError = 5,  // another error of the system while taking the lock
  exUsage = 64,
};

const char USAGE[] = "Usage: deskfleet-db [--dir DIR] COMMAND [ARG]\n"
                     "\n"
                     "Works on the connection database SvrDB.json in DIR (default: the folder of this\n"
                     "program). Every command first loads it as the program does at start, so a folder\n"
                     "without a database gets a fresh one.\n"
                     "\n"
                     "Commands:\n"
                     "  show              print the server tree as the main window shows it\n"
                     "  check             report problems in the database, one per line\n"
                     "  backup FILE       write an enciphered backup of the database to FILE\n"
                     "  restore FILE      put the backup FILE in place of the database\n"
                     "  merge FILE        add the folders, servers and ID cards of another database\n"
                     "                    or backup whose keys are new, and take over its six switches\n"
                     "  import-text FILE  add one server per line (address, user, password, port) to\n"
                     "                    the folder \"New Import\"; FILE - reads standard input.\n"
                     "                    Rows are counted from 0, as the program counts them.\n"
                     "\n"
                     "Options:\n"
                     "  --dir DIR         the folder holding SvrDB.json\n"
                     "  -h, --help        show this text\n"
                     "\n"
                     "Writing commands refuse to run while the program or another writer holds the\n"
                     "database; show and check then read it without writing anything.\n"
                     "\n"
                     "Exit codes: 0 ok, 1 problems found (check) or a row failed (import-text),\n"
                     "2 unreadable database or bad input file, 3 database in use, 4 the folder or its\n"
                     "lock file cannot be written (permission denied, read-only), 5 another system\n"
                     "error while locking (a full disk ...), 64 usage error.\n";

void Out(const QString &line) {
  const QByteArray b = line.toUtf8() + '\n';
  fwrite(b.constData(), 1, size_t(b.size()), stdout);
}

int Fail(int code, const QString &what, const QString &reason) {
  fflush(stdout);
  // The store's errors often name the file already.
  const QString prefix = what + QStringLiteral(": ");
  const QString r = reason.startsWith(prefix) ? reason.mid(prefix.size()) : reason;
  const QByteArray b = QStringLiteral("deskfleet-db: %1: %2\n").arg(what, r).toUtf8();
  fwrite(b.constData(), 1, size_t(b.size()), stderr);
  return code;
}

QString Reason(const std::exception &e) { return QString::fromUtf8(e.what()); }

// ---------------------------------------------------------------- the tree

// Builds the tree in memory the way the main window builds its nodes, so that
// counts set after a node was made and nodes re-bound to another record come out
// as the window shows them.
class TListingSink : public TTreeSink {
public:
  struct TNode {
    QString Caption;
    TQJson *Item = nullptr;
    std::vector<std::unique_ptr<TNode>> Children;
  };

  void *AddTreeNode(void *parent, TQJson *item) override {
    if (NodeImageIndex(*item) < 0) return nullptr;
    auto node = std::make_unique<TNode>();
    node->Item = item;
    node->Caption = NodeCaption(*item);
    const int type = RecordType(*item);
    // The window clears the flag whenever it makes a server's node; a save after
    // this load must not keep a session that ended with a crash.
    if (type == rtServer) item->ForcePath(QStringLiteral("connected"))->SetAsBoolean(false);
    auto &list = parent ? static_cast<TNode *>(parent)->Children : FRoots;
    list.push_back(std::move(node));
    return list.back().get();
  }

  void *FindNodeByKey(const QString &key) override { return Find(FRoots, key); }

  void BindNode(void *node, TQJson *item) override { static_cast<TNode *>(node)->Item = item; }

  void UpdateNodeCaption(void *node, TQJson *item) override {
    const int type = RecordType(*item);
    if (type == rtFolder || type == rtConnectionsRoot) static_cast<TNode *>(node)->Caption = CountCaption(*item);
  }

  void Print() const { Print(FRoots, 0); }

private:
  static TNode *Find(const std::vector<std::unique_ptr<TNode>> &list, const QString &key) {
    for (const auto &n : list) {
      if (n->Item && n->Item->ValueByName(QStringLiteral("key"), QString()) == key) return n.get();
      if (TNode *f = Find(n->Children, key)) return f;
    }
    return nullptr;
  }
  static void Print(const std::vector<std::unique_ptr<TNode>> &list, int level) {
    for (const auto &n : list) {
      Out(QString(level * 2, QLatin1Char(' ')) + n->Caption);
      Print(n->Children, level + 1);
    }
  }

  std::vector<std::unique_ptr<TNode>> FRoots;
};

// ---------------------------------------------------------------- check

class TChecker {
public:
  explicit TChecker(const TSvrStore &store) : FStore(store) {}

  QStringList Problems;
  int Folders = 0, Servers = 0, IDCards = 0;

  // What the load repairs silently would be gone afterwards: look at the file first.
  void CheckStoredFile(const TQJson &raw) {
    const QString file = DB_FILE_NAME;
    if (raw.IsNull()) {
      Add(file, QStringLiteral("the file is empty; it counts as missing"));
      return;
    }
    if (!raw.IsObject()) return; // the load reports it
    for (const QString &name : {NAME_IDCARDS, NAME_CONNECTIONS}) {
      const TQJson *root = raw.ItemByName(name);
      const QString &title = name == NAME_IDCARDS ? TITLE_IDCARD_ROOT : TITLE_CONNECTIONS_ROOT;
      if (!root)
        Add(name, QStringLiteral("the root is missing; the load puts an empty one back"));
      else if (!root->IsObject())
        Add(name, QStringLiteral("the root is not a record; the database cannot be loaded"));
      else if (root->ValueByName(QStringLiteral("title"), QString()) != title)
        Add(name, QStringLiteral("the root's title is \"%1\", not \"%2\"")
                      .arg(root->ValueByName(QStringLiteral("title"), QString()), title));
    }
    const TQJson *pp = raw.ItemByName(NAME_PUBLICPARAM);
    if (!pp) Add(NAME_PUBLICPARAM, QStringLiteral("missing; the load adds it with the six switches off"));
  }

  void CheckDocument(const TQJson &doc) {
    if (!FStore.SettingsError().isEmpty()) Problems << FStore.SettingsError();
    CheckTopLevel(doc);
    if (const TQJson *pp = doc.ItemByName(NAME_PUBLICPARAM); pp && !pp->IsObject())
      Add(NAME_PUBLICPARAM, QStringLiteral("not an object; every setting reads as its default"));
    CheckRoot(doc.ItemByName(NAME_IDCARDS), rtIDCardRoot, KEY_IDCARD_ROOT);
    CheckRoot(doc.ItemByName(NAME_CONNECTIONS), rtConnectionsRoot, KEY_CONNECTIONS_ROOT);
  }

private:
  void Add(const QString &where, const QString &what) { Problems << where + QStringLiteral(": ") + what; }
  static bool IsKind(int type) { return type >= rtIDCard && type <= rtIDCardRoot; }

  // The tree stops at the first top-level member that is not a root.
  void CheckTopLevel(const TQJson &doc) {
    QString stopper;
    for (const TQJson *m : doc.Children()) {
      const bool isRoot = m->Name() == NAME_IDCARDS || m->Name() == NAME_CONNECTIONS;
      if (!isRoot && stopper.isEmpty())
        stopper = m->Name();
      else if (isRoot && !stopper.isEmpty())
        Add(m->Name(), QStringLiteral("not shown: the member \"%1\" stands before it").arg(stopper));
    }
  }

  static QString Where(const QString &parent, int index, const TQJson &item) {
    QString w = QStringLiteral("%1.data[%2]").arg(parent).arg(index);
    const QString name = item.IsObject() ? NodeCaptionText(item) : QString();
    if (!name.isEmpty()) w += QStringLiteral(" \"%1\"").arg(name);
    return w;
  }
  static QString Path(const QString &parent, int index) { return QStringLiteral("%1.data[%2]").arg(parent).arg(index); }

  // The records of a list; null or missing counts as an empty list.
  const TQJson *DataList(const QString &where, const TQJson &item) {
    const TQJson *data = item.ItemByName(QStringLiteral("data"));
    if (!data || data->IsNull()) return nullptr;
    if (!data->IsArray()) {
      Add(where, QStringLiteral("\"data\" is not a list; what it holds is not shown"));
      return nullptr;
    }
    return data;
  }

  void CheckRoot(const TQJson *root, int type, const QString &key) {
    if (!root || !root->IsObject()) return; // reported from the stored file
    const QString where = root->Name();
    if (RecordType(*root) != type) Add(where, QStringLiteral("type %1 instead of %2").arg(RecordType(*root)).arg(type));
    const QString k = root->ValueByName(QStringLiteral("key"), QString());
    if (k != key) Add(where, QStringLiteral("key \"%1\" instead of the fixed root key %2").arg(k, key));
    NoteKey(where, k);
    const TQJson *data = DataList(where, *root);
    if (!data) return;
    for (int i = 0; i < data->Count(); ++i) {
      const TQJson &rec = *data->Items(i);
      const QString w = Where(where, i, rec);
      if (!CheckRecord(w, rec)) continue;
      const int t = RecordType(rec);
      if (type == rtIDCardRoot) {
        if (t == rtIDCard)
          ++IDCards;
        else if (IsKind(t))
          Add(w, QStringLiteral("a record of type %1 among the ID cards").arg(t));
        CheckNothingBelow(w, rec);
        continue;
      }
      if (rec.ValueByName(QStringLiteral("key"), QString()) == KEY_IMPORT_FOLDER && t != rtFolder)
        Add(w, QStringLiteral("holds the key of the \"New Import\" folder but is not a folder"));
      switch (t) {
      case rtServer:
        ++Servers;
        CheckNothingBelow(w, rec);
        break;
      case rtFolder:
        ++Folders;
        CheckFolder(Path(where, i), w, rec);
        break;
      case rtConnectionsRoot:
        Add(w, QStringLiteral("a second connections root record; the tree shows its records under the root"));
        break;
      default:
        if (IsKind(t)) Add(w, QStringLiteral("a record of type %1 among the connections").arg(t));
        break;
      }
    }
  }

  void CheckFolder(const QString &path, const QString &where, const TQJson &folder) {
    const TQJson *data = DataList(where, folder);
    if (!data) return;
    for (int i = 0; i < data->Count(); ++i) {
      const TQJson &rec = *data->Items(i);
      const QString w = Where(path, i, rec);
      if (!CheckRecord(w, rec)) continue;
      const int t = RecordType(rec);
      if (t == rtServer)
        ++Servers;
      else if (t == rtFolder)
        Add(w, QStringLiteral("a folder nested in a folder"));
      else if (IsKind(t))
        Add(w, QStringLiteral("a record of type %1 inside a folder").arg(t));
      if (rec.ValueByName(QStringLiteral("key"), QString()) == KEY_IMPORT_FOLDER)
        Add(w, QStringLiteral("holds the key of the \"New Import\" folder but is not directly under the root"));
      CheckNothingBelow(w, rec);
    }
  }

  // Servers and ID cards have no children; the tree shows nothing below the second level.
  void CheckNothingBelow(const QString &where, const TQJson &rec) {
    const TQJson *data = rec.ItemByName(QStringLiteral("data"));
    if (data && data->Count() > 0) Add(where, QStringLiteral("%1 records below it are never shown").arg(data->Count()));
  }

  // Members every record needs; false when it is no record at all.
  bool CheckRecord(const QString &where, const TQJson &rec) {
    if (!rec.IsObject()) {
      Add(where, QStringLiteral("not a record"));
      return false;
    }
    const int t = RecordType(rec);
    if (!IsKind(t)) Add(where, QStringLiteral("type %1 is not a record kind; it is kept but not shown").arg(t));
    const TQJson *key = rec.ItemByName(QStringLiteral("key"));
    const QString k = key ? key->AsString() : QString();
    if (!key || key->IsNull())
      Add(where, QStringLiteral("no key"));
    else if (!IsKeyText(k))
      Add(where, QStringLiteral("key \"%1\" is not GUID text").arg(k));
    NoteKey(where, k);
    if (t == rtServer && rec.ValueByName(QStringLiteral("server"), QString()).trimmed().isEmpty())
      Add(where, QStringLiteral("the server address is empty"));
    if (t == rtServer) CheckPort(where, rec);
    if (t == rtServer || t == rtIDCard) CheckPassword(where, rec);
    return true;
  }

  void CheckPort(const QString &where, const TQJson &rec) {
    const TQJson *port = rec.ItemByName(QStringLiteral("port"));
    if (!port || port->IsNull()) return;
    int64_t v = 0;
    if (port->DataType() != TJsonType::Integer || !port->TryAsInt64(v) || v < 0 || v > 65535)
      Add(where, QStringLiteral("port %1 is not a TCP port").arg(port->Encode(false)));
  }

  void CheckPassword(const QString &where, const TQJson &rec) {
    const QString pwd = rec.ValueByName(QStringLiteral("password"), QString());
    if (pwd.isEmpty()) return;
    bool pairs = pwd.size() % 2 == 0;
    if (pairs) {
      try {
        DecryptPwd(pwd);
      } catch (const EConvertError &) {
        pairs = false;
      }
    }
    if (!pairs) Add(where, QStringLiteral("the stored password is not hexadecimal pairs; it cannot be deciphered"));
  }

  void NoteKey(const QString &where, const QString &key) {
    if (key.isEmpty()) return;
    const auto it = FKeys.constFind(key);
    if (it != FKeys.constEnd())
      Add(where, QStringLiteral("duplicate key %1, first at %2").arg(key, *it));
    else
      FKeys.insert(key, where);
  }

  const TSvrStore &FStore;
  QHash<QString, QString> FKeys;
};

// ---------------------------------------------------------------- commands

struct TCommand {
  const char *Name;
  bool Writes;
  bool TakesFile;
};

const TCommand COMMANDS[] = {
    {"show", false, false},  {"check", false, false}, {"backup", true, true},
    {"restore", true, true}, {"merge", true, true},   {"import-text", true, true},
};

class TTool {
public:
  TTool(const QString &dir) : FStore(dir), FDir(dir) {}

  int Run(const TCommand &cmd, const QString &arg) {
    QString holder;
    if (!FStore.Lock(&holder)) {
      if (cmd.Writes) {
        switch (FStore.LockFailure()) {
        case TSvrStore::lfInUse:
          return Fail(exLocked, QDir::toNativeSeparators(FDir),
                      QStringLiteral("the database is in use by %1; try again when it has closed").arg(holder));
        case TSvrStore::lfNoAccess: return Fail(exLockDenied, QDir::toNativeSeparators(FDir), holder);
        default: return Fail(exLockError, QDir::toNativeSeparators(FDir), holder);
        }
      }
      FStore.SetReadOnly(true);
    }
    const QString name = QString::fromLatin1(cmd.Name);
    if (name == QLatin1String("show")) return Show();
    if (name == QLatin1String("check")) return Check();
    if (name == QLatin1String("backup")) return Backup(arg);
    if (name == QLatin1String("restore")) return Restore(arg);
    if (name == QLatin1String("merge")) return Merge(arg);
    return ImportText(arg);
  }

private:
  QString DbFile() const { return QDir::toNativeSeparators(FStore.DbFileName()); }
  // The file a failed load could not read: an earlier list during a migration.
  QString FailedFile() const {
    return FStore.LoadErrorFile().isEmpty() ? DbFile() : QDir::toNativeSeparators(FStore.LoadErrorFile());
  }

  // False (with the error shown) when the database cannot be read.
  bool Load() {
    try {
      FStore.LoadData(&FTree);
      return true;
    } catch (const std::exception &e) {
      Fail(exUnreadable, FailedFile(), Reason(e));
      return false;
    }
  }

  int Show() {
    if (!Load()) return exUnreadable;
    FTree.Print();
    return exOk;
  }

  int Check() {
    TChecker checker(FStore);
    if (QFile::exists(FStore.DbFileName())) {
      TQJson raw;
      try {
        FStore.ReadDbFile(&raw);
      } catch (const std::exception &e) {
        return Fail(exUnreadable, DbFile(), Reason(e));
      }
      checker.CheckStoredFile(raw);
    }
    if (!Load()) return exUnreadable;
    checker.CheckDocument(*FStore.Doc());
    for (const QString &p : checker.Problems) Out(p);
    if (!checker.Problems.isEmpty()) {
      fflush(stdout);
      fprintf(stderr, "deskfleet-db: %d problem(s) found\n", int(checker.Problems.size()));
      return exProblems;
    }
    Out(QStringLiteral("no problems: %1 folders, %2 servers, %3 ID cards")
            .arg(checker.Folders)
            .arg(checker.Servers)
            .arg(checker.IDCards));
    return exOk;
  }

  int Backup(const QString &file) {
    if (!Load()) return exUnreadable;
    try {
      FStore.Backup(file);
    } catch (const std::exception &e) {
      return Fail(exUnreadable, file, Reason(e));
    }
    return exOk;
  }

  int Restore(const QString &file) {
    // A database that no longer loads is the usual reason to restore: go on, the
    // restore itself checks the backup before it writes anything.
    try {
      FStore.LoadData(&FTree);
    } catch (const std::exception &e) {
      Fail(exUnreadable, DbFile(), Reason(e) + QStringLiteral(" (restoring over it)"));
    }
    try {
      FStore.Restore(file);
    } catch (const std::exception &e) {
      return Fail(exUnreadable, file, Reason(e));
    }
    TListingSink fresh;
    try {
      FStore.Reload(&fresh);
    } catch (const std::exception &e) {
      return Fail(exUnreadable, DbFile(), QStringLiteral("restored, but it does not load: ") + Reason(e));
    }
    Out(QStringLiteral("restored %1 from %2").arg(DbFile(), file));
    return exOk;
  }

  int Merge(const QString &file) {
    if (!Load()) return exUnreadable;
    TMergeResult r;
    try {
      r = FStore.Merge(file);
    } catch (const std::exception &e) {
      return Fail(exUnreadable, file, Reason(e) + QStringLiteral("; nothing was saved"));
    }
    Out(QStringLiteral("added %1 records under the connections root, %2 servers into existing folders, %3 ID cards")
            .arg(r.Folders)
            .arg(r.Servers)
            .arg(r.IDCards));
    if (r.Settings) Out(QStringLiteral("took over the six connection switches"));
    return exOk;
  }

  int ImportText(const QString &file) {
    const bool fromStdin = file == QLatin1String("-");
    const QString source = fromStdin ? QStringLiteral("standard input") : file;
    QByteArray bytes;
    if (fromStdin) {
      QFile in;
      if (!in.open(stdin, QIODevice::ReadOnly)) return Fail(exUnreadable, source, in.errorString());
      bytes = in.readAll();
    } else {
      try {
        bytes = ReadWholeFile(file);
      } catch (const std::exception &e) {
        return Fail(exUnreadable, source, Reason(e));
      }
    }
    const QString text = DecodeTextFile(bytes);
    if (!Load()) return exUnreadable;
    if (ImportLines(text).isEmpty()) {
      Out(QStringLiteral("nothing to import"));
      return exOk;
    }
    TQJson *folder = EnsureImportFolder(FStore);
    const int before = folder->ItemByName(QStringLiteral("data"))->Count();
    int code = exOk;
    QString rowError;
    try {
      ImportServerLines(folder, text);
    } catch (const EImportRowError &e) {
      code = exProblems;
      rowError = QStringLiteral("Error in Row %1: %2").arg(e.Row).arg(e.Reason);
    }
    const int added = folder->ItemByName(QStringLiteral("data"))->Count() - before;
    // The rows before a failing one stay in the document: they are saved, never
    // left for a later writer to drop.
    try {
      if (!FStore.SaveData(FStore.Doc(), true))
        return Fail(exUnreadable, DbFile(), QStringLiteral("the database cannot be saved"));
    } catch (const std::exception &e) {
      return Fail(exUnreadable, DbFile(), Reason(e));
    }
    Out(QStringLiteral("imported %1 servers into \"%2\"").arg(added).arg(TITLE_IMPORT_FOLDER));
    if (code != exOk) return Fail(code, source, rowError);
    return exOk;
  }

  TSvrStore FStore;
  QString FDir;
  TListingSink FTree;
};

int Usage(const QString &reason) {
  return Fail(exUsage, QStringLiteral("usage"), reason + QStringLiteral(" (see deskfleet-db --help)"));
}

// The document in memory holds the plain passwords: a core dump must not carry
// them to disk, nor may another process of the user read this one's memory.
void DisableCoreDumps() {
  const struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

} // namespace

int main(int argc, char *argv[]) {
  DisableCoreDumps();
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("deskfleet-db"));

  QCommandLineParser parser;
  const QCommandLineOption dirOption(QStringLiteral("dir"), QString(), QStringLiteral("DIR"));
  const QCommandLineOption helpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")});
  parser.addOption(dirOption);
  parser.addOption(helpOption);
  if (!parser.parse(QCoreApplication::arguments())) return Usage(parser.errorText());
  if (parser.isSet(helpOption)) {
    fputs(USAGE, stdout);
    return exOk;
  }

  const QStringList args = parser.positionalArguments();
  if (args.isEmpty()) return Usage(QStringLiteral("no command given"));
  const TCommand *cmd = nullptr;
  for (const TCommand &c : COMMANDS)
    if (args[0] == QLatin1String(c.Name)) cmd = &c;
  if (!cmd) return Usage(QStringLiteral("unknown command \"%1\"").arg(args[0]));
  const int wanted = cmd->TakesFile ? 2 : 1;
  if (args.size() < wanted) return Usage(QStringLiteral("%1 needs a file").arg(args[0]));
  if (args.size() > wanted) return Usage(QStringLiteral("unexpected argument \"%1\"").arg(args[wanted]));

  QString dir = parser.isSet(dirOption) ? parser.value(dirOption) : QCoreApplication::applicationDirPath();
  if (!QFileInfo(dir).isDir()) return Fail(exUnreadable, dir, QStringLiteral("no such folder"));
  dir = QDir(dir).absolutePath() + QLatin1Char('/');

  TTool tool(dir);
  return tool.Run(*cmd, wanted == 2 ? args[1] : QString());
}
