// The small dialog that names a new folder or renames one.
#pragma once

#include "uFormTools.h"

#include <QDialog>

class QKeyEvent;
class QLineEdit;
class QPushButton;
class QTabWidget;
class TQJson;
class TRouteEdit;

class TfrmGrpName : public QDialog {
  Q_OBJECT
public:
  explicit TfrmGrpName(QWidget *parent = nullptr);

  // Rename mode: caption "修改" and the field holding the name, all of it selected.
  void LoadFrom(const QString &name);
  QString Name() const;
  // Shows the "连接设置" page with the folder's gateway, jump host and proxy.
  void LoadRoute(const TQJson &folder);
  void StoreRoute(TQJson &folder) const;

  QLineEdit *edtName;
  QPushButton *btnOK, *btnCancel;
  QTabWidget *pgcntrl1; // hidden unless LoadRoute ran
  TRouteEdit *tsRoute;

private:
  bool FormKeyPress(QKeyEvent *e);
};

// On OK, name receives the field's text as typed; an empty text counts as a cancel.
// With a folder record the dialog also shows its connection settings, and OK
// stores them into it.
bool EditFolderName(QWidget *owner, QString &name, TEditMode mode, TQJson *folder = nullptr);
