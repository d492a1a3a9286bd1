/*
 * Keeps a local mirror of a team server's shared items as rows keyed by key, with FByParent
 * indexing each parent's child keys, and moves changes between those rows, the server's answers, a
 * cache file and the JSON tree. A local change is applied at once by ApplyLocal and counted in
 * FPending, so ApplyServerRows skips server rows for that key until Settle takes each count back.
 * The cache is written in steps: StartCacheImage snapshots the keys, TakeCacheRows copies rows in
 * timed batches, OrderForCache puts each folder before its items, and EncodeCache writes the text;
 * LoadCache reads it back through ReadCache. Changes travel as compact JSON through TTeamChange,
 * with 64-bit versions written as strings so values beyond 2^53, which a JSON double cannot hold
 * exactly, survive.
 */
#include "uTeamDoc.h"

#include "uAtomicFile.h"
#include "uQJson.h"
#include "uRdpConst.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <algorithm>
#include <limits>
#include <QCoreApplication>

namespace {

// Wire name of an operation; a value outside the three cases falls through the switch and is sent
// as "put".
const char *OpName(TTeamOp op) {
  switch (op) {
  case TTeamOp::Put: return "put";
  case TTeamOp::Move: return "move";
  case TTeamOp::Delete: return "delete";
  }
  return "put";
}

// Anything but an object (missing, array, string) becomes "{}", so Members and KeyParams always
// hold object text.
QByteArray CompactObject(const QJsonValue &v) {
  return v.isObject() ? QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact) : QByteArrayLiteral("{}");
}

// Appends a JSON string literal. The cache holds many thousands of them, so
// this escapes by hand rather than through a JSON document per string.
void AppendString(QByteArray &out, const QString &s) {
  static const char HEX[] = "0123456789abcdef";
  const QByteArray utf8 = s.toUtf8();
  out += '"';
  for (const char ch : utf8) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    } else {
      out += char(c);
    }
  }
  out += '"';
}

} // namespace

