// The monitor's alert mail: one plain-text message in GB2312 per server found
// offline, sent through the alert account's SMTP server off the GUI thread.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class TQJson;

// Members of "PublicParam" that hold the alert account.
inline const QString PARAM_SMTP_HOST = QStringLiteral("smtphost");
inline const QString PARAM_SMTP_PORT = QStringLiteral("smtpport");
inline const QString PARAM_SMTP_USER = QStringLiteral("smtpuser");
inline const QString PARAM_SMTP_PASSWORD = QStringLiteral("smtppassword"); // password cipher
inline const QString PARAM_SMTP_SENDER = QStringLiteral("smtpsender");
// true: a login may go to a server that offers no encryption (false when missing).
inline const QString PARAM_SMTP_PLAIN_LOGIN = QStringLiteral("smtpplainlogin");

constexpr int SMTP_DEFAULT_PORT = 25;
// The port of SMTP over TLS from the first byte; every other port starts in clear.
constexpr int SMTPS_PORT = 465;
constexpr int SMTP_DEFAULT_TIMEOUT_MS = 30000;

struct TAlertAccount {
  QString Host;
  int Port = SMTP_DEFAULT_PORT;
  QString User;
  QString Password; // plain text, in memory only
  QString Sender;
  // Without it a login goes only over an encrypted link (STARTTLS, or TLS on 465).
  bool PlainLogin = false;

  // Missing members read as empty (port 25, no plain login). A stored password
  // that does not decipher reads as empty, so the login fails rather than the monitor.
  static TAlertAccount FromParams(const TQJson *publicParam);
  // Writes the six members, the password enciphered.
  void StoreTo(TQJson *publicParam) const;
  bool operator==(const TAlertAccount &) const = default;
};

QString AlertSubject();
QString AlertBody(const QString &server);
// Addresses from a comma-separated list, trimmed, empty entries dropped.
QStringList SplitRecipients(const QString &list);
// The whole message (headers and body, CRLF lines) as it goes to the server.
QByteArray BuildAlertMessage(const QString &sender, const QStringList &recipients, const QString &server,
                             const QDateTime &date);
// The moment of sending in local time, for the Date header (with the local offset).
QDateTime AlertDate();

class TAlertMail : public QObject {
  Q_OBJECT
public:
  explicit TAlertMail(QObject *parent = nullptr);
  // Waits for a send under way (at most the time-out) and closes the connection.
  ~TAlertMail() override;

  void SetAccount(const TAlertAccount &account);
  TAlertAccount Account() const;
  // Limit for one whole send, connecting included.
  void SetTimeOutMs(int ms);
  // A CA certificate file to trust besides the system's.
  void SetCaFile(const QString &path);

  // Queues the alert for server and returns at once; MailDone follows on the
  // thread this object lives in. Returns false, and sends and signals nothing,
  // when recipients holds no address. The connection stays open for the next
  // alert while the server keeps it.
  bool SendOffline(const QString &recipients, const QString &server);

Q_SIGNALS:
  // error is empty on success; it never contains the password.
  void MailDone(const QString &server, bool ok, const QString &error);

private:
  struct TWorker;
  std::shared_ptr<TWorker> FWorker;
};
