/*
 * Shows one shared item's members in a three-column table (member, theirs, mine) and returns which
 * version the user keeps. LoadFrom fills the table, each button sets KeepMine and accepts, and
 * ChooseConflictVersion runs the dialog modally and turns the outcome into 1, 0 or -1.
 */
#include "ufrmConflict.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

TfrmConflict::TfrmConflict(QWidget *parent) : QDialog(parent) {
  setObjectName(QStringLiteral("frmConflict"));
  setWindowTitle(tr("修改冲突"));
  lblCaption = new QLabel(this);
  lblCaption->setObjectName(QStringLiteral("lblCaption"));
  lblCaption->setWordWrap(true);
  tblMembers = new QTableWidget(0, 3, this);
  tblMembers->setObjectName(QStringLiteral("tblMembers"));
  tblMembers->setHorizontalHeaderLabels({tr("项目"), tr("他们的"), tr("我的")});
  tblMembers->horizontalHeader()->setStretchLastSection(true);
  tblMembers->verticalHeader()->hide();
  tblMembers->setEditTriggers(QAbstractItemView::NoEditTriggers);
  btnMine = new QPushButton(tr("保留我的"), this);
  btnMine->setObjectName(QStringLiteral("btnMine"));
  btnTheirs = new QPushButton(tr("采用他们的"), this);
  btnTheirs->setObjectName(QStringLiteral("btnTheirs"));
  // Both buttons accept the dialog; only KeepMine tells them apart, so it has to be set before
  // accept() ends exec().
  connect(btnMine, &QPushButton::clicked, this, [this] {
    KeepMine = true;
    accept();
  });
  connect(btnTheirs, &QPushButton::clicked, this, [this] {
    KeepMine = false;
    accept();
  });
  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnMine);
  buttons->addWidget(btnTheirs);
  auto *main = new QVBoxLayout(this);
  main->addWidget(lblCaption);
  main->addWidget(tblMembers, 1);
  main->addLayout(buttons);
  resize(560, 360);
}

void TfrmConflict::LoadFrom(const QString &caption, const QList<TConflictRow> &rows) {
  lblCaption->setText(caption);
  // Setting the row count drops rows from an earlier call; every cell then gets a fresh item that
  // the table owns.
  tblMembers->setRowCount(int(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    const TConflictRow &r = rows.at(i);
    // The order matches the header labels, so column 0 is the member name and columns 1 and 2 are
    // the two versions compared below.
    const QString cells[] = {r.Member, r.Theirs, r.Mine};
    for (int c = 0; c < 3; ++c) {
      auto *cell = new QTableWidgetItem(cells[c]);
      // What differs is what the user has to decide about.
      if (c > 0 && r.Theirs != r.Mine) {
        QFont f = cell->font();
        f.setBold(true);
        cell->setFont(f);
      }
      tblMembers->setItem(i, c, cell);
    }
  }
  // Widths are fitted after all rows are in, so the longest value of each column decides.
  tblMembers->resizeColumnsToContents();
}

int ChooseConflictVersion(QWidget *owner, const QString &caption, const QList<TConflictRow> &rows, bool refused) {
  TfrmConflict frm(owner);
  frm.LoadFrom(caption, rows);
  // Only the button texts change for a refused change; the mapping stays the same, so 1 means send
  // mine again and 0 means drop it.
  if (refused) {
    frm.btnMine->setText(QCoreApplication::translate("TfrmConflict", "重新发送"));
    frm.btnTheirs->setText(QCoreApplication::translate("TfrmConflict", "放弃我的修改"));
  }
  // Closing the window or pressing Escape rejects the dialog, which gives -1 whatever KeepMine
  // holds.
  if (frm.exec() != QDialog::Accepted) return -1;
  return frm.KeepMine ? 1 : 0;
}
