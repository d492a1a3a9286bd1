/*
 * Checks the message box helpers: the caption, icon, buttons and default button of each kind of
 * box, the codes they return for each answer, the title taken from the program's file name, and
 * how an error raised inside an event handler is shown. Most tests use TBoxRecorder, which records
 * each box instead of showing it and hands back the answers it was given. One test removes the
 * hook, answers the real modal box from a timer, then puts the hook back. Deliver runs code inside
 * QCoreApplication::sendEvent, so whatever that code throws passes through the application's event
 * delivery.
 */
#include "guisupport.h"
#include "uMsgTools.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {
// Runs an action from inside the event loop's delivery, as a command handler would.
class TActionObject : public QObject {
public:
  explicit TActionObject(std::function<void()> action) : FAction(std::move(action)) {}
  bool event(QEvent *e) override {
    // Only the User event runs the action; every other event goes to QObject, so the object
    // otherwise behaves normally.
    if (e->type() != QEvent::User) return QObject::event(e);
    FAction();
    return true;
  }

private:
  std::function<void()> FAction;
};

// sendEvent is synchronous, so the action has run, or thrown, before Deliver returns; the tests
// rely on nothing escaping from here.
void Deliver(const std::function<void()> &action) {
  TActionObject obj(action);
  QEvent ev(QEvent::User);
  QCoreApplication::sendEvent(&obj, &ev);
}
} // namespace

