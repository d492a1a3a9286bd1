/*
 * Drives the main window's server tree through its commands, the way a user would, and checks
 * three things after each step: the tree's captions and layout, the in-memory document, and the
 * database file written to disk. TreeTest writes a fixture document into a fresh folder, opens a
 * window on it, and gives helpers that find nodes by key, select them, right-click them, drag them
 * and read the file back. Modal dialogs are answered ahead of time with WhenModal, and message
 * boxes are answered and recorded by TBoxRecorder. Open must come before any other helper, because
 * all of them go through W. The later tests follow the ping probes each server gets, and which
 * tree rows their image changes repaint.
 */
#include "dlgsupport.h"
#include "guisupport.h"
#include "uIcmpPing.h"
#include "uImageList.h"
#include "uSvrStore.h"
#include "ufrmMain.h"

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QLabel>
#include <QPaintEvent>
#include <QTextEdit>
#include <QToolTip>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <gtest/gtest.h>

namespace {
// Two cards, a server under the root, two folders; every server "connected" so the
// start-up reset shows.
const char *const FIXTURE = R"({
  "ID Cards": {"key": "{4803A91A-49D0-4D2B-B6E1-EB7ECC43CB4C}", "type": 5, "title": "用户", "data": [
    {"type": 1, "key": "C1", "title": "admin", "description": "not shown", "user": "administrator", "password": ""}]},
  "Connections": {"key": "{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}", "type": 4, "title": "服务器", "data": [
    {"type": 2, "key": "S0", "title": "", "server": "10.0.0.5", "description": "db", "connected": true},
    {"key": "F1", "type": 3, "title": "Web", "data": [
      {"type": 2, "key": "S1", "title": "web1", "server": "10.0.1.1", "connected": true},
      {"type": 2, "key": "S2", "title": "web2", "server": "10.0.1.2", "description": "main store"}]},
    {"key": "F2", "type": 3, "title": "DB", "data": [
      {"type": 2, "key": "S3", "title": "db1", "server": "10.0.2.1"}]},
    {"key": "F3", "type": 3, "title": "Empty", "data": []}]},
  "PublicParam": {"diskdevices": false, "encryption": false}
})";

// Each test gets its own folder. A second window on the same folder needs W reset first, because a
// window holds the database folder locked while it is open.
class TreeTest : public ::testing::Test {
protected:
  TTestFolder Folder;
  std::unique_ptr<TfrmMain> W;
  std::unique_ptr<TBoxRecorder> Boxes;

  // The file is written with a UTF-8 byte-order mark, as the program's own file carries one. The
  // exit hook is replaced with one that does nothing, so an exit request from the window cannot
  // end the test run. The window is shown and exposed before returning, so visualItemRect and
  // mouse clicks work on real row geometry.
  TfrmMain &Open(const char *db = FIXTURE) {
    Folder.Write(DB_FILE_NAME, QByteArray("\xEF\xBB\xBF") + db);
    W = std::make_unique<TfrmMain>(Folder.Path());
    W->FExitProcess = [](int) {};
    W->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(W.get()));
    return *W;
  }
  QTreeWidgetItem *Node(const char *key) const { return W->FindNodeByKey(QLatin1String(key)); }
  QString Caption(const char *key) const { return Node(key) ? Node(key)->text(0) : QStringLiteral("<none>"); }
  // The tree as "depth:caption" lines.
  QStringList Tree() const {
    // The iterator walks every item in pre-order, collapsed ones included, and depth counts the
    // parents. A server inside a folder under the servers root comes out as, for example,
    // "2:web1".
    QStringList lines;
    for (QTreeWidgetItemIterator it(W->tvSvr); *it; ++it) {
      int depth = 0;
      for (QTreeWidgetItem *p = (*it)->parent(); p; p = p->parent()) ++depth;
      lines << QStringLiteral("%1:%2").arg(depth).arg((*it)->text(0));
    }
    return lines;
  }
  // Parses what was saved to disk, not the window's document, so a check here proves the command
  // also wrote the file. The caller owns the parsed tree.
  std::unique_ptr<TQJson> FileDoc() const { return std::unique_ptr<TQJson>(ParseDoc(Folder.Read(DB_FILE_NAME))); }
  // Keys of the children at a dotted path, in file order. The result is empty when the path does
  // not resolve.
  QStringList FileKeys(const char *path) const {
    QStringList keys;
    auto doc = FileDoc();
    if (const TQJson *data = doc->ItemByPath(QLatin1String(path)))
      for (const TQJson *c : data->Children()) keys << c->ValueByName("key", "");
    return keys;
  }
  // Only sets the selection and does not move the current item. Every key must have a node,
  // because a missing one is dereferenced.
  void Select(std::initializer_list<const char *> keys) {
    W->tvSvr->clearSelection();
    for (const char *k : keys) Node(k)->setSelected(true);
  }
  void RightClick(const char *key) {
    // The row is scrolled into view first, because a row off screen has no rectangle to click. The
    // menu pm1 is hidden after the click, so the next step does not run against an open popup.
    QTreeWidgetItem *n = Node(key);
    W->tvSvr->scrollToItem(n);
    QTest::mouseClick(W->tvSvr->viewport(), Qt::RightButton, {}, W->tvSvr->visualItemRect(n).center());
    W->pm1->hide();
  }
  QStringList VisibleMenu() const {
    // Names come in the menu's own order, so the comparisons check both which entries show and in
    // what order.
    QStringList names;
    for (QAction *a : W->pm1->actions())
      if (a->isVisible()) names << a->objectName();
    return names;
  }
  // Sends the drag events a drop of the current drag object on key produces, the
  // drag entering the tree over enterAt (by default over key itself); returns
  // whether the target accepted it.
  bool DropOn(const char *key, const char *enterAt = nullptr) {
    QTreeWidgetItem *n = Node(key);
    W->tvSvr->scrollToItem(n);
    const QPoint pos = W->tvSvr->visualItemRect(n).center();
    // With enterAt, the drag enters over one row and drops on another, as a real drag that starts
    // over its own node would.
    const QPoint enterPos = enterAt ? W->tvSvr->visualItemRect(Node(enterAt)).center() : pos;
    return DropNodesOnTree(W->tvSvr, enterPos, pos);
  }
  // The selection has to be in place before tvSvrStartDrag, because the drag object is built from
  // the selected nodes. The ctrl-click test shows this: selecting one server gives a node list of
  // one.
  bool Drag(std::initializer_list<const char *> keys, const char *target) {
    Select(keys);
    W->tvSvrStartDrag();
    return DropOn(target);
  }
};
} // namespace

