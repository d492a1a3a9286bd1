#include "ufrmMainTeam.h"

#include "uAtomicFile.h"
#include "uEncrypt.h"
#include "uIcmpPing.h"
#include "uImageList.h"
#include "uMsgTools.h"
#include "uQJson.h"
#include "uRdpConst.h"
#include "uTeamKey.h"
#include "uTeamKeyring.h"
#include "uTeamSettings.h"
#include "uTreeRules.h"
#include "ufrmCard.h"
#include "ufrmConflict.h"
#include "ufrmGrp.h"
#include "ufrmMain.h"
#include "ufrmParam.h"

#include <QCoreApplication>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>

namespace {
const QString S_KEY = QStringLiteral("key");
const QString S_TYPE = QStringLiteral("type");
const QString S_TITLE = QStringLiteral("title");
const QString S_DATA = QStringLiteral("data");
const QString S_PASSWORD = QStringLiteral("password");
const char *const TEAM_TITLE = QT_TRANSLATE_NOOP("TMainTeam", "团队");
// The reasons of the team layer that are ours to word; the others are the server's
// or the system's own and pass as they are.
[[maybe_unused]] const char *const TEAM_REASONS[] = {
    QT_TRANSLATE_NOOP("TMainTeam", "只读"),
    QT_TRANSLATE_NOOP("TMainTeam", "地址已更改，共享密码需重新输入"),
    QT_TRANSLATE_NOOP("TMainTeam", "本次运行以只读方式打开数据库，不会保存任何修改。"),
};
QString TeamReason(const QString &text) { return QCoreApplication::translate("TMainTeam", text.toUtf8().constData()); }

QString KeyOf(const TQJson *item) { return item ? item->ValueByName(S_KEY, QString()) : QString(); }

std::unique_ptr<TQJson> ParseMembers(const QByteArray &json) {
  auto m = std::make_unique<TQJson>();
  if (!m->TryParseUtf8(json.constData(), size_t(json.size())) || !m->IsObject()) m->SetDataType(TJsonType::Object);
  return m;
}

// The record's own members replaced by those of source; "data", and with it
// what the folder holds, stays.
void AssignMembers(TQJson *item, const TQJson &source) {
  for (int i = item->Count() - 1; i >= 0; --i)
    if (item->Items(i)->Name() != S_DATA) item->Delete(i);
  for (const TQJson *m : source.Children())
    if (m->Name() != S_DATA) item->AddItem(m->Copy());
}
// A record's marks cleared once what it holds is in the base: its own members
// when own, the record and its "data" only when no record under them is left marked.
void ClearRecordMarks(TQJson *record, bool own) {
  const auto anyTouched = [](const TQJson *item) {
    return std::any_of(item->Children().begin(), item->Children().end(), [](const TQJson *c) { return c->Touched(); });
  };
  if (!record->Touched()) return;
  for (TQJson *m : record->Children()) {
    if (m->Name() == S_DATA) {
      if (!anyTouched(m)) m->ClearTouched();
    } else if (own) {
      m->ClearTouched();
    }
  }
  if (!anyTouched(record)) record->ClearTouched();
}
bool SameKey(const TTeamMeta &a, const TTeamMeta &b) {
  return a.Salt == b.Salt && a.OpsLimit == b.OpsLimit && a.MemLimit == b.MemLimit && a.Check == b.Check;
}
} // namespace

TMainTeam::TMainTeam(TfrmMain &main, const QString &connStr)
    : FMain(main), FConn(connStr), FKey(std::make_shared<TTeamKey>()) {
  FSync = std::make_unique<TTeamSync>(main.FStore.AppPath(), connStr);
  // Another process holds the folder: its journal is read, never written.
  FSync->SetReadOnly(main.FStore.ReadOnly());
  FRoot = std::make_unique<TQJson>();
  FRoot->Add(S_KEY, KEY_TEAM_ROOT);
  FRoot->Add(S_TYPE, int(rtConnectionsRoot));
  FRoot->Add(S_TITLE, tr(TEAM_TITLE));
  FRoot->AddArray(S_DATA);
  FDeferTimer = new QTimer(this);
  FDeferTimer->setInterval(300);
  connect(FDeferTimer, &QTimer::timeout, this, &TMainTeam::ApplyDeferred);
  connect(FSync.get(), &TTeamSync::ItemsChanged, this, &TMainTeam::Refresh);
  connect(FSync.get(), &TTeamSync::Arriving, this, [this](qsizetype rows) {
    // Every table of ours and the window's grows once, not by rehashing all of it as it fills.
    FItems.reserve(FItems.size() + rows);
    FBase.reserve(FBase.size() + rows);
    FPlaced.reserve(FPlaced.size() + rows);
    FMain.FNodes.reserve(FMain.FNodes.size() + rows);
    FMain.FStore.ReserveIndex(rows);
  });
  connect(FSync.get(), &TTeamSync::StateChanged, this, [this](TTeamState state) {
    if (state != TTeamState::Online) FWentUp = -1;
    if (state == TTeamState::Online) FError.clear();
    UpdateRoot();
    if (state == TTeamState::Online && KeyUnlocked() && !SameKey(FKeyMeta, FSync->Meta())) {
      // The team got a new passphrase since the cache was written: the key
      // opened from the cached parameters no longer fits.
      FKey = std::make_shared<TTeamKey>();
    }
    if (state == TTeamState::Online && !KeyUnlocked()) Unlock();
  });
  connect(FSync.get(), &TTeamSync::WentUp, this, [this](int n) {
    FWentUp = n;
    FError.clear();
    UpdateRoot();
  });
  connect(FSync.get(), &TTeamSync::ConflictFound, this, &TMainTeam::OnConflict);
  connect(FSync.get(), &TTeamSync::Refused, this, [](const QString &text) { TMsgTools::ShowError(text); });
  connect(FSync.get(), &TTeamSync::Error, this, &TMainTeam::OnError);
}

