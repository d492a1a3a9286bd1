/*
 * Lets the user pick one ID card and copies its login into the servers held in a target's "data",
 * and optionally into the folders there. LoadFrom fills the combo box from the cards, each entry
 * carrying a pointer to its card. After an accepted exec, StoreTo asks SelectedCard for the card
 * and hands it to ApplyCard. ApplyIDCard runs these steps in that order. The card pointers stay
 * valid only while the cards document is left unchanged, which holds while the dialog is modal.
 */
#include "ufrmApply.h"

#include "uFormTools.h"
#include "uQJson.h"
#include "uRdpConst.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

TfrmApply::TfrmApply(QWidget *parent) : QDialog(parent) {
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);

  cbbCard = new QComboBox(this);
  cbbCard->setObjectName(QStringLiteral("cbbCard"));
  // Editable so that a card can be found by typing its title.
  cbbCard->setEditable(true);
  // Typing chooses among the cards; it never adds one.
  cbbCard->setInsertPolicy(QComboBox::NoInsert);
  auto *lblCard = new QLabel(tr("选择用户"), this);
  lblCard->setBuddy(cbbCard);
  chkSubfolders = new QCheckBox(tr("应用到文件夹"), this);
  chkSubfolders->setObjectName(QStringLiteral("chkSubfolders"));

  // MakeOkCancel creates the two buttons and sets btnOK and btnCancel through its reference
  // parameters.
  QHBoxLayout *buttons = MakeOkCancel(this, btnOK, btnCancel);

  auto *main = new QVBoxLayout(this);
  main->addWidget(lblCard);
  main->addWidget(cbbCard);
  main->addWidget(chkSubfolders);
  main->addLayout(buttons);

  setTabOrder(cbbCard, chkSubfolders);
  setTabOrder(chkSubfolders, btnCancel);
  setTabOrder(btnCancel, btnOK);

  // Key presses go to FormKeyPress, which leaves it to ClickOkCancel whether a key stands for OK
  // or Cancel.
  new TKeyPreview(this, [this](QKeyEvent *e) { return FormKeyPress(e); });
  setFixedSize(sizeHint().expandedTo(QSize(320, 0)));
}

bool TfrmApply::FormKeyPress(QKeyEvent *e) { return ClickOkCancel(e, btnOK, btnCancel); }

void TfrmApply::LoadFrom(const TQJson &cardsParent, const TQJson &target) {
  setWindowTitle(QStringLiteral("Apply ID Card to ") + TextOf(target, QStringLiteral("title")));
  cbbCard->clear();
  if (const TQJson *cards = cardsParent.ItemByName(QStringLiteral("data")))
    for (TQJson *card : cards->Children())
      cbbCard->addItem(TextOf(*card, QStringLiteral("title")), QVariant::fromValue(static_cast<void *>(card)));
  // The first card is chosen in advance, so an OK pressed at once applies it.
  if (cbbCard->count() > 0) cbbCard->setCurrentIndex(0);
}

TQJson *TfrmApply::SelectedCard() const {
  const QString text = cbbCard->currentText();
  // Typed text can differ from the entry the index points to. The index is kept only when that
  // entry's text still matches. Otherwise the first entry titled exactly that, with the same case,
  // wins, so typing "ops" finds no card titled "Ops". With duplicate titles the first of them
  // wins.
  int row = cbbCard->currentIndex();
  if (row < 0 || cbbCard->itemText(row) != text)
    row = cbbCard->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
  return row < 0 ? nullptr : static_cast<TQJson *>(cbbCard->itemData(row).value<void *>());
}

bool TfrmApply::StoreTo(TQJson &target) const {
  const TQJson *card = SelectedCard();
  if (!card) return false;
  // Only the chosen card's fields are copied; the target's other members stay untouched.
  ApplyCard(*card, target, chkSubfolders->isChecked());
  return true;
}

namespace {
void CopyLogin(const TQJson &card, TQJson &server) {
  // A bare value in "data" is no record: giving it members would destroy it.
  if (!server.IsObject()) return;
  for (const char *name : {"user", "password", "description"})
    server.ForcePath(QLatin1String(name))->SetAsString(TextOf(card, QLatin1String(name)));
}
} // namespace

// Only object entries count. A missing "type" reads as 0. A server gets the login at once. A
// folder is entered only with subfolders, and then every child of its "data" gets the login
// whatever its type, though nothing deeper.
void ApplyCard(const TQJson &card, TQJson &target, bool subfolders) {
  const TQJson *data = target.ItemByName(QStringLiteral("data"));
  if (!data) return;
  for (TQJson *entry : data->Children()) {
    if (!entry->IsObject()) continue;
    const int type = IntOf(*entry, QStringLiteral("type"), 0);
    if (type == rtServer) {
      CopyLogin(card, *entry);
    } else if (type == rtFolder && subfolders) {
      if (const TQJson *inner = entry->ItemByName(QStringLiteral("data")))
        for (TQJson *server : inner->Children()) CopyLogin(card, *server);
    }
  }
}

// Both pointers must be non-null. A cancelled dialog leaves the target untouched.
bool ApplyIDCard(QWidget *owner, TQJson *cardsParent, TQJson *target) {
  TfrmApply frm(owner);
  frm.LoadFrom(*cardsParent, *target);
  if (frm.exec() != QDialog::Accepted) return false;
  return frm.StoreTo(*target);
}
