// The main window's server tree: the nodes mirroring the document, their probes,
// the editing commands and drag and drop.
#include "ufrmMain.h"

#include "ufrmMainTeam.h"

#include "uAnsi.h"
#include "uConnRoute.h"
#include "uIcmpPing.h"
#include "uImageList.h"
#include "uMsgTools.h"
#include "uTextImport.h"
#include "uTreeRules.h"
#include "ufrmApply.h"
#include "ufrmCard.h"
#include "ufrmClient.h"
#include "ufrmEdit.h"
#include "ufrmGrp.h"
#include "ufrmImport.h"
#include "ufrmParam.h"
#include "ufrmPing.h"
#include "ufrmWeb.h"

#include <QCoreApplication>
#include <QAction>
#include <QDrag>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QHash>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QProgressDialog>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

namespace {
// The tree with our own drag and drop: the document moves with the nodes, so Qt's
// own move of items cannot be used.
class TSvrTree : public QTreeWidget {
public:
  TSvrTree(TfrmMain *owner, QWidget *parent) : QTreeWidget(parent), FOwner(owner) {}

protected:
  void startDrag(Qt::DropActions) override { FOwner->tvSvrStartDrag(); }
  void dragEnterEvent(QDragEnterEvent *e) override { FOwner->tvSvrDragOver(e); }
  void dragMoveEvent(QDragMoveEvent *e) override { FOwner->tvSvrDragOver(e); }
  void dropEvent(QDropEvent *e) override { FOwner->tvSvrDragDrop(e); }
  // Probe results keep changing the images of rows inside collapsed folders;
  // none of them can be seen, so none of them may repaint the tree. A node's
  // change comes with an invalid last column (the node keeps its own text), which
  // would otherwise repaint the whole tree for every row.
  void dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles) override {
    const bool oneRow = topLeft.isValid() && (!bottomRight.isValid() || (bottomRight.row() == topLeft.row() &&
                                                                         bottomRight.parent() == topLeft.parent()));
    if (!oneRow) return QTreeWidget::dataChanged(topLeft, bottomRight, roles);
    if (!RowShown(topLeft)) return;
    QTreeWidget::dataChanged(topLeft, topLeft, roles);
  }

private:
  bool RowShown(const QModelIndex &index) const {
    for (QModelIndex p = index.parent(); p.isValid(); p = p.parent())
      if (!isExpanded(p)) return false;
    return true;
  }

  TfrmMain *FOwner;
};

// A folder dropped under itself; the event loop shows it.
class EMoveError : public std::runtime_error {
public:
  EMoveError() : std::runtime_error(QCoreApplication::translate("TfrmMain", "不能将自己移动到自己的子结点下面.").toStdString()) {}
};

const char *const DRAG_MIME = "application/x-deskfleet-nodes";
constexpr int ROLE_ITEM = Qt::UserRole;
constexpr int ROLE_IMAGE = Qt::UserRole + 1;
const QString S_DATA = QStringLiteral("data");
const QString S_KEY = QStringLiteral("key");
const QString S_TITLE = QStringLiteral("title");
const QString S_DESCRIPTION = QStringLiteral("description");

bool IsUnder(const QTreeWidgetItem *node, const QTreeWidgetItem *ancestor) {
  for (const QTreeWidgetItem *p = node->parent(); p; p = p->parent())
    if (p == ancestor) return true;
  return false;
}

// A tree node that takes itself out of the window's item-to-node map when freed,
// however it goes (a deletion, a reload, the window's end). Its item, image and
// caption are plain members rather than the item's lists of values: a hundred
// thousand nodes are made at start, and the picture itself is one shared icon.
class TSvrNode : public QTreeWidgetItem {
public:
  static constexpr int KIND = QTreeWidgetItem::UserType + 1;
  explicit TSvrNode(QHash<const TQJson *, QTreeWidgetItem *> &nodes) : QTreeWidgetItem(KIND), FNodes(nodes) {}
  ~TSvrNode() override {
    const auto it = FNodes.constFind(FItem);
    if (it != FNodes.cend() && it.value() == this) FNodes.erase(it);
  }
  QVariant data(int column, int role) const override {
    if (column == 0) switch (role) {
      case Qt::DisplayRole:
      case Qt::EditRole: return FCaption;
      case Qt::DecorationRole: return FImage < 0 ? QVariant() : QVariant(TImageList::Icon(FImage));
      case ROLE_ITEM: return FItem ? QVariant::fromValue(reinterpret_cast<quintptr>(FItem)) : QVariant();
      case ROLE_IMAGE: return FImage < 0 ? QVariant() : QVariant(FImage);
      default: break;
      }
    return QTreeWidgetItem::data(column, role);
  }
  void setData(int column, int role, const QVariant &value) override {
    if (column == 0) switch (role) {
      case Qt::DisplayRole:
      case Qt::EditRole: return Changed(FCaption, value.toString());
      case ROLE_ITEM: FItem = reinterpret_cast<TQJson *>(value.value<quintptr>()); return;
      case ROLE_IMAGE: return Changed(FImage, value.isValid() ? value.toInt() : -1);
      case Qt::DecorationRole:
        // The icon always follows the image index (SetNodeImage sets both).
        return;
      default: break;
      }
    QTreeWidgetItem::setData(column, role, value);
  }

  TQJson *FItem = nullptr;
  int FImage = -1;

private:
  template <typename T> void Changed(T &field, const T &value) {
    if (field == value) return;
    field = value;
    emitDataChanged();
  }

