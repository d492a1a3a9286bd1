#include "uQJson.h"

#include <QStringList>

#include <nlohmann/json.hpp>

#include <QHash>

#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>
#include <unordered_map>

namespace {
// Member names, one entry per distinct name for the life of the process, found by
// index without a lock: blocks are only ever added, and an index reaches another
// thread only with the item that holds it. Each keeps its JSON form for the encoder.
// Long names, and any name once the table is full, are kept per item instead, so
// that no input can grow the table without bound.
struct TName {
  QString Text;
  std::string Json; // quoted and escaped, UTF-8
};

constexpr uint32_t NAME_BLOCK = 256;
constexpr uint32_t NAME_BLOCKS = 256;
constexpr qsizetype NAME_MAX_SHARED = 64;
constexpr uint32_t NAME_OWN = UINT32_MAX; // the item's name is in the table of own names

void AppendEscaped(std::string &out, const QString &s);

class TNameTable {
public:
  TNameTable() { Intern(QString()); }
  static TNameTable &Instance() {
    static TNameTable table;
    return table;
  }
  const TName &At(uint32_t index) const {
    return FBlocks[index / NAME_BLOCK].load(std::memory_order_acquire)[index % NAME_BLOCK];
  }
  // The index of name, added when new; NAME_OWN when it is not to be shared.
  uint32_t Intern(const QString &name) {
    if (name.size() > NAME_MAX_SHARED) return NAME_OWN;
    std::lock_guard<std::mutex> lock(FLock);
    const auto it = FIndex.constFind(name);
    if (it != FIndex.cend()) return it.value();
    if (FCount == NAME_BLOCK * NAME_BLOCKS) return NAME_OWN;
    TName *block = FBlocks[FCount / NAME_BLOCK].load(std::memory_order_relaxed);
    if (!block) {
      block = new TName[NAME_BLOCK];
      FBlocks[FCount / NAME_BLOCK].store(block, std::memory_order_release);
    }
    TName &entry = block[FCount % NAME_BLOCK];
    entry.Text = name;
    AppendEscaped(entry.Json, name);
    FIndex.insert(name, FCount);
    return FCount++;
  }

  // Names kept per item (NAME_OWN), by item.
  const QString &Own(const TQJson *item) {
    std::lock_guard<std::mutex> lock(FLock);
    return FOwn[item];
  }
  void SetOwn(const TQJson *item, const QString &name) {
    std::lock_guard<std::mutex> lock(FLock);
    FOwn[item] = name;
  }
  void DropOwn(const TQJson *item) {
    std::lock_guard<std::mutex> lock(FLock);
    FOwn.erase(item);
  }

private:
  std::mutex FLock;
  QHash<QString, uint32_t> FIndex;
  uint32_t FCount = 0;
  std::atomic<TName *> FBlocks[NAME_BLOCKS] = {};
  // Node-based: an entry keeps its address while others come and go.
  std::unordered_map<const TQJson *, QString> FOwn;
};

// Probe links by item; the GUI thread alone sets and reads them.
QHash<const TQJson::TPingLink *, TPingThread *> &PingLinks() {
  static QHash<const TQJson::TPingLink *, TPingThread *> links;
  return links;
}
} // namespace

void TQJson::TPingLink::Set(TPingThread *probe) {
  if (probe)
    PingLinks().insert(this, probe);
  else
    PingLinks().remove(this);
  FSet = probe != nullptr;
}

TPingThread *TQJson::TPingLink::Get() const { return PingLinks().value(this); }

TQJson::TQJson() : FInt(0) {}

TQJson::~TQJson() {
  DropValue();
  DropName();
}

const std::vector<TQJson *> &TQJson::NoChildren() {
  static const std::vector<TQJson *> none;
  return none;
}

const QString &TQJson::Name() const {
  return FName == NAME_OWN ? TNameTable::Instance().Own(this) : TNameTable::Instance().At(FName).Text;
}

void TQJson::DropName() {
  if (FName == NAME_OWN) TNameTable::Instance().DropOwn(this);
  FName = 0;
}

void TQJson::SetNameIndex(uint32_t index, const QString &name) {
  Touch();
  DropName();
  FName = index;
  if (index == NAME_OWN) TNameTable::Instance().SetOwn(this, name);
}

void TQJson::SetName(const QString &name) { SetNameIndex(TNameTable::Instance().Intern(name), name); }

