/*
 * A settings dialog built entirely in code: a tab widget with connection, local device, encryption
 * and availability-monitor pages, and below it panels for the interface language, the start host
 * and the team server, then OK and Cancel. LoadFrom copies a TQJson settings object into the
 * widgets, StoreTo writes them back, and EditSettings runs both around a modal exec. StoreTo
 * leaves several members out of the settings while they keep their default and were never stored.
 * done keeps the dialog open while the SMTP password fails PasswordFitsCipher, so StoreTo only
 * ever sees a password that passed that check.
 */
#include "ufrmParam.h"

#include "uAlertMail.h"
#include "uEncrypt.h"
#include "uFormTools.h"
#include "uLanguage.h"
#include "uMsgTools.h"
#include "uQJson.h"
#include "uRdpConst.h"
#include "uStartPages.h"

#include <QCoreApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

// The settings dialog offers every size but the connection editor's "use the global settings".
constexpr int SIZE_ROWS = DESKTOP_SIZE_CUSTOM_ROW + 1;

// Runs the text through TrimBlanks, then toInt; any text toInt rejects, such as an empty string,
// "7m" or a number past the int range, yields def instead.
int TextToIntDef(const QString &text, int def) {
  bool ok = false;
  const int v = TrimBlanks(text).toInt(&ok);
  return ok ? v : def;
}
} // namespace

