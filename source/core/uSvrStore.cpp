#include "uSvrStore.h"

#include "uAnsi.h"
#include "uAtomicFile.h"
#include "uEncrypt.h"
#include "uRdpCommon.h"
#include "uRdpConst.h"
#include "uTreeRules.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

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
  return doc.IsObject() && (doc.ItemByName(NAME_CONNECTIONS) || doc.ItemByName(NAME_IDCARDS) ||
                            doc.ItemByName(NAME_PUBLICPARAM));
}

TQJson *DataOf(const TQJson *item) {
  TQJson *d = item ? item->ItemByName(S_DATA) : nullptr;
  return d && d->IsArray() ? d : nullptr;
}

[[noreturn]] void RaiseStore(const QString &msg) { throw EStoreError(msg.toStdString()); }
} // namespace

TSvrStore::TSvrStore(const QString &appPath) : FAppPath(appPath) {
  if (!FAppPath.isEmpty() && !FAppPath.endsWith(QLatin1Char('/'))) FAppPath += QLatin1Char('/');
  TDbSettings s = TDbSettings::Load(FAppPath, &FSettingsError);
  QString err;
  if (!ApplySettings(s, &err) && FSettingsError.isEmpty()) FSettingsError = err;
}

TSvrStore::~TSvrStore() {
  delete FQJson;
  Unlock();
}

// --- reading

QString TSvrStore::ReadDbText(const QString &path) const { return DecodeTextFile(ReadWholeFile(path)); }

void TSvrStore::ReadDbFile(TQJson *doc) {
  const QByteArray bytes = ReadWholeFile(DbFileName());
  // The usual file is UTF-8 with a byte-order mark: parse its bytes as they are.
  const bool utf8 = bytes.startsWith("\xEF\xBB\xBF") ||
                    (AnsiIsUtf8() && !bytes.startsWith("\xFF\xFE") && !bytes.startsWith("\xFE\xFF"));
  if (utf8) {
    const QByteArray t = TrimmedBytes(bytes.startsWith("\xEF\xBB\xBF") ? bytes.mid(3) : bytes);
    if (t.isEmpty()) {
      doc->SetNull();
      return;
    }
    if (doc->TryParseUtf8(t.constData(), size_t(t.size()))) return;
  }
  const QString text = TrimmedText(JoinLinesCrLf(DecodeTextFile(bytes)));
  if (doc->TryParse(text)) return;
  if (text.isEmpty()) return;
  QString cipher = text;
  cipher.remove(QLatin1String("\n\r"));
  doc->Parse(DecipherDocumentText(cipher));
}

void TSvrStore::LoadData(TTreeSink *sink) {
  ReadDocument();
  BuildTree(sink);
}

void TSvrStore::ReadDocument() {
  FSavesBlocked = false;
  FLoadError.clear();
  delete FQJson;
  FQJson = new TQJson;
  try {
    const QString db = DbFileName();
    const QString listJson = FAppPath + LIST_JSON_FILE_NAME;
    bool haveDb = QFile::exists(db);
    if (haveDb) {
      ReadDbFile(FQJson);
      // An empty or blank file is what a crashed writer of old left: treat it as missing.
      haveDb = !FQJson->IsNull();
    }
    if (haveDb) {
      if (!FQJson->IsObject()) RaiseStore(QStringLiteral("the file does not hold a database document"));
      if (!FQJson->ItemByName(NAME_PUBLICPARAM)) {
        MakePublicParam(FQJson, false);
        SaveData(FQJson, true);
      }
    } else if (QFile::exists(listJson)) {
      FQJson->Parse(JoinLinesCrLf(ReadDbText(listJson)));
      if (!FQJson->IsObject()) RaiseStore(listJson + QStringLiteral(": not a server list"));
      if (FQJson->ItemByName(NAME_CONNECTIONS)) SaveData(FQJson, true);
      else ConvertSvrList();
    } else {
      ImportIniList();
    }
  } catch (const std::exception &e) {
    FSavesBlocked = true;
    FLoadError = QString::fromUtf8(e.what());
    RaiseStore(FLoadError);
  }
}