  QHash<const TQJson *, QTreeWidgetItem *> &FNodes;
  QString FCaption;
};

// Progress of a command that adds many nodes. It shows only when the work lasts,
// window-modal: the window repaints, but no other command starts halfway.
class TProgress {
public:
  TProgress(QWidget *owner, const QString &label, qsizetype total) {
    if (total < 200) return;
    FDlg = std::make_unique<QProgressDialog>(label, QString(), 0, int(total), owner);
    FDlg->setObjectName(QStringLiteral("dlgProgress"));
    FDlg->setWindowModality(Qt::WindowModal);
    FDlg->setMinimumDuration(400);
    FDlg->setValue(0);
    FEvery = int(qMax<qsizetype>(1, total / 100));
  }
  void Step() {
    if (FDlg && ++FDone % FEvery == 0) FDlg->setValue(FDone);
  }

private:
  std::unique_ptr<QProgressDialog> FDlg;
  int FDone = 0;
  int FEvery = 1;
};

// The first node in the tree's order whose item has the key.
QTreeWidgetItem *ScanForKey(QTreeWidget *tree, const QString &key) {
  for (QTreeWidgetItemIterator it(tree); *it; ++it) {
    const TQJson *item = TfrmMain::NodeItem(*it);
    if (item && item->ValueByName(QStringLiteral("key"), QString()) == key) return *it;
  }
  return nullptr;
}

// The server nodes among node's children and grandchildren (all the levels the
// tree has) with their descriptions.
QHash<QTreeWidgetItem *, QString> ServerDescriptions(QTreeWidgetItem *node) {
  QList<QTreeWidgetItem *> nodes;
  for (int i = 0; i < node->childCount(); ++i) {
    nodes << node->child(i);
    for (int j = 0; j < node->child(i)->childCount(); ++j) nodes << node->child(i)->child(j);
  }
  QHash<QTreeWidgetItem *, QString> found;
  for (QTreeWidgetItem *n : nodes)
    if (const TQJson *item = TfrmMain::NodeItem(n); item && RecordType(*item) == rtServer)
      found.insert(n, item->ValueByName(S_DESCRIPTION, QString()));
  return found;
}

// The start-up walk. While a root's records are added, the root stands outside the
// tree: nodes added under a node of the tree are announced to the view one by one,
// under a detached root they are not, and the view takes the whole root in one step.
class TMainTreeSink : public TTreeSink {
public:
  explicit TMainTreeSink(TfrmMain &main) : F(main) {}
  void *AddTreeNode(void *parent, TQJson *item) override {
    QTreeWidgetItem *node = F.AddTreeNode(static_cast<QTreeWidgetItem *>(parent), item);
    if (!parent && node) {
      AttachRoot();
      FRootIndex = F.tvSvr->indexOfTopLevelItem(node);
      FRoot = F.tvSvr->takeTopLevelItem(FRootIndex);
    }
    return node;
  }
  void *FindNodeByKey(const QString &key) override {
    // A search of the tree must see every node.
    AttachRoot();
    return F.FindNodeByKey(key);
  }
  void BindNode(void *node, TQJson *item) override { F.MapNode(static_cast<QTreeWidgetItem *>(node), item); }
  void UpdateNodeCaption(void *node, TQJson *item) override {
    F.UpdateNodeCaption(static_cast<QTreeWidgetItem *>(node), item);
  }
  void EndRoot(void *) override { AttachRoot(); }

private:
  void AttachRoot() {
    if (!FRoot) return;
    F.tvSvr->insertTopLevelItem(FRootIndex, FRoot);
    FRoot = nullptr;
    // Expanding needs the view, which a detached root has not.
    if (QTreeWidgetItem *first = F.tvSvr->topLevelItem(0)) first->setExpanded(true);
  }

  TfrmMain &F;
  QTreeWidgetItem *FRoot = nullptr;
  int FRootIndex = 0;
};
} // namespace

void TfrmMain::CreateTree() {
  tvSvr = new TSvrTree(this, pnlLeft);
  tvSvr->setObjectName(QStringLiteral("tvSvr"));
  tvSvr->setHeaderHidden(true);
  tvSvr->setColumnCount(1);
  tvSvr->setSelectionMode(QAbstractItemView::ExtendedSelection);
  tvSvr->setAllColumnsShowFocus(true);
  tvSvr->setDragEnabled(true);
  tvSvr->setAcceptDrops(true);
  tvSvr->viewport()->setAcceptDrops(true);
  tvSvr->setDragDropMode(QAbstractItemView::DragDrop);
  tvSvr->setDropIndicatorShown(true);
  tvSvr->viewport()->installEventFilter(this);
  connect(tvSvr, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem *node) { tvSvrDblClick(node); });
  CreateTreeMenu();
  FTreeSink = std::make_unique<TMainTreeSink>(*this);
  connect(TPingThread::Notifier(), &TPingNotifier::ProbeResults, this, &TfrmMain::tvSvrProbeResults);
  connect(tvSvr, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem *node) { UpdateProbeWaits(node, false); });
  connect(tvSvr, &QTreeWidget::itemCollapsed, this, [this](QTreeWidgetItem *node) { UpdateProbeWaits(node, false); });
}

