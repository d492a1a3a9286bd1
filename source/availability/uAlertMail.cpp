/*
 * Reads and writes the alert account in the public parameters, builds the alert message, and sends
 * it from one worker thread. TAlertMail's setters change a shared config and SendOffline appends a
 * job, both under the worker's lock. The worker pops jobs in order and copies the config with each
 * one. Sending keeps one libcurl handle, reused while the config equals the one it was last set up
 * for, and each outcome goes back as MailDone through a queued call on the owner. The destructor
 * stops the worker, drops the queued jobs and joins the thread.
 */
#include "uAlertMail.h"

#include "uEncrypt.h"
#include "uQJson.h"

#include <QLocale>
#include <QMetaObject>
#include <QStringEncoder>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <QCoreApplication>

namespace {

QByteArray ToGb2312(const QString &text) {
  QStringEncoder enc("GB2312");
  if (!enc.isValid()) enc = QStringEncoder("GBK"); // a superset with the same bytes for these texts
  return enc.encode(text);
}

// Wraps the Base64 text at 76 characters, each line ending in CRLF: 100 bytes give 136 characters,
// sent as lines of 76 and 60.
QByteArray Base64Lines(const QByteArray &bytes) {
  const QByteArray b64 = bytes.toBase64();
  QByteArray out;
  for (qsizetype i = 0; i < b64.size(); i += 76) out += b64.mid(i, 76) + "\r\n";
  return out;
}

// The offset is in minutes: UTC+8 gives 480, written +0800; UTC-5:30 gives -330, written -0530.
QByteArray DateHeader(const QDateTime &date) {
  const int offset = date.offsetFromUtc() / 60;
  const int abs = offset < 0 ? -offset : offset;
  // Day and month names in English whatever the user's language.
  return QLocale::c().toString(date, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss ")).toLatin1() +
         (offset < 0 ? '-' : '+') + QByteArray::number(abs / 60).rightJustified(2, '0') +
         QByteArray::number(abs % 60).rightJustified(2, '0');
}

} // namespace

TAlertAccount TAlertAccount::FromParams(const TQJson *publicParam) {
  TAlertAccount a;
  if (!publicParam) return a;
  a.Host = publicParam->ValueByName(PARAM_SMTP_HOST, {}).trimmed();
  const int64_t port = publicParam->IntByName(PARAM_SMTP_PORT, SMTP_DEFAULT_PORT);
  // Zero, negative or out-of-range ports such as 70000 fall back to 25.
  a.Port = port > 0 && port < 65536 ? int(port) : SMTP_DEFAULT_PORT;
  a.User = publicParam->ValueByName(PARAM_SMTP_USER, {});
  try {
    a.Password = DecryptPwd(publicParam->ValueByName(PARAM_SMTP_PASSWORD, {}));
  } catch (const EConvertError &) {
    a.Password.clear();
  }
  a.Sender = publicParam->ValueByName(PARAM_SMTP_SENDER, {}).trimmed();
  const TQJson *plain = publicParam->ItemByName(PARAM_SMTP_PLAIN_LOGIN);
  bool allowed = false;
  // Plain login is on only when the member exists, reads as a boolean, and that boolean is true.
  a.PlainLogin = plain && plain->TryAsBoolean(allowed) && allowed;
  return a;
}

void TAlertAccount::StoreTo(TQJson *publicParam) const {
  publicParam->ForcePath(PARAM_SMTP_HOST)->SetAsString(Host);
  publicParam->ForcePath(PARAM_SMTP_PORT)->SetAsInteger(Port);
  publicParam->ForcePath(PARAM_SMTP_USER)->SetAsString(User);
  publicParam->ForcePath(PARAM_SMTP_PASSWORD)->SetAsString(EncryptPwd(Password));
  publicParam->ForcePath(PARAM_SMTP_SENDER)->SetAsString(Sender);
  publicParam->ForcePath(PARAM_SMTP_PLAIN_LOGIN)->SetAsBoolean(PlainLogin);
}

QString AlertSubject() { return QCoreApplication::translate("uAlertMail", "远程服务器无法连接"); }

QString AlertBody(const QString &server) {
  return QCoreApplication::translate("uAlertMail", "远程服务器") + server + QCoreApplication::translate("uAlertMail", "无法连接,请检查一下");
}

// For "a@x, ,b@y," the result is the two addresses; blank parts are dropped.
QStringList SplitRecipients(const QString &list) {
  QStringList out;
  for (const QString &part : list.split(QLatin1Char(','))) {
    const QString a = part.trimmed();
    if (!a.isEmpty()) out << a;
  }
  return out;
}

QDateTime AlertDate() { return QDateTime::currentDateTime(); }

QByteArray BuildAlertMessage(const QString &sender, const QStringList &recipients, const QString &server,
                             const QDateTime &date) {
  QByteArray m;
  m += "Date: " + DateHeader(date) + "\r\n";
  m += "From: " + sender.toUtf8() + "\r\n";
  m += "To: " + recipients.join(QStringLiteral(", ")).toUtf8() + "\r\n";
  // The subject is a Base64 encoded-word in GB2312, matching the body's charset, since raw
  // non-ASCII bytes may not appear in a header.
  m += "Subject: =?gb2312?B?" + ToGb2312(AlertSubject()).toBase64() + "?=\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/plain; charset=gb2312\r\n";
  // Base64 keeps the 8-bit text intact through servers that take 7-bit mail only.
  m += "Content-Transfer-Encoding: base64\r\n";
  m += "\r\n";
  m += Base64Lines(ToGb2312(AlertBody(server)));
  return m;
}

// Shared between the GUI thread and the worker: Queue and Config are read and written only under
// Lock, and Stop is atomic so the progress callback can read it without the lock.
struct TAlertMail::TWorker {
  struct TJob {
    QStringList Recipients;
    QString Server;
  };
  struct TConfig {
    TAlertAccount Account;
    int TimeOutMs = SMTP_DEFAULT_TIMEOUT_MS;
    QString CaFile;
    bool operator==(const TConfig &) const = default;
  };