void TSvrStore::BuildTree(TTreeSink *sink) {
  if (FSavesBlocked) RaiseStore(FLoadError);
  try {
    RepairRoots(sink);
  } catch (const std::exception &e) {
    FSavesBlocked = true;
    FLoadError = QString::fromUtf8(e.what());
    RaiseStore(FLoadError);
  }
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
    if (root == conns && conns->ItemIndex() > cards->ItemIndex() + 1) conns->MoveTo(FQJson, cards->ItemIndex() + 1);
  }
  if (recreated) SaveData(FQJson, true);

  const int ci = conns->ItemIndex();
  if (ci < cards->ItemIndex()) cards->MoveTo(FQJson, ci);

  for (TQJson *member : FQJson->Children()) {
    const bool isCards = member->Name() == NAME_IDCARDS;
    if (!isCards && member->Name() != NAME_CONNECTIONS) break;
    const QString &title = isCards ? TITLE_IDCARD_ROOT : TITLE_CONNECTIONS_ROOT;
    if (member->ValueByName(S_TITLE, QString()) != title) {
      member->ForcePath(S_TITLE)->SetAsString(title);
      SaveData(FQJson, true);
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
  const TSvrList &servers = ini.GetSvrList();
  if (!FQJson) FQJson = new TQJson;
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
    delete FQJson;
    FQJson = doc.release();
    return;
  }
  doc.reset();
  if (!FQJson) FQJson = new TQJson;
  ReadDbFile(FQJson);
}

// --- backup, restore, merge

void TSvrStore::Backup(const QString &file) const {
  if (!FQJson) RaiseStore(QStringLiteral("no database is loaded"));
  WriteFileAtomic(file, EncipherDocumentText(*FQJson, false));
}

void TSvrStore::Restore(const QString &file) {
  if (FReadOnly) RaiseStore(QStringLiteral("the database is open read-only"));
  const QString plain = DecipherDocumentText(WithoutLineBreaks(ReadDbText(file)));
  TQJson check;
  if (!check.TryParse(plain) || !LooksLikeDatabase(check) || !check.ItemByName(NAME_CONNECTIONS))
    RaiseStore(file + QStringLiteral(": not a backup of a connection database"));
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
  return FQJson ? FindChildByKey(FQJson->ItemByName(NAME_CONNECTIONS), key) : nullptr;
}

TMergeResult TSvrStore::Merge(const QString &file) {
  if (FSavesBlocked || FReadOnly || !FQJson)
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
          target->AddItem(e->Detach());
          ++r.Folders;
          continue;
        }
        TQJson *eData = DataOf(e);
        TQJson *xData = DataOf(x);
        if (!eData || !xData) continue;
        for (TQJson *c : std::vector<TQJson *>(eData->Children())) {
          if (!c->IsObject() || FindChildByKey(x, c->ValueByName(S_KEY, QString()))) continue;
          xData->AddItem(c->Detach());
          ++r.Servers;
        }
      }
    } else if (name == NAME_IDCARDS) {
      TQJson *data = DataOf(member);
      TQJson *target = DataOf(curCards);
      if (!data || !target) continue;
      for (TQJson *e : std::vector<TQJson *>(data->Children())) {
        if (!e->IsObject() || FindChildByKey(curCards, e->ValueByName(S_KEY, QString()))) continue;
        target->AddItem(e->Detach());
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
  SaveData(FQJson, true);
  return r;
}

// --- one writer per folder

bool TSvrStore::Lock(QString *holder) {
  if (FLock && FLock->isLocked()) return true;
  FLock = std::make_unique<QLockFile>(FAppPath + LOCK_FILE_NAME);
  // A lock is stale only when its process is gone, however old it is.
  FLock->setStaleLockTime(0);
  if (FLock->tryLock(0)) return true;
  FLockFailed = FLock->error() != QLockFile::LockFailedError;
  if (holder && FLockFailed) {
    *holder = QStringLiteral("cannot create the lock file %1 (%2)")
                  .arg(FAppPath + LOCK_FILE_NAME,
                       FLock->error() == QLockFile::PermissionError ? QStringLiteral("permission denied")
                                                                    : QStringLiteral("unknown error"));
  } else if (holder) {
    qint64 pid = 0;
    QString host, app;
    if (FLock->getLockInfo(&pid, &host, &app))
      *holder = QStringLiteral("%1 (pid %2) on %3").arg(app.isEmpty() ? QStringLiteral("?") : app).arg(pid).arg(host);
    else
      *holder = FAppPath + LOCK_FILE_NAME;
  }
  FLock.reset();
  return false;
}

void TSvrStore::Unlock() {
  if (FLock) FLock->unlock();
  FLock.reset();
}
