// deskfleet-db: the connection database of one folder, for scripts and cron jobs.
// Every command starts with the program's own start-up load, so what it sees, repairs
// and writes is what the window would.
#include "uAnsi.h"
#include "uAtomicFile.h"
#include "uDataFolder.h"
#include "uEncrypt.h"
#include "uImportFrom.h"
#include "uQJson.h"
#include "uRdpConst.h"
#include "uSvrStore.h"
#include "uTextImport.h"
#include "uTeamDb.h"
#include "uTeamKey.h"
#include "uTeamSettings.h"
#include "uTeamSync.h"
#include "uTreeRules.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QDeadlineTimer>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <termios.h>
#include <unistd.h>

#include <sys/prctl.h>
#include <sys/resource.h>

namespace {

// Exit statuses of the process. USAGE lists the same numbers, so a change here must be made there
// too. exProblems also ends a team push or import that leaves conflicts waiting, and exTeamKey
// also covers a wrong master password in import-from.
enum TExitCode : int {
  exOk = 0,
  exProblems = 1, // check found problems; import-text stopped at a row
  exUnreadable = 2,
  exLocked = 3,
  exLockDenied = 4, // the folder or its lock file may not be written
  exLockError = 5,  // another error of the system while taking the lock
  exTeamServer = 6, // no team set, its server unreachable, no or a newer schema
  exTeamReadOnly = 7,
  exTeamKey = 8, // wrong team passphrase, or shared data that does not open
  exUsage = 64,
};

// Printed as it stands by -h/--help. main then adds one line naming the data folder resolved for
// this program.
const char USAGE[] = "Usage: deskfleet-db [--dir DIR] COMMAND [ARG]\n"
                     "\n"
                     "Works on the connection database SvrDB.json in DIR (default: the data folder, as\n"
                     "below). Every command first loads it as the program does at start, so a folder\n"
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
                     "  import-from PATH  add the servers, folders and login sets of another remote\n"
                     "                    desktop manager's file (.rdp, RDCMan .rdg, mRemoteNG\n"
                     "                    confCons.xml or CSV export, Remmina .remmina, KRDC\n"
                     "                    bookmarks.xml, CSV with a header) or of a folder of .rdp or\n"
                     "                    .remmina files; a master password comes from\n"
                     "                    DESKFLEET_IMPORT_PASSWORD or is asked for on the terminal\n"
                     "  export-rdp SERVER FILE  write the server (its key or title) as an .rdp file\n"
                     "\n"
                     "Team commands (the team is the libpq connection string in DeskFleet.ini,\n"
                     "[Team] Connection; the team passphrase comes from DESKFLEET_TEAM_PASSPHRASE\n"
                     "or is asked for on the terminal):\n"
                     "  team init CONNSTR create the team schema and its two roles in that database\n"
                     "                    (nothing changes where it exists) and say how to grant them\n"
                     "  team status       the server, your rights, the cached items, the journal\n"
                     "  team pull         fetch what changed on the server into the cache\n"
                     "  team push         send the changes waiting in the journal\n"
                     "  team export FILE  write the shared items as a database file\n"
                     "  team import FILE  copy the folders, servers and ID cards of a database file\n"
                     "                    into the team, with new keys\n"
                     "\n"
                     "Options:\n"
                     "  --dir DIR         the folder holding SvrDB.json\n"
                     "  -h, --help        show this text\n"
                     "\n"
                     "Writing commands refuse to run while the program or another writer holds the\n"
                     "database; show and check then read it without writing anything. So do the team\n"
                     "commands but status, which reads the journal and the cache without writing.\n"
                     "\n"
                     "Exit codes: 0 ok, 1 problems found (check) or a row failed (import-text),\n"
                     "2 unreadable database or bad input file (or a file import-from does not know),\n"
                     "3 database in use, 4 the folder or its lock file cannot be written (permission\n"
                     "denied, read-only), 5 another system error while locking (a full disk ...),\n"
                     "6 no team set, its server cannot be reached or its schema is missing or newer,\n"
                     "7 the team may only be read here (只读), 8 wrong team passphrase, damaged shared\n"
                     "data or a wrong master password (import-from), 64 usage error; team push gives 1 when\n"
                     "conflicts wait for a choice.\n"
                     "\n"
                     "Data folder (the one the program uses too): the folder DESKFLEET_HOME names;\n"
                     "else the folder of this program when it holds SvrDB.json or DeskFleet.ini, or\n"
                     "when it can be written and is not installed; else, for an installed program,\n"
                     "$XDG_DATA_HOME/DeskFleet (~/.local/share/DeskFleet), made on first use.\n";

// Writes the text as UTF-8 plus a newline straight to stdout with fwrite. Fail flushes stdout
// before it writes to stderr, so lines written here come before a later error message.
void Out(const QString &line) {
  const QByteArray b = line.toUtf8() + '\n';
  fwrite(b.constData(), 1, size_t(b.size()), stdout);
}

// Flushes stdout first so that normal output already written appears ahead of the message. Returns
// the code so that callers can write `return Fail(...)`. Example: what "a.json" and reason
// "a.json: bad header" print "deskfleet-db: a.json: bad header", not the name twice.
int Fail(int code, const QString &what, const QString &reason) {
  fflush(stdout);
  // The store's errors often name the file already.
  const QString prefix = what + QStringLiteral(": ");
  const QString r = reason.startsWith(prefix) ? reason.mid(prefix.size()) : reason;
  const QByteArray b = QStringLiteral("deskfleet-db: %1: %2\n").arg(what, r).toUtf8();
  fwrite(b.constData(), 1, size_t(b.size()), stderr);
  return code;
}

// The exception text is read as UTF-8.
QString Reason(const std::exception &e) { return QString::fromUtf8(e.what()); }

// ---------------------------------------------------------------- the tree

// Builds the tree in memory the way the main window builds its nodes, so that
// counts set after a node was made and nodes re-bound to another record come out
// as the window shows them.
class TListingSink : public TTreeSink {
public:
  // Item points into the store's document and is not owned. Children own their nodes, and FRoots
  // owns the top level.
  struct TNode {
    QString Caption;
    TQJson *Item = nullptr;
    std::vector<std::unique_ptr<TNode>> Children;
  };

  // Records with a negative image index get no node: nullptr goes back to the loader. The returned
  // pointer is the opaque parent handle the loader passes back for children. It stays valid while
  // the vectors grow, because each vector moves only the unique_ptr and not the node.
  void *AddTreeNode(void *parent, TQJson *item) override {
    if (NodeImageIndex(*item) < 0) return nullptr;
    auto node = std::make_unique<TNode>();
    node->Item = item;
    node->Caption = NodeCaption(*item);
    const int type = RecordType(*item);
    // The window clears the flag whenever it makes a server's node; a save after
    // this load must not keep a session that ended with a crash.
    if (type == rtServer) item->ForcePath(QStringLiteral("connected"))->SetAsBoolean(false);
    // A null parent means a top-level node.
    auto &list = parent ? static_cast<TNode *>(parent)->Children : FRoots;
    list.push_back(std::move(node));
    return list.back().get();
  }

