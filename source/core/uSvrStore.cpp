#include "uSvrStore.h"

#include "uAnsi.h"
#include "uAtomicFile.h"
#include "uCertStore.h"
#include "uEncrypt.h"
#include "uRdpCommon.h"
#include "uRdpConst.h"
#include "uTreeRules.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {
const QString S_KEY = QStringLiteral("key");
const QString S_TYPE = QStringLiteral("type");
const QString S_TITLE = QStringLiteral("title");
const QString S_DATA = QStringLiteral("data");

// The six switches that a merge takes over and that a document without settings gets.
const char *const SWITCHES[] = {"diskdevices", "printers", "smardcards", "serialports", "serverconsol", "useadmin"};

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

QByteArray TrimmedBytes(const QByteArray &b) {
  qsizetype from = 0, to = b.size();
  while (from < to && IsBlank(b[from])) ++from;
  while (to > from && IsBlank(b[to - 1])) --to;
  return b.mid(from, to - from);
}

bool BlankOnly(const char *data, qsizetype size) {
  for (qsizetype i = 0; i < size; ++i)
    if (!IsBlank(data[i])) return false;
  return true;
}

// Whether blank bytes at the ends include some that JSON does not take as white space.
bool OddBlankEnds(const char *data, qsizetype size) {
  auto odd = [](char c) { return IsBlank(c) && c != ' ' && c != '\t' && c != '\n' && c != '\r'; };
  for (qsizetype i = 0; i < size && IsBlank(data[i]); ++i)
    if (odd(data[i])) return true;
  for (qsizetype i = size; i > 0 && IsBlank(data[i - 1]); --i)
    if (odd(data[i - 1])) return true;
  return false;
}

// Blank bytes at the ends that JSON does not take as white space become spaces, so
// that the text still parses and the parser's line and column match the file.
QByteArray JsonBlankEnds(QByteArray b) {
  auto fix = [&b](qsizetype i) {
    const char c = b.at(i);
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') b[i] = ' ';
  };
  qsizetype from = 0, to = b.size();
  while (from < to && IsBlank(b.at(from))) fix(from++);
  while (to > from && IsBlank(b.at(to - 1))) fix(--to);
  return b;
}

QString TrimmedText(const QString &s) {
  qsizetype from = 0, to = s.size();
  while (from < to && s[from].unicode() <= 0x20) ++from;
  while (to > from && s[to - 1].unicode() <= 0x20) --to;
  return s.mid(from, to - from);
}

// The text a line reader gives back when its lines are joined with CR LF.
QString JoinLinesCrLf(const QString &text) {
  QString t = text;
  t.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  if (t.endsWith(QLatin1Char('\n'))) t.chop(1);
  t.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
  return t;
}

QString WithoutLineBreaks(QString text) {
  text.remove(QLatin1Char('\r'));
  text.remove(QLatin1Char('\n'));
  return text;
}

// Deciphers the hexadecimal form of a whole document (database file or backup).
QString DecipherDocumentText(const QString &hex) { return FromAnsi(DecryptText(ToAnsi(hex))); }

QByteArray EncipherDocumentText(const TQJson &doc, bool trim) {
  QByteArray ansi;
  if (AnsiIsUtf8()) {
    std::string u8 = doc.EncodeUtf8(true);
    ansi = QByteArray(u8.data(), qsizetype(u8.size()));
    if (trim) ansi = TrimmedBytes(ansi);
  } else {
    const QString text = doc.Encode(true);
    ansi = ToAnsi(trim ? TrimmedText(text) : text);
  }
  return EncryptText(ansi) + "\r\n";
}

bool LooksLikeDatabase(const TQJson &doc) {
  return doc.IsObject() &&
         (doc.ItemByName(NAME_CONNECTIONS) || doc.ItemByName(NAME_IDCARDS) || doc.ItemByName(NAME_PUBLICPARAM));
}

TQJson *DataOf(const TQJson *item) {
  TQJson *d = item ? item->ItemByName(S_DATA) : nullptr;
  return d && d->IsArray() ? d : nullptr;
}

