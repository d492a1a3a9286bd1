// The about box of the tools menu.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

class TfrmAbout : public QDialog {
  Q_OBJECT
public:
  explicit TfrmAbout(QWidget *parent = nullptr);

  QLabel *lblProduct;
  QLabel *lblVersion;
  QLabel *lblCopyright;
  QLabel *lblComments;
  QPushButton *btnOK;
};