// Members is parsed back to an object so it nests in the message instead of travelling as a
// string; text that is not an object gives an empty one.
QByteArray TTeamChange::ToJson() const {
  QJsonObject o{{QStringLiteral("id"), Id},
                {QStringLiteral("op"), QString::fromLatin1(OpName(Op))},
                {QStringLiteral("key"), Key},
                {QStringLiteral("parent"), Parent},
                {QStringLiteral("position"), Position},
                {QStringLiteral("kind"), Kind},
                {QStringLiteral("members"), QJsonDocument::fromJson(Members).object()},
                {QStringLiteral("base"), QString::number(Base)}};
  // The conflict fields appear only on a change marked as a conflict, and "refused" only when it
  // has text.
  if (Conflict) {
    o.insert(QStringLiteral("conflict"), true);
    o.insert(QStringLiteral("theirVersion"), QString::number(TheirVersion));
    if (!Refused.isEmpty()) o.insert(QStringLiteral("refused"), Refused);
  }
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Returns false on bad JSON, an unknown op or an empty id or key; out is written only at the end,
// so it is untouched on failure.
bool TTeamChange::FromJson(const QByteArray &json, TTeamChange *out) {
  QJsonParseError err;
  const QJsonDocument d = QJsonDocument::fromJson(json, &err);
  if (err.error != QJsonParseError::NoError || !d.isObject()) return false;
  const QJsonObject o = d.object();
  const QString op = o.value(QStringLiteral("op")).toString();
  TTeamChange c;
  if (op == QLatin1String("put"))
    c.Op = TTeamOp::Put;
  else if (op == QLatin1String("move"))
    c.Op = TTeamOp::Move;
  else if (op == QLatin1String("delete"))
    c.Op = TTeamOp::Delete;
  else
    return false;
  c.Id = o.value(QStringLiteral("id")).toString();
  c.Key = o.value(QStringLiteral("key")).toString();
  if (c.Id.isEmpty() || c.Key.isEmpty()) return false;
  c.Parent = o.value(QStringLiteral("parent")).toString();
  c.Position = o.value(QStringLiteral("position")).toDouble();
  c.Kind = o.value(QStringLiteral("kind")).toInt();
  c.Members = CompactObject(o.value(QStringLiteral("members")));
  // Versions are read as strings; a missing member, or one sent as a JSON number (whose toString
  // is empty), gives 0.
  c.Base = o.value(QStringLiteral("base")).toString().toLongLong();
  c.Conflict = o.value(QStringLiteral("conflict")).toBool();
  c.TheirVersion = o.value(QStringLiteral("theirVersion")).toString().toLongLong();
  c.Refused = o.value(QStringLiteral("refused")).toString();
  *out = c;
  return true;
}

namespace {
// A \u0000 escape in JSON text, told apart from an escaped backslash before "u0000".
bool HasNulEscape(const QByteArray &json) {
  for (qsizetype i = 0; i + 1 < json.size(); ++i) {
    if (json[i] != '\\') continue;
    if (json[i + 1] == 'u' && json.mid(i + 2, 4) == "0000") return true;
    ++i;
  }
  // A raw NUL byte in the text counts as well.
  return json.contains('\0');
}
} // namespace

// Returns a message for the user naming the item by its "title" member or else its key, or an
// empty string when the change may be shared; the key checks apply to every operation, the size,
// parse and NUL checks only to Put.
QString TeamChangeProblem(const TTeamChange &c) {
  const QString title = QJsonDocument::fromJson(c.Members).object().value(QStringLiteral("title")).toString();
  const QString name = title.isEmpty() ? c.Key : title;
  if (!IsKeyText(c.Key) || (!c.Parent.isEmpty() && !IsKeyText(c.Parent)))
    return QCoreApplication::translate("uTeamDoc", "“%1”的键不是本程序的键，不能共享。").arg(name);
  if (c.Op != TTeamOp::Put) return {};
  if (c.Members.size() > TEAM_MEMBERS_MAX)
    return QCoreApplication::translate("uTeamDoc", "“%1”的内容超过 %2 KB，不能共享。").arg(name).arg(TEAM_MEMBERS_MAX / 1024);
  QJsonParseError err;
  if (!QJsonDocument::fromJson(c.Members, &err).isObject() || err.error != QJsonParseError::NoError)
    return QCoreApplication::translate("uTeamDoc", "“%1”的内容不是有效的数据，不能共享。").arg(name);
  if (HasNulEscape(c.Members)) return QCoreApplication::translate("uTeamDoc", "“%1”的内容含有空字符 (U+0000)，团队服务器不能保存。").arg(name);
  return {};
}

// A random UUID in text form without braces.
QString TTeamChange::NewId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// Encodes the record's own members as UTF-8 JSON, leaving out the bookkeeping names and null
// members; e.g. {key, type, title, data, note:null} gives {"title":...}.
QByteArray TeamMembers(const TQJson &record) {
  if (!record.IsObject()) return QByteArrayLiteral("{}");
  // The first member of each of these names is no member to share; the others
  // are copied, not what a folder holds, which a save compares often.
  QStringList skip{QStringLiteral("key"), QStringLiteral("type"), QStringLiteral("data"), QStringLiteral("connected")};
  TQJson own;
  own.SetDataType(TJsonType::Object);
  for (const TQJson *m : record.Children()) {
    if (const qsizetype i = skip.indexOf(m->Name()); i >= 0)
      skip.removeAt(i);
    // A null member says nothing a missing one does not: reading a record may add
    // some (the monitor does), which is no change to share.
    else if (!m->IsNull())
      own.AddItem(m->Copy());
  }
  return QByteArray::fromStdString(own.EncodeUtf8(false));
}

TTeamDoc::TTeamDoc() = default;
TTeamDoc::~TTeamDoc() = default;

// The pointer is into FRows and holds only until FRows next gains or loses a row.
const TTeamRow *TTeamDoc::Row(const QString &key) const {
  const auto it = FRows.constFind(key);
  return it == FRows.constEnd() ? nullptr : &*it;
}

// Keeps FByParent in step with FRows: a changed parent loses the key from its old set, and the new
// parent's set gains it (inserting an existing key does nothing).
void TTeamDoc::PutRow(const TTeamRow &row) {
  auto it = FRows.find(row.Key);
  if (it == FRows.end()) {
    FRows.insert(row.Key, row);
  } else {
    if (it->Parent != row.Parent) Unlink(row.Key, it->Parent);
    *it = row;
  }
  FByParent[row.Parent].insert(row.Key);
}

void TTeamDoc::EraseRow(QHash<QString, TTeamRow>::iterator it) {
  Unlink(it->Key, it->Parent);
  FRows.erase(it);
}

// A set left empty is dropped, so FByParent holds only parents that have children.
void TTeamDoc::Unlink(const QString &key, const QString &parent) {
  const auto p = FByParent.find(parent);
  if (p == FByParent.end()) return;
  p->remove(key);
  if (p->isEmpty()) FByParent.erase(p);
}

// Sorted by Position, then by Key so rows with equal positions keep a fixed order; keys without a
// row are left out.
std::vector<const TTeamRow *> TTeamDoc::Children(const QString &parent) const {
  std::vector<const TTeamRow *> list;
  const auto keys = FByParent.constFind(parent);
  if (keys == FByParent.constEnd()) return list;
  list.reserve(size_t(keys->size()));
  for (const QString &key : *keys)
    if (const TTeamRow *r = Row(key)) list.push_back(r);
  std::sort(list.begin(), list.end(), [](const TTeamRow *a, const TTeamRow *b) {
    return a->Position != b->Position ? a->Position < b->Position : a->Key < b->Key;
  });
  return list;
}

QStringList TTeamDoc::ApplyServerRows(const std::vector<TTeamRow> &rows) {
  return ApplyServerRows(std::span<const TTeamRow>(rows));
}

QStringList TTeamDoc::ApplyServerRows(std::span<const TTeamRow> rows) {
  QStringList changed;
  for (const TTeamRow &r : rows) {
    // Raised for every row, skipped ones included, so FLastVersion is the highest version seen.
    FLastVersion = std::max(FLastVersion, r.Version);
    if (FPending.contains(r.Key)) continue;
    const auto it = FRows.find(r.Key);
    // An answer read before a change of ours was settled must not take back
    // the version the server gave that change.
    if (it != FRows.end() && r.Version < it->Version) continue;
    if (r.Deleted) {
      if (it != FRows.end()) {
        EraseRow(it);
        changed << r.Key;
      }
      continue;
    }
    // A row equal to the one held is no change and is not reported.
    if (it != FRows.end() && *it == r) continue;
    PutRow(r);
    changed << r.Key;
  }
  return changed;
}

// The pending count rises before anything else, so even a Move or Delete of an unknown key stays
// pending until Settle.
void TTeamDoc::ApplyLocal(const TTeamChange &c) {
  ++FPending[c.Key];
  auto it = FRows.find(c.Key);
  switch (c.Op) {
  case TTeamOp::Put:
  {
    // An existing row keeps its parent, position and versions; only Kind and Members change. A new
    // row takes the change's parent and position and a default row's versions.
    TTeamRow r = it == FRows.end() ? TTeamRow() : *it;
    if (it == FRows.end()) {
      r.Key = c.Key;
      r.Parent = c.Parent;
      r.Position = c.Position;
    }
    r.Kind = c.Kind;
    r.Members = c.Members;
    PutRow(r);
    break;
  }
  case TTeamOp::Move: {
    if (it == FRows.end()) break;
    TTeamRow r = *it;
    r.Parent = c.Parent;
    r.Position = c.Position;
    PutRow(r);
    break;
  }
  case TTeamOp::Delete:
    if (it != FRows.end()) EraseRow(it);
    // A folder goes with what it holds, as on the server.
    for (const QString &child : FByParent.value(c.Key))
      if (const auto ci = FRows.find(child); ci != FRows.end()) EraseRow(ci);
    break;
  }
}

// The key leaves FPending only when its last outstanding change is settled. On a conflict the
// server's row replaces the local one, or removes it when the server sent none or a deleted one.
void TTeamDoc::Settle(const TTeamChange &change, const TTeamResult &result) {
  auto p = FPending.find(change.Key);
  if (p != FPending.end() && --*p <= 0) FPending.erase(p);
  if (result.Status == TTeamResult::Conflict) {
    if (result.Theirs.Key.isEmpty() || result.Theirs.Deleted) {
      if (const auto it = FRows.find(change.Key); it != FRows.end()) EraseRow(it);
    } else {
      TTeamRow theirs = result.Theirs;
      theirs.Key = change.Key;
      PutRow(theirs);
    }
    return;
  }
  // The row's versions are known once the server sends it back; until then it
  // keeps what this change made.
  auto it = FRows.find(change.Key);
  if (it == FRows.end() || result.Version <= 0) return;
  // Versions only grow. E.g. a Put on a new row settled with version 12 gives Version 12,
  // DataVersion 12 and, since PlaceVersion was 0, PlaceVersion 12.
  it->Version = std::max(it->Version, result.Version);
  if (change.Op == TTeamOp::Put) it->DataVersion = std::max(it->DataVersion, result.Version);
  if (change.Op == TTeamOp::Move || it->PlaceVersion == 0) it->PlaceVersion = std::max(it->PlaceVersion, result.Version);
}

// Each key loses its pending count and its row; the server's copy is put back when serverRows
// holds one not deleted, else the key stays gone.
void TTeamDoc::Revert(const QStringList &keys, const std::vector<TTeamRow> &serverRows) {
  for (const QString &k : keys) {
    FPending.remove(k);
    if (const auto it = FRows.find(k); it != FRows.end()) EraseRow(it);
  }
  for (const TTeamRow &r : serverRows)
    if (!r.Deleted && keys.contains(r.Key)) PutRow(r);
}

// Builds a tree record: key and type, then the members parsed from Members (none if the text does
// not parse to an object), and an empty "data" array for a folder.
std::unique_ptr<TQJson> TTeamDoc::Record(const QString &key) const {
  const TTeamRow *r = Row(key);
  if (!r) return nullptr;
  auto rec = std::make_unique<TQJson>();
  rec->Add(QStringLiteral("key"), r->Key);
  rec->Add(QStringLiteral("type"), r->Kind);
  TQJson members;
  if (members.TryParseUtf8(r->Members.constData(), size_t(r->Members.size())) && members.IsObject())
    while (members.Count() > 0) rec->AddItem(members.Remove(0));
  if (r->Kind == rtFolder) rec->AddArray(QStringLiteral("data"));
  return rec;
}

// Appends to root's "data", creating it, each top-level row and, under a folder, its direct
// children, both in Position then Key order; items already there stay, and rows deeper than that
// are not placed.
void TTeamDoc::BuildTree(TQJson *root) const {
  QHash<QString, std::vector<const TTeamRow *>> byParent;
  for (const TTeamRow &r : FRows) byParent[r.Parent].push_back(&r);
  for (auto &list : byParent)
    std::sort(list.begin(), list.end(), [](const TTeamRow *a, const TTeamRow *b) {
      return a->Position != b->Position ? a->Position < b->Position : a->Key < b->Key;
    });
  TQJson *data = root->ItemByName(QStringLiteral("data"));
  if (!data) data = root->AddArray(QStringLiteral("data"));
  for (const TTeamRow *top : byParent.value(QString())) {
    TQJson *rec = data->AddItem(Record(top->Key).release());
    if (top->Kind != rtFolder) continue;
    TQJson *children = rec->ItemByName(QStringLiteral("data"));
    for (const TTeamRow *child : byParent.value(top->Key)) children->AddItem(Record(child->Key).release());
  }
}

// Writes the cache by hand, one row per line; members go in as stored, so they must already be
// compact object text, and versions are strings as ReadCache expects.
QByteArray TTeamDoc::EncodeCache(const TCacheImage &image) {
  QByteArray out;
  out.reserve(qsizetype(image.Rows.size()) * 500 + 64);
  out += "{\"format\":1,\"lastVersion\":\"" + QByteArray::number(qint64(image.LastVersion)) + "\",";
  if (!image.KeyParams.isEmpty()) out += "\"keyParams\":" + image.KeyParams + ',';
  out += "\"rows\":[";
  bool first = true;
  for (const TTeamRow &r : image.Rows) {
    if (!first) out += ",\n";
    first = false;
    out += "{\"key\":";
    AppendString(out, r.Key);
    out += ",\"parent\":";
    AppendString(out, r.Parent);
    out += ",\"position\":";
    // 17 significant digits let the double read back exactly, e.g. 0.1 is written
    // 0.10000000000000001.
    out += QByteArray::number(r.Position, 'g', 17);
    out += ",\"kind\":";
    out += QByteArray::number(r.Kind);
    out += ",\"version\":\"";
    out += QByteArray::number(qint64(r.Version));
    out += "\",\"dataVersion\":\"";
    out += QByteArray::number(qint64(r.DataVersion));
    out += "\",\"placeVersion\":\"";
    out += QByteArray::number(qint64(r.PlaceVersion));
    out += "\",\"changedBy\":";
    AppendString(out, r.ChangedBy);
    out += ",\"changedAt\":\"";
    out += QByteArray::number(qint64(r.ChangedAt));
    out += "\",\"members\":";
    out += r.Members;
    out += '}';
  }
  out += "]}\n";
  return out;
}

// Only the keys are copied now; rows are copied later by TakeCacheRows, so a row deleted in
// between is skipped (Row returns null) and keys added in between are not in the image.
TTeamDoc::TCacheImage TTeamDoc::StartCacheImage() const {
  TCacheImage image;
  image.LastVersion = FLastVersion;
  image.KeyParams = FKeyParams;
  image.Keys = FRows.keys();
  image.Rows.reserve(size_t(image.Keys.size()));
  return image;
}

// Copies rows in batches of 256 and checks the clock after each batch, so one call always takes at
// least one batch; e.g. 1000 keys and ms 0 take 256, leave Taken at 256 and return false. True,
// with Keys cleared, once every key is taken.
bool TTeamDoc::TakeCacheRows(TCacheImage *image, int ms) const {
  QElapsedTimer t;
  t.start();
  while (image->Taken < image->Keys.size()) {
    const qsizetype end = std::min(image->Keys.size(), image->Taken + 256);
    for (; image->Taken < end; ++image->Taken)
      if (const TTeamRow *r = Row(image->Keys.at(image->Taken))) image->Rows.push_back(*r);
    if (t.elapsed() >= ms) break;
  }
  if (image->Taken < image->Keys.size()) return false;
  image->Keys.clear();
  return true;
}

// Each top-level row is followed by its own children, both sorted; ordered holds copies because
// byParent points into image->Rows, which is replaced only at the end.
void TTeamDoc::OrderForCache(TCacheImage *image) {
  const auto before = [](const TTeamRow *a, const TTeamRow *b) {
    return a->Position != b->Position ? a->Position < b->Position : a->Key < b->Key;
  };
  QHash<QString, std::vector<const TTeamRow *>> byParent;
  for (const TTeamRow &r : image->Rows) byParent[r.Parent].push_back(&r);
  std::vector<TTeamRow> ordered;
  ordered.reserve(image->Rows.size());
  std::vector<const TTeamRow *> top = byParent.take(QString());
  std::sort(top.begin(), top.end(), before);
  for (const TTeamRow *t : top) {
    ordered.push_back(*t);
    std::vector<const TTeamRow *> inner = byParent.take(t->Key);
    std::sort(inner.begin(), inner.end(), before);
    for (const TTeamRow *r : inner) ordered.push_back(*r);
  }
  // Anything whose folder is not known comes last.
  for (const auto &rest : std::as_const(byParent))
    for (const TTeamRow *r : rest) ordered.push_back(*r);
  image->Rows = std::move(ordered);
}

// Takes every row in one call (no time limit) and writes the file atomically.
void TTeamDoc::SaveCache(const QString &path) const {
  TCacheImage image = StartCacheImage();
  TakeCacheRows(&image, std::numeric_limits<int>::max());
  OrderForCache(&image);
  WriteFileAtomic(path, EncodeCache(image));
}

// State is cleared before reading, so a failed read leaves no rows; FPending is kept, so pending
// keys are skipped by ApplyServerRows, and FLastVersion is then set to the file's value, not the
// highest row version.
bool TTeamDoc::LoadCache(const QString &path, QString *error) {
  FRows.clear();
  FByParent.clear();
  FLastVersion = 0;
  FKeyParams.clear();
  TCacheImage image;
  if (!ReadCache(path, &image, error)) return false;
  StartFromCache(image);
  ApplyServerRows(image.Rows);
  FLastVersion = image.LastVersion;
  return true;
}

// Returns the keys held before clearing, so the caller can remove them from its tree.
QStringList TTeamDoc::ForgetServerRows() {
  QStringList keys = FRows.keys();
  FRows.clear();
  FByParent.clear();
  FPending.clear();
  FLastVersion = 0;
  return keys;
}

void TTeamDoc::StartFromCache(const TCacheImage &image) {
  FLastVersion = std::max(FLastVersion, image.LastVersion);
  FKeyParams = image.KeyParams;
}

bool TTeamDoc::ReadCacheSummary(const QString &path, qsizetype *rows, int64_t *lastVersion, QString *error) {
  *rows = 0;
  *lastVersion = 0;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    if (error) *error = path + QStringLiteral(": ") + f.errorString();
    return false;
  }
  // The top object's members are scalars, "keyParams" (an object) and "rows"
  // (an array of row objects): a row is an object opened right inside the one
  // array at the second level. Strings are skipped with their escapes.
  QByteArray stack;           // open containers
  QByteArray text, key;       // a string of the top object as it is read, and its last key
  bool inString = false, escape = false, afterColon = false, format = false, version = false;
  char buf[1 << 16];
  qint64 n;
  while ((n = f.read(buf, sizeof buf)) > 0) {
    for (qint64 i = 0; i < n; ++i) {
      const char ch = buf[i];
      if (inString) {
        if (escape) escape = false;
        else if (ch == '\\') escape = true;
        else if (ch == '"') {
          inString = false;
          if (stack.size() == 1) {
            // A top-level string before a colon is a key; after one it is that key's value, e.g.
            // "lastVersion":"42" gives 42.
            if (!afterColon) key = text;
            else if (key == "lastVersion") {
              *lastVersion = text.toLongLong();
              version = true;
            }
          }
        } else if (stack.size() == 1 && text.size() < 64) text += ch;
        continue;
      }
      switch (ch) {
      case '"':
        inString = true;
        text.clear();
        break;
      // Set by a top-level colon and kept inside nested containers; only a top-level comma clears
      // it.
      case ':': afterColon = stack.size() == 1 || afterColon; break;
      case ',':
        if (stack.size() == 1) afterColon = false;
        break;
      case '{':
        // A row is an object opened while the stack is exactly "{[", i.e. right inside an array
        // member of the top object.
        if (stack == "{[") ++*rows;
        stack += ch;
        break;
      case '[': stack += ch; break;
      case '}':
      case ']':
        // A closing bracket that does not match the open one rejects the file.
        if (stack.isEmpty() || stack.back() != (ch == '}' ? '{' : '[')) {
          if (error) *error = path + QStringLiteral(": not a cache of the team's items");
          return false;
        }
        stack.chop(1);
        break;
      default:
        // The format is a number: 1 is the only one known.
        if (stack.size() == 1 && afterColon && key == "format" && ch >= '0' && ch <= '9') format = format || ch == '1';
        break;
      }
    }
  }
  // Fails on a read error, an unterminated string or container, or a missing format or
  // lastVersion.
  if (n < 0 || inString || !stack.isEmpty() || !format || !version) {
    if (error) *error = path + QStringLiteral(": not a cache of the team's items");
    return false;
  }
  return true;
}