TEST_F(TreeTest, StartupTreeFromTheDocument) {
  TfrmMain &w = Open();
  // The servers root reads 4x3 here, with 4 for its direct entries S0, F1, F2 and F3, and 3 for
  // the servers inside its folders. The later checks follow the same rule, for example 4x2 once
  // db1 is deleted. A server with an empty title shows its address, then " - " and its
  // description.
  EXPECT_EQ(Tree(), QStringList({"0:用户", "1:admin", "0:服务器(4x3)", "1:10.0.0.5 - db", "1:Web(x2)", "2:web1",
                                 "2:web2 - main store", "1:DB(x1)", "2:db1", "1:Empty(x0)"}));
  const struct {
    const char *key;
    int image;
  } images[] = {{"{4803A91A-49D0-4D2B-B6E1-EB7ECC43CB4C}", imgIDCardRoot},
                {"C1", imgIDCard},
                {"{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}", imgConnectionsRoot},
                {"F1", imgFolder},
                {"S1", imgServerDown}};
  // S1 is stored as connected, yet it shows the not-answering image, because start-up resets that
  // state.
  for (const auto &i : images) EXPECT_EQ(TfrmMain::NodeImage(Node(i.key)), i.image) << i.key;
  // Only the first top-level item, the card root, starts expanded.
  EXPECT_TRUE(w.tvSvr->topLevelItem(0)->isExpanded());
  // The default given is true, so this also fails if the member is missing. It proves start-up
  // wrote false, not that it removed the member.
  EXPECT_FALSE(TfrmMain::NodeItem(Node("S1"))->BoolByName("connected", true)) << "every start clears it";
  // The node holds the document's own record object, so comparing pointers shows no copy sits
  // between them. Index 1 is F1 because S0 comes first.
  EXPECT_EQ(TfrmMain::NodeItem(Node("F1")), w.FQJson()->ItemByPath("Connections.data")->Items(1));

  // The hover hint of a server is its description; other nodes keep the last hint.
  auto hint = [&](const char *key) {
    QTreeWidgetItem *n = Node(key);
    const QPoint pos = w.tvSvr->visualItemRect(n).center();
    QHelpEvent e(QEvent::ToolTip, pos, w.tvSvr->viewport()->mapToGlobal(pos));
    QApplication::sendEvent(w.tvSvr->viewport(), &e);
    return QToolTip::text();
  };
  // Rows inside collapsed folders have no rectangle, so everything is expanded before any hover.
  w.tvSvr->expandAll();
  EXPECT_EQ(hint("S2"), "main store");
  EXPECT_EQ(hint("F1"), "main store");
}

TEST_F(TreeTest, ClickedKindSetsCommandsAndMenu) {
  TfrmMain &w = Open();
  w.tvSvr->expandAll();
  // One row per node kind: whether each "new" command is enabled, and the exact visible
  // context-menu entries after a right-click on that node.
  const struct {
    const char *key;
    bool newFolder, newConnect, newCard;
    QStringList menu;
  } rows[] = {
      {"C1", false, false, true, {"mniEditIDCard", "mniDelIDCard"}},
      {"S1", false, true, false, {"mniConnect", "mniconnectfloatwindow1", "mniEditConnection", "mniDeleteConnection", "mniExportRdp"}},
      {"F1", false, true, false,
       {"mniEditFolder", "mniDelFolder", "mniApplyIDCard", "mniConnectAllClient", "mniBatchOpenSorted", "mniPing"}},
      {"{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}", true, true, false, {"mniApplyIDCard", "mniPing"}},
      {"{4803A91A-49D0-4D2B-B6E1-EB7ECC43CB4C}", false, false, true, {}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.key);
    RightClick(r.key);
    EXPECT_TRUE(Node(r.key)->isSelected());
    EXPECT_EQ(w.actNewFolder->isEnabled(), r.newFolder);
    EXPECT_EQ(w.actNewConnect->isEnabled(), r.newConnect);
    EXPECT_EQ(w.actNewIDCard->isEnabled(), r.newCard);
    EXPECT_EQ(VisibleMenu(), r.menu);
  }
}

