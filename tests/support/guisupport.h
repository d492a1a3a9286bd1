// Helpers of the window tests: a recorder that answers message boxes instead of
// the user, and the program's application object under the offscreen platform.
#pragma once

#include "uMsgTools.h"

#include <QList>
#include <QPoint>

class QTreeWidget;

// While it lives, every box is recorded instead of shown. Answers are taken from
// the queue in order; when it is empty the box gets the fallback answer.
class TBoxRecorder {
public:
  explicit TBoxRecorder(QList<int> answers = {}, int fallback = QMessageBox::Cancel);
  ~TBoxRecorder();
  TBoxRecorder(const TBoxRecorder &) = delete;
  TBoxRecorder &operator=(const TBoxRecorder &) = delete;

  QList<TMsgRecord> Shown;
  QList<int> Answers;
  int Fallback;
};

// The hook in force when no recorder lives: a box nobody expected fails the test
// instead of waiting for a user who never comes.
void InstallUnexpectedBoxHook();

// Our own drag of tree nodes, entering the tree at enterPos and dropped at pos
// (the window's drag has been started already); false when the tree refused the
// move there, and then nothing was dropped.
bool DropNodesOnTree(QTreeWidget *tree, QPoint enterPos, QPoint pos);
