// The team passphrase dialog answered whenever it comes up: the window asks it
// modally, from whatever event loop runs, so a timer watches for it.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include <functional>
#include <optional>

// answer gets the texts the dialog shows and says what to type (nullopt: cancel).
// A later call replaces the answer.
inline void AnswerTeamPassphrases(std::function<std::optional<QByteArray>(const QString &shown)> answer) {
  static QTimer *timer = nullptr;
  static std::function<std::optional<QByteArray>(const QString &)> current;
  current = std::move(answer);
  if (timer) return;
  timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [] {
    QWidget *w = QApplication::activeModalWidget();
    if (!w || w->objectName() != QLatin1String("frmTeamPassphrase")) return;
    QString shown;
    for (const QLabel *l : w->findChildren<QLabel *>()) shown += l->text();
    const std::optional<QByteArray> typed = current(shown);
    if (!typed) {
      static_cast<QDialog *>(w)->reject();
      return;
    }
    w->findChild<QLineEdit *>(QStringLiteral("edtPassphrase"))->setText(QString::fromUtf8(*typed));
    static_cast<QDialog *>(w)->accept();
  });
  timer->start();
}
