#include "uImageList.h"

#include <QHash>

// The resources live in a static library: nothing would pull their registration
// into the program unless it is called explicitly. Outside any namespace, as the
// registration function is declared where the macro stands.
static void InitResources() {
  static bool done = false;
  if (done) return;
  done = true;
  Q_INIT_RESOURCE(deskfleet);
}

QString TImageList::FileName(int index) {
  const char *name = nullptr;
  switch (index) {
  case imgBackup: name = "backup"; break;
  case imgImport: name = "import"; break;
  case imgRestore: name = "restore"; break;
  case imgIDCard: name = "idcard"; break;
  case imgConnectionsRoot: name = "connections"; break;
  case imgFolder: name = "folder"; break;
  case imgIDCardRoot: name = "idcard-root"; break;
  case imgServerDown: name = "server-down"; break;
  case imgServerUp: name = "server-up"; break;
  case imgServerUnknown: name = "server-unknown"; break;
  case imgWebTab: name = "webtab"; break;
  case imgTools: name = "tools"; break;
  case imgNewFolder: name = "new-folder"; break;
  case imgNewServer: name = "new-server"; break;
  case imgNewUser: name = "new-user"; break;
  case imgFind: name = "search"; break;
  default: return {};
  }
  return QStringLiteral(":/icons/%1.svg").arg(QLatin1String(name));
}

QIcon TImageList::Icon(int index) {
  static QHash<int, QIcon> cache;
  InitResources();
  auto it = cache.constFind(index);
  if (it != cache.constEnd()) return *it;
  const QString file = FileName(index);
  const QIcon icon = file.isEmpty() ? QIcon() : QIcon(file);
  cache.insert(index, icon);
  return icon;
}
