/*
 * Shows a list of servers read from a JSON tree and probes them on a repeating schedule, using
 * jobs run by TJobScheduler::Workers(). Each cycle copies every row into a TProbeJob and posts one
 * probe job per row. A probe pushes its result record onto FQueueData and posts WM_PROBE_RESULT,
 * which the window handles through its event queue by writing the row's status. A server that is
 * not routed and stays silent through every attempt also gets a record on FQueueDataMail, and the
 * mail client sends these one at a time. StopAll sets both stop flags, clears this window's jobs
 * and drops the mail client; the destructor frees any records still queued.
 */
#include "ufrmPing.h"

#include "uAlertMail.h"
#include "uAnsi.h"
#include "uConnRoute.h"
#include "uJobScheduler.h"
#include "uMsgTools.h"
#include "uQJson.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>
#include <memory>

// FInterval times FMinute gives the repeat period; for example, 5 minutes gives 300000 ms.
std::chrono::milliseconds TfrmPing::FMinute{60000};
std::chrono::milliseconds TfrmPing::FFirstCycleDelay{1000};

// A copy of one row made when a cycle starts, so the probe never reads the list; Index is the
// row's position at that moment and finds the row again when the result returns.
struct TfrmPing::TProbeJob {
  qint64 Index = 0;
  QString Server;
  quint16 Port = PING_DEFAULT_RDP_PORT;
  bool Routed = false; // reached through a gateway, jump host or proxy
  QString Status;
};

