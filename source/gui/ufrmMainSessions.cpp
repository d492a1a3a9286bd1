// The main window's open sessions: the connect commands, the list of session
// windows, their tabs and tiling.
#include "ufrmMain.h"

#include "uMsgTools.h"
#include "uRdpConst.h"
#include "uRdpRules.h"
#include "ufrmClient.h"

#include <QTreeWidget>
#include <QVBoxLayout>

namespace {
const QString S_TITLE = QStringLiteral("title");
} // namespace

// The node's server when a session may open for it: a server with an address
// and no session yet. A server without a login name or password opens all the
// same: the session asks for them.
TQJson *TfrmMain::ConnectableItem(QTreeWidgetItem *node) const {
  if (!node || !node->parent()) return nullptr;
  TQJson *item = NodeItem(node);
  if (!item || RecordType(*item) != rtServer) return nullptr;
  if (item->ValueByName(QStringLiteral("server"), QString()).trimmed().isEmpty()) {
    TMsgTools::ShowINfo(tr("服务器空,请添加"));
    return nullptr;
  }
  return item->BoolByName(QStringLiteral("connected"), false) ? nullptr : item;
}

void TfrmMain::ConnectNode(QTreeWidgetItem *node) {
  TQJson *item = ConnectableItem(node);
  if (!item) return;
  if (item->BoolByName(QStringLiteral("fullscreen"), false)) {
    ConnectNodeFloat(node);
    return;
  }
  QString caption = item->ValueByName(S_TITLE, QString()).trimmed();
  if (caption.isEmpty()) caption = item->ValueByName(QStringLiteral("server"), QString()).trimmed();
  auto *page = new QWidget;
  page->setObjectName(QStringLiteral("tsClient"));
  (new QVBoxLayout(page))->setContentsMargins(0, 0, 0, 0);
  pgcntrl1->setCurrentIndex(pgcntrl1->addTab(page, caption));
  item->ForcePath(QStringLiteral("connected"))->SetAsBoolean(true);
  if (TfrmClient *frm = ShowClientForm(this, &FStore, page, item, FQJson()->ForcePath(NAME_PUBLICPARAM)))
    AddOpenClnt(frm);
  pgcntrl1->setCurrentWidget(page);
}

void TfrmMain::ConnectNodeFloat(QTreeWidgetItem *node) {
  TQJson *item = ConnectableItem(node);
  if (!item) return;
  item->ForcePath(QStringLiteral("connected"))->SetAsBoolean(true);
  if (TfrmClient *frm = ShowClientForm(this, &FStore, nullptr, item, FQJson()->ForcePath(NAME_PUBLICPARAM)))
    AddOpenClnt(frm);
}

void TfrmMain::OpenClientFormKey(const QString &pvKey) {
  QTreeWidgetItem *node = FindNodeByKey(pvKey);
  const TQJson *item = NodeItem(node);
  if (item && RecordType(*item) == rtServer) ConnectNodeFloat(node);
}

void TfrmMain::AddOpenClnt(TfrmClient *aFrmClnt) {
  FOpenClients.append(aFrmClnt);
  connect(aFrmClnt, &TfrmClient::Closed, this, &TfrmMain::RemoveOpenClnt);
  connect(aFrmClnt, &TfrmClient::ItemChanged, this, [this] { SaveData(FQJson(), false); });
  if (QTreeWidgetItem *node = FindNodeByKey(aFrmClnt->Key())) SetNodeImage(node, imgOpenSession);
}

void TfrmMain::RemoveOpenClnt(TfrmClient *aFrmClnt) {
  if (QTreeWidgetItem *node = FindNodeByKey(aFrmClnt->Key())) SetNodeImage(node, imgServerDown);
  QWidget *page = aFrmClnt->Sheet();
  const int index = page ? pgcntrl1->indexOf(page) : -1;
  FOpenClients.removeAll(aFrmClnt);
  if (index >= 0 && !FAutoClose) {
    pgcntrl1->removeTab(index);
    // The session may be closing itself from inside its control's event: the page
    // and the window go once that event has been handled.
    page->deleteLater();
  }
  FAutoClose = false;
}

void TfrmMain::pgcntrl1CanCloseEx(QObject *, int ATabIndex, bool &ACanClose) {
  ACanClose = true;
  QWidget *page = pgcntrl1->widget(ATabIndex);
  if (!page) return;
  if (TfrmClient *frm = ClientFormOf(page)) {
    FAutoClose = true;
    frm->CloseForm();
    // A window that had closed already leaves the flag set.
    FAutoClose = false;
    return;
  }
  // Any other page decides itself; a web page's tab page closes its page.
  ACanClose = page->close();
}

void TfrmMain::actConnectExecute() {
  for (QTreeWidgetItem *node : tvSvr->selectedItems()) ConnectNode(node);
}

void TfrmMain::actConnectFloatExecute() {
  for (QTreeWidgetItem *node : tvSvr->selectedItems()) ConnectNodeFloat(node);
}

void TfrmMain::ConnectFolder(bool floating) {
  const QList<QTreeWidgetItem *> sel = tvSvr->selectedItems();
  if (sel.isEmpty()) return;
  QList<QTreeWidgetItem *> children;
  for (int i = 0; i < sel.first()->childCount(); ++i) children << sel.first()->child(i);
  const QList<QWidget *> before = FOpenClients;
  for (QTreeWidgetItem *node : children) floating ? ConnectNodeFloat(node) : ConnectNode(node);
  // A box for an empty address runs the event loop, in which a session opened
  // before it may already have ended and left the list: the new ones are those
  // that were not there before, wherever they stand.
  QList<QWidget *> opened;
  for (QWidget *w : FOpenClients)
    if (!before.contains(w)) opened << w;
  TSessionBatch::Gather(this, opened);
}

void TfrmMain::actConnectAllExecute() { ConnectFolder(false); }

void TfrmMain::actBatchOpenSortedExecute() { ConnectFolder(true); }

void TfrmMain::actTileExecute() {
  QList<QWidget *> floating;
  for (QWidget *w : FOpenClients)
    if (w->isWindow()) floating << w;
  // The main window's outer position plus the tab area's place inside it.
  const QRect area(pos() + pgcntrl1->mapTo(this, QPoint(0, 0)), pgcntrl1->size());
  const QList<QRect> cells = TileRects(int(floating.size()), area);
  for (int k = 0; k < cells.size(); ++k) {
    QWidget *w = floating[k];
    const QSize frame = w->frameGeometry().size() - w->size();
    w->move(cells[k].topLeft());
    w->resize(cells[k].size() - frame);
    // Above the main window, in the tiling order: the last one ends on top.
    w->raise();
  }
  if (!cells.isEmpty()) floating[cells.size() - 1]->activateWindow();
}
