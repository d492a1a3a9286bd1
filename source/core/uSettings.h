// Settings that cannot live inside the database: they are needed to read it.
// They sit in an optional INI file beside the database; every key is optional.
#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>

inline const QString SETTINGS_FILE_NAME = QStringLiteral("DeskFleet.ini");

struct TDbSettings {
  // [Cipher] PasswordTable: 16 hexadecimal digits.
  std::array<uint8_t, 8> PasswordTable;
  // [Cipher] DocumentKey: the key of the document cipher when a caller gives none.
  QByteArray DocumentKey;
  // [Text] CodePage: the 8-bit code page of enciphered text; empty means the system's.
  QString CodePage;

  static TDbSettings Defaults();
  // Reads folder + SETTINGS_FILE_NAME. A missing file gives the defaults; a bad value
  // is reported in *error (first problem only) and that key keeps its default.
  static TDbSettings Load(const QString &folder, QString *error = nullptr);
};

// The settings in force for this process. The ciphers and the code page read them.
const TDbSettings &CurrentSettings();
// Installs settings (also switching the 8-bit code page); false when the code page is unknown.
bool ApplySettings(const TDbSettings &settings, QString *error = nullptr);