TEST_F(TreeTest, NewItemsLandWhereTheSelectionSays) {
  TfrmMain &w = Open();
  // Only the address is typed, so the saved title equals the address, as the root-level check
  // below shows for 10.9.9.3.
  auto newServer = [&](const char *selected, const char *address) {
    Select({selected});
    WhenModal([address](QWidget *dlg) {
      QTest::keyClicks(Child<QLineEdit>(dlg, "edtSvr"), QLatin1String(address));
      Child<QPushButton>(dlg, "btnOK")->click();
    });
    w.actNewConnectExecute();
  };
  newServer("S1", "10.9.9.1");                                      // beside a server: its folder
  newServer("F2", "10.9.9.2");                                      // a folder
  newServer("{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}", "10.9.9.3"); // the root
  EXPECT_EQ(Caption("F1"), "Web(x3)");
  EXPECT_EQ(Caption("F2"), "DB(x2)");
  EXPECT_EQ(Caption("{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}"), "服务器(5x5)");
  auto doc = FileDoc();
  // Although S1 was selected, the new server is appended to F1 as its third entry, after web1 and
  // web2, rather than placed next to S1.
  EXPECT_EQ(doc->ItemByPath("Connections.data")->Items(1)->ItemByName("data")->Items(2)->ValueByName("server", ""),
            "10.9.9.1");
  // Index 4 means the server created with the root selected goes after S0, F1, F2 and F3.
  EXPECT_EQ(doc->ItemByPath("Connections.data")->Items(4)->ValueByName("title", ""), "10.9.9.3");

  Select({"C1"});
  WhenModal([](QWidget *dlg) {
    QTest::keyClicks(Child<QLineEdit>(dlg, "edtName"), "ops");
    QTest::keyClicks(Child<QLineEdit>(dlg, "edtUser"), "root");
    Child<QPushButton>(dlg, "btnOK")->click();
  });
  // With card C1 selected the new card goes into the card list, and the new folder below lands at
  // the end of the servers root, as the last tree line shows.
  w.actNewIDCardExecute();
  WhenModal([](QWidget *dlg) {
    QTest::keyClicks(Child<QLineEdit>(dlg, "edtName"), "Later");
    Child<QPushButton>(dlg, "btnOK")->click();
  });
  w.actNewFolderExecute();
  EXPECT_EQ(Tree().mid(0, 3), QStringList({"0:用户", "1:admin", "1:ops"}));
  EXPECT_EQ(Tree().last(), "1:Later(x0)");
  EXPECT_EQ(FileDoc()->ItemByPath("ID Cards.data")->Count(), 2);

  // Cancelled dialogs leave document, tree and file as they were.
  const QByteArray before = Folder.Read(DB_FILE_NAME);
  const QStringList tree = Tree();
  // Loops over member-function pointers, so the same cancelled dialog is checked for all three
  // "new" commands. Each pass selects S1 again.
  for (void (TfrmMain::*command)() : {&TfrmMain::actNewConnectExecute, &TfrmMain::actNewIDCardExecute,
                                      &TfrmMain::actNewFolderExecute}) {
    Select({"S1"});
    WhenModal([](QWidget *dlg) { Child<QPushButton>(dlg, "btnCancel")->click(); });
    (w.*command)();
  }
  EXPECT_EQ(Tree(), tree);
  EXPECT_EQ(Folder.Read(DB_FILE_NAME), before);
}

TEST_F(TreeTest, EditCommandsSetTheirOwnCaptions) {
  TfrmMain &w = Open();
  Select({"S1"});
  WhenModal([](QWidget *dlg) {
    QTest::keyClicks(Child<QLineEdit>(dlg, "edtDesc"), "front");
    Child<QPushButton>(dlg, "btnOK")->click();
  });
  w.actEditConnectExecute();
  // The edit dialog's caption form, with the description in parentheses, differs from the start-up
  // form " - description".
  EXPECT_EQ(Caption("S1"), "web1(front)");

  Select({"F1"});
  WhenModal([](QWidget *dlg) {
    auto *edt = Child<QLineEdit>(dlg, "edtName");
    edt->clear();
    QTest::keyClicks(edt, "db");
    Child<QPushButton>(dlg, "btnOK")->click();
  });
  w.actEditFolderExecute();
  // The expected caption after the folder edit is "dbx2", with no parentheses, while the file's
  // title is plain "db".
  EXPECT_EQ(Caption("F1"), "dbx2");
  EXPECT_EQ(FileDoc()->ItemByPath("Connections.data")->Items(1)->ValueByName("title", ""), "db");
  EXPECT_EQ(FileDoc()->ItemByPath("Connections.data")->Items(1)->ItemByName("data")->Items(0)->ValueByName(
                "description", ""),
            "front");

  Select({"C1"});
  WhenModal([](QWidget *dlg) {
    auto *edt = Child<QLineEdit>(dlg, "edtName");
    QTest::keyClick(edt, Qt::Key_End); // the name opens all selected
    QTest::keyClicks(edt, "2");
    Child<QPushButton>(dlg, "btnOK")->click();
  });
  w.actEditIDCardExecute();
  EXPECT_EQ(Caption("C1"), "admin2");

  // A selection of another kind (moved with the keyboard) runs nothing.
  const QByteArray before = Folder.Read(DB_FILE_NAME);
  // Each command checks the selected node's kind itself, so a card selected under the server
  // commands (or a server under the folder and card commands) writes nothing.
  Select({"C1"});
  w.actEditConnectExecute();
  w.actEditFolderExecute();
  w.actDelConnectExecute();
  Select({"S1"});
  w.actDelFolderExecute();
  w.actDelIDCardExecute();
  EXPECT_EQ(Folder.Read(DB_FILE_NAME), before);
}

TEST_F(TreeTest, DeletionsAskAndUpdateCounts) {
  TfrmMain &w = Open();
  {
    // Each block has its own recorder, so the queued answers and the recorded boxes do not carry
    // from one deletion to the next.
    TBoxRecorder boxes({QMessageBox::No});
    Select({"S3"});
    w.actDelConnectExecute();
    ASSERT_EQ(boxes.Shown.size(), 1);
    EXPECT_EQ(boxes.Shown[0].Text, "确定删除?");
    EXPECT_EQ(boxes.Shown[0].Icon, QMessageBox::Warning);
    EXPECT_TRUE(Node("S3"));
  }
  {
    TBoxRecorder boxes({QMessageBox::Yes});
    Select({"S3"});
    w.actDelConnectExecute();
    EXPECT_FALSE(Node("S3"));
    // After S3 goes, F2 is empty, and the root's second number drops from 3 to 2.
    EXPECT_EQ(Caption("F2"), "DB(x0)");
    EXPECT_EQ(Caption("{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}"), "服务器(4x2)");
    EXPECT_EQ(FileKeys("Connections.data"), QStringList({"S0", "F1", "F2", "F3"}));
  }
  {
    // Yes is queued, but a folder that still holds servers is refused with a single notice box,
    // and the folder stays.
    TBoxRecorder boxes({QMessageBox::Yes});
    Select({"F1"});
    w.actDelFolderExecute();
    ASSERT_EQ(boxes.Shown.size(), 1);
    EXPECT_EQ(boxes.Shown[0].Text, "无法删除，请先删除服务器");
    EXPECT_TRUE(Node("F1"));
  }
  {
    // Two Yes answers, one for each confirmation: the now-empty F2, then card C1.
    TBoxRecorder boxes({QMessageBox::Yes, QMessageBox::Yes});
    Select({"F2"});
    w.actDelFolderExecute();
    Select({"C1"});
    w.actDelIDCardExecute();
    EXPECT_FALSE(Node("F2"));
    EXPECT_FALSE(Node("C1"));
    EXPECT_EQ(Caption("{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}"), "服务器(3x2)");
    EXPECT_EQ(FileKeys("Connections.data"), QStringList({"S0", "F1", "F3"}));
    EXPECT_TRUE(FileKeys("ID Cards.data").isEmpty());
  }
}