void TQJson::CopyNameFrom(const TQJson &other) {
  if (other.FName == NAME_OWN)
    SetNameIndex(NAME_OWN, other.Name());
  else
    SetNameIndex(other.FName, QString());
}

void TQJson::EncodeName(std::string &out) const {
  if (FName == NAME_OWN)
    AppendEscaped(out, Name());
  else
    out += TNameTable::Instance().At(FName).Json;
}

void TQJson::Clear() {
  if (!IsContainer()) return;
  if (!FItems.empty()) Touch();
  // Descendants are freed from a list of our own, each one childless by the time it
  // is deleted, so that no depth of nesting can exhaust the stack.
  std::vector<TQJson *> pending;
  pending.swap(FItems);
  while (!pending.empty()) {
    TQJson *c = pending.back();
    pending.pop_back();
    if (c->IsContainer()) {
      pending.insert(pending.end(), c->FItems.begin(), c->FItems.end());
      c->FItems.clear();
    }
    c->FParent = nullptr;
    delete c;
  }
}

void TQJson::DropValue() {
  switch (FType) {
  case TJsonType::Object:
  case TJsonType::Array:
    Clear();
    FItems.~vector();
    break;
  case TJsonType::String: FString.~QString(); break;
  default: break;
  }
}

void TQJson::SetDataType(TJsonType type) {
  Touch();
  if (type == FType) {
    // Children and text stay; a number or boolean goes back to 0.
    if (!IsContainer() && type != TJsonType::String) FInt = 0;
    return;
  }
  DropValue();
  FType = type;
  switch (type) {
  case TJsonType::Object:
  case TJsonType::Array: new (&FItems) std::vector<TQJson *>(); break;
  case TJsonType::String: new (&FString) QString(); break;
  default: FInt = 0; break;
  }
}

int TQJson::ItemIndex() const {
  if (!FParent) return -1;
  const auto &v = FParent->FItems;
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] == this) return int(i);
  return -1;
}

int TQJson::IndexOf(const QString &name) const {
  if (FType != TJsonType::Object) return -1;
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i]->Name() == name) return int(i);
  return -1;
}

TQJson *TQJson::ItemByName(const QString &name) const {
  const int i = IndexOf(name);
  return i < 0 ? nullptr : FItems[size_t(i)];
}

TQJson *TQJson::ItemByPath(const QString &path) const {
  // Most paths are one name: no list of parts for them.
  if (!path.contains(QLatin1Char('.'))) return ItemByName(path);
  const TQJson *cur = this;
  for (const QString &part : path.split(QLatin1Char('.'))) {
    cur = cur->ItemByName(part);
    if (!cur) return nullptr;
  }
  return const_cast<TQJson *>(cur);
}

TQJson *TQJson::ForcePath(const QString &path) {
  if (!path.contains(QLatin1Char('.'))) {
    if (FType != TJsonType::Object) SetDataType(TJsonType::Object);
    TQJson *found = ItemByName(path);
    return found ? found : Add(path);
  }
  TQJson *cur = this;
  for (const QString &part : path.split(QLatin1Char('.'))) {
    if (cur->FType != TJsonType::Object) cur->SetDataType(TJsonType::Object);
    TQJson *next = cur->ItemByName(part);
    cur = next ? next : cur->Add(part);
  }
  return cur;
}

// --- typed reads

bool TQJson::TryAsString(QString &out) const {
  switch (FType) {
  case TJsonType::String: out = FString; return true;
  case TJsonType::Null: out.clear(); return true;
  default: out = Encode(false); return true;
  }
}

bool TQJson::TryAsInt64(int64_t &out) const {
  switch (FType) {
  case TJsonType::Integer: out = FInt; return true;
  case TJsonType::Boolean: out = FBool ? 1 : 0; return true;
  case TJsonType::Null: out = 0; return true;
  case TJsonType::Float:
    // Outside the int64 range (NaN and infinities included) the conversion is
    // undefined: such a number is not an integer. Within it, the fraction is dropped.
    if (!(FFloat >= -0x1p63 && FFloat < 0x1p63)) return false;
    out = int64_t(FFloat);
    return true;
  case TJsonType::String: {
    bool ok = false;
    const qlonglong v = FString.trimmed().toLongLong(&ok);
    if (ok) out = v;
    return ok;
  }
  default: return false;
  }
}