void TfrmMain::CreateTreeMenu() {
  pm1 = new QMenu(this);
  pm1->setObjectName(QStringLiteral("pm1"));
  auto item = [this](const char *name, QAction *act) {
    QAction *mni = pm1->addAction(act->text());
    mni->setObjectName(QLatin1String(name));
    mni->setEnabled(act->isEnabled());
    connect(act, &QAction::changed, mni, [mni, act] { mni->setEnabled(act->isEnabled()); });
    connect(mni, &QAction::triggered, act, &QAction::trigger);
    return mni;
  };
  mniConnect = item("mniConnect", actConnect);
  mniconnectfloatwindow1 = item("mniconnectfloatwindow1", actConnectFloat);
  mniEditConnection = item("mniEditConnection", actEditConnect);
  mniDeleteConnection = item("mniDeleteConnection", actDelConnect);
  mniEditIDCard = item("mniEditIDCard", actEditIDCard);
  mniDelIDCard = item("mniDelIDCard", actDelIDCard);
  mniEditFolder = item("mniEditFolder", actEditFolder);
  mniDelFolder = item("mniDelFolder", actDelFolder);
  mniApplyIDCard = item("mniApplyIDCard", actApplyIDCard);
  mniConnectAllClient = item("mniConnectAllClient", actConnectAll);
  mniBatchOpenSorted = item("mniBatchOpenSorted", actBatchOpenSorted);
  mniPing = item("mniPing", actPing);
  mniExportRdp = item("mniExportRdp", actExportRdp);
}

TQJson *TfrmMain::NodeItem(const QTreeWidgetItem *node) {
  if (node && node->type() == TSvrNode::KIND) return static_cast<const TSvrNode *>(node)->FItem;
  return node ? reinterpret_cast<TQJson *>(node->data(0, ROLE_ITEM).value<quintptr>()) : nullptr;
}

int TfrmMain::NodeImage(const QTreeWidgetItem *node) {
  if (node && node->type() == TSvrNode::KIND) return static_cast<const TSvrNode *>(node)->FImage;
  const QVariant v = node ? node->data(0, ROLE_IMAGE) : QVariant();
  return v.isValid() ? v.toInt() : -1;
}

void TfrmMain::SetNodeImage(QTreeWidgetItem *node, int image) {
  if (NodeImage(node) == image) return;
  node->setData(0, ROLE_IMAGE, image);
  if (node->type() != TSvrNode::KIND) node->setIcon(0, TImageList::Icon(image));
}

QTreeWidgetItem *TfrmMain::AddTreeNode(QTreeWidgetItem *parent, TQJson *item) {
  const int image = NodeImageIndex(*item);
  if (image < 0) return nullptr;
  const bool repaint = tvSvr->updatesEnabled();
  tvSvr->setUpdatesEnabled(false);
  auto *node = new TSvrNode(FNodes);
  node->setText(0, NodeCaptionText(*item));
  MapNode(node, item);
  FStore.IndexItem(item);
  SetNodeImage(node, image);
  if (parent)
    parent->addChild(node);
  else
    tvSvr->addTopLevelItem(node);
  const int type = RecordType(*item);
  if (type == rtFolder || type == rtConnectionsRoot) UpdateNodeCaption(node, item);
  if (type == rtServer) item->ForcePath(QStringLiteral("connected"))->SetAsBoolean(false);
  if (type == rtServer) {
    // Ten thousand probes made in one go would hold the window up at start:
    // during the load they start in batches once the tree is built.
    if (FLoad)
      FPendingProbes.push_back(node);
    else
      StartProbe(node);
  }
  tvSvr->setUpdatesEnabled(repaint);
  if (QTreeWidgetItem *first = tvSvr->topLevelItem(0); first && !first->isExpanded()) first->setExpanded(true);
  return node;
}

void TfrmMain::UpdateNodeCaption(QTreeWidgetItem *node, TQJson *item) {
  if (!node || !item) return;
  const int type = RecordType(*item);
  // Unchanged text is not set again: each setting is a change the view handles.
  if (type != rtFolder && type != rtConnectionsRoot) return;
  if (const QString caption = CountCaption(*item); node->text(0) != caption) node->setText(0, caption);
}

QTreeWidgetItem *TfrmMain::FindNodeByKey(const QString &key) const {
  QTreeWidgetItem *found = nullptr;
  for (const TQJson *item : FStore.ItemsByKey(key)) {
    QTreeWidgetItem *node = NodeOf(item);
    if (!node || node == found) continue;
    // Copies of one key: the first in the tree's order, as a walk would find it.
    if (found) return ScanForKey(tvSvr, key);
    found = node;
  }
  return found;
}

QTreeWidgetItem *TfrmMain::NodeOf(const TQJson *item) const {
  QTreeWidgetItem *node = FNodes.value(item);
  return node && NodeItem(node) == item ? node : nullptr;
}

void TfrmMain::BindNode(QTreeWidgetItem *node, TQJson *item) {
  if (node->type() == TSvrNode::KIND)
    static_cast<TSvrNode *>(node)->FItem = item;
  else
    node->setData(0, ROLE_ITEM, QVariant::fromValue(reinterpret_cast<quintptr>(item)));
}

void TfrmMain::MapNode(QTreeWidgetItem *node, TQJson *item) {
  const TQJson *old = NodeItem(node);
  if (old && FNodes.value(old) == node) FNodes.remove(old);
  BindNode(node, item);
  FNodes.insert(item, node);
}

void TfrmMain::UpdateRootCaption() {
  TQJson *conns = FQJson() ? FQJson()->ItemByName(NAME_CONNECTIONS) : nullptr;
  if (!conns) return;
  UpdateNodeCaption(FindNodeByKey(conns->ValueByName(S_KEY, KEY_CONNECTIONS_ROOT)), conns);
}

