// The journal of changes made here that the team server has not confirmed:
// written and flushed to disk before a change is shown, so neither a lost
// connection nor a crash loses one. Append-only records, each with its length
// and a checksum; a record cut short by a crash is dropped when the file is
// opened, a damaged one is skipped (and kept aside), and every whole record is
// kept. A record of a change already in
// the file replaces it in place; a record of ids settles those changes.
#pragma once

#include "uTeamDoc.h"

#include <QString>

#include <vector>

class TTeamJournal {
public:
  TTeamJournal() = default;
  ~TTeamJournal();
  TTeamJournal(const TTeamJournal &) = delete;
  TTeamJournal &operator=(const TTeamJournal &) = delete;

  // Opens (or creates) the journal and reads its changes. A torn tail is cut
  // off, damaged records are skipped. Raises EFileError with the system's reason. Appends go to the
  // file's end whoever else appended, and a rewrite replaces the file: only the
  // holder of the folder's lock may write. Read-only, nothing is created,
  // repaired or written (a missing journal holds no changes).
  void Open(const QString &path, bool readOnly = false);
  void Close();
  bool IsOpen() const { return FFd >= 0 || FReadOnly; }
  bool ReadOnly() const { return FReadOnly; }
  // A torn last record cut off when the file was opened (never shown to anyone).
  int DroppedBytes() const { return FDropped; }
  // Damaged bytes skipped when the file was opened: the whole records around
  // them are kept, and the bytes themselves are appended to the file named as
  // the journal plus ".damaged" (a file that is no journal at all goes there
  // whole). Read-only, they are only skipped.
  int DamagedBytes() const { return FDamaged; }

  const std::vector<TTeamChange> &Changes() const { return FChanges; }
  int PendingCount() const;
  int ConflictCount() const;

  // Appends and flushes to disk before returning. Raises EFileError.
  void Append(const std::vector<TTeamChange> &changes);
  void Append(const TTeamChange &change) { Append(std::vector<TTeamChange>{change}); }
  // Replaces the whole journal atomically: what the server confirmed goes,
  // conflicts stay marked. Raises EFileError.
  void Rewrite(const std::vector<TTeamChange> &changes);
  // The same outcome, cheaply: the confirmed changes are marked settled and the
  // changed ones written again, appended without waiting for the disk. A
  // settled mark lost with the power only sends a change again, and the server
  // applies a change once. A change not in the journal yet makes it a Rewrite.
  // Raises EFileError.
  void Settle(const std::vector<TTeamChange> &changes);
  // Records in the file that Settle made obsolete; Compact rewrites it without them.
  int Stale() const { return FStale; }
  void Compact();

  // The record encoding, for tests that damage a file on purpose.
  static QByteArray EncodeRecord(const QByteArray &payload);

private:
  QString FPath;
  int FFd = -1;
  int FDropped = 0;
  int FDamaged = 0;
  bool FReadOnly = false;
  int FStale = 0;
  std::vector<TTeamChange> FChanges;
};
