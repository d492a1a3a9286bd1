#include "uTeamClient.h"

#include <QSocketNotifier>

// Lives on the worker thread; owns the connection. Answers go back to the
// client through queued calls bound to it, so none arrives after it is gone.
class TTeamWorker : public QObject {
public:
  TTeamWorker(TTeamClient *client, const QString &connStr, int retryMs)
      : FClient(client), FConnStr(connStr), FRetryMs(retryMs) {
    // Moves to the worker's thread with it.
    FRetry.setParent(this);
    FRetry.setSingleShot(true);
    connect(&FRetry, &QTimer::timeout, this, &TTeamWorker::Connect);
  }

  void Connect() {
    Post([](TTeamClient *c) { c->SetState(TTeamState::Connecting); });
    try {
      FDb.Connect(FConnStr);
      FDb.Listen();
      const bool canWrite = FDb.CanWrite();
      // Read at every connect: the key's parameters let the GUI unlock shared
      // passwords without a call of its own.
      const TTeamMeta meta = FDb.Meta();
      FNotifier = std::make_unique<QSocketNotifier>(FDb.Socket(), QSocketNotifier::Read);
      connect(FNotifier.get(), &QSocketNotifier::activated, this, &TTeamWorker::Drain);
      Post([canWrite, meta](TTeamClient *c) {
        c->FCanWrite = canWrite;
        c->FMeta = meta;
        c->SetState(TTeamState::Online);
      });
    } catch (const ETeamError &e) {
      // Why first, then the state: whoever waits for the state to leave
      // "connecting" finds the reason already told.
      if (e.Kind != ETeamError::Offline) {
        const ETeamError::TKind kind = e.Kind;
        const QString text = e.Text;
        Post([kind, text](TTeamClient *c) { Q_EMIT c->Failed(kind, text, {}); });
      }
      Lost();
    }
  }

  void Close() {
    FRetry.stop();
    FNotifier.reset();
    FDb.Close();
  }

  template <class F> void Run(F request, const std::vector<TTeamChange> &changes) {
    if (!FDb.IsConnected()) {
      Post([changes](TTeamClient *c) {
        c->Answered();
        Q_EMIT c->Failed(ETeamError::Offline, QStringLiteral("offline"), changes);
      });
      return;
    }
    try {
      request();
    } catch (const ETeamError &e) {
      const ETeamError::TKind kind = e.Kind;
      const QString text = e.Text;
      if (kind == ETeamError::Offline || !FDb.IsConnected()) Lost();
      Post([kind, text, changes](TTeamClient *c) {
        c->Answered();
        Q_EMIT c->Failed(kind, text, changes);
      });
      return;
    }
    Drain();
  }

  // The client outlives the worker (its Stop waits for the thread), so a call
  // bound to it as context always finds it.
  template <class F> void Post(F f) {
    TTeamClient *client = FClient;
    QMetaObject::invokeMethod(client, [client, f] { f(client); }, Qt::QueuedConnection);
  }

  TTeamDb FDb;

private:
  // Notifications that arrived, whether the socket said so or a request read them.
  void Drain() {
    if (!FDb.IsConnected()) return;
    try {
      const QStringList keys = FDb.TakeNotifications();
      if (!keys.isEmpty()) Post([keys](TTeamClient *c) { Q_EMIT c->Notified(keys); });
    } catch (const ETeamError &) {
      Lost();
    }
  }

  void Lost() {
    FNotifier.reset();
    FDb.Close();
    Post([](TTeamClient *c) { c->SetState(TTeamState::Offline); });
    FRetry.start(FRetryMs);
  }

  TTeamClient *FClient;
  QString FConnStr;
  int FRetryMs;
  QTimer FRetry;
  std::unique_ptr<QSocketNotifier> FNotifier;
};

TTeamClient::TTeamClient(const QString &connStr, QObject *parent) : QObject(parent), FConnStr(connStr) {
  FSlowTimer.setSingleShot(true);
  FSlowTimer.setInterval(1000);
  connect(&FSlowTimer, &QTimer::timeout, this, [this] {
    if (FState == TTeamState::Online) SetState(TTeamState::Slow);
  });
}

TTeamClient::~TTeamClient() { Stop(); }

void TTeamClient::Start() {
  if (FWorker) return;
  FWorker = new TTeamWorker(this, FConnStr, FRetryMs);
  FWorker->moveToThread(&FThread);
  connect(&FThread, &QThread::finished, FWorker, &QObject::deleteLater);
  FThread.setObjectName(QStringLiteral("team"));
  SetState(TTeamState::Connecting);
  FThread.start();
  TTeamWorker *w = FWorker;
  QMetaObject::invokeMethod(w, [w] { w->Connect(); }, Qt::QueuedConnection);
}

void TTeamClient::Stop() {
  if (!FWorker) return;
  TTeamWorker *w = FWorker;
  QMetaObject::invokeMethod(w, [w] { w->Close(); }, Qt::BlockingQueuedConnection);
  FThread.quit();
  FThread.wait();
  FWorker = nullptr;
  FSlowTimer.stop();
  FOutstanding = 0;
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

// One call on the worker thread, in the order asked; its answer (or its failure,
// with the changes it carried) comes back as a queued call.
void TTeamClient::Request(std::function<void(TTeamWorker *)> request, const std::vector<TTeamChange> &changes) {
  if (!FWorker) return;
  Sent();
  TTeamWorker *w = FWorker;
  QMetaObject::invokeMethod(
      w, [w, request = std::move(request), changes] { w->Run([w, &request] { request(w); }, changes); },
      Qt::QueuedConnection);
}

void TTeamClient::Pull(int64_t since) {
  Request([since](TTeamWorker *w) {
    auto rows = std::make_shared<const std::vector<TTeamRow>>(w->FDb.Pull(since));
    w->Post([rows](TTeamClient *c) {
      c->Answered();
      Q_EMIT c->PulledShared(rows);
      Q_EMIT c->Pulled(*rows);
    });
  });
}

void TTeamClient::Fetch(const QStringList &keys) {
  Request([keys](TTeamWorker *w) {
    auto rows = w->FDb.Rows(keys);
    w->Post([keys, rows = std::move(rows)](TTeamClient *c) {
      c->Answered();
      Q_EMIT c->Fetched(keys, rows);
    });
  });
}

void TTeamClient::Push(const std::vector<TTeamChange> &changes) {
  Request(
      [changes](TTeamWorker *w) {
        auto results = w->FDb.Push(changes);
        w->Post([changes, results = std::move(results)](TTeamClient *c) {
          c->Answered();
          Q_EMIT c->Pushed(changes, results);
        });
      },
      changes);
}