void TfrmMain::UpdateActions(int type) {
  struct TRow {
    int Type;
    bool NewFolder, NewConnect, NewIDCard;
    std::initializer_list<QAction *> Visible;
  };
  const TRow rows[] = {
      {rtIDCard, false, false, true, {mniEditIDCard, mniDelIDCard}},
      {rtServer, false, true, false, {mniConnect, mniconnectfloatwindow1, mniEditConnection, mniDeleteConnection, mniExportRdp}},
      {rtFolder,
       false,
       true,
       false,
       {mniEditFolder, mniDelFolder, mniApplyIDCard, mniConnectAllClient, mniBatchOpenSorted, mniPing}},
      {rtConnectionsRoot, true, true, false, {mniApplyIDCard, mniPing}},
      {rtIDCardRoot, false, false, true, {}},
  };
  for (const TRow &row : rows) {
    if (row.Type != type) continue;
    actNewFolder->setEnabled(row.NewFolder);
    actNewConnect->setEnabled(row.NewConnect);
    actNewIDCard->setEnabled(row.NewIDCard);
    for (QAction *mni : pm1->actions())
      mni->setVisible(std::find(row.Visible.begin(), row.Visible.end(), mni) != row.Visible.end());
    return;
  }
}

void TfrmMain::tvSvrMouseDown(QMouseEvent *event) {
  QTreeWidgetItem *node = tvSvr->itemAt(event->position().toPoint());
  if (event->button() == Qt::RightButton) {
    if (!node) return;
    // Inside the selection the click keeps it: the menu's connect commands act on
    // all of it.
    if (node->isSelected())
      tvSvr->setCurrentItem(node, 0, QItemSelectionModel::NoUpdate);
    else
      tvSvr->setCurrentItem(node);
    if (TQJson *item = NodeItem(node)) UpdateActions(RecordType(*item));
    if (FTeam) FTeam->UpdateActions(node);
    event->accept();
    pm1->popup(tvSvr->viewport()->mapToGlobal(event->position().toPoint()));
    return;
  }
  event->ignore();
  if (event->button() != Qt::LeftButton) return;
  if (node) {
    if (TQJson *item = NodeItem(node)) UpdateActions(RecordType(*item));
    if (FTeam) FTeam->UpdateActions(node);
    FLastNode = nullptr;
  }
  if (event->modifiers() & Qt::ControlModifier) FLastNode = node;
}

bool TfrmMain::tvSvrHint(QHelpEvent *event) {
  QTreeWidgetItem *node = tvSvr->itemAt(event->pos());
  if (!node) {
    QToolTip::hideText();
    return true;
  }
  const TQJson *item = NodeItem(node);
  if (item && RecordType(*item) == rtServer) FTreeHint = item->ValueByName(QStringLiteral("description"), QString());
  if (FTreeHint.isEmpty())
    QToolTip::hideText();
  else
    QToolTip::showText(event->globalPos(), FTreeHint, tvSvr->viewport());
  return true;
}

void TfrmMain::tvSvrDblClick(QTreeWidgetItem *node) {
  const TQJson *item = NodeItem(node);
  if (!item) return;
  if (RecordType(*item) == rtIDCard)
    actEditIDCardExecute();
  else if (RecordType(*item) == rtServer)
    actConnect->trigger();
}

QTreeWidgetItem *TfrmMain::SelectedNode(std::initializer_list<int> types) const {
  const QList<QTreeWidgetItem *> sel = tvSvr->selectedItems();
  // Within a selection of several, the node last clicked is the one meant.
  QTreeWidgetItem *node = tvSvr->currentItem();
  if (!node || !node->isSelected()) node = sel.isEmpty() ? nullptr : sel.first();
  const TQJson *item = NodeItem(node);
  if (!item) return nullptr;
  // A selection moved with the keyboard may be of another kind than the command's.
  return std::find(types.begin(), types.end(), RecordType(*item)) != types.end() ? node : nullptr;
}

void TfrmMain::ForgetNode(QTreeWidgetItem *node) {
  for (QTreeWidgetItem *n = FLastNode; n; n = n->parent())
    if (n == node) FLastNode = nullptr;
  if (FDrgItem)
    FDrgItem->FNodeList.removeIf([node](QTreeWidgetItem *n) {
      for (; n; n = n->parent())
        if (n == node) return true;
      return false;
    });
}

void TfrmMain::StartProbe(QTreeWidgetItem *node) { StartProbe(node, RowShown(node), false); }

void TfrmMain::StartProbe(QTreeWidgetItem *node, bool shown, bool asciiKept) {
  TQJson *item = NodeItem(node);
  if (!item || item->FPingThd) return;
  // The probe keeps the node: moves keep the node object, deletions end the probe first.
  auto *probe = new TPingThread(true);
  probe->SetListItem(node);
  SetProbeHost(probe, *item, asciiKept);
  probe->SetPassWait(shown ? PING_PASS_WAIT_MS : PING_IDLE_WAIT_MS);
  item->FPingThd = probe;
  probe->Resume();
  // The first probe started the engine, which found out then whether this system lets
  // it ping. Without ICMP every probe connects to the RDP port instead: the user is
  // told once per run (the monitor window asks for the same notice), after the window
  // has shown so that the box does not hold up its opening.
  if (!FProbeNoticeAsked) {
    FProbeNoticeAsked = true;
    AfterFirstExpose(this, [] {
      const QString notice = TPing::TakeProbeNotice();
      if (!notice.isEmpty()) TMsgTools::ShowINfo(notice);
    });
  }
}

