/*
 * Helpers that give each test its own temporary folder for writing, reading and checking files,
 * load fixture files from the fixtures directory, parse JSON into a new document, and list its
 * top-level names.
 */
#include "testsupport.h"

#include "uQJson.h"

#include <QFile>
#include <QStringList>

#include <gtest/gtest.h>

TTestFolder::TTestFolder() { EXPECT_TRUE(FDir.isValid()); }

void TTestFolder::Write(const QString &name, const QByteArray &bytes) const {
  QFile f(File(name));
  // ASSERT_TRUE returns from this function on failure, so nothing is written.
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

QByteArray TTestFolder::Read(const QString &name) const {
  QFile f(File(name));
  // A missing file reads as empty bytes.
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

bool TTestFolder::Exists(const QString &name) const { return QFile::exists(File(name)); }

QByteArray FixtureBytes(const QString &name) {
  QFile f(QStringLiteral(DESKFLEET_FIXTURES) + name);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
  return f.readAll();
}

TQJson *ParseDoc(const QByteArray &utf8) {
  QByteArray b = utf8;
  // Drops the three-byte UTF-8 byte-order mark before parsing.
  if (b.startsWith("\xEF\xBB\xBF")) b = b.mid(3);
  // The caller owns the returned document and must delete it.
  auto *doc = new TQJson;
  doc->ParseUtf8(b.constData(), size_t(b.size()));
  return doc;
}

QStringList TopNames(const TQJson &doc) {
  QStringList names;
  for (const TQJson *c : doc.Children()) names << c->Name();
  return names;
}
