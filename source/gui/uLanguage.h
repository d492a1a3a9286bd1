// The interface's language: the setting "language" of "PublicParam" ("auto",
// "zh_CN" or "en"), read once at start before any window is built.
#pragma once

#include <QString>

class QCoreApplication;

inline const QString PARAM_LANGUAGE = QStringLiteral("language");
inline const QString LANGUAGE_AUTO = QStringLiteral("auto");
inline const QString LANGUAGE_ZH_CN = QStringLiteral("zh_CN");
inline const QString LANGUAGE_EN = QStringLiteral("en");

// The setting as stored in the database of the folder (LANGUAGE_ZH_CN when the
// database has none, cannot be read, or names none of the three).
QString StoredLanguage(const QString &appPath);
// "zh_CN" or "en": "auto" follows the locale (Chinese for a Chinese locale, else English).
QString EffectiveLanguage(const QString &setting);
// Installs the program's translation and Qt's own for the language. Chinese is the
// language of the source texts: it needs only Qt's.
void InstallTranslators(QCoreApplication *app, const QString &language);