TEST_F(TreeTest, DragAndDropMovesNodesAndItemsAlike) {
  TfrmMain &w = Open();
  w.tvSvr->expandAll();
  // Before any drag has carried a node, nothing is accepted.
  EXPECT_FALSE(DropOn("F2"));

  ASSERT_TRUE(Drag({"S0"}, "F2"));
  // S0 leaves the root's list, and F2 goes from one server to two.
  EXPECT_EQ(FileKeys("Connections.data"), QStringList({"F1", "F2", "F3"}));
  EXPECT_EQ(Caption("F2"), "DB(x2)");

  // Three servers from two folders: into F3, in the reverse of their list order.
  ASSERT_TRUE(Drag({"S1", "S2", "S3"}, "F3"));
  EXPECT_EQ(FileKeys("Connections.data.2.data").size(), 0);
  auto doc = FileDoc();
  QStringList f3;
  // Read straight from the file: the three servers reach F3 as S3, S2, S1, the reverse of their
  // selection order.
  for (const TQJson *c : doc->ItemByPath("Connections.data")->Items(2)->ItemByName("data")->Children())
    f3 << c->ValueByName("key", "");
  EXPECT_EQ(f3, QStringList({"S3", "S2", "S1"}));
  EXPECT_EQ(Caption("F1"), "Web(x0)");
  // F2 keeps only S0, which was moved in earlier; db1 left for F3.
  EXPECT_EQ(Caption("F2"), "DB(x1)");
  EXPECT_EQ(Caption("F3"), "Empty(x3)");
  EXPECT_EQ(Node("S1")->parent(), Node("F3"));

  // A folder dropped on another folder goes before it; a server on a server in a
  // folder goes before that server.
  ASSERT_TRUE(Drag({"F3"}, "F1"));
  EXPECT_EQ(FileKeys("Connections.data"), QStringList({"F3", "F1", "F2"}));
  // Top-level item 1 is the servers root, whose first child is now F3.
  EXPECT_EQ(w.tvSvr->topLevelItem(1)->child(0), Node("F3"));
  ASSERT_TRUE(Drag({"S0"}, "S2"));
  EXPECT_EQ(Node("S0")->parent(), Node("F3"));
  // F3 held S3, S2, S1. S0 dropped on S2 goes before it, giving S3, S0, S2, S1, so S0 is at index
  // 1.
  EXPECT_EQ(Node("F3")->indexOfChild(Node("S0")), 1);

  // Refusals: nothing changes.
  const QByteArray before = Folder.Read(DB_FILE_NAME);
  const struct {
    std::initializer_list<const char *> drag;
    const char *target;
  } refused[] = {
      {{"S1"}, "{4803A91A-49D0-4D2B-B6E1-EB7ECC43CB4C}"}, // the card root
      {{"S1"}, "C1"},                                     // a card
      {{"S1", "S2"}, "S2"},                               // a node being dragged
      {{"F1"}, "S3"},                                     // a folder into a folder
      {{"C1"}, "F1"},                                     // only cards: an empty list still moves nothing
  };
  for (const auto &r : refused) {
    SCOPED_TRACE(r.target);
    if (Drag(r.drag, r.target)) {
      EXPECT_EQ(Folder.Read(DB_FILE_NAME), before);
    }
  }
  EXPECT_FALSE(Drag({"S1"}, "C1"));
  EXPECT_FALSE(Drag({"F1"}, "S3"));

  // A server directly under the root cannot take children.
  ASSERT_TRUE(Drag({"S3"}, "{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}"));
  EXPECT_FALSE(Drag({"S1"}, "S3"));
  EXPECT_EQ(FileKeys("Connections.data").last(), "S3");
}

// A drag starts over its own node (and an expanded folder dragged downwards enters
// over its own first child): the tree must still take the drop elsewhere.
TEST_F(TreeTest, DragEnteringOverADraggedNodeStillDrops) {
  const struct {
    const char *drag, *enterAt, *target, *parentAfter;
  } cases[] = {
      {"S1", "S1", "F2", "F2"},
      {"F1", "S1", "{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}", "{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}"},
  };
  // Each case starts from the untouched fixture, because the first case's move would otherwise
  // change the second.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.drag);
    W.reset(); // the database folder is locked while a window holds it
    TfrmMain &w = Open();
    w.tvSvr->expandAll();
    Select({c.drag});
    w.tvSvrStartDrag();
    EXPECT_TRUE(DropOn(c.target, c.enterAt));
    EXPECT_EQ(Node(c.drag)->parent(), Node(c.parentAfter));
    // A dragged node's key appears in the root's list only when the drop made it a direct child of
    // the root.
    EXPECT_EQ(FileKeys("Connections.data").contains(QLatin1String(c.drag)),
              c.parentAfter == QLatin1String("{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}"));
  }
}

// Ctrl/Shift+click then a command from the context menu: the right click must not
// undo the selection it is meant to act on.
TEST_F(TreeTest, RightClickInsideTheSelectionKeepsIt) {
  TfrmMain &w = Open();
  w.tvSvr->expandAll();
  // Keys are sorted, so the comparison ignores the order in which the tree reports its selection.
  auto selected = [&] {
    QStringList keys;
    for (QTreeWidgetItem *n : w.tvSvr->selectedItems()) keys << TfrmMain::NodeItem(n)->ValueByName("key", "");
    keys.sort();
    return keys;
  };
  Select({"S1", "S2", "S3"});
  RightClick("S2");
  EXPECT_EQ(selected(), QStringList({"S1", "S2", "S3"}));
  EXPECT_EQ(VisibleMenu(),
            QStringList({"mniConnect", "mniconnectfloatwindow1", "mniEditConnection", "mniDeleteConnection", "mniExportRdp"}));
  // A command for one node takes the one clicked.
  QString edited;
  WhenModal([&](QWidget *dlg) {
    edited = Child<QLineEdit>(dlg, "edtTitle")->text();
    Child<QPushButton>(dlg, "btnCancel")->click();
  });
  w.actEditConnectExecute();
  EXPECT_EQ(edited, "web2");

  RightClick("S0");
  // A right-click outside the selection replaces the selection with the clicked node.
  EXPECT_EQ(selected(), QStringList({"S0"})) << "outside the selection only the clicked node is selected";
}

