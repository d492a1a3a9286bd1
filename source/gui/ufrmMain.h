// The main window: owns the database, the server tree, the tab area and the list
// of open session windows, and carries every command.
#pragma once

#include "uSvrStore.h"
#include "uTreeRules.h"

#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QPalette>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QAction;
class QFileDialog;
class QLabel;
class QLineEdit;
class QMenu;
class QSplitter;
class QTabWidget;
class QThread;
class QToolButton;
class QDragMoveEvent;
class QDropEvent;
class QHelpEvent;
class QMouseEvent;
class QTreeWidget;
class QTreeWidgetItem;
class TMainTeam;
class TPingThread;
class TfrmClient;
struct TProbeResult;

// The drag object of the tree: the nodes being dragged. It does not own them.
class TDragItem {
public:
  QList<QTreeWidgetItem *> FNodeList;
};

class TfrmMain : public QMainWindow {
  Q_OBJECT
public:
  // appPath: the folder holding the database, with a trailing separator.
  explicit TfrmMain(const QString &appPath, QWidget *parent = nullptr);
  ~TfrmMain() override;

  // --- controls
  QWidget *pnlLeft;
  QWidget *tbMain;
  QToolButton *btnTools;
  QMenu *mnuTools;
  QTreeWidget *tvSvr;
  QWidget *pnlFilter;
  QLineEdit *edtFilter;
  QLabel *imgSearch;
  QSplitter *splMain;
  QTabWidget *pgcntrl1;
  QToolButton *btnTabList;
  QMenu *mnuTabList;
  QFileDialog *dlgSave;
  QFileDialog *dlgOpenData;
  // Import from other programs and .rdp export.
  QFileDialog *dlgImportFrom, *dlgExportRdp;

  // --- commands
  QAction *actNewFolder;
  QAction *actNewConnect;
  QAction *actNewIDCard;
  QAction *actWeb;
  QAction *actSetting;
  QAction *actTile;
  QAction *actBackup;
  QAction *actRestore;
  QAction *actImport;
  QAction *actBulkImport;
  QAction *actImportFrom;
  QAction *actExportRdp;
  QAction *actAbout;
  QAction *actExit;
  QAction *actSearch;
  QAction *actEditConnect;
  QAction *actDelConnect;
  QAction *actEditFolder;
  QAction *actDelFolder;
  QAction *actEditIDCard;
  QAction *actDelIDCard;
  QAction *actApplyIDCard;
  // Context-menu commands carried by sessions and the monitor.
  QAction *actConnect;
  QAction *actConnectFloat;
  QAction *actConnectAll;
  QAction *actBatchOpenSorted;
  QAction *actPing;

  // --- the tree's context menu
  QMenu *pm1;
  QAction *mniConnect, *mniconnectfloatwindow1, *mniEditConnection, *mniDeleteConnection, *mniEditIDCard, *mniDelIDCard,
      *mniEditFolder, *mniDelFolder, *mniApplyIDCard, *mniConnectAllClient, *mniBatchOpenSorted, *mniPing;
  QAction *mniExportRdp = nullptr;

  // --- state
  TSvrStore FStore;
  // Servers of sessions opened from outside the tree, alive as long as the window.
  std::vector<std::unique_ptr<TQJson>> FExternalItems;
  // Null while a large database is still being read.
  TQJson *FQJson() const { return FLoading ? nullptr : FStore.Doc(); }
  // Databases at least this large are read on a worker thread while the window
  // already shows; the tree fills when the reading is done.
  static qint64 FAsyncLoadBytes;
  bool Loading() const { return FLoading; }
  // Server probes made by the load and not started yet.
  size_t PendingProbes() const { return FPendingProbes.size() - FPendingNext; }
  bool FLoad = false;
  bool FCanClose = false;
  QList<QWidget *> FOpenClients;
  bool FAutoClose = false;
  QTreeWidgetItem *FLastNode = nullptr;
  std::unique_ptr<TDragItem> FDrgItem;

  // Ends the process at once on the quick close path; replaceable so that a test
  // can watch the close without losing its process.
  std::function<void(int)> FExitProcess;
  // When set, called instead of running a file dialog: returns the chosen path, or
  // an empty text for a cancel.
  std::function<QString(QFileDialog &)> FFileDialogHook;

