#include "uAnsi.h"
#include "uEncrypt.h"
#include "uSettings.h"

#include "testsupport.h"

#include <gtest/gtest.h>

namespace {
// MakeDesKey puts key text byte i (from 1) into key byte i mod 8: this text
// makes exactly the DES key given in hexadecimal.
QByteArray KeyTextFor(const char *desKeyHex) {
  const QByteArray k = QByteArray::fromHex(desKeyHex);
  return k.mid(1) + k.left(1);
}
} // namespace

TEST(DocumentCipher, FipsKnownAnswers) {
  struct Vec {
    const char *key, *plain, *cipher;
  };
  const Vec vecs[] = {
      {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
      {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
      // A weak key: files written with such a key must still be read.
      {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
      {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
  };
  for (const Vec &v : vecs) {
    SCOPED_TRACE(v.key);
    const QByteArray key = KeyTextFor(v.key);
    const QByteArray plain = QByteArray::fromHex(v.plain);
    EXPECT_EQ(EncryptText(plain, key), QByteArray(v.cipher));
    EXPECT_EQ(DecryptText(v.cipher, key), QByteArray(plain.constData())) << "the text ends at its first zero byte";
  }
}

TEST(DocumentCipher, BlockLengthsZeroBytesAndBadDigits) {
  EXPECT_EQ(EncryptText("").size(), 16);
  EXPECT_EQ(DecryptText(EncryptText("")), QByteArray());
  for (const QByteArray &t : {QByteArray("12345678"), QByteArray("123456789"), QByteArray("服务器 JSON {\"a\":1}")}) {
    const QByteArray hex = EncryptText(t);
    EXPECT_EQ(hex.size(), 16 * ((t.size() + 7) / 8));
    EXPECT_EQ(hex, hex.toUpper());
    EXPECT_EQ(DecryptText(hex), t);
    EXPECT_EQ(DecryptText(hex.toLower()), t) << "lower-case digits are read too";
  }
  EXPECT_EQ(DecryptText(EncryptText(QByteArray("ab\0cd", 5))), "ab") << "ends before the first zero byte";
  // Not hexadecimal at all: no exception, just a meaningless (possibly empty) result.
  EXPECT_NO_THROW(DecryptText("this is not hex!"));
  EXPECT_NE(DecryptText("ZZ" + EncryptText("abcdefgh").mid(2)), "abcdefgh");
}

TEST(DocumentCipher, MakeDesKeyPlacesAndWrapsBytes) {
  EXPECT_EQ(MakeDesKey("abc"), (std::array<uint8_t, 8>{0, 'a', 'b', 'c', 0, 0, 0, 0}));
  EXPECT_EQ(MakeDesKey("abcdefghi"),
            (std::array<uint8_t, 8>{'h', uint8_t('a' + 'i'), 'b', 'c', 'd', 'e', 'f', 'g'}));
  EXPECT_NE(EncryptText("same text", "keyone"), EncryptText("same text", "keytwo"));
  EXPECT_EQ(EncryptText("same text"), EncryptText("same text", CurrentSettings().DocumentKey));
}

TEST(PasswordCipher, RoundTripLengthsAndLimits) {
  EXPECT_EQ(EncryptPwd(""), "");
  const QString pw = QStringLiteral("S3cr!");
  const QString hex = EncryptPwd(pw);
  EXPECT_EQ(hex.size(), 10);
  EXPECT_EQ(hex, hex.toUpper());
  EXPECT_EQ(DecryptPwd(hex), pw);
  EXPECT_EQ(DecryptPwd(hex.toLower()), pw);
  EXPECT_EQ(DecryptPwd(hex + "7"), pw) << "an odd last digit is ignored";
  const QString latin1 = QStringLiteral("ÿé long password over eight");
  EXPECT_EQ(DecryptPwd(EncryptPwd(latin1)), latin1);
  // Above U+00FF only the low byte survives: U+4E2D comes back as U+002D.
  EXPECT_EQ(DecryptPwd(EncryptPwd(QStringLiteral("中"))), QStringLiteral("-"));
  EXPECT_FALSE(PasswordFitsCipher(QStringLiteral("中")));
  EXPECT_TRUE(PasswordFitsCipher(latin1));
  EXPECT_THROW(DecryptPwd("0G"), EConvertError);
}

TEST(Settings, IniReplacesTableKeyAndCodePage) {
  TTestFolder dir;
  const TDbSettings defaults = TDbSettings::Defaults();
  QString err;
  TDbSettings s = TDbSettings::Load(dir.Path(), &err);
  EXPECT_TRUE(err.isEmpty());
  EXPECT_EQ(s.PasswordTable, defaults.PasswordTable);

  dir.Write(SETTINGS_FILE_NAME, "[cipher]\npasswordtable = 0011223344556677\nDocumentKey=abcdef\n[Text]\nCodePage=CP936\n");
  s = TDbSettings::Load(dir.Path(), &err);
  EXPECT_TRUE(err.isEmpty()) << err.toStdString();
  EXPECT_EQ(s.PasswordTable, (std::array<uint8_t, 8>{0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
  EXPECT_EQ(s.DocumentKey, "abcdef");
  EXPECT_EQ(s.CodePage, "CP936");

  ASSERT_TRUE(ApplySettings(s));
  EXPECT_EQ(EncryptPwd(QStringLiteral("A")), "41") << "table byte 0 is zero";
  EXPECT_EQ(EncryptText("x"), EncryptText("x", "abcdef"));
  ASSERT_TRUE(ApplySettings(defaults));

  dir.Write(SETTINGS_FILE_NAME, "[Cipher]\nPasswordTable=12\n[Text]\nCodePage=NoSuchCodePage\n");
  s = TDbSettings::Load(dir.Path(), &err);
  EXPECT_FALSE(err.isEmpty());
  EXPECT_EQ(s.PasswordTable, defaults.PasswordTable) << "a bad value keeps the built-in default";
  EXPECT_TRUE(s.CodePage.isEmpty());
}

TEST(CodePage, Cp936RoundTripAndSubstitute) {
  ASSERT_TRUE(SetAnsiCodePage("CP936"));
  const QString chinese = QStringLiteral("服务器 用户 €");
  const QByteArray gbk = ToAnsi(chinese);
  EXPECT_EQ(gbk.left(2), QByteArray("\xB7\xFE")) << "服 in GBK";
  EXPECT_EQ(FromAnsi(gbk), chinese);
  // A character GBK cannot hold comes back as the substitute character.
  EXPECT_EQ(FromAnsi(ToAnsi(QStringLiteral("a😀b"))), QStringLiteral("a?b"));
  EXPECT_FALSE(AnsiIsUtf8());
  ASSERT_TRUE(SetAnsiCodePage(QString()));
  EXPECT_TRUE(AnsiIsUtf8());
  EXPECT_EQ(FromAnsi(ToAnsi(QStringLiteral("a😀b"))), QStringLiteral("a😀b"));
  EXPECT_FALSE(SetAnsiCodePage("NoSuchCodePage"));
}
