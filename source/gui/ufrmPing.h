// The monitor window: pings the servers of one folder, or of the whole tree, again
// and again on a schedule of minutes, shows who answers, and mails an alert for
// every server that stays silent through all attempts of a cycle.
#pragma once

#include "BaseQueue.h"
#include "uIcmpPing.h"

#include <QString>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

class QAction;
class QLabel;
class QMenu;
class QTreeWidget;
class TAlertMail;
class TQJson;

// The values of a row, by index. The list shows them in another order: Server,
// User, Status, Description; the other three are hidden.
enum TPingColumn : int {
  cxtrlstclmnKey = 0,
  cxtrlstclmnServer,
  cxtrlstclmnUser,
  cxtrlstclmnStatus,
  cxtrlstclmnDescription,
  cxtrlstclmnTimeOut,
  cxtrlstclmnEMail,
  PING_COLUMN_COUNT
};

inline const QString PING_STATUS_ONLINE = QStringLiteral("Online");
inline const QString PING_STATUS_OFFLINE = QStringLiteral("Offline");
// No answer from a server reached through a gateway, jump host or proxy: it
// cannot be pinged from here, so nothing is known and no alert goes out. The value
// is the Chinese text whatever the language; the list shows its translation.
inline constexpr char PING_STATUS_ROUTED_TEXT[] = QT_TRANSLATE_NOOP("TfrmPing", "经网关/跳板");
inline const QString PING_STATUS_ROUTED = QString::fromUtf8(PING_STATUS_ROUTED_TEXT);

// Events posted to the window: a result record, or a mail request, is queued.
constexpr int WM_PROBE_RESULT = 0x8000;
constexpr int WM_OFFLINE_MAIL = 0x8001;

// Reply time-out of one echo attempt of the monitor.
constexpr int MONITOR_PING_TIMEOUT_MS = 30;
constexpr int MONITOR_MIN_INTERVAL = 5;

class TfrmPing : public QWidget {
  Q_OBJECT
public:
  // A window of its own, owned by owner and freed when it closes.
  explicit TfrmPing(QWidget *owner = nullptr);
  ~TfrmPing() override;

  // "intervaltime", "retrytimes", "email" and the alert account.
  void LoadSettings(const TQJson &settings);
  // One row per server of items, an array of records: a server gives a row, a
  // folder one row per element of its "data". Missing members are created (null).
  void AddRows(TQJson *items);

  QTreeWidget *lstSvr;
  QLabel *lblProbeKind;
  QMenu *pmList;
  QAction *actConnect;
  QAction *actRefresh;

  // Minutes between cycles; raised to 5 when the window shows.
  int FInterval = MONITOR_MIN_INTERVAL;
  // Echo attempts per server and cycle; at least one is always made.
  int FRetryTimes = 3;
  QString FEMail;
  // Opens a server's session in a floating window; the command does nothing while unset.
  std::function<void(const QString &key)> FOpenClientFormKey;

  // One minute of FInterval, and the wait before the first cycle; tests shorten them.
  static std::chrono::milliseconds FMinute;
  static std::chrono::milliseconds FFirstCycleDelay;

public Q_SLOTS:
  void actConnectExecute();
  void actRefreshExecute();

Q_SIGNALS:
  // A probe result has been written into row index.
  void ProbeResult(int index, const QString &status);

protected:
  bool event(QEvent *e) override;
  void showEvent(QShowEvent *e) override;
  void closeEvent(QCloseEvent *e) override;

private:
  struct TProbeJob;
  void ProbeAllJob();
  void ProbeServerJob(const TProbeJob &job);
  void Post(int message);
  void WMProbeResult();
  void WMOfflineMail();
  void SendNextMail();
  void MailDone(const QString &server, bool ok, const QString &error);
  // Stops the probes and the mail for good; waits for the probe jobs that run.
  void StopAll();

  std::atomic<bool> FStopPing{false};
  bool FCanClose = false;
  bool FScheduled = false;
  TPing FPing;
  TBaseQueue FQueueData;
  TBaseQueue FQueueDataMail;
  std::unique_ptr<TAlertMail> FMail;
  // Mail requests announced but not yet taken, and whether a send is under way:
  // one alert at a time, so that closing leaves nothing queued in the mail client.
  int FMailWanted = 0;
  bool FMailBusy = false;
};

// Creates the monitor for items (a "data" array) with the global settings, fills
// it, centres it on owner and shows it.
TfrmPing *ShowServerMonitor(QWidget *owner, TQJson *items, const TQJson *settings);