void TMainTeam::OnError(const QString &text) {
  // A line on the root until the team works again, and a box the first time.
  FError = text.section(QLatin1Char('\n'), 0, 0);
  UpdateRoot();
  if (FToldErrors.contains(text)) return;
  FToldErrors.insert(text);
  QTimer::singleShot(0, this, [text] { TMsgTools::ShowError(tr("团队：\n%1").arg(text)); });
}

TMainTeam::~TMainTeam() {
  // A key derivation under way ends by itself; its result finds nobody.
  FSync->Close();
}

bool TMainTeam::KeyUnlocked() const { return FKey->IsUnlocked(); }

void TMainTeam::Start() {
  LoadOwn();
  // The root shows at once; the cache's items follow a slice at a time.
  Rebuild();
  connect(FSync.get(), &TTeamSync::Loaded, this, &TMainTeam::OnLoaded);
  try {
    FSync->Open(true);
  } catch (const std::exception &e) {
    TMsgTools::ShowError(tr("无法打开团队的本地副本：\n%1").arg(QString::fromUtf8(e.what())));
  }
}

void TMainTeam::OnLoaded() {
  for (const TTeamChange &c : FSync->Conflicts())
    if (const TTeamRow *row = FSync->Doc().Row(c.Key))
      FConflicts.append({c, *row});
    else {
      TTeamRow gone;
      gone.Key = c.Key;
      gone.Deleted = true;
      FConflicts.append({c, gone});
    }
  if (!FConflicts.isEmpty()) QTimer::singleShot(0, this, &TMainTeam::AskConflicts);
  // The cache keeps the key's parameters: shared passwords open without the server.
  Unlock();
}

void TMainTeam::Rebuild() {
  QTreeWidgetItem *root = FMain.AddTreeNode(nullptr, FRoot.get());
  AddNodes(root, DataArray(FRoot.get()));
  UpdateRoot();
}

void TMainTeam::AddNodes(QTreeWidgetItem *parentNode, TQJson *array) {
  for (TQJson *record : array->Children()) {
    QTreeWidgetItem *node = FMain.AddTreeNode(parentNode, record);
    if (TQJson *inner = record->ItemByName(S_DATA); node && inner) AddNodes(node, inner);
  }
  FMain.UpdateNodeCaption(parentNode, FMain.NodeItem(parentNode));
}

QTreeWidgetItem *TMainTeam::RootNode() const { return FMain.NodeOf(FRoot.get()); }

bool TMainTeam::Owns(const QTreeWidgetItem *node) const {
  const QTreeWidgetItem *root = RootNode();
  for (; node && root; node = node->parent())
    if (node == root) return true;
  return false;
}

void TMainTeam::Remember(TQJson *item) {
  const QString key = KeyOf(item);
  const TTeamRow *row = FSync->Doc().Row(key);
  FItems.insert(key, item);
  FBase.insert(key, {TeamMembers(*item), row ? row->Version : 0, item->BoolByName(TEAM_OWN_PASSWORD_MEMBER, false)});
  ClearRecordMarks(item, true);
}

void TMainTeam::UpdateRoot() {
  QString state;
  int image = imgConnectionsRoot;
  switch (FSync->State()) {
  case TTeamState::Connecting:
    state = tr("正在连接");
    break;
  case TTeamState::Offline:
    state = tr("离线");
    image = imgServerDown;
    break;
  case TTeamState::Slow:
    state = tr("服务器响应慢");
    break;
  case TTeamState::Online:
    if (!FSync->Client().CanWrite())
      state = tr("只读");
    else if (FWentUp >= 0)
      state = tr("已上传 %1 项修改").arg(FWentUp);
    break;
  }
  if (!FError.isEmpty()) state = state.isEmpty() ? tr("出错：%1").arg(FError) : tr("%1，出错：%2").arg(state, FError);
  // The state rides in the root's title, so that every caption the window makes for it says so.
  FRoot->ForcePath(S_TITLE)->SetAsString(state.isEmpty() ? tr(TEAM_TITLE) : tr("%1（%2）").arg(tr(TEAM_TITLE), state));
  if (QTreeWidgetItem *node = RootNode()) {
    FMain.UpdateNodeCaption(node, FRoot.get());
    TfrmMain::SetNodeImage(node, image);
  }
}

void TMainTeam::UpdateCaptions() {
  QTreeWidgetItem *root = RootNode();
  if (!root) return;
  for (int i = 0; i < root->childCount(); ++i) FMain.UpdateNodeCaption(root->child(i), TfrmMain::NodeItem(root->child(i)));
  UpdateRoot();
}

// ---------------------------------------------------------------- changes made here

bool TMainTeam::CanChange() {
  bool ours = Owns(FMain.tvSvr->currentItem());
  for (const QTreeWidgetItem *n : FMain.tvSvr->selectedItems()) ours = ours || Owns(n);
  const TTeamState s = FSync->State();
  if (!ours || s == TTeamState::Offline || s == TTeamState::Connecting || FSync->Client().CanWrite()) return true;
  TMsgTools::ShowError(tr("只读"));
  return false;
}