[[noreturn]] void RaiseStore(const QString &msg) { throw EStoreError(msg.toStdString()); }

QString KindOf(const TQJson &item) {
  switch (item.DataType()) {
  case TJsonType::Array: return QStringLiteral("an array");
  case TJsonType::String: return QStringLiteral("a string");
  case TJsonType::Integer:
  case TJsonType::Float: return QStringLiteral("a number");
  case TJsonType::Boolean: return QStringLiteral("a boolean");
  default: return QStringLiteral("an object");
  }
}

// A root that is there but not a record would be replaced by an empty one, and what
// it holds lost with it: such a document is unreadable. A null root is only missing.
void CheckRootKinds(const TQJson &doc) {
  for (const QString &name : {NAME_IDCARDS, NAME_CONNECTIONS}) {
    const TQJson *root = doc.ItemByName(name);
    if (root && !root->IsObject() && !root->IsNull())
      RaiseStore(QStringLiteral("\"%1\" holds %2, not a root record").arg(name, KindOf(*root)));
  }
}
} // namespace

TSvrStore::TSvrStore(const QString &appPath) : FAppPath(appPath) {
  if (!FAppPath.isEmpty() && !FAppPath.endsWith(QLatin1Char('/'))) FAppPath += QLatin1Char('/');
  TDbSettings s = TDbSettings::Load(FAppPath, &FSettingsError);
  QString err;
  if (!ApplySettings(s, &err) && FSettingsError.isEmpty()) FSettingsError = err;
}

TSvrStore::~TSvrStore() { Unlock(); }

// --- reading

QString TSvrStore::ReadDbText(const QString &path) const { return DecodeTextFile(ReadWholeFile(path)); }

void TSvrStore::ReadDbFile(TQJson *doc) {
  const QByteArray bytes = ReadWholeFile(DbFileName());
  // The usual file is UTF-8 with a byte-order mark: parse its bytes as they are.
  const bool utf8 = bytes.startsWith("\xEF\xBB\xBF") ||
                    (AnsiIsUtf8() && !bytes.startsWith("\xFF\xFE") && !bytes.startsWith("\xFE\xFF"));
  QString utf8Error;
  if (utf8) {
    // Parsed where it lies: the file can be tens of megabytes, and every copy of it
    // is memory the load has to touch once more.
    const qsizetype skip = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    const char *body = bytes.constData() + skip;
    const qsizetype size = bytes.size() - skip;
    if (BlankOnly(body, size)) {
      doc->SetNull();
      return;
    }
    if (!OddBlankEnds(body, size)) {
      if (doc->TryParseUtf8(body, size_t(size), &utf8Error)) return;
    } else {
      const QByteArray t = JsonBlankEnds(QByteArray(body, size));
      if (doc->TryParseUtf8(t.constData(), size_t(t.size()), &utf8Error)) return;
    }
  }
  const QString lines = JoinLinesCrLf(DecodeTextFile(bytes));
  const QString text = TrimmedText(lines);
  if (text.isEmpty()) return;
  // The enciphered form is hexadecimal digits only: a brace or bracket first means
  // plain JSON, and its own error (line and column) is the one that helps.
  if (text.startsWith(QLatin1Char('{')) || text.startsWith(QLatin1Char('['))) {
    const QByteArray t = JsonBlankEnds(lines.toUtf8());
    QString error;
    if (doc->TryParseUtf8(t.constData(), size_t(t.size()), &error)) return;
    throw EJsonError((utf8Error.isEmpty() ? error : utf8Error).toStdString());
  }
  if (doc->TryParse(text)) return;
  QString cipher = text;
  cipher.remove(QLatin1String("\n\r"));
  const QString plain = TrimmedText(DecipherDocumentText(cipher));
  const QByteArray u8 = plain.toUtf8();
  QString error;
  if (doc->TryParseUtf8(u8.constData(), size_t(u8.size()), &error)) return;
  if (plain.startsWith(QLatin1Char('{')) || plain.startsWith(QLatin1Char('[')))
    RaiseStore(QStringLiteral("the enciphered text deciphers, but its JSON cannot be read: %1").arg(error));
  RaiseStore(QStringLiteral("neither plain JSON nor the enciphered form of a database (wrong key or damaged file)"));
}

