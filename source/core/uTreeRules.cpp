/*
 * Derives what the tree shows from the stored records: captions, counts, images and drop
 * positions. It reads them from each record's "type", "title", "server", "description" and "data"
 * members. NodeCaption picks the count caption for folders and the connections root and the plain
 * caption for the rest. EditedCaption gives the caption shown right after an edit.
 * BuildRootSubtree walks one root member two levels deep and reports each node to a TTreeSink,
 * which owns the actual nodes.
 */
#include "uTreeRules.h"

#include "uQJson.h"
#include "uRdpConst.h"

#include <QCoreApplication>

namespace {
const QString S_TITLE = QStringLiteral("title");
const QString S_DATA = QStringLiteral("data");

// The roots keep their stored titles; the interface's language names them.
QString ShownTitle(const TQJson &item, int type) {
  const QString title = item.ValueByName(S_TITLE, QString());
  // A root the user renamed keeps that title; only the stored default title is swapped for the
  // translated one.
  if (type == rtConnectionsRoot && title == TITLE_CONNECTIONS_ROOT)
    return QCoreApplication::translate("uTreeRules", "服务器");
  if (type == rtIDCardRoot && title == TITLE_IDCARD_ROOT) return QCoreApplication::translate("uTreeRules", "用户");
  return title;
}

int DataCount(const TQJson &item) {
  const TQJson *d = item.ItemByName(S_DATA);
  return d && d->IsArray() ? d->Count() : 0;
}
} // namespace

TQJson *DataArray(TQJson *item) {
  TQJson *d = item->ForcePath(S_DATA);
  if (!d->IsArray()) d->SetDataType(TJsonType::Array);
  return d;
}

int RecordType(const TQJson &item) { return int(item.IntByName(QStringLiteral("type"), 0)); }

QString NodeCaptionText(const TQJson &item) {
  const QString title = ShownTitle(item, RecordType(item));
  if (RecordType(item) == rtIDCard) return title;
  // Example: no title, server "host1" and description "db" give "host1 - db".
  QString caption = title.isEmpty() ? item.ValueByName(QStringLiteral("server"), QString()) : title;
  const QString desc = item.ValueByName(QStringLiteral("description"), QString());
  if (!desc.isEmpty()) caption += QStringLiteral(" - ") + desc;
  return caption;
}

QString CountCaption(const TQJson &item) {
  const QString title = ShownTitle(item, RecordType(item));
  switch (RecordType(item)) {
  case rtFolder: return title + QStringLiteral("(x%1)").arg(DataCount(item));
  case rtConnectionsRoot: {
    int inner = 0;
    const TQJson *d = item.ItemByName(S_DATA);
    const int n = d && d->IsArray() ? d->Count() : 0;
    for (int i = 0; i < n; ++i) inner += DataCount(*d->Items(i));
    // Example: two records under the root, folders holding 2 and 5 records, give "title(2x7)"; a
    // server directly under the root counts in N but adds nothing to M.
    return title + QStringLiteral("(%1x%2)").arg(n).arg(inner);
  }
  default: return {};
  }
}

QString NodeCaption(const TQJson &item) {
  const int type = RecordType(item);
  return type == rtFolder || type == rtConnectionsRoot ? CountCaption(item) : NodeCaptionText(item);
}

QString EditedCaption(const TQJson &item) {
  // Reads the stored title without ShownTitle, so a root's default title is not translated here.
  const QString title = item.ValueByName(QStringLiteral("title"), QString());
  switch (RecordType(item)) {
  case rtServer: {
    QString caption = title.isEmpty() ? item.ValueByName(QStringLiteral("server"), QString()) : title;
    const QString desc = item.ValueByName(QStringLiteral("description"), QString());
    // Example: title "Web" and description "prod" give "Web(prod)", where NodeCaptionText gives
    // "Web - prod".
    if (!desc.isEmpty()) caption += QLatin1Char('(') + desc + QLatin1Char(')');
    return caption;
  }
  case rtFolder: {
    const TQJson *servers = item.ItemByName(QStringLiteral("data"));
    return title + QStringLiteral("x%1").arg(servers ? servers->Count() : 0);
  }
  default: return title;
  }
}

TDropPlace DropPlace(const TDropCase &c) {
  // Examples: a top-level server dropped on a top-level folder goes inside it; a top-level folder
  // dropped on another goes before it; a server from inside a folder dropped on a top-level server
  // is refused.
  if (c.TargetIsRoot) return TDropPlace::Inside;
  // Onto a folder of the root goes inside it, unless a folder of the root is
  // reordered among its siblings.
  const bool inside = c.TargetUnderRoot && (!c.NodeUnderRoot || c.NodeType == rtServer);
  // The document has nowhere to keep a child of a server.
  if (inside) return c.TargetType == rtFolder ? TDropPlace::Inside : TDropPlace::Refused;
  // Folders do not nest: the tree would not show what is put inside one.
  if (c.NodeType == rtFolder && !c.TargetUnderRoot) return TDropPlace::Refused;
  // Example: a server dropped on a server inside a folder lands before it in that folder's list.
  return TDropPlace::Before;
}

int NodeImageIndex(const TQJson &item) {
  switch (RecordType(item)) {
  case rtIDCard: return imgIDCard;
  // Every server starts with the down image; nothing here knows its state.
  case rtServer: return imgServerDown;
  case rtFolder: return imgFolder;
  case rtConnectionsRoot: return imgConnectionsRoot;
  case rtIDCardRoot: return imgIDCardRoot;
  default: return -1;
  }
}

void BuildRootSubtree(TTreeSink &sink, TQJson *rootMember) {
  void *rootNode = sink.AddTreeNode(nullptr, rootMember);
  // The guard calls EndRoot on every way out, including the early return and an exception thrown
  // by the sink.
  struct TEnd {
    TTreeSink &Sink;
    void *Node;
    ~TEnd() { Sink.EndRoot(Node); }
  } end{sink, rootNode};
  const bool isConnections = rootMember->Name() == QLatin1String("Connections");
  // The root's caption is computed from its record's counts, so it does not need the child nodes
  // to exist yet.
  if (isConnections && rootNode) sink.UpdateNodeCaption(rootNode, rootMember);
  const TQJson *data = rootMember->ItemByName(S_DATA);
  if (!data || !data->IsArray()) return;
  for (TQJson *record : data->Children()) {
    void *node;
    if (RecordType(*record) == rtConnectionsRoot) {
      // A root record kept inside a root's data takes over the connections root node.
      node = sink.FindNodeByKey(KEY_CONNECTIONS_ROOT);
      if (node) sink.BindNode(node, record);
    } else {
      node = sink.AddTreeNode(rootNode, record);
    }
    // A record without a node, of unknown type or with no connections root node to take over, has
    // its children skipped.
    if (!node) continue;
    const TQJson *inner = record->ItemByName(S_DATA);
    if (!inner || !inner->IsArray()) continue;
    // Only two levels are walked: records inside a child's own "data" get no nodes.
    for (TQJson *child : inner->Children()) sink.AddTreeNode(node, child);
  }
}