  // False when another process holds the database folder or the folder cannot be
  // written; the database is then open read-only.
  bool LockHeld() const { return FLockHeld; }
  // Another process holds the database folder; nothing was loaded.
  bool InUseElsewhere() const { return !FLockHeld && FStore.LockFailure() == TSvrStore::lfInUse; }
  const QString &LockHolder() const { return FLockHolder; }

  // The look switched by F5: native style flag and skinning, both off at start.
  bool NativeStyle() const { return FNativeStyle; }
  bool SkinActive() const { return FSkinActive; }
  // True while the light-grey skin is what the user sees.
  bool SkinShown() const { return FSkinActive && !FNativeStyle; }
  static QPalette SkinPalette();

  void LoadData();
  // Write errors are shown to the user; false when nothing was written.
  bool SaveData(TQJson *doc, bool force);
  // A new active web page tab; with a url, the page opens it when first shown.
  void OpenWebTab(const QString &url = QString());
  // Whether the first showing opens the two start pages.
  bool FStartPages = true;

  // --- the tree
  // A node's document item and image index.
  static TQJson *NodeItem(const QTreeWidgetItem *node);
  static void BindNode(QTreeWidgetItem *node, TQJson *item);
  static int NodeImage(const QTreeWidgetItem *node);
  static void SetNodeImage(QTreeWidgetItem *node, int image);
  QTreeWidgetItem *AddTreeNode(QTreeWidgetItem *parent, TQJson *item);
  void UpdateNodeCaption(QTreeWidgetItem *node, TQJson *item);
  QTreeWidgetItem *FindNodeByKey(const QString &key) const;
  // The node made for item, if any.
  QTreeWidgetItem *NodeOf(const TQJson *item) const;
  // BindNode that NodeOf and FindNodeByKey then know of.
  void MapNode(QTreeWidgetItem *node, TQJson *item);
  TQJson *FindItemByKey(const QString &key) const { return FStore.FindItemByKey(key); }
  void UpdateActions(int type);
  // Moves one node (and its item) for a drop on target; the caller saves.
  void MoveNode(QTreeWidgetItem *target, QTreeWidgetItem *node);
  // Whether a drop of the current drag object on target is accepted.
  bool CanDropOn(QTreeWidgetItem *target) const;
  // The facts of the tree that decide where node goes when dropped on target.
  TDropCase DropCase(const QTreeWidgetItem *target, const QTreeWidgetItem *node) const;

  // --- sessions
  // Opens the node's server in a new tab (a floating window for a full-screen server).
  void ConnectNode(QTreeWidgetItem *node);
  void ConnectNodeFloat(QTreeWidgetItem *node);
  // Opens every server of the first selected folder, their failures told in one box.
  void ConnectFolder(bool floating);
  TQJson *ConnectableItem(QTreeWidgetItem *node) const;
  // Opens the server with that key in a floating window.
  void OpenClientFormKey(const QString &pvKey);
  void AddOpenClnt(TfrmClient *aFrmClnt);
  void RemoveOpenClnt(TfrmClient *aFrmClnt);
  // The user pressed the close button of tab ATabIndex; ACanClose says whether the
  // tab then goes.
  void pgcntrl1CanCloseEx(QObject *Sender, int ATabIndex, bool &ACanClose);

  // The team's shared items, while a team server is set.
  TMainTeam *Team() const { return FTeam.get(); }

Q_SIGNALS:
  // The start-up load has ended (also when it failed).
  void Loaded();

public Q_SLOTS:
  void actBackupExecute();
  void actRestoreExecute();
  void actImportExecute();
  void actAboutExecute();
  void actExitExecute();
  void actNewFolderExecute();
  void actNewConnectExecute();
  void actNewIDCardExecute();
  void actEditConnectExecute();
  void actDelConnectExecute();
  void actEditFolderExecute();
  void actDelFolderExecute();
  void actEditIDCardExecute();
  void actDelIDCardExecute();
  void actApplyIDCardExecute();
  void actSettingExecute();
  void actBulkImportExecute();
  void actImportFromExecute();
  void actExportRdpExecute();
  // Opens a session in a tab to an .rdp file's server or an rdp:// link's, which
  // need not be in the tree; its menu offers "保存到服务器列表". False (after a
  // box) when the argument is neither.
  bool OpenExternal(const QString &argument);
  void actSearchExecute();
  void actWebExecute();
  void actPingExecute();
  void actConnectExecute();
  void actConnectFloatExecute();
  void actConnectAllExecute();
  void actBatchOpenSortedExecute();
  void actTileExecute();

