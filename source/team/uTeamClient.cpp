#include "uTeamClient.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <libpq-fe.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// At most one Notified signal per this long.
const int NOTIFY_GAP_MS = 250;
// How long the end of the application waits for a stopped client's thread
// still finishing a call it cannot cut short (a host name look-up).
const int RETIRED_WAIT_MS = 2000;

struct TResultFree {
  void operator()(PGresult *r) const { PQclear(r); }
};
using TResult = std::unique_ptr<PGresult, TResultFree>;
using TResults = std::vector<TResult>;

// Threads of stopped clients, until they have finished.
std::vector<QThread *> &Retired() {
  static std::vector<QThread *> threads;
  return threads;
}

void WaitForRetired() {
  for (QThread *t : Retired())
    if (t->wait(RETIRED_WAIT_MS)) delete t; // one still in a look-up is left to the process's end
  Retired().clear();
}

// Hands a stopped client's thread over: it is deleted once it has finished.
void Retire(QThread *thread) {
  static const bool hooked = (qAddPostRoutine(WaitForRetired), true);
  Q_UNUSED(hooked);
  Retired().push_back(thread);
  QObject::connect(
      thread, &QThread::finished, QCoreApplication::instance(),
      [thread] {
        auto &list = Retired();
        const auto it = std::find(list.begin(), list.end(), thread);
        if (it == list.end()) return; // taken by the end of the application
        list.erase(it);
        thread->wait();
        delete thread;
      },
      Qt::QueuedConnection);
}

} // namespace

// What the client and its worker share: the client, until Stop says the worker
// may tell it nothing more.
struct TTeamLink {
  std::mutex Lock;
  TTeamClient *Client = nullptr;
};

// Lives on the worker thread; owns the connection. Every call into the
// database library returns at once: the socket's notifiers and timers drive
// the connect and the queries. Answers go back to the client through queued
// calls, none after Stop.
class TTeamWorker : public QObject {
public:
  using TDone = std::function<void(TResults &)>;

  TTeamWorker(std::shared_ptr<TTeamLink> link, const QString &connStr, int retryMs)
      : FLink(std::move(link)), FConnStr(connStr), FRetryMs(retryMs) {
    // Move to the worker's thread with it.
    FRetry.setParent(this);
    FRetry.setSingleShot(true);
    connect(&FRetry, &QTimer::timeout, this, &TTeamWorker::Connect);
    FConnectTimer.setParent(this);
    FConnectTimer.setSingleShot(true);
    connect(&FConnectTimer, &QTimer::timeout, this, [this] { ConnectFailed(QStringLiteral("timeout expired")); });
  }
  ~TTeamWorker() override { Drop(); }

  void Connect() {
    FRetry.stop();
    Drop();
    Post([](TTeamClient *c) { c->SetState(TTeamState::Connecting); });
    TTeamConnParams params;
    try {
      params = TTeamDb::ConnParams(FConnStr);
    } catch (const ETeamError &e) {
      Refused(e);
      return;
    }
    const auto keys = params.KeyPtrs();
    const auto vals = params.ValuePtrs();
    FConn = PQconnectStartParams(keys.data(), vals.data(), 1);
    if (!FConn || PQstatus(FConn) == CONNECTION_BAD) {
      ConnectFailed(FConn ? QString() : QStringLiteral("out of memory"));
      return;
    }
    // The server's notices (an object that already exists, ...) are no news to the user.
    PQsetNoticeProcessor(FConn, [](void *, const char *) {}, nullptr);
    FPhase = TPhase::Connecting;
    if (params.ConnectTimeoutS > 0) FConnectTimer.start(params.ConnectTimeoutS * 1000);
    FPoll = PGRES_POLLING_WRITING;
    Watch();
  }

  // Stop: nothing more is told; a statement under way is cancelled on the
  // server (from a thread of its own: the cancel request opens a connection of
  // its own, which a cut link would hold).
  void Close() {
    FRetry.stop();
    FJobs.clear();
    FJobRunning = false;
    Drop();
    QThread::currentThread()->quit();
  }

  // A request, after those asked before it.
  void Enqueue(std::function<void()> start, const std::vector<TTeamChange> &changes) {
    FJobs.push_back({std::move(start), changes});
    Next();
  }

