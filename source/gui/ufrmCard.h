// The ID card editor: name, remark, login name and password of one reusable login set.
#pragma once

#include "uFormTools.h"

#include <QDialog>

class QKeyEvent;
class QLineEdit;
class QPushButton;
class TQJson;

class TfrmCard : public QDialog {
  Q_OBJECT
public:
  explicit TfrmCard(QWidget *parent = nullptr);

  // Edit mode: caption "修改", the fields filled from the card, the name selected.
  void LoadFrom(const TQJson &item);
  // Writes the fields into the card (new mode also gives it a new key).
  void StoreTo(TQJson &item) const;
  bool IsEditMode() const { return FEditMode; }

  // Whether the dialog may close with this result; a refused OK has told the user why.
  bool FormCloseQuery(int result);
  void done(int result) override;

  QLineEdit *edtName, *edtDesc, *edtUser, *edtPassword;
  QPushButton *btnOK, *btnCancel;

private:
  bool FormKeyPress(QKeyEvent *e);

  bool FEditMode = false;
  // The stored password could not be deciphered: it is kept unless the user types a new one.
  bool FPwdUnreadable = false;
};

// True when closed with OK; the card is changed only then.
bool EditIDCard(QWidget *owner, TQJson *item, TEditMode mode);