// Enter in the filter field does what the search picture does; applying an ID card
// shows the new descriptions at once.
TEST_F(TreeTest, FilterEnterSearchesAndAppliedCardCaptionsShowAtOnce) {
  TfrmMain &w = Open();
  w.tvSvr->expandAll();
  w.tvSvr->clearSelection();
  w.edtFilter->setText(QStringLiteral("db1"));
  // Return in the filter field selects the first title that holds the text, just as clicking the
  // search picture does.
  QTest::keyClick(w.edtFilter, Qt::Key_Return);
  EXPECT_EQ(w.tvSvr->selectedItems(), QList<QTreeWidgetItem *>({Node("S3")}));

  Select({"F1"});
  // OK with the dialog's defaults applies card C1 to F1. Its servers at once show C1's
  // description, while S0 at the root and db1 in DB keep their captions.
  WhenModal([](QWidget *dlg) { Child<QPushButton>(dlg, "btnOK")->click(); });
  w.actApplyIDCardExecute();
  const struct {
    const char *key, *caption;
  } captions[] = {
      {"S1", "web1 - not shown"},
      {"S2", "web2 - not shown"},
      {"S0", "10.0.0.5 - db"}, // outside the folder
      {"S3", "db1"},
  };
  for (const auto &c : captions) EXPECT_EQ(Caption(c.key), QString::fromUtf8(c.caption)) << c.key;
}

TEST_F(TreeTest, CtrlClickedNodeIsCarriedAndForgottenWhenDeleted) {
  TfrmMain &w = Open();
  w.tvSvr->expandAll();
  QTreeWidgetItem *s3 = Node("S3");
  // A ctrl-click records the clicked node in FLastNode.
  QTest::mouseClick(w.tvSvr->viewport(), Qt::LeftButton, Qt::ControlModifier, w.tvSvr->visualItemRect(s3).center());
  EXPECT_EQ(w.FLastNode, s3);
  {
    TBoxRecorder boxes({QMessageBox::Yes});
    Select({"S3"});
    w.actDelConnectExecute();
  }
  // Deleting the node clears FLastNode, so the next drag carries only the selected S1.
  EXPECT_EQ(w.FLastNode, nullptr) << "a deleted node is never carried into a drag";
  Select({"S1"});
  w.tvSvrStartDrag();
  ASSERT_TRUE(w.FDrgItem);
  EXPECT_EQ(w.FDrgItem->FNodeList.size(), 1);
}

TEST_F(TreeTest, BulkImportAddsTheRowsItKeeps) {
  TfrmMain &w = Open();
  // The dialog is filled, the import runs, and then the dialog is closed with Cancel, so the rows
  // already kept must stay.
  auto import = [&](const char *text) {
    WhenModal([text](QWidget *dlg) {
      Child<QTextEdit>(dlg, "redtClient")->setPlainText(QString::fromUtf8(text));
      Child<QPushButton>(dlg, "btnImport")->click();
      Child<QPushButton>(dlg, "btnCancel")->click();
    });
    w.actBulkImportExecute();
  };
  {
    TBoxRecorder boxes({QMessageBox::Ok});
    import("10.5.0.1,admin,123,3389\n10.5.0.2,admin,456,3390\n");
  }
  // Imported rows go to a folder with the fixed key KEY_IMPORT_FOLDER, titled "New Import".
  EXPECT_EQ(Caption("{4822C5A2-4A27-477E-882D-A1801C285057}"), "New Import(x2)");
  {
    TBoxRecorder boxes({QMessageBox::Ok});
    import("10.5.0.3,admin,1,3389\n\n10.5.0.4,admin,1,3389");
    ASSERT_FALSE(boxes.Shown.isEmpty());
    // The blank second line is reported as "Error in Row 1". The row before it is kept, and the
    // row after it is not imported.
    EXPECT_EQ(boxes.Shown.last().Text, "Error in Row 1");
  }
  EXPECT_EQ(Caption("{4822C5A2-4A27-477E-882D-A1801C285057}"), "New Import(x3)");
  auto doc = FileDoc();
  const TQJson *folder = doc->ItemByPath("Connections.data")->Items(4);
  EXPECT_EQ(folder->ValueByName("key", ""), KEY_IMPORT_FOLDER);
  EXPECT_EQ(folder->ItemByName("data")->Count(), 3) << "the row before the failing one is saved";
  // The second import reuses the folder, so the root holds five entries, not six.
  EXPECT_EQ(doc->ItemByPath("Connections.data")->Count(), 5) << "one import folder, reused";
  EXPECT_EQ(Caption("{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}"), "服务器(5x6)");
}

