// One program's view of its team: the shared items (with the cache beside the
// database), the journal of changes made here, and the server. A change is on
// disk before it is shown, goes up when the server is reachable, and comes back
// as a conflict when someone changed the item first; nothing is overwritten.
#pragma once

#include "uTeamClient.h"
#include "uTeamJournal.h"

#include <QObject>
#include <QThreadPool>
#include <QTimer>

#include <deque>
#include <memory>

class TTeamSync : public QObject {
  Q_OBJECT
public:
  // folder: the database's folder (with its trailing separator).
  TTeamSync(const QString &folder, const QString &connStr, QObject *parent = nullptr);
  ~TTeamSync() override;

  // Reads the cache and the journal (raises EFileError) and starts the client.
  // In the background, the cache is read on another thread and its rows go into
  // the document a slice at a time (ItemsChanged), then Loaded; the client starts
  // after that. A change submitted meanwhile first finishes the load.
  void Open(bool background = false);
  // Before Open: this process does not hold the folder's lock, so it writes
  // neither the journal nor the cache and sends nothing; it only shows what
  // they hold and what the server has. Submit then raises EFileError.
  void SetReadOnly(bool readOnly) { FReadOnly = readOnly; }
  bool ReadOnly() const { return FReadOnly; }
  bool Loading() const { return FLoading; }
  // Writes the cache; a journal with changes not yet up stays for the next start.
  void Close();

  TTeamClient &Client() { return FClient; }
  const TTeamDoc &Doc() const { return FDoc; }
  const TTeamJournal &Journal() const { return FJournal; }
  TTeamState State() const { return FClient.State(); }
  // The team key's parameters: the server's once connected, before that the
  // ones the cache kept from the last connect (SchemaVersion 0 when neither).
  TTeamMeta Meta() const;
  // Changes made here that are not up yet (conflicts not counted).
  int Pending() const { return FJournal.PendingCount(); }
  std::vector<TTeamChange> Conflicts() const;

  // A change made here: fills its id and base (a base given older than the
  // item's version is kept: the change was begun on it), writes it to the journal, shows
  // it, and sends it when online. Raises ETeamError ReadOnly when the server
  // said this user may only read, Content when the server could not keep it
  // (TeamChangeProblem; nothing of the call is written then), EFileError when
  // the journal cannot be written.
  TTeamChange Submit(TTeamChange change);
  // Many at once (an import), with one flush of the journal.
  std::vector<TTeamChange> SubmitAll(std::vector<TTeamChange> changes);
  // A request to the server is under way (sending or pulling), or pulled rows
  // are still being taken into the document.
  bool Busy() const { return FLoading || FPushing || FPulling || FPullAgain || !FIncoming.empty(); }
  // The user's choice for a conflict: keep mine (sent again over theirs) or
  // take theirs (mine is dropped). A change the server refused (Refused set)
  // is sent again as it is, or dropped and the server's row shown again.
  void Resolve(const QString &changeId, bool keepMine);

Q_SIGNALS:
  void StateChanged(TTeamState state);
  // The cache and the journal are in the document (at once after a plain Open).
  void Loaded();
  // A large pull arrives in several parts, so that the event loop keeps going.
  void ItemsChanged(const QStringList &keys);
  // So many rows are on their way (a large pull or the cache): room can be made
  // for them at once.
  void Arriving(qsizetype rows);
  // Also a change the server refused for its content (mine.Refused says why;
  // theirs is then the row as shown here); the changes after it go on up.
  void ConflictFound(const TTeamChange &mine, const TTeamRow &theirs);
  // Everything that waited in the journal when the server came back is settled:
  // how many changes went up (conflicts not counted).
  void WentUp(int count);
  // A request's changes the server applied (conflicts and refusals not counted).
  void Applied(int count);
  void Refused(const QString &text);
  void Error(const QString &text);

private:
  void OnState(TTeamState state);
  void CheckSameTeam();
  void OnPushed(const std::vector<TTeamChange> &changes, const std::vector<TTeamResult> &results);
  void OnPulled(const std::shared_ptr<const std::vector<TTeamRow>> &rows);
  void OnFailed(ETeamError::TKind kind, const QString &text, const std::vector<TTeamChange> &changes);
  void PushNext();
  void MarkRefused(const TTeamChange &change, const QString &reason);
  void RequestPull();
  void Persist(std::vector<TTeamChange> changes);
  void Settle(const std::vector<TTeamChange> &remaining);
  void Compact();
  void ApplyIncoming();
  void CacheRead(const std::shared_ptr<TTeamDoc::TCacheImage> &image, const QString &error);
  void FinishLoading();
  void LoadDone();
  void WriteCache();
  void TakeCacheSlice();
  void CacheWritten(const QString &error);

  QString FFolder;
  bool FReadOnly = false;
  TTeamDoc FDoc;
  TTeamJournal FJournal;
  TTeamClient FClient;
  bool FPushing = false;
  // Smaller after a batch was refused for its content, until the change at
  // fault is found (halving: a few requests, not one per change).
  size_t FBatchLimit = 0;
  bool FPulling = false;
  bool FPullAgain = false;
  bool FReplaying = false; // sending what waited while the server was away
  int FWentUp = 0;
  QTimer FCacheTimer;
  // Pulled answers not yet in the document, and how much of the first is.
  std::deque<std::shared_ptr<const std::vector<TTeamRow>>> FIncoming;
  size_t FIncomingDone = 0;
  bool FApplyQueued = false;
  // The cache being read in the background (FCacheRead set by the reader once
  // done), then applied through FIncoming.
  bool FLoading = false;
  bool FCacheRows = false; // FIncoming's first answer is the cache's rows
  bool FCacheTaken = false; // what the reader left was taken (or the load ended)
  std::shared_ptr<TTeamDoc::TCacheImage> FCacheRead;
  QString FCacheReadError;
  // The cache is taken from the document in slices, then encoded and written
  // on a thread of its own, one write at a time, so that a large team does not
  // stall the event loop.
  std::unique_ptr<TTeamDoc::TCacheImage> FCacheImage;
  QThreadPool FCacheWriter;
  bool FCacheWriting = false;
  bool FCacheAgain = false;
  bool FCacheDirty = false; // the document changed since the last write began
};
