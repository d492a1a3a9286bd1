/*
 * Builds and runs the dialog that names a folder and, when given a folder record, also edits that
 * folder's connection route. EditFolderName fills the name field only in edit mode and loads the
 * route page only when a record is passed. It writes back the name, and the route with it, only
 * after OK with a non-empty name. The route tab stays hidden until LoadRoute shows it and refits
 * the fixed size.
 */
#include "ufrmGrp.h"

#include "uConnRoute.h"
#include "uRouteEdit.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

TfrmGrpName::TfrmGrpName(QWidget *parent) : QDialog(parent) {
  setWindowTitle(tr("新建组"));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);

  edtName = new QLineEdit(this);
  edtName->setObjectName(QStringLiteral("edtName"));
  auto *lblName = new QLabel(tr("组  名"), this);
  lblName->setBuddy(edtName);
  auto *row = new QHBoxLayout;
  row->addWidget(lblName);
  row->addWidget(edtName, 1);
  QHBoxLayout *buttons = MakeOkCancel(this, btnOK, btnCancel);
  pgcntrl1 = new QTabWidget(this);
  pgcntrl1->setObjectName(QStringLiteral("pgcntrl1"));
  tsRoute = new TRouteEdit;
  tsRoute->setObjectName(QStringLiteral("tsRoute"));
  pgcntrl1->addTab(tsRoute, tr("连接设置"));
  pgcntrl1->hide();
  auto *main = new QVBoxLayout(this);
  main->addLayout(row);
  main->addWidget(pgcntrl1);
  main->addLayout(buttons);

  new TKeyPreview(this, [this](QKeyEvent *e) { return FormKeyPress(e); });
  // The size is the layout's hint but at least 300 pixels wide, and it stays fixed; LoadRoute
  // recomputes it because the newly shown tab enlarges the hint.
  setFixedSize(sizeHint().expandedTo(QSize(300, 0)));
}

bool TfrmGrpName::FormKeyPress(QKeyEvent *e) { return ClickOkCancel(e, btnOK, btnCancel); }

void TfrmGrpName::LoadFrom(const QString &name) {
  setWindowTitle(tr("修改"));
  edtName->setText(name);
  edtName->selectAll();
}

QString TfrmGrpName::Name() const { return edtName->text(); }

void TfrmGrpName::LoadRoute(const TQJson &folder) {
  tsRoute->LoadFrom(folder, ParentFolder(folder));
  pgcntrl1->show();
  setFixedSize(sizeHint().expandedTo(QSize(300, 0)));
}

void TfrmGrpName::StoreRoute(TQJson &folder) const { tsRoute->StoreTo(folder); }

bool EditFolderName(QWidget *owner, QString &name, TEditMode mode, TQJson *folder) {
  TfrmGrpName frm(owner);
  if (mode == emEdit) frm.LoadFrom(name);
  if (folder) frm.LoadRoute(*folder);
  if (frm.exec() != QDialog::Accepted) return false;
  name = frm.Name();
  if (name.isEmpty()) return false;
  // The route is stored only after the empty-name check, so a blank name leaves the folder record
  // untouched.
  if (folder) frm.StoreRoute(*folder);
  return true;
}
