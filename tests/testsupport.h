// Helpers shared by the tests: a temporary application folder and file access.
#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

class TQJson;

// A fresh folder used as the application folder (with a trailing separator).
class TTestFolder {
public:
  TTestFolder();
  QString Path() const { return FDir.path() + QLatin1Char('/'); }
  QString File(const QString &name) const { return Path() + name; }
  void Write(const QString &name, const QByteArray &bytes) const;
  QByteArray Read(const QString &name) const;
  bool Exists(const QString &name) const;

private:
  QTemporaryDir FDir;
};

QByteArray FixtureBytes(const QString &name);
// Parses UTF-8 JSON (with or without a byte-order mark) into a new document.
TQJson *ParseDoc(const QByteArray &utf8);
// Names of the top-level members, in order.
QStringList TopNames(const TQJson &doc);
