#include "uEncrypt.h"

#include "uSettings.h"

#include <nettle/des.h>

namespace {
const char HEX[] = "0123456789ABCDEF";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

des_ctx PrepareKey(const QByteArray &key) {
  const auto k = MakeDesKey(key.isEmpty() ? CurrentSettings().DocumentKey : key);
  des_ctx ctx;
  // A weak key only makes nettle return 0; the subkeys are set all the same, and
  // files written with such a key must stay readable.
  des_set_key(&ctx, k.data());
  return ctx;
}
} // namespace

QString EncryptPwd(const QString &text) {
  const auto &table = CurrentSettings().PasswordTable;
  QString out;
  out.resize(text.size() * 2);
  for (qsizetype i = 0; i < text.size(); ++i) {
    const uint8_t b = uint8_t(text[i].unicode() & 0xFF) ^ table[size_t(i % 8)];
    out[2 * i] = QLatin1Char(HEX[b >> 4]);
    out[2 * i + 1] = QLatin1Char(HEX[b & 15]);
  }
  return out;
}

QString DecryptPwd(const QString &hex) {
  const auto &table = CurrentSettings().PasswordTable;
  QString out;
  for (qsizetype k = 0; 2 * k + 1 < hex.size(); ++k) {
    const QChar a = hex[2 * k], b = hex[2 * k + 1];
    const int hi = a.unicode() < 128 ? HexValue(char(a.unicode())) : -1;
    const int lo = b.unicode() < 128 ? HexValue(char(b.unicode())) : -1;
    if (hi < 0 || lo < 0)
      throw EConvertError(QStringLiteral("'%1%2' is not a valid hexadecimal value").arg(a).arg(b).toStdString());
    out += QChar(char16_t(uint8_t(hi * 16 + lo) ^ table[size_t(k % 8)]));
  }
  return out;
}

bool PasswordFitsCipher(const QString &text) {
  for (QChar c : text)
    if (c.unicode() > 0xFF) return false;
  return true;
}

std::array<uint8_t, 8> MakeDesKey(const QByteArray &key) {
  std::array<uint8_t, 8> k{};
  for (qsizetype i = 1; i <= key.size(); ++i) k[size_t(i % 8)] = uint8_t(k[size_t(i % 8)] + uint8_t(key[i - 1]));
  return k;
}

QByteArray EncryptText(const QByteArray &text, const QByteArray &key) {
  const des_ctx ctx = PrepareKey(key);
  const qsizetype blocks = text.isEmpty() ? 1 : (text.size() + 7) / 8;
  QByteArray raw(blocks * 8, '\0');
  memcpy(raw.data(), text.constData(), size_t(text.size()));
  // ECB: nettle enciphers each 8-byte block on its own.
  des_encrypt(&ctx, size_t(raw.size()), reinterpret_cast<uint8_t *>(raw.data()),
              reinterpret_cast<const uint8_t *>(raw.constData()));
  return raw.toHex().toUpper();
}

QByteArray DecryptText(const QByteArray &hex, const QByteArray &key) {
  try {
    const des_ctx ctx = PrepareKey(key);
    QByteArray raw;
    raw.reserve(hex.size() / 2 + 8);
    qsizetype i = 0;
    for (; i + 1 < hex.size(); i += 2) {
      const int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
      raw.append(char(hi < 0 || lo < 0 ? 0 : hi * 16 + lo));
    }
    if (i < hex.size()) {
      const int v = HexValue(hex[i]);
      raw.append(char(v < 0 ? 0 : v));
    }
    while (raw.size() % 8) raw.append('\0');
    QByteArray out;
    out.resize(raw.size());
    des_decrypt(&ctx, size_t(raw.size()), reinterpret_cast<uint8_t *>(out.data()),
                reinterpret_cast<const uint8_t *>(raw.constData()));
    const qsizetype zero = out.indexOf('\0');
    if (zero >= 0) out.truncate(zero);
    return out;
  } catch (...) {
    return {};
  }
}