bool TMainTeam::SealedMembers(const TQJson &record, bool own, QByteArray *members) {
  std::unique_ptr<TQJson> copy(record.Copy());
  const bool hasPassword = !copy->ValueByName(S_PASSWORD, QString()).isEmpty();
  if (own || hasPassword) {
    if (!own && !FKey->IsUnlocked()) {
      TMsgTools::ShowError(tr("还没有输入团队口令，不能保存共享的密码。"));
      return false;
    }
    FKey->SealRecord(copy.get(), !own);
  } else if (const int i = copy->IndexOf(S_PASSWORD); i >= 0) {
    // Locked: the sealed password the record came with goes up as it was.
    copy->Delete(i);
  }
  *members = TeamMembers(*copy);
  return true;
}

double TMainTeam::EndPosition(const QString &parentKey) const {
  double pos = 0;
  for (const TTeamRow *r : FSync->Doc().Children(parentKey)) pos = std::max(pos, r->Position);
  return pos + 1;
}

double TMainTeam::BeforePosition(const QString &key) const {
  const TTeamRow *row = FSync->Doc().Row(key);
  if (!row) return 0;
  double prev = row->Position - 2;
  for (const TTeamRow *r : FSync->Doc().Children(row->Parent))
    if (r->Position < row->Position) prev = std::max(prev, r->Position);
  return (prev + row->Position) / 2;
}

void TMainTeam::Commit() {
  std::vector<TTeamChange> changes;
  bool ownChanged = false;
  // Only what changed since the last save is looked at: a record is compared with
  // its base when it or something under it is marked, or when it has no base yet.
  // Its marks go once its base holds what it shows; one whose change could not be
  // sent keeps them, and with them its ancestors, for the next save.
  struct TSeen {
    TQJson *Record;
    QString Key;
    bool Same; // nothing to send
  };
  std::vector<TSeen> seen; // children before their folder
  std::function<void(TQJson *, const QString &)> walk = [&](TQJson *array, const QString &parentKey) {
    for (TQJson *record : array->Children()) {
      const QString key = KeyOf(record);
      const auto base = FBase.constFind(key);
      const bool known = base != FBase.constEnd();
      if (known && !record->Touched()) continue;
      // A record made here is the one the team's answer updates, not a second one.
      if (!known) FItems.insert(key, record);
      bool same = true;
      if (!known || base->Members != TeamMembers(*record)) {
        same = false;
        TTeamChange c;
        c.Op = TTeamOp::Put;
        c.Key = key;
        c.Kind = RecordType(*record);
        c.Parent = parentKey;
        c.Position = known ? 0 : EndPosition(parentKey) + double(changes.size());
        c.Base = known ? base->Version : 0;
        const bool own = known && base->OwnPassword;
        if (own) {
          FOwn.insert(key, record->ValueByName(S_PASSWORD, QString()));
          ownChanged = true;
        }
        if (SealedMembers(*record, own, &c.Members)) changes.push_back(c);
      }
      if (TQJson *inner = record->ItemByName(S_DATA); inner && RecordType(*record) == rtFolder) walk(inner, key);
      seen.push_back({record, key, same});
    }
  };
  walk(DataArray(FRoot.get()), QString());
  for (const QString &key : std::as_const(FDeleted)) {
    TTeamChange c;
    c.Op = TTeamOp::Delete;
    c.Key = key;
    c.Base = FBase.value(key).Version;
    changes.push_back(c);
    FBase.remove(key);
    if (FOwn.remove(key)) ownChanged = true;
  }
  FDeleted.clear();
  if (ownChanged) SaveOwn();
  if (!changes.empty()) {
    try {
      // Shown again from the team's own view, which now holds them.
      FApplying = true;
      const std::vector<TTeamChange> sent = FSync->SubmitAll(changes);
      FApplying = false;
      QStringList keys;
      for (const TTeamChange &c : sent) keys << c.Key;
      Refresh(keys);
    } catch (const ETeamError &e) {
      FApplying = false;
      TMsgTools::ShowError(TeamReason(e.Text));
    } catch (const std::exception &e) {
      FApplying = false;
      TMsgTools::ShowError(tr("团队的修改没有写入日志文件：\n%1").arg(QString::fromUtf8(e.what())));
    }
  }
  // A record that went up is cleared when it is remembered with its new version;
  // one the team's answer took away is no longer one of ours.
  for (const TSeen &s : seen)
    if (FItems.value(s.Key) == s.Record) ClearRecordMarks(s.Record, s.Same && FBase.contains(s.Key));
  UpdateCaptions();
  ClearRecordMarks(FRoot.get(), true);
  if (!FDeferred.isEmpty()) ApplyDeferred();
}

void TMainTeam::Deleting(QTreeWidgetItem *node) {
  if (!Owns(node)) return;
  std::function<void(TQJson *)> forget = [&](TQJson *item) {
    const QString key = KeyOf(item);
    FItems.remove(key);
    if (!FApplying && FBase.contains(key)) FDeleted << key;
    if (TQJson *inner = item->ItemByName(S_DATA))
      for (TQJson *child : inner->Children()) forget(child);
  };
  if (TQJson *item = TfrmMain::NodeItem(node)) forget(item);
}

bool TMainTeam::NewFolder() {
  QTreeWidgetItem *root = RootNode();
  QTreeWidgetItem *node = FMain.SelectedNode({rtConnectionsRoot});
  if (!root || node != root) return false;
  QString name;
  if (!EditFolderName(&FMain, name, emNew)) return true;
  auto *item = new TQJson;
  item->Add(S_KEY, NewKey());
  item->Add(S_TYPE, int(rtFolder));
  item->Add(S_TITLE, name);
  item->AddArray(S_DATA);
  DataArray(FRoot.get())->AddItem(item);
  FMain.AddTreeNode(root, item);
  Commit();
  return true;
}