  TAlertMail *Owner = nullptr;
  std::mutex Lock;
  std::condition_variable Cv;
  std::deque<TJob> Queue;
  TConfig Config;
  std::atomic<bool> Stop{false};
  std::thread Thread;

  // Worker thread only.
  CURL *Curl = nullptr;
  TConfig CurlConfig;

  // Takes one job at a time and copies the config with it, so the send runs without the lock and a
  // setting changed meanwhile applies from the next mail.
  void Loop() {
    for (;;) {
      TJob job;
      TConfig config;
      {
        std::unique_lock<std::mutex> lock(Lock);
        Cv.wait(lock, [this] { return Stop || !Queue.empty(); });
        if (Stop) break;
        job = std::move(Queue.front());
        Queue.pop_front();
        config = Config;
      }
      const QString error = Send(config, job);
      // Checked again after the send, so that once the destructor has set Stop no result is posted
      // for an owner being destroyed.
      if (Stop) break;
      TAlertMail *owner = Owner;
      const QString server = job.Server;
      QMetaObject::invokeMethod(
          owner, [owner, server, error] { Q_EMIT owner->MailDone(server, error.isEmpty(), error); },
          Qt::QueuedConnection);
    }
    if (Curl) curl_easy_cleanup(Curl);
  }

  // libcurl read callback; second is the offset already handed over. If libcurl asks for 256 bytes
  // at a time, a 300-byte body goes as 256, then 44, then 0, which ends the upload.
  static size_t Read(char *buffer, size_t size, size_t count, void *user) {
    auto *src = static_cast<std::pair<QByteArray, qsizetype> *>(user);
    const size_t n = std::min(size * count, size_t(src->first.size() - src->second));
    std::memcpy(buffer, src->first.constData() + src->second, n);
    src->second += qsizetype(n);
    return n;
  }

  // A nonzero return aborts the transfer, so setting Stop ends a send under way; libcurl calls
  // this only because NOPROGRESS is cleared below.
  static int Progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<TWorker *>(user)->Stop.load() ? 1 : 0;
  }

