// The document item: an ordered JSON tree with parent links.
#pragma once

#include <QString>

#include <cstdint>
#include <stdexcept>
#include <vector>

enum class TJsonType : uint8_t { Null, Object, Array, String, Integer, Float, Boolean };

// Parsing refuses text whose objects and arrays nest deeper than this.
inline constexpr int JSON_MAX_DEPTH = 512;

// The availability layer's probe; the document only carries the link.
class TPingThread;

// Raised by Parse (not by TryParse) and by a move that would make a cycle.
class EJsonError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A database holds hundreds of thousands of items, most of them small scalars: an
// item is 40 bytes. Member names live once per process in a shared table (an item
// keeps an index), a value shares its slot with the children of a container, and
// the probe link takes room only on the items that have one.
class TQJson {
public:
  TQJson();
  ~TQJson();
  TQJson(const TQJson &) = delete;
  TQJson &operator=(const TQJson &) = delete;

  // --- identity and structure
  const QString &Name() const;
  void SetName(const QString &name);
  TJsonType DataType() const { return FType; }
  bool IsNull() const { return FType == TJsonType::Null; }
  bool IsObject() const { return FType == TJsonType::Object; }
  bool IsArray() const { return FType == TJsonType::Array; }
  // Changing the type drops the value and, when leaving a container, the children.
  void SetDataType(TJsonType type);
  // For a record inside "data", the parent is the "data" array, not the record.
  TQJson *Parent() const { return FParent; }
  int ItemIndex() const;
  int Count() const { return int(Children().size()); }
  TQJson *Items(int index) const { return Children().at(size_t(index)); }
  const std::vector<TQJson *> &Children() const { return IsContainer() ? FItems : NoChildren(); }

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
  // itself or one of its descendants, and one without a new parent, with EJsonError.
  void MoveTo(TQJson *newParent, int index);
  // Disposes of a child with its descendants.
  void Delete(int index);
  // Detaches a child and hands it to the caller.
  TQJson *Remove(int index);
  // Detaches this item from its parent; the caller owns it afterwards.
  TQJson *Detach();
  void Clear();

  // --- what changed: an item is touched when its value, name or children changed
  // since its mark was last cleared, and so are all its ancestors; a new item is
  // touched. A reader that clears what it has seen finds the next change without
  // looking at the rest of the document.
  bool Touched() const { return FTouched; }
  // Clears this item's mark and those of its descendants.
  void ClearTouched();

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

  // Reads and assigns like a TPingThread pointer. The pointer itself is kept in a
  // table beside the document, as only server items shown in the tree have one:
  // set and read it on the GUI thread only.
  class TPingLink {
  public:
    TPingLink() = default;
    TPingLink(const TPingLink &) = delete;
    TPingLink &operator=(const TPingLink &) = delete;
    ~TPingLink() {
      if (FSet) Set(nullptr);
    }
    TPingLink &operator=(TPingThread *probe) {
      if (probe || FSet) Set(probe);
      return *this;
    }
    operator TPingThread *() const { return FSet ? Get() : nullptr; }
    TPingThread *operator->() const { return *this; }

  private:
    void Set(TPingThread *probe);
    TPingThread *Get() const;
    bool FSet = false;
  };

private:
  friend class TQJsonSax;
  bool IsContainer() const { return FType == TJsonType::Object || FType == TJsonType::Array; }
  static const std::vector<TQJson *> &NoChildren();
  TQJson *AttachChild(TQJson *child, int index);
  void EncodeScalar(std::string &out) const;
  void EncodeName(std::string &out) const;
  // Ends the value's lifetime (children included); the type is then undefined.
  void DropValue();
  void SetNameIndex(uint32_t index, const QString &name);
  void CopyNameFrom(const TQJson &other);
  void DropName();
  // Marks this item and its ancestors up to the first one already marked: an
  // ancestor of a touched item is always touched.
  void Touch();

  TQJson *FParent = nullptr;
  // Which member is alive follows FType: the text of a string, the children of an
  // object or array, the number or boolean of the other scalars.
  union {
    QString FString;
    std::vector<TQJson *> FItems;
    int64_t FInt;
    double FFloat;
    bool FBool;
  };
  uint32_t FName = 0; // index into the name table
  TJsonType FType = TJsonType::Null;
  bool FTouched = true; // in the padding, as FPingThd

public:
  // Run-time link to a server's availability probe; never stored, never copied.
  // Declared last, so that it takes a byte of the item's padding.
  TPingLink FPingThd;
};