  // Tree events, reachable by tests.
  void tvSvrStartDrag();
  void tvSvrDragOver(QDragMoveEvent *event);
  void tvSvrDragDrop(QDropEvent *event);

protected:
  void closeEvent(QCloseEvent *event) override;
  void showEvent(QShowEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  friend class TMainTeam;
  void StartTeam();
  void StopTeam();
  void EditTeamSettings();
  std::unique_ptr<TMainTeam> FTeam;

  void CreateActions();
  void CreateControls();
  void CreateDialogs();
  void FormCreate();
  void FinishLoad();
  void EndLoad();
  void FormCloseQuery(QCloseEvent *event);
  void FormKeyUp(int key);
  void ApplyLook();
  // Loads again after the database file was replaced under the running window.
  void ReloadData();
  void ShowLoadError(const std::exception &e);
  // Whether a command may read the document now, or change it; when not, the user
  // is told why in one box.
  bool CanReadDoc();
  bool CanChangeDoc();
  // The commands that read or change the document wait for the background load.
  void EnableDocCommands(bool enabled);
  QString ExecFileDialog(QFileDialog &dlg);
  void CreateTree();
  void CreateTreeMenu();
  void tvSvrMouseDown(QMouseEvent *event);
  void tvSvrDblClick(QTreeWidgetItem *node);
  bool tvSvrHint(QHelpEvent *event);
  // The first selected node when it is of one of the kinds, else null.
  QTreeWidgetItem *SelectedNode(std::initializer_list<int> types) const;
  // Forgets a node about to be deleted wherever it is remembered.
  void ForgetNode(QTreeWidgetItem *node);
  void DeleteNodeAndItem(QTreeWidgetItem *node);
  // Ends the probes of the servers at and under node.
  void StopProbes(QTreeWidgetItem *node);
  void StartProbe(QTreeWidgetItem *node);
  // shown: whether the node's row can be seen; asciiKept: AsciiKept() for this run.
  void StartProbe(QTreeWidgetItem *node, bool shown, bool asciiKept);
  void StartPendingProbes();
  void QueueProbeStart();
  bool FProbeStartQueued = false;
  // Whether the first probe has asked for the engine's notice (TCP instead of ICMP).
  bool FProbeNoticeAsked = false;
  // Whether every parent of node is expanded.
  static bool RowShown(const QTreeWidgetItem *node);
  // Whether the ANSI code page writes ASCII as ASCII (checked once per batch of hosts).
  static bool AsciiKept();
  // Puts the probes of the servers at and under node on the short wait when the
  // user can see their rows and on the long one when not. Without all, servers in
  // collapsed folders under node are left alone: they were hidden before too.
  void UpdateProbeWaits(QTreeWidgetItem *node, bool all);
  // Runs job from the event loop once the tree has painted its rows (soon in any
  // case when the window is not shown or not painted).
  void AfterRowsPainted(std::function<void()> job);
  void RunAfterRows();
  std::function<void()> FAfterRows;
  static void SetProbeHost(TPingThread *probe, const TQJson &item, bool asciiKept = false);
  void tvSvrProbeResults(const QList<TProbeResult> &batch);
  void UpdateRootCaption();
  // Adds nodes for records of the document that have none (after a merge).
  void AddMissingNodes();
  void ClearTree();

  // The start-up walk builds the tree through it.
  std::unique_ptr<TTreeSink> FTreeSink;

  void pgcntrl1ListTabs();
  void pgcntrl1CloseRequested(int index);
  void pgcntrl1PageChanging(int index);
  void FormShow();
  void OpenStartPages();
  bool FShown = false;

  bool FLoading = false;
  std::unique_ptr<QThread> FLoadThread;
  QString FLoadThreadError;
  bool FLockHeld = false;
  QString FLockHolder;
  bool FNativeStyle = false;
  bool FSkinActive = false;
  QString FPlatformStyle;
  QPalette FPlatformPalette;
  QString FTreeHint;
  // Server nodes made during a load, in tree order; those from FPendingNext on
  // have no probe yet.
  std::vector<QTreeWidgetItem *> FPendingProbes;
  size_t FPendingNext = 0;
  // Item to node, kept by the nodes themselves: each enters when bound, leaves when freed.
  QHash<const TQJson *, QTreeWidgetItem *> FNodes;
};