  // Searches the whole tree depth-first in insertion order, so the first node whose record has
  // that key wins.
  void *FindNodeByKey(const QString &key) override { return Find(FRoots, key); }

  // Re-points an existing node at another record; its caption stays as it was.
  void BindNode(void *node, TQJson *item) override { static_cast<TNode *>(node)->Item = item; }

  // Only folders and the connections root take the count caption. Other kinds keep the caption
  // given when the node was made.
  void UpdateNodeCaption(void *node, TQJson *item) override {
    const int type = RecordType(*item);
    if (type == rtFolder || type == rtConnectionsRoot) static_cast<TNode *>(node)->Caption = CountCaption(*item);
  }

  // One output line per node, indented two spaces per level.
  void Print() const { Print(FRoots, 0); }

private:
  // Pre-order search. A node without a record is skipped for the comparison, but its children are
  // still searched.
  static TNode *Find(const std::vector<std::unique_ptr<TNode>> &list, const QString &key) {
    for (const auto &n : list) {
      if (n->Item && n->Item->ValueByName(QStringLiteral("key"), QString()) == key) return n.get();
      if (TNode *f = Find(n->Children, key)) return f;
    }
    return nullptr;
  }
  // Depth-first, parents before their children, in the order the loader added them.
  static void Print(const std::vector<std::unique_ptr<TNode>> &list, int level) {
    for (const auto &n : list) {
      Out(QString(level * 2, QLatin1Char(' ')) + n->Caption);
      Print(n->Children, level + 1);
    }
  }

  // Owns every node; nodes die with the sink, while the records they point to belong to the store.
  std::vector<std::unique_ptr<TNode>> FRoots;
};

// ---------------------------------------------------------------- check

class TChecker {
public:
  // Keeps a reference, so the store must outlive the checker. Call CheckStoredFile on the raw file
  // first, then CheckDocument on the loaded one. Both add to the same Problems and the same key
  // table.
  explicit TChecker(const TSvrStore &store) : FStore(store) {}

  // Each entry reads "where: what", in the order the checks found them.
  QStringList Problems;
  // Counted only for records that are objects and sit where their kind belongs, e.g. a server in a
  // folder but not a server among the ID cards.
  int Folders = 0, Servers = 0, IDCards = 0;

  // What the load repairs silently would be gone afterwards: look at the file first.
  void CheckStoredFile(const TQJson &raw) {
    // The file name shown in problems about the stored file as a whole.
    const QString file = DB_FILE_NAME;
    // A null raw value stands for an empty file, which the load treats as a missing database.
    if (raw.IsNull()) {
      Add(file, QStringLiteral("the file is empty; it counts as missing"));
      return;
    }
    // Anything else that is not an object is left to Load, which fails on it and reports it.
    if (!raw.IsObject()) return; // the load reports it
    // Both roots are checked on the raw file, because the load would put back a missing root and
    // hide it.
    for (const QString &name : {NAME_IDCARDS, NAME_CONNECTIONS}) {
      const TQJson *root = raw.ItemByName(name);
      // Each root has a fixed title; a different one is reported with both texts.
      const QString &title = name == NAME_IDCARDS ? TITLE_IDCARD_ROOT : TITLE_CONNECTIONS_ROOT;
      // The three cases are exclusive, so each root gives at most one problem here.
      if (!root)
        Add(name, QStringLiteral("the root is missing; the load puts an empty one back"));
      else if (!root->IsObject())
        Add(name, QStringLiteral("the root is not a record; the database cannot be loaded"));
      else if (root->ValueByName(QStringLiteral("title"), QString()) != title)
        Add(name, QStringLiteral("the root's title is \"%1\", not \"%2\"")
                      .arg(root->ValueByName(QStringLiteral("title"), QString()), title));
    }
    // Only its presence is checked here; its type is checked on the loaded document.
    const TQJson *pp = raw.ItemByName(NAME_PUBLICPARAM);
    if (!pp) Add(NAME_PUBLICPARAM, QStringLiteral("missing; the load adds it with the six switches off"));
  }

  // Runs on the document as loaded and repaired. A settings error comes first, as the store words
  // it, with no location prefix.
  void CheckDocument(const TQJson &doc) {
    if (!FStore.SettingsError().isEmpty()) Problems << FStore.SettingsError();
    CheckTopLevel(doc);
    if (const TQJson *pp = doc.ItemByName(NAME_PUBLICPARAM); pp && !pp->IsObject())
      Add(NAME_PUBLICPARAM, QStringLiteral("not an object; every setting reads as its default"));
    CheckRoot(doc.ItemByName(NAME_IDCARDS), rtIDCardRoot, KEY_IDCARD_ROOT);
    CheckRoot(doc.ItemByName(NAME_CONNECTIONS), rtConnectionsRoot, KEY_CONNECTIONS_ROOT);
  }

private:
  // Every problem except the settings error goes through here, as "where: what".
  void Add(const QString &where, const QString &what) { Problems << where + QStringLiteral(": ") + what; }
  // Relies on the record type constants being consecutive from rtIDCard to rtIDCardRoot.
  // Reordering them changes which types count as record kinds.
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

  // Location text with the record's caption when it has one. Example: parent "Connections", index
  // 3, caption "web" give `Connections.data[3] "web"`.
  static QString Where(const QString &parent, int index, const TQJson &item) {
    QString w = QStringLiteral("%1.data[%2]").arg(parent).arg(index);
    const QString name = item.IsObject() ? NodeCaptionText(item) : QString();
    if (!name.isEmpty()) w += QStringLiteral(" \"%1\"").arg(name);
    return w;
  }
  // The same path without a caption, used as the parent of nested paths so that captions do not
  // pile up inside deeper locations.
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

