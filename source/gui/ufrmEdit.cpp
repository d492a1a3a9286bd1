/*
 * Edits one server item held as TQJson in a tabbed dialog: general (name, login, port), display
 * (size, colours, full screen), a hidden device page and a scrolling route page. EditConnection
 * drives it in order: LoadFrom (edit mode only), LoadRoute, exec, then StoreTo only after OK. The
 * FEditMode and FPwdUnreadable flags that LoadFrom sets decide what StoreTo writes. Every close
 * passes through done and FormCloseQuery, which keep an OK from closing while the server is blank
 * or the password does not fit the cipher.
 */
#include "ufrmEdit.h"

#include "uEncrypt.h"
#include "uFormTools.h"
#include "uMsgTools.h"
#include "uQJson.h"
#include "uRdpConst.h"
#include "uRouteEdit.h"

#include <QCoreApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {
// These only mark the texts for translation under the class's context; tr() translates them when
// the caption is set.
const char *const CAPTION_NEW = QT_TRANSLATE_NOOP("TfrmEdit", "添加新服务器");
const char *const CAPTION_EDIT = QT_TRANSLATE_NOOP("TfrmEdit", "修改");

// The label takes the buddy's parent, so the buddy must already be parented; setBuddy makes the
// label's shortcut focus that field.
QLabel *Caption(const QString &text, QWidget *buddy) {
  auto *lbl = new QLabel(text, buddy->parentWidget());
  lbl->setBuddy(buddy);
  return lbl;
}
} // namespace

