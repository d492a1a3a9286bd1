#include "uTeamSync.h"

#include "uAtomicFile.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <QCoreApplication>

namespace {
// One request carries at most this many changes; a key goes up once per request,
// so a later change of it can start from the version the earlier one made.
const size_t PUSH_BATCH = 2000;
const int CACHE_DELAY_MS = 1000;
// Settled records the journal may carry before it is written anew without them;
// never fewer than the changes it still holds, so that a large import going up
// in batches rewrites the journal a few times, not once per batch.
const int JOURNAL_STALE_LIMIT = 1000;
// Pulled rows go into the document for this long at a time, then the event
// loop has its turn.
const int APPLY_SLICE_MS = 15;
const size_t APPLY_STEP = 64;
// An answer this large is announced, so that room is made for it at once.
const size_t ARRIVING_MIN = 1000;

QByteArray EncodeMeta(const TTeamMeta &m) {
  QJsonObject o;
  o.insert(QStringLiteral("schema"), m.SchemaVersion);
  o.insert(QStringLiteral("salt"), QString::fromLatin1(m.Salt.toBase64()));
  o.insert(QStringLiteral("opsLimit"), QString::number(m.OpsLimit));
  o.insert(QStringLiteral("memLimit"), QString::number(m.MemLimit));
  o.insert(QStringLiteral("check"), QString::fromLatin1(m.Check.toBase64()));
  if (!m.TeamId.isEmpty()) o.insert(QStringLiteral("teamId"), m.TeamId);
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

TTeamMeta DecodeMeta(const QByteArray &json) {
  TTeamMeta m;
  const QJsonObject o = QJsonDocument::fromJson(json).object();
  m.SchemaVersion = o.value(QStringLiteral("schema")).toInt();
  m.Salt = QByteArray::fromBase64(o.value(QStringLiteral("salt")).toString().toLatin1());
  m.OpsLimit = o.value(QStringLiteral("opsLimit")).toString().toULongLong();
  m.MemLimit = o.value(QStringLiteral("memLimit")).toString().toULongLong();
  m.Check = QByteArray::fromBase64(o.value(QStringLiteral("check")).toString().toLatin1());
  m.TeamId = o.value(QStringLiteral("teamId")).toString();
  return m;
}
} // namespace

TTeamSync::TTeamSync(const QString &folder, const QString &connStr, QObject *parent)
    : QObject(parent), FFolder(folder), FClient(connStr) {
  connect(&FClient, &TTeamClient::StateChanged, this, &TTeamSync::OnState);
  connect(&FClient, &TTeamClient::Pushed, this, &TTeamSync::OnPushed);
  connect(&FClient, &TTeamClient::PulledShared, this, &TTeamSync::OnPulled);
  connect(&FClient, &TTeamClient::Failed, this, &TTeamSync::OnFailed);
  connect(&FClient, &TTeamClient::Notified, this, [this](const QStringList &) { RequestPull(); });
  connect(&FClient, &TTeamClient::Fetched, this, [this](const QStringList &keys, const std::vector<TTeamRow> &rows) {
    FDoc.Revert(keys, rows);
    FCacheDirty = true;
    Q_EMIT ItemsChanged(keys);
  });
  FCacheTimer.setSingleShot(true);
  FCacheTimer.setInterval(CACHE_DELAY_MS);
  connect(&FCacheTimer, &QTimer::timeout, this, &TTeamSync::WriteCache);
  FCacheWriter.setMaxThreadCount(1);
}

TTeamSync::~TTeamSync() { Close(); }

void TTeamSync::Open(bool background) {
  const QString cache = FFolder + TEAM_CACHE_FILE_NAME;
  FJournal.Open(FFolder + TEAM_JOURNAL_FILE_NAME, FReadOnly);
  // Told once: the damaged bytes have gone to a file of their own.
  if (FJournal.DamagedBytes() > 0)
    Q_EMIT Error(QCoreApplication::translate("uTeamSync", "团队的日志文件有 %1 字节损坏，已跳过，其余的修改都在。损坏的内容保存在 %2。")
                     .arg(FJournal.DamagedBytes())
                     .arg(QDir::toNativeSeparators(FFolder + TEAM_JOURNAL_FILE_NAME + QStringLiteral(".damaged"))));
  Compact();
  if (!QFile::exists(cache)) {
    LoadDone();
    return;
  }
  RemoveStaleTempFiles(cache);
  if (!background) {
    QString error;
    if (!FDoc.LoadCache(cache, &error)) Q_EMIT Error(error);
    LoadDone();
    return;
  }
  FLoading = true;
  FCacheTaken = false;
  FCacheWriter.start([this, cache] {
    auto image = std::make_shared<TTeamDoc::TCacheImage>();
    QString error;
    if (!TTeamDoc::ReadCache(cache, image.get(), &error)) image.reset();
    FCacheRead = image;
    FCacheReadError = error;
    QMetaObject::invokeMethod(this, [this, image, error] { CacheRead(image, error); }, Qt::QueuedConnection);
  });
}

void TTeamSync::CacheRead(const std::shared_ptr<TTeamDoc::TCacheImage> &image, const QString &error) {
  if (!FLoading || FCacheTaken) return; // finished meanwhile
  FCacheTaken = true;
  FCacheRead.reset();
  if (!image) {
    Q_EMIT Error(error);
    LoadDone();
    return;
  }
  FDoc.StartFromCache(*image);
  if (image->Rows.empty()) {
    LoadDone();
    return;
  }
  FCacheRows = true;
  FDoc.Reserve(qsizetype(image->Rows.size()));
  Q_EMIT Arriving(qsizetype(image->Rows.size()));
  FIncoming.push_front(std::make_shared<const std::vector<TTeamRow>>(std::move(image->Rows)));
  FIncomingDone = 0;
  if (!FApplyQueued) ApplyIncoming();
}

void TTeamSync::FinishLoading() {
  if (!FLoading) return;
  FCacheWriter.waitForDone();
  if (!FCacheTaken) {
    // Read but not yet taken: the queued call then finds nothing to do.
    const std::shared_ptr<TTeamDoc::TCacheImage> image = FCacheRead;
    const QString error = FCacheReadError;
    CacheRead(image, error);
    if (!FLoading) return;
  }
  // The rest of the cache's rows at once.
  const std::vector<TTeamRow> &rows = *FIncoming.front();
  const QStringList changed = FDoc.ApplyServerRows(std::span<const TTeamRow>(rows).subspan(FIncomingDone));
  FIncoming.pop_front();
  FIncomingDone = 0;
  FCacheRows = false;
  if (!changed.isEmpty()) Q_EMIT ItemsChanged(changed);
  LoadDone();
}

void TTeamSync::LoadDone() {
  FLoading = false;
  QStringList keys;
  for (const TTeamChange &c : FJournal.Changes())
    if (!c.Conflict) {
      FDoc.ApplyLocal(c);
      keys << c.Key;
    }
  if (!keys.isEmpty()) Q_EMIT ItemsChanged(keys);
  Q_EMIT Loaded();
  FClient.Start();
}

void TTeamSync::Close() {
  FClient.Stop();
  FCacheWriter.waitForDone();
  FCacheWriting = false;
  // An image still being taken goes; the file then lacks what it was to hold.
  if (FCacheImage) FCacheDirty = true;
  FCacheImage.reset();
  // A cache still being read is what the file holds already: nothing to write.
  const bool loading = FLoading;
  FLoading = FCacheRows = false;
  FCacheRead.reset();
  if (loading) {
    FIncoming.clear();
    FIncomingDone = 0;
    FCacheTimer.stop();
  }
  // A cache the last write left as the document is needs no second write, which
  // would hold up the closing window for a large team.
  if (!loading && !FReadOnly && (FCacheDirty || FCacheAgain || !QFile::exists(FFolder + TEAM_CACHE_FILE_NAME))) {
    FCacheTimer.stop();
    FCacheAgain = false;
    FCacheDirty = false;
    try {
      FDoc.SaveCache(FFolder + TEAM_CACHE_FILE_NAME);
    } catch (const std::exception &) {
      // The cache is only a copy; the server and the journal hold the truth.
    }
  }
  if (FJournal.IsOpen()) Compact();
  FJournal.Close();
}

TTeamMeta TTeamSync::Meta() const {
  if (FClient.Meta().SchemaVersion != 0) return FClient.Meta();
  return FDoc.KeyParams().isEmpty() ? TTeamMeta() : DecodeMeta(FDoc.KeyParams());
}

std::vector<TTeamChange> TTeamSync::Conflicts() const {
  std::vector<TTeamChange> list;
  for (const TTeamChange &c : FJournal.Changes())
    if (c.Conflict) list.push_back(c);
  return list;
}

TTeamChange TTeamSync::Submit(TTeamChange change) { return SubmitAll({std::move(change)}).front(); }

std::vector<TTeamChange> TTeamSync::SubmitAll(std::vector<TTeamChange> changes) {
  // A program that does not hold the folder's lock changes nothing.
  if (FReadOnly)
    throw EFileError(
        QCoreApplication::translate("uTeamSync", "本次运行以只读方式打开数据库，不会保存任何修改。").toStdString());
  for (const TTeamChange &change : changes)
    if (const QString why = TeamChangeProblem(change); !why.isEmpty()) throw ETeamError(ETeamError::Content, why);
  // A change starts from the rows the cache holds.
  FinishLoading();
  if (State() != TTeamState::Offline && State() != TTeamState::Connecting && !FClient.CanWrite())
    throw ETeamError(ETeamError::ReadOnly, TEAM_READ_ONLY_TEXT);
  for (TTeamChange &change : changes) {
    change.Id = TTeamChange::NewId();
    change.Conflict = false;
    const int64_t seen = change.Base;
    change.Base = 0;
    if (const TTeamRow *row = FDoc.Row(change.Key)) {
      // An edit begun before someone else's change arrived starts from the
      // version it was begun on, so the server tells the conflict.
      change.Base = seen > 0 && seen < row->Version ? seen : row->Version;
      if (change.Op == TTeamOp::Put) {
        change.Parent = row->Parent;
        change.Position = row->Position;
      }
      // A folder's delete has seen what the folder holds.
      if (change.Op == TTeamOp::Delete)
        for (const TTeamRow *child : FDoc.Children(change.Key)) change.Base = std::max(change.Base, child->Version);
    }
  }
  FJournal.Append(changes);
  FCacheDirty = true;
  QStringList keys;
  for (const TTeamChange &change : changes) {
    FDoc.ApplyLocal(change);
    keys << change.Key;
  }
  Q_EMIT ItemsChanged(keys);
  PushNext();
  return changes;
}

void TTeamSync::Resolve(const QString &changeId, bool keepMine) {
  std::vector<TTeamChange> list = FJournal.Changes();
  const auto it = std::find_if(list.begin(), list.end(), [&](const TTeamChange &c) { return c.Id == changeId; });
  if (it == list.end() || !it->Conflict || FReadOnly) return;
  const QString key = it->Key;
  const bool refused = !it->Refused.isEmpty();
  if (keepMine) {
    // Mine goes again, this time over the version the user has now seen.
    it->Conflict = false;
    it->Refused.clear();
    it->Base = it->TheirVersion;
    it->Id = TTeamChange::NewId();
    FDoc.ApplyLocal(*it);
    Q_EMIT ItemsChanged({it->Key});
  } else {
    list.erase(it);
    // A refused change is still shown here: the server's row comes back instead.
    if (refused) FClient.Fetch({key});
  }
  FCacheDirty = true;
  Persist(list);
  PushNext();
}

void TTeamSync::Compact() {
  try {
    FJournal.Compact();
  } catch (const std::exception &e) {
    // The settled records stay: they are skipped when the journal is read.
    Q_EMIT Error(QString::fromUtf8(e.what()));
  }
}

void TTeamSync::Settle(const std::vector<TTeamChange> &remaining) {
  try {
    FJournal.Settle(remaining);
  } catch (const std::exception &e) {
    // What the journal still holds goes up again and lands once.
    Q_EMIT Error(QString::fromUtf8(e.what()));
    return;
  }
  if (FJournal.Stale() >= std::max(JOURNAL_STALE_LIMIT, int(FJournal.Changes().size()))) Compact();
}

void TTeamSync::Persist(std::vector<TTeamChange> changes) {
  try {
    FJournal.Rewrite(changes);
  } catch (const std::exception &e) {
    // The old journal is still whole: what it holds goes up again and lands once.
    Q_EMIT Error(QString::fromUtf8(e.what()));
  }
}

void TTeamSync::OnState(TTeamState state) {
  if (state == TTeamState::Online && FClient.Meta().SchemaVersion != 0) {
    CheckSameTeam();
    const QByteArray params = EncodeMeta(FClient.Meta());
    if (params != FDoc.KeyParams()) {
      FDoc.SetKeyParams(params);
      FCacheDirty = true;
      FCacheTimer.start();
    }
  }
  Q_EMIT StateChanged(state);
  if (state == TTeamState::Online && !FPushing) {
    FReplaying = FJournal.PendingCount() > 0;
    FWentUp = 0;
    PushNext();
    if (!FPushing) RequestPull();
  }
  if (state == TTeamState::Offline) {
    FPushing = false;
    FPulling = false;
    FPullAgain = false;
  }
}

// A cache from another team (its id differs), or a server that has lost
// versions this copy saw (restored from an older copy): what the copy holds
// is not the server's, and a pull from its version would keep it so. It is
// said, and the copy is replaced by a full pull; the changes made here stay.
void TTeamSync::CheckSameTeam() {
  const TTeamMeta cached = FDoc.KeyParams().isEmpty() ? TTeamMeta() : DecodeMeta(FDoc.KeyParams());
  const TTeamMeta &server = FClient.Meta();
  QString why;
  if (!cached.TeamId.isEmpty() && !server.TeamId.isEmpty() && cached.TeamId != server.TeamId)
    why = QCoreApplication::translate("uTeamSync", "本机的团队副本来自另一个团队");
  else if (FClient.ServerVersion() < FDoc.LastVersion())
    why = QCoreApplication::translate("uTeamSync", "团队服务器的数据比本机的副本旧（服务器版本 %1，本机副本版本 %2），服务器可能从较早的备份恢复过")
              .arg(FClient.ServerVersion())
              .arg(FDoc.LastVersion());
  if (why.isEmpty()) return;
  if (!FCacheRows) {
    FIncoming.clear();
    FIncomingDone = 0;
  }
  QStringList keys = FDoc.ForgetServerRows();
  for (const TTeamChange &c : FJournal.Changes())
    if (!c.Conflict) {
      FDoc.ApplyLocal(c);
      keys << c.Key;
    }
  FCacheDirty = true;
  Q_EMIT Error(why + QCoreApplication::translate("uTeamSync", "：已从服务器重新读取全部共享项目。"));
  if (!keys.isEmpty()) Q_EMIT ItemsChanged(keys);
}

void TTeamSync::PushNext() {
  if (FPushing || FReadOnly || (State() != TTeamState::Online && State() != TTeamState::Slow)) return;
  std::vector<TTeamChange> batch;
  QSet<QString> keys;
  const size_t limit = FBatchLimit > 0 ? FBatchLimit : PUSH_BATCH;
  for (const TTeamChange &c : FJournal.Changes()) {
    if (c.Conflict) continue;
    if (keys.contains(c.Key) || batch.size() >= limit) break;
    keys.insert(c.Key);
    batch.push_back(c);
  }
  if (batch.empty()) return;
  FPushing = true;
  FClient.Push(batch);
}

void TTeamSync::OnPushed(const std::vector<TTeamChange> &changes, const std::vector<TTeamResult> &results) {
  FPushing = false;
  QHash<QString, TTeamResult> byId;
  for (const TTeamResult &r : results) byId.insert(r.Id, r);
  std::vector<TTeamChange> remaining;
  QHash<QString, int64_t> madeVersion; // key -> version its change made
  QStringList changedKeys;
  int applied = 0;
  for (TTeamChange c : FJournal.Changes()) {
    const auto r = byId.constFind(c.Id);
    const bool sent = r != byId.constEnd() &&
                      std::any_of(changes.begin(), changes.end(), [&](const TTeamChange &s) { return s.Id == c.Id; });
    if (!sent) {
      // Later changes of an item start from the version the earlier one made.
      if (!c.Conflict && madeVersion.contains(c.Key)) c.Base = std::max(c.Base, madeVersion.value(c.Key));
      if (!c.Conflict && c.Op == TTeamOp::Delete)
        for (auto m = madeVersion.constBegin(); m != madeVersion.constEnd(); ++m) {
          const TTeamRow *row = FDoc.Row(m.key());
          if (row && row->Parent == c.Key) c.Base = std::max(c.Base, m.value());
        }
      remaining.push_back(c);
      continue;
    }
    FDoc.Settle(c, *r);
    changedKeys << c.Key;
    if (r->Status == TTeamResult::Applied) {
      ++applied;
      if (FReplaying) ++FWentUp;
      madeVersion.insert(c.Key, r->Version);
      continue;
    }
    c.Conflict = true;
    c.TheirVersion = r->Theirs.Version;
    remaining.push_back(c);
    Q_EMIT ConflictFound(c, r->Theirs);
  }
  // The confirmation is not waited on the disk for: the commit is the server's.
  Settle(remaining);
  Q_EMIT ItemsChanged(changedKeys);
  if (applied > 0) Q_EMIT Applied(applied);
  FCacheDirty = true;
  FCacheTimer.start();
  if (FJournal.PendingCount() == 0) FBatchLimit = 0;
  if (FJournal.PendingCount() == 0 && FReplaying) {
    FReplaying = false;
    Q_EMIT WentUp(FWentUp);
  }
  PushNext();
  if (!FPushing) RequestPull();
}

void TTeamSync::RequestPull() {
  if (State() != TTeamState::Online && State() != TTeamState::Slow) return;
  // While rows are still going in, the document's version is not the answer's
  // last one yet: the next pull waits for them.
  if (FPulling || !FIncoming.empty()) {
    FPullAgain = true;
    return;
  }
  FPulling = true;
  FClient.Pull(FDoc.LastVersion());
}

void TTeamSync::OnPulled(const std::shared_ptr<const std::vector<TTeamRow>> &rows) {
  FPulling = false;
  if (rows->size() >= ARRIVING_MIN) {
    FDoc.Reserve(qsizetype(rows->size()));
    Q_EMIT Arriving(qsizetype(rows->size()));
  }
  if (!rows->empty()) FIncoming.push_back(rows);
  if (!FApplyQueued) ApplyIncoming();
}

void TTeamSync::ApplyIncoming() {
  FApplyQueued = false;
  QElapsedTimer slice;
  slice.start();
  bool pulled = false; // rows from the server, not the cache's
  // Each step's keys go out at once: what the window does with them counts in
  // the slice too.
  while (!FIncoming.empty()) {
    const std::vector<TTeamRow> &rows = *FIncoming.front();
    const size_t n = std::min(APPLY_STEP, rows.size() - FIncomingDone);
    const QStringList changed = FDoc.ApplyServerRows(std::span<const TTeamRow>(rows).subspan(FIncomingDone, n));
    FIncomingDone += n;
    pulled = pulled || (!FCacheRows && !changed.isEmpty());
    bool cacheDone = false;
    if (FIncomingDone >= rows.size()) {
      FIncoming.pop_front();
      FIncomingDone = 0;
      cacheDone = FCacheRows;
      FCacheRows = false;
    }
    if (!changed.isEmpty()) Q_EMIT ItemsChanged(changed);
    if (cacheDone) LoadDone();
    if (slice.elapsed() >= APPLY_SLICE_MS) break;
  }
  if (!FIncoming.empty()) {
    FApplyQueued = true;
    QTimer::singleShot(0, this, &TTeamSync::ApplyIncoming);
  }
  if (pulled) {
    FCacheDirty = true;
    FCacheTimer.start();
  }
  if (FIncoming.empty() && FPullAgain) {
    FPullAgain = false;
    RequestPull();
  }
}

void TTeamSync::WriteCache() {
  if (FReadOnly) return;
  if (FCacheWriting) {
    FCacheAgain = true;
    return;
  }
  FCacheWriting = true;
  FCacheDirty = false;
  FCacheImage = std::make_unique<TTeamDoc::TCacheImage>(FDoc.StartCacheImage());
  TakeCacheSlice();
}

void TTeamSync::TakeCacheSlice() {
  if (!FCacheImage) return; // closed meanwhile
  if (!FDoc.TakeCacheRows(FCacheImage.get(), APPLY_SLICE_MS)) {
    QTimer::singleShot(0, this, &TTeamSync::TakeCacheSlice);
    return;
  }
  std::shared_ptr<TTeamDoc::TCacheImage> image(FCacheImage.release());
  FCacheWriter.start([this, image, path = FFolder + TEAM_CACHE_FILE_NAME] {
    QString error;
    try {
      TTeamDoc::OrderForCache(image.get());
      WriteFileAtomic(path, TTeamDoc::EncodeCache(*image));
    } catch (const std::exception &e) {
      error = QString::fromUtf8(e.what());
    }
    QMetaObject::invokeMethod(this, [this, error] { CacheWritten(error); }, Qt::QueuedConnection);
  });
}

void TTeamSync::CacheWritten(const QString &error) {
  FCacheWriting = false;
  if (!error.isEmpty()) {
    FCacheDirty = true;
    Q_EMIT Error(error);
  }
  if (FCacheAgain) {
    FCacheAgain = false;
    WriteCache();
  }
}

void TTeamSync::MarkRefused(const TTeamChange &change, const QString &reason) {
  std::vector<TTeamChange> remaining = FJournal.Changes();
  const auto it = std::find_if(remaining.begin(), remaining.end(), [&](const TTeamChange &c) { return c.Id == change.Id; });
  if (it == remaining.end()) return;
  it->Conflict = true;
  it->Refused = reason;
  // Sent again, it starts from the same version.
  it->TheirVersion = it->Base;
  const TTeamChange refused = *it;
  // No longer waiting to go up; the row keeps showing it until the user chooses.
  TTeamResult kept;
  kept.Id = refused.Id;
  FDoc.Settle(refused, kept);
  Settle(remaining);
  TTeamRow shown;
  if (const TTeamRow *row = FDoc.Row(refused.Key)) shown = *row;
  shown.Key = refused.Key;
  Q_EMIT ConflictFound(refused, shown);
}

void TTeamSync::OnFailed(ETeamError::TKind kind, const QString &text, const std::vector<TTeamChange> &changes) {
  if (!changes.empty()) FPushing = false;
  else FPulling = false;
  if (kind == ETeamError::Content && !changes.empty()) {
    // One of them is at fault: halve until it is found alone; it then waits
    // for the user, and the changes behind it go up.
    if (changes.size() > 1) {
      FBatchLimit = std::max<size_t>(1, changes.size() / 2);
    } else {
      FBatchLimit = 0;
      MarkRefused(changes.front(), text);
      FCacheDirty = true;
      FCacheTimer.start();
    }
    PushNext();
    if (!FPushing) {
      if (FJournal.PendingCount() == 0 && FReplaying) {
        FReplaying = false;
        Q_EMIT WentUp(FWentUp);
      }
      RequestPull();
    }
    return;
  }
  if (kind == ETeamError::ReadOnly && !changes.empty()) {
    // Nothing of it may go up: drop it and show the server's rows again.
    QSet<QString> refused;
    for (const TTeamChange &c : changes) refused.insert(c.Id);
    std::vector<TTeamChange> remaining;
    QStringList keys;
    for (const TTeamChange &c : FJournal.Changes()) {
      if (refused.contains(c.Id) || (!c.Conflict && kind == ETeamError::ReadOnly)) {
        if (!keys.contains(c.Key)) keys << c.Key;
        continue;
      }
      remaining.push_back(c);
    }
    Persist(remaining);
    FClient.Fetch(keys);
    Q_EMIT Refused(text);
    return;
  }
  if (kind != ETeamError::Offline) Q_EMIT Error(text);
}
