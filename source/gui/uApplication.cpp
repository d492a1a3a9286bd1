/*
 * Catches errors escaping event handling: EAbort is dropped silently, others are shown, and the
 * event counts as unhandled.
 */
#include "uApplication.h"

#include "uMsgTools.h"

TApplication::TApplication(int &argc, char **argv) : QApplication(argc, argv) {}

bool TApplication::notify(QObject *receiver, QEvent *event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const EAbort &) {
  } catch (const std::exception &e) {
    TMsgTools::ShowError(QString::fromUtf8(e.what()));
  }
  return false;
}