  // A root that is missing or not an object was already reported by CheckStoredFile, so it is
  // skipped here. The root's own key goes into the duplicate table too, so a record that reuses a
  // root key is reported.
  void CheckRoot(const TQJson *root, int type, const QString &key) {
    if (!root || !root->IsObject()) return; // reported from the stored file
    const QString where = root->Name();
    if (RecordType(*root) != type) Add(where, QStringLiteral("type %1 instead of %2").arg(RecordType(*root)).arg(type));
    const QString k = root->ValueByName(QStringLiteral("key"), QString());
    if (k != key) Add(where, QStringLiteral("key \"%1\" instead of the fixed root key %2").arg(k, key));
    NoteKey(where, k);
    const TQJson *data = DataList(where, *root);
    if (!data) return;
    // Each record is checked first. Only objects go on to the kind-specific checks and counts.
    for (int i = 0; i < data->Count(); ++i) {
      const TQJson &rec = *data->Items(i);
      const QString w = Where(where, i, rec);
      if (!CheckRecord(w, rec)) continue;
      const int t = RecordType(rec);
      // Under the ID card root only cards are counted. Other valid kinds are reported; invalid
      // kinds were reported by CheckRecord already. Nothing may sit below any of them.
      if (type == rtIDCardRoot) {
        if (t == rtIDCard)
          ++IDCards;
        else if (IsKind(t))
          Add(w, QStringLiteral("a record of type %1 among the ID cards").arg(t));
        CheckNothingBelow(w, rec);
        continue;
      }
      // The "New Import" key is reserved for a folder directly under the connections root.
      if (rec.ValueByName(QStringLiteral("key"), QString()) == KEY_IMPORT_FOLDER && t != rtFolder)
        Add(w, QStringLiteral("holds the key of the \"New Import\" folder but is not a folder"));
      // Types that are not record kinds were reported by CheckRecord, so the default branch
      // reports only valid kinds out of place, such as an ID card among the connections.
      switch (t) {
      case rtServer:
        ++Servers;
        CheckNothingBelow(w, rec);
        break;
      case rtFolder:
        ++Folders;
        // The folder passes its path without caption, so its children show as
        // `Connections.data[2].data[0] "x"`.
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

  // Looks one level into a folder. A nested folder is reported but its contents are not walked.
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
      // Any record inside a folder that holds the import folder key is reported, whatever its
      // type.
      if (rec.ValueByName(QStringLiteral("key"), QString()) == KEY_IMPORT_FOLDER)
        Add(w, QStringLiteral("holds the key of the \"New Import\" folder but is not directly under the root"));
      // Called for every record inside a folder, so a nested folder's own records show up only as
      // a count.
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
    // A key that is present but not text reads through AsString and is then judged by IsKeyText.
    const QString k = key ? key->AsString() : QString();
    if (!key || key->IsNull())
      Add(where, QStringLiteral("no key"));
    else if (!IsKeyText(k))
      Add(where, QStringLiteral("key \"%1\" is not GUID text").arg(k));
    NoteKey(where, k);
    // An address made only of spaces counts as empty.
    if (t == rtServer && rec.ValueByName(QStringLiteral("server"), QString()).trimmed().isEmpty())
      Add(where, QStringLiteral("the server address is empty"));
    if (t == rtServer) CheckPort(where, rec);
    if (t == rtServer || t == rtIDCard) CheckPassword(where, rec);
    return true;
  }

  // A missing or null port is accepted. Anything else must have the integer JSON type and lie in
  // 0..65535. Example: "3389" as a string fails on its type, and 70000 fails on its range. The
  // message shows the value as encoded JSON.
  void CheckPort(const QString &where, const TQJson &rec) {
    const TQJson *port = rec.ItemByName(QStringLiteral("port"));
    if (!port || port->IsNull()) return;
    int64_t v = 0;
    if (port->DataType() != TJsonType::Integer || !port->TryAsInt64(v) || v < 0 || v > 65535)
      Add(where, QStringLiteral("port %1 is not a TCP port").arg(port->Encode(false)));
  }

  // An empty password is accepted. An odd length fails without trying to decipher. An even length
  // is deciphered, and only EConvertError is turned into this problem; any other exception passes
  // to the caller.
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

  // The first location of each key is kept, and every later one is reported against it. Empty keys
  // are ignored, so records without keys do not collide. Comparison is exact, so keys that differ
  // only in case do not match.
  void NoteKey(const QString &where, const QString &key) {
    if (key.isEmpty()) return;
    const auto it = FKeys.constFind(key);
    if (it != FKeys.constEnd())
      Add(where, QStringLiteral("duplicate key %1, first at %2").arg(key, *it));
    else
      FKeys.insert(key, where);
  }

  // Read only for its settings error text.
  const TSvrStore &FStore;
  // One table for both roots, so an ID card and a server with the same key are reported as
  // duplicates.
  QHash<QString, QString> FKeys;
};

// ---------------------------------------------------------------- commands

struct TCommand {
  // Matched exactly against the first positional argument.
  const char *Name;
  // Decides in TTool::Run whether a lock failure ends the command or only makes the store
  // read-only.
  bool Writes;
  // Decides how many positional arguments main demands; export-rdp needs one more than the others.
  bool TakesFile;
};

// main looks commands up by Name. TTool::Run sends every name it does not test for to ImportText,
// so a new entry here needs its own branch there as well.
const TCommand COMMANDS[] = {
    {"show", false, false},  {"check", false, false}, {"backup", true, true},
    {"restore", true, true}, {"merge", true, true},   {"import-text", true, true},
    {"import-from", true, true}, {"export-rdp", false, true},
};

// One line typed on the terminal after the prompt, not echoed.
QByteArray AskHidden(FILE *tty, const QByteArray &prompt) {
  fputs(prompt.constData(), tty);
  fflush(tty);
  termios old{};
  // On anything that is not a terminal the input is read with echo left as it is.
  const bool term = tcgetattr(fileno(tty), &old) == 0;
  if (term) {
    termios quiet = old;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    tcsetattr(fileno(tty), TCSAFLUSH, &quiet);
  }
  char buf[1024] = {};
  const bool got = fgets(buf, sizeof buf, tty) != nullptr;
  if (term) tcsetattr(fileno(tty), TCSAFLUSH, &old);
  fputs("\n", tty);
  QByteArray line = got ? QByteArray(buf) : QByteArray();
  while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
  return line;
}

// The master password of an import: from the environment, else asked without echo.
QString AskImportPassword(const QString &file) {
  if (qEnvironmentVariableIsSet("DESKFLEET_IMPORT_PASSWORD")) return qEnvironmentVariable("DESKFLEET_IMPORT_PASSWORD");
  FILE *tty = fopen("/dev/tty", "r+");
  if (!tty) return {};
  const QByteArray line = AskHidden(tty, QStringLiteral("Master password of %1: ").arg(file).toLocal8Bit());
  fclose(tty);
  return QString::fromUtf8(line);
}

// Runs the database commands. Run takes the lock first; each command then loads through FTree, the
// same sink the listing prints.
class TTool {
public:
  TTool(const QString &dir) : FStore(dir), FDir(dir) {}

  // A lock failure ends a writing command with an exit code chosen by LockFailure; holder names
  // the holder when the database is in use, and otherwise carries the system's message. Reading
  // commands go on with the store read-only.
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
      // Set before any load, so that show, check and export-rdp never write while another writer
      // holds the database.
      FStore.SetReadOnly(true);
    }
    // Dispatch by name. import-text is the remaining entry of COMMANDS and is reached by falling
    // through.
    const QString name = QString::fromLatin1(cmd.Name);
    if (name == QLatin1String("show")) return Show();
    if (name == QLatin1String("check")) return Check();
    if (name == QLatin1String("backup")) return Backup(arg);
    if (name == QLatin1String("restore")) return Restore(arg);
    if (name == QLatin1String("merge")) return Merge(arg);
    if (name == QLatin1String("import-from")) return ImportFrom(arg);
    if (name == QLatin1String("export-rdp")) return ExportRdp(arg, FExtra);
    return ImportText(arg);
  }

