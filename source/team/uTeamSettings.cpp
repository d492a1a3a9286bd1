/*
 * Reads and writes the Team/Connection value of the settings INI file in a folder, using SimpleIni
 * in UTF-8 mode. A missing file counts as empty. Reading turns file errors and unparsable content
 * into an empty string. Writing loads the whole file to keep other keys, then saves it atomically.
 */
#include "uTeamSettings.h"

#include "uAtomicFile.h"
#include "uSettings.h"

#include <QFile>

#include <SimpleIni.h>

namespace {
bool LoadIni(const QString &path, CSimpleIniA &ini) {
  // An absent file is an empty, valid INI, so the first write creates it.
  if (!QFile::exists(path)) return true;
  const QByteArray bytes = ReadWholeFile(path);
  return ini.LoadData(bytes.constData(), size_t(bytes.size())) >= 0;
}
} // namespace

QString TeamConnection(const QString &folder) {
  CSimpleIniA ini(true);
  try {
    if (!LoadIni(folder + SETTINGS_FILE_NAME, ini)) return {};
  } catch (const EFileError &) {
    return {};
  }
  return QString::fromUtf8(ini.GetValue("Team", "Connection", "")).trimmed();
}

void SetTeamConnection(const QString &folder, const QString &connStr) {
  const QString path = folder + SETTINGS_FILE_NAME;
  CSimpleIniA ini(true);
  if (!LoadIni(path, ini)) throw EFileError((path + QStringLiteral(": not a readable INI file")).toStdString());
  if (connStr.trimmed().isEmpty())
    ini.Delete("Team", "Connection", true);
  else
    ini.SetValue("Team", "Connection", connStr.trimmed().toUtf8().constData());
  std::string out;
  ini.Save(out);
  WriteFileAtomic(path, QByteArray::fromStdString(out));
}