  QString Send(const TConfig &config, const TJob &job) {
    if (config.Account.Host.isEmpty()) return QStringLiteral("No SMTP server is set for alert mail.");
    // Another account or server needs another connection; otherwise the open one
    // is kept (a reset handle keeps its connections).
    if (Curl && !(CurlConfig == config)) {
      curl_easy_cleanup(Curl);
      Curl = nullptr;
    }
    if (!Curl) Curl = curl_easy_init();
    if (!Curl) return QStringLiteral("Cannot start the mail client.");
    CurlConfig = config;
    // Reset drops every option of the previous job, so all of them are set again below.
    curl_easy_reset(Curl);

    const TAlertAccount &a = config.Account;
    const bool implicitTls = a.Port == SMTPS_PORT;
    const QByteArray url = (implicitTls ? "smtps://" : "smtp://") + a.Host.toUtf8() + ':' + QByteArray::number(a.Port);
    const QByteArray user = a.User.toUtf8(), password = a.Password.toUtf8();
    const QByteArray from = '<' + a.Sender.toUtf8() + '>';
    const QByteArray ca = config.CaFile.toLocal8Bit();
    curl_slist *rcpt = nullptr;
    for (const QString &r : job.Recipients) rcpt = curl_slist_append(rcpt, ('<' + r.toUtf8() + '>').constData());
    std::pair<QByteArray, qsizetype> body{BuildAlertMessage(a.Sender, job.Recipients, job.Server, AlertDate()), 0};
    // libcurl writes its message here; the buffer is unhooked right after the call because it dies
    // when Send returns.
    char errors[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(Curl, CURLOPT_URL, url.constData());
    // STARTTLS whenever the server offers it, with the certificate checked. A
    // password goes only over an encrypted link, unless the settings allow it in
    // clear; mail without a login may still go in clear.
    const bool needTls = !user.isEmpty() && !a.PlainLogin;
    curl_easy_setopt(Curl, CURLOPT_USE_SSL, long(needTls ? CURLUSESSL_ALL : CURLUSESSL_TRY));
    curl_easy_setopt(Curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(Curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca.isEmpty()) curl_easy_setopt(Curl, CURLOPT_CAINFO, ca.constData());
    if (!user.isEmpty()) {
      curl_easy_setopt(Curl, CURLOPT_USERNAME, user.constData());
      curl_easy_setopt(Curl, CURLOPT_PASSWORD, password.constData());
    }
    curl_easy_setopt(Curl, CURLOPT_MAIL_FROM, from.constData());
    curl_easy_setopt(Curl, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(Curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(Curl, CURLOPT_READFUNCTION, &TWorker::Read);
    curl_easy_setopt(Curl, CURLOPT_READDATA, &body);
    curl_easy_setopt(Curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(body.first.size()));
    // A server that accepts and then says nothing would otherwise hold the alert forever.
    curl_easy_setopt(Curl, CURLOPT_TIMEOUT_MS, long(config.TimeOutMs));
    curl_easy_setopt(Curl, CURLOPT_CONNECTTIMEOUT_MS, long(config.TimeOutMs));
    // libcurl must not use signals for its time-outs when it runs on a worker thread.
    curl_easy_setopt(Curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(Curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(Curl, CURLOPT_XFERINFOFUNCTION, &TWorker::Progress);
    curl_easy_setopt(Curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(Curl, CURLOPT_ERRORBUFFER, errors);

    const CURLcode rc = curl_easy_perform(Curl);
    curl_easy_setopt(Curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(rcpt);
    if (rc == CURLE_OK) return {};
    // Only a STARTTLS that was required and refused gets this message; on port 465, TLS failures
    // take the general path below.
    if (rc == CURLE_USE_SSL_FAILED && needTls && !implicitTls)
      return QCoreApplication::translate("uAlertMail", "警报邮件没有发出：邮件服务器 %1 不支持加密连接(STARTTLS)，为保护密码没有登录。"
                            "请改用加密端口 %2，或在设置的 Ping 页勾选\"允许无加密登录\"。")
          .arg(a.Host)
          .arg(SMTPS_PORT);
    QString text = QString::fromUtf8(errors[0] ? errors : curl_easy_strerror(rc));
    // The password is masked in libcurl's text before it leaves the worker.
    if (!password.isEmpty()) text.replace(QString::fromUtf8(password), QStringLiteral("***"));
    return QStringLiteral("Alert mail to %1 failed: %2").arg(a.Host, text);
  }
};

TAlertMail::TAlertMail(QObject *parent) : QObject(parent), FWorker(std::make_shared<TWorker>()) {
  static std::once_flag curlReady;
  // curl_global_init must run before the first handle and only once per process, whichever
  // instance comes first.
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  FWorker->Owner = this;
  TWorker *w = FWorker.get();
  // The thread holds a raw pointer; FWorker keeps the worker alive until the destructor has joined
  // the thread.
  FWorker->Thread = std::thread([w] { w->Loop(); });
}

TAlertMail::~TAlertMail() {
  {
    std::lock_guard<std::mutex> lock(FWorker->Lock);
    // Stop is set under Lock so the worker cannot check the predicate, miss the change and then
    // sleep through the notify.
    FWorker->Stop = true;
    FWorker->Queue.clear();
  }
  FWorker->Cv.notify_all();
  FWorker->Thread.join(); // a send under way is cut short by the progress check
}

void TAlertMail::SetAccount(const TAlertAccount &account) {
  std::lock_guard<std::mutex> lock(FWorker->Lock);
  FWorker->Config.Account = account;
}

TAlertAccount TAlertMail::Account() const {
  std::lock_guard<std::mutex> lock(FWorker->Lock);
  return FWorker->Config.Account;
}

void TAlertMail::SetTimeOutMs(int ms) {
  std::lock_guard<std::mutex> lock(FWorker->Lock);
  // A zero or negative time-out means the default of 30000 ms.
  FWorker->Config.TimeOutMs = ms > 0 ? ms : SMTP_DEFAULT_TIMEOUT_MS;
}

void TAlertMail::SetCaFile(const QString &path) {
  std::lock_guard<std::mutex> lock(FWorker->Lock);
  FWorker->Config.CaFile = path;
}

bool TAlertMail::SendOffline(const QString &recipients, const QString &server) {
  const QStringList to = SplitRecipients(recipients);
  if (to.isEmpty()) return false;
  {
    std::lock_guard<std::mutex> lock(FWorker->Lock);
    FWorker->Queue.push_back(TWorker::TJob{to, server});
  }
  // The lock is released before notifying, so the woken worker does not block on it at once.
  FWorker->Cv.notify_one();
  return true;
}
