// The connection store: start-up load with repairs and migrations, the file read,
// the single save routine, backup, restore and whole-file merge. GUI-free; the main
// window and the companion tool call it.
#pragma once

#include "uQJson.h"
#include "uSettings.h"

#include <QMultiHash>
#include <QString>

#include <atomic>
#include <memory>
#include <stdexcept>

class TTreeSink;

// A database file that cannot be read, or a file that is not a backup / database.
class EStoreError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

inline const QString DB_FILE_NAME = QStringLiteral("SvrDB.json");
inline const QString LIST_JSON_FILE_NAME = QStringLiteral("SvrList.json");
inline const QString LIST_INI_FILE_NAME = QStringLiteral("SvrList.ini");
inline const QString LOCK_FILE_NAME = QStringLiteral("SvrDB.json.lock");
inline const QString BACKUP_FOLDER_NAME = QStringLiteral("bak");
inline const QString BACKUP_FILE_NAME = QStringLiteral("SvrDB.json.bak");

struct TMergeResult {
  int Folders = 0; // records added directly under the connections root
  int Servers = 0; // servers added into existing folders
  int IDCards = 0;
  bool Settings = false; // the six switches were taken over
};

class TSvrStore {
public:
  // appPath: the folder holding the database, with or without a trailing separator.
  explicit TSvrStore(const QString &appPath);
  ~TSvrStore();

  const QString &AppPath() const { return FAppPath; }
  QString DbFileName() const { return FAppPath + DB_FILE_NAME; }
  // Problem found in the settings file beside the database (empty when none).
  const QString &SettingsError() const { return FSettingsError; }

  // The document; null before the load and while a worker thread reads it.
  TQJson *Doc() const { return FWorkerReading ? nullptr : FQJson.get(); }
  // Set by the thread that owns the store around a ReadDocument that runs on a
  // worker: until it is cleared the document is out of everyone else's reach, and
  // backup, restore and merge refuse.
  void SetWorkerReading(bool reading) { FWorkerReading = reading; }
  bool WorkerReading() const { return FWorkerReading; }
  // True while the start-up load runs: unforced saves are skipped.
  bool FLoad = false;

  // Start-up load with its repairs and migrations. sink (may be null) builds the
  // tree while the top-level members are walked. Raises on an unreadable database;
  // from then on every save is refused, so the broken file stays for repair.
  void LoadData(TTreeSink *sink = nullptr);
  // The two halves of LoadData. ReadDocument reads, migrates and makes the first
  // repairs; it touches nothing but the store and its files, so it may run on a
  // worker thread. BuildTree makes the root repairs and walks the tree.
  void ReadDocument();
  void BuildTree(TTreeSink *sink);
  // Drops the document and loads again (after a restore).
  void Reload(TTreeSink *sink = nullptr);
  bool SavesBlocked() const { return FSavesBlocked; }
  const QString &LoadError() const { return FLoadError; }
  // The file whose reading failed: the database, or the earlier list being migrated.
  const QString &LoadErrorFile() const { return FLoadErrorFile; }
  // For a caller that must not write (a reader while another process holds the lock).
  void SetReadOnly(bool readOnly) { FReadOnly = readOnly; }
  bool ReadOnly() const { return FReadOnly; }

  // Replaces doc's content with the database file's (plain or enciphered).
  void ReadDbFile(TQJson *doc);
  // Writes doc to the database file; skipped (false) when not forced during the
  // load, after a failed load, or when read-only. Raises EFileError on write errors.
  bool SaveData(TQJson *doc, bool force);
  // How many times SaveData has written the database file.
  int SaveCount() const { return FSaveCount; }
  // The bytes SaveData would write for doc.
  QByteArray EncodeDbFile(const TQJson &doc) const;

  // Earlier formats.
  void ImportIniList();
  void ConvertSvrList();
  TQJson *FindListByName(const QString &name) const;

  // Backup of the in-memory document to file. Raises EFileError.
  void Backup(const QString &file) const;
  // Checks that file deciphers to a database document, then writes it over the
  // database file. Raises EStoreError (not a backup) or EFileError; the database
  // file is untouched then. The caller reloads afterwards.
  void Restore(const QString &file);
  // Merges another database or backup file into the document by key and saves.
  // Raises EStoreError when nothing in the file can be parsed as a database.
  TMergeResult Merge(const QString &file);

  // First record directly in "Connections"."data" with this key.
  TQJson *FindItemByKey(const QString &key) const;
  // Every item with this key: the top-level members and the records in their
  // "data", at any depth. Answered from an index rebuilt after each load; a caller
  // that adds records to the document passes them to IndexItem, and one that deletes
  // records passes them to ForgetItem first.
  QList<TQJson *> ItemsByKey(const QString &key) const;
  void IndexItem(TQJson *item);
  // Room for that many more keys at once: a large arrival then grows the index
  // once instead of in steps that each rehash all of it.
  void ReserveIndex(qsizetype more) {
    if (FIndexValid) FKeyIndex.reserve(FKeyIndex.size() + more);
  }
  void ForgetItem(TQJson *item);
  static TQJson *FindChildByKey(const TQJson *item, const QString &key);

  // One writer per folder: an advisory lock on the lock file, which the kernel drops
  // when its holder ends however it ends. False when another holder has it or the
  // folder cannot be written; holder then says who holds it or what failed.
  // Taking it removes the temporary files that killed saves left behind.
  bool Lock(QString *holder = nullptr);
  enum TLockFailure { lfNone, lfInUse, lfNoAccess, lfSystem };
  // Why the last Lock failed: held by another, no permission to write the folder
  // (or a read-only file system), or another error of the system (a full disk ...).
  TLockFailure LockFailure() const { return FLockFailure; }
  // The last Lock failed for another reason than another holder.
  bool LockFailed() const { return FLockFailure != lfNone && FLockFailure != lfInUse; }
  void Unlock();

  // Fresh document content (the conversion of an empty list).
  static void MakePublicParam(TQJson *doc, bool withEncryption);
  static TQJson *MakeRoot(TQJson *parent, const QString &name);

private:
  QString ReadDbText(const QString &path) const;
  void ParseDbText(TQJson *doc, const QString &text, bool enciphered) const;
  void RepairRoots(TTreeSink *sink);
  void RebuildIndex() const;
  void InvalidateIndex();

  QString FAppPath;
  QString FSettingsError;
  QString FLoadError;
  QString FLoadErrorFile;
  QString FReading; // the file the load is reading, named when it fails
  bool FSavesBlocked = false;
  bool FReadOnly = false;
  TLockFailure FLockFailure = lfNone;
  int FLockFd = -1;
  std::unique_ptr<TQJson> FQJson;
  std::atomic<bool> FWorkerReading{false};
  // Key to item, for look-ups that would otherwise walk ten thousand records.
  mutable QMultiHash<QString, TQJson *> FKeyIndex;
  mutable bool FIndexValid = false;
  int FSaveCount = 0;
};
