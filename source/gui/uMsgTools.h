// The message boxes through which the program tells the user something or asks
// a simple question. Every box is modal and returns only when it is answered.
#pragma once

#include <QMap>
#include <QMessageBox>
#include <QString>
#include <QtGlobal>

#include <exception>
#include <functional>

// The silent abort: ends the current event handler and its callers up to the
// event loop, which swallows it without a further message (see TApplication).
class EAbort : public std::exception {
public:
  const char *what() const noexcept override { return "Operation aborted"; }
};

// What a box would have shown, handed to the test hook instead of a real box.
struct TMsgRecord {
  enum TOperation { ShowINfo, QueryMsg, ShowError, ErrorMessage, YesNoCancel, Confirm, MessageDlg, AskYesNo };
  TOperation Operation = ShowINfo;
  QString Caption;
  QString Text;
  QMessageBox::Icon Icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons Buttons;
  QMessageBox::StandardButton DefaultButton = QMessageBox::NoButton;
  bool TopMost = false;
  // Texts that replace the platform's own on these buttons.
  QMap<QMessageBox::StandardButton, QString> ButtonTexts;
};

class TMsgTools {
public:
  TMsgTools() = delete;

  // Answer codes of ShowYesNoCancel.
  static constexpr quint16 idYes = 6;
  static constexpr quint16 idNo = 7;
  static constexpr quint16 idCancel = 2;

  static void ShowINfo(const QString &pvMsg);
  // True unless the answer was No.
  static bool QueryMsg(const QString &pvMsg);
  // An empty pvTitle gives the application title as caption.
  static void ShowError(const QString &Msg, const QString &pvTitle = QString());
  // With pvAbort the caller is left through EAbort once the box is closed.
  static void showErrorMessage(const QString &msg, bool pvAbort);
  static void showException(const std::exception &E, bool pvAbort);
  static void showNumeric(double pvFloat, const QString &pvPreText);
  // DefaultButton: 1 Yes, 2 No, 3 Cancel, 4 a fourth button this box lacks; clamped
  // to 1..4. Returns idYes, idNo or idCancel.
  static quint16 ShowYesNoCancel(const QString &Msg, quint16 DefaultButton, bool TopMost);
  // A Yes/No confirmation; true only for Yes.
  static bool Confirm(const QString &pvMsg);
  // A question of the program's own, in Chinese throughout: caption "确认",
  // buttons "是" (the default) and "否"; true only for "是".
  static bool AskYesNo(const QString &pvMsg);
  // The standard message dialog of a kind (warning, error ...) with the caption of
  // that kind; returns the button pressed, anything but a button counts as Cancel.
  static int MessageDlg(const QString &msg, QMessageBox::Icon kind, QMessageBox::StandardButtons buttons);

  // The application title: the executable's file name cut at its first full stop,
  // every letter after the first in lower case.
  static QString ApplicationTitle();
  static QString TitleFromFileName(const QString &fileName);
  // The caption of the standard error dialog.
  static QString ErrorCaption();

  // When set, no box is shown: the hook receives what would have been shown and
  // returns the answer as a QMessageBox::StandardButton value.
  using THook = std::function<int(const TMsgRecord &)>;
  static void SetTestHook(THook hook);

private:
  static int Show(const TMsgRecord &rec, bool centreOnScreen);
};