bool TMainTeam::NewIDCard() {
  QTreeWidgetItem *root = RootNode();
  QTreeWidgetItem *node = FMain.SelectedNode({rtConnectionsRoot, rtIDCard});
  if (!root || !node || (node != root && !Owns(node))) return false;
  std::unique_ptr<TQJson> item(new TQJson);
  item->Add(S_TYPE, int(rtIDCard));
  item->Add(S_KEY, NewKey());
  if (!EditIDCard(&FMain, item.get(), emNew)) return true;
  FMain.AddTreeNode(root, DataArray(FRoot.get())->AddItem(item.release()));
  Commit();
  return true;
}

void TMainTeam::UpdateActions(QTreeWidgetItem *node) {
  if (node && node == RootNode()) FMain.actNewIDCard->setEnabled(true);
}

// ---------------------------------------------------------------- changes by others

bool TMainTeam::Editing(const QString &key) const {
  const QWidget *modal = QApplication::activeModalWidget();
  if (!modal || modal->objectName() == QLatin1String("frmConflict") ||
      modal->objectName() == QLatin1String("frmTeamPassphrase"))
    return false;
  return KeyOf(TfrmMain::NodeItem(FMain.tvSvr->currentItem())) == key;
}

TQJson *TMainTeam::ParentItem(const QString &parentKey) const {
  return parentKey.isEmpty() ? FRoot.get() : FItems.value(parentKey);
}

std::unique_ptr<TQJson> TMainTeam::MakeRecord(const QString &key) {
  std::unique_ptr<TQJson> rec = FSync->Doc().Record(key);
  if (!rec) return rec;
  if (RecordType(*rec) == rtFolder) DataArray(rec.get())->Clear();
  if (rec->BoolByName(TEAM_OWN_PASSWORD_MEMBER, false)) {
    if (FOwn.contains(key)) rec->ForcePath(S_PASSWORD)->SetAsString(FOwn.value(key));
  } else if (FKey->IsUnlocked()) {
    try {
      FKey->OpenRecord(rec.get());
    } catch (const ETeamError &) {
      // A damaged password: the server's record is shown without it.
    }
  }
  return rec;
}

void TMainTeam::Place(TQJson *item, const TTeamRow &row, QSet<QString> *reorder) {
  TQJson *parent = ParentItem(row.Parent);
  QTreeWidgetItem *parentNode = FMain.NodeOf(parent);
  QTreeWidgetItem *node = FMain.NodeOf(item);
  if (!parent || !parentNode || !node) {
    // Its folder has not arrived yet: it moves there when the folder does.
    if (!row.Parent.isEmpty()) FOrphans.insert(row.Parent, row.Key);
    return;
  }
  // A folder's order is looked at again only when one of its items came or moved.
  const auto placed = FPlaced.constFind(row.Key);
  if (placed != FPlaced.constEnd() && *placed == row.PlaceVersion && row.PlaceVersion != 0 &&
      item->Parent() == DataArray(parent))
    return;
  FPlaced.insert(row.Key, row.PlaceVersion);
  reorder->insert(row.Parent);
  if (item->Parent() == DataArray(parent)) return;
  QTreeWidgetItem *oldParentNode = node->parent();
  item->Detach();
  DataArray(parent)->AddItem(item);
  oldParentNode->removeChild(node);
  parentNode->addChild(node);
}

void TMainTeam::Order(const QString &parentKey) {
  TQJson *parent = ParentItem(parentKey);
  QTreeWidgetItem *parentNode = FMain.NodeOf(parent);
  if (!parent || !parentNode) return;
  TQJson *data = DataArray(parent);
  // The team's order among the items this tree shows; anything else keeps its place after them.
  std::vector<TQJson *> wanted;
  bool inOrder = true;
  for (const TTeamRow *r : FSync->Doc().Children(parentKey))
    if (TQJson *item = FItems.value(r->Key); item && item->Parent() == data) {
      inOrder = inOrder && data->Items(int(wanted.size())) == item;
      wanted.push_back(item);
    }
  if (inOrder) return;
  for (size_t i = 0; i < wanted.size(); ++i) {
    TQJson *item = wanted[i];
    if (data->Items(int(i)) != item) {
      item->Detach();
      data->Insert(int(i), item);
    }
    QTreeWidgetItem *node = FMain.NodeOf(item);
    if (!node || node->parent() != parentNode || parentNode->child(int(i)) == node) continue;
    const int at = parentNode->indexOfChild(node);
    if (int(i) < parentNode->childCount()) parentNode->insertChild(int(i), parentNode->takeChild(at));
  }
}

TQJson *TMainTeam::EnsureItem(const QString &key, int depth) {
  if (key.isEmpty()) return FRoot.get();
  if (TQJson *item = FItems.value(key)) return item;
  const TTeamRow *row = FSync->Doc().Row(key);
  // A folder inside its own contents would never end: the team has two levels.
  if (!row || depth > 8) return nullptr;
  TQJson *parent = EnsureItem(row->Parent, depth + 1);
  QTreeWidgetItem *parentNode = FMain.NodeOf(parent);
  if (!parent || !parentNode) {
    if (!row->Parent.isEmpty()) FOrphans.insert(row->Parent, key);
    return nullptr;
  }
  std::unique_ptr<TQJson> rec = MakeRecord(key);
  if (!rec) return nullptr;
  TQJson *item = DataArray(parent)->AddItem(rec.release());
  FMain.AddTreeNode(parentNode, item);
  Remember(item);
  FCreated << key;
  return item;
}