  // Set by main to the third positional argument, empty when there is none. Only export-rdp reads
  // it.
  QString FExtra; // the second argument of a command that takes two

private:
  // The database path with the platform's separators, as shown in messages.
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

  // Prints only after a successful load, so output is either the whole tree or nothing.
  int Show() {
    if (!Load()) return exUnreadable;
    FTree.Print();
    return exOk;
  }

  // The raw file is read before the load, because the load repairs some faults in memory. A raw
  // file that cannot be parsed ends the check with 2 before any load. Problems go to stdout one
  // per line, and their count goes to stderr.
  int Check() {
    TChecker checker(FStore);
    // Without a file the raw checks are skipped; the load then makes a fresh database, which is
    // checked like any other.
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

  // Needs a loaded database; a failure of the backup itself is reported against the target file.
  int Backup(const QString &file) {
    if (!Load()) return exUnreadable;
    try {
      FStore.Backup(file);
    } catch (const std::exception &e) {
      return Fail(exUnreadable, file, Reason(e));
    }
    return exOk;
  }

  // A failed load is only reported here; it does not stop the restore. After the restore the
  // database is reloaded into a new sink, so a backup that writes but does not load ends with 2
  // and says so.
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

  // Loads first so the merge works on the repaired document. An exception from Merge is reported
  // with the note that nothing was saved.
  int Merge(const QString &file) {
    if (!Load()) return exUnreadable;
    TMergeResult r;
    try {
      r = FStore.Merge(file);
    } catch (const std::exception &e) {
      return Fail(exUnreadable, file, Reason(e) + QStringLiteral("; nothing was saved"));
    }
    // r.Folders counts every record added directly under the connections root, servers included;
    // r.Servers counts only servers put into folders that already existed.
    Out(QStringLiteral("added %1 records under the connections root, %2 servers into existing folders, %3 ID cards")
            .arg(r.Folders)
            .arg(r.Servers)
            .arg(r.IDCards));
    if (r.Settings) Out(QStringLiteral("took over the six connection switches"));
    return exOk;
  }

  // The input is read and decoded before the database loads, so an unreadable input leaves the
  // database untouched. A file of "-" reads standard input.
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
    // Text without importable lines returns before EnsureImportFolder, so no empty "New Import"
    // folder is created.
    if (ImportLines(text).isEmpty()) {
      Out(QStringLiteral("nothing to import"));
      return exOk;
    }
    TQJson *folder = EnsureImportFolder(FStore);
    // The number added is the growth of the folder's data list. Example: 4 servers before and 7
    // after report 3.
    const int before = folder->ItemByName(QStringLiteral("data"))->Count();
    int code = exOk;
    QString rowError;
    // A bad row stops the import. Rows before it are already in the folder, are counted, and are
    // saved below, and then the exit code is 1.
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
      // A false return and an exception both end with 2 and nothing reported as imported.
      if (!FStore.SaveData(FStore.Doc(), true))
        return Fail(exUnreadable, DbFile(), QStringLiteral("the database cannot be saved"));
    } catch (const std::exception &e) {
      return Fail(exUnreadable, DbFile(), Reason(e));
    }
    // The count line comes before the row error, so a script sees how many rows went in even when
    // one failed.
    Out(QStringLiteral("imported %1 servers into \"%2\"").arg(added).arg(TITLE_IMPORT_FOLDER));
    if (code != exOk) return Fail(code, source, rowError);
    return exOk;
  }

  // The whole file is read before the database is touched: a file that cannot be
  // read, or a wrong master password, leaves the database as it was.
  int ImportFrom(const QString &path) {
    TImportOptions options;
    options.MasterPassword = AskImportPassword;
    options.RemminaPrefFolders = {QDir::homePath() + QStringLiteral("/.config/remmina"),
                                  QDir::homePath() + QStringLiteral("/.remmina")};
    TImportList list;
    try {
      list = ReadImportSource(path, options);
    } catch (const EImportPasswordError &e) {
      return Fail(exTeamKey, e.File, QStringLiteral("wrong master password; nothing was imported"));
    } catch (const EImportFileError &e) {
      return Fail(exUnreadable, e.File, e.Reason + QStringLiteral("; nothing was imported"));
    }
    if (!Load()) return exUnreadable;
    const TImportCounts counts = PlaceImport(FStore, list);
    // The database is saved only when something was placed; the summary line is printed either
    // way.
    if (counts.Folders + counts.Servers + counts.Cards > 0) {
      try {
        if (!FStore.SaveData(FStore.Doc(), true))
          return Fail(exUnreadable, DbFile(), QStringLiteral("the database cannot be saved"));
      } catch (const std::exception &e) {
        return Fail(exUnreadable, DbFile(), Reason(e));
      }
    }
    Out(ImportSummaryLine(counts));
    return exOk;
  }

  // A server is looked up by key first. Only when no server record has that key are servers
  // matched by caption under the connections root. Zero or several matches end with 2, and a match
  // is written atomically.
  int ExportRdp(const QString &which, const QString &file) {
    if (!Load()) return exUnreadable;
    QList<const TQJson *> found;
    for (const TQJson *item : FStore.ItemsByKey(which))
      if (RecordType(*item) == rtServer) found << item;
    if (found.isEmpty()) {
      // The walk goes into every folder it meets, at any depth, through the folder's "data" list.
      std::function<void(const TQJson *)> walk = [&](const TQJson *list) {
        if (!list) return;
        for (const TQJson *rec : list->Children()) {
          if (!rec->IsObject()) continue;
          if (RecordType(*rec) == rtServer && NodeCaptionText(*rec) == which) found << rec;
          if (RecordType(*rec) == rtFolder) walk(rec->ItemByName(QStringLiteral("data")));
        }
      };
      walk(FStore.Doc()->ItemByPath(NAME_CONNECTIONS + QStringLiteral(".data")));
    }
    // A lookup that found no server and a title that matches more than one both end with 2, not 1.
    if (found.isEmpty()) return Fail(exUnreadable, which, QStringLiteral("no server has this key or title"));
    if (found.size() > 1)
      return Fail(exUnreadable, which, QStringLiteral("%1 servers have this title; name one by its key").arg(found.size()));
    try {
      WriteFileAtomic(file, ExportRdpFile(*found.front()));
    } catch (const std::exception &e) {
      return Fail(exUnreadable, file, Reason(e));
    }
    Out(QStringLiteral("wrote %1 to %2").arg(NodeCaptionText(*found.front()), file));
    return exOk;
  }

