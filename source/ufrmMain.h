// The main window: owns the database, the server tree, the tab area and the list
// of open session windows, and carries every command.
#pragma once

#include "uSvrStore.h"

#include <QList>
#include <QMainWindow>
#include <QPalette>
#include <QString>

#include <functional>

class QAction;
class QFileDialog;
class QLabel;
class QLineEdit;
class QMenu;
class QSplitter;
class QTabWidget;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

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
  QAction *actAbout;
  QAction *actExit;
  QAction *actSearch;

  // --- state
  TSvrStore FStore;
  TQJson *FQJson() const { return FStore.FQJson; }
  bool FLoad = false;
  bool FCanClose = false;
  QList<QWidget *> FOpenClients;
  bool FAutoClose = false;
  QTreeWidgetItem *FLastNode = nullptr;

  // Ends the process at once on the quick close path; replaceable so that a test
  // can watch the close without losing its process.
  std::function<void(int)> FExitProcess;
  // When set, called instead of running a file dialog: returns the chosen path, or
  // an empty text for a cancel.
  std::function<QString(QFileDialog &)> FFileDialogHook;

  // False when another process holds the database folder; nothing was loaded then.
  bool LockHeld() const { return FLockHeld; }
  const QString &LockHolder() const { return FLockHolder; }

  // The look switched by F5: native style flag and skinning, both off at start.
  bool NativeStyle() const { return FNativeStyle; }
  bool SkinActive() const { return FSkinActive; }
  // True while the light-grey skin is what the user sees.
  bool SkinShown() const { return FSkinActive && !FNativeStyle; }
  static QPalette SkinPalette();

  void LoadData();
  void ReadDbFile(TQJson *doc);
  bool SaveData(TQJson *doc, bool force);

public Q_SLOTS:
  void actBackupExecute();
  void actRestoreExecute();
  void actImportExecute();
  void actAboutExecute();
  void actExitExecute();

protected:
  void closeEvent(QCloseEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void CreateActions();
  void CreateControls();
  void CreateDialogs();
  void FormCreate();
  void FormCloseQuery(QCloseEvent *event);
  void FormKeyUp(int key);
  void ApplyLook();
  // Loads again after the database file was replaced under the running window.
  void ReloadData();
  void ShowLoadError(const std::exception &e);
  QString ExecFileDialog(QFileDialog &dlg);
  void pgcntrl1ListTabs();
  void pgcntrl1CloseRequested(int index);

  bool FLockHeld = false;
  QString FLockHolder;
  bool FNativeStyle = false;
  bool FSkinActive = false;
  QString FPlatformStyle;
  QPalette FPlatformPalette;
};
