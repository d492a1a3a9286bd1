// The connection store: start-up load with repairs and migrations, the file read,
// the single save routine, backup, restore and whole-file merge. GUI-free; the main
// window and the companion tool call it.
#pragma once

#include "uQJson.h"
#include "uSettings.h"

#include <QLockFile>
#include <QString>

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
  int Folders = 0;  // records added directly under the connections root
  int Servers = 0;  // servers added into existing folders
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

  // The document; null before the load.
  TQJson *FQJson = nullptr;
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
  // For a caller that must not write (a reader while another process holds the lock).
  void SetReadOnly(bool readOnly) { FReadOnly = readOnly; }

  // Replaces doc's content with the database file's (plain or enciphered).
  void ReadDbFile(TQJson *doc);
  // Writes doc to the database file; skipped (false) when not forced during the
  // load, after a failed load, or when read-only. Raises EFileError on write errors.
  bool SaveData(TQJson *doc, bool force);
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
  static TQJson *FindChildByKey(const TQJson *item, const QString &key);

  // One writer per folder. False when another process holds it or the lock file
  // cannot be made; holder then says which.
  bool Lock(QString *holder = nullptr);
  // The last Lock failed because the lock file could not be made, not because it is held.
  bool LockFailed() const { return FLockFailed; }
  void Unlock();

  // Fresh document content (the conversion of an empty list).
  static void MakePublicParam(TQJson *doc, bool withEncryption);
  static TQJson *MakeRoot(TQJson *parent, const QString &name);

private:
  QString ReadDbText(const QString &path) const;
  void ParseDbText(TQJson *doc, const QString &text, bool enciphered) const;
  void RepairRoots(TTreeSink *sink);

  QString FAppPath;
  QString FSettingsError;
  QString FLoadError;
  bool FSavesBlocked = false;
  bool FReadOnly = false;
  bool FLockFailed = false;
  std::unique_ptr<QLockFile> FLock;
};