void TSvrStore::LoadData(TTreeSink *sink) {
  ReadDocument();
  BuildTree(sink);
}

void TSvrStore::ReadDocument() {
  FSavesBlocked = false;
  FLoadError.clear();
  FLoadErrorFile.clear();
  InvalidateIndex();
  FQJson = std::make_unique<TQJson>();
  try {
    const QString db = DbFileName();
    const QString listJson = FAppPath + LIST_JSON_FILE_NAME;
    FReading = db;
    // A link to nothing is a database that cannot be read, not a missing one.
    bool haveDb = QFile::exists(db) || QFileInfo(db).isSymLink();
    if (haveDb) {
      ReadDbFile(FQJson.get());
      // An empty or blank file is what a crashed writer of old left: treat it as missing.
      haveDb = !FQJson->IsNull();
    }
    if (haveDb) {
      if (!FQJson->IsObject()) RaiseStore(QStringLiteral("the file does not hold a database document"));
      CheckRootKinds(*FQJson);
      if (!FQJson->ItemByName(NAME_PUBLICPARAM)) {
        MakePublicParam(FQJson.get(), false);
        SaveData(FQJson.get(), true);
      }
    } else if (QFile::exists(listJson)) {
      FReading = listJson;
      FQJson->Parse(JoinLinesCrLf(ReadDbText(listJson)));
      if (!FQJson->IsObject()) RaiseStore(QStringLiteral("not a server list"));
      const bool current = FQJson->ItemByName(NAME_CONNECTIONS);
      if (current) CheckRootKinds(*FQJson);
      FReading = db;
      if (current)
        SaveData(FQJson.get(), true);
      else
        ConvertSvrList();
    } else {
      ImportIniList();
    }
  } catch (const std::exception &e) {
    FSavesBlocked = true;
    FLoadError = QString::fromUtf8(e.what());
    FLoadErrorFile = FReading;
    RaiseStore(FLoadError);
  }
}

void TSvrStore::BuildTree(TTreeSink *sink) {
  if (FSavesBlocked) RaiseStore(FLoadError);
  // Root repairs replace members.
  InvalidateIndex();
  try {
    RepairRoots(sink);
  } catch (const std::exception &e) {
    FSavesBlocked = true;
    FLoadError = QString::fromUtf8(e.what());
    FLoadErrorFile = DbFileName();
    RaiseStore(FLoadError);
  }
  // Now, while the load is under way anyway, rather than at the first command.
  if (!FIndexValid) RebuildIndex();
}

void TSvrStore::Reload(TTreeSink *sink) {
  const bool old = FLoad;
  FLoad = true;
  try {
    LoadData(sink);
  } catch (...) {
    FLoad = old;
    throw;
  }
  FLoad = old;
}

void TSvrStore::RepairRoots(TTreeSink *sink) {
  CheckRootKinds(*FQJson);
  TQJson *cards = FQJson->ForcePath(NAME_IDCARDS);
  TQJson *conns = FQJson->ForcePath(NAME_CONNECTIONS);
  // A root lost by hand editing comes back empty rather than leaving a tree without it.
  bool recreated = false;
  for (TQJson *root : {cards, conns}) {
    if (root->IsObject()) continue;
    std::unique_ptr<TQJson> fresh(MakeRoot(nullptr, root->Name()));
    root->Assign(*fresh);
    recreated = true;
    // Behind the card root, where the walk reaches it, not at the end where lookups put it.
    if (root == conns && conns->ItemIndex() > cards->ItemIndex() + 1)
      conns->MoveTo(FQJson.get(), cards->ItemIndex() + 1);
  }
  if (recreated) SaveData(FQJson.get(), true);

  const int ci = conns->ItemIndex();
  if (ci < cards->ItemIndex()) cards->MoveTo(FQJson.get(), ci);

  for (TQJson *member : FQJson->Children()) {
    const bool isCards = member->Name() == NAME_IDCARDS;
    if (!isCards && member->Name() != NAME_CONNECTIONS) break;
    const QString &title = isCards ? TITLE_IDCARD_ROOT : TITLE_CONNECTIONS_ROOT;
    if (member->ValueByName(S_TITLE, QString()) != title) {
      member->ForcePath(S_TITLE)->SetAsString(title);
      SaveData(FQJson.get(), true);
    }
    if (sink) BuildRootSubtree(*sink, member);
  }
}