// The initial states set here match the fallbacks in LoadFrom and the defaults StoreTo compares
// against: clipboard checked, auto resize checked, 20 reconnect tries, audio row 0 and language
// row 1. Change them together.
TfrmParam::TfrmParam(QWidget *parent) : QDialog(parent) {
  setWindowTitle(tr("参数设置"));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  pgcntrl1 = Named(new QTabWidget(this), "pgcntrl1");

  // --- connection
  tsConnect = Named(new QWidget, "tsConnect");
  chkAdmin = Named(new QCheckBox(tr("强制连接: admin方式"), tsConnect), "chkAdmin");
  chkServerConsol = Named(new QCheckBox(tr("强制连接: console方式"), tsConnect), "chkServerConsol");
  chkClipboard = Named(new QCheckBox(QStringLiteral("Clipboard"), tsConnect), "chkClipboard");
  chkClipboard->setChecked(true);
  chkAutoResize = Named(new QCheckBox(tr("远程桌面随窗口调整大小"), tsConnect), "chkAutoResize");
  chkAutoResize->setChecked(true);
  spnReconnectTries = NewSpin(tsConnect, "spnReconnectTries", 20);
  // QSpinBox::setValue clamps to this range, so a stored reconnect count above 1000 loads as 1000.
  spnReconnectTries->setRange(0, 1000);
  auto *lblReconnect = new QLabel(tr("断线后自动重新连接次数"), tsConnect);
  lblReconnect->setBuddy(spnReconnectTries);
  cbbAudio = Named(new QComboBox(tsConnect), "cbbAudio");
  // The row order is the stored "audio" integer, 0 to 2, which LoadFrom clamps into this range.
  cbbAudio->addItems(
      {tr("在此计算机上播放"), tr("保留在远程计算机上"), tr("不播放")});
  auto *lblAudio = new QLabel(tr("远程音频"), tsConnect);
  lblAudio->setBuddy(cbbAudio);
  auto *lAudio = new QHBoxLayout;
  lAudio->addWidget(lblAudio);
  lAudio->addWidget(cbbAudio);
  lAudio->addStretch();
  auto *lReconnect = new QHBoxLayout;
  lReconnect->addWidget(lblReconnect);
  lReconnect->addWidget(spnReconnectTries);
  lReconnect->addWidget(new QLabel(tr("次"), tsConnect));
  lReconnect->addStretch();

  auto *grpSize = new QGroupBox(tr("分辨率设置"), tsConnect);
  cbbSize = Named(new QComboBox(grpSize), "cbbSize");
  spnWidth = NewSpin(grpSize, "spnWidth", SESSION_DEFAULT_WIDTH);
  spnHeight = NewSpin(grpSize, "spnHeight", SESSION_DEFAULT_HEIGHT);
  // Both fields start disabled; each change of cbbSize passes them to ShowDesktopSizeRow through
  // cbbSizePropertiesChange.
  spnWidth->setEnabled(false);
  spnHeight->setEnabled(false);
  chkFullScr = Named(new QCheckBox(tr("全屏"), grpSize), "chkFullScr");
  chkFullScr->setChecked(SESSION_DEFAULT_FULLSCREEN);
  auto *lblSize = new QLabel(tr("选择尺寸"), grpSize);
  lblSize->setBuddy(cbbSize);
  auto *gSize = new QGridLayout(grpSize);
  gSize->addWidget(lblSize, 0, 0);
  gSize->addWidget(cbbSize, 0, 1, 1, 3);
  gSize->addWidget(spnWidth, 1, 1);
  gSize->addWidget(new QLabel(QStringLiteral("x"), grpSize), 1, 2);
  gSize->addWidget(spnHeight, 1, 3);
  gSize->addWidget(chkFullScr, 2, 1, 1, 3);

  auto *grpFull = new QGroupBox(tr("全屏设置"), tsConnect);
  rbFrame = Named(new QRadioButton(tr("带框全屏"), grpFull), "rbFrame");
  rbNoFrame = Named(new QRadioButton(tr("不带框全屏"), grpFull), "rbNoFrame");
  (SESSION_DEFAULT_FULLSCREENFRAME ? rbFrame : rbNoFrame)->setChecked(true);
  auto *lFull = new QHBoxLayout(grpFull);
  lFull->addWidget(rbFrame);
  lFull->addWidget(rbNoFrame);
  lFull->addStretch();

  auto *lConnect = new QVBoxLayout(tsConnect);
  lConnect->addWidget(chkAdmin);
  lConnect->addWidget(chkServerConsol);
  lConnect->addWidget(chkClipboard);
  lConnect->addWidget(chkAutoResize);
  lConnect->addLayout(lReconnect);
  lConnect->addLayout(lAudio);
  lConnect->addWidget(grpSize);
  lConnect->addWidget(grpFull);
  lConnect->addStretch();

  // --- local devices
  tsDevices = Named(new QWidget, "tsDevices");
  chkDiskDevices = Named(new QCheckBox(tr("本地磁盘"), tsDevices), "chkDiskDevices");
  chkPrinters = Named(new QCheckBox(tr("打印机"), tsDevices), "chkPrinters");
  chkSerialPorts = Named(new QCheckBox(tr("端口"), tsDevices), "chkSerialPorts");
  chkSmartCards = Named(new QCheckBox(tr("智能卡"), tsDevices), "chkSmartCards");
  auto *lDevices = new QVBoxLayout(tsDevices);
  lDevices->addWidget(new QLabel(tr("勾选以自动连接到本地设备"), tsDevices));
  for (QCheckBox *chk : {chkDiskDevices, chkPrinters, chkSerialPorts, chkSmartCards}) lDevices->addWidget(chk);
  lDevices->addStretch();

  // --- encryption
  tsEncrypt = Named(new QWidget, "tsEncrypt");
  chkEncryption = Named(new QCheckBox(tr("加密保存数据"), tsEncrypt), "chkEncryption");
  auto *lEncrypt = new QVBoxLayout(tsEncrypt);
  lEncrypt->addWidget(chkEncryption);
  lEncrypt->addStretch();

  // --- availability monitor: a grid of label, field and unit rows, so that the mail
  // account settings can join it as further rows
  tsPing = Named(new QWidget, "tsPing");
  edtEmail = Named(new QLineEdit(tsPing), "edtEmail");
  edtIntervalTime = Named(new QLineEdit(tsPing), "edtIntervalTime");
  edtRetryTimes = Named(new QLineEdit(tsPing), "edtRetryTimes");
  edtSmtpHost = Named(new QLineEdit(tsPing), "edtSmtpHost");
  edtSmtpPort = Named(new QLineEdit(tsPing), "edtSmtpPort");
  edtSmtpUser = Named(new QLineEdit(tsPing), "edtSmtpUser");
  edtSmtpPassword = Named(new QLineEdit(tsPing), "edtSmtpPassword");
  edtSmtpPassword->setEchoMode(QLineEdit::Password);
  edtSmtpSender = Named(new QLineEdit(tsPing), "edtSmtpSender");
  chkSmtpPlainLogin = Named(new QCheckBox(tr("允许无加密登录"), tsPing), "chkSmtpPlainLogin");
  chkSmtpPlainLogin->setToolTip(tr("邮件服务器不支持加密时，仍以明文发送用户名和密码"));
  auto *gPing = new QGridLayout(tsPing);
  // Labels and units are marked with QT_TR_NOOP so that they are collected for translation and
  // then translated by tr() as each row is built; a null unit leaves column 2 of that row empty.
  const struct {
    const char *label;
    QLineEdit *edit;
    const char *unit;
  } pingRows[] = {
      {QT_TR_NOOP("接收邮件地址"), edtEmail, nullptr},  {QT_TR_NOOP("循环时间"), edtIntervalTime, QT_TR_NOOP("分")},    {QT_TR_NOOP("重试次数"), edtRetryTimes, QT_TR_NOOP("次")},
      {QT_TR_NOOP("发信服务器"), edtSmtpHost, nullptr}, {QT_TR_NOOP("端口"), edtSmtpPort, nullptr},         {QT_TR_NOOP("用户名"), edtSmtpUser, nullptr},
      {QT_TR_NOOP("密码"), edtSmtpPassword, nullptr},   {QT_TR_NOOP("发件人地址"), edtSmtpSender, nullptr},
  };
  int row = 0;
  for (const auto &r : pingRows) {
    auto *lbl = new QLabel(tr(r.label), tsPing);
    lbl->setBuddy(r.edit);
    gPing->addWidget(lbl, row, 0);
    gPing->addWidget(r.edit, row, 1);
    if (r.unit) gPing->addWidget(new QLabel(tr(r.unit), tsPing), row, 2);
    ++row;
  }
  // The eight table rows fill rows 0 to 7, so the checkbox sits in row 8 across columns 1 and 2,
  // and row++ leaves row 9 for the stretch that holds the fields at the top.
  gPing->addWidget(chkSmtpPlainLogin, row++, 1, 1, 2);
  gPing->setColumnStretch(1, 1);
  gPing->setRowStretch(row, 1);

  pgcntrl1->addTab(tsConnect, tr("连接"));
  pgcntrl1->addTab(tsDevices, tr("本地设备"));
  pgcntrl1->addTab(tsEncrypt, tr("加密"));
  pgcntrl1->addTab(tsPing, QStringLiteral("Ping"));

  // --- the team server, like the start pages a setting of the whole program: kept
  // beside the database, never in the shared data
  tsTeam = Named(new QWidget(this), "tsTeam");
  edtTeamServer = Named(new QLineEdit(tsTeam), "edtTeamServer");
  edtTeamServer->setPlaceholderText(QStringLiteral("host=db.example.org dbname=deskfleet"));
  edtTeamServer->setToolTip(tr("PostgreSQL 连接字符串；留空则不使用团队共享"));
  lblTeamKey = Named(new QLabel(tsTeam), "lblTeamKey");
  lblTeamKey->setWordWrap(true);
  auto *lblTeamServer = new QLabel(tr("团队服务器"), tsTeam);
  lblTeamServer->setBuddy(edtTeamServer);
  auto *lTeam = new QGridLayout(tsTeam);
  lTeam->setContentsMargins(0, 0, 0, 0);
  lTeam->addWidget(lblTeamServer, 0, 0);
  lTeam->addWidget(edtTeamServer, 0, 1);
  lTeam->addWidget(lblTeamKey, 1, 1);

  // --- bottom panel
  auto *pnlBottom = Named(new QWidget(this), "pnlBottom");
  pnlBottom->setLayout(MakeOkCancel(this, btnOK, btnCancel));

  // The start pages belong to the whole program, not to one page of the settings.
  auto *pnlStartHost = Named(new QWidget(this), "pnlStartHost");
  edtStartHost = Named(new QLineEdit(pnlStartHost), "edtStartHost");
  edtStartHost->setPlaceholderText(WEB_DEFAULT_START_HOST);
  edtStartHost->setToolTip(tr("启动时打开的两个网页所在的地址；留空则用程序自带的起始页"));
  auto *lblStartHost = new QLabel(tr("起始页地址"), pnlStartHost);
  lblStartHost->setBuddy(edtStartHost);
  auto *lStartHost = new QHBoxLayout(pnlStartHost);
  lStartHost->setContentsMargins(0, 0, 0, 0);
  lStartHost->addWidget(lblStartHost);
  lStartHost->addWidget(edtStartHost, 1);

  // The translation is installed before the first window: a new choice waits for the next start.
  auto *pnlLanguage = Named(new QWidget(this), "pnlLanguage");
  cbbLanguage = Named(new QComboBox(pnlLanguage), "cbbLanguage");
  cbbLanguage->addItem(tr("跟随系统"), LANGUAGE_AUTO);
  cbbLanguage->addItem(tr("中文"), LANGUAGE_ZH_CN);
  cbbLanguage->addItem(QStringLiteral("English"), LANGUAGE_EN);
  // Row 1 is Chinese, the same row LoadFrom falls back to and the language StoreTo treats as the
  // default.
  cbbLanguage->setCurrentIndex(1);
  auto *lblLanguage = new QLabel(tr("界面语言"), pnlLanguage);
  lblLanguage->setBuddy(cbbLanguage);
  auto *lblLanguageNote = Named(new QLabel(tr("下次启动时生效"), pnlLanguage), "lblLanguageNote");
  auto *lLanguage = new QHBoxLayout(pnlLanguage);
  lLanguage->setContentsMargins(0, 0, 0, 0);
  lLanguage->addWidget(lblLanguage);
  lLanguage->addWidget(cbbLanguage);
  lLanguage->addWidget(lblLanguageNote, 1);

  auto *main = new QVBoxLayout(this);
  main->addWidget(pgcntrl1);
  main->addWidget(pnlLanguage);
  main->addWidget(pnlStartHost);
  main->addWidget(tsTeam);
  main->addWidget(pnlBottom);

  // Connected before FormCreate, so that the clear, refill and setCurrentIndex there fire the
  // handler and set up the width and height fields for the initial row.
  connect(cbbSize, &QComboBox::currentIndexChanged, this, &TfrmParam::cbbSizePropertiesChange);
  FormCreate();

  // Key events reach FormKeyPress through this lambda, which returns FormKeyPress's result.
  new TKeyPreview(this, [this](QKeyEvent *e) { return FormKeyPress(e); });
  // Taken after FormCreate has filled the size list, so the size hint includes those texts; the
  // width is at least 380 pixels and the user cannot resize the dialog.
  setFixedSize(sizeHint().expandedTo(QSize(380, 0)));
}