void TMainTeam::Refresh(const QStringList &keys) {
  if (FApplying || !RootNode()) return;
  QStringList order = keys;
  order.removeDuplicates();
  bool warn = false;
  QSet<QString> reorder;
  FCreated.clear();
  for (qsizetype i = 0; i < order.size(); ++i) {
    const QString key = order.at(i);
    if (Editing(key)) {
      // Only a change by someone else is worth a word; the record stays as the dialog found it.
      const TTeamRow *now = FSync->Doc().Row(key);
      if (now && FBase.contains(key) && now->Version == FBase.value(key).Version) continue;
      if (!FDeferred.contains(key)) warn = true;
      FDeferred.insert(key);
      continue;
    }
    FDeferred.remove(key);
    const TTeamRow *row = FSync->Doc().Row(key);
    TQJson *item = FItems.value(key);
    if (!row) {
      if (QTreeWidgetItem *node = FMain.NodeOf(item)) {
        FApplying = true;
        FMain.DeleteNodeAndItem(node);
        FApplying = false;
      }
      FItems.remove(key);
      FBase.remove(key);
      FPlaced.remove(key);
      continue;
    }
    if (!item) {
      // Made with its folder first; a folder that has not arrived keeps it waiting.
      item = EnsureItem(key, 0);
      if (!item) continue;
    } else if (!FCreated.contains(key)) {
      std::unique_ptr<TQJson> rec = MakeRecord(key);
      if (!rec) continue;
      AssignMembers(item, *rec);
      QTreeWidgetItem *node = FMain.NodeOf(item);
      if (node) {
        node->setText(0, NodeCaption(*item));
        if (TPingThread *probe = item->FPingThd) TfrmMain::SetProbeHost(probe, *item);
      }
      Remember(item);
    }
    Place(item, *row, &reorder);
    // What waited for this folder comes after it.
    for (const QString &waiting : FOrphans.values(key)) order << waiting;
    FOrphans.remove(key);
  }
  for (const QString &parentKey : std::as_const(reorder)) {
    Order(parentKey);
    // Items that came from the team are no change of the user's: their folder
    // needs no look at the next save unless one of them was changed here.
    if (TQJson *parent = ParentItem(parentKey)) ClearRecordMarks(parent, false);
  }
  if (!reorder.isEmpty()) ClearRecordMarks(FRoot.get(), true);
  UpdateCaptions();
  if (!FDeferred.isEmpty() && !FDeferTimer->isActive()) FDeferTimer->start();
  if (warn)
    QTimer::singleShot(0, this, [] {
      TMsgTools::ShowINfo(tr("其他人刚刚修改了正在编辑的项目；保存时会显示双方的版本，由您选择。"));
    });
}

void TMainTeam::ApplyDeferred() {
  QStringList keys;
  for (const QString &k : std::as_const(FDeferred))
    if (!Editing(k)) keys << k;
  if (FDeferred.isEmpty()) FDeferTimer->stop();
  if (keys.isEmpty()) return;
  Refresh(keys);
  if (FDeferred.isEmpty()) FDeferTimer->stop();
}

// ---------------------------------------------------------------- conflicts

void TMainTeam::OnConflict(const TTeamChange &mine, const TTeamRow &theirs) {
  FConflicts.append({mine, theirs});
  QTimer::singleShot(0, this, &TMainTeam::AskConflicts);
}

void TMainTeam::AskConflicts() {
  if (FAsking || FConflicts.isEmpty()) return;
  if (QApplication::activeModalWidget()) {
    QTimer::singleShot(200, this, &TMainTeam::AskConflicts);
    return;
  }
  FAsking = true;
  while (!FConflicts.isEmpty()) {
    const auto [mine, theirs] = FConflicts.takeFirst();
    const auto m = ParseMembers(mine.Members), t = ParseMembers(theirs.Members);
    const bool mineDeletes = mine.Op == TTeamOp::Delete;
    const bool theirsGone = theirs.Deleted;
    auto passwordState = [this, &theirs](const TQJson &members, bool other) {
      const QString sealed = members.ValueByName(TEAM_SEALED_MEMBER, QString());
      if (members.BoolByName(TEAM_OWN_PASSWORD_MEMBER, false)) return tr("各人自己的密码");
      if (sealed.isEmpty()) return tr("未设置");
      if (!other) return tr("已设置");
      const QString theirSealed = ParseMembers(theirs.Members)->ValueByName(TEAM_SEALED_MEMBER, QString());
      try {
        if (!theirSealed.isEmpty() && FKey->IsUnlocked() &&
            FKey->Open(theirs.Key, theirSealed) == FKey->Open(theirs.Key, sealed))
          return tr("已设置");
      } catch (const ETeamError &) {
      }
      return tr("已更改");
    };
    QList<TConflictRow> rows;
    QStringList names;
    for (const TQJson *x : t->Children()) names << x->Name();
    for (const TQJson *x : m->Children())
      if (!names.contains(x->Name())) names << x->Name();
    names.removeAll(TEAM_OWN_PASSWORD_MEMBER);
    for (const QString &name : std::as_const(names)) {
      TConflictRow r;
      const bool pwd = name == TEAM_SEALED_MEMBER;
      r.Member = pwd ? QStringLiteral("password") : name;
      const TQJson *tv = t->ItemByName(name), *mv = m->ItemByName(name);
      r.Theirs = theirsGone ? tr("（已删除）")
                 : pwd      ? passwordState(*t, false)
                 : tv       ? tv->AsString()
                            : QString();
      r.Mine = mineDeletes ? tr("（删除）") : pwd ? passwordState(*m, true) : mv ? mv->AsString() : QString();
      rows << r;
    }
    if (mineDeletes && rows.isEmpty()) rows << TConflictRow{QStringLiteral("title"), QString(), tr("（删除）")};
    const QString title = t->ValueByName(S_TITLE, m->ValueByName(S_TITLE, mine.Key));
    const bool refused = !mine.Refused.isEmpty();
    const QString caption = refused ? tr("团队服务器拒绝了对“%1”的修改：\n%2\n\n可以放弃这项修改后重新编辑，或在问题解决后重新发送。")
                                          .arg(m->ValueByName(S_TITLE, title), mine.Refused)
                            : mineDeletes ? tr("您删除了“%1”，但 %2 同时修改了它。").arg(title, theirs.ChangedBy)
                            : theirsGone  ? tr("您修改了“%1”，但它已被其他人删除。").arg(title)
                                          : tr("您和 %2 同时修改了“%1”。").arg(title, theirs.ChangedBy);
    const int choice = ChooseConflictVersion(&FMain, caption, rows, refused);
    if (choice >= 0) FSync->Resolve(mine.Id, choice == 1);
  }
  FAsking = false;
}