// The dot cuts the name and only the first letter keeps its case: a name that starts with a dot
// gives an empty title, and a name without a dot is kept whole.
TEST(TMsgTools, TitleIsFileNameCutAtFirstDotWithLaterLettersLowered) {
  const struct {
    const char *file, *title;
  } cases[] = {
      {"deskfleet", "deskfleet"},        {"DeskFleet.exe", "Deskfleet"}, {"RDP.Manager.exe", "Rdp"},
      {"test_uMsgTools", "test_umsgtools"}, {"X", "X"},                   {".hidden", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(TMsgTools::TitleFromFileName(QString::fromUtf8(c.file)), QString::fromUtf8(c.title)) << c.file;
}

TEST(TMsgTools, BoxesHaveTheirCaptionIconAndButtons) {
  TBoxRecorder boxes;
  TMsgTools::ShowINfo(QStringLiteral("i"));
  TMsgTools::QueryMsg(QStringLiteral("q"));
  // An empty caption falls back to the program's title, which for this binary is test_umsgtools.
  TMsgTools::ShowError(QStringLiteral("e"), QString());
  TMsgTools::ShowError(QStringLiteral("e"), QStringLiteral("RD"));
  TMsgTools::showErrorMessage(QStringLiteral("m"), false);
  TMsgTools::showException(std::runtime_error("disk full"), false);
  TMsgTools::ShowYesNoCancel(QStringLiteral("y"), 1, false);

  using B = QMessageBox;
  const struct {
    TMsgRecord::TOperation op;
    QString caption, text;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
  } expected[] = {
      {TMsgRecord::ShowINfo, QStringLiteral("Information..."), QStringLiteral("i"), B::Information, B::Ok},
      // The question keeps the information icon.
      {TMsgRecord::QueryMsg, QStringLiteral("Ask..."), QStringLiteral("q"), B::Information, B::Yes | B::No},
      {TMsgRecord::ShowError, QStringLiteral("test_umsgtools"), QStringLiteral("e"), B::Critical, B::Ok},
      {TMsgRecord::ShowError, QStringLiteral("RD"), QStringLiteral("e"), B::Critical, B::Ok},
      {TMsgRecord::ErrorMessage, QStringLiteral("Error"), QStringLiteral("m"), B::Critical, B::Ok},
      {TMsgRecord::ErrorMessage, QStringLiteral("Error"), QStringLiteral("disk full"), B::Critical, B::Ok},
      {TMsgRecord::YesNoCancel, QStringLiteral("test_umsgtools"), QStringLiteral("y"), B::Question,
       B::Yes | B::No | B::Cancel},
  };
  // Every call above must leave exactly one record, compared in call order.
  ASSERT_EQ(boxes.Shown.size(), int(std::size(expected)));
  for (int i = 0; i < boxes.Shown.size(); ++i) {
    const TMsgRecord &got = boxes.Shown[i];
    EXPECT_EQ(got.Operation, expected[i].op) << i;
    EXPECT_EQ(got.Caption, expected[i].caption) << i;
    EXPECT_EQ(got.Text, expected[i].text) << i;
    EXPECT_EQ(got.Icon, expected[i].icon) << i;
    EXPECT_EQ(got.Buttons, expected[i].buttons) << i;
  }
}

// The program's own questions are Chinese throughout, on the box itself: a
// question that says 选“否” must have a button that reads 否. Answered on the real
// box, as the user would.
TEST(TMsgTools, AskYesNoIsChineseAndTrueOnlyForYes) {
  const QString text = QStringLiteral("同时共享密码吗？\n选“否”则每个人在本机保存自己的密码。");
  struct TCase {
    const char *Click; // the button pressed; null: Enter, the default button
    bool Result;
  };
  // Enter chooses the default button, which has to be Yes.
  const TCase cases[] = {{"是", true}, {"否", false}, {nullptr, true}};
  // Removes every hook, so AskYesNo shows a real box that blocks in its own modal loop.
  TMsgTools::SetTestHook(nullptr);
  for (const TCase &t : cases) {
    SCOPED_TRACE(t.Click ? t.Click : "Enter");
    QString caption;
    QStringList buttons;
    QTimer answer;
    // The timer fires inside that modal loop; it polls because the box may not be active on the
    // first tick.
    answer.setInterval(10);
    QObject::connect(&answer, &QTimer::timeout, [&] {
      auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
      if (!box) return;
      // Stopped at once, so a later tick cannot touch the next case's box.
      answer.stop();
      caption = box->windowTitle();
      EXPECT_EQ(box->text(), text);
      for (QAbstractButton *b : box->buttons()) buttons << b->text();
      if (!t.Click) {
        QTest::keyClick(box, Qt::Key_Return);
        return;
      }
      for (QAbstractButton *b : box->buttons())
        if (b->text() == QString::fromUtf8(t.Click)) b->click();
    });
    answer.start();
    EXPECT_EQ(TMsgTools::AskYesNo(text), t.Result);
    EXPECT_EQ(caption, QStringLiteral("确认"));
    // Sorted, so the check ignores the order in which the box lays out its buttons.
    buttons.sort();
    EXPECT_EQ(buttons, (QStringList{QStringLiteral("否"), QStringLiteral("是")}));
  }
  // Restores the guard hook, so any box that nobody expected fails the test instead of blocking
  // it.
  InstallUnexpectedBoxHook();

  TBoxRecorder boxes({QMessageBox::No});
  EXPECT_FALSE(TMsgTools::AskYesNo(text));
  ASSERT_EQ(boxes.Shown.size(), 1);
  EXPECT_EQ(boxes.Shown[0].Operation, TMsgRecord::AskYesNo);
  EXPECT_EQ(boxes.Shown[0].Caption, QStringLiteral("确认"));
  EXPECT_EQ(boxes.Shown[0].Icon, QMessageBox::Question);
}

TEST(TMsgTools, QueryMsgIsTrueUnlessAnsweredNo) {
  // A zero answer stands for a box closed without choosing; only an explicit No gives false.
  TBoxRecorder boxes({QMessageBox::Yes, QMessageBox::No, 0});
  EXPECT_TRUE(TMsgTools::QueryMsg(QStringLiteral("q")));
  EXPECT_FALSE(TMsgTools::QueryMsg(QStringLiteral("q")));
  // A box closed without choosing a button.
  EXPECT_TRUE(TMsgTools::QueryMsg(QStringLiteral("q")));
}

TEST(TMsgTools, YesNoCancelClampsTheDefaultButtonAndReturnsAnswerCodes) {
  const struct {
    quint16 defaultButton;
    QMessageBox::StandardButton expected;
  } defaults[] = {
      {0, QMessageBox::Yes},         {1, QMessageBox::Yes},         {2, QMessageBox::No},
      {3, QMessageBox::Cancel},      {4, QMessageBox::NoButton},    {9, QMessageBox::NoButton},
      {65535, QMessageBox::NoButton},
  };
  for (const auto &d : defaults) {
    TBoxRecorder boxes;
    // The default button is clamped: 0 and 1 mean Yes, 2 No, 3 Cancel, and anything above 3 leaves
    // no default; TopMost is passed as true only for 2, to check that it is carried through
    // separately.
    TMsgTools::ShowYesNoCancel(QStringLiteral("?"), d.defaultButton, d.defaultButton == 2);
    ASSERT_EQ(boxes.Shown.size(), 1);
    EXPECT_EQ(boxes.Shown[0].DefaultButton, d.expected) << d.defaultButton;
    EXPECT_EQ(boxes.Shown[0].TopMost, d.defaultButton == 2) << d.defaultButton;
  }

  const struct {
    int answer;
    quint16 code;
  } answers[] = {{QMessageBox::Yes, 6}, {QMessageBox::No, 7}, {QMessageBox::Cancel, 2}, {0, 2}};
  for (const auto &a : answers) {
    TBoxRecorder boxes({a.answer});
    EXPECT_EQ(TMsgTools::ShowYesNoCancel(QStringLiteral("?"), 1, false), a.code) << a.answer;
  }
}

TEST(TMsgTools, ShowNumericWritesTheNumberAfterTheText) {
  const struct {
    double value;
    const char *text;
  } cases[] = {{0.1, "x=0.1"}, {-2.5, "x=-2.5"}, {100, "x=100"}, {1.0 / 3, "x=0.333333333333333"}};
  for (const auto &c : cases) {
    TBoxRecorder boxes;
    TMsgTools::showNumeric(c.value, QStringLiteral("x="));
    ASSERT_EQ(boxes.Shown.size(), 1);
    EXPECT_EQ(boxes.Shown[0].Operation, TMsgRecord::ShowINfo);
    EXPECT_EQ(boxes.Shown[0].Text, QString::fromUtf8(c.text));
  }
}

TEST(TMsgTools, ErrorMessageWithAbortLeavesTheHandlerSilently) {
  for (const bool abort : {false, true}) {
    TBoxRecorder boxes;
    bool rest = false;
    // With abort set, showErrorMessage does not return, so rest stays false; without it, the
    // handler runs on to the end.
    Deliver([&] {
      TMsgTools::showErrorMessage(QStringLiteral("stop"), abort);
      rest = true;
    });
    EXPECT_EQ(rest, !abort);
    // The event loop adds no second box for the abort.
    ASSERT_EQ(boxes.Shown.size(), 1) << abort;
    EXPECT_EQ(boxes.Shown[0].Text, QStringLiteral("stop"));
  }
  // showException shows its box before it throws, so it is recorded here too.
  TBoxRecorder boxes;
  EXPECT_THROW(TMsgTools::showException(std::runtime_error("x"), true), EAbort);
  EXPECT_NO_THROW(TMsgTools::showException(std::runtime_error("x"), false));
}

TEST(TMsgTools, EventLoopShowsAnUncaughtErrorUnderTheApplicationTitle) {
  TBoxRecorder boxes;
  // An exception nobody catches is shown by the event loop as a critical box, with the
  // application's title as caption and the exception's text unchanged.
  Deliver([] { throw std::runtime_error("cannot write /x: No space left on device"); });
  ASSERT_EQ(boxes.Shown.size(), 1);
  EXPECT_EQ(boxes.Shown[0].Caption, QStringLiteral("test_umsgtools"));
  EXPECT_EQ(boxes.Shown[0].Icon, QMessageBox::Critical);
  EXPECT_EQ(boxes.Shown[0].Text, QStringLiteral("cannot write /x: No space left on device"));
}
