// The small dialog that names a new folder or renames one.
#pragma once

#include "uFormTools.h"

#include <QDialog>

class QKeyEvent;
class QLineEdit;
class QPushButton;

class TfrmGrpName : public QDialog {
  Q_OBJECT
public:
  explicit TfrmGrpName(QWidget *parent = nullptr);

  // Rename mode: caption "修改" and the field holding the name, all of it selected.
  void LoadFrom(const QString &name);
  QString Name() const;

  QLineEdit *edtName;
  QPushButton *btnOK, *btnCancel;

private:
  bool FormKeyPress(QKeyEvent *e);
};

// On OK, name receives the field's text as typed; an empty text counts as a cancel.
bool EditFolderName(QWidget *owner, QString &name, TEditMode mode);