  // Built from the folder path in the constructor; Run locks it before any command uses it.
  TSvrStore FStore;
  QString FDir;
  // Filled by Load; Show prints it, and the other commands only need it as the load's sink.
  TListingSink FTree;
};

// ---------------------------------------------------------------- team

// Blocks the tool's own thread with the event loop running, up to limitMs.
template <class P> bool Await(P done, int limitMs) {
  QDeadlineTimer deadline(limitMs);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(1);
  }
  return true;
}

// Maps the kind of team error to an exit code: ReadOnly 7; Passphrase and Corrupt 8; Content 2;
// every other kind, Offline and Server among them, 6.
int TeamFail(const ETeamError &e, const QString &what) {
  switch (e.Kind) {
  case ETeamError::ReadOnly: return Fail(exTeamReadOnly, what, e.Text);
  case ETeamError::Passphrase:
  case ETeamError::Corrupt: return Fail(exTeamKey, what, e.Text);
  case ETeamError::Content: return Fail(exUnreadable, what, e.Text);
  default: return Fail(exTeamServer, what, e.Text);
  }
}

// From the environment, or asked on the terminal without echo.
bool ReadPassphrase(QByteArray *out, bool twice) {
  if (qEnvironmentVariableIsSet(TEAM_PASSPHRASE_ENV)) {
    *out = qgetenv(TEAM_PASSPHRASE_ENV);
    return true;
  }
  FILE *tty = fopen("/dev/tty", "r+");
  if (!tty) return false;
  *out = AskHidden(tty, "Team passphrase: ");
  const bool same = !twice || AskHidden(tty, "Again: ") == *out;
  fclose(tty);
  return same && !out->isEmpty();
}

// Runs the team subcommands. Those that write get the folder's lock through FStore; those that
// talk to the server go through one TTeamSync, whose signals fill the members read by the reports.
class TTeamTool {
public:
  explicit TTeamTool(const QString &dir) : FDir(dir) {}

  // init works with only a connection string. Every other subcommand reads the connection from the
  // folder's settings. Only status runs without the folder's lock.
  int Run(const QString &command, const QString &arg) {
    if (command == QLatin1String("init")) return Init(arg);
    FConn = TeamConnection(FDir);
    if (FConn.isEmpty())
      return Fail(exTeamServer, QDir::toNativeSeparators(FDir + SETTINGS_FILE_NAME),
                  QStringLiteral("no team is set ([Team] Connection)"));
    // Everything but status writes the journal or the cache: it waits for no
    // one and takes the lock the program and the writing commands take.
    if (command != QLatin1String("status")) {
      // FStore is made only here, so it stays null for status and for init.
      FStore = std::make_unique<TSvrStore>(FDir);
      QString holder;
      if (!FStore->Lock(&holder)) {
        switch (FStore->LockFailure()) {
        case TSvrStore::lfInUse:
          return Fail(exLocked, QDir::toNativeSeparators(FDir),
                      QStringLiteral("the database is in use by %1; try again when it has closed").arg(holder));
        case TSvrStore::lfNoAccess: return Fail(exLockDenied, QDir::toNativeSeparators(FDir), holder);
        default: return Fail(exLockError, QDir::toNativeSeparators(FDir), holder);
        }
      }
    }
    // ETeamError is caught before std::exception so that its kind picks the exit code.
    try {
      int code = exOk;
      if (command == QLatin1String("status")) code = Status();
      else if (command == QLatin1String("pull")) code = Pull();
      else if (command == QLatin1String("push")) code = Push();
      else if (command == QLatin1String("export")) code = Export(arg);
      else code = Import(arg);
      // An error of the team along the way (told on stderr) is no success.
      return code == exOk && FFailed ? exTeamServer : code;
    } catch (const ETeamError &e) {
      return TeamFail(e, QStringLiteral("team"));
    } catch (const std::exception &e) {
      return Fail(exUnreadable, QStringLiteral("team"), Reason(e));
    }
  }

private:
  // Schema version 0 means no schema yet. Only then is a passphrase asked, twice, to make new key
  // data. Where the schema exists, Init gets a default TTeamMeta. The report from Init goes to
  // stdout unchanged.
  int Init(const QString &conn) {
    try {
      TTeamDb db;
      db.Connect(conn, false);
      const int existing = db.SchemaVersion();
      TTeamMeta meta;
      if (existing == 0) {
        QByteArray pass;
        if (!ReadPassphrase(&pass, true))
          return Fail(exUsage, QStringLiteral("team init"),
                      QStringLiteral("a new team needs a passphrase: set %1 or run on a terminal")
                          .arg(QString::fromLatin1(TEAM_PASSPHRASE_ENV)));
        meta = TTeamKey::NewMeta(pass);
      }
      const QString report = db.Init(meta);
      fputs(report.toUtf8().constData(), stdout);
      return exOk;
    } catch (const ETeamError &e) {
      return TeamFail(e, QStringLiteral("team init"));
    }
  }