// --- saving

QByteArray TSvrStore::EncodeDbFile(const TQJson &doc) const {
  if (doc.BoolByPath(QStringLiteral("PublicParam.encryption"), false)) return EncipherDocumentText(doc, true);
  QByteArray out("\xEF\xBB\xBF");
  std::string u8;
  u8.reserve(1 << 16);
  doc.EncodeTo(u8, true);
  out.append(u8.data(), qsizetype(u8.size()));
  return out;
}

bool TSvrStore::SaveData(TQJson *doc, bool force) {
  if (!force && FLoad) return false;
  if (FSavesBlocked || FReadOnly || !doc) return false;
  WriteFileAtomic(DbFileName(), EncodeDbFile(*doc));
  ++FSaveCount;
  return true;
}

// --- earlier formats

TQJson *TSvrStore::MakeRoot(TQJson *parent, const QString &name) {
  const bool cards = name == NAME_IDCARDS;
  auto *root = new TQJson;
  root->SetName(name);
  root->Add(S_KEY, cards ? KEY_IDCARD_ROOT : KEY_CONNECTIONS_ROOT);
  root->Add(S_TYPE, cards ? int(rtIDCardRoot) : int(rtConnectionsRoot));
  root->Add(S_TITLE, cards ? TITLE_IDCARD_ROOT : TITLE_CONNECTIONS_ROOT);
  root->AddArray(S_DATA);
  if (parent) parent->AddItem(root);
  return root;
}

void TSvrStore::MakePublicParam(TQJson *doc, bool withEncryption) {
  TQJson *pp = doc->Add(NAME_PUBLICPARAM, TJsonType::Object);
  for (const char *name : SWITCHES) pp->Add(QString::fromLatin1(name), false);
  if (withEncryption) pp->Add(QStringLiteral("encryption"), false);
}

TQJson *TSvrStore::FindListByName(const QString &name) const { return FQJson ? FQJson->ItemByName(name) : nullptr; }

void TSvrStore::ImportIniList() {
  TRdpIniList ini(FAppPath + LIST_INI_FILE_NAME);
  FReading = FAppPath + LIST_INI_FILE_NAME;
  const TSvrList &servers = ini.GetSvrList();
  FReading = DbFileName();
  if (!FQJson) FQJson = std::make_unique<TQJson>();
  if (!servers.isEmpty()) {
    const QString star = QStringLiteral("*");
    TQJson *ungrouped = FQJson->AddArray(star);
    for (const TSvrGroup &g : ini.GetSvrGroups()) FQJson->AddArray(g.GroupName);
    for (const TSvrItem &s : servers) {
      TQJson *target = s.Group.GroupId == -1 ? ungrouped : FindListByName(s.Group.GroupName);
      if (!target) target = FQJson->AddArray(s.Group.GroupName);
      TQJson *o = target->Add();
      o->SetDataType(TJsonType::Object);
      const TClientSettings &c = s.ClntSett;
      o->Add(QStringLiteral("server"), c.Server);
      o->Add(QStringLiteral("user"), c.User);
      o->Add(QStringLiteral("port"), c.Port);
      o->Add(QStringLiteral("domain"), c.Domain);
      o->Add(QStringLiteral("password"), c.Password);
      o->Add(QStringLiteral("width"), c.Width);
      o->Add(QStringLiteral("height"), c.Height);
      o->Add(QStringLiteral("fullscreen"), c.FullScreen);
      o->Add(QStringLiteral("colordeepth"), c.ColorDepth);
      o->Add(QStringLiteral("description"), s.Description);
    }
    if (ungrouped->Count() == 0) delete ungrouped->Detach();
  }
  ConvertSvrList();
}