// However many records a command adds or moves, it writes the database once, at
// its end; a bulk import that fails at a line saves the lines before it.
TEST_F(TreeTest, ACommandSavesOnceAtItsEnd) {
  TfrmMain &w = Open();
  w.tvSvr->expandAll();
  TTestFolder other;
  other.Write("src.json", QByteArray(R"({"Connections":{"data":[
      {"key":"F1","type":3,"data":[{"key":"S7","type":2,"title":"m7"},{"key":"S8","type":2,"title":"m8"}]},
      {"key":"F9","type":3,"title":"Merged","data":[{"key":"S9","type":2,"title":"m9"},{"key":"S10","type":2}]}]}})"));
  w.FFileDialogHook = [&](QFileDialog &) { return other.File("src.json"); };
  auto import = [&](const char *text) {
    WhenModal([text](QWidget *dlg) {
      Child<QTextEdit>(dlg, "redtClient")->setPlainText(QString::fromUtf8(text));
      Child<QPushButton>(dlg, "btnImport")->click();
      Child<QPushButton>(dlg, "btnCancel")->click();
    });
    w.actBulkImportExecute();
  };
  const struct {
    const char *name;
    std::function<void()> run;
  } commands[] = {
      {"bulk import", [&] { import("127.0.0.11,admin,1,3389\n127.0.0.12,admin,1,3389\n127.0.0.13,admin,1,3389"); }},
      {"bulk import failing at its third line", [&] { import("127.0.0.14,admin,1,3389\n127.0.0.15,admin,1,3389\nx"); }},
      {"merge", [&] { w.actImportExecute(); }},
      {"move of three servers", [&] { ASSERT_TRUE(Drag({"S1", "S2", "S3"}, "F3")); }},
      {"ID card onto the root and its folders",
       [&] {
         Select({"{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}"});
         WhenModal([](QWidget *dlg) {
           ClickCheck(Child<QCheckBox>(dlg, "chkSubfolders"));
           Child<QPushButton>(dlg, "btnOK")->click();
         });
         w.actApplyIDCardExecute();
       }},
  };
  for (const auto &c : commands) {
    SCOPED_TRACE(c.name);
    // Every question a command asks is answered Yes, then Ok.
    TBoxRecorder boxes({QMessageBox::Yes}, QMessageBox::Ok);
    const int before = w.FStore.SaveCount();
    c.run();
    // SaveCount must rise by exactly one per command, however many records it added, moved or
    // changed, including the import that failed at its third line.
    EXPECT_EQ(w.FStore.SaveCount() - before, 1);
  }
  // Five imported servers: three from the first import, and two kept from the import that failed
  // at "x".
  EXPECT_EQ(Caption("{4822C5A2-4A27-477E-882D-A1801C285057}"), "New Import(x5)");
  EXPECT_EQ(Caption("F9"), "Merged(x2)");
  // The merge added S7 and S8 to F1 behind S1 and S2. The later drag moved those two to F3, which
  // leaves S7 and S8.
  EXPECT_EQ(Caption("F1"), "Web(x2)");
  EXPECT_EQ(Caption("F3"), "Empty(x3)");
  EXPECT_EQ(FileKeys("Connections.data"),
            QStringList({"S0", "F1", "F2", "F3", "{4822C5A2-4A27-477E-882D-A1801C285057}", "F9"}));
  auto doc = FileDoc();
  auto keysIn = [&](int record) {
    QStringList keys;
    for (const TQJson *c : doc->ItemByPath("Connections.data")->Items(record)->ItemByName("data")->Children())
      keys << c->ValueByName("key", "");
    return keys;
  };
  EXPECT_EQ(keysIn(1), QStringList({"S7", "S8"}));
  EXPECT_EQ(keysIn(3), QStringList({"S3", "S2", "S1"}));
  EXPECT_EQ(keysIn(4).size(), 5);
  // The card applied to the root with subfolders checked reached the servers in F3, giving them
  // C1's user.
  EXPECT_EQ(doc->ItemByPath("Connections.data")->Items(3)->ItemByName("data")->Items(0)->ValueByName("user", ""),
            "administrator");
}

TEST_F(TreeTest, MergeAndRestoreShowTheirItemsAtOnce) {
  TfrmMain &w = Open();
  TTestFolder other;
  other.Write("src.json", QByteArray(R"({"Connections":{"data":[
      {"key":"F1","type":3,"data":[{"key":"S9","type":2,"title":"new in Web"}]},
      {"key":"F9","type":3,"title":"Merged","data":[{"key":"S8","type":2,"title":"m1"}]}]},
    "ID Cards":{"data":[{"key":"C9","type":1,"title":"merged card"}]}})"));
  w.FFileDialogHook = [&](QFileDialog &) { return other.File("src.json"); };
  {
    TBoxRecorder boxes({QMessageBox::Yes, QMessageBox::Ok});
    // The merge puts S9 into the existing F1, because F1's key matches, and adds F9 and card C9 as
    // new records.
    w.actImportExecute();
  }
  EXPECT_EQ(Caption("S9"), "new in Web");
  EXPECT_EQ(Node("S9")->parent(), Node("F1"));
  EXPECT_EQ(Caption("F9"), "Merged(x1)");
  EXPECT_EQ(Caption("C9"), "merged card");
  // The root now has five direct entries, with F9 added, and five servers inside folders, with S9
  // and S8 added.
  EXPECT_EQ(Caption("{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}"), "服务器(5x5)");

  // A backup restored over the database replaces the tree.
  w.FStore.Backup(other.File("b.bak"));
  {
    TBoxRecorder boxes({QMessageBox::Yes});
    Select({"S9"});
    w.actDelConnectExecute();
  }
  w.FFileDialogHook = [&](QFileDialog &) { return other.File("b.bak"); };
  {
    TBoxRecorder boxes({QMessageBox::Ok});
    w.actRestoreExecute();
  }
  EXPECT_TRUE(Node("S9"));
  // After the restore, the node holds the very record the store finds under F1, so the tree was
  // rebuilt from the restored document.
  EXPECT_EQ(TfrmMain::NodeItem(Node("S9")), w.FStore.FindChildByKey(w.FStore.FindItemByKey("F1"), "S9"));
}