void TfrmParam::FormCreate() {
  cbbSize->clear();
  // The texts are translated in the "uRdpConst" context, which is where the DESKTOP_SIZES entries
  // have to be registered for translation.
  for (int i = 0; i < SIZE_ROWS; ++i) cbbSize->addItem(QCoreApplication::translate("uRdpConst", DESKTOP_SIZES[size_t(i)].Text));
  cbbSize->setCurrentIndex(DESKTOP_SIZE_INITIAL_ROW);
  // Every opening starts on the connection page.
  pgcntrl1->setCurrentIndex(0);
}

// The index is a DESKTOP_SIZES row; ShowDesktopSizeRow gets the spin boxes to update for that row.
void TfrmParam::cbbSizePropertiesChange(int index) { ShowDesktopSizeRow(index, spnWidth, spnHeight); }

// Returns ClickOkCancel's answer for the key against the two buttons.
bool TfrmParam::FormKeyPress(QKeyEvent *e) { return ClickOkCancel(e, btnOK, btnCancel); }

// Each member falls back to the value shown when it is missing. The key "smardcards" is spelled
// the same way in StoreTo, and the two must keep matching.
void TfrmParam::LoadFrom(const TQJson &settings) {
  setWindowTitle(tr("全局参数设置"));
  chkServerConsol->setChecked(BoolOf(settings, QStringLiteral("serverconsol"), false));
  chkAdmin->setChecked(BoolOf(settings, QStringLiteral("useadmin"), false));
  chkDiskDevices->setChecked(BoolOf(settings, QStringLiteral("diskdevices"), false));
  chkPrinters->setChecked(BoolOf(settings, QStringLiteral("printers"), false));
  chkSmartCards->setChecked(BoolOf(settings, QStringLiteral("smardcards"), false));
  chkSerialPorts->setChecked(BoolOf(settings, QStringLiteral("serialports"), false));
  chkEncryption->setChecked(BoolOf(settings, QStringLiteral("encryption"), false));
  // What a session would take from these settings.
  const QSize size = GlobalSessionSize(&settings);
  spnWidth->setValue(size.width());
  spnHeight->setValue(size.height());
  chkFullScr->setChecked(BoolOf(settings, QStringLiteral("fullscreen"), SESSION_DEFAULT_FULLSCREEN));
  edtEmail->setText(TextOf(settings, QStringLiteral("email")));
  edtIntervalTime->setText(QString::number(IntOf(settings, QStringLiteral("intervaltime"), 5)));
  edtRetryTimes->setText(QString::number(IntOf(settings, QStringLiteral("retrytimes"), 3)));
  edtStartHost->setText(TextOf(settings, NAME_STARTHOST));
  // An unknown or missing language code gives findData -1, which falls back to row 1; for example
  // a stored "fr" shows Chinese.
  const int language = cbbLanguage->findData(TextOf(settings, PARAM_LANGUAGE));
  cbbLanguage->setCurrentIndex(language >= 0 ? language : 1);
  chkClipboard->setChecked(BoolOf(settings, QStringLiteral("clipboard"), true));
  chkAutoResize->setChecked(BoolOf(settings, QStringLiteral("autoresize"), true));
  spnReconnectTries->setValue(IntOf(settings, QStringLiteral("reconnecttries"), 20));
  // Out-of-range stored values are clamped: 5 shows row 2, -1 shows row 0.
  cbbAudio->setCurrentIndex(qBound(0, IntOf(settings, QStringLiteral("audio"), 0), 2));
  if (BoolOf(settings, QStringLiteral("fullscreenframe"), SESSION_DEFAULT_FULLSCREENFRAME))
    rbFrame->setChecked(true);
  else
    rbNoFrame->setChecked(true);
  const TAlertAccount account = TAlertAccount::FromParams(&settings);
  edtSmtpHost->setText(account.Host);
  edtSmtpPort->setText(QString::number(account.Port));
  edtSmtpUser->setText(account.User);
  edtSmtpPassword->setText(account.Password);
  edtSmtpSender->setText(account.Sender);
  chkSmtpPlainLogin->setChecked(account.PlainLogin);
  // True when the settings hold a password text but the account read from them has an empty
  // password, meaning the stored value could not be read back; StoreTo then keeps that stored
  // text.
  FSmtpPwdUnreadable = account.Password.isEmpty() && !TextOf(settings, PARAM_SMTP_PASSWORD).isEmpty();
}