bool TQJson::TryAsFloat(double &out) const {
  switch (FType) {
  case TJsonType::Float: out = FFloat; return true;
  case TJsonType::Integer: out = double(FInt); return true;
  case TJsonType::Boolean: out = FBool ? 1 : 0; return true;
  case TJsonType::Null: out = 0; return true;
  case TJsonType::String: {
    bool ok = false;
    const double v = FString.trimmed().toDouble(&ok);
    if (ok) out = v;
    return ok;
  }
  default: return false;
  }
}

bool TQJson::TryAsBoolean(bool &out) const {
  switch (FType) {
  case TJsonType::Boolean: out = FBool; return true;
  case TJsonType::Integer: out = FInt != 0; return true;
  case TJsonType::Float: out = FFloat != 0; return true;
  case TJsonType::Null: out = false; return true;
  case TJsonType::String: {
    const QString s = FString.trimmed();
    if (s.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) {
      out = true;
      return true;
    }
    if (s.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) {
      out = false;
      return true;
    }
    bool ok = false;
    const qlonglong v = s.toLongLong(&ok);
    if (ok) out = v != 0;
    return ok;
  }
  default: return false;
  }
}

QString TQJson::AsString() const {
  QString v;
  TryAsString(v);
  return v;
}
int64_t TQJson::AsInt64() const {
  int64_t v = 0;
  return TryAsInt64(v) ? v : 0;
}
double TQJson::AsFloat() const {
  double v = 0;
  return TryAsFloat(v) ? v : 0;
}
bool TQJson::AsBoolean() const {
  bool v = false;
  return TryAsBoolean(v) ? v : false;
}

namespace {
template <typename T, typename F>
T ReadOr(const TQJson *item, T def, F tryRead) {
  if (!item) return def;
  T v{};
  return tryRead(item, v) ? v : def;
}
} // namespace

QString TQJson::ValueByName(const QString &name, const QString &def) const {
  return ReadOr(ItemByName(name), def, [](const TQJson *i, QString &v) { return i->TryAsString(v); });
}
int64_t TQJson::IntByName(const QString &name, int64_t def) const {
  return ReadOr(ItemByName(name), def, [](const TQJson *i, int64_t &v) { return i->TryAsInt64(v); });
}
bool TQJson::BoolByName(const QString &name, bool def) const {
  return ReadOr(ItemByName(name), def, [](const TQJson *i, bool &v) { return i->TryAsBoolean(v); });
}
double TQJson::FloatByName(const QString &name, double def) const {
  return ReadOr(ItemByName(name), def, [](const TQJson *i, double &v) { return i->TryAsFloat(v); });
}
QString TQJson::ValueByPath(const QString &path, const QString &def) const {
  return ReadOr(ItemByPath(path), def, [](const TQJson *i, QString &v) { return i->TryAsString(v); });
}
int64_t TQJson::IntByPath(const QString &path, int64_t def) const {
  return ReadOr(ItemByPath(path), def, [](const TQJson *i, int64_t &v) { return i->TryAsInt64(v); });
}
bool TQJson::BoolByPath(const QString &path, bool def) const {
  return ReadOr(ItemByPath(path), def, [](const TQJson *i, bool &v) { return i->TryAsBoolean(v); });
}

// --- typed writes

void TQJson::SetAsString(const QString &v) {
  SetDataType(TJsonType::String);
  FString = v;
}
void TQJson::SetAsInteger(int64_t v) {
  SetDataType(TJsonType::Integer);
  FInt = v;
}
void TQJson::SetAsFloat(double v) {
  SetDataType(TJsonType::Float);
  FFloat = v;
}
void TQJson::SetAsBoolean(bool v) {
  SetDataType(TJsonType::Boolean);
  FBool = v;
}

// --- building

void TQJson::Touch() {
  for (TQJson *i = this; i && !i->FTouched; i = i->FParent) i->FTouched = true;
}

void TQJson::ClearTouched() {
  if (!FTouched) return;
  // Untouched items have no touched descendants: only the changed part is walked.
  std::vector<TQJson *> pending{this};
  while (!pending.empty()) {
    TQJson *i = pending.back();
    pending.pop_back();
    i->FTouched = false;
    if (i->IsContainer())
      for (TQJson *c : i->FItems)
        if (c->FTouched) pending.push_back(c);
  }
}

TQJson *TQJson::AttachChild(TQJson *child, int index) {
  // A moved item counts as changed, as a new one does.
  child->FTouched = true;
  Touch();
  child->FParent = this;
  if (index < 0 || index >= int(FItems.size()))
    FItems.push_back(child);
  else
    FItems.insert(FItems.begin() + index, child);
  return child;
}