  // The program's view of the team, online when the server answers in time.
  bool OpenSync() {
    FSync = std::make_unique<TTeamSync>(FDir, FConn);
    FSync->SetReadOnly(!FStore);
    // Conflicts of this run only; ReportPush prints them.
    QObject::connect(FSync.get(), &TTeamSync::ConflictFound, FSync.get(),
                     [this](const TTeamChange &mine, const TTeamRow &theirs) { FNewConflicts.push_back({mine, theirs}); });
    // A refusal ends Settle's first wait early and makes ReportPush return 7; a later refusal
    // overwrites the text of an earlier one.
    QObject::connect(FSync.get(), &TTeamSync::Refused, FSync.get(), [this](const QString &text) { FRefused = text; });
    // Every change the server applied in this run, whether it waited in the
    // journal or was made here (an import).
    QObject::connect(FSync.get(), &TTeamSync::Applied, FSync.get(), [this](int n) { FWentUp += n; });
    // The error is printed at once, and FFailed makes Run turn a success into 6.
    QObject::connect(FSync.get(), &TTeamSync::Error, FSync.get(), [this](const QString &text) {
      fflush(stdout);
      fprintf(stderr, "deskfleet-db: team: %s\n", text.toUtf8().constData());
      FFailed = true;
    });
    // A schema or server failure keeps its text for Offline and PullFailed. A failed request that
    // carried no changes, sent after the connecting phase, marks the pull as incomplete.
    QObject::connect(&FSync->Client(), &TTeamClient::Failed, FSync.get(),
                     [this](ETeamError::TKind kind, const QString &text, const std::vector<TTeamChange> &changes) {
                       if (kind == ETeamError::Schema || kind == ETeamError::Server) FServerError = text;
                       // A request without changes is a pull (or a fetch): what it brings is missing.
                       if (changes.empty() && FSync && FSync->State() != TTeamState::Connecting)
                         FPullError = text.isEmpty() ? QStringLiteral("the pull did not complete") : text;
                     });
    // Open returns before the connection is made; the Await below drives the event loop until the
    // state changes.
    FSync->Open();
    Await([this] { return FSync->State() != TTeamState::Connecting || !FServerError.isEmpty(); }, 30000);
    return FSync->State() == TTeamState::Online || FSync->State() == TTeamState::Slow;
  }

  // Everything sent and what changed pulled.
  void Settle() {
    Await([this] { return (!FSync->Busy() && FSync->Pending() == 0) || !FRefused.isEmpty() ||
                          FSync->State() == TTeamState::Offline; },
          600000);
    Await([this] { return !FSync->Busy() || FSync->State() == TTeamState::Offline; }, 600000);
  }

  // A pull that did not complete (the server went away or refused it): the
  // cache is not the team's, so nothing is reported as pulled or exported.
  bool PullIncomplete() const { return !FPullError.isEmpty() || FSync->State() == TTeamState::Offline; }
  // The reason shown is the pull's own error if there is one, else the server error, else a fixed
  // text. The sync is closed before the failure is returned.
  int PullFailed(const QString &what) {
    const QString why = !FPullError.isEmpty() ? FPullError : !FServerError.isEmpty() ? FServerError
                                                                                     : QStringLiteral("the team server went away");
    FSync->Close();
    return Fail(exTeamServer, what, QStringLiteral("the pull did not complete: ") + why);
  }

  // Exit 6, with the server's error text when one was recorded.
  int Offline() {
    const QString why = FServerError.isEmpty() ? QStringLiteral("the team server cannot be reached") : FServerError;
    return Fail(exTeamServer, QStringLiteral("team"), why);
  }

  // Reads the cache and the journal a piece at a time and asks the server
  // directly: no document, no tree, nothing written, so it costs little even
  // for a large team and may run beside the program.
  int Status() {
    Out(QStringLiteral("team: %1").arg(FConn));
    bool online = false;
    try {
      TTeamDb db;
      db.Connect(FConn);
      const QString server = QStringLiteral("server: online, schema version %1, version %2").arg(db.SchemaVersion()).arg(db.ServerVersion());
      const QString user = QStringLiteral("user: %1 (%2)").arg(db.User(), db.CanWrite() ? QStringLiteral("读写") : TEAM_READ_ONLY_TEXT);
      Out(server);
      Out(user);
      online = true;
    } catch (const ETeamError &e) {
      Out(QStringLiteral("server: offline%1").arg(e.Kind == ETeamError::Offline ? QString() : QStringLiteral(" (") + e.Text + QLatin1Char(')')));
    }
    // These stay 0 when there is no cache file, so the line reads "0 shared items up to version
    // 0".
    qsizetype rows = 0;
    int64_t version = 0;
    QString error;
    // The summary is read only when the cache file exists; a failure is told on stderr and the
    // line still prints the zeros.
    if (QFile::exists(FDir + TEAM_CACHE_FILE_NAME) &&
        !TTeamDoc::ReadCacheSummary(FDir + TEAM_CACHE_FILE_NAME, &rows, &version, &error)) {
      fflush(stdout);
      fprintf(stderr, "deskfleet-db: team: %s\n", error.toUtf8().constData());
      FFailed = true;
    }
    Out(QStringLiteral("cache: %1 shared items up to version %2").arg(rows).arg(version));
    TTeamJournal journal;
    // The journal is read only for its counts; damaged bytes are reported, not repaired.
    journal.Open(FDir + TEAM_JOURNAL_FILE_NAME, true);
    Out(QStringLiteral("journal: %1 changes waiting, %2 conflicts").arg(journal.PendingCount()).arg(journal.ConflictCount()));
    if (journal.DamagedBytes() > 0)
      Out(QStringLiteral("journal: %1 damaged bytes are skipped (kept aside when the program or a writing command opens it)")
              .arg(journal.DamagedBytes()));
    return online ? exOk : exTeamServer;
  }

  // Counts every key in every ItemsChanged signal, so a key changed twice during the pull counts
  // twice. The first and last versions come from the cache document before and after Settle.
  int Pull() {
    if (!OpenSync()) return Offline();
    const int64_t before = FSync->Doc().LastVersion();
    int changed = 0;
    QObject::connect(FSync.get(), &TTeamSync::ItemsChanged, FSync.get(), [&changed](const QStringList &k) { changed += int(k.size()); });
    Settle();
    if (PullIncomplete()) return PullFailed(QStringLiteral("team pull"));
    Out(QStringLiteral("pulled %1 changes (version %2 to %3); %4 shared items")
            .arg(changed)
            .arg(before)
            .arg(FSync->Doc().LastVersion())
            .arg(FSync->Doc().Count()));
    FSync->Close();
    return exOk;
  }

  // Waiting journal entries are sent as the sync opens; Settle waits for them, and ReportPush
  // decides the exit code.
  int Push() {
    if (!OpenSync()) return Offline();
    Settle();
    const int code = ReportPush();
    FSync->Close();
    return code;
  }