TfrmEdit::TfrmEdit(QWidget *parent) : QDialog(parent) {
  setWindowTitle(tr(CAPTION_NEW));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);

  pgcntrl1 = Named(new QTabWidget(this), "pgcntrl1");

  // --- general page
  ts1 = Named(new QWidget, "ts1");
  auto *grpName = new QGroupBox(ts1);
  edtTitle = Named(new QLineEdit(grpName), "edtTitle");
  edtDesc = Named(new QLineEdit(grpName), "edtDesc");
  auto *gName = new QGridLayout(grpName);
  gName->addWidget(Caption(tr("连接名称"), edtTitle), 0, 0);
  gName->addWidget(edtTitle, 0, 1);
  gName->addWidget(Caption(tr("备      注"), edtDesc), 1, 0);
  gName->addWidget(edtDesc, 1, 1);

  auto *grpLogin = new QGroupBox(tr("登录设置"), ts1);
  edtSvr = Named(new QLineEdit(grpLogin), "edtSvr");
  edtUser = Named(new QLineEdit(grpLogin), "edtUser");
  edtDomain = Named(new QLineEdit(grpLogin), "edtDomain");
  edtPwd = Named(new QLineEdit(grpLogin), "edtPwd");
  edtPwd->setEchoMode(QLineEdit::Password);
  edtPwd->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));
  // 3389 here is the same default LoadFrom uses when the item has no port.
  spnPort = NewSpin(grpLogin, "spnPort", 3389);
  auto *gLogin = new QGridLayout(grpLogin);
  gLogin->addWidget(Caption(tr("域名/IP"), edtSvr), 0, 0);
  gLogin->addWidget(edtSvr, 0, 1);
  gLogin->addWidget(Caption(tr("用 户 名"), edtUser), 1, 0);
  gLogin->addWidget(edtUser, 1, 1);
  gLogin->addWidget(Caption(tr("域"), edtDomain), 2, 0);
  gLogin->addWidget(edtDomain, 2, 1);
  gLogin->addWidget(Caption(tr("密     码"), edtPwd), 3, 0);
  gLogin->addWidget(edtPwd, 3, 1);
  gLogin->addWidget(Caption(tr("端     口"), spnPort), 4, 0);
  gLogin->addWidget(spnPort, 4, 1, Qt::AlignLeft);

  auto *l1 = new QVBoxLayout(ts1);
  l1->addWidget(grpName);
  l1->addWidget(grpLogin);
  l1->addStretch();

  // --- display page
  ts2 = Named(new QWidget, "ts2");
  auto *grpSize = new QGroupBox(tr("分辨率设置"), ts2);
  cbbSize = Named(new QComboBox(grpSize), "cbbSize");
  // 1024 by 768 matches LoadFrom's defaults for a missing width or height.
  spnWidth = NewSpin(grpSize, "spnWidth", 1024);
  spnHeight = NewSpin(grpSize, "spnHeight", 768);
  chkFullScr = Named(new QCheckBox(tr("全屏"), grpSize), "chkFullScr");
  auto *gSize = new QGridLayout(grpSize);
  gSize->addWidget(Caption(tr("选择尺寸"), cbbSize), 0, 0);
  gSize->addWidget(cbbSize, 0, 1, 1, 3);
  gSize->addWidget(spnWidth, 1, 1);
  gSize->addWidget(new QLabel(QStringLiteral("x"), grpSize), 1, 2);
  gSize->addWidget(spnHeight, 1, 3);
  gSize->addWidget(chkFullScr, 2, 1, 1, 3);

  auto *grpColors = new QGroupBox(tr("颜色设置"), ts2);
  cbbColors = Named(new QComboBox(grpColors), "cbbColors");
  auto *lblColorNote = new QLabel(tr("*远程服务器有可能覆盖此项设置"), grpColors);
  auto *lColors = new QVBoxLayout(grpColors);
  lColors->addWidget(cbbColors);
  lColors->addWidget(lblColorNote);

  auto *l2 = new QVBoxLayout(ts2);
  l2->addWidget(grpSize);
  l2->addWidget(grpColors);
  l2->addStretch();

  // --- local resources: never shown, but the device flags travel through it
  ts3 = Named(new QWidget, "ts3");
  auto *grpDevices = new QGroupBox(QStringLiteral("Local Devices"), ts3);
  chkDiskDevices = Named(new QCheckBox(QStringLiteral("Disk Devices"), grpDevices), "chkDiskDevices");
  chkPrinters = Named(new QCheckBox(QStringLiteral("Printers"), grpDevices), "chkPrinters");
  chkSerialPorts = Named(new QCheckBox(QStringLiteral("Serial Ports"), grpDevices), "chkSerialPorts");
  chkSmartCards = Named(new QCheckBox(QStringLiteral("Smart Cards"), grpDevices), "chkSmartCards");
  chkDynamicDrives = Named(new QCheckBox(QStringLiteral("Dynamic Drives"), grpDevices), "chkDynamicDrives");
  auto *lDevices = new QVBoxLayout(grpDevices);
  lDevices->addWidget(new QLabel(QStringLiteral("Connect automatically to this local devices"), grpDevices));
  for (QCheckBox *chk : {chkDiskDevices, chkPrinters, chkSerialPorts, chkSmartCards, chkDynamicDrives})
    lDevices->addWidget(chk);
  auto *l3 = new QVBoxLayout(ts3);
  l3->addWidget(grpDevices);
  l3->addStretch();

  pgcntrl1->addTab(ts1, tr("常规设置"));
  pgcntrl1->addTab(ts2, tr("显示设置"));
  pgcntrl1->addTab(ts3, QStringLiteral("Local Resourse"));
  // The device page stays hidden, yet LoadFrom and StoreTo still read and write four of its check
  // boxes, so its widgets must exist.
  pgcntrl1->setTabVisible(2, false);
  // The route page is long: it scrolls, so the other pages keep their size.
  ts4 = Named(new TRouteEdit, "ts4");
  auto *routeScroll = new QScrollArea;
  // A resizable widget lets the route page follow the scroll area's width and scroll only
  // vertically.
  routeScroll->setWidget(ts4);
  routeScroll->setWidgetResizable(true);
  routeScroll->setFrameShape(QFrame::NoFrame);
  pgcntrl1->addTab(routeScroll, tr("连接设置"));

  QHBoxLayout *buttons = MakeOkCancel(this, btnOK, btnCancel);

  auto *main = new QVBoxLayout(this);
  main->addWidget(pgcntrl1);
  main->addLayout(buttons);

  // The chain runs through the general and display pages to the buttons; the device and route
  // controls are not part of it.
  setTabOrder(edtTitle, edtDesc);
  setTabOrder(edtDesc, edtSvr);
  setTabOrder(edtSvr, edtUser);
  setTabOrder(edtUser, edtDomain);
  setTabOrder(edtDomain, edtPwd);
  setTabOrder(edtPwd, spnPort);
  setTabOrder(spnPort, cbbSize);
  setTabOrder(cbbSize, spnWidth);
  setTabOrder(spnWidth, spnHeight);
  setTabOrder(spnHeight, chkFullScr);
  setTabOrder(chkFullScr, cbbColors);
  setTabOrder(cbbColors, btnOK);
  setTabOrder(btnOK, btnCancel);

  // These are connected before FormCreate, so filling the size combo and setting its first row
  // there already passes through cbbSizePropertiesChange.
  connect(cbbSize, &QComboBox::currentIndexChanged, this, &TfrmEdit::cbbSizePropertiesChange);
  connect(chkFullScr, &QCheckBox::toggled, this, &TfrmEdit::chkFullScrClick);
  FormCreate();

  new TKeyPreview(this, [this](QKeyEvent *e) { return FormKeyPress(e); });
  // The size is locked to the layout's hint, widened to at least 380 pixels, so the dialog cannot
  // be resized.
  setFixedSize(sizeHint().expandedTo(QSize(380, 0)));
}

