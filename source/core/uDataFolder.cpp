#include "uDataFolder.h"

#include "uSettings.h"
#include "uSvrStore.h"

#include <QDir>
#include <QFileInfo>

#include <unistd.h>

namespace {

QString WithSlash(QString path) {
  if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
  return path;
}

// The user's data folder: XDG_DATA_HOME when it is an absolute path (a relative one
// is to be ignored), else ~/.local/share.
QString UserDataHome() {
  const QString xdg = qEnvironmentVariable("XDG_DATA_HOME");
  if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg)) return QDir::cleanPath(xdg);
  return QDir::homePath() + QStringLiteral("/.local/share");
}

// access() asks for the real user's rights, which is what saving the database needs;
// a folder on a read-only file system counts as not writable too.
bool Writable(const QString &dir) {
  return ::access(QFile::encodeName(dir).constData(), W_OK | X_OK) == 0;
}

// Makes the folder and whichever of its parents are missing readable by their owner
// only, as the user's base folders are meant to be; folders that exist keep their rights.
void MakeOwnerOnly(const QString &path) {
  QStringList missing;
  for (QFileInfo f(QDir::cleanPath(path)); !f.exists() && !f.isRoot(); f = QFileInfo(f.path()))
    missing.prepend(f.filePath());
  for (const QString &dir : missing)
    QDir().mkdir(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

} // namespace

QString TDataFolder::Reason() const {
  switch (Kind) {
  case TDataFolderKind::Named:
    return QStringLiteral("named by DESKFLEET_HOME");
  case TDataFolderKind::Portable:
    return QStringLiteral("the program's own folder");
  case TDataFolderKind::User:
    return QStringLiteral("the user's data folder of an installed program");
  }
  return QString();
}

TDataFolder ResolveDataFolder(const QString &programDir, bool create) {
  TDataFolder result;
  const QString home = qEnvironmentVariable("DESKFLEET_HOME");
  if (!home.isEmpty()) {
    result.Kind = TDataFolderKind::Named;
    result.Path = WithSlash(QDir(home).absolutePath());
    if (create) QDir().mkpath(result.Path);
    return result;
  }
  const QString own = QDir(programDir).absolutePath();
  const QDir ownDir(own);
  const bool holdsData = QFileInfo::exists(ownDir.filePath(DB_FILE_NAME)) ||
                         QFileInfo::exists(ownDir.filePath(SETTINGS_FILE_NAME));
  const bool installed = !Writable(own) || QFileInfo(ownDir.filePath(INSTALLED_LIB_FOLDER)).isDir();
  if (holdsData || !installed) {
    result.Kind = TDataFolderKind::Portable;
    result.Path = WithSlash(own);
    return result;
  }
  result.Kind = TDataFolderKind::User;
  const QString base = UserDataHome();
  result.Path = WithSlash(base + QLatin1Char('/') + USER_DATA_FOLDER_NAME);
  if (create) MakeOwnerOnly(result.Path);
  return result;
}