// ---------------------------------------------------------------- the team key

void TMainTeam::Unlock() {
  if (FUnlocking || FKey->IsUnlocked() || FSync->Meta().SchemaVersion == 0) return;
  // Damaged parameters were told once; asking again at each reconnect helps nobody.
  if (FDamagedMeta.SchemaVersion != 0 && SameKey(FDamagedMeta, FSync->Meta())) return;
  // A prompt the user cancelled is not put up again at every reconnect: it
  // comes back with the next start.
  if (FPromptDeclined) return;
  FUnlocking = true;
  TTeamKeyring::Read(FConn, this, [this](bool, bool found, const QByteArray &passphrase) {
    if (found) {
      TryUnlock(passphrase, true);
      return;
    }
    // From an event of its own: the prompt's modal loop must not run inside
    // the keyring's answer, whose job ends once the answer returns.
    QTimer::singleShot(0, this, [this] { AskPassphrase(false); });
  });
}

void TMainTeam::AskPassphrase(bool again) {
  QByteArray p;
  if (AskTeamPassphrase(&FMain, again, &p)) {
    TryUnlock(p, false);
    return;
  }
  FUnlocking = false;
  FPromptDeclined = true;
}

void TMainTeam::TryUnlock(const QByteArray &passphrase, bool fromKeyring) {
  // The key derivation takes a noticeable time and memory: off the window's thread.
  auto key = std::make_shared<TTeamKey>();
  auto kind = std::make_shared<int>(-1);
  const TTeamMeta meta = FSync->Meta();
  QThread *worker = QThread::create([key, kind, meta, passphrase] {
    try {
      key->Unlock(meta, passphrase);
    } catch (const ETeamError &e) {
      *kind = e.Kind;
    }
  });
  connect(worker, &QThread::finished, worker, &QObject::deleteLater);
  connect(worker, &QThread::finished, this, [this, key, kind, meta, passphrase, fromKeyring] {
    if (*kind < 0) {
      FKey = key;
      FKeyMeta = meta;
      FUnlocking = false;
      if (!fromKeyring) TTeamKeyring::Write(FConn, passphrase);
      // What waited for the key (a shared password typed while it was locked) goes up now.
      Commit();
      OpenPasswords();
      return;
    }
    if (*kind == ETeamError::Passphrase) {
      if (fromKeyring) TTeamKeyring::Forget(FConn);
      // Wrong, whether typed or found in the keyring (the team's passphrase changed).
      AskPassphrase(true);
      return;
    }
    FUnlocking = false;
    FDamagedMeta = meta;
    TMsgTools::ShowError(tr("团队服务器上的口令参数已损坏，共享的密码无法解开。"));
  });
  worker->start();
}

void TMainTeam::OpenPasswords() {
  const bool running = !FToOpen.isEmpty();
  FToOpen = FItems.keys();
  if (!running) OpenSomePasswords();
}

// A slice at a time: a large team has a password per server, and each is a
// decryption.
void TMainTeam::OpenSomePasswords() {
  QElapsedTimer slice;
  slice.start();
  QStringList later, moved;
  while (!FToOpen.isEmpty() && slice.elapsed() < 10) {
    const QString key = FToOpen.takeLast();
    TQJson *item = FItems.value(key);
    if (!item || item->IndexOf(TEAM_SEALED_MEMBER) < 0) continue;
    if (Editing(key)) {
      // The dialog's record is left as it found it; opened once it has closed.
      later << key;
      continue;
    }
    // A change the locked key kept from going up (a password typed meanwhile)
    // goes up with the next save; opening the old one would overwrite it.
    if (const auto base = FBase.constFind(key); base == FBase.constEnd() || base->Members != TeamMembers(*item)) continue;
    try {
      FKey->OpenRecord(item);
    } catch (const ETeamError &e) {
      // Pointed elsewhere by someone without the passphrase: said once per item.
      if (e.Text == TEAM_ADDRESS_CHANGED_TEXT && !FAddressToldOf.contains(key)) {
        FAddressToldOf.insert(key);
        moved << item->ValueByName(S_TITLE, item->ValueByName(QStringLiteral("server"), QString()));
      }
      continue;
    }
    // Opening is no change of the user's: the base follows.
    FBase[key].Members = TeamMembers(*item);
    ClearRecordMarks(item, true);
  }
  if (!moved.isEmpty())
    QTimer::singleShot(0, this, [moved] { TMsgTools::ShowError(moved.join(tr("、")) + tr("：") + tr("地址已更改，共享密码需重新输入")); });
  if (!later.isEmpty()) {
    FToOpen = later + FToOpen;
    QTimer::singleShot(200, this, &TMainTeam::OpenSomePasswords);
  } else if (!FToOpen.isEmpty()) {
    QTimer::singleShot(0, this, &TMainTeam::OpenSomePasswords);
  }
}

