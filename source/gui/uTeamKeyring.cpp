#include "uTeamKeyring.h"

#include "uFormTools.h"

#include <QCoreApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <qt6keychain/keychain.h>

namespace {
const QString SERVICE = QStringLiteral("DeskFleet team");
// No team is ever named so: a probe finds nothing, and so learns whether a keyring answers.
const QString PROBE_KEY = QStringLiteral("deskfleet-keyring-probe");
bool g_available = false;
bool g_known = false; // a request has told whether a keyring runs
} // namespace

bool TTeamKeyring::FEnabled = true;

bool TTeamKeyring::Available() { return FEnabled && g_available; }

QString TTeamKeyring::PlaceText() {
  return Available() ? QCoreApplication::translate("TTeamKeyring", "团队口令保存在系统钥匙环中，本机只需输入一次。")
                     : QCoreApplication::translate("TTeamKeyring", "没有运行的系统钥匙环：每次启动时询问团队口令。");
}

void TTeamKeyring::Read(const QString &team, QObject *context, TReadDone done) {
  if (!FEnabled) {
    QMetaObject::invokeMethod(context, [done] { done(false, false, QByteArray()); }, Qt::QueuedConnection);
    return;
  }
  auto *job = new QKeychain::ReadPasswordJob(SERVICE);
  job->setKey(team);
  job->setAutoDelete(true);
  QObject::connect(job, &QKeychain::Job::finished, context, [done](QKeychain::Job *j) {
    auto *read = static_cast<QKeychain::ReadPasswordJob *>(j);
    const QKeychain::Error err = read->error();
    // No entry means a keyring answered; the others mean none runs here.
    g_available = err == QKeychain::NoError || err == QKeychain::EntryNotFound;
    g_known = true;
    done(g_available, err == QKeychain::NoError, read->binaryData());
  });
  job->start();
}

void TTeamKeyring::Write(const QString &team, const QByteArray &passphrase) {
  if (!Available()) return;
  auto *job = new QKeychain::WritePasswordJob(SERVICE);
  job->setKey(team);
  job->setBinaryData(passphrase);
  job->setAutoDelete(true);
  // A keyring that answers reads but keeps nothing (no collection to keep it in)
  // is none for us: the settings then say the passphrase is asked at each start.
  QObject::connect(job, &QKeychain::Job::finished, [](QKeychain::Job *j) {
    if (j->error() != QKeychain::NoError) g_available = false;
  });
  job->start();
}

void TTeamKeyring::Probe(QObject *context, std::function<void()> done) {
  if (!FEnabled || g_known) {
    QMetaObject::invokeMethod(context, std::move(done), Qt::QueuedConnection);
    return;
  }
  Read(PROBE_KEY, context, [done = std::move(done)](bool, bool, const QByteArray &) { done(); });
}

void TTeamKeyring::ForgetAvailability() { g_available = g_known = false; }

void TTeamKeyring::Forget(const QString &team) {
  if (!Available()) return;
  auto *job = new QKeychain::DeletePasswordJob(SERVICE);
  job->setKey(team);
  job->setAutoDelete(true);
  job->start();
}

bool AskTeamPassphrase(QWidget *owner, bool again, QByteArray *passphrase) {
  QDialog dlg(owner);
  dlg.setObjectName(QStringLiteral("frmTeamPassphrase"));
  dlg.setWindowTitle(QCoreApplication::translate("TTeamKeyring", "团队口令"));
  auto *lbl = new QLabel(again ? QCoreApplication::translate("TTeamKeyring", "团队口令不正确，请重新输入：")
                               : QCoreApplication::translate("TTeamKeyring", "请输入团队口令（用于解开共享的密码）："),
                         &dlg);
  auto *edt = Named(new QLineEdit(&dlg), "edtPassphrase");
  edt->setEchoMode(QLineEdit::Password);
  QPushButton *ok = nullptr, *cancel = nullptr;
  auto *main = new QVBoxLayout(&dlg);
  main->addWidget(lbl);
  main->addWidget(edt);
  main->addLayout(MakeOkCancel(&dlg, ok, cancel));
  if (dlg.exec() != QDialog::Accepted) return false;
  *passphrase = edt->text().toUtf8();
  return true;
}
