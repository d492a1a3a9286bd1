// The application object: its event loop is the last stop of errors that no
// command caught.
#pragma once

#include <QApplication>

class TApplication : public QApplication {
  Q_OBJECT
public:
  TApplication(int &argc, char **argv);

  // EAbort ends here silently; any other error is shown in an error box captioned
  // with the application title, and the loop goes on.
  bool notify(QObject *receiver, QEvent *event) override;
};