void TfrmMain::QueueProbeStart() {
  if (FProbeStartQueued || PendingProbes() == 0) return;
  FProbeStartQueued = true;
  QTimer::singleShot(0, this, &TfrmMain::StartPendingProbes);
}

void TfrmMain::StartPendingProbes() {
  FProbeStartQueued = false;
  // A few milliseconds per turn of the event loop, whatever a probe costs: the
  // window answers the user while a hundred thousand probes start.
  constexpr qint64 SLICE_NS = 4'000'000;
  QElapsedTimer clock;
  clock.start();
  const bool asciiKept = AsciiKept();
  // The nodes come in tree order: whether a row can be seen is worked out once per parent.
  const QTreeWidgetItem *parent = nullptr;
  bool shown = false;
  while (FPendingNext < FPendingProbes.size()) {
    QTreeWidgetItem *node = FPendingProbes[FPendingNext++];
    if (node->parent() != parent || FPendingNext == 1) {
      parent = node->parent();
      shown = RowShown(node);
    }
    StartProbe(node, shown, asciiKept);
    if (FPendingNext % 64 == 0 && clock.nsecsElapsed() > SLICE_NS) break;
  }
  if (PendingProbes() > 0) {
    QueueProbeStart();
    return;
  }
  std::vector<QTreeWidgetItem *>().swap(FPendingProbes);
  FPendingNext = 0;
}

void TfrmMain::StopProbes(QTreeWidgetItem *node) {
  if (PendingProbes() > 0)
    FPendingProbes.erase(std::remove_if(FPendingProbes.begin() + qsizetype(FPendingNext), FPendingProbes.end(),
                                        [node](QTreeWidgetItem *n) { return n == node || IsUnder(n, node); }),
                         FPendingProbes.end());
  for (QTreeWidgetItemIterator it(node); *it && (*it == node || IsUnder(*it, node)); ++it) {
    TQJson *item = NodeItem(*it);
    if (!item || !item->FPingThd) continue;
    // Told to stop, not waited for: the probe frees itself.
    item->FPingThd->Terminate();
    item->FPingThd = nullptr;
  }
}

void TfrmMain::UpdateProbeWaits(QTreeWidgetItem *node, bool all) {
  // Levels are few (root, folder, server): plain recursion.
  const std::function<void(QTreeWidgetItem *, bool)> walk = [&walk, all](QTreeWidgetItem *n, bool shown) {
    if (TQJson *item = NodeItem(n); item && item->FPingThd)
      item->FPingThd->SetPassWait(shown ? PING_PASS_WAIT_MS : PING_IDLE_WAIT_MS);
    const bool inner = shown && n->isExpanded();
    for (int i = 0; i < n->childCount(); ++i) {
      QTreeWidgetItem *child = n->child(i);
      if (all || child->childCount() == 0 || child->isExpanded()) walk(child, inner);
    }
  };
  walk(node, RowShown(node));
}

bool TfrmMain::RowShown(const QTreeWidgetItem *node) {
  for (const QTreeWidgetItem *p = node->parent(); p; p = p->parent())
    if (!p->isExpanded()) return false;
  return true;
}

bool TfrmMain::AsciiKept() {
  static const QString probe = QStringLiteral("azAZ09.-_");
  return ToAnsi(probe) == probe.toLatin1();
}

void TfrmMain::SetProbeHost(TPingThread *probe, const TQJson &item, bool asciiKept) {
  static const QString S_PORT = QStringLiteral("port");
  static const QString S_SERVER = QStringLiteral("server");
  int64_t port = 0;
  if (const TQJson *p = item.ItemByName(S_PORT); p && !p->TryAsInt64(port)) port = 0;
  QString host;
  if (const TQJson *s = item.ItemByName(S_SERVER); s && !s->TryAsString(host)) host.clear();
  host = std::move(host).trimmed();
  // Addresses and host names are ASCII nearly always; where the code page keeps
  // ASCII as it is, they need no converter.
  bool ascii = asciiKept;
  for (qsizetype i = 0; ascii && i < host.size(); ++i) ascii = host.at(i).unicode() < 0x80;
  probe->SetHost(ascii ? host.toLatin1() : ToAnsi(host), quint16(port > 0 && port < 65536 ? port : 3389));
}

void TfrmMain::tvSvrProbeResults(const TProbeResults &batch) {
  for (const TProbeResult &r : batch) {
    auto *node = static_cast<QTreeWidgetItem *>(r.Probe->ListItem());
    const TQJson *item = NodeItem(node);
    if (item && RecordType(*item) == rtServer) SetNodeImage(node, RouteProbeImage(ProbeImageIndex(r.iRet), *item));
  }
}

void TfrmMain::DeleteNodeAndItem(QTreeWidgetItem *node) {
  TQJson *item = NodeItem(node);
  if (FTeam) FTeam->Deleting(node);
  StopProbes(node);
  ForgetNode(node);
  delete node;
  FStore.ForgetItem(item);
  if (item && item->Parent()) item->Parent()->Delete(item->ItemIndex());
}

void TfrmMain::ClearTree() {
  for (int i = 0; i < tvSvr->topLevelItemCount(); ++i) StopProbes(tvSvr->topLevelItem(i));
  FLastNode = nullptr;
  if (FDrgItem) FDrgItem->FNodeList.clear();
  tvSvr->clear();
}

