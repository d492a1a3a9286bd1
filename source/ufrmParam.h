// The global settings dialog over "PublicParam".
#pragma once

#include <QDialog>

class QCheckBox;
class QComboBox;
class QKeyEvent;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTabWidget;
class QWidget;
class TQJson;

class TfrmParam : public QDialog {
  Q_OBJECT
public:
  explicit TfrmParam(QWidget *parent = nullptr);

  // Caption "全局参数设置" and every control filled from the settings object.
  void LoadFrom(const TQJson &settings);
  // Writes every control into the settings object, creating the keys it lacks.
  void StoreTo(TQJson &settings) const;

  QTabWidget *pgcntrl1;
  QWidget *tsConnect, *tsDevices, *tsEncrypt, *tsPing;
  QCheckBox *chkAdmin, *chkServerConsol, *chkClipboard;
  QComboBox *cbbSize;
  QSpinBox *spnWidth, *spnHeight;
  QCheckBox *chkFullScr;
  QRadioButton *rbFrame, *rbNoFrame;
  QCheckBox *chkDiskDevices, *chkPrinters, *chkSerialPorts, *chkSmartCards;
  QCheckBox *chkEncryption;
  QLineEdit *edtEmail, *edtIntervalTime, *edtRetryTimes;
  QPushButton *btnOK, *btnCancel;

private:
  void FormCreate();
  void cbbSizePropertiesChange(int index);
  bool FormKeyPress(QKeyEvent *e);
};

// True when the user confirmed; the settings object is written only then.
bool EditSettings(QWidget *owner, TQJson *settings);
