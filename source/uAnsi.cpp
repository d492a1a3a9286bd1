/*
 * Converts between text and bytes in one process-wide code page, the system's until
 * SetAnsiCodePage names another, and decodes text files by their byte order mark. The chosen name
 * is the only shared state and sits behind g_lock. Each ToAnsi and FromAnsi call builds its own
 * converter under that lock, so a new page applies from the next call on and no converter state is
 * shared between calls or threads.
 */
#include "uAnsi.h"

#include <QStringDecoder>
#include <QStringEncoder>

#include <mutex>

namespace {
std::mutex g_lock;
QString g_name; // empty: the system's

QStringEncoder MakeEncoder() {
  std::lock_guard<std::mutex> l(g_lock);
  return g_name.isEmpty() ? QStringEncoder(QStringConverter::System) : QStringEncoder(g_name.toUtf8().constData());
}
QStringDecoder MakeDecoder() {
  std::lock_guard<std::mutex> l(g_lock);
  return g_name.isEmpty() ? QStringDecoder(QStringConverter::System)
                          : QStringDecoder(g_name.toUtf8().constData(), QStringConverter::Flag::Stateless);
}
} // namespace

bool IsKnownCodePage(const QString &name) {
  // The empty name always passes because it stands for the system page; any other name counts as
  // known only when Qt can build a valid encoder for it.
  return name.isEmpty() || QStringEncoder(name.toUtf8().constData()).isValid();
}

bool SetAnsiCodePage(const QString &name) {
  // An unknown name returns false and leaves the current page as it was.
  if (!IsKnownCodePage(name)) return false;
  std::lock_guard<std::mutex> l(g_lock);
  g_name = name;
  return true;
}

QString AnsiCodePageName() {
  {
    std::lock_guard<std::mutex> l(g_lock);
    if (!g_name.isEmpty()) return g_name;
  }
  // With no page set, the name is whatever Qt reports for its system converter.
  return QString::fromUtf8(QStringEncoder(QStringConverter::System).name());
}

bool AnsiIsUtf8() {
  // Case and hyphens are ignored, so "utf-8", "UTF8" and "Utf-8" all count as UTF-8.
  const QString n = AnsiCodePageName().toUpper().remove(QLatin1Char('-'));
  return n == QLatin1String("UTF8");
}

QByteArray ToAnsi(const QString &text) {
  QStringEncoder enc = MakeEncoder();
  return enc.encode(text);
}

QString FromAnsi(const QByteArray &bytes) {
  QStringDecoder dec = MakeDecoder();
  return dec.decode(bytes);
}

QString DecodeTextFile(const QByteArray &bytes) {
  // A UTF-8 byte order mark is dropped and the rest is decoded as UTF-8; the two checks below drop
  // a two-byte UTF-16 mark the same way.
  if (bytes.startsWith("\xEF\xBB\xBF")) return QString::fromUtf8(bytes.constData() + 3, bytes.size() - 3);
  if (bytes.startsWith("\xFF\xFE")) {
    QStringDecoder d(QStringConverter::Utf16LE);
    return d.decode(bytes.mid(2));
  }
  if (bytes.startsWith("\xFE\xFF")) {
    QStringDecoder d(QStringConverter::Utf16BE);
    return d.decode(bytes.mid(2));
  }
  // Bytes with no mark are read in the current code page.
  return FromAnsi(bytes);
}