void TfrmMain::AddMissingNodes() {
  TQJson *doc = FQJson();
  if (!doc) return;
  const bool repaint = tvSvr->updatesEnabled();
  tvSvr->setUpdatesEnabled(false);
  for (const QString &rootName : {NAME_IDCARDS, NAME_CONNECTIONS}) {
    TQJson *root = doc->ItemByName(rootName);
    QTreeWidgetItem *rootNode = NodeOf(root);
    TQJson *records = root ? root->ItemByName(S_DATA) : nullptr;
    if (!rootNode || !records) continue;
    TProgress progress(this, tr("正在显示导入的服务器..."), records->Count());
    for (TQJson *record : records->Children()) {
      progress.Step();
      QTreeWidgetItem *node = NodeOf(record);
      if (!node) node = AddTreeNode(rootNode, record);
      const TQJson *inner = node ? record->ItemByName(S_DATA) : nullptr;
      if (!inner) continue;
      for (TQJson *child : inner->Children())
        if (!NodeOf(child)) AddTreeNode(node, child);
      UpdateNodeCaption(node, record);
    }
    UpdateNodeCaption(rootNode, root);
  }
  tvSvr->setUpdatesEnabled(repaint);
}

// ---------------------------------------------------------------- editing commands

void TfrmMain::actNewFolderExecute() {
  if (!CanChangeDoc()) return;
  if (FTeam && FTeam->NewFolder()) return;
  TQJson *doc = FQJson();
  QString name;
  // The connection settings the dialog gives follow the folder's own members.
  TQJson route;
  if (!EditFolderName(this, name, emNew, &route)) return;
  auto *item = new TQJson;
  item->Add(S_KEY, NewKey());
  item->Add(QStringLiteral("type"), int(rtFolder));
  item->Add(S_TITLE, name);
  item->AddArray(S_DATA);
  for (TQJson *member : route.Children()) item->AddItem(member->Copy());
  QTreeWidgetItem *rootNode = FindNodeByKey(KEY_CONNECTIONS_ROOT);
  TQJson *conns = doc->ForcePath(NAME_CONNECTIONS);
  DataArray(conns)->AddItem(item);
  AddTreeNode(rootNode, item);
  UpdateNodeCaption(rootNode, NodeItem(rootNode));
  SaveData(doc, false);
}

void TfrmMain::actNewConnectExecute() {
  if (!CanChangeDoc()) return;
  QTreeWidgetItem *parent = SelectedNode({rtServer, rtFolder, rtConnectionsRoot});
  if (!parent) return;
  if (RecordType(*NodeItem(parent)) == rtServer) parent = parent->parent();
  TQJson *parentItem = NodeItem(parent);
  if (!parentItem) return;
  std::unique_ptr<TQJson> item(new TQJson);
  item->Add(QStringLiteral("type"), int(rtServer));
  item->Add(S_KEY, NewKey());
  if (!EditConnection(this, item.get(), QString(), parentItem)) return;
  TQJson *added = DataArray(parentItem)->AddItem(item.release());
  AddTreeNode(parent, added);
  UpdateNodeCaption(parent, parentItem);
  UpdateRootCaption();
  SaveData(FQJson(), false);
}

void TfrmMain::actNewIDCardExecute() {
  if (!CanChangeDoc()) return;
  if (FTeam && FTeam->NewIDCard()) return;
  QTreeWidgetItem *root = tvSvr->topLevelItem(0);
  TQJson *rootItem = NodeItem(root);
  if (!rootItem || RecordType(*rootItem) != rtIDCardRoot) return;
  std::unique_ptr<TQJson> item(new TQJson);
  item->Add(QStringLiteral("type"), int(rtIDCard));
  item->Add(S_KEY, NewKey());
  if (!EditIDCard(this, item.get(), emNew)) return;
  AddTreeNode(root, DataArray(rootItem)->AddItem(item.release()));
  SaveData(FQJson(), false);
}

void TfrmMain::actEditConnectExecute() {
  if (!CanChangeDoc()) return;
  QTreeWidgetItem *node = SelectedNode({rtServer});
  if (!node) return;
  TQJson *item = NodeItem(node);
  TPingThread *probe = item->FPingThd;
  if (probe) probe->Pause();
  const bool ok = EditConnection(this, item, item->ValueByName(QStringLiteral("server"), QString()));
  if (probe) {
    // The address or port may have changed; the probe reads no document.
    SetProbeHost(probe, *item);
    probe->Resume();
  }
  if (!ok) return;
  node->setText(0, EditedCaption(*item));
  BindNode(node, item);
  SaveData(FQJson(), false);
}

void TfrmMain::actEditFolderExecute() {
  if (!CanChangeDoc()) return;
  QTreeWidgetItem *node = SelectedNode({rtFolder});
  if (!node) return;
  TQJson *item = NodeItem(node);
  QString name = item->ValueByName(S_TITLE, QString());
  if (!EditFolderName(this, name, emEdit, item)) return;
  item->ForcePath(S_TITLE)->SetAsString(name);
  node->setText(0, EditedCaption(*item));
  SaveData(FQJson(), false);
}

void TfrmMain::actEditIDCardExecute() {
  if (!CanChangeDoc()) return;
  QTreeWidgetItem *node = SelectedNode({rtIDCard});
  if (!node) return;
  TQJson *item = NodeItem(node);
  if (!EditIDCard(this, item, emEdit)) return;
  BindNode(node, item);
  node->setText(0, EditedCaption(*item));
  SaveData(FQJson(), false);
}

