#include "uLanguage.h"

#include "uQJson.h"
#include "uSvrStore.h"

#include <QCoreApplication>
#include <QFile>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

QString StoredLanguage(const QString &appPath) {
  TSvrStore store(appPath);
  const QString file = store.DbFileName();
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return LANGUAGE_ZH_CN;
  // A plain database without the word holds no setting: the parse that would tell
  // the same is left to the load. An enciphered one has to be read.
  const QByteArray head = f.read(4);
  const bool plain = head.startsWith("\xEF\xBB\xBF") || head.startsWith('{');
  if (plain && !f.readAll().contains("\"language\"")) return LANGUAGE_ZH_CN;
  f.close();
  try {
    TQJson doc;
    store.ReadDbFile(&doc);
    const TQJson *params = doc.IsObject() ? doc.ItemByName(QStringLiteral("PublicParam")) : nullptr;
    const QString value = params && params->IsObject() ? params->ValueByName(PARAM_LANGUAGE, QString()) : QString();
    if (value == LANGUAGE_AUTO || value == LANGUAGE_EN) return value;
  } catch (const std::exception &) {
    // The load says what is wrong with the file, in the language this picks.
  }
  return LANGUAGE_ZH_CN;
}

QString EffectiveLanguage(const QString &setting) {
  if (setting == LANGUAGE_EN || setting == LANGUAGE_ZH_CN) return setting;
  if (setting != LANGUAGE_AUTO) return LANGUAGE_ZH_CN;
  return QLocale().language() == QLocale::Chinese ? LANGUAGE_ZH_CN : LANGUAGE_EN;
}

void InstallTranslators(QCoreApplication *app, const QString &language) {
  const QString qtFolder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  auto *qt = new QTranslator(app);
  if (qt->load(QStringLiteral("qtbase_") + language, qtFolder) ||
      qt->load(QStringLiteral("qt_") + language, qtFolder))
    app->installTranslator(qt);
  else
    delete qt;
  if (language == LANGUAGE_ZH_CN) return;
  auto *own = new QTranslator(app);
  if (own->load(QStringLiteral(":/i18n/deskfleet_") + language + QStringLiteral(".qm")))
    app->installTranslator(own);
  else
    delete own;
}
