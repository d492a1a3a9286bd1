#include "ufrmGrp.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

TfrmGrpName::TfrmGrpName(QWidget *parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("新建组"));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);

  edtName = new QLineEdit(this);
  edtName->setObjectName(QStringLiteral("edtName"));
  auto *lblName = new QLabel(QStringLiteral("组  名"), this);
  lblName->setBuddy(edtName);
  auto *row = new QHBoxLayout;
  row->addWidget(lblName);
  row->addWidget(edtName, 1);
  QHBoxLayout *buttons = MakeOkCancel(this, btnOK, btnCancel);
  auto *main = new QVBoxLayout(this);
  main->addLayout(row);
  main->addLayout(buttons);

  new TKeyPreview(this, [this](QKeyEvent *e) { return FormKeyPress(e); });
  setFixedSize(sizeHint().expandedTo(QSize(300, 0)));
}

bool TfrmGrpName::FormKeyPress(QKeyEvent *e) { return ClickOkCancel(e, btnOK, btnCancel); }

void TfrmGrpName::LoadFrom(const QString &name) {
  setWindowTitle(QStringLiteral("修改"));
  edtName->setText(name);
  edtName->selectAll();
}

QString TfrmGrpName::Name() const { return edtName->text(); }

bool EditFolderName(QWidget *owner, QString &name, TEditMode mode) {
  TfrmGrpName frm(owner);
  if (mode == emEdit) frm.LoadFrom(name);
  if (frm.exec() != QDialog::Accepted) return false;
  name = frm.Name();
  return !name.isEmpty();
}
