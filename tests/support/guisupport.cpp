/*
 * Routes the program's message boxes to test hooks and fakes a drop of tree nodes. A
 * TBoxRecorder's hook records each box and answers it. Its destructor puts back the hook that
 * fails the test, so any box after it ends is a failure again.
 */
#include "guisupport.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QTreeWidget>

#include <gtest/gtest.h>

TBoxRecorder::TBoxRecorder(QList<int> answers, int fallback) : Answers(std::move(answers)), Fallback(fallback) {
  TMsgTools::SetTestHook([this](const TMsgRecord &rec) {
    Shown << rec;
    // Queued answers go out first, one per box; the fallback answers every box after them.
    return Answers.isEmpty() ? Fallback : Answers.takeFirst();
  });
}

TBoxRecorder::~TBoxRecorder() { InstallUnexpectedBoxHook(); }

void InstallUnexpectedBoxHook() {
  TMsgTools::SetTestHook([](const TMsgRecord &rec) {
    ADD_FAILURE() << "unexpected box \"" << rec.Caption.toStdString() << "\": " << rec.Text.toStdString();
    return int(QMessageBox::Cancel);
  });
}

bool DropNodesOnTree(QTreeWidget *tree, QPoint enterPos, QPoint pos) {
  QMimeData mime;
  mime.setData(QStringLiteral("application/x-deskfleet-nodes"), QByteArray());
  QDragEnterEvent enter(enterPos, Qt::MoveAction, &mime, Qt::LeftButton, {});
  QApplication::sendEvent(tree->viewport(), &enter);
  QDragMoveEvent move(pos, Qt::MoveAction, &mime, Qt::LeftButton, {});
  QApplication::sendEvent(tree->viewport(), &move);
  // An unaccepted move means the tree refuses that spot, so no drop event is sent.
  if (!move.isAccepted()) return false;
  QDropEvent drop(QPointF(pos), Qt::MoveAction, &mime, Qt::LeftButton, {});
  QApplication::sendEvent(tree->viewport(), &drop);
  return true;
}
