// Program start: the application object, the main window and the event loop.
#include "uApplication.h"
#include "uCertStore.h"
#include "uDataFolder.h"
#include "uMsgTools.h"
#include "ufrmMain.h"
#include "ufrmWeb.h"

#include <QDir>

#include <cstdio>

#include <sys/prctl.h>
#include <sys/resource.h>

namespace {
// The document in memory holds the plain passwords: a core dump must not carry
// them to disk, nor may another process of the user read this one's memory.
void DisableCoreDumps() {
  const struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

} // namespace

int main(int argc, char *argv[]) {
  DisableCoreDumps();
  PrepareWebEngine(argc, argv);
  TApplication app(argc, argv);
  const QString appPath = ResolveDataFolder(QCoreApplication::applicationDirPath(), true).Path;
  // Accepted server certificates are kept beside the database.
  TCertStore::SetDefaultFileName(appPath + CERT_STORE_FILE_NAME);
  TfrmMain w(appPath);
  if (w.InUseElsewhere()) {
    const QString msg = QStringLiteral("另一个程序实例正在使用此数据库：\n%1\n\n%2\n\n请先关闭那个实例。")
                            .arg(QDir::toNativeSeparators(appPath), w.LockHolder());
    std::fprintf(stderr, "%s\n", qPrintable(msg));
    TMsgTools::ShowError(msg);
    return 2;
  }
  w.show();
  return app.exec();
}
