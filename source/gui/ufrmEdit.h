// The connection editor: address, login and display settings of one server item.
#pragma once

#include <QDialog>

class QCheckBox;
class QComboBox;
class QKeyEvent;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;
class TQJson;
class TRouteEdit;

class TfrmEdit : public QDialog {
  Q_OBJECT
public:
  explicit TfrmEdit(QWidget *parent = nullptr);

  // Edit mode: caption "修改" and the controls filled from the server item. Without
  // it the dialog stays in new mode with its opening values.
  void LoadFrom(const TQJson &item);
  // Fills the "连接设置" page: the server's gateway, jump host and proxy, with what
  // it inherits from folder (null: it sits in no folder). Runs in both modes.
  void LoadRoute(const TQJson &item, const TQJson *folder);
  // Writes the controls into the item (new mode also gives it a new key).
  void StoreTo(TQJson &item) const;
  bool IsEditMode() const { return FEditMode; }

  // Whether the dialog may close with this result; a refused OK has told the user why.
  bool FormCloseQuery(int result);
  void done(int result) override;

  QTabWidget *pgcntrl1;
  QWidget *ts1, *ts2, *ts3;
  TRouteEdit *ts4;
  QLineEdit *edtTitle, *edtDesc, *edtSvr, *edtUser, *edtDomain, *edtPwd;
  QSpinBox *spnPort, *spnWidth, *spnHeight;
  QComboBox *cbbSize, *cbbColors;
  QCheckBox *chkFullScr;
  QCheckBox *chkDiskDevices, *chkPrinters, *chkSerialPorts, *chkSmartCards, *chkDynamicDrives;
  QPushButton *btnOK, *btnCancel;

private:
  void FormCreate();
  void cbbSizePropertiesChange(int index);
  void chkFullScrClick(bool checked);
  bool FormKeyPress(QKeyEvent *e);

  bool FEditMode = false;
  // The stored password could not be deciphered: it is kept unless the user types a new one.
  bool FPwdUnreadable = false;
};

// Runs the editor on a server item: edit mode when editText is not empty, new mode
// otherwise. True when closed with OK; the item is changed only then. folder is
// where a new item will go (its inherited settings); null: the item's own folder.
bool EditConnection(QWidget *owner, TQJson *item, const QString &editText, const TQJson *folder = nullptr);