TEST_F(TreeTest, SearchSelectsTheFirstTitleThatHoldsTheText) {
  TfrmMain &w = Open();
  const struct {
    const char *text;
    const char *key; // nullptr: nothing selected
  } cases[] = {
      {"web", "S1"},
      {" db1 ", "S3"},
      {"10.0", nullptr}, // the address is not looked at
      {"用", "{4803A91A-49D0-4D2B-B6E1-EB7ECC43CB4C}"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    w.tvSvr->clearSelection();
    w.edtFilter->setText(QString::fromUtf8(c.text));
    QTest::mouseClick(w.imgSearch, Qt::LeftButton);
    const QList<QTreeWidgetItem *> sel = w.tvSvr->selectedItems();
    if (c.key) {
      ASSERT_EQ(sel.size(), 1);
      EXPECT_EQ(sel[0], Node(c.key));
    } else {
      EXPECT_TRUE(sel.isEmpty());
    }
  }
}

TEST_F(TreeTest, LargeDatabaseIsReadBesideTheShownWindow) {
  const qint64 old = TfrmMain::FAsyncLoadBytes;
  // A threshold of zero makes every database file take the background read. The old value is put
  // back at the end of the test.
  TfrmMain::FAsyncLoadBytes = 0;
  Folder.Write(DB_FILE_NAME, QByteArray("\xEF\xBB\xBF") + FIXTURE);
  W = std::make_unique<TfrmMain>(Folder.Path());
  QSignalSpy loaded(W.get(), &TfrmMain::Loaded);
  EXPECT_TRUE(W->Loading());
  // While the read runs, the document pointer is null, so commands have no document to act on.
  EXPECT_EQ(W->FQJson(), nullptr) << "no command may touch the document while it is read";
  W->show();
  ASSERT_TRUE(loaded.wait(10000));
  EXPECT_FALSE(W->Loading());
  EXPECT_EQ(Tree().size(), 10);
  EXPECT_EQ(Caption("F1"), "Web(x2)");

  // An unreadable file: one error box, and nothing is saved afterwards.
  TTestFolder broken;
  broken.Write(DB_FILE_NAME, "{ not json");
  TBoxRecorder boxes({QMessageBox::Ok});
  TfrmMain w2(broken.Path());
  QSignalSpy loaded2(&w2, &TfrmMain::Loaded);
  ASSERT_TRUE(loaded2.wait(10000));
  EXPECT_EQ(boxes.Shown.size(), 1);
  // After a load that failed, saving refuses, and the broken file is left exactly as it was.
  EXPECT_FALSE(w2.SaveData(w2.FQJson(), true));
  EXPECT_EQ(broken.Read(DB_FILE_NAME), "{ not json");
  TfrmMain::FAsyncLoadBytes = old;
}

TEST_F(TreeTest, ServerImagesFollowTheirProbes) {
  // Runs where only loopback exists: 127.0.0.1 answers, 192.0.2.1 has no route.
  TfrmMain &w = Open(R"({"ID Cards": {"key": "c", "type": 5, "title": "用户", "data": []},
    "Connections": {"key": "{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}", "type": 4, "title": "服务器", "data": [
      {"type": 2, "key": "UP", "title": "up", "server": "127.0.0.1"},
      {"type": 2, "key": "DOWN", "title": "down", "server": "192.0.2.1"},
      {"type": 3, "key": "F", "title": "behind", "jumphost": {"host": "bastion"}, "data": [
        {"type": 2, "key": "BEHIND", "title": "behind", "server": "192.0.2.2"},
        {"type": 2, "key": "OWNWAY", "title": "own way", "server": "192.0.2.3", "inherit": {"jumphost": false}}]}]},
    "PublicParam": {}})");
  EXPECT_EQ(TfrmMain::NodeImage(Node("UP")), imgServerDown) << "every server starts as not answering";
  EXPECT_TRUE(QTest::qWaitFor([&] { return TfrmMain::NodeImage(Node("UP")) == imgServerUp; }, 15000));
  EXPECT_EQ(TfrmMain::NodeImage(Node("DOWN")), imgServerDown);
  // Behind a jump host no answer means nothing: the server shows as unknown,
  // unless it goes its own way.
  EXPECT_TRUE(QTest::qWaitFor([&] { return TfrmMain::NodeImage(Node("BEHIND")) == imgServerUnknown; }, 15000));
  // The "inherit" member set to jumphost false makes OWNWAY ignore its folder's jump host, so it
  // shows as down rather than unknown.
  EXPECT_EQ(TfrmMain::NodeImage(Node("OWNWAY")), imgServerDown);
  // Counts the probe threads alive now, so that deleting one server can be seen as exactly one
  // fewer.
  const int probes = TPingThread::InstanceCount();

  // A deleted server's probe ends and frees itself.
  TBoxRecorder boxes({QMessageBox::Yes});
  Select({"UP"});
  w.actDelConnectExecute();
  EXPECT_TRUE(QTest::qWaitFor([&] { return TPingThread::InstanceCount() == probes - 1; }, 15000));
}

namespace {
struct TPaintCount : QObject {
  // Counts the viewport's paint events and returns false, so painting itself goes on.
  int Count = 0;
  bool eventFilter(QObject *, QEvent *e) override {
    if (e->type() == QEvent::Paint) ++Count;
    return false;
  }
};
} // namespace

TEST_F(TreeTest, RowsArePaintedBeforeProbesAndLoadedListeners) {
  Folder.Write(DB_FILE_NAME, QByteArray("\xEF\xBB\xBF") + FIXTURE);
  W = std::make_unique<TfrmMain>(Folder.Path());
  W->FExitProcess = [](int) {};
  TPaintCount paints;
  W->tvSvr->viewport()->installEventFilter(&paints);
  int paintsAtLoaded = -1;
  bool probeAtLoaded = true;
  // Connected before show, so the handler sees the first Loaded. It records how many paints had
  // happened and whether S1 already had a probe thread.
  QObject::connect(W.get(), &TfrmMain::Loaded, [&] {
    paintsAtLoaded = paints.Count;
    probeAtLoaded = TfrmMain::NodeItem(Node("S1"))->FPingThd != nullptr;
  });
  W->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return paintsAtLoaded >= 0; }, 10000));
  EXPECT_GE(paintsAtLoaded, 1) << "Loaded came before the tree's rows were painted";
  EXPECT_FALSE(probeAtLoaded) << "probes started before the rows were painted";
  // Probes are started after Loaded and drained later. Once none is pending, S3 has its probe.
  EXPECT_TRUE(QTest::qWaitFor([&] { return W->PendingProbes() == 0; }, 10000));
  EXPECT_NE(TfrmMain::NodeItem(Node("S3"))->FPingThd, nullptr);
}

