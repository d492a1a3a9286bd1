// The team's shared items as this machine knows them: one row per folder, server
// or ID card, as the team server keeps it, plus the changes made here that the
// server has not confirmed yet. A cache file beside the database lets a start
// without the server show them.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

class TQJson;

inline const QString TEAM_CACHE_FILE_NAME = QStringLiteral("SvrDB.team.json");
inline const QString TEAM_JOURNAL_FILE_NAME = QStringLiteral("SvrDB.team.journal");

// One shared item. Members holds the record's members other than "key", "type"
// and "data" as a JSON object in UTF-8: the record as the local tree has it,
// with the password sealed by the team key.
struct TTeamRow {
  QString Key;
  QString Parent; // empty: directly under the team's root
  double Position = 0;
  int Kind = 0; // the record's "type"
  QByteArray Members = QByteArrayLiteral("{}");
  int64_t Version = 0;      // the last change of any kind
  int64_t DataVersion = 0;  // the last change of the members
  int64_t PlaceVersion = 0; // the last move
  bool Deleted = false;
  QString ChangedBy;
  int64_t ChangedAt = 0; // milliseconds since the epoch

  bool operator==(const TTeamRow &) const = default;
};

enum class TTeamOp { Put, Move, Delete };

// A change made here: what the journal keeps and what goes up to the server.
// Base is the row's version when the change was made (0 for a new item); the
// server refuses it when the item changed since, so nothing is overwritten.
struct TTeamChange {
  QString Id; // a UUID the server remembers, so a change sent twice lands once
  TTeamOp Op = TTeamOp::Put;
  QString Key;
  QString Parent;
  double Position = 0;
  int Kind = 0;
  QByteArray Members = QByteArrayLiteral("{}");
  int64_t Base = 0;
  bool Conflict = false; // refused by the server; waits for the user's choice
  int64_t TheirVersion = 0; // the server's version of the item when it refused
  // Set with Conflict when the server refused the change for its content: its reason.
  QString Refused;

  bool operator==(const TTeamChange &) const = default;
  QByteArray ToJson() const;
  // False when the text is no change (a damaged record).
  static bool FromJson(const QByteArray &json, TTeamChange *out);
  static QString NewId();
};

// The largest members a shared item may have (compact JSON, UTF-8).
inline const qsizetype TEAM_MEMBERS_MAX = 1 << 20;
// Why the server could not keep a change, known before it is sent: a key that
// is not one of ours, members that are no JSON object, a U+0000 in a string
// (which the server's JSON refuses), members over TEAM_MEMBERS_MAX. Empty when
// none of these.
QString TeamChangeProblem(const TTeamChange &change);

// What the server answered to one change.
struct TTeamResult {
  enum TStatus { Applied, Conflict };
  QString Id;
  TStatus Status = Applied;
  int64_t Version = 0; // the version the change made (Applied)
  TTeamRow Theirs;     // the row as it stands on the server (Conflict)
};

class TTeamDoc {
public:
  TTeamDoc();
  ~TTeamDoc();

  // The highest server version this copy has seen: the next pull starts after it.
  int64_t LastVersion() const { return FLastVersion; }
  int Count() const { return int(FRows.size()); }
  // Room for that many more rows (a large pull or the cache on its way).
  void Reserve(qsizetype more) { FRows.reserve(FRows.size() + more); }
  // A live (not deleted) row, or null.
  const TTeamRow *Row(const QString &key) const;
  std::vector<const TTeamRow *> Children(const QString &parent) const; // by position
  // Rows from the server; a row of a key with a change waiting here keeps the
  // local view until that change is settled. Returns the keys that changed.
  // A row older than the one this copy has is passed over.
  QStringList ApplyServerRows(const std::vector<TTeamRow> &rows);
  // Part of a larger answer: a big pull is applied a slice at a time.
  QStringList ApplyServerRows(std::span<const TTeamRow> rows);
  // A change made here, shown at once (its row gets version 0 until confirmed).
  void ApplyLocal(const TTeamChange &change);
  // The server settled a change: applied (the row takes the new version) or a
  // conflict (the row shows theirs; the change itself stays in the journal).
  void Settle(const TTeamChange &change, const TTeamResult &result);
  bool HasPending(const QString &key) const { return FPending.contains(key); }
  // Undoes the changes made here to these keys: they show the server's rows again
  // (a key the server does not have goes).
  void Revert(const QStringList &keys, const std::vector<TTeamRow> &serverRows);

