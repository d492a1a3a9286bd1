#include "guisupport.h"

#include <gtest/gtest.h>

TBoxRecorder::TBoxRecorder(QList<int> answers, int fallback) : Answers(std::move(answers)), Fallback(fallback) {
  TMsgTools::SetTestHook([this](const TMsgRecord &rec) {
    Shown << rec;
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