// ---------------------------------------------------------------- own passwords

void TMainTeam::LoadOwn() {
  const QString path = FMain.FStore.AppPath() + TEAM_OWN_FILE_NAME;
  if (!QFile::exists(path)) return;
  try {
    TQJson doc;
    const QByteArray data = ReadWholeFile(path);
    if (!doc.TryParseUtf8(data.constData(), size_t(data.size()))) return;
    for (const TQJson *m : doc.Children()) FOwn.insert(m->Name(), m->AsString());
  } catch (const std::exception &) {
    // Without the file the user types those passwords again.
  }
}

void TMainTeam::SaveOwn() {
  TQJson doc;
  for (auto it = FOwn.constBegin(); it != FOwn.constEnd(); ++it) doc.Add(it.key(), it.value());
  try {
    WriteFileAtomic(FMain.FStore.AppPath() + TEAM_OWN_FILE_NAME, QByteArray::fromStdString(doc.EncodeUtf8(true)));
  } catch (const std::exception &e) {
    TMsgTools::ShowError(tr("保存失败，修改没有写入文件：\n%1").arg(QString::fromUtf8(e.what())));
  }
}

// ---------------------------------------------------------------- drag and drop

namespace {
void NewKeys(TQJson *record) {
  record->ForcePath(S_KEY)->SetAsString(NewKey());
  for (const QString &name : {QStringLiteral("connected"), TEAM_SEALED_MEMBER, TEAM_OWN_PASSWORD_MEMBER})
    if (const int i = record->IndexOf(name); i >= 0) record->Delete(i);
  if (TQJson *inner = record->ItemByName(S_DATA))
    for (TQJson *child : inner->Children()) NewKeys(child);
}

// The drop rule's case for a node dropped on target inside the team: the team's
// root is the root, and a node straight under either root counts as under it.
TDropCase TeamDropCase(const QTreeWidgetItem *target, const QTreeWidgetItem *node, const QTreeWidgetItem *root,
                       const QTreeWidgetItem *localRoot) {
  TDropCase c;
  c.TargetIsRoot = target == root;
  c.TargetUnderRoot = target->parent() == root;
  c.TargetType = RecordType(*TfrmMain::NodeItem(target));
  c.NodeUnderRoot = node->parent() == root || node->parent() == localRoot;
  c.NodeType = RecordType(*TfrmMain::NodeItem(node));
  return c;
}
} // namespace

bool TMainTeam::HandlesDrop(QTreeWidgetItem *target, const QList<QTreeWidgetItem *> &nodes) const {
  if (Owns(target)) return true;
  return std::any_of(nodes.begin(), nodes.end(), [this](const QTreeWidgetItem *n) { return Owns(n); });
}

bool TMainTeam::CanDropOn(QTreeWidgetItem *target, const QList<QTreeWidgetItem *> &nodes) const {
  const QTreeWidgetItem *root = RootNode();
  const QTreeWidgetItem *localRoot = FMain.FindNodeByKey(KEY_CONNECTIONS_ROOT);
  if (nodes.contains(target)) return false;
  if (!Owns(target)) {
    // Out of the team: onto the local connections root, a folder or a server of it.
    const TQJson *t = TfrmMain::NodeItem(target);
    if (!t || !localRoot || (target != localRoot && target->parent() != localRoot && (!target->parent() || target->parent()->parent() != localRoot)))
      return false;
    return std::all_of(nodes.begin(), nodes.end(), [this](const QTreeWidgetItem *n) { return Owns(n); });
  }
  return std::none_of(nodes.begin(), nodes.end(), [&](const QTreeWidgetItem *n) {
    return DropPlace(TeamDropCase(target, n, root, localRoot)) == TDropPlace::Refused;
  });
}

