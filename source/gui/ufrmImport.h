// Bulk text import: server lines (address, user, password, port) typed or loaded
// from a text file, appended to the import folder.
#pragma once

#include <QDialog>

#include <functional>

class QFileDialog;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QTextEdit;
class TQJson;

class TfrmImport : public QDialog {
  Q_OBJECT
public:
  explicit TfrmImport(QWidget *parent = nullptr);

  // The folder item the rows go into.
  void SetJson(TQJson *folder) { FJson = folder; }

  // Replaces the text area's content with the file's text and shows its path.
  bool LoadFile(const QString &fileName);
  // The lines as the import reads them.
  QString ClientText() const;

  QLineEdit *btnLoad;
  QLabel *lblInfo, *Label1, *Label2, *Label3;
  QTextEdit *redtClient;
  QPushButton *btnImport, *btnCancel;
  QFileDialog *dlgClient;

  TQJson *FJson = nullptr;
  // Result of the last press of "导入": true when every line went in.
  bool FChanged = false;
  // Servers appended over all presses, those before a failing line included.
  int FAppended = 0;
  // When set, called instead of running the file chooser: returns the chosen path,
  // or an empty text for a cancel.
  std::function<QString(QFileDialog &)> FFileDialogHook;

public Q_SLOTS:
  void btnImportClick();
  void btnLoadClick();
  void btnLoadPropertiesButtonClick();

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;
  void keyPressEvent(QKeyEvent *e) override;

private:
  bool FormKeyPress(QKeyEvent *e);
};

// Shows the import dialog on the folder and returns FChanged when it closes.
// *appended receives the number of servers added, also after a failed line, so the
// caller can save and show them.
bool ImportServerText(QWidget *owner, TQJson *folderItem, int *appended = nullptr);