  // A refusal gives 7 and an offline sync gives 6, before anything else is reported. Then the
  // number of changes applied is printed, and each new conflict. A refused change shows the title
  // read from its JSON members, and a real conflict shows both sides. Any conflict still waiting
  // in the sync makes the exit code 1.
  int ReportPush() {
    if (!FRefused.isEmpty()) return Fail(exTeamReadOnly, QStringLiteral("team push"), FRefused);
    if (FSync->State() == TTeamState::Offline) return Offline();
    Out(QStringLiteral("%1 changes went up").arg(FWentUp));
    for (const auto &[mine, theirs] : FNewConflicts) {
      if (!mine.Refused.isEmpty()) {
        Out(QStringLiteral("refused %1 on %2 (title %3): %4")
                .arg(mine.Id, mine.Key, QJsonDocument::fromJson(mine.Members).object().value(QStringLiteral("title")).toString(),
                     mine.Refused));
        continue;
      }
      Out(QStringLiteral("conflict %1 on %2:\n  mine:   %3\n  theirs: %4 (version %5 by %6)")
              .arg(mine.Id, mine.Key, QString::fromUtf8(mine.Op == TTeamOp::Delete ? QByteArray("(deleted)") : mine.Members),
                   theirs.Deleted ? QStringLiteral("(deleted)") : QString::fromUtf8(theirs.Members))
              .arg(theirs.Version)
              .arg(theirs.ChangedBy));
    }
    // Taken from the sync, so conflicts left from earlier runs count as well as the ones printed
    // above.
    const size_t conflicts = FSync->Conflicts().size();
    if (conflicts == 0) return exOk;
    fflush(stdout);
    fprintf(stderr, "deskfleet-db: %d conflict(s) wait for a choice in the program\n", int(conflicts));
    return exProblems;
  }

  // The passphrase is asked once. Without one, the Passphrase error thrown here reaches Run's
  // catch and gives 8. The key data comes from the server.
  void UnlockKey(TTeamKey *key) {
    TTeamDb db;
    db.Connect(FConn);
    QByteArray pass;
    if (!ReadPassphrase(&pass, false))
      throw ETeamError(ETeamError::Passphrase, QStringLiteral("the team passphrase is needed: set %1 or run on a terminal")
                                                   .arg(QString::fromLatin1(TEAM_PASSPHRASE_ENV)));
    key->Unlock(db.Meta(), pass);
  }

  // Runs only on a cache that completed its pull. The output has fixed root keys and titles like a
  // database of the program, with ID cards under their root and every other top-level item under
  // the connections root. Each item and its direct children are deciphered on the way.
  int Export(const QString &file) {
    if (!OpenSync()) return Offline();
    Settle();
    if (PullIncomplete()) return PullFailed(QStringLiteral("team export"));
    TTeamKey key;
    UnlockKey(&key);
    TQJson doc;
    TQJson *cards = doc.Add(NAME_IDCARDS, TJsonType::Object);
    cards->Add(QStringLiteral("key"), KEY_IDCARD_ROOT);
    cards->Add(QStringLiteral("type"), int(rtIDCardRoot));
    cards->Add(QStringLiteral("title"), TITLE_IDCARD_ROOT);
    cards->AddArray(QStringLiteral("data"));
    TQJson *conns = doc.Add(NAME_CONNECTIONS, TJsonType::Object);
    conns->Add(QStringLiteral("key"), KEY_CONNECTIONS_ROOT);
    conns->Add(QStringLiteral("type"), int(rtConnectionsRoot));
    conns->Add(QStringLiteral("title"), TITLE_CONNECTIONS_ROOT);
    TQJson shared;
    shared.AddArray(QStringLiteral("data"));
    FSync->Doc().BuildTree(&shared);
    TQJson *data = conns->AddArray(QStringLiteral("data"));
    TQJson *all = shared.ItemByName(QStringLiteral("data"));
    int servers = 0;
    // Remove takes each item out of the shared tree, so that AddItem can adopt it; the loop ends
    // when the shared list is empty.
    while (all->Count() > 0) {
      TQJson *rec = all->Remove(0);
      std::vector<TQJson *> records{rec};
      if (const TQJson *children = rec->ItemByName(QStringLiteral("data")))
        for (TQJson *c : children->Children()) records.push_back(c);
      for (TQJson *r : records) {
        // Servers inside folders are counted too, because the folder's children go through this
        // loop with it.
        key.OpenRecord(r);
        if (RecordType(*r) == rtServer) ++servers;
      }
      (RecordType(*rec) == rtIDCard ? cards->ItemByName(QStringLiteral("data")) : data)->AddItem(rec);
    }
    // Every connection switch of the exported file is written as false.
    TQJson *pp = doc.Add(NAME_PUBLICPARAM, TJsonType::Object);
    for (const char *name : {"diskdevices", "printers", "smardcards", "serialports", "serverconsol", "useadmin", "encryption"})
      pp->Add(QString::fromLatin1(name), false);
    // The content is preceded by the UTF-8 byte order mark and written atomically, so a failed
    // write leaves no half file.
    WriteFileAtomic(file, QByteArray("\xEF\xBB\xBF") + QByteArray::fromStdString(doc.EncodeUtf8(true)));
    Out(QStringLiteral("exported %1 shared items (%2 servers) to %3").arg(FSync->Doc().Count()).arg(servers).arg(file));
    FSync->Close();
    return exOk;
  }

  // The file and this folder's settings are copied into a temporary folder, and a store made there
  // reads the database, so it is read with the same cipher settings as this folder. The temporary
  // folder is removed when tmp goes out of scope.
  int Import(const QString &file) {
    // The file is read as the program reads a database, with this folder's cipher settings.
    QTemporaryDir tmp;
    if (!tmp.isValid()) return Fail(exUnreadable, file, QStringLiteral("no temporary folder"));
    const QString tmpDir = tmp.path() + QLatin1Char('/');
    if (!QFile::copy(file, tmpDir + DB_FILE_NAME)) return Fail(exUnreadable, file, QStringLiteral("cannot be read"));
    if (QFile::exists(FDir + SETTINGS_FILE_NAME)) QFile::copy(FDir + SETTINGS_FILE_NAME, tmpDir + SETTINGS_FILE_NAME);
    TQJson src;
    try {
      TSvrStore store(tmpDir);
      store.ReadDbFile(&src);
    } catch (const std::exception &e) {
      return Fail(exUnreadable, file, Reason(e));
    }
    if (!OpenSync()) return Offline();
    Settle();
    TTeamKey key;
    UnlockKey(&key);
    std::vector<TTeamChange> changes;
    double position = 0;
    // New top-level items go after the highest position in the team. Example: top positions 1, 2
    // and 5 put the first imported item at 6.
    for (const TTeamRow *top : FSync->Doc().Children(QString())) position = std::max(position, top->Position);
    // Each record is copied, gets a new key and is sealed before it becomes a Put change. The new
    // key is returned, so that a folder's servers can name it as their parent.
    auto add = [&](const TQJson &rec, const QString &parent, double pos) {
      std::unique_ptr<TQJson> copy(rec.Copy());
      const QString k = NewKey();
      copy->ForcePath(QStringLiteral("key"))->SetAsString(k);
      key.SealRecord(copy.get(), true);
      TTeamChange c;
      c.Op = TTeamOp::Put;
      c.Key = k;
      c.Parent = parent;
      c.Position = pos;
      c.Kind = RecordType(rec);
      c.Members = TeamMembers(*copy);
      changes.push_back(c);
      return k;
    };
    int folders = 0, servers = 0, cards = 0;
    // Connections come first, so the ID cards take positions after every imported connection
    // record.
    for (const QString &rootName : {NAME_CONNECTIONS, NAME_IDCARDS}) {
      const TQJson *data = src.ItemByPath(rootName + QStringLiteral(".data"));
      if (!data) continue;
      for (const TQJson *rec : data->Children()) {
        if (!rec->IsObject()) continue;
        const int type = RecordType(*rec);
        // A record is taken only when its type fits its root. Anything else, such as a folder
        // among the ID cards, is skipped without a message.
        if (type == rtIDCard && rootName == NAME_IDCARDS) {
          add(*rec, QString(), ++position);
          ++cards;
        } else if (type == rtServer && rootName == NAME_CONNECTIONS) {
          add(*rec, QString(), ++position);
          ++servers;
        } else if (type == rtFolder && rootName == NAME_CONNECTIONS) {
          const QString folderKey = add(*rec, QString(), ++position);
          ++folders;
          // Servers inside a folder are numbered from 1 within that folder. Only servers directly
          // inside it are copied; other records there are left out.
          int inFolder = 0;
          if (const TQJson *children = rec->ItemByName(QStringLiteral("data")))
            for (const TQJson *s : children->Children())
              if (s->IsObject() && RecordType(*s) == rtServer) {
                add(*s, folderKey, ++inFolder);
                ++servers;
              }
        }
      }
    }
    // All changes go in one submission; Settle waits until they have gone up or the sync stops,
    // and ReportPush then reports the result.
    FSync->SubmitAll(changes);
    Settle();
    Out(QStringLiteral("copied %1 folders, %2 servers and %3 ID cards into the team").arg(folders).arg(servers).arg(cards));
    const int code = ReportPush();
    FSync->Close();
    return code;
  }

