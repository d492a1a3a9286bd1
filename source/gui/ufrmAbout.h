// The about box of the tools menu.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

class TfrmAbout : public QDialog {
  Q_OBJECT
public:
  // dataFolder: the folder the database is kept in, shown so that the user can find it.
  explicit TfrmAbout(QWidget *parent = nullptr, const QString &dataFolder = QString());

  QLabel *lblProduct;
  QLabel *lblVersion;
  QLabel *lblCopyright;
  QLabel *lblComments;
  QLabel *lblDataFolder;
  QPushButton *btnOK;
};
