// Program start: the application object, the main window and the event loop.
#include "uApplication.h"
#include "uCertStore.h"
#include "uDataFolder.h"
#include "uInstance.h"
#include "uLanguage.h"
#include "uMsgTools.h"
#include "ufrmMain.h"
#include "ufrmWeb.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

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

// The one argument the program takes: an .rdp file (made absolute, as the running
// program may have another working folder) or an rdp:// link.
QString ExternalArgument(const QStringList &args) {
  if (args.size() != 2 || args[1].isEmpty()) return {};
  if (args[1].startsWith(QLatin1String("rdp:"), Qt::CaseInsensitive)) return args[1];
  return QFileInfo(args[1]).absoluteFilePath();
}
} // namespace

int main(int argc, char *argv[]) {
  DisableCoreDumps();
  PrepareWebEngine(argc, argv);
  TApplication app(argc, argv);
  const QString appPath = ResolveDataFolder(QCoreApplication::applicationDirPath(), true).Path;
  InstallTranslators(&app, EffectiveLanguage(StoredLanguage(appPath)));
  // Accepted server certificates are kept beside the database.
  TCertStore::SetDefaultFileName(appPath + CERT_STORE_FILE_NAME);
  const QString external = ExternalArgument(QCoreApplication::arguments());
  if (!external.isEmpty() && HandOverToRunning(appPath, external)) return 0;
  TfrmMain w(appPath);
  if (w.InUseElsewhere()) {
    const QString msg = QCoreApplication::translate("main", "另一个程序实例正在使用此数据库：\n%1\n\n%2\n\n请先关闭那个实例。")
                            .arg(QDir::toNativeSeparators(appPath), w.LockHolder());
    std::fprintf(stderr, "%s\n", qPrintable(msg));
    TMsgTools::ShowError(msg);
    return 2;
  }
  TInstanceServer instance;
  QObject::connect(&instance, &TInstanceServer::Arrived, &w, [&w](const QString &argument) { w.OpenExternal(argument); });
  instance.Listen(appPath);
  w.show();
  if (!external.isEmpty()) w.OpenExternal(external);
  return app.exec();
}