TQJson *TQJson::Add(const QString &name) {
  if (FType != TJsonType::Object) SetDataType(TJsonType::Object);
  auto *c = new TQJson;
  c->SetName(name);
  return AttachChild(c, -1);
}
TQJson *TQJson::Add(const QString &name, const QString &v) {
  TQJson *c = Add(name);
  c->SetAsString(v);
  return c;
}
TQJson *TQJson::Add(const QString &name, int64_t v) {
  TQJson *c = Add(name);
  c->SetAsInteger(v);
  return c;
}
TQJson *TQJson::Add(const QString &name, bool v) {
  TQJson *c = Add(name);
  c->SetAsBoolean(v);
  return c;
}
TQJson *TQJson::Add(const QString &name, TJsonType type) {
  TQJson *c = Add(name);
  c->SetDataType(type);
  return c;
}
TQJson *TQJson::Add() {
  if (FType != TJsonType::Array) SetDataType(TJsonType::Array);
  return AttachChild(new TQJson, -1);
}

TQJson *TQJson::AddItem(TQJson *item) { return Insert(-1, item); }

TQJson *TQJson::Insert(int index, TQJson *item) {
  if (item->FParent) throw EJsonError("item already has a parent");
  if (FType != TJsonType::Object && FType != TJsonType::Array)
    SetDataType(item->Name().isEmpty() ? TJsonType::Array : TJsonType::Object);
  return AttachChild(item, index);
}

TQJson *TQJson::Copy() const {
  auto *c = new TQJson;
  c->CopyNameFrom(*this);
  c->Assign(*this);
  return c;
}

namespace {
void CopyScalar(TQJson &to, const TQJson &from) {
  switch (from.DataType()) {
  case TJsonType::String: to.SetAsString(from.AsString()); break;
  case TJsonType::Integer: to.SetAsInteger(from.AsInt64()); break;
  case TJsonType::Float: to.SetAsFloat(from.AsFloat()); break;
  case TJsonType::Boolean: to.SetAsBoolean(from.AsBoolean()); break;
  default: to.SetDataType(from.DataType()); break;
  }
}
} // namespace

void TQJson::Assign(const TQJson &source) {
  if (&source == this) return;
  // The copy is made apart first, since source may be one of this item's own
  // descendants, and level by level from a list, so that depth cannot exhaust the stack.
  TQJson copy;
  std::vector<std::pair<const TQJson *, TQJson *>> pending{{&source, &copy}};
  while (!pending.empty()) {
    const auto [from, to] = pending.back();
    pending.pop_back();
    CopyScalar(*to, *from);
    if (!to->IsContainer()) continue;
    to->FItems.reserve(from->FItems.size());
    for (const TQJson *c : from->FItems) {
      auto *d = new TQJson;
      d->CopyNameFrom(*c);
      to->AttachChild(d, -1);
      pending.emplace_back(c, d);
    }
  }
  Clear();
  CopyScalar(*this, copy);
  if (!IsContainer()) return;
  FItems.swap(copy.FItems);
  for (TQJson *c : FItems) c->FParent = this;
}

void TQJson::MoveTo(TQJson *newParent, int index) {
  // Refused before the item leaves its parent: a move with nowhere to go loses nothing.
  if (!newParent) throw EJsonError("no parent to move the item to");
  for (const TQJson *p = newParent; p; p = p->FParent)
    if (p == this) throw EJsonError("cannot move an item under itself");
  if (FParent) {
    FParent->Touch();
    auto &v = FParent->FItems;
    v.erase(v.begin() + ItemIndex());
    FParent = nullptr;
  }
  newParent->Insert(index, this);
}

void TQJson::Delete(int index) { delete Remove(index); }

TQJson *TQJson::Remove(int index) {
  TQJson *c = Children().at(size_t(index));
  Touch();
  FItems.erase(FItems.begin() + index);
  c->FParent = nullptr;
  return c;
}

TQJson *TQJson::Detach() { return FParent ? FParent->Remove(ItemIndex()) : this; }

// --- encoding