void TfrmEdit::FormCreate() {
  // Each colour row keeps its depth as item data; StoreTo reads it back through currentData.
  for (const auto &d : COLOR_DEPTHS) cbbColors->addItem(QCoreApplication::translate("uRdpConst", d.Text), d.Value);
  cbbColors->setCurrentIndex(COLOR_DEPTH_INITIAL_ROW);
  // Size rows carry text only; their index is all ShowDesktopSizeRow receives.
  for (const auto &s : DESKTOP_SIZES) cbbSize->addItem(QCoreApplication::translate("uRdpConst", s.Text));
  cbbSize->setCurrentIndex(DESKTOP_SIZE_INITIAL_ROW);
  pgcntrl1->setCurrentIndex(0);
  // The page tabs come first in the focus chain; typing starts in the name.
  edtTitle->setFocus();
}

void TfrmEdit::cbbSizePropertiesChange(int index) { ShowDesktopSizeRow(index, spnWidth, spnHeight); }

// Only the size combo is disabled while full screen is checked; the width and height spin boxes
// stay enabled.
void TfrmEdit::chkFullScrClick(bool checked) { cbbSize->setEnabled(!checked); }

bool TfrmEdit::FormKeyPress(QKeyEvent *e) { return ClickOkCancel(e, btnOK, btnCancel); }

void TfrmEdit::LoadFrom(const TQJson &item) {
  // This flag is what later stops StoreTo from giving the item a new key.
  FEditMode = true;
  setWindowTitle(tr(CAPTION_EDIT));
  edtTitle->setText(TextOf(item, QStringLiteral("title")));
  edtDesc->setText(TextOf(item, QStringLiteral("description")));
  edtSvr->setText(TextOf(item, QStringLiteral("server")));
  edtUser->setText(TextOf(item, QStringLiteral("user")));
  edtDomain->setText(TextOf(item, QStringLiteral("domain")));
  // Cleared before each load so that a failure from an earlier item is not carried over.
  FPwdUnreadable = false;
  try {
    // If the stored password cannot be deciphered, the field is left empty and the flag is set, so
    // StoreTo keeps the stored value unless the user types a new one.
    edtPwd->setText(DecryptPwd(TextOf(item, QStringLiteral("password"))));
  } catch (const EConvertError &) {
    FPwdUnreadable = true;
    edtPwd->clear();
  }
  // Absent members fall back to 3389, 1024 by 768, and full screen on, which also disables the
  // size combo.
  spnPort->setValue(IntOf(item, QStringLiteral("port"), 3389));
  spnWidth->setValue(IntOf(item, QStringLiteral("width"), 1024));
  spnHeight->setValue(IntOf(item, QStringLiteral("height"), 768));
  chkFullScr->setChecked(BoolOf(item, QStringLiteral("fullscreen"), true));
  // Per StoreTo, a stored depth with no matching row leaves the combo without a current row, and
  // the old depth is then kept.
  cbbColors->setCurrentIndex(ColorDepthRow(IntOf(item, QStringLiteral("colordeepth"), 0)));
  chkDiskDevices->setChecked(BoolOf(item, QStringLiteral("diskdevices"), false));
  chkPrinters->setChecked(BoolOf(item, QStringLiteral("printers"), false));
  // The member name "smardcards" must stay exactly as StoreTo writes it, or the flag would not be
  // read back.
  chkSmartCards->setChecked(BoolOf(item, QStringLiteral("smardcards"), false));
  chkSerialPorts->setChecked(BoolOf(item, QStringLiteral("serialports"), false));
}

