// The global settings dialog over "PublicParam".
#pragma once

#include <QDialog>
#include <QString>

class QCheckBox;
class QComboBox;
class QKeyEvent;
class QLabel;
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
  // Refuses OK while the mail password holds characters the password cipher cannot keep.
  void done(int result) override;

  QTabWidget *pgcntrl1;
  QWidget *tsConnect, *tsDevices, *tsEncrypt, *tsPing;
  QCheckBox *chkAdmin, *chkServerConsol;
  // "clipboard": the clipboard is shared with the remote computer.
  QCheckBox *chkClipboard;
  // "autoresize": the remote desktop follows the session's window.
  QCheckBox *chkAutoResize;
  // "reconnecttries": how often a broken session connects again by itself.
  QSpinBox *spnReconnectTries;
  // "audio": 0 the remote sound plays here, 1 it stays there, 2 nowhere.
  QComboBox *cbbAudio;
  QComboBox *cbbSize;
  QSpinBox *spnWidth, *spnHeight;
  QCheckBox *chkFullScr;
  QRadioButton *rbFrame, *rbNoFrame;
  QCheckBox *chkDiskDevices, *chkPrinters, *chkSerialPorts, *chkSmartCards;
  QCheckBox *chkEncryption;
  QLineEdit *edtEmail, *edtIntervalTime, *edtRetryTimes;
  // The alert mail account, on the "Ping" page.
  QLineEdit *edtSmtpHost, *edtSmtpPort, *edtSmtpUser, *edtSmtpPassword, *edtSmtpSender;
  // Lets the login go to a server that offers no encryption.
  QCheckBox *chkSmtpPlainLogin;
  // "language": the interface's language ("auto", "zh_CN", "en"), in force from the next start.
  QComboBox *cbbLanguage;
  // The host of the two start pages; empty for the built-in ones.
  QLineEdit *edtStartHost;
  // The team server's connection string (DeskFleet.ini, not "PublicParam") and
  // where the team passphrase is kept.
  QWidget *tsTeam;
  QLineEdit *edtTeamServer;
  QLabel *lblTeamKey;
  QPushButton *btnOK, *btnCancel;

private:
  void FormCreate();
  void cbbSizePropertiesChange(int index);
  bool FormKeyPress(QKeyEvent *e);
  bool FSmtpPwdUnreadable = false;
};

// The team part of the settings: the connection string shown and, on OK, as
// entered; the line that says where the team passphrase is kept.
struct TParamTeam {
  QString Connection;
  QString KeyPlace;
};

// True when the user confirmed; the settings object (and team) is written only then.
bool EditSettings(QWidget *owner, TQJson *settings, TParamTeam *team = nullptr);