namespace {
// UTF-16 to escaped UTF-8 in one pass, straight into the output: a document holds
// hundreds of thousands of short strings, and a converted copy of each costs more
// than the encoding itself.
void AppendEscaped(std::string &out, const QString &s) {
  static const char hex[] = "0123456789abcdef";
  const char16_t *p = reinterpret_cast<const char16_t *>(s.utf16());
  const char16_t *end = p + s.size();
  out += '"';
  for (; p != end; ++p) {
    char32_t c = *p;
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\') {
        out += char(c);
        continue;
      }
      switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(esc, 6);
      }
      }
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && p + 1 != end && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD; // a lone surrogate cannot be written as UTF-8
    }
    if (c < 0x800) {
      const char b[] = {char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
      out.append(b, 2);
    } else if (c < 0x10000) {
      const char b[] = {char(0xE0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
      out.append(b, 3);
    } else {
      const char b[] = {char(0xF0 | (c >> 18)), char(0x80 | ((c >> 12) & 0x3F)), char(0x80 | ((c >> 6) & 0x3F)),
                        char(0x80 | (c & 0x3F))};
      out.append(b, 4);
    }
  }
  out += '"';
}

void AppendIndent(std::string &out, int level) {
  out += '\n';
  out.append(size_t(level) * 2, ' ');
}
} // namespace

void TQJson::EncodeScalar(std::string &out) const {
  switch (FType) {
  case TJsonType::Null: out += "null"; break;
  case TJsonType::Boolean: out += FBool ? "true" : "false"; break;
  case TJsonType::Integer: {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, FInt);
    out.append(buf, size_t(r.ptr - buf));
    break;
  }
  case TJsonType::Float: {
    if (!std::isfinite(FFloat)) {
      out += "null";
      break;
    }
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, FFloat);
    std::string_view sv(buf, size_t(r.ptr - buf));
    out += sv;
    // Keep it a float on the next read.
    if (sv.find_first_of(".eE") == std::string_view::npos) out += ".0";
    break;
  }
  case TJsonType::String: AppendEscaped(out, FString); break;
  case TJsonType::Object: out += "{}"; break;
  case TJsonType::Array: out += "[]"; break;
  }
}

void TQJson::EncodeTo(std::string &out, bool doFormat) const {
  // Open containers are kept on a list of our own rather than on the call stack, so
  // that no depth of nesting can exhaust it; a container's level is its place there.
  struct TOpen {
    const TQJson *Item;
    size_t Next;
  };
  std::vector<TOpen> open;
  const TQJson *cur = this;
  for (;;) {
    if ((cur->FType == TJsonType::Object || cur->FType == TJsonType::Array) && !cur->FItems.empty()) {
      out += cur->FType == TJsonType::Object ? '{' : '[';
      open.push_back({cur, 0});
    } else {
      cur->EncodeScalar(out);
    }
    for (;;) {
      if (open.empty()) return;
      TOpen &top = open.back();
      const int level = int(open.size()) - 1;
      const bool obj = top.Item->FType == TJsonType::Object;
      if (top.Next < top.Item->FItems.size()) {
        if (top.Next > 0) out += ',';
        if (doFormat) AppendIndent(out, level + 1);
        cur = top.Item->FItems[top.Next++];
        if (obj) {
          cur->EncodeName(out);
          out += doFormat ? ": " : ":";
        }
        break;
      }
      if (doFormat) AppendIndent(out, level);
      out += obj ? '}' : ']';
      open.pop_back();
    }
  }
}

std::string TQJson::EncodeUtf8(bool doFormat) const {
  std::string out;
  EncodeTo(out, doFormat);
  return out;
}

QString TQJson::Encode(bool doFormat) const { return QString::fromStdString(EncodeUtf8(doFormat)); }

// --- parsing: nlohmann's SAX events build our own tree directly.

class TQJsonSax : public nlohmann::json_sax<nlohmann::json> {
public:
  explicit TQJsonSax(TQJson *root) : FRoot(root) {}
  ~TQJsonSax() override {
    // After a failure, what was read of open containers belongs to nobody yet.
    for (TQJson *c : FPending) delete c;
  }

