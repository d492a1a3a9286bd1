/*
 * Builds the about box, a panel of the product icon and text labels above a centred OK button,
 * once in the constructor, with no state beyond the labels and the button kept as members. The
 * dialog closes only by accepting or by the window's own close. The data folder line appears only
 * when the caller passes a folder.
 */
#include "ufrmAbout.h"

#include "uImageList.h"

#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

TfrmAbout::TfrmAbout(QWidget *parent, const QString &dataFolder) : QDialog(parent) {
  setWindowTitle(QStringLiteral("About"));

  auto *pnlInfo = new QFrame(this);
  pnlInfo->setObjectName(QStringLiteral("pnlInfo"));
  pnlInfo->setFrameShape(QFrame::StyledPanel);
  pnlInfo->setFrameShadow(QFrame::Sunken);

  auto *imgProduct = new QLabel(pnlInfo);
  // The icon comes from the shared image list, drawn at 48 by 48 pixels and held to the top of the
  // panel so that it does not centre against the taller column of text.
  imgProduct->setPixmap(TImageList::Icon(imgConnectionsRoot).pixmap(48, 48));
  imgProduct->setAlignment(Qt::AlignTop);

  lblProduct = new QLabel(QStringLiteral("DeskFleet"), pnlInfo);
  lblProduct->setObjectName(QStringLiteral("lblProduct"));
  QFont big = lblProduct->font();
  // The product name is one and a half times the label's default size, and bold.
  big.setPointSizeF(big.pointSizeF() * 1.5);
  big.setBold(true);
  lblProduct->setFont(big);
  lblVersion = new QLabel(QStringLiteral("Version 2.6"), pnlInfo);
  lblVersion->setObjectName(QStringLiteral("lblVersion"));
  lblCopyright = new QLabel(QStringLiteral("Copyright © 2026 the DeskFleet developers"), pnlInfo);
  lblCopyright->setObjectName(QStringLiteral("lblCopyright"));
  lblComments = new QLabel(QStringLiteral("Remote desktop connections to many servers, kept in one tree."), pnlInfo);
  lblComments->setObjectName(QStringLiteral("lblComments"));
  lblComments->setWordWrap(true);
  // The path is shown with the platform's separators, so a folder given with forward slashes reads
  // with backslashes on Windows.
  lblDataFolder = new QLabel(QStringLiteral("Data folder: %1").arg(QDir::toNativeSeparators(dataFolder)), pnlInfo);
  lblDataFolder->setObjectName(QStringLiteral("lblDataFolder"));
  lblDataFolder->setWordWrap(true);
  // Selectable so that the user can copy the path.
  lblDataFolder->setTextInteractionFlags(Qt::TextSelectableByMouse);
  lblDataFolder->setVisible(!dataFolder.isEmpty());

  auto *texts = new QVBoxLayout;
  texts->addWidget(lblProduct);
  texts->addWidget(lblVersion);
  texts->addSpacing(12);
  texts->addWidget(lblCopyright);
  texts->addWidget(lblComments);
  texts->addWidget(lblDataFolder);
  texts->addStretch();
  auto *panel = new QHBoxLayout(pnlInfo);
  panel->addWidget(imgProduct);
  // The stretch of 1 gives the text column all the width the icon does not take.
  panel->addLayout(texts, 1);

  btnOK = new QPushButton(QStringLiteral("OK"), this);
  btnOK->setObjectName(QStringLiteral("btnOK"));
  btnOK->setDefault(true);
  connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);

  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnOK);
  buttons->addStretch();
  auto *main = new QVBoxLayout(this);
  main->addWidget(pnlInfo, 1);
  main->addLayout(buttons);
  // The size is fixed at no less than 360 by 200: a hint of 300 by 250, for example, becomes 360
  // by 250.
  setFixedSize(sizeHint().expandedTo(QSize(360, 200)));
}