  // Sends one statement (several, without parameters); done gets its results
  // and may send the next or end the request (JobDone). done raises
  // ETeamError to fail the request.
  void Query(const char *sql, const QList<QByteArray> &params, TDone done) {
    FDone = std::move(done);
    FResults.clear();
    int sent = 0;
    if (params.isEmpty()) {
      sent = PQsendQuery(FConn, sql);
    } else {
      std::vector<const char *> values;
      for (const QByteArray &p : params) values.push_back(p.constData());
      sent = PQsendQueryParams(FConn, sql, int(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
    }
    if (!sent) {
      Broken();
      return;
    }
    Flush();
  }

  // Raises what a failed result stands for.
  void Expect(const TResults &results, size_t count) {
    for (const TResult &r : results) {
      const ExecStatusType s = PQresultStatus(r.get());
      if (s != PGRES_TUPLES_OK && s != PGRES_COMMAND_OK) TTeamDb::RaiseFor(FConn, r.get());
    }
    if (results.size() != count)
      throw ETeamError(ETeamError::Server, QStringLiteral("the server answered %1 results instead of %2").arg(results.size()).arg(count));
  }

  void JobDone() {
    FJobRunning = false;
    Next();
  }

  template <class F> void Post(F f) {
    std::lock_guard<std::mutex> guard(FLink->Lock);
    TTeamClient *client = FLink->Client;
    if (!client) return;
    QMetaObject::invokeMethod(
        client,
        [link = FLink, client, f] {
          {
            std::lock_guard<std::mutex> g(link->Lock);
            if (link->Client != client) return; // stopped meanwhile
          }
          f(client);
        },
        Qt::QueuedConnection);
  }

private:
  enum class TPhase { Offline, Connecting, Setup, Ready };
  struct TJob {
    std::function<void()> Start;
    std::vector<TTeamChange> Changes;
  };

  // The notifiers follow the socket (it changes while libpq tries the
  // addresses of a host); while connecting they wait for what the last poll
  // asked, afterwards for answers (read) and room to send (write, on demand).
  void Watch() {
    const int fd = PQsocket(FConn);
    if (fd != FSocket) {
      FRead.reset();
      FWrite.reset();
      FSocket = fd;
      if (fd >= 0) {
        FRead = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        FWrite = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
        connect(FRead.get(), &QSocketNotifier::activated, this, [this] { OnSocket(false); });
        connect(FWrite.get(), &QSocketNotifier::activated, this, [this] { OnSocket(true); });
      }
    }
    if (fd < 0) {
      // No socket yet: ask again on the next turn of the loop.
      if (FPhase == TPhase::Connecting) QTimer::singleShot(10, this, [this] { if (FPhase == TPhase::Connecting) Poll(); });
      return;
    }
    const bool connecting = FPhase == TPhase::Connecting;
    FRead->setEnabled(!connecting || FPoll == PGRES_POLLING_READING);
    FWrite->setEnabled(connecting && FPoll == PGRES_POLLING_WRITING);
  }

  void OnSocket(bool writable) {
    if (FPhase == TPhase::Connecting) Poll();
    else if (writable) Flush();
    else Readable();
  }

  void Poll() {
    FPoll = PQconnectPoll(FConn);
    if (FPoll == PGRES_POLLING_FAILED) {
      ConnectFailed(QString());
      return;
    }
    if (FPoll != PGRES_POLLING_OK) {
      Watch();
      return;
    }
    FConnectTimer.stop();
    FPhase = TPhase::Setup;
    PQsetnonblocking(FConn, 1);
    Watch();
    Query(TTeamDb::SetupSql(), {}, [this](TResults &r) {
      Expect(r, 2);
      if (PQgetvalue(r[1].get(), 0, 0)[0] != 't') TTeamDb::CheckSchemaVersion(0);
      if (PQgetvalue(r[1].get(), 0, 1)[0] != 't') throw ETeamError(ETeamError::Server, TEAM_NO_ROLE_TEXT);
      Query(TTeamDb::SessionSql(), {}, [this](TResults &s) {
        Expect(s, 2);
        // Read at every connect: the key's parameters let the GUI unlock
        // shared passwords without a call of its own.
        const TTeamMeta meta = TTeamDb::ReadMeta(s[0].get());
        TTeamDb::CheckSchemaVersion(meta.SchemaVersion);
        const bool canWrite = PQgetvalue(s[1].get(), 0, 0)[0] == 't';
        const int64_t version = QByteArray(PQgetvalue(s[1].get(), 0, 1)).toLongLong();
        FPhase = TPhase::Ready;
        Post([canWrite, meta, version](TTeamClient *c) {
          c->FCanWrite = canWrite;
          c->FMeta = meta;
          c->FServerVersion = version;
          c->SetState(TTeamState::Online);
        });
        Next();
      });
    });
  }

  void Flush() {
    if (!FConn) return;
    const int r = PQflush(FConn);
    if (r < 0) {
      Broken();
      return;
    }
    if (FWrite) FWrite->setEnabled(r == 1);
  }

  void Readable() {
    if (!PQconsumeInput(FConn) || PQstatus(FConn) != CONNECTION_OK) {
      Broken();
      return;
    }
    TakeNotifies();
    while (FDone && !PQisBusy(FConn)) {
      PGresult *r = PQgetResult(FConn);
      if (r) {
        FResults.emplace_back(r);
        continue;
      }
      TDone done = std::move(FDone);
      FDone = nullptr;
      TResults results = std::move(FResults);
      FResults.clear();
      try {
        done(results);
      } catch (const ETeamError &e) {
        Failed(e);
      }
      // A notification read in with the answer was parsed while the answer was
      // taken: the socket will not wake us for it again.
      if (FConn) TakeNotifies();
      return; // done may have sent the next statement, or closed the connection
    }
    TakeNotifies();
  }

  void TakeNotifies() {
    std::vector<std::pair<int64_t, QString>> notes;
    while (PGnotify *n = PQnotifies(FConn)) {
      int64_t version = 0;
      QString key;
      // A payload that is not ours (anyone may notify) is passed over.
      if (TTeamDb::ParseNotification(n->extra, &version, &key)) notes.emplace_back(version, key);
      PQfreemem(n);
    }
    if (!notes.empty()) Post([notes](TTeamClient *c) { c->TakeNotifications(notes); });
  }

  void Next() {
    if (FJobRunning || FJobs.empty()) return;
    if (FPhase != TPhase::Ready) {
      FailJobs(ETeamError(ETeamError::Offline, QStringLiteral("offline")));
      return;
    }
    FJobRunning = true;
    FCurrent = std::move(FJobs.front());
    FJobs.pop_front();
    FCurrent.Start();
  }

  // The running request and every one waiting fail with this.
  void FailJobs(const ETeamError &e) {
    std::vector<std::vector<TTeamChange>> failed;
    if (FJobRunning) failed.push_back(FCurrent.Changes);
    FJobRunning = false;
    for (const TJob &j : FJobs) failed.push_back(j.Changes);
    FJobs.clear();
    const ETeamError::TKind kind = e.Kind;
    const QString text = e.Text;
    for (const auto &changes : failed)
      Post([kind, text, changes](TTeamClient *c) {
        c->Answered();
        Q_EMIT c->Failed(kind, text, changes);
      });
  }

  void Failed(const ETeamError &e) {
    if (FPhase != TPhase::Ready) {
      Refused(e);
      return;
    }
    if (e.Kind == ETeamError::Offline || !FConn || PQstatus(FConn) != CONNECTION_OK) {
      Lost(e);
      return;
    }
    const ETeamError::TKind kind = e.Kind;
    const QString text = e.Text;
    const std::vector<TTeamChange> changes = FCurrent.Changes;
    Post([kind, text, changes](TTeamClient *c) {
      c->Answered();
      Q_EMIT c->Failed(kind, text, changes);
    });
    JobDone();
  }

  // The server refused the session (no team, a newer schema, no team role):
  // why first, then the state, so that whoever waits for the state to leave
  // "connecting" finds the reason already told.
  void Refused(const ETeamError &e) {
    if (e.Kind != ETeamError::Offline) {
      const ETeamError::TKind kind = e.Kind;
      const QString text = e.Text;
      Post([kind, text](TTeamClient *c) { Q_EMIT c->Failed(kind, text, {}); });
    }
    Lost(e);
  }

  void ConnectFailed(const QString &why) {
    QString text = why;
    if (text.isEmpty() && FConn) text = QString::fromUtf8(PQerrorMessage(FConn)).trimmed();
    Lost(ETeamError(ETeamError::Offline, text));
  }

  void Broken() {
    const QString text = FConn ? QString::fromUtf8(PQerrorMessage(FConn)).trimmed() : QStringLiteral("not connected");
    Lost(ETeamError(ETeamError::Offline, text.isEmpty() ? QStringLiteral("the connection broke") : text));
  }

  void Lost(const ETeamError &e) {
    FPhase = TPhase::Offline;
    Drop();
    Post([](TTeamClient *c) { c->SetState(TTeamState::Offline); });
    FailJobs(ETeamError(ETeamError::Offline, e.Text));
    FRetry.start(FRetryMs);
  }

  void Drop() {
    FConnectTimer.stop();
    FRead.reset();
    FWrite.reset();
    FSocket = -1;
    if (FConn) {
      if (FDone && PQstatus(FConn) == CONNECTION_OK)
        if (PGcancel *cancel = PQgetCancel(FConn))
          std::thread([cancel] {
            char err[256];
            PQcancel(cancel, err, sizeof err);
            PQfreeCancel(cancel);
          }).detach();
      PQfinish(FConn);
    }
    FConn = nullptr;
    FDone = nullptr;
    FResults.clear();
    FPhase = TPhase::Offline;
  }

  std::shared_ptr<TTeamLink> FLink;
  QString FConnStr;
  int FRetryMs;
  QTimer FRetry;
  QTimer FConnectTimer;
  PGconn *FConn = nullptr;
  TPhase FPhase = TPhase::Offline;
  PostgresPollingStatusType FPoll = PGRES_POLLING_WRITING;
  int FSocket = -1;
  std::unique_ptr<QSocketNotifier> FRead, FWrite;
  TDone FDone;
  TResults FResults;
  std::deque<TJob> FJobs;
  TJob FCurrent;
  bool FJobRunning = false;
};

TTeamClient::TTeamClient(const QString &connStr, QObject *parent) : QObject(parent), FConnStr(connStr) {
  FSlowTimer.setSingleShot(true);
  FSlowTimer.setInterval(1000);
  connect(&FSlowTimer, &QTimer::timeout, this, [this] {
    if (FState == TTeamState::Online) SetState(TTeamState::Slow);
  });
  FNotifyTimer.setSingleShot(true);
  FNotifyTimer.setInterval(NOTIFY_GAP_MS);
  connect(&FNotifyTimer, &QTimer::timeout, this, [this] {
    if (!FNotifyKeys.isEmpty()) EmitNotified();
  });
}

TTeamClient::~TTeamClient() { Stop(); }

void TTeamClient::Start() {
  if (FWorker) return;
  FLink = std::make_shared<TTeamLink>();
  FLink->Client = this;
  FThread = new QThread;
  FThread->setObjectName(QStringLiteral("team"));
  FWorker = new TTeamWorker(FLink, FConnStr, FRetryMs);
  FWorker->moveToThread(FThread);
  connect(FThread, &QThread::finished, FWorker, &QObject::deleteLater);
  SetState(TTeamState::Connecting);
  FThread->start();
  TTeamWorker *w = FWorker;
  QMetaObject::invokeMethod(w, [w] { w->Connect(); }, Qt::QueuedConnection);
}

// Never waits for the worker: it hears of the stop when its loop next turns
// (at once, as it never blocks in the database library), closes, and its
// thread goes once finished.
void TTeamClient::Stop() {
  if (!FWorker) return;
  {
    std::lock_guard<std::mutex> guard(FLink->Lock);
    FLink->Client = nullptr;
  }
  TTeamWorker *w = FWorker;
  QMetaObject::invokeMethod(w, [w] { w->Close(); }, Qt::QueuedConnection);
  Retire(FThread);
  FThread = nullptr;
  FWorker = nullptr;
  FLink.reset();
  FSlowTimer.stop();
  FOutstanding = 0;
  FNotifyTimer.stop();
  FNotifyKeys.clear();
  FNotifySeen.clear();
}

void TTeamClient::SetState(TTeamState state) {
  if (state == FState) return;
  FState = state;
  Q_EMIT StateChanged(state);
}

void TTeamClient::Sent() {
  if (FOutstanding++ == 0) FSlowTimer.start();
}

void TTeamClient::Answered() {
  if (FOutstanding > 0 && --FOutstanding == 0) {
    FSlowTimer.stop();
    if (FState == TTeamState::Slow) SetState(TTeamState::Online);
  } else if (FOutstanding > 0) {
    FSlowTimer.start();
  }
}

// Notifications of versions the last pull reached are passed over; the rest
// go out at once, then at most once per gap, gathered.
void TTeamClient::TakeNotifications(const std::vector<std::pair<int64_t, QString>> &notes) {
  for (const auto &[version, key] : notes) {
    if (version <= FKnownVersion || FNotifySeen.contains(key)) continue;
    FNotifySeen.insert(key);
    FNotifyKeys << key;
  }
  if (!FNotifyKeys.isEmpty() && !FNotifyTimer.isActive()) EmitNotified();
}

void TTeamClient::EmitNotified() {
  QStringList keys;
  keys.swap(FNotifyKeys);
  FNotifySeen.clear();
  FNotifyTimer.start();
  Q_EMIT Notified(keys);
}

// One call on the worker thread, in the order asked; its answer (or its failure,
// with the changes it carried) comes back as a queued call.
void TTeamClient::Request(std::function<void(TTeamWorker *)> request, const std::vector<TTeamChange> &changes) {
  if (!FWorker) return;
  Sent();
  TTeamWorker *w = FWorker;
  QMetaObject::invokeMethod(
      w, [w, request = std::move(request), changes] { w->Enqueue([w, request] { request(w); }, changes); },
      Qt::QueuedConnection);
}

void TTeamClient::Pull(int64_t since) {
  Request([since](TTeamWorker *w) {
    w->Query(TTeamDb::PullSql(), {QByteArray::number(qint64(since))}, [w, since](TResults &r) {
      w->Expect(r, 1);
      auto rows = std::make_shared<const std::vector<TTeamRow>>(TTeamDb::ReadRows(r[0].get()));
      w->Post([rows, since](TTeamClient *c) {
        c->Answered();
        c->FKnownVersion = std::max(c->FKnownVersion, since);
        for (const TTeamRow &row : *rows) c->FKnownVersion = std::max(c->FKnownVersion, row.Version);
        Q_EMIT c->PulledShared(rows);
        Q_EMIT c->Pulled(*rows);
      });
      w->JobDone();
    });
  });
}

void TTeamClient::Fetch(const QStringList &keys) {
  Request([keys](TTeamWorker *w) {
    w->Query(TTeamDb::RowsSql(), {TTeamDb::RowsParam(keys)}, [w, keys](TResults &r) {
      w->Expect(r, 1);
      auto rows = TTeamDb::ReadRows(r[0].get());
      w->Post([keys, rows = std::move(rows)](TTeamClient *c) {
        c->Answered();
        Q_EMIT c->Fetched(keys, rows);
      });
      w->JobDone();
    });
  });
}

void TTeamClient::Push(const std::vector<TTeamChange> &changes) {
  Request(
      [changes](TTeamWorker *w) {
        auto answer = [w, changes](std::vector<TTeamResult> results) {
          w->Post([changes, results = std::move(results)](TTeamClient *c) {
            c->Answered();
            Q_EMIT c->Pushed(changes, results);
          });
          w->JobDone();
        };
        if (changes.empty()) {
          answer({});
          return;
        }
        w->Query(TTeamDb::PushSql(), {TTeamDb::PushParam(changes)}, [w, changes, answer](TResults &r) {
          w->Expect(r, 1);
          std::vector<TTeamResult> results = TTeamDb::ReadResults(r[0].get());
          QStringList conflicted;
          for (size_t i = 0; i < results.size() && i < changes.size(); ++i)
            if (results[i].Status == TTeamResult::Conflict) conflicted << changes[i].Key;
          if (conflicted.isEmpty()) {
            answer(std::move(results));
            return;
          }
          // Each conflict comes back with the server's row.
          w->Query(TTeamDb::RowsSql(), {TTeamDb::RowsParam(conflicted)},
                   [w, changes, answer, results = std::move(results)](TResults &t) mutable {
                     w->Expect(t, 1);
                     const std::vector<TTeamRow> theirs = TTeamDb::ReadRows(t[0].get());
                     for (size_t i = 0; i < results.size() && i < changes.size(); ++i) {
                       if (results[i].Status != TTeamResult::Conflict) continue;
                       for (const TTeamRow &row : theirs)
                         if (row.Key == changes[i].Key) results[i].Theirs = row;
                     }
                     answer(std::move(results));
                   });
        });
      },
      changes);
}
