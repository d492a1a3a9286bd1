// The choice between two versions of one shared item: theirs (on the team
// server) and mine (waiting here), member by member. Nothing is overwritten
// until the user chooses.
#pragma once

#include <QDialog>
#include <QList>
#include <QString>

class QLabel;
class QPushButton;
class QTableWidget;

// One member as each side has it; a password is shown as its state only.
struct TConflictRow {
  QString Member;
  QString Theirs;
  QString Mine;
};

class TfrmConflict : public QDialog {
  Q_OBJECT
public:
  explicit TfrmConflict(QWidget *parent = nullptr);
  void LoadFrom(const QString &caption, const QList<TConflictRow> &rows);

  QLabel *lblCaption;
  QTableWidget *tblMembers;
  QPushButton *btnMine, *btnTheirs;
  bool KeepMine = false;
};

// Mine goes up over theirs, or theirs stays and mine is dropped.
// Returns 1 for mine, 0 for theirs, -1 when the window was closed without a
// choice (the conflict then waits for the next start).
// For a change the server refused (refused): send mine again (1) or drop it (0).
int ChooseConflictVersion(QWidget *owner, const QString &caption, const QList<TConflictRow> &rows, bool refused = false);
