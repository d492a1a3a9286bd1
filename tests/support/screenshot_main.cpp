// The documentation pictures: the program as main.cpp starts it, which then opens
// the tools menu (or the whole tree with DESKFLEET_SCREENSHOT_TREE=1), saves a
// picture of the window to the file named on the command line and ends.
#include "uApplication.h"
#include "uCertStore.h"
#include "uLanguage.h"
#include "ufrmMain.h"
#include "ufrmWeb.h"

#include <QDir>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <cstdio>

int main(int argc, char *argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: deskfleet-screenshot OUT.png   (data folder: DESKFLEET_HOME)\n");
    return 64;
  }
  const QString file = QString::fromLocal8Bit(argv[1]);
  PrepareWebEngine(argc, argv);
  TApplication app(argc, argv);
  QString home = QDir(qEnvironmentVariable("DESKFLEET_HOME", QDir::currentPath())).absolutePath();
  if (!home.endsWith(QLatin1Char('/'))) home += QLatin1Char('/');
  TCertStore::SetDefaultFileName(home + CERT_STORE_FILE_NAME);
  InstallTranslators(&app, EffectiveLanguage(StoredLanguage(home)));
  TfrmMain w(home);
  w.show();
  const bool tree = qEnvironmentVariableIntValue("DESKFLEET_SCREENSHOT_TREE") == 1;
  QTimer::singleShot(500, &w, [&w, tree] {
    if (tree) w.tvSvr->expandAll();
    else w.mnuTools->popup(w.btnTools->mapToGlobal(QPoint(0, w.btnTools->height())));
  });
  // The tree's picture waits for its probes to report.
  QTimer::singleShot(tree ? 4000 : 1500, &w, [&w, file] {
    const QRect area = w.frameGeometry().united(w.mnuTools->geometry());
    const bool saved =
        QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).save(file);
    QCoreApplication::exit(saved ? 0 : 1);
  });
  return app.exec();
}
