// The two stored-text ciphers: the password table cipher and the DES document cipher.
#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <stdexcept>

class EConvertError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Only the low byte of each UTF-16 code unit is kept, so characters above U+00FF
// do not survive a round trip: callers that store passwords refuse them first
// (see PasswordFitsCipher).
QString EncryptPwd(const QString &text);
// Raises EConvertError on a pair that is not two hexadecimal digits; a single
// character left over at the end is ignored.
QString DecryptPwd(const QString &hex);
bool PasswordFitsCipher(const QString &text);

std::array<uint8_t, 8> MakeDesKey(const QByteArray &key);
// DES-ECB over zero-filled 8-byte blocks, upper-case hexadecimal out. An empty key
// means the default document key.
QByteArray EncryptText(const QByteArray &text, const QByteArray &key = {});
// Never raises: bad digit pairs read as zero bytes; the result ends before its first zero byte.
QByteArray DecryptText(const QByteArray &hex, const QByteArray &key = {});
