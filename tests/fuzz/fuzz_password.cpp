// The two stored-text ciphers. The password cipher: any text either deciphers or is
// refused with EConvertError, and every password it can hold survives a round
// trip. The document cipher: any bytes without a zero byte survive a round trip,
// and any hexadecimal text deciphers without error.
#include "fuzzsupport.h"

#include "uEncrypt.h"

#include <QString>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const QByteArray bytes = InputBytes(data, size);
  // The input as stored hexadecimal and as a password typed by a user, in both
  // 8-bit and UTF-16 form so that characters above U+00FF occur.
  const QString latin = QString::fromLatin1(bytes);
  const QString wide(reinterpret_cast<const QChar *>(bytes.constData()), bytes.size() / 2);

  for (const QString &hex : {latin, wide}) {
    try {
      const QString plain = DecryptPwd(hex);
      FUZZ_CHECK(plain.size() == hex.size() / 2, QStringLiteral("deciphered %1 characters from %2 digits").arg(plain.size()).arg(hex.size()));
      if (hex.size() % 2 == 0)
        FUZZ_CHECK(EncryptPwd(plain).compare(hex, Qt::CaseInsensitive) == 0, QStringLiteral("cipher of the deciphered text differs"));
    } catch (const EConvertError &) {
    }
  }

  for (const QString &pwd : {latin, wide}) {
    if (!PasswordFitsCipher(pwd)) continue;
    const QString stored = EncryptPwd(pwd);
    FUZZ_CHECK(stored.size() == 2 * pwd.size(), QStringLiteral("stored form has the wrong length"));
    QString back;
    try {
      back = DecryptPwd(stored);
    } catch (const EConvertError &e) {
      FuzzFail("a stored password does not decipher", QString::fromUtf8(e.what()));
    }
    FUZZ_CHECK(back == pwd, QStringLiteral("password changed in a round trip"));
  }

  const QByteArray text = bytes.left(bytes.indexOf('\0') < 0 ? bytes.size() : bytes.indexOf('\0'));
  const QByteArray hex = EncryptText(text);
  FUZZ_CHECK(hex.size() % 16 == 0 && hex == hex.toUpper(), QStringLiteral("enciphered form is not whole upper-case blocks"));
  FUZZ_CHECK(DecryptText(hex) == text, QStringLiteral("document cipher round trip changed the text"));
  DecryptText(bytes);
  DecryptText(bytes, QByteArrayLiteral("key"));
  return 0;
}