void TfrmEdit::LoadRoute(const TQJson &item, const TQJson *folder) { ts4->LoadFrom(item, folder); }

void TfrmEdit::StoreTo(TQJson &item) const {
  auto member = [&item](const char *name) { return item.ForcePath(QLatin1String(name)); };
  member("title")->SetAsString(edtTitle->text().isEmpty() ? edtSvr->text() : edtTitle->text());
  // Only new items get a key; an edited item keeps the one it has.
  if (!FEditMode) member("key")->SetAsString(NewKey());
  member("server")->SetAsString(edtSvr->text());
  member("port")->SetAsInteger(spnPort->value());
  member("user")->SetAsString(TrimBlanks(edtUser->text()));
  // Records that never had a domain stay as they were while none is given.
  const QString domain = TrimBlanks(edtDomain->text());
  if (!domain.isEmpty() || item.ItemByName(QStringLiteral("domain"))) member("domain")->SetAsString(domain);
  // In new mode, or whenever the old password was readable, the field is always re-encrypted, even
  // when empty or unchanged; an unreadable one is replaced only if the user edited the field.
  if (!FPwdUnreadable || edtPwd->isModified()) member("password")->SetAsString(EncryptPwd(edtPwd->text()));
  member("width")->SetAsInteger(spnWidth->value());
  member("height")->SetAsInteger(spnHeight->value());
  member("fullscreen")->SetAsBoolean(chkFullScr->isChecked());
  // A depth that matched no row stays as stored: there is nothing chosen to replace it.
  if (cbbColors->currentIndex() >= 0) member("colordeepth")->SetAsInteger(cbbColors->currentData().toInt());
  member("description")->SetAsString(edtDesc->text());
  member("diskdevices")->SetAsBoolean(chkDiskDevices->isChecked());
  member("printers")->SetAsBoolean(chkPrinters->isChecked());
  member("smardcards")->SetAsBoolean(chkSmartCards->isChecked());
  member("serialports")->SetAsBoolean(chkSerialPorts->isChecked());
  // The route page writes its own members last, after all of the dialog's own fields.
  ts4->StoreTo(item);
}

bool TfrmEdit::FormCloseQuery(int result) {
  // Cancel and window close are never blocked; only OK is checked.
  if (result != QDialog::Accepted) return true;
  QLineEdit *wrong = nullptr;
  // The checks stop at the first failure, so a blank server is reported before a bad password.
  if (TrimBlanks(edtSvr->text()).isEmpty()) {
    TMsgTools::ShowINfo(tr("服务器空,请添加"));
    wrong = edtSvr;
  } else if (!PasswordFitsCipher(edtPwd->text())) {
    // The password cipher keeps one byte per character: anything else would come back garbled.
    TMsgTools::ShowINfo(tr("密码只能包含西文字符"));
    wrong = edtPwd;
  }
  if (!wrong) return true;
  // Both checked fields sit on the general page, so that page is brought forward before the field
  // gets focus.
  pgcntrl1->setCurrentWidget(ts1);
  wrong->setFocus();
  return false;
}

void TfrmEdit::done(int result) {
  // Overriding done catches every way the dialog can close; a refused OK simply leaves it open.
  if (FormCloseQuery(result)) QDialog::done(result);
}

bool EditConnection(QWidget *owner, TQJson *item, const QString &editText, const TQJson *folder) {
  TfrmEdit frm(owner);
  // Only whether editText is empty matters here; its content is not used.
  if (!editText.isEmpty()) frm.LoadFrom(*item);
  frm.LoadRoute(*item, folder ? folder : ParentFolder(*item));
  // Nothing is written before this point, so a cancelled dialog leaves the item exactly as it was.
  if (frm.exec() != QDialog::Accepted) return false;
  frm.StoreTo(*item);
  return true;
}