void TSvrStore::ConvertSvrList() {
  std::unique_ptr<TQJson> doc(new TQJson);
  doc->SetDataType(TJsonType::Object);
  std::unique_ptr<TQJson> conns(MakeRoot(nullptr, NAME_CONNECTIONS));
  TQJson *rootData = conns->ItemByName(S_DATA);
  if (FQJson) {
    for (TQJson *member : FQJson->Children()) {
      const bool star = member->Name() == QLatin1String("*");
      TQJson *folder = nullptr;
      if (!star) {
        folder = new TQJson;
        folder->Add(S_KEY, NewKey());
        folder->Add(S_TYPE, int(rtFolder));
        folder->Add(S_TITLE, member->Name());
        folder->AddArray(S_DATA);
      }
      for (TQJson *e : member->Children()) {
        if (!e->IsObject()) continue;
        e->ForcePath(S_KEY)->SetAsString(NewKey());
        TQJson *pwd = e->ForcePath(QStringLiteral("password"));
        pwd->SetAsString(EncryptPwd(pwd->AsString()));
        e->ForcePath(S_TYPE)->SetAsInteger(rtServer);
        e->ForcePath(S_TITLE)->SetAsString(e->ValueByName(QStringLiteral("server"), QString()));
        TQJson *copy = e->Copy();
        copy->SetName(QString());
        (star ? rootData : folder->ItemByName(S_DATA))->AddItem(copy);
      }
      if (folder) rootData->AddItem(folder);
    }
  }
  doc->AddItem(conns.release());
  MakeRoot(doc.get(), NAME_IDCARDS);
  MakePublicParam(doc.get(), true);
  if (!SaveData(doc.get(), true)) {
    // Nothing was written (a reader while another process holds the folder): the
    // converted document is the one to use.
    FQJson = std::move(doc);
    return;
  }
  doc.reset();
  if (!FQJson) FQJson = std::make_unique<TQJson>();
  ReadDbFile(FQJson.get());
}

// --- backup, restore, merge

void TSvrStore::Backup(const QString &file) const {
  if (FWorkerReading) RaiseStore(QStringLiteral("the database is still being read"));
  if (!FQJson) RaiseStore(QStringLiteral("no database is loaded"));
  WriteFileAtomic(file, EncipherDocumentText(*FQJson, false));
}

void TSvrStore::Restore(const QString &file) {
  if (FReadOnly) RaiseStore(QStringLiteral("the database is open read-only"));
  // The reader would go on filling a document that the reload after this frees.
  if (FWorkerReading) RaiseStore(QStringLiteral("the database is still being read"));
  const QString plain = DecipherDocumentText(WithoutLineBreaks(ReadDbText(file)));
  TQJson check;
  if (!check.TryParse(plain) || !LooksLikeDatabase(check) || !check.ItemByName(NAME_CONNECTIONS))
    RaiseStore(file + QStringLiteral(": not a backup of a connection database"));
  try {
    CheckRootKinds(check);
  } catch (const EStoreError &e) {
    RaiseStore(file + QStringLiteral(": ") + QString::fromUtf8(e.what()));
  }
  // A document that asks to be stored enciphered is never left on disk in plain
  // text, not even until its next save.
  if (check.BoolByPath(QStringLiteral("PublicParam.encryption"), false))
    WriteFileAtomic(DbFileName(), EncodeDbFile(check));
  else
    WriteFileAtomic(DbFileName(), ToAnsi(JoinLinesCrLf(plain) + QStringLiteral("\r\n")));
}

TQJson *TSvrStore::FindChildByKey(const TQJson *item, const QString &key) {
  const TQJson *data = DataOf(item);
  if (!data) return nullptr;
  for (TQJson *c : data->Children())
    if (c->ValueByName(S_KEY, QString()) == key) return c;
  return nullptr;
}

TQJson *TSvrStore::FindItemByKey(const QString &key) const {
  const TQJson *data = FQJson ? DataOf(FQJson->ItemByName(NAME_CONNECTIONS)) : nullptr;
  if (!data) return nullptr;
  TQJson *first = nullptr;
  for (TQJson *item : ItemsByKey(key)) {
    if (item->Parent() != data) continue;
    // Keys are meant to be unique; with copies the first in the list wins.
    if (!first || item->ItemIndex() < first->ItemIndex()) first = item;
  }
  return first;
}