// Rows are appended to image->Rows without clearing it; rows with an empty key are skipped, and
// missing fields read as 0 or empty. A read error gives the exception's text.
bool TTeamDoc::ReadCache(const QString &path, TCacheImage *image, QString *error) {
  QByteArray bytes;
  try {
    bytes = ReadWholeFile(path);
  } catch (const std::exception &e) {
    if (error) *error = QString::fromUtf8(e.what());
    return false;
  }
  QJsonParseError err;
  const QJsonDocument d = QJsonDocument::fromJson(bytes, &err);
  if (err.error != QJsonParseError::NoError || !d.isObject() || d.object().value(QStringLiteral("format")).toInt() != 1) {
    if (error) *error = path + QStringLiteral(": not a cache of the team's items");
    return false;
  }
  const QJsonObject o = d.object();
  const QJsonArray rows = o.value(QStringLiteral("rows")).toArray();
  image->Rows.reserve(size_t(rows.size()));
  for (const QJsonValue &v : rows) {
    const QJsonObject ro = v.toObject();
    TTeamRow r;
    r.Key = ro.value(QStringLiteral("key")).toString();
    if (r.Key.isEmpty()) continue;
    r.Parent = ro.value(QStringLiteral("parent")).toString();
    r.Position = ro.value(QStringLiteral("position")).toDouble();
    r.Kind = ro.value(QStringLiteral("kind")).toInt();
    r.Version = ro.value(QStringLiteral("version")).toString().toLongLong();
    r.DataVersion = ro.value(QStringLiteral("dataVersion")).toString().toLongLong();
    r.PlaceVersion = ro.value(QStringLiteral("placeVersion")).toString().toLongLong();
    r.ChangedBy = ro.value(QStringLiteral("changedBy")).toString();
    r.ChangedAt = ro.value(QStringLiteral("changedAt")).toString().toLongLong();
    r.Members = CompactObject(ro.value(QStringLiteral("members")));
    image->Rows.push_back(std::move(r));
  }
  image->LastVersion = o.value(QStringLiteral("lastVersion")).toString().toLongLong();
  if (o.value(QStringLiteral("keyParams")).isObject()) image->KeyParams = CompactObject(o.value(QStringLiteral("keyParams")));
  return true;
}