namespace {

// Stored on the Server cell of each row, beside the cell's text.
const int ROLE_PORT = Qt::UserRole;
const int ROLE_ROUTED = Qt::UserRole + 1;

// A year of minutes: longer intervals would overflow the scheduler's clock.
constexpr int MAX_INTERVAL = 365 * 24 * 60;

// Indexed by TPingColumn. Member is the JSON key copied into the cell; it is null only for Status,
// which the probes fill. Position is the visual column, so Server appears first and the key
// appears fifth, hidden.
const struct {
  const char *Member;
  const char *Caption;
  int Position;
} COLUMNS[PING_COLUMN_COUNT] = {
    {"key", "", 4},         {"server", "Server", 0},           {"user", "User", 1},
    {nullptr, "Status", 2}, {"description", "Description", 3}, {"sendmailtimeout", "", 5},
    {"email", "", 6},
};

// Every cell of a row in the row's colours: the status decides them, the selection
// overrides them, and nothing (no focus frame) is drawn over them.
class TRowPainter : public QStyledItemDelegate {
public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override {
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    // The status is read from the Status cell of the same row, so every cell of a row takes the
    // row's colours.
    const QString status = index.siblingAtColumn(cxtrlstclmnStatus).data().toString();
    QColor text(Qt::black), back = opt.palette.color(QPalette::Base);
    if (opt.state & QStyle::State_Selected) {
      text = QColor(0xFF, 0xFF, 0xFF);
      back = QColor(0x00, 0x00, 0xFF);
    } else if (status == PING_STATUS_OFFLINE) {
      text = QColor(0xFF, 0x00, 0x00);
      back = QColor(0xA0, 0xA0, 0xA4);
    } else if (status == PING_STATUS_ONLINE) {
      text = QColor(0x00, 0x80, 0x00);
    }
    p->save();
    p->fillRect(opt.rect, back);
    p->setPen(text);
    p->setFont(opt.font);
    // Three pixels of padding on each side, with the text elided on the right to fit.
    const QRect r = opt.rect.adjusted(3, 0, -3, 0);
    p->drawText(r, Qt::AlignLeft | Qt::AlignVCenter, opt.fontMetrics.elidedText(opt.text, Qt::ElideRight, r.width()));
    p->restore();
  }
};

// Settings hold 64-bit values; for example, 5000000000 becomes INT_MAX here, and showEvent then
// lowers it to MAX_INTERVAL.
int ClampToInt(int64_t v) {
  return int(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

} // namespace

TfrmPing::TfrmPing(QWidget *owner) : QWidget(owner, Qt::Window), FMail(std::make_unique<TAlertMail>()) {
  setObjectName(QStringLiteral("frmPing"));
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(tr("检查服务器是否在线"));

  lstSvr = new QTreeWidget(this);
  lstSvr->setObjectName(QStringLiteral("lstSvr"));
  lstSvr->setColumnCount(PING_COLUMN_COUNT);
  QStringList captions;
  for (const auto &c : COLUMNS) captions << QString::fromLatin1(c.Caption);
  lstSvr->setHeaderLabels(captions);
  lstSvr->setRootIsDecorated(false);
  lstSvr->setIndentation(0);
  lstSvr->setUniformRowHeights(true);
  lstSvr->setSelectionMode(QAbstractItemView::SingleSelection);
  lstSvr->setSelectionBehavior(QAbstractItemView::SelectRows);
  lstSvr->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lstSvr->setItemDelegate(new TRowPainter(lstSvr));
  QFont font(QStringLiteral("Tahoma"));
  font.setPixelSize(13);
  lstSvr->setFont(font);
  QHeaderView *header = lstSvr->header();
  header->setSectionsMovable(false);
  // Moves each logical column to its Position in ascending order, so columns already placed keep
  // their places: Server goes to 0, User to 1, Status to 2, and so on.
  for (int position = 0; position < PING_COLUMN_COUNT; ++position)
    for (int column = 0; column < PING_COLUMN_COUNT; ++column)
      if (COLUMNS[column].Position == position) header->moveSection(header->visualIndex(column), position);
  // Hidden columns still hold their text; actConnectExecute reads the key from cxtrlstclmnKey.
  for (int column : {cxtrlstclmnKey, cxtrlstclmnTimeOut, cxtrlstclmnEMail}) lstSvr->setColumnHidden(column, true);
  header->setSectionResizeMode(QHeaderView::Stretch);

  lblProbeKind = new QLabel(tr("检测方式: ") + TPing::ProbeKindText(TPing::ProbeKind()), this);
  lblProbeKind->setObjectName(QStringLiteral("lblProbeKind"));
  lblProbeKind->setContentsMargins(4, 0, 4, 0);

  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 2);
  layout->setSpacing(2);
  layout->addWidget(lstSvr, 1);
  layout->addWidget(lblProbeKind);

  actConnect = new QAction(QStringLiteral("&Connect"), this);
  actConnect->setObjectName(QStringLiteral("actConnect"));
  actConnect->setShortcut(QKeySequence(Qt::Key_F3));
  actRefresh = new QAction(QStringLiteral("&Refresh"), this);
  actRefresh->setObjectName(QStringLiteral("actRefresh"));
  actRefresh->setShortcut(QKeySequence(Qt::Key_F5));
  addAction(actConnect);
  addAction(actRefresh);
  connect(actConnect, &QAction::triggered, this, &TfrmPing::actConnectExecute);
  connect(actRefresh, &QAction::triggered, this, &TfrmPing::actRefreshExecute);

  pmList = new QMenu(this);
  pmList->setObjectName(QStringLiteral("pmList"));
  pmList->addAction(actConnect);
  pmList->addSeparator();
  pmList->addAction(actRefresh);
  lstSvr->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(lstSvr, &QWidget::customContextMenuRequested, this,
          [this](const QPoint &pos) { pmList->popup(lstSvr->viewport()->mapToGlobal(pos)); });

  connect(FMail.get(), &TAlertMail::MailDone, this, &TfrmPing::MailDone);
  resize(748, 393);
}

TfrmPing::~TfrmPing() {
  StopAll();
  // Records pushed after closing began, or never popped, are freed here as TProbeJob.
  FQueueData.FreeDataObject<TProbeJob>();
  FQueueDataMail.FreeDataObject<TProbeJob>();
}

void TfrmPing::LoadSettings(const TQJson &settings) {
  // Defaults are a 5-minute interval and 3 retries; the interval is clamped again when the window
  // first shows.
  FInterval = ClampToInt(settings.IntByName(QStringLiteral("intervaltime"), MONITOR_MIN_INTERVAL));
  FRetryTimes = ClampToInt(settings.IntByName(QStringLiteral("retrytimes"), 3));
  FEMail = settings.ValueByName(QStringLiteral("email"), QString());
  FMail->SetAccount(TAlertAccount::FromParams(&settings));
}

void TfrmPing::AddRows(TQJson *items) {
  if (!items) return;
  // ForcePath adds any missing member before its text is read, which is why the port is read with
  // IntByName instead.
  auto addRow = [this](TQJson *server) {
    auto *row = new QTreeWidgetItem(lstSvr);
    for (int column = 0; column < PING_COLUMN_COUNT; ++column)
      if (COLUMNS[column].Member)
        row->setText(column, server->ForcePath(QLatin1String(COLUMNS[column].Member))->AsString());
    // Only a probe over TCP needs the port; reading it must not add a member.
    const int64_t port = server->IntByName(QStringLiteral("port"), PING_DEFAULT_RDP_PORT);
    // A port outside 1..65535, such as 0 or 70000, falls back to PING_DEFAULT_RDP_PORT.
    row->setData(cxtrlstclmnServer, ROLE_PORT, port > 0 && port < 65536 ? int(port) : int(PING_DEFAULT_RDP_PORT));
    row->setData(cxtrlstclmnServer, ROLE_ROUTED, !ResolveRoute(*server).Direct());
  };
  // Repainting is held off while rows are added in bulk.
  lstSvr->setUpdatesEnabled(false);
  for (TQJson *item : items->Children()) {
    // Type 2 is a server and type 3 is a folder whose "data" elements each become a row, whatever
    // their own type; every other type is skipped.
    const int64_t type = item->IntByName(QStringLiteral("type"), 0);
    if (type == 2) {
      addRow(item);
    } else if (type == 3) {
      if (TQJson *members = item->ItemByName(QStringLiteral("data")))
        for (TQJson *element : members->Children()) addRow(element);
    }
  }
  lstSvr->setUpdatesEnabled(true);
}

void TfrmPing::showEvent(QShowEvent *e) {
  QWidget::showEvent(e);
  // Only the first show schedules the cycles, and no show does once closing has begun.
  if (FScheduled || FCanClose) return;
  FScheduled = true;
  // For example, an interval of 2 becomes 5 and one of 600000 becomes 525600.
  FInterval = std::clamp(FInterval, MONITOR_MIN_INTERVAL, MAX_INTERVAL);
  TJobScheduler::Workers().Repeat([this] { ProbeAllJob(); }, FFirstCycleDelay, FInterval * FMinute, this, true);
  // Told once per run, whichever window asks first; after the window has shown,
  // so that the box does not hold up its opening.
  QTimer::singleShot(0, this, [] {
    const QString notice = TPing::TakeProbeNotice();
    if (!notice.isEmpty()) TMsgTools::ShowINfo(notice);
  });
}

void TfrmPing::ProbeAllJob() {
  if (FCanClose) return;
  for (int i = 0; i < lstSvr->topLevelItemCount(); ++i) {
    const QTreeWidgetItem *row = lstSvr->topLevelItem(i);
    auto job = std::make_shared<TProbeJob>();
    job->Index = i;
    job->Server = row->text(cxtrlstclmnServer);
    job->Port = quint16(row->data(cxtrlstclmnServer, ROLE_PORT).toInt());
    job->Routed = row->data(cxtrlstclmnServer, ROLE_ROUTED).toBool();
    // Each job is posted with this window as owner, so StopAll's Clear(this) can drop it.
    TJobScheduler::Workers().Post([this, job] { ProbeServerJob(*job); }, this);
  }
}

// The custom event types carry no data; the record waits in its queue, and event() pops one record
// per event.
void TfrmPing::Post(int message) { QCoreApplication::postEvent(this, new QEvent(QEvent::Type(message))); }

void TfrmPing::ProbeServerJob(const TProbeJob &job) {
  // Heap-allocated because the queue keeps raw pointers; Push hands it over.
  auto *rec = new TProbeJob(job);
  bool queued = false;
  try {
    TPing portPing;
    const TPing *ping = &FPing;
    // The shared FPing serves rows on its own TCP port; any other port needs a TPing of its own.
    if (rec->Port != FPing.TcpPort()) {
      portPing.SetTcpPort(rec->Port);
      ping = &portPing;
    }
    const QByteArray host = ToAnsi(rec->Server.trimmed());
    // At least one attempt: with none, a retry count of 0 would call every server
    // offline and mail about it without having asked it.
    const int tries = std::max(1, FRetryTimes);
    int count = 0, attempts = 0;
    // FStopPing is checked before each attempt, so closing cuts the loop short and leaves attempts
    // below tries.
    while (attempts < tries && !FStopPing) {
      QString rev, ip;
      int rtt = 0;
      count = ping->PingHost(host, rev, ip, rtt, MONITOR_PING_TIMEOUT_MS);
      if (count > 0) break;
      ++attempts;
    }
    if (count > 0) {
      rec->Status = PING_STATUS_ONLINE;
    } else if (rec->Routed) {
      rec->Status = PING_STATUS_ROUTED;
    } else {
      // Mail goes out only when every attempt ran. With 3 tries and a stop after one, attempts is
      // 1, so the status is Offline but no mail is sent.
      if (attempts >= tries) {
        // A separate copy, because rec itself goes to the result queue.
        FQueueDataMail.Push(new TProbeJob(*rec));
        Post(WM_OFFLINE_MAIL);
      }
      rec->Status = PING_STATUS_OFFLINE;
    }
    FQueueData.Push(rec);
    queued = true;
    Post(WM_PROBE_RESULT);
  } catch (...) {
    // Once rec is queued the queue owns it and it must not be pushed twice; before that, the
    // failure is reported as Offline.
    if (queued) return;
    rec->Status = PING_STATUS_OFFLINE;
    FQueueData.Push(rec);
    Post(WM_PROBE_RESULT);
  }
}

bool TfrmPing::event(QEvent *e) {
  switch (int(e->type())) {
  case WM_PROBE_RESULT: WMProbeResult(); return true;
  case WM_OFFLINE_MAIL: WMOfflineMail(); return true;
  default: return QWidget::event(e);
  }
}

void TfrmPing::WMProbeResult() {
  // After closing began a record stays queued and goes with the queue.
  if (FCanClose) return;
  std::unique_ptr<TProbeJob> rec(static_cast<TProbeJob *>(FQueueData.Pop()));
  if (!rec) return;
  // The index is checked against the current row count before the row is used.
  QTreeWidgetItem *row =
      rec->Index >= 0 && rec->Index < lstSvr->topLevelItemCount() ? lstSvr->topLevelItem(int(rec->Index)) : nullptr;
  if (!row || FCanClose) return;
  // The routed status is kept in its untranslated form for comparisons and shown translated; the
  // signal carries the raw value.
  row->setText(cxtrlstclmnStatus, rec->Status == PING_STATUS_ROUTED ? tr(PING_STATUS_ROUTED_TEXT) : rec->Status);
  // The status colours every cell of the row, but the list repaints only the cell
  // whose text changed.
  lstSvr->viewport()->update(lstSvr->visualItemRect(row));
  Q_EMIT ProbeResult(int(rec->Index), rec->Status);
}

void TfrmPing::WMOfflineMail() {
  if (FCanClose) return;
  // Counts announced mail records; each pass of SendNextMail consumes one of them.
  ++FMailWanted;
  SendNextMail();
}

void TfrmPing::SendNextMail() {
  // Stops while a send is under way; MailDone clears FMailBusy and resumes the loop. A record
  // popped while FEMail is empty is dropped.
  while (!FCanClose && FMail && !FMailBusy && FMailWanted > 0) {
    --FMailWanted;
    std::unique_ptr<TProbeJob> rec(static_cast<TProbeJob *>(FQueueDataMail.Pop()));
    if (!rec || FEMail.isEmpty()) continue;
    // FMailBusy takes SendOffline's result, so when that result is false the loop goes on to the
    // next request.
    FMailBusy = FMail->SendOffline(FEMail, rec->Server);
  }
}

void TfrmPing::MailDone(const QString &, bool ok, const QString &error) {
  // Cleared before the closing check, so the flag never stays set after a send ends.
  FMailBusy = false;
  if (FCanClose) return;
  SendNextMail();
  // Not from inside the mail client's signal: the box runs an event loop of its
  // own, in which the window (and with it the client) may close and go.
  if (!ok) QTimer::singleShot(0, this, [error] { TMsgTools::ShowError(error); });
}

void TfrmPing::actConnectExecute() {
  const QList<QTreeWidgetItem *> sel = lstSvr->selectedItems();
  // Needs a selected row and a handler; the handler gets the row's hidden key.
  if (sel.isEmpty() || !FOpenClientFormKey) return;
  FOpenClientFormKey(sel.first()->text(cxtrlstclmnKey));
}

void TfrmPing::actRefreshExecute() {
  // Runs an extra cycle at once, outside the schedule, and only while a row is selected.
  if (lstSvr->selectedItems().isEmpty() || FCanClose) return;
  TJobScheduler::Workers().Post([this] { ProbeAllJob(); }, this, true);
}

void TfrmPing::StopAll() {
  FStopPing = true;
  FCanClose = true;
  TJobScheduler::Workers().Clear(this);
  // Cuts a send under way: no alert leaves after closing began.
  FMail.reset();
}

void TfrmPing::closeEvent(QCloseEvent *e) {
  FStopPing = true;
  FCanClose = true;
  // Hidden before StopAll, which may wait for probe jobs that are running.
  hide();
  StopAll();
  e->accept();
}

TfrmPing *ShowServerMonitor(QWidget *owner, TQJson *items, const TQJson *settings) {
  auto *frm = new TfrmPing(owner);
  if (settings) frm->LoadSettings(*settings);
  frm->AddRows(items);
  if (owner) {
    // Centres on the owner's top-level window. For an area centred at (500,400) and a size of
    // 748x393, the top-left corner is (126,204).
    const QRect area = owner->window()->geometry();
    frm->move(area.center() - QPoint(frm->width() / 2, frm->height() / 2));
  }
  frm->show();
  return frm;
}
