/*
 * Reads the optional INI file beside the database into TDbSettings, starting from built-in
 * defaults and overwriting only the keys that check out. It also holds the settings in force for
 * the process. ApplySettings switches the 8-bit code page first and replaces the current settings
 * only when the switch succeeds. CurrentSettings hands out a reference to whatever was last
 * applied.
 */
#include "uSettings.h"

#include "uAnsi.h"

#include <QFile>

#include <SimpleIni.h>

namespace {
// Holds the defaults until an ApplySettings call succeeds. References returned earlier see each
// later change.
TDbSettings g_current = TDbSettings::Defaults();
}

TDbSettings TDbSettings::Defaults() {
  TDbSettings s;
  s.PasswordTable = {0x5A, 0x3C, 0x96, 0x21, 0xE7, 0x48, 0xB3, 0x1D};
  s.DocumentKey = QByteArrayLiteral("deskfl");
  return s;
}

TDbSettings TDbSettings::Load(const QString &folder, QString *error) {
  TDbSettings s = Defaults();
  const QString path = folder + SETTINGS_FILE_NAME;
  // A missing file is not an error: nothing is reported.
  if (!QFile::exists(path)) return s;
  auto report = [&](const QString &msg) {
    // Only the first problem is kept. Text already in *error on entry is left alone.
    if (error && error->isEmpty()) *error = path + QStringLiteral(": ") + msg;
  };
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    report(f.errorString());
    return s;
  }
  const QByteArray bytes = f.readAll();
  CSimpleIniA ini(true);
  if (ini.LoadData(bytes.constData(), size_t(bytes.size())) < 0) {
    report(QStringLiteral("not a readable INI file"));
    return s;
  }
  if (const char *v = ini.GetValue("Cipher", "PasswordTable", nullptr)) {
    const QByteArray hex = QByteArray(v).trimmed();
    const QByteArray raw = QByteArray::fromHex(hex);
    // Both checks are needed, because fromHex skips characters that are not digits. Sixteen
    // characters that include a space would give fewer bytes or be accepted wrongly without the
    // digit loop.
    bool good = hex.size() == 16 && raw.size() == 8;
    for (char c : hex) good = good && std::isxdigit(static_cast<unsigned char>(c));
    if (good)
      std::copy(raw.begin(), raw.end(), s.PasswordTable.begin());
    else
      report(QStringLiteral("PasswordTable must be 16 hexadecimal digits"));
  }
  if (const char *v = ini.GetValue("Cipher", "DocumentKey", nullptr)) {
    const QByteArray key = QByteArray(v).trimmed();
    if (!key.isEmpty())
      s.DocumentKey = key;
    else
      report(QStringLiteral("DocumentKey must not be empty"));
  }
  if (const char *v = ini.GetValue("Text", "CodePage", nullptr)) {
    s.CodePage = QString::fromUtf8(v).trimmed();
    // An unknown name is cleared to empty, which means the system's code page, rather than kept.
    if (!s.CodePage.isEmpty() && !IsKnownCodePage(s.CodePage)) {
      report(QStringLiteral("unknown CodePage %1").arg(s.CodePage));
      s.CodePage.clear();
    }
  }
  return s;
}

const TDbSettings &CurrentSettings() { return g_current; }

bool ApplySettings(const TDbSettings &settings, QString *error) {
  // The switch comes first, so a failed switch leaves g_current unchanged and the previous
  // settings stay in force.
  if (!SetAnsiCodePage(settings.CodePage)) {
    if (error) *error = QStringLiteral("unknown code page %1").arg(settings.CodePage);
    return false;
  }
  g_current = settings;
  return true;
}