void TMainTeam::Drop(QTreeWidgetItem *target, const QList<QTreeWidgetItem *> &dropped) {
  QList<QTreeWidgetItem *> nodes;
  // A folder dragged with its own servers carries them.
  for (QTreeWidgetItem *n : dropped)
    if (!nodes.contains(n) && !(n->parent() && dropped.contains(n->parent()))) nodes << n;
  const QTreeWidgetItem *root = RootNode();
  const QTreeWidgetItem *localRoot = FMain.FindNodeByKey(KEY_CONNECTIONS_ROOT);
  if (!Owns(target)) {
    // Copies back into the local tree; the shared ones stay.
    for (QTreeWidgetItem *n : nodes) {
      std::unique_ptr<TQJson> copy(TfrmMain::NodeItem(n)->Copy());
      NewKeys(copy.get());
      QTreeWidgetItem *into = target;
      if (RecordType(*TfrmMain::NodeItem(into)) == rtServer) into = into->parent();
      if (RecordType(*copy) == rtFolder) into = const_cast<QTreeWidgetItem *>(localRoot);
      TQJson *intoItem = TfrmMain::NodeItem(into);
      TQJson *added = DataArray(intoItem)->AddItem(copy.release());
      QTreeWidgetItem *node = FMain.AddTreeNode(into, added);
      if (TQJson *inner = added->ItemByName(S_DATA); node && inner && RecordType(*added) == rtFolder) AddNodes(node, inner);
      FMain.UpdateNodeCaption(into, intoItem);
    }
    FMain.UpdateRootCaption();
    FMain.SaveData(FMain.FQJson(), false);
    return;
  }
  const TTeamState s = FSync->State();
  if ((s == TTeamState::Online || s == TTeamState::Slow) && !FSync->Client().CanWrite()) {
    TMsgTools::ShowError(tr("只读"));
    return;
  }
  // Where they go: inside the target or before it, in the team's order.
  auto destination = [&](const QTreeWidgetItem *n, QString *parentKey, double *pos, int i) {
    const QString targetKey = KeyOf(TfrmMain::NodeItem(target));
    if (DropPlace(TeamDropCase(target, n, root, localRoot)) == TDropPlace::Inside) {
      *parentKey = target == root ? QString() : targetKey;
      *pos = EndPosition(*parentKey) + i;
    } else {
      const TTeamRow *row = FSync->Doc().Row(targetKey);
      *parentKey = row ? row->Parent : QString();
      *pos = BeforePosition(targetKey) + i * 1e-6;
    }
  };
  const int shares = int(std::count_if(nodes.begin(), nodes.end(), [this](const QTreeWidgetItem *n) { return !Owns(n); }));
  bool sharePassword = true;
  if (shares > 0) {
    if (!TMsgTools::AskYesNo(tr("确定把选中的 %1 项复制到团队中共享吗？").arg(shares))) return;
    sharePassword = TMsgTools::AskYesNo(tr("同时共享密码吗？\n选“否”则每个人在本机保存自己的密码。"));
  }
  std::vector<TTeamChange> changes;
  int i = 0;
  for (QTreeWidgetItem *n : nodes) {
    TTeamChange c;
    destination(n, &c.Parent, &c.Position, i++);
    if (Owns(n)) {
      c.Op = TTeamOp::Move;
      c.Key = KeyOf(TfrmMain::NodeItem(n));
      changes.push_back(c);
      continue;
    }
    std::unique_ptr<TQJson> copy(TfrmMain::NodeItem(n)->Copy());
    NewKeys(copy.get());
    auto put = [&](const TQJson &record, TTeamChange ch) {
      ch.Op = TTeamOp::Put;
      ch.Key = KeyOf(&record);
      ch.Kind = RecordType(record);
      if (!sharePassword) FOwn.insert(ch.Key, record.ValueByName(S_PASSWORD, QString()));
      if (!SealedMembers(record, !sharePassword, &ch.Members)) return false;
      changes.push_back(ch);
      return true;
    };
    if (!put(*copy, c)) return;
    if (const TQJson *inner = copy->ItemByName(S_DATA); inner && RecordType(*copy) == rtFolder) {
      int j = 0;
      for (const TQJson *child : inner->Children()) {
        TTeamChange cc;
        cc.Parent = KeyOf(copy.get());
        cc.Position = ++j;
        if (!put(*child, cc)) return;
      }
    }
  }
  if (!sharePassword) SaveOwn();
  try {
    FSync->SubmitAll(changes);
  } catch (const ETeamError &e) {
    TMsgTools::ShowError(TeamReason(e.Text));
  } catch (const std::exception &e) {
    TMsgTools::ShowError(tr("团队的修改没有写入日志文件：\n%1").arg(QString::fromUtf8(e.what())));
  }
}

// ---------------------------------------------------------------- the window's team part

void TfrmMain::StartTeam() {
  const QString conn = TeamConnection(FStore.AppPath());
  if (conn.isEmpty() || FTeam) return;
  FTeam = std::make_unique<TMainTeam>(*this, conn);
  FTeam->Start();
}

void TfrmMain::StopTeam() {
  if (!FTeam) return;
  if (QTreeWidgetItem *root = FTeam->RootNode()) {
    StopProbes(root);
    ForgetNode(root);
    std::function<void(QTreeWidgetItem *)> forget = [&](QTreeWidgetItem *n) {
      FStore.ForgetItem(NodeItem(n));
      for (int i = 0; i < n->childCount(); ++i) forget(n->child(i));
    };
    forget(root);
    delete root;
  }
  FTeam.reset();
}

void TfrmMain::EditTeamSettings() {
  TParamTeam team{TeamConnection(FStore.AppPath()), TTeamKeyring::PlaceText()};
  // Before a team is set (or when its server was away at start) nothing has asked
  // the keyring yet: the dialog's line follows its answer.
  TTeamKeyring::Probe(this, [] {
    if (QWidget *dlg = QApplication::activeModalWidget())
      if (auto *line = dlg->findChild<QLabel *>(QStringLiteral("lblTeamKey"))) line->setText(TTeamKeyring::PlaceText());
  });
  const QString before = team.Connection;
  if (!EditSettings(this, FQJson()->ForcePath(NAME_PUBLICPARAM), &team)) return;
  SaveData(FQJson(), false);
  if (team.Connection == before) return;
  try {
    SetTeamConnection(FStore.AppPath(), team.Connection);
  } catch (const std::exception &e) {
    TMsgTools::ShowError(tr("保存失败，修改没有写入文件：\n%1").arg(QString::fromUtf8(e.what())));
    return;
  }
  StopTeam();
  StartTeam();
}