// --- key index

void TSvrStore::InvalidateIndex() {
  FKeyIndex.clear();
  FIndexValid = false;
}

void TSvrStore::RebuildIndex() const {
  FKeyIndex.clear();
  FIndexValid = true;
  if (!FQJson) return;
  FKeyIndex.reserve(1024);
  for (TQJson *member : FQJson->Children()) const_cast<TSvrStore *>(this)->IndexItem(member);
}

QList<TQJson *> TSvrStore::ItemsByKey(const QString &key) const {
  if (FWorkerReading) return {};
  if (!FIndexValid) RebuildIndex();
  return FKeyIndex.values(key);
}

void TSvrStore::IndexItem(TQJson *item) {
  if (!FIndexValid || !item) return;
  // A stack instead of recursion: the depth is whatever the file holds.
  std::vector<TQJson *> todo{item};
  while (!todo.empty()) {
    TQJson *it = todo.back();
    todo.pop_back();
    const QString key = it->ValueByName(S_KEY, QString());
    if (!FKeyIndex.contains(key, it)) FKeyIndex.insert(key, it);
    if (const TQJson *data = DataOf(it))
      for (TQJson *c : data->Children()) todo.push_back(c);
  }
}

void TSvrStore::ForgetItem(TQJson *item) {
  if (!FIndexValid || !item) return;
  std::vector<TQJson *> todo{item};
  while (!todo.empty()) {
    TQJson *it = todo.back();
    todo.pop_back();
    // Not found under its key (changed or never indexed): rather than risk keeping
    // a pointer that is about to dangle, start again at the next look-up.
    if (FKeyIndex.remove(it->ValueByName(S_KEY, QString()), it) == 0) {
      InvalidateIndex();
      return;
    }
    if (const TQJson *data = DataOf(it))
      for (TQJson *c : data->Children()) todo.push_back(c);
  }
}

TMergeResult TSvrStore::Merge(const QString &file) {
  if (FSavesBlocked || FReadOnly || FWorkerReading || !FQJson)
    RaiseStore(QStringLiteral("the database is not loaded for writing; nothing was merged"));
  const QString text = JoinLinesCrLf(ReadDbText(file));
  TQJson imp;
  if (!imp.TryParse(text)) imp.TryParse(DecipherDocumentText(WithoutLineBreaks(text)));
  if (!LooksLikeDatabase(imp)) RaiseStore(file + QStringLiteral(": neither a connection database nor its backup"));

  TMergeResult r;
  TQJson *curConns = FQJson->ItemByName(NAME_CONNECTIONS);
  TQJson *curCards = FQJson->ItemByName(NAME_IDCARDS);
  // Elements are taken out of the source while it is walked: walk copies of the lists.
  for (TQJson *member : std::vector<TQJson *>(imp.Children())) {
    const QString &name = member->Name();
    if (name == NAME_CONNECTIONS) {
      TQJson *data = DataOf(member);
      TQJson *target = DataOf(curConns);
      if (!data || !target) continue;
      for (TQJson *e : std::vector<TQJson *>(data->Children())) {
        if (!e->IsObject()) continue;
        TQJson *x = FindItemByKey(e->ValueByName(S_KEY, QString()));
        if (!x) {
          IndexItem(target->AddItem(e->Detach()));
          ++r.Folders;
          continue;
        }
        TQJson *eData = DataOf(e);
        TQJson *xData = DataOf(x);
        if (!eData || !xData) continue;
        for (TQJson *c : std::vector<TQJson *>(eData->Children())) {
          if (!c->IsObject() || FindChildByKey(x, c->ValueByName(S_KEY, QString()))) continue;
          IndexItem(xData->AddItem(c->Detach()));
          ++r.Servers;
        }
      }
    } else if (name == NAME_IDCARDS) {
      TQJson *data = DataOf(member);
      TQJson *target = DataOf(curCards);
      if (!data || !target) continue;
      for (TQJson *e : std::vector<TQJson *>(data->Children())) {
        if (!e->IsObject() || FindChildByKey(curCards, e->ValueByName(S_KEY, QString()))) continue;
        IndexItem(target->AddItem(e->Detach()));
        ++r.IDCards;
      }
    } else if (name == NAME_PUBLICPARAM) {
      TQJson *pp = FQJson->ForcePath(NAME_PUBLICPARAM);
      for (const char *sw : SWITCHES) {
        const QString n = QString::fromLatin1(sw);
        pp->ForcePath(n)->SetAsBoolean(member->BoolByName(n, false));
      }
      r.Settings = true;
    }
  }
  SaveData(FQJson.get(), true);
  return r;
}

