// The document item: an ordered JSON tree with parent links.
#pragma once

#include <QString>

#include <cstdint>
#include <stdexcept>
#include <vector>

enum class TJsonType { Null, Object, Array, String, Integer, Float, Boolean };

// Parsing refuses text whose objects and arrays nest deeper than this.
inline constexpr int JSON_MAX_DEPTH = 512;

// The availability layer's probe; the document only carries the link.
class TPingThread;

// Raised by Parse (not by TryParse) and by a move that would make a cycle.
class EJsonError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class TQJson {
public:
  TQJson() = default;
  ~TQJson();
  TQJson(const TQJson &) = delete;
  TQJson &operator=(const TQJson &) = delete;

  // --- identity and structure
  const QString &Name() const { return FName; }
  void SetName(const QString &name) { FName = name; }
  TJsonType DataType() const { return FType; }
  bool IsNull() const { return FType == TJsonType::Null; }
  bool IsObject() const { return FType == TJsonType::Object; }
  bool IsArray() const { return FType == TJsonType::Array; }
  // Changing the type drops the value and, when leaving a container, the children.
  void SetDataType(TJsonType type);
  // For a record inside "data", the parent is the "data" array, not the record.
  TQJson *Parent() const { return FParent; }
  int ItemIndex() const;
  int Count() const { return int(FItems.size()); }
  TQJson *Items(int index) const { return FItems.at(size_t(index)); }
  const std::vector<TQJson *> &Children() const { return FItems; }

  // --- look-ups
  // Exact, case-sensitive; creates nothing.
  TQJson *ItemByName(const QString &name) const;
  int IndexOf(const QString &name) const;
  // Dotted path; creates nothing.
  TQJson *ItemByPath(const QString &path) const;
  // Dotted path; creates every missing member on the way, the last one as null.
  // A member on the way that is not an object becomes an (empty) object.
  TQJson *ForcePath(const QString &path);

  // --- typed reads of this item: null and unreadable values give "", 0, false.
  QString AsString() const;
  int64_t AsInt64() const;
  int AsInteger() const { return int(AsInt64()); }
  double AsFloat() const;
  bool AsBoolean() const;
  // The same with a report of whether the value could be read as that type.
  bool TryAsString(QString &out) const;
  bool TryAsInt64(int64_t &out) const;
  bool TryAsFloat(double &out) const;
  bool TryAsBoolean(bool &out) const;

  // --- typed reads with a default: a missing or unreadable member gives the default.
  QString ValueByName(const QString &name, const QString &def) const;
  int64_t IntByName(const QString &name, int64_t def) const;
  bool BoolByName(const QString &name, bool def) const;
  double FloatByName(const QString &name, double def) const;
  QString ValueByPath(const QString &path, const QString &def) const;
  int64_t IntByPath(const QString &path, int64_t def) const;
  bool BoolByPath(const QString &path, bool def) const;

  // --- typed writes: replace value and JSON type (children are dropped).
  void SetAsString(const QString &v);
  void SetAsInteger(int64_t v);
  void SetAsFloat(double v);
  void SetAsBoolean(bool v);
  void SetNull() { SetDataType(TJsonType::Null); }

  // --- building. Appending to a non-container first turns this item into an
  // object (named append) or an array (unnamed append).
  TQJson *Add(const QString &name); // null member
  TQJson *Add(const QString &name, const QString &v);
  TQJson *Add(const QString &name, const char *v) { return Add(name, QString::fromUtf8(v)); }
  TQJson *Add(const QString &name, int64_t v);
  TQJson *Add(const QString &name, int v) { return Add(name, int64_t(v)); }
  TQJson *Add(const QString &name, bool v);
  TQJson *Add(const QString &name, TJsonType type); // empty object / array / null
  TQJson *AddArray(const QString &name) { return Add(name, TJsonType::Array); }
  TQJson *Add(); // unnamed element, null
  // Takes ownership of an item that has no parent (for arrays the name is kept).
  TQJson *AddItem(TQJson *item);
  TQJson *Insert(int index, TQJson *item);

  // Deep copy of name, value and all descendants (FPingThd is not copied).
  TQJson *Copy() const;
  // Replaces this item's value and children with a deep copy of another's (name kept).
  void Assign(const TQJson &source);
  // Moves this item under newParent at index (-1 appends). Refuses a move under
  // itself or one of its descendants with EJsonError.
  void MoveTo(TQJson *newParent, int index);
  // Disposes of a child with its descendants.
  void Delete(int index);
  // Detaches a child and hands it to the caller.
  TQJson *Remove(int index);
  // Detaches this item from its parent; the caller owns it afterwards.
  TQJson *Detach();
  void Clear();

  // --- text
  // Two spaces per level when formatted; non-ASCII characters as they are.
  QString Encode(bool doFormat = true) const;
  std::string EncodeUtf8(bool doFormat = true) const;
  void EncodeTo(std::string &out, bool doFormat = true) const;
  // Replaces this item's content; raises EJsonError on a syntax error (the message
  // gives line and column) or on nesting deeper than JSON_MAX_DEPTH.
  void Parse(const QString &text);
  void ParseUtf8(const char *data, size_t size);
  void ParseUtf8(const std::string &text) { ParseUtf8(text.data(), text.size()); }
  // As Parse, but reports failure; on failure the item is left empty (null).
  bool TryParse(const QString &text);
  bool TryParseUtf8(const char *data, size_t size, QString *error = nullptr);

  // Run-time link to a server's availability probe; never stored, never copied.
  TPingThread *FPingThd = nullptr;

private:
  friend class TQJsonSax;
  TQJson *AttachChild(TQJson *child, int index);
  void EncodeScalar(std::string &out) const;

  QString FName;
  TJsonType FType = TJsonType::Null;
  TQJson *FParent = nullptr;
  std::vector<TQJson *> FItems;
  QString FString;
  union {
    int64_t FInt = 0;
    double FFloat;
    bool FBool;
  };
};