// A server's image changing where it cannot be seen (inside a collapsed folder)
// paints nothing; one that can be seen repaints its own row, not the whole tree.
TEST_F(TreeTest, ImageChangesRepaintOnlyRowsThatCanBeSeen) {
  Open(R"({"ID Cards": {"key": "c", "type": 5, "title": "用户", "data": []},
    "Connections": {"key": "R", "type": 4, "title": "服务器", "data": [
      {"type": 2, "key": "TOP", "title": "top", "server": "192.0.2.1"},
      {"key": "F1", "type": 3, "title": "f", "data": [{"type": 2, "key": "IN", "title": "in", "server": "192.0.2.1"}]}]},
    "PublicParam": {}})");
  W->tvSvr->expandAll();
  // F1 is collapsed, so IN has no visible row while TOP does.
  Node("F1")->setExpanded(false);
  W->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(W.get()));
  struct TPaintRects : QObject {
    QList<QRect> Rects;
    bool eventFilter(QObject *, QEvent *e) override {
      if (e->type() == QEvent::Paint) Rects << static_cast<QPaintEvent *>(e)->rect();
      return false;
    }
  } paints;
  // Paints already queued from showing the window are flushed before the filter is installed, so
  // only the repaint from the image change is counted.
  QCoreApplication::processEvents();
  W->tvSvr->viewport()->installEventFilter(&paints);
  const struct {
    const char *Key;
    bool Painted;
  } cases[] = {{"IN", false}, {"TOP", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Key);
    paints.Rects.clear();
    QTreeWidgetItem *n = Node(c.Key);
    // The image is toggled from whatever it is, which guarantees a real change whether or not a
    // probe has already answered.
    TfrmMain::SetNodeImage(n, TfrmMain::NodeImage(n) == imgServerUp ? imgServerDown : imgServerUp);
    QTest::qWait(50);
    if (!c.Painted) {
      EXPECT_TRUE(paints.Rects.isEmpty());
      continue;
    }
    ASSERT_FALSE(paints.Rects.isEmpty());
    // Each repainted rectangle is at most one row high, so the change repainted its own row, not
    // the whole viewport.
    for (const QRect &r : paints.Rects) EXPECT_LE(r.height(), W->tvSvr->visualItemRect(n).height());
  }
}

TEST_F(TreeTest, HiddenServersWaitLongAndAreProbedAtOnceWhenShown) {
  using Clock = TPingThread::Clock;
  Open(R"({"ID Cards": {"key": "c", "type": 5, "title": "用户", "data": []},
    "Connections": {"key": "{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}", "type": 4, "title": "服务器", "data": [
      {"type": 2, "key": "TOP", "title": "top", "server": "127.0.0.1"},
      {"key": "F1", "type": 3, "title": "f", "data": [{"type": 2, "key": "IN", "title": "in", "server": "127.0.0.1"}]},
      {"key": "F2", "type": 3, "title": "g", "data": [{"type": 2, "key": "OUT", "title": "out", "server": "127.0.0.1"}]}]},
    "PublicParam": {}})");
  auto probe = [&](const char *key) -> TPingThread * { return TfrmMain::NodeItem(Node(key))->FPingThd; };
  // Every server has its probe before any wait is read, because probe() dereferences FPingThd.
  ASSERT_TRUE(QTest::qWaitFor([&] { return W->PendingProbes() == 0; }, 10000));
  QTreeWidgetItem *root = Node("{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}");
  // The servers root is collapsed, so all three servers are hidden and start on the idle wait.
  ASSERT_FALSE(root->isExpanded()) << "only the first root starts expanded";
  struct TState {
    const char *Key;
    int Wait;
  };
  auto expectWaits = [&](std::initializer_list<TState> states) {
    for (const TState &s : states) EXPECT_EQ(probe(s.Key)->PassWait(), s.Wait) << s.Key;
  };
  expectWaits({{"TOP", PING_IDLE_WAIT_MS}, {"IN", PING_IDLE_WAIT_MS}, {"OUT", PING_IDLE_WAIT_MS}});
  // The first pass comes as for any server; the next one a long wait later.
  // A pass has ended on the long wait: the next one is far off.
  auto waitsLong = [&](const char *key) {
    return QTest::qWaitFor(
        [&] { return probe(key)->Passes() > 0 && probe(key)->NextPass() > Clock::now() + std::chrono::seconds(10); },
        15000);
  };
  for (const char *key : {"TOP", "IN"}) EXPECT_TRUE(waitsLong(key)) << key;

  // Shown: the short wait, and a pass due from the moment the row appeared (or run already).
  auto showsAtOnce = [&](const char *key, QTreeWidgetItem *opened) {
    const uint64_t passes = probe(key)->Passes();
    opened->setExpanded(true);
    const Clock::time_point shown = Clock::now();
    EXPECT_TRUE(probe(key)->NextPass() <= shown || probe(key)->Passes() > passes) << key << " not probed at once";
  };
  // Expanding the root shows TOP only. IN stays hidden inside the still-collapsed F1.
  showsAtOnce("TOP", root);
  expectWaits({{"TOP", PING_PASS_WAIT_MS}, {"IN", PING_IDLE_WAIT_MS}, {"OUT", PING_IDLE_WAIT_MS}});
  showsAtOnce("IN", Node("F1"));
  expectWaits({{"TOP", PING_PASS_WAIT_MS}, {"IN", PING_PASS_WAIT_MS}, {"OUT", PING_IDLE_WAIT_MS}});

  // Collapsing the root hides the open folder's servers too; opening it again shows them.
  root->setExpanded(false);
  expectWaits({{"TOP", PING_IDLE_WAIT_MS}, {"IN", PING_IDLE_WAIT_MS}, {"OUT", PING_IDLE_WAIT_MS}});
  EXPECT_TRUE(waitsLong("IN"));
  // Opening the root again shows IN straight away, because F1 is still expanded beneath it.
  showsAtOnce("IN", root);
  expectWaits({{"TOP", PING_PASS_WAIT_MS}, {"IN", PING_PASS_WAIT_MS}, {"OUT", PING_IDLE_WAIT_MS}});

  // A server dragged into a collapsed folder goes to the long wait.
  ASSERT_TRUE(Drag({"IN"}, "F2"));
  expectWaits({{"IN", PING_IDLE_WAIT_MS}});
}
