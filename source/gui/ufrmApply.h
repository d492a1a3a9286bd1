// The dialog that copies an ID card's login onto the servers of a folder or of the
// connections root.
#pragma once

#include <QDialog>

class QCheckBox;
class QComboBox;
class QKeyEvent;
class QPushButton;
class TQJson;

class TfrmApply : public QDialog {
  Q_OBJECT
public:
  explicit TfrmApply(QWidget *parent = nullptr);

  // Caption from the target, one list entry per card of cardsParent's "data".
  void LoadFrom(const TQJson &cardsParent, const TQJson &target);
  // The card whose entry matches the list's text, or none.
  TQJson *SelectedCard() const;
  // Copies the chosen card into the target's servers; false (and nothing changed)
  // when no card is chosen.
  bool StoreTo(TQJson &target) const;

  QComboBox *cbbCard;
  QCheckBox *chkSubfolders;
  QPushButton *btnOK, *btnCancel;

private:
  bool FormKeyPress(QKeyEvent *e);
};

// Copies the card's "user", "password" (still enciphered) and "description" into
// every server in target's "data", and with subfolders into every entry of the
// folders there, one level deep.
void ApplyCard(const TQJson &card, TQJson &target, bool subfolders);

// True when the user confirmed with a card chosen and the copy was made; with no
// card chosen the dialog counts as cancelled.
bool ApplyIDCard(QWidget *owner, TQJson *cardsParent, TQJson *target);