// --- one writer per folder

namespace {
// What the lock file says about its holder, for the message of the one refused:
// "pid", "application", "host" on three lines, as lock files of old had them too.
QByteArray LockInfo() {
  const QString app = QCoreApplication::applicationName();
  return QStringLiteral("%1\n%2\n%3\n")
      .arg(QCoreApplication::applicationPid())
      .arg(app.isEmpty() ? QStringLiteral("?") : app, QSysInfo::machineHostName())
      .toUtf8();
}

QString HolderText(const QByteArray &info, const QString &lockFile) {
  const QList<QByteArray> lines = info.split('\n');
  bool ok = false;
  const qint64 pid = lines.value(0).trimmed().toLongLong(&ok);
  if (!ok || pid <= 0) return QStringLiteral("another process (%1 does not name it)").arg(lockFile);
  const QString app = QString::fromUtf8(lines.value(1).trimmed());
  const QString host = QString::fromUtf8(lines.value(2).trimmed());
  return QStringLiteral("%1 (pid %2) on %3")
      .arg(app.isEmpty() ? QStringLiteral("?") : app)
      .arg(pid)
      .arg(host.isEmpty() ? QStringLiteral("?") : host);
}
} // namespace

bool TSvrStore::Lock(QString *holder) {
  if (FLockFd >= 0) return true;
  FLockFailure = lfNone;
  const QString lockFile = QDir::toNativeSeparators(FAppPath + LOCK_FILE_NAME);
  auto fail = [&](TLockFailure kind, const QString &text) {
    FLockFailure = kind;
    if (holder) *holder = text;
    return false;
  };
  auto systemFail = [&](const QString &what, int err) {
    const bool denied = err == EACCES || err == EPERM || err == EROFS;
    return fail(denied ? lfNoAccess : lfSystem,
                QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(strerror(err))));
  };
  // Without a writable folder no save can succeed, whoever holds the lock.
  const QByteArray folder = QFile::encodeName(FAppPath.isEmpty() ? QStringLiteral(".") : FAppPath);
  if (::access(folder.constData(), W_OK) != 0) {
    const int err = errno;
    return systemFail(QStringLiteral("the folder cannot be written"), err);
  }
  const int fd = ::open(QFile::encodeName(FAppPath + LOCK_FILE_NAME).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    return systemFail(QStringLiteral("cannot create the lock file %1").arg(lockFile), err);
  }
  int r;
  while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {}
  if (r != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      char buf[1024];
      const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
      ::close(fd);
      return fail(lfInUse, HolderText(QByteArray(buf, n > 0 ? qsizetype(n) : 0), lockFile));
    }
    ::close(fd);
    return systemFail(QStringLiteral("cannot lock %1").arg(lockFile), err);
  }
  FLockFd = fd;
  // The information is only for the message of a refused writer: the kernel's lock
  // decides, so a failed write of it changes nothing.
  const QByteArray info = LockInfo();
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, info.constData(), size_t(info.size()), 0);
  }
  // No other process of ours can be saving now: what a killed save left is garbage.
  RemoveStaleTempFiles(DbFileName());
  RemoveStaleTempFiles(FAppPath + CERT_STORE_FILE_NAME);
  return true;
}

void TSvrStore::Unlock() {
  if (FLockFd < 0) return;
  // A file that names nobody once its holder has gone.
  [[maybe_unused]] const int cleared = ::ftruncate(FLockFd, 0);
  ::close(FLockFd);
  FLockFd = -1;
}
