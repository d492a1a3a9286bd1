/*
 * Converts between QString and the configured 8-bit code page. The name, empty for the system's,
 * sits in g_name under g_lock; each conversion builds a fresh encoder or decoder from the current
 * name, so a change takes effect on the next call.
 */
#include "uAnsi.h"

#include <QStringDecoder>
#include <QStringEncoder>

#include <clocale>
#include <langinfo.h>
#include <mutex>

namespace {
std::mutex g_lock;
QString g_name; // empty: the system's

// The locale's character set; the plain C locale counts as UTF-8, as it does for Qt.
QString SystemCodePage() {
  // Computed once: LC_CTYPE is set from the environment just long enough to read its character
  // set, then put back as it was.
  static const QString name = [] {
    const char *old = std::setlocale(LC_CTYPE, nullptr);
    const std::string saved = old ? old : "C";
    std::setlocale(LC_CTYPE, "");
    const QString cs = QString::fromLatin1(nl_langinfo(CODESET));
    std::setlocale(LC_CTYPE, saved.c_str());
    if (cs.isEmpty() || cs == QLatin1String("ANSI_X3.4-1968") || !QStringEncoder(cs.toLatin1().constData()).isValid())
      return QStringLiteral("UTF-8");
    return cs;
  }();
  return name;
}

QByteArray CurrentName() {
  std::lock_guard<std::mutex> l(g_lock);
  return (g_name.isEmpty() ? SystemCodePage() : g_name).toLatin1();
}

QStringEncoder MakeEncoder() { return QStringEncoder(CurrentName().constData()); }
// Stateless: each call decodes its bytes on their own, keeping no partial sequence from an earlier
// call.
QStringDecoder MakeDecoder() { return QStringDecoder(CurrentName().constData(), QStringConverter::Flag::Stateless); }
} // namespace

bool IsKnownCodePage(const QString &name) {
  // An empty name is accepted as meaning the system's code page.
  return name.isEmpty() || QStringEncoder(name.toUtf8().constData()).isValid();
}

bool SetAnsiCodePage(const QString &name) {
  if (!IsKnownCodePage(name)) return false;
  std::lock_guard<std::mutex> l(g_lock);
  g_name = name;
  return true;
}

QString AnsiCodePageName() { return QString::fromLatin1(CurrentName()); }

bool AnsiIsUtf8() {
  // Upper-cased with dashes removed, so both "utf-8" and "UTF8" count.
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
  // The detected mark is dropped before decoding.
  if (bytes.startsWith("\xEF\xBB\xBF")) return QString::fromUtf8(bytes.constData() + 3, bytes.size() - 3);
  if (bytes.startsWith("\xFF\xFE")) {
    QStringDecoder d(QStringConverter::Utf16LE);
    return d.decode(bytes.mid(2));
  }
  if (bytes.startsWith("\xFE\xFF")) {
    QStringDecoder d(QStringConverter::Utf16BE);
    return d.decode(bytes.mid(2));
  }
  return FromAnsi(bytes);
}
