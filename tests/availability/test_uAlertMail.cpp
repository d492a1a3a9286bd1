// The alert mail against a real SMTP server on loopback (aiosmtpd, see SmtpPeer).
#include "uAlertMail.h"

#include "SmtpPeer.h"
#include "uEncrypt.h"
#include "uQJson.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QStringDecoder>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Account values the SMTP peer is started with. kPassword is also checked never to appear in error
// text.
const QString kUser = QStringLiteral("alert");
const QString kPassword = QStringLiteral("s3cret-Pa55");
const QString kSender = QStringLiteral("deskfleet@example.com");

struct TMessage {
  QMap<QByteArray, QByteArray> Headers;
  QByteArray Body;
};

// Splits at the first empty line. Each header line is taken up to its first colon, with the name
// lower-cased and both sides trimmed, which also strips the CR left by splitting on LF. A repeated
// header keeps its last value, and Body is everything after the four separator bytes.
TMessage ParseMessage(const QByteArray &raw) {
  TMessage m;
  const qsizetype split = raw.indexOf("\r\n\r\n");
  for (const QByteArray &line : raw.left(split).split('\n')) {
    const qsizetype colon = line.indexOf(':');
    if (colon > 0) m.Headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
  }
  m.Body = raw.mid(split + 4);
  return m;
}

// Decodes with Qt's GB2312 decoder, so mail bytes can be compared with AlertSubject and AlertBody
// as strings.
QString FromGb2312(const QByteArray &bytes) { return QStringDecoder("GB2312")(bytes); }

// Loopback host at the given port, with the test user and sender. plainLogin defaults to false,
// and then a login needs the server to offer STARTTLS.
TAlertAccount Account(quint16 port, const QString &password = kPassword, bool plainLogin = false) {
  TAlertAccount a;
  a.Host = QStringLiteral("127.0.0.1");
  a.Port = port;
  a.User = kUser;
  a.Password = password;
  a.Sender = kSender;
  a.PlainLogin = plainLogin;
  return a;
}

// One MailDone emission, whose three arguments are the server, the success flag and the error
// text, in that order.
struct TDone {
  QString Server;
  bool Ok;
  QString Error;
};

// Waits for the next n completions, on this (the GUI) thread.
QList<TDone> WaitDone(QSignalSpy &spy, int n) {
  // Waits in 20-second slices and stops at the first slice that times out, so a missing completion
  // fails the caller's size check instead of hanging. The result holds every completion the spy
  // has recorded, so n is a running total: after one completion, the second alert is awaited with
  // n = 2.
  while (spy.count() < n)
    if (!spy.wait(20000)) break;
  QList<TDone> out;
  for (const QList<QVariant> &args : spy) out << TDone{args[0].toString(), args[1].toBool(), args[2].toString()};
  return out;
}

}  // namespace

// Recipients are trimmed of surrounding whitespace, empty pieces are dropped and order is kept; a
// list of only blanks and commas gives none.
TEST(AlertMail, TextsAndRecipientList) {
  EXPECT_EQ(AlertSubject(), QStringLiteral("远程服务器无法连接"));
  EXPECT_EQ(AlertBody(QStringLiteral("10.0.0.1")), QStringLiteral("远程服务器10.0.0.1无法连接,请检查一下"));
  const struct {
    const char *list;
    QStringList want;
  } cases[] = {
      {"", {}},
      {" , ,", {}},
      {"ops@example.com", {"ops@example.com"}},
      {"ops@example.com, boss@example.com", {"ops@example.com", "boss@example.com"}},
      {"ops@example.com,,boss@example.com,", {"ops@example.com", "boss@example.com"}},
  };
  for (const auto &c : cases) EXPECT_EQ(SplitRecipients(QString::fromUtf8(c.list)), c.want) << c.list;
}

