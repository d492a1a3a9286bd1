/*
 * Shows a read-only preview before an import from another program. A summary line gives the counts
 * of new and present servers and of users, above a two-column tree with servers grouped under
 * folder rows and a separate root for user cards. preview.ServerPresent and preview.CardPresent
 * are indexed in step with list.Servers and list.Cards. Mark uses them to grey out and disable
 * existing rows, or to label rows that have no password. PreviewImportFrom reports only OK or
 * Cancel, and ImportSummaryText formats the counts once the import is done.
 */
#include "ufrmImportFrom.h"

#include "uFormTools.h"
#include "uImageList.h"
#include "uRdpConst.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {
// QT_TRANSLATE_NOOP only marks these texts for the translation tools; Mark translates them at run
// time under the same context.
const char *const TEXT_PRESENT = QT_TRANSLATE_NOOP("TfrmImportFrom", "已存在");
const char *const TEXT_NO_PASSWORD = QT_TRANSLATE_NOOP("TfrmImportFrom", "无密码");

void Mark(QTreeWidgetItem *node, bool present, bool noPassword) {
  // A present row shows only the present label, even when it has no password: the two marks never
  // appear together, and the present check comes first.
  if (present) {
    node->setText(1, QCoreApplication::translate("TfrmImportFrom", TEXT_PRESENT));
    node->setDisabled(true);
    for (int c = 0; c < 2; ++c) node->setForeground(c, QBrush(Qt::gray));
  } else if (noPassword) {
    node->setText(1, QCoreApplication::translate("TfrmImportFrom", TEXT_NO_PASSWORD));
  }
}
} // namespace

TfrmImportFrom::TfrmImportFrom(QWidget *parent, const TImportList &list, const TImportPreview &preview)
    : QDialog(parent) {
  setObjectName(QStringLiteral("frmImportFrom"));
  setWindowTitle(tr("从其他程序导入"));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);

  int present = 0, fresh = 0;
  // Each flag adds one to either present or fresh, so their sum is the number of servers; for
  // example, the flags true, false, false give 2 fresh and 1 present.
  for (bool p : preview.ServerPresent) (p ? present : fresh)++;
  lblInfo = new QLabel(tr("%1: %2 台服务器, %3 台已存在, %4 个用户")
                           .arg(ImportFormatName(list.Format))
                           .arg(fresh)
                           .arg(present)
                           .arg(list.Cards.size()),
                       this);
  lblInfo->setObjectName(QStringLiteral("lblInfo"));

  tvPreview = new QTreeWidget(this);
  tvPreview->setObjectName(QStringLiteral("tvPreview"));
  tvPreview->setColumnCount(2);
  tvPreview->setHeaderHidden(true);
  tvPreview->setRootIsDecorated(true);
  tvPreview->setUniformRowHeights(true);
  QHash<QString, QTreeWidgetItem *> folders;
  for (size_t i = 0; i < list.Servers.size(); ++i) {
    const TImportServer &s = list.Servers[i];
    const QString title = s.Group.isEmpty() ? list.DefaultGroup : s.Group;
    // Folder rows are created on first use and keyed by title, so servers of one group collect
    // under a single row in the order they were first seen; an empty group goes under
    // DefaultGroup.
    QTreeWidgetItem *folder = folders.value(title);
    if (!folder) {
      folder = new QTreeWidgetItem(tvPreview, {title});
      folder->setIcon(0, TImageList::Icon(imgFolder));
      folders.insert(title, folder);
    }
    const QString caption = s.Title.isEmpty() || s.Title == s.Server ? s.Server : s.Title + QStringLiteral(" (") + s.Server + QLatin1Char(')');
    auto *node = new QTreeWidgetItem(folder, {caption});
    node->setIcon(0, TImageList::Icon(imgServerUp));
    Mark(node, preview.ServerPresent[i], s.Password.isEmpty());
  }
  if (!list.Cards.empty()) {
    auto *cards = new QTreeWidgetItem(tvPreview, {TITLE_IDCARD_ROOT});
    cards->setIcon(0, TImageList::Icon(imgIDCardRoot));
    for (size_t i = 0; i < list.Cards.size(); ++i) {
      const TImportCard &c = list.Cards[i];
      auto *node = new QTreeWidgetItem(cards, {c.Title.isEmpty() ? c.User : c.Title});
      node->setIcon(0, TImageList::Icon(imgIDCard));
      Mark(node, preview.CardPresent[i], c.Password.isEmpty());
    }
  }
  // Large files open folded: expanding thousands of rows costs more than it shows.
  if (list.Servers.size() <= 500) tvPreview->expandAll();
  // Column 0 takes the spare width and column 1 fits its label, so the marks stay at the right
  // edge.
  tvPreview->header()->setStretchLastSection(false);
  tvPreview->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  tvPreview->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);

  btnOK = new QPushButton(tr("确定"), this);
  btnOK->setObjectName(QStringLiteral("btnOK"));
  btnOK->setDefault(true);
  btnCancel = new QPushButton(tr("取消"), this);
  btnCancel->setObjectName(QStringLiteral("btnCancel"));
  connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(lblInfo);
  layout->addWidget(tvPreview, 1);
  layout->addLayout(buttons);
  resize(520, 420);
}

bool PreviewImportFrom(QWidget *owner, const TImportList &list, const TImportPreview &preview) {
  TfrmImportFrom dlg(owner, list, preview);
  return dlg.exec() == QDialog::Accepted;
}

QString ImportSummaryText(const TImportCounts &c) {
  return QCoreApplication::translate("TfrmImportFrom", "已导入 %1 个组, %2 台服务器, %3 个用户\n(%4 个已存在, %5 台没有密码, %6 个不是 RDP 已跳过)")
      .arg(c.Folders)
      .arg(c.Servers)
      .arg(c.Cards)
      .arg(c.Present)
      .arg(c.NoPassword)
      .arg(c.NotRdp);
}
