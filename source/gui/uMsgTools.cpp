/*
 * Shows every message box of the program through one function, Show, which a test can replace with
 * SetTestHook to see each TMsgRecord and answer in place of the user. Each public helper fills a
 * record with its caption, icon and buttons. It may also set a default button, new button texts or
 * the stay-on-top flag. It then turns the clicked button into its own result. Captions come from
 * fixed texts or from the program's file name.
 */
#include "uMsgTools.h"

#include <QCoreApplication>
#include <QAbstractButton>
#include <QApplication>
#include <QFileInfo>

#include <algorithm>

namespace {
TMsgTools::THook &Hook() {
  // One hook for the whole program, empty until a test sets it.
  static TMsgTools::THook hook;
  return hook;
}

TMsgRecord Record(TMsgRecord::TOperation op, const QString &caption, const QString &text, QMessageBox::Icon icon,
                  QMessageBox::StandardButtons buttons) {
  TMsgRecord rec;
  rec.Operation = op;
  rec.Caption = caption;
  rec.Text = text;
  rec.Icon = icon;
  rec.Buttons = buttons;
  return rec;
}
} // namespace

void TMsgTools::SetTestHook(THook hook) { Hook() = std::move(hook); }

int TMsgTools::Show(const TMsgRecord &rec, bool centreOnScreen) {
  // With a hook no box is made, and the hook's return value stands for the clicked button.
  if (Hook()) return Hook()(rec);
  // Without an owner the box centres on the screen instead of on the active window.
  QWidget *owner = centreOnScreen ? nullptr : QApplication::activeWindow();
  QMessageBox box(rec.Icon, rec.Caption, rec.Text, rec.Buttons, owner);
  box.setWindowModality(Qt::ApplicationModal);
  // Only buttons present in the box are relabelled; other entries of ButtonTexts have no effect.
  for (auto it = rec.ButtonTexts.cbegin(); it != rec.ButtonTexts.cend(); ++it)
    if (QAbstractButton *button = box.button(it.key())) button->setText(it.value());
  if (rec.DefaultButton != QMessageBox::NoButton) box.setDefaultButton(rec.DefaultButton);
  if (rec.TopMost) box.setWindowFlag(Qt::WindowStaysOnTopHint);
  // exec returns the clicked standard button's value, which the helpers compare with QMessageBox
  // constants.
  return box.exec();
}

QString TMsgTools::TitleFromFileName(const QString &fileName) {
  // Example: "MYTOOL.exe" gives "Mytool" and "a.b.c" gives "a"; a one-letter name stays as it is.
  QString title = fileName.section(QLatin1Char('.'), 0, 0);
  if (title.size() > 1) title = title.left(1) + title.mid(1).toLower();
  return title;
}

QString TMsgTools::ApplicationTitle() {
  return TitleFromFileName(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
}

QString TMsgTools::ErrorCaption() { return QStringLiteral("Error"); }

void TMsgTools::ShowINfo(const QString &pvMsg) {
  Show(Record(TMsgRecord::ShowINfo, QStringLiteral("Information..."), pvMsg, QMessageBox::Information, QMessageBox::Ok),
       false);
}

bool TMsgTools::QueryMsg(const QString &pvMsg) {
  // The information icon is kept on purpose: the question reads as a notice.
  const int answer = Show(Record(TMsgRecord::QueryMsg, QStringLiteral("Ask..."), pvMsg, QMessageBox::Information,
                                 QMessageBox::Yes | QMessageBox::No),
                          false);
  // Any answer other than No counts as yes, including a value a hook returns.
  return answer != QMessageBox::No;
}

void TMsgTools::ShowError(const QString &Msg, const QString &pvTitle) {
  Show(Record(TMsgRecord::ShowError, pvTitle.isEmpty() ? ApplicationTitle() : pvTitle, Msg, QMessageBox::Critical,
              QMessageBox::Ok),
       false);
}

void TMsgTools::showErrorMessage(const QString &msg, bool pvAbort) {
  Show(Record(TMsgRecord::ErrorMessage, ErrorCaption(), msg, QMessageBox::Critical, QMessageBox::Ok), true);
  // Shown centred on the screen first; the EAbort then unwinds the command, and
  // TApplication::notify drops it silently.
  if (pvAbort) throw EAbort();
}

void TMsgTools::showException(const std::exception &E, bool pvAbort) {
  showErrorMessage(QString::fromUtf8(E.what()), pvAbort);
}

void TMsgTools::showNumeric(double pvFloat, const QString &pvPreText) {
  ShowINfo(pvPreText + QString::number(pvFloat, 'g', 15));
}

quint16 TMsgTools::ShowYesNoCancel(const QString &Msg, quint16 DefaultButton, bool TopMost) {
  static constexpr QMessageBox::StandardButton Defaults[] = {QMessageBox::Yes, QMessageBox::No, QMessageBox::Cancel,
                                                             QMessageBox::NoButton};
  TMsgRecord rec = Record(TMsgRecord::YesNoCancel, ApplicationTitle(), Msg, QMessageBox::Question,
                          QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
  // DefaultButton 1 to 4 picks Yes, No, Cancel or none; other values are clamped, so 0 gives Yes
  // and 9 gives none.
  rec.DefaultButton = Defaults[std::clamp<int>(DefaultButton, 1, 4) - 1];
  rec.TopMost = TopMost;
  switch (Show(rec, false)) {
  case QMessageBox::Yes: return idYes;
  case QMessageBox::No: return idNo;
  // Any other outcome, such as closing the box, counts as Cancel.
  default: return idCancel;
  }
}

bool TMsgTools::Confirm(const QString &pvMsg) {
  TMsgRecord rec = Record(TMsgRecord::Confirm, QStringLiteral("Confirm"), pvMsg, QMessageBox::Question,
                          QMessageBox::Yes | QMessageBox::No);
  rec.DefaultButton = QMessageBox::Yes;
  return Show(rec, false) == QMessageBox::Yes;
}

bool TMsgTools::AskYesNo(const QString &pvMsg) {
  TMsgRecord rec = Record(TMsgRecord::AskYesNo, QCoreApplication::translate("TMsgTools", "确认"), pvMsg, QMessageBox::Question,
                          QMessageBox::Yes | QMessageBox::No);
  rec.ButtonTexts = {{QMessageBox::Yes, QCoreApplication::translate("TMsgTools", "是")}, {QMessageBox::No, QCoreApplication::translate("TMsgTools", "否")}};
  rec.DefaultButton = QMessageBox::Yes;
  return Show(rec, false) == QMessageBox::Yes;
}

int TMsgTools::MessageDlg(const QString &msg, QMessageBox::Icon kind, QMessageBox::StandardButtons buttons) {
  QString caption;
  switch (kind) {
  case QMessageBox::Warning: caption = QStringLiteral("Warning"); break;
  case QMessageBox::Critical: caption = ErrorCaption(); break;
  case QMessageBox::Information: caption = QStringLiteral("Information"); break;
  // Question, NoIcon and any other kind get the "Confirm" caption.
  default: caption = QStringLiteral("Confirm"); break;
  }
  return Show(Record(TMsgRecord::MessageDlg, caption, msg, kind, buttons), true);
}