// The device, console, admin, encryption, size, fullscreen, email, interval and retry members are
// always written; the other members are written only under the conditions below.
void TfrmParam::StoreTo(TQJson &settings) const {
  // ForcePath creates the member when it is absent, so each call here leaves the member present.
  auto member = [&settings](const char *name) { return settings.ForcePath(QLatin1String(name)); };
  member("diskdevices")->SetAsBoolean(chkDiskDevices->isChecked());
  member("printers")->SetAsBoolean(chkPrinters->isChecked());
  member("smardcards")->SetAsBoolean(chkSmartCards->isChecked());
  member("serialports")->SetAsBoolean(chkSerialPorts->isChecked());
  member("serverconsol")->SetAsBoolean(chkServerConsol->isChecked());
  member("useadmin")->SetAsBoolean(chkAdmin->isChecked());
  member("encryption")->SetAsBoolean(chkEncryption->isChecked());
  member("width")->SetAsInteger(spnWidth->value());
  member("height")->SetAsInteger(spnHeight->value());
  member("fullscreen")->SetAsBoolean(chkFullScr->isChecked());
  member("fullscreenframe")->SetAsBoolean(rbFrame->isChecked());
  member("email")->SetAsString(edtEmail->text());
  member("intervaltime")->SetAsInteger(TextToIntDef(edtIntervalTime->text(), 5));
  member("retrytimes")->SetAsInteger(TextToIntDef(edtRetryTimes->text(), 3));
  // Settings written before the desktop could follow the window stay without the
  // member while it keeps its default.
  if (!chkClipboard->isChecked() || settings.ItemByName(QStringLiteral("clipboard")))
    member("clipboard")->SetAsBoolean(chkClipboard->isChecked());
  if (!chkAutoResize->isChecked() || settings.ItemByName(QStringLiteral("autoresize")))
    member("autoresize")->SetAsBoolean(chkAutoResize->isChecked());
  if (spnReconnectTries->value() != 20 || settings.ItemByName(QStringLiteral("reconnecttries")))
    member("reconnecttries")->SetAsInteger(spnReconnectTries->value());
  if (cbbAudio->currentIndex() != 0 || settings.ItemByName(QStringLiteral("audio")))
    member("audio")->SetAsInteger(cbbAudio->currentIndex());
  // Settings that never chose a language stay without the member while it is the default.
  const QString language = cbbLanguage->currentData().toString();
  if (language != LANGUAGE_ZH_CN || settings.ItemByName(PARAM_LANGUAGE))
    settings.ForcePath(PARAM_LANGUAGE)->SetAsString(language);
  // Settings that never named a start host keep the built-in pages without one.
  const QString startHost = edtStartHost->text().trimmed();
  // Blank text, after trimming, is written only over an existing member, and then clears it to an
  // empty string.
  if (!startHost.isEmpty() || settings.ItemByName(NAME_STARTHOST))
    settings.ForcePath(NAME_STARTHOST)->SetAsString(startHost);

  TAlertAccount account;
  account.Host = edtSmtpHost->text().trimmed();
  // Text that does not parse, and any port outside 1 to 65535, falls back to SMTP_DEFAULT_PORT:
  // "abc", "0" and "70000" all store the default port.
  const int port = TextToIntDef(edtSmtpPort->text(), SMTP_DEFAULT_PORT);
  account.Port = port > 0 && port < 65536 ? port : SMTP_DEFAULT_PORT;
  account.User = edtSmtpUser->text();
  account.Password = edtSmtpPassword->text();
  account.Sender = edtSmtpSender->text().trimmed();
  account.PlainLogin = chkSmtpPlainLogin->isChecked();
  // Settings that never had an account stay without one until one is typed in.
  bool stored = false;
  // Becomes true as soon as any SMTP member is present; the short-circuit skips the remaining
  // lookups.
  for (const QString &name : {PARAM_SMTP_HOST, PARAM_SMTP_PORT, PARAM_SMTP_USER, PARAM_SMTP_PASSWORD, PARAM_SMTP_SENDER,
                              PARAM_SMTP_PLAIN_LOGIN})
    stored = stored || settings.ItemByName(name);
  // This early return also skips the unreadable-password handling below, since there is no stored
  // password in that case.
  if (!stored && account == TAlertAccount{}) return;
  // A stored password that does not decipher is kept unless a new one was typed.
  const QString oldPassword = TextOf(settings, PARAM_SMTP_PASSWORD);
  account.StoreTo(&settings);
  // setText in LoadFrom clears isModified, so only a password the user edited replaces the
  // unreadable stored text; otherwise the old text goes back into the settings.
  if (FSmtpPwdUnreadable && !edtSmtpPassword->isModified())
    settings.ForcePath(PARAM_SMTP_PASSWORD)->SetAsString(oldPassword);
}

// Only acceptance is checked; Cancel or closing the window always closes the dialog. On failure
// the dialog stays open on the Ping page with the password field focused.
void TfrmParam::done(int result) {
  if (result == QDialog::Accepted && !PasswordFitsCipher(edtSmtpPassword->text())) {
    TMsgTools::ShowINfo(tr("密码只能包含西文字符"));
    pgcntrl1->setCurrentWidget(tsPing);
    edtSmtpPassword->setFocus();
    return;
  }
  QDialog::done(result);
}

// Either pointer may be null: null settings skip both loading and storing, and a null team skips
// the team fields. Nothing is written unless the dialog is accepted, and then the function returns
// true. KeyPlace is only shown and is never written back.
bool EditSettings(QWidget *owner, TQJson *settings, TParamTeam *team) {
  TfrmParam frm(owner);
  if (settings) frm.LoadFrom(*settings);
  if (team) {
    frm.edtTeamServer->setText(team->Connection);
    frm.lblTeamKey->setText(team->KeyPlace);
  }
  if (frm.exec() != QDialog::Accepted) return false;
  if (settings) frm.StoreTo(*settings);
  if (team) team->Connection = frm.edtTeamServer->text().trimmed();
  return true;
}