  bool null() override { return Value(), true; }
  bool boolean(bool v) override {
    Value()->SetAsBoolean(v);
    return true;
  }
  bool number_integer(number_integer_t v) override {
    Value()->SetAsInteger(v);
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    TQJson *i = Value();
    if (v <= uint64_t(INT64_MAX))
      i->SetAsInteger(int64_t(v));
    else
      i->SetAsFloat(double(v));
    return true;
  }
  bool number_float(number_float_t v, const string_t &) override {
    Value()->SetAsFloat(v);
    return true;
  }
  bool string(string_t &v) override {
    TQJson *i = Value();
    i->SetDataType(TJsonType::String);
    i->FString = SharedText(v);
    return true;
  }
  bool binary(binary_t &) override { return false; }
  bool start_object(std::size_t) override { return Open(TJsonType::Object); }
  bool key(string_t &k) override {
    auto it = FNames.find(k);
    if (it == FNames.end()) {
      const QString name = QString::fromUtf8(k.data(), qsizetype(k.size()));
      const uint32_t index = TNameTable::Instance().Intern(name);
      it = FNames.emplace(k, TKey{index, index == NAME_OWN ? name : QString()}).first;
    }
    FKey = &it->second;
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(TJsonType::Array); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &ex) override {
    // "[json.exception.parse_error.101] parse error at line 3, column 5: ..." reads
    // as "JSON syntax error at line 3, column 5: ..."
    QString what = QString::fromUtf8(ex.what());
    const qsizetype tag = what.indexOf(QLatin1String("] "));
    if (what.startsWith(QLatin1Char('[')) && tag > 0) what = what.mid(tag + 2);
    if (what.startsWith(QLatin1String("parse error "))) what = what.mid(12);
    FError = QStringLiteral("JSON syntax error ") + what;
    return false;
  }

  QString FError;

private:
  struct TKey {
    uint32_t Index;
    QString Text; // for a name not in the shared table
  };
  struct TOpen {
    TQJson *Item;
    size_t First; // where its children start in FPending
  };

  TQJson *Value() {
    if (FStack.empty()) return FRoot;
    TQJson *parent = FStack.back().Item;
    auto *c = new TQJson;
    if (parent->FType == TJsonType::Object && FKey) c->SetNameIndex(FKey->Index, FKey->Text);
    c->FParent = parent;
    FPending.push_back(c);
    return c;
  }
  // Refused before anything is built for it: deeper input is no database, and every
  // level costs the encoder indentation on each of its lines.
  bool Open(TJsonType type) {
    if (FStack.size() >= size_t(JSON_MAX_DEPTH)) {
      FError = QStringLiteral("the JSON text is nested deeper than %1 levels").arg(JSON_MAX_DEPTH);
      return false;
    }
    TQJson *i = Value();
    i->SetDataType(type);
    FStack.push_back({i, FPending.size()});
    return true;
  }
  // Children are collected apart and handed over when their container closes, so
  // that each list is allocated once at its final size.
  bool Close() {
    const TOpen top = FStack.back();
    FStack.pop_back();
    top.Item->FItems.assign(FPending.begin() + ptrdiff_t(top.First), FPending.end());
    FPending.resize(top.First);
    return true;
  }
  // Short texts repeat across records (user names, domains, notes): equal ones
  // share one string.
  QString SharedText(const string_t &v) {
    if (v.size() > 24) return QString::fromUtf8(v.data(), qsizetype(v.size()));
    auto it = FTexts.find(v);
    if (it != FTexts.end()) return it->second;
    QString text = QString::fromUtf8(v.data(), qsizetype(v.size()));
    if (FTexts.size() < 4096) FTexts.emplace(v, text);
    return text;
  }

  TQJson *FRoot;
  std::vector<TOpen> FStack;
  std::vector<TQJson *> FPending;
  std::unordered_map<std::string, TKey> FNames;
  std::unordered_map<std::string, QString> FTexts;
  const TKey *FKey = nullptr;
};

bool TQJson::TryParseUtf8(const char *data, size_t size, QString *error) {
  SetDataType(TJsonType::Null);
  TQJsonSax sax(this);
  const bool ok = nlohmann::json::sax_parse(data, data + size, &sax, nlohmann::json::input_format_t::json, true);
  if (!ok) {
    SetDataType(TJsonType::Null);
    if (error) *error = sax.FError.isEmpty() ? QStringLiteral("JSON syntax error") : sax.FError;
  }
  return ok;
}

void TQJson::ParseUtf8(const char *data, size_t size) {
  QString err;
  if (!TryParseUtf8(data, size, &err)) throw EJsonError(err.toStdString());
}

void TQJson::Parse(const QString &text) {
  const QByteArray u8 = text.toUtf8();
  ParseUtf8(u8.constData(), size_t(u8.size()));
}

bool TQJson::TryParse(const QString &text) {
  const QByteArray u8 = text.toUtf8();
  return TryParseUtf8(u8.constData(), size_t(u8.size()));
}

static_assert(sizeof(void *) != 8 || sizeof(TQJson) <= 40, "an item grew past 40 bytes");