void TfrmMain::actDelConnectExecute() {
  if (!CanChangeDoc()) return;
  QTreeWidgetItem *node = SelectedNode({rtServer});
  if (!node) return;
  if (TMsgTools::MessageDlg(tr("确定删除?"), QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No) !=
      QMessageBox::Yes)
    return;
  TQJson *item = NodeItem(node);
  TQJson *owner = item->Parent() ? item->Parent()->Parent() : nullptr;
  QTreeWidgetItem *parentNode = node->parent();
  DeleteNodeAndItem(node);
  SaveData(FQJson(), false);
  UpdateNodeCaption(parentNode, owner);
  UpdateRootCaption();
}

void TfrmMain::actDelFolderExecute() {
  if (!CanChangeDoc()) return;
  QTreeWidgetItem *node = SelectedNode({rtFolder});
  if (!node) return;
  if (node->childCount() > 0) {
    TMsgTools::MessageDlg(tr("无法删除，请先删除服务器"), QMessageBox::Critical, QMessageBox::Yes);
    return;
  }
  if (TMsgTools::MessageDlg(tr("亲，您要删除组?"), QMessageBox::Warning,
                            QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
    return;
  DeleteNodeAndItem(node);
  SaveData(FQJson(), false);
  UpdateRootCaption();
}

void TfrmMain::actDelIDCardExecute() {
  if (!CanChangeDoc()) return;
  QTreeWidgetItem *node = SelectedNode({rtIDCard});
  if (!node) return;
  if (TMsgTools::MessageDlg(tr("亲，id卡很方便的哦，可以一个用户名和密码应用到好多好多服务器，确定删除?"),
                            QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
    return;
  DeleteNodeAndItem(node);
  SaveData(FQJson(), false);
}

void TfrmMain::actApplyIDCardExecute() {
  if (!CanChangeDoc()) return;
  QTreeWidgetItem *node = SelectedNode({rtFolder, rtConnectionsRoot});
  if (!node || !FQJson()) return;
  const QHash<QTreeWidgetItem *, QString> before = ServerDescriptions(node);
  if (!ApplyIDCard(this, FQJson()->ForcePath(NAME_IDCARDS), NodeItem(node))) return;
  SaveData(FQJson(), false);
  // A caption that shows a description the card replaced would read as a failed apply.
  for (auto it = before.begin(); it != before.end(); ++it)
    if (const TQJson *item = NodeItem(it.key()); item && item->ValueByName(S_DESCRIPTION, QString()) != it.value())
      it.key()->setText(0, NodeCaptionText(*item));
}

void TfrmMain::actSettingExecute() {
  if (!CanChangeDoc()) return;
  EditTeamSettings();
}

void TfrmMain::actBulkImportExecute() {
  if (!CanChangeDoc()) return;
  TQJson *folder = EnsureImportFolder(FStore);
  QTreeWidgetItem *rootNode = FindNodeByKey(KEY_CONNECTIONS_ROOT);
  if (!folder || !rootNode) return;
  int appended = 0;
  const bool changed = ImportServerText(this, folder, &appended);
  // Rows before a failing line stay in the folder: they are saved and shown too.
  if (!changed && appended == 0) return;
  QTreeWidgetItem *folderNode = NodeOf(folder);
  if (!folderNode) folderNode = AddTreeNode(rootNode, folder);
  if (folderNode) {
    const bool repaint = tvSvr->updatesEnabled();
    tvSvr->setUpdatesEnabled(false);
    const std::vector<TQJson *> &servers = DataArray(folder)->Children();
    TProgress progress(this, tr("正在添加服务器..."), qsizetype(servers.size()));
    for (TQJson *server : servers) {
      progress.Step();
      if (!NodeOf(server)) AddTreeNode(folderNode, server);
    }
    tvSvr->setUpdatesEnabled(repaint);
    UpdateNodeCaption(folderNode, folder);
    UpdateRootCaption();
  }
  // One save for the whole command, once the nodes have reset "connected".
  SaveData(FQJson(), true);
}

void TfrmMain::actPingExecute() {
  QTreeWidgetItem *node = SelectedNode({rtFolder, rtConnectionsRoot});
  if (!node || !FQJson()) return;
  TfrmPing *frm = ShowServerMonitor(this, DataArray(NodeItem(node)), FQJson()->ForcePath(NAME_PUBLICPARAM));
  frm->FOpenClientFormKey = [this](const QString &key) { OpenClientFormKey(key); };
}

void TfrmMain::actSearchExecute() {
  const QString text = edtFilter->text().trimmed();
  if (text.isEmpty()) return;
  for (QTreeWidgetItemIterator it(tvSvr); *it; ++it) {
    const TQJson *item = NodeItem(*it);
    if (!item || !item->ValueByName(S_TITLE, QString()).contains(text)) continue;
    tvSvr->clearSelection();
    tvSvr->setCurrentItem(*it);
    (*it)->setSelected(true);
    if (RecordType(*item) == rtServer) ConnectNode(*it);
    return;
  }
}

// ---------------------------------------------------------------- drag and drop

void TfrmMain::tvSvrStartDrag() {
  if (FDrgItem) FDrgItem->FNodeList.clear();
  for (QTreeWidgetItem *node : tvSvr->selectedItems()) {
    const TQJson *item = NodeItem(node);
    const int type = item ? RecordType(*item) : 0;
    if (type != rtServer && type != rtFolder) continue;
    if (!FDrgItem) FDrgItem = std::make_unique<TDragItem>();
    FDrgItem->FNodeList.append(node);
  }
  if (FDrgItem && FLastNode) {
    const TQJson *item = NodeItem(FLastNode);
    const int type = item ? RecordType(*item) : 0;
    if (type == rtServer || type == rtFolder) FDrgItem->FNodeList.append(FLastNode);
  }
  auto *mime = new QMimeData;
  // Without a drag object the platform's plain one goes: every target refuses it.
  if (FDrgItem)
    mime->setData(QLatin1String(DRAG_MIME), QByteArray());
  else
    mime->setText(QString());
  auto *drag = new QDrag(tvSvr);
  drag->setMimeData(mime);
  drag->exec(Qt::MoveAction);
}

TDropCase TfrmMain::DropCase(const QTreeWidgetItem *target, const QTreeWidgetItem *node) const {
  const QTreeWidgetItem *root = FindNodeByKey(KEY_CONNECTIONS_ROOT);
  const TQJson *targetItem = NodeItem(target);
  const TQJson *item = NodeItem(node);
  TDropCase c;
  c.TargetIsRoot = target == root;
  c.TargetUnderRoot = root && target->parent() == root;
  c.TargetType = targetItem ? RecordType(*targetItem) : 0;
  c.NodeUnderRoot = root && node->parent() == root;
  c.NodeType = item ? RecordType(*item) : 0;
  return c;
}

bool TfrmMain::CanDropOn(QTreeWidgetItem *target) const {
  if (!FDrgItem || !target || !NodeItem(target)) return false;
  const QTreeWidgetItem *cardRoot = FindNodeByKey(KEY_IDCARD_ROOT);
  if (target == cardRoot || (target->parent() && target->parent() == cardRoot)) return false;
  if (FDrgItem->FNodeList.contains(target)) return false;
  if (FTeam && FTeam->HandlesDrop(target, FDrgItem->FNodeList)) return FTeam->CanDropOn(target, FDrgItem->FNodeList);
  for (const QTreeWidgetItem *node : FDrgItem->FNodeList)
    if (DropPlace(DropCase(target, node)) == TDropPlace::Refused) return false;
  return true;
}

void TfrmMain::tvSvrDragOver(QDragMoveEvent *event) {
  QTreeWidgetItem *target = tvSvr->itemAt(event->position().toPoint());
  const bool ours = FDrgItem && event->mimeData()->hasFormat(QLatin1String(DRAG_MIME));
  // A refused enter cuts the tree off from the rest of the drag, and a drag starts
  // over its own nodes: our own drag is always let in, and each move decides.
  if (ours && (event->type() == QEvent::DragEnter || CanDropOn(target))) {
    event->setDropAction(Qt::MoveAction);
    event->accept();
  } else {
    event->ignore();
  }
}

void TfrmMain::tvSvrDragDrop(QDropEvent *event) {
  QTreeWidgetItem *target = tvSvr->itemAt(event->position().toPoint());
  if (!target || !FDrgItem || !event->mimeData()->hasFormat(QLatin1String(DRAG_MIME)) || !CanDropOn(target)) {
    event->ignore();
    return;
  }
  if (FTeam && FTeam->HandlesDrop(target, FDrgItem->FNodeList)) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
    const QList<QTreeWidgetItem *> nodes = std::exchange(FDrgItem->FNodeList, {});
    FTeam->Drop(target, nodes);
    return;
  }
  if (!CanChangeDoc()) {
    event->ignore();
    return;
  }
  event->setDropAction(Qt::MoveAction);
  event->accept();
  QList<QTreeWidgetItem *> &list = FDrgItem->FNodeList;
  try {
    while (!list.isEmpty()) {
      QTreeWidgetItem *node = list.takeLast();
      if (node != target) MoveNode(target, node);
    }
  } catch (...) {
    // The moves made before the refused one stay: they are saved.
    SaveData(FQJson(), false);
    throw;
  }
  SaveData(FQJson(), false);
}

void TfrmMain::MoveNode(QTreeWidgetItem *target, QTreeWidgetItem *node) {
  QTreeWidgetItem *root = FindNodeByKey(KEY_CONNECTIONS_ROOT);
  QTreeWidgetItem *parent = node->parent();
  TQJson *item = NodeItem(node);
  if (!item || !parent || !root) return;
  const bool repaint = tvSvr->updatesEnabled();
  tvSvr->setUpdatesEnabled(false);
  try {
    if (DropPlace(DropCase(target, node)) == TDropPlace::Inside) {
      // The document moves first: it refuses a move under the item itself before
      // anything has changed.
      item->MoveTo(DataArray(NodeItem(target)), -1);
      parent->removeChild(node);
      target->addChild(node);
      UpdateNodeCaption(target, NodeItem(target));
    } else {
      QTreeWidgetItem *newParent = target->parent();
      TQJson *targetItem = NodeItem(target);
      TQJson *array = targetItem->Parent();
      for (const TQJson *p = array; p; p = p->Parent())
        if (p == item) throw EJsonError("cannot move an item under itself");
      item->Detach();
      array->Insert(targetItem->ItemIndex(), item);
      parent->removeChild(node);
      newParent->insertChild(newParent->indexOfChild(target), node);
      UpdateNodeCaption(newParent, NodeItem(newParent));
    }
    UpdateNodeCaption(parent, NodeItem(parent));
    // A folder put back into the tree comes back collapsed, and the new place may be hidden.
    UpdateProbeWaits(node, true);
  } catch (const EJsonError &) {
    tvSvr->setUpdatesEnabled(repaint);
    throw EMoveError();
  }
  tvSvr->setUpdatesEnabled(repaint);
}
