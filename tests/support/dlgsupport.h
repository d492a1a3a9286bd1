// Helpers of the dialog tests: documents from JSON text, member order, choosing a
// list entry with the keyboard, and acting on a dialog that runs modally.
#pragma once

#include "testsupport.h"
#include "uQJson.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using TDoc = std::unique_ptr<TQJson>;

inline TDoc Json(const char *utf8) { return TDoc(ParseDoc(QByteArray(utf8))); }

inline QStringList MemberNames(const TQJson &item) {
  QStringList names;
  for (const TQJson *m : item.Children()) names << m->Name();
  return names;
}

inline QStringList Split(const char *names) { return QString::fromUtf8(names).split(QLatin1Char(' ')); }

// Picks an entry the way a user does: open the list, move to the entry, press
// Enter. Only the chosen entry becomes current; the entries passed on the way do not.
inline void ChooseRow(QComboBox *cbb, int row) {
  cbb->showPopup();
  QAbstractItemView *view = cbb->view();
  QTest::keyClick(view, Qt::Key_Home);
  for (int i = 0; i < row; ++i) QTest::keyClick(view, Qt::Key_Down);
  QTest::keyClick(view, Qt::Key_Return);
}

// A click on a check box's indicator: the middle of a stretched check box can lie
// beside its text, where a click does nothing.
inline void ClickCheck(QAbstractButton *chk) {
  QTest::mouseClick(chk, Qt::LeftButton, {}, QPoint(6, chk->height() / 2));
}

// The controls of the form in the order the Tab key visits them, leaving out any
// control not in `among`.
inline QList<QWidget *> TabChain(QWidget *form, const QList<QWidget *> &among) {
  QList<QWidget *> order;
  QWidget *w = form;
  do {
    w = w->nextInFocusChain();
    if (among.contains(w) && !order.contains(w)) order << w;
  } while (w != form);
  return order;
}

// Runs act on the next modal dialog as soon as its event loop runs it. act must
// close the dialog, or the modal run under test never returns.
inline void WhenModal(std::function<void(QWidget *)> act) {
  auto *timer = new QTimer;
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    QWidget *w = QApplication::activeModalWidget();
    if (!w) return;
    timer->stop();
    timer->deleteLater();
    act(w);
  });
  timer->start();
}

template <class T> T *Child(QWidget *form, const char *name) {
  T *w = form->findChild<T *>(QLatin1String(name));
  EXPECT_NE(w, nullptr) << name;
  return w;
}

// Shows the form and makes it the active window, so that focus behaves as for a user.
inline void ShowActive(QWidget *form) {
  form->show();
  QApplication::setActiveWindow(form);
  ASSERT_TRUE(QTest::qWaitForWindowActive(form));
}
