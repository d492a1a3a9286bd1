/*
 * Edits one ID card: title, remark, login name and password. A new card starts empty. LoadFrom
 * switches to edit mode and fills the fields, deciphering the stored password. The overridden done
 * passes every close through FormCloseQuery, so an OK with bad input keeps the dialog open. After
 * an accepted exec, StoreTo writes the fields back. EditIDCard runs this sequence and changes the
 * card only on OK.
 */
#include "ufrmCard.h"

#include "uEncrypt.h"
#include "uMsgTools.h"
#include "uQJson.h"
#include "uRdpConst.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
QLineEdit *NewEdit(QWidget *parent, const char *name) {
  auto *edt = new QLineEdit(parent);
  edt->setObjectName(QLatin1String(name));
  return edt;
}

// The label is created in the buddy's own parent, so it sits in the same group box, and its
// mnemonic moves focus to the buddy.
QLabel *Caption(const QString &text, QWidget *buddy) {
  auto *lbl = new QLabel(text, buddy->parentWidget());
  lbl->setBuddy(buddy);
  return lbl;
}
} // namespace

TfrmCard::TfrmCard(QWidget *parent) : QDialog(parent) {
  setWindowTitle(tr("新建用户"));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);

  auto *grpCard = new QGroupBox(tr("用户信息"), this);
  edtName = NewEdit(grpCard, "edtName");
  edtDesc = NewEdit(grpCard, "edtDesc");
  auto *gCard = new QGridLayout(grpCard);
  gCard->addWidget(Caption(tr("用户名"), edtName), 0, 0);
  gCard->addWidget(edtName, 0, 1);
  gCard->addWidget(Caption(tr("备   注"), edtDesc), 1, 0);
  gCard->addWidget(edtDesc, 1, 1);

  auto *grpLogin = new QGroupBox(tr("登录服务器信息"), this);
  edtUser = NewEdit(grpLogin, "edtUser");
  edtPassword = NewEdit(grpLogin, "edtPassword");
  edtPassword->setEchoMode(QLineEdit::Password);
  edtPassword->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));
  auto *gLogin = new QGridLayout(grpLogin);
  gLogin->addWidget(Caption(tr("登录名"), edtUser), 0, 0);
  gLogin->addWidget(edtUser, 0, 1);
  gLogin->addWidget(Caption(tr("密   码"), edtPassword), 1, 0);
  gLogin->addWidget(edtPassword, 1, 1);
  gLogin->addWidget(new QLabel(tr("*批量给多个服务器添加同一用户名和密码"), grpLogin), 2, 0, 1, 2);

  QHBoxLayout *buttons = MakeOkCancel(this, btnOK, btnCancel);

  auto *main = new QVBoxLayout(this);
  main->addWidget(grpCard);
  main->addWidget(grpLogin);
  main->addLayout(buttons);

  // The password comes before the login name, although it sits below it.
  setTabOrder(edtName, edtDesc);
  setTabOrder(edtDesc, edtPassword);
  setTabOrder(edtPassword, edtUser);
  setTabOrder(edtUser, btnOK);
  setTabOrder(btnOK, btnCancel);

  new TKeyPreview(this, [this](QKeyEvent *e) { return FormKeyPress(e); });
  setFixedSize(sizeHint().expandedTo(QSize(340, 0)));
}

bool TfrmCard::FormKeyPress(QKeyEvent *e) { return ClickOkCancel(e, btnOK, btnCancel); }

void TfrmCard::LoadFrom(const TQJson &item) {
  // Edit mode keeps StoreTo from giving the card a new key.
  FEditMode = true;
  setWindowTitle(tr("修改"));
  edtName->setText(TextOf(item, QStringLiteral("title")));
  edtDesc->setText(TextOf(item, QStringLiteral("description")));
  edtUser->setText(TextOf(item, QStringLiteral("user")));
  FPwdUnreadable = false;
  try {
    // A password that cannot be deciphered raises EConvertError. The field is then left empty and
    // the flag is set, so that saving does not overwrite the stored cipher text with an empty
    // password.
    edtPassword->setText(DecryptPwd(TextOf(item, QStringLiteral("password"))));
  } catch (const EConvertError &) {
    FPwdUnreadable = true;
    edtPassword->clear();
  }
  edtName->selectAll();
}

void TfrmCard::StoreTo(TQJson &item) const {
  auto member = [&item](const char *name) { return item.ForcePath(QLatin1String(name)); };
  // A new card gets a fresh key; an edited one keeps the key it has.
  if (!FEditMode) member("key")->SetAsString(NewKey());
  member("title")->SetAsString(edtName->text());
  member("description")->SetAsString(edtDesc->text());
  member("user")->SetAsString(edtUser->text());
  // The password is written when it was readable, and in new mode, where the flag is always false.
  // When it was unreadable it is written only once the user has typed into the field; otherwise
  // the stored value stays as it was.
  if (!FPwdUnreadable || edtPassword->isModified()) member("password")->SetAsString(EncryptPwd(edtPassword->text()));
}

bool TfrmCard::FormCloseQuery(int result) {
  // Cancel and the window's close button always close the dialog; only OK is checked.
  if (result != QDialog::Accepted) return true;
  QLineEdit *wrong = nullptr;
  // The login name is checked first, after trimming blanks, so a login of spaces alone counts as
  // empty. The password is checked only once the login name has passed, so the user sees one
  // message at a time.
  if (TrimBlanks(edtUser->text()).isEmpty()) {
    TMsgTools::ShowINfo(tr("请输入用户名"));
    wrong = edtUser;
  } else if (!PasswordFitsCipher(edtPassword->text())) {
    // The password cipher keeps one byte per character: anything else would come back garbled.
    TMsgTools::ShowINfo(tr("密码只能包含西文字符"));
    wrong = edtPassword;
  }
  if (!wrong) return true;
  // Focus goes to the field that failed, so the user can correct it at once.
  wrong->setFocus();
  return false;
}

void TfrmCard::done(int result) {
  // Every way of closing the dialog, accept and reject alike, passes through here; a refused
  // result leaves the dialog open.
  if (FormCloseQuery(result)) QDialog::done(result);
}

bool EditIDCard(QWidget *owner, TQJson *item, TEditMode mode) {
  TfrmCard frm(owner);
  // In new mode the fields stay empty and StoreTo adds the key; in edit mode they are filled from
  // the card first.
  if (mode == emEdit) frm.LoadFrom(*item);
  if (frm.exec() != QDialog::Accepted) return false;
  frm.StoreTo(*item);
  return true;
}