  // FDir ends with a slash, since file names are appended to it directly.
  QString FDir, FConn;
  // Null for status and init, which take no lock.
  std::unique_ptr<TSvrStore> FStore; // holds the folder's lock
  std::unique_ptr<TTeamSync> FSync;
  // Each pair is this side's change and the server's row it met.
  std::vector<std::pair<TTeamChange, TTeamRow>> FNewConflicts;
  QString FRefused, FServerError, FPullError;
  // Summed from the Applied signals of this run.
  int FWentUp = 0;
  // Set by the sync's Error signal and by a failed cache summary; Run then turns a success into 6.
  bool FFailed = false; // the team told an error
};

// Exit 64, with a hint to --help added to the reason.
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

// Core dumps are turned off before anything else runs. The options are parsed, the data folder is
// resolved unless --dir names one, and the command goes to TTeamTool for "team" or to TTool
// otherwise. Argument counts are checked before the folder is looked at, so usage errors give 64
// whatever the folder.
int main(int argc, char *argv[]) {
  DisableCoreDumps();
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("deskfleet-db"));

  QCommandLineParser parser;
  const QCommandLineOption dirOption(QStringLiteral("dir"), QString(), QStringLiteral("DIR"));
  const QCommandLineOption helpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")});
  parser.addOption(dirOption);
  parser.addOption(helpOption);
  // Unknown options and an option missing its value end with 64.
  if (!parser.parse(QCoreApplication::arguments())) return Usage(parser.errorText());
  if (parser.isSet(helpOption)) {
    fputs(USAGE, stdout);
    const TDataFolder data = ResolveDataFolder(QCoreApplication::applicationDirPath(), false);
    Out(QStringLiteral("In use here: %1 (%2)").arg(data.Path, data.Reason()));
    return exOk;
  }

  const QStringList args = parser.positionalArguments();
  if (args.isEmpty()) return Usage(QStringLiteral("no command given"));
  QString dir = parser.isSet(dirOption) ? parser.value(dirOption)
                                        : ResolveDataFolder(QCoreApplication::applicationDirPath(), true).Path;
  if (args[0] == QLatin1String("team")) {
    // Subcommands that need one more argument: a connection string for init, a file for the
    // others.
    static const QStringList withArg{QStringLiteral("init"), QStringLiteral("export"), QStringLiteral("import")};
    static const QStringList without{QStringLiteral("status"), QStringLiteral("pull"), QStringLiteral("push")};
    const QString sub = args.value(1);
    if (!withArg.contains(sub) && !without.contains(sub)) return Usage(QStringLiteral("unknown team command \"%1\"").arg(sub));
    // Counted with "team" itself. Example: "team export f.json" is three arguments, and "team
    // pull" is two.
    const int wanted = withArg.contains(sub) ? 3 : 2;
    if (args.size() < wanted) return Usage(QStringLiteral("team %1 needs %2").arg(sub, sub == QLatin1String("init") ? QStringLiteral("a connection string") : QStringLiteral("a file")));
    if (args.size() > wanted) return Usage(QStringLiteral("unexpected argument \"%1\"").arg(args[wanted]));
    if (!QFileInfo(dir).isDir()) return Fail(exUnreadable, dir, QStringLiteral("no such folder"));
    // A trailing slash is added because the team tool appends file names to the folder directly.
    dir = QDir(dir).absolutePath() + QLatin1Char('/');
    TTeamTool team(dir);
    return team.Run(sub, args.value(2));
  }
  // Exact name match over the table.
  const TCommand *cmd = nullptr;
  for (const TCommand &c : COMMANDS)
    if (args[0] == QLatin1String(c.Name)) cmd = &c;
  if (!cmd) return Usage(QStringLiteral("unknown command \"%1\"").arg(args[0]));
  const bool twoArgs = args[0] == QLatin1String("export-rdp");
  // Example: "show" wants 1, "backup f" wants 2, and "export-rdp web out.rdp" wants 3.
  const int wanted = cmd->TakesFile ? (twoArgs ? 3 : 2) : 1;
  if (args.size() < wanted)
    return Usage(twoArgs ? QStringLiteral("export-rdp needs a server and a file") : QStringLiteral("%1 needs a file").arg(args[0]));
  if (args.size() > wanted) return Usage(QStringLiteral("unexpected argument \"%1\"").arg(args[wanted]));

  if (!QFileInfo(dir).isDir()) return Fail(exUnreadable, dir, QStringLiteral("no such folder"));
  // The absolute path with a trailing slash is what TSvrStore gets.
  dir = QDir(dir).absolutePath() + QLatin1Char('/');

  TTool tool(dir);
  // value(2) gives an empty string when there is no third argument.
  tool.FExtra = args.value(2);
  // Commands without a file get an empty argument.
  return tool.Run(*cmd, wanted >= 2 ? args[1] : QString());
}