TEST(AlertMail, AccountLivesInPublicParamWithTheCipheredPassword) {
  TQJson params;
  params.SetDataType(TJsonType::Object);
  // With nothing stored, FromParams returns the default account, whose port is 25.
  EXPECT_EQ(TAlertAccount::FromParams(&params), TAlertAccount{}) << "nothing stored: empty account, port 25";
  EXPECT_EQ(TAlertAccount{}.Port, 25);

  TAlertAccount a = Account(2525);
  // StoreTo enciphers the password: the stored text differs from it, DecryptPwd gives it back, and
  // reading the params returns an equal account.
  a.StoreTo(&params);
  const QString stored = params.ValueByName(PARAM_SMTP_PASSWORD, {});
  EXPECT_NE(stored, kPassword);
  EXPECT_EQ(DecryptPwd(stored), kPassword);
  EXPECT_EQ(params.ValueByName(PARAM_SMTP_HOST, {}), QStringLiteral("127.0.0.1"));
  EXPECT_EQ(params.IntByName(PARAM_SMTP_PORT, 0), 2525);
  EXPECT_EQ(TAlertAccount::FromParams(&params), a);

  // A password that does not decipher reads as empty, and a null port falls back to 25, instead of
  // the read failing.
  params.ForcePath(PARAM_SMTP_PASSWORD)->SetAsString(QStringLiteral("zz"));  // not the cipher's digits
  params.ForcePath(PARAM_SMTP_PORT)->SetNull();
  const TAlertAccount broken = TAlertAccount::FromParams(&params);
  EXPECT_TRUE(broken.Password.isEmpty());
  EXPECT_EQ(broken.Port, 25);
}

TEST(AlertMail, MessageIsGb2312WithTheExactTexts) {
  const QByteArray raw =
      BuildAlertMessage(kSender, {QStringLiteral("a@example.com"), QStringLiteral("b@example.com")},
                        QStringLiteral("10.0.0.1"), AlertDate());
  const TMessage m = ParseMessage(raw);
  // The subject is an encoded word: gb2312, B encoding, then base64 of a fixed byte sequence.
  EXPECT_EQ(m.Headers.value("subject"), "=?gb2312?B?" + QByteArray("\xD4\xB6\xB3\xCC\xB7\xFE\xCE\xF1\xC6\xF7\xCE\xDE\xB7\xA8\xC1\xAC\xBD\xD3").toBase64() + "?=");
  EXPECT_EQ(m.Headers.value("content-type"), "text/plain; charset=gb2312");
  // Recipients are joined with a comma and a space.
  EXPECT_EQ(m.Headers.value("to"), "a@example.com, b@example.com");
  EXPECT_EQ(m.Headers.value("from"), kSender.toUtf8());
  // The body is the base64 of the GB2312 text.
  EXPECT_EQ(FromGb2312(QByteArray::fromBase64(m.Body)), AlertBody(QStringLiteral("10.0.0.1")));
  // Header and body lines end in CRLF, so any bare LF pair fails this check.
  EXPECT_FALSE(raw.contains("\n\n")) << "lines must end in CRLF";
}