  // The team key's parameters as the server last gave them (a JSON object, not
  // secret), kept in the cache so that a start without the server can still
  // open the shared passwords. Empty when never seen.
  const QByteArray &KeyParams() const { return FKeyParams; }
  void SetKeyParams(const QByteArray &json) { FKeyParams = json; }

  // The record of a row as the local tree has it: "key", "type", the members,
  // and "data" for folders. Null for an unknown key.
  std::unique_ptr<TQJson> Record(const QString &key) const;
  // The shared tree under a root record: its "data" gets the top-level items in
  // position order, folders with their servers.
  void BuildTree(TQJson *root) const;

  // What the cache keeps, taken a slice at a time while the document goes on
  // changing, and then encoded and written on another thread. The version is
  // the one at the start: the next pull brings again whatever the server
  // changed meanwhile, the journal what was changed here.
  struct TCacheImage {
    std::vector<TTeamRow> Rows;
    int64_t LastVersion = 0;
    QByteArray KeyParams;
    QStringList Keys; // still to take
    qsizetype Taken = 0;
  };
  TCacheImage StartCacheImage() const;
  // Copies rows into the image for about ms milliseconds; true when all are in.
  bool TakeCacheRows(TCacheImage *image, int ms) const;
  // The cache file's text; touches nothing but the image, so any thread may.
  static QByteArray EncodeCache(const TCacheImage &image);
  // The image's rows in the tree's order, each folder followed by what it holds,
  // so that a start from the cache shows each item under its folder as it comes.
  static void OrderForCache(TCacheImage *image);
  // The cache beside the database, replaced atomically. Raises EFileError.
  void SaveCache(const QString &path) const;
  // False when there is no cache or it cannot be read (the copy is then empty,
  // and the next pull fetches everything).
  bool LoadCache(const QString &path, QString *error = nullptr);
  // The cache file read into an image; touches nothing else, so any thread may.
  static bool ReadCache(const QString &path, TCacheImage *image, QString *error = nullptr);
  // How many rows the cache holds and its version, read a piece at a time
  // without keeping the rows (a status that costs neither the time nor the
  // memory of the items). False, with the reason, when the file is no cache.
  static bool ReadCacheSummary(const QString &path, qsizetype *rows, int64_t *lastVersion, QString *error = nullptr);
  // The version and key parameters of a cache whose rows are then applied a
  // slice at a time (ApplyServerRows) into an empty document.
  void StartFromCache(const TCacheImage &image);
  // Forgets every row and the version (the server answering now is not the
  // one this copy came from); returns the keys it held. The changes made here
  // are the caller's to apply again.
  QStringList ForgetServerRows();

private:
  void PutRow(const TTeamRow &row);
  void EraseRow(QHash<QString, TTeamRow>::iterator it);
  void Unlink(const QString &key, const QString &parent);

  QHash<QString, TTeamRow> FRows;
  // Each parent's children, so that a folder's contents cost its size, not the team's.
  QHash<QString, QSet<QString>> FByParent;
  QHash<QString, int> FPending; // keys with changes not yet settled, and how many
  int64_t FLastVersion = 0;
  QByteArray FKeyParams;
};

// Members of a record to share, as compact JSON: everything but "key", "type",
// "data", the run-time "connected" and null members.
QByteArray TeamMembers(const TQJson &record);
