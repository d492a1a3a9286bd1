// How the tree shows the document: node captions, counts, images, and the walk
// that builds it at start-up. The window's tree and the tool's listing share it.
#pragma once

#include <QString>

class TQJson;

// Receives the nodes of the start-up walk. Nodes are opaque to the walk.
class TTreeSink {
public:
  virtual ~TTreeSink() = default;
  // Adds a node for item as the last child of parent (null: a root); null for a
  // record whose "type" is outside 1 to 5.
  virtual void *AddTreeNode(void *parent, TQJson *item) = 0;
  virtual void *FindNodeByKey(const QString &key) = 0;
  // Binds an existing node to another item.
  virtual void BindNode(void *node, TQJson *item) = 0;
  virtual void UpdateNodeCaption(void *node, TQJson *item) = 0;
  // The walk of a root's records has ended (also when it failed).
  virtual void EndRoot(void *rootNode) { (void)rootNode; }
};

// Caption of a newly made node: title (or the server text) and " - " description;
// an ID card shows its title alone. Folders and the connections root get their
// counts afterwards from CountCaption.
QString NodeCaptionText(const TQJson &item);
// Folder: title(xN). Connections root: title(NxM). Other kinds: empty.
QString CountCaption(const TQJson &item);
// The caption a node shows once made: the count caption for folders and the
// connections root, NodeCaptionText for the others.
QString NodeCaption(const TQJson &item);
// The caption a node shows right after the user edited its record, until the next
// rebuild: a server its title (or the server text) with "(description)", a folder
// its title and "xN", an ID card its title.
QString EditedCaption(const TQJson &item);
// The image a node gets when it is made; -1 for no node.
int NodeImageIndex(const TQJson &item);
int RecordType(const TQJson &item);
// A record's "data" array, made (or made an array) where it is missing.
TQJson *DataArray(TQJson *item);

// Where a dragged record goes when dropped on a node of the connections tree:
// inside the target (at the end of its "data"), before the target in the target's
// own list, or nowhere.
enum class TDropPlace { Refused, Inside, Before };
struct TDropCase {
  bool TargetIsRoot = false;    // the connections root itself
  bool TargetUnderRoot = false; // a direct child of the connections root
  int TargetType = 0;
  bool NodeUnderRoot = false; // the dragged record is a direct child of the root
  int NodeType = 0;
};
TDropPlace DropPlace(const TDropCase &c);

// Adds the nodes of one root member (already title-repaired) and its records.
void BuildRootSubtree(TTreeSink &sink, TQJson *rootMember);