// The Date header: day and month in English, the time of day and the offset.
TEST(AlertMail, DateHeaderIsTheMomentWithItsOffset) {
  // Each case pairs a moment and its offset with the expected header. A negative half-hour offset
  // is written as -0330, and UTC as +0000.
  const struct {
    QDateTime date;
    const char *header;
  } cases[] = {
      {QDateTime(QDate(2026, 12, 13), QTime(2, 40, 12), QTimeZone(8 * 3600)), "Sun, 13 Dec 2026 02:40:12 +0800"},
      {QDateTime(QDate(2027, 3, 1), QTime(23, 5, 9), QTimeZone(-(3 * 3600 + 1800))), "Mon, 01 Mar 2027 23:05:09 -0330"},
      {QDateTime(QDate(2026, 7, 4), QTime(0, 0, 59), QTimeZone::utc()), "Sat, 04 Jul 2026 00:00:59 +0000"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ParseMessage(BuildAlertMessage(kSender, {kSender}, QStringLiteral("x"), c.date)).Headers.value("date"),
              QByteArray(c.header));
  // AlertDate is the current local time: within a second of now, and with the local UTC offset.
  const QDateTime now = AlertDate();
  EXPECT_LE(std::abs(now.secsTo(QDateTime::currentDateTime())), 1);
  EXPECT_EQ(now.offsetFromUtc(), QDateTime::currentDateTime().offsetFromUtc());
}

// Three offline cycles give three mails over one connection and one login; the
// server receives the exact texts in GB2312 and every recipient of the list.
TEST(AlertMail, SendsEachAlertOverOneReusedConnection) {
  // This peer gets no certificate files, so the account allows a login in clear; the cases further
  // below show a login over such a peer only goes when allowed.
  TSmtpPeer peer({kUser, kPassword, {}, {}, false});
  ASSERT_TRUE(peer.Started()) << peer.Output().toStdString();
  TAlertMail mail;
  mail.SetAccount(Account(peer.Port(), kPassword, true));
  mail.SetTimeOutMs(10000);
  QSignalSpy spy(&mail, &TAlertMail::MailDone);

  // A list of only blanks and a comma returns false and emits nothing: the spy below ends with
  // exactly 3 completions.
  EXPECT_FALSE(mail.SendOffline(QStringLiteral(" , "), QStringLiteral("10.0.0.9"))) << "no recipient: nothing to send";
  for (const char *server : {"10.0.0.1", "10.0.0.2", "10.0.0.1"})
    EXPECT_TRUE(mail.SendOffline(QStringLiteral("ops@example.com, boss@example.com"), QString::fromLatin1(server)));
  const QList<TDone> done = WaitDone(spy, 3);
  ASSERT_EQ(done.size(), 3);
  for (const TDone &d : done) EXPECT_TRUE(d.Ok) << d.Error.toStdString();
  // The second completion names the second server, in the order the alerts were sent.
  EXPECT_EQ(done[1].Server, QStringLiteral("10.0.0.2"));

  const QList<QJsonObject> messages = peer.Events(QStringLiteral("message"));
  ASSERT_EQ(messages.size(), 3);
  // One connect and one login for three messages shows the connection and the login were reused.
  EXPECT_EQ(peer.Events(QStringLiteral("connect")).size(), 1);
  EXPECT_EQ(peer.Events(QStringLiteral("auth")).size(), 1);
  const char *servers[] = {"10.0.0.1", "10.0.0.2", "10.0.0.1"};
  for (int i = 0; i < 3; ++i) {
    const QJsonObject &e = messages[i];
    EXPECT_EQ(e.value(QStringLiteral("mail_from")).toString(), kSender);
    EXPECT_EQ(e.value(QStringLiteral("rcpt")).toVariant().toStringList(),
              (QStringList{QStringLiteral("ops@example.com"), QStringLiteral("boss@example.com")}));
    // The peer records each message's data as base64 text.
    const TMessage m = ParseMessage(QByteArray::fromBase64(e.value(QStringLiteral("data")).toString().toLatin1()));
    const QByteArray subject = m.Headers.value("subject");
    ASSERT_TRUE(subject.startsWith("=?gb2312?B?") && subject.endsWith("?=")) << subject.toStdString();
    // 11 is the length of "=?gb2312?B?", and 13 adds the 2 characters of "?="; what lies between
    // is the base64 of the GB2312 subject.
    EXPECT_EQ(FromGb2312(QByteArray::fromBase64(subject.mid(11, subject.size() - 13))), AlertSubject());
    EXPECT_EQ(FromGb2312(QByteArray::fromBase64(m.Body)), AlertBody(QString::fromLatin1(servers[i])));
    // Sent just now, in local time.
    const QByteArray date = m.Headers.value("date");
    const QDateTime sent = QDateTime::fromString(QString::fromLatin1(date), Qt::RFC2822Date);
    ASSERT_TRUE(sent.isValid()) << date.toStdString();
    // A 60-second window allows for a slow run; the offset must equal the local one.
    EXPECT_LE(std::abs(sent.secsTo(QDateTime::currentDateTime())), 60) << date.toStdString();
    EXPECT_EQ(sent.offsetFromUtc(), QDateTime::currentDateTime().offsetFromUtc()) << date.toStdString();
  }
}

// A refused login is reported once per alert, without the password, and the next
// alert with the right account goes through.
TEST(AlertMail, RefusedLoginIsReportedAndTheNextAlertStillGoes) {
  TSmtpPeer peer({kUser, kPassword, {}, {}, false});
  ASSERT_TRUE(peer.Started()) << peer.Output().toStdString();
  TAlertMail mail;
  mail.SetTimeOutMs(10000);
  QSignalSpy spy(&mail, &TAlertMail::MailDone);
  const QString wrong = QStringLiteral("wrong-Pa55");
  mail.SetAccount(Account(peer.Port(), wrong, true));
  mail.SendOffline(QStringLiteral("ops@example.com"), QStringLiteral("10.0.0.1"));
  QList<TDone> done = WaitDone(spy, 1);
  ASSERT_EQ(done.size(), 1);
  // The error must be non-empty and must not contain the wrong password.
  EXPECT_FALSE(done[0].Ok);
  EXPECT_FALSE(done[0].Error.isEmpty());
  EXPECT_FALSE(done[0].Error.contains(wrong));

  // Changing the account lets the next alert through. The peer then holds one message, so the
  // refused attempt delivered nothing; done is cumulative, hence 2.
  mail.SetAccount(Account(peer.Port(), kPassword, true));
  mail.SendOffline(QStringLiteral("ops@example.com"), QStringLiteral("10.0.0.2"));
  done = WaitDone(spy, 2);
  ASSERT_EQ(done.size(), 2);
  EXPECT_TRUE(done[1].Ok) << done[1].Error.toStdString();
  EXPECT_EQ(peer.Events(QStringLiteral("message")).size(), 1);
}

// Where the server offers STARTTLS the login and the message go encrypted, and a
// certificate that cannot be verified stops the mail before the password is sent.
TEST(AlertMail, UsesStartTlsWithAVerifiedCertificate) {
  TTestCertificates certs;
  ASSERT_TRUE(certs.Make());
  TSmtpPeer peer({kUser, kPassword, certs.CertFile, certs.KeyFile, false});
  ASSERT_TRUE(peer.Started()) << peer.Output().toStdString();

  // No CA file is set, so the server's certificate cannot be verified, and the peer must record no
  // login at all.
  TAlertMail untrusted;
  untrusted.SetAccount(Account(peer.Port()));
  untrusted.SetTimeOutMs(10000);
  QSignalSpy failed(&untrusted, &TAlertMail::MailDone);
  untrusted.SendOffline(QStringLiteral("ops@example.com"), QStringLiteral("10.0.0.1"));
  QList<TDone> done = WaitDone(failed, 1);
  ASSERT_EQ(done.size(), 1);
  EXPECT_FALSE(done[0].Ok);
  EXPECT_TRUE(peer.Events(QStringLiteral("auth")).isEmpty()) << "the password went out over an unverified link";

  TAlertMail trusted;
  trusted.SetAccount(Account(peer.Port()));
  trusted.SetTimeOutMs(10000);
  // With the CA from the same test certificates the mail goes, and the peer records both the login
  // and the message as sent over TLS.
  trusted.SetCaFile(certs.CaFile);
  QSignalSpy ok(&trusted, &TAlertMail::MailDone);
  trusted.SendOffline(QStringLiteral("ops@example.com"), QStringLiteral("10.0.0.1"));
  done = WaitDone(ok, 1);
  ASSERT_EQ(done.size(), 1);
  EXPECT_TRUE(done[0].Ok) << done[0].Error.toStdString();
  const QList<QJsonObject> auth = peer.Events(QStringLiteral("auth"));
  ASSERT_EQ(auth.size(), 1);
  EXPECT_TRUE(auth[0].value(QStringLiteral("tls")).toBool());
  const QList<QJsonObject> messages = peer.Events(QStringLiteral("message"));
  ASSERT_EQ(messages.size(), 1);
  EXPECT_TRUE(messages[0].value(QStringLiteral("tls")).toBool());
}

// A server without STARTTLS never sees the password unless the account allows a
// login in clear; mail without a login goes in clear.
TEST(AlertMail, ALoginGoesInClearOnlyWhenAllowed) {
  const struct {
    const char *name;
    bool login, plainLogin, sent;
  } cases[] = {
      {"login, no encryption offered", true, false, false},
      {"login allowed in clear", true, true, true},
      {"no login", false, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A default options value gives a peer that asks for no login.
    TSmtpPeer peer(c.login ? TSmtpPeerOptions{kUser, kPassword, {}, {}, false} : TSmtpPeerOptions{});
    ASSERT_TRUE(peer.Started()) << peer.Output().toStdString();
    TAlertAccount account = Account(peer.Port(), kPassword, c.plainLogin);
    // Without a login, the account carries no user and no password.
    if (!c.login) account.User.clear(), account.Password.clear();
    TAlertMail mail;
    mail.SetAccount(account);
    mail.SetTimeOutMs(10000);
    QSignalSpy spy(&mail, &TAlertMail::MailDone);
    mail.SendOffline(QStringLiteral("ops@example.com"), QStringLiteral("10.0.0.1"));
    const QList<TDone> done = WaitDone(spy, 1);
    ASSERT_EQ(done.size(), 1);
    EXPECT_EQ(done[0].Ok, c.sent) << done[0].Error.toStdString();
    EXPECT_EQ(peer.Events(QStringLiteral("message")).size(), c.sent ? 1 : 0);
    // A login is recorded only when one was asked for and the mail went.
    EXPECT_EQ(peer.Events(QStringLiteral("auth")).size(), c.login && c.sent ? 1 : 0);
    if (!c.sent) {
      // The refusal must name STARTTLS and the fixed phrase for the plain-login setting, and never
      // the password.
      EXPECT_TRUE(done[0].Error.contains(QLatin1String("STARTTLS"))) << done[0].Error.toStdString();
      EXPECT_TRUE(done[0].Error.contains(QStringLiteral("允许无加密登录"))) << done[0].Error.toStdString();
      EXPECT_FALSE(done[0].Error.contains(kPassword));
    }
  }
}

// The setting is stored with the account and reads as false when missing.
TEST(AlertMail, PlainLoginSettingIsOffUnlessStored) {
  // Only a JSON true reads as true; a missing key, null, a string and false all read as false.
  const struct {
    const char *json;
    bool plain;
  } cases[] = {
      {"{}", false},
      {R"({"smtpplainlogin": null})", false},
      {R"({"smtpplainlogin": "yes"})", false},
      {R"({"smtpplainlogin": false})", false},
      {R"({"smtpplainlogin": true})", true},
  };
  for (const auto &c : cases) {
    TQJson params;
    ASSERT_TRUE(params.TryParse(QString::fromUtf8(c.json))) << c.json;
    EXPECT_EQ(TAlertAccount::FromParams(&params).PlainLogin, c.plain) << c.json;
  }
  TQJson params;
  params.SetDataType(TJsonType::Object);
  TAlertAccount a = Account(25, kPassword, true);
  a.StoreTo(&params);
  // StoreTo writes the setting as a boolean, and reading it back gives an equal account.
  EXPECT_TRUE(params.BoolByName(PARAM_SMTP_PLAIN_LOGIN, false));
  EXPECT_EQ(TAlertAccount::FromParams(&params), a);
}

// Against a peer that does not answer, a 500 ms limit must end the mail in a timed-out error well
// before WaitDone's 20-second slice runs out.
TEST(AlertMail, ASilentServerEndsInATimeOutNotAHang) {
  TSmtpPeer peer({{}, {}, {}, {}, true});
  ASSERT_TRUE(peer.Started()) << peer.Output().toStdString();
  TAlertMail mail;
  mail.SetAccount(Account(peer.Port()));
  mail.SetTimeOutMs(500);
  QSignalSpy spy(&mail, &TAlertMail::MailDone);
  mail.SendOffline(QStringLiteral("ops@example.com"), QStringLiteral("10.0.0.1"));
  const QList<TDone> done = WaitDone(spy, 1);
  ASSERT_EQ(done.size(), 1);
  EXPECT_FALSE(done[0].Ok);
  EXPECT_TRUE(done[0].Error.contains(QLatin1String("timed out"), Qt::CaseInsensitive)) << done[0].Error.toStdString();
}

// With no account set, SendOffline still accepts the alert and returns true; the failure arrives
// as a MailDone with an error text.
TEST(AlertMail, NoServerSetIsAnErrorNotASilentLoss) {
  TAlertMail mail;
  QSignalSpy spy(&mail, &TAlertMail::MailDone);
  EXPECT_TRUE(mail.SendOffline(QStringLiteral("ops@example.com"), QStringLiteral("10.0.0.1")));
  const QList<TDone> done = WaitDone(spy, 1);
  ASSERT_EQ(done.size(), 1);
  EXPECT_FALSE(done[0].Ok);
  EXPECT_FALSE(done[0].Error.isEmpty());
}

int main(int argc, char **argv) {
  // QCoreApplication gives QSignalSpy::wait an event loop to run, and it must exist before the
  // tests start.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
