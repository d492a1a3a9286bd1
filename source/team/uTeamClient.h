// The team server seen from the GUI thread: every database call runs on a
// worker thread of its own, in the order asked; answers and the keys of items
// others changed come back as signals. The state says whether the server is
// reachable and whether it is slow to answer. The worker never blocks in the
// database library (its calls are asynchronous, its socket watched by the
// event loop), so Stop returns at once whatever the link does.
#pragma once

#include "uTeamDb.h"

#include <QObject>
#include <QSet>
#include <QThread>
#include <QTimer>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

enum class TTeamState { Connecting, Online, Offline, Slow };

class TTeamWorker;

class TTeamClient : public QObject {
  Q_OBJECT
public:
  explicit TTeamClient(const QString &connStr, QObject *parent = nullptr);
  ~TTeamClient() override;

  void Start();
  void Stop();
  TTeamState State() const { return FState; }
  bool CanWrite() const { return FCanWrite; }
  // The team key's parameters as the server had them at the last connect
  // (SchemaVersion 0 before the first).
  const TTeamMeta &Meta() const { return FMeta; }
  // How long the worker waits between two attempts while the server is away,
  // and how long an answer may take before the state says slow.
  void SetRetryInterval(int ms) { FRetryMs = ms; }
  void SetSlowAfter(int ms) { FSlowTimer.setInterval(ms); }
  // The highest version on the server at the last connect.
  int64_t ServerVersion() const { return FServerVersion; }

  void Pull(int64_t since);
  void Fetch(const QStringList &keys);
  void Push(const std::vector<TTeamChange> &changes);

Q_SIGNALS:
  void StateChanged(TTeamState state);
  void Pulled(const std::vector<TTeamRow> &rows);
  // The same answer, shared, just before Pulled: a receiver may keep it without
  // copying (a large pull is taken into a document in parts).
  void PulledShared(const std::shared_ptr<const std::vector<TTeamRow>> &rows);
  void Fetched(const QStringList &keys, const std::vector<TTeamRow> &rows);
  void Pushed(const std::vector<TTeamChange> &changes, const std::vector<TTeamResult> &results);
  // A request failed: the server went away (Offline), refused (ReadOnly), ...
  void Failed(ETeamError::TKind kind, const QString &text, const std::vector<TTeamChange> &changes);
  // Keys of items others changed after the last pull answered: at most one
  // signal per quarter second, however many notifications arrive.
  void Notified(const QStringList &keys);

private:
  friend class TTeamWorker;
  void SetState(TTeamState state);
  void TakeNotifications(const std::vector<std::pair<int64_t, QString>> &notes);
  void EmitNotified();
  void Sent();
  void Answered();
  void Request(std::function<void(TTeamWorker *)> request, const std::vector<TTeamChange> &changes = {});

  QString FConnStr;
  // Both go when their work ends, after Stop: Stop does not wait for them.
  QThread *FThread = nullptr;
  TTeamWorker *FWorker = nullptr;
  std::shared_ptr<struct TTeamLink> FLink;
  TTeamState FState = TTeamState::Offline;
  bool FCanWrite = false;
  TTeamMeta FMeta;
  int FRetryMs = 2000;
  int FOutstanding = 0;
  QTimer FSlowTimer;
  int64_t FServerVersion = 0;
  // The version the last pull reached: notifications at or below it are old news.
  int64_t FKnownVersion = 0;
  QStringList FNotifyKeys;
  QSet<QString> FNotifySeen;
  QTimer FNotifyTimer;
};
