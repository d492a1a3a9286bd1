// Sessions from outside the tree against a real RDP server on loopback: an .rdp
// file opened by the program, an rdp:// link handed over by a second start, and an
// .rdp file written by deskfleet-db export-rdp that FreeRDP's own client reads.
#include "dlgsupport.h"
#include "guisupport.h"
#include "rdptestserver.h"
#include "testsupport.h"
#include "uCertStore.h"
#include "uEncrypt.h"
#include "uInstance.h"
#include "uQJson.h"
#include "uRdpConst.h"
#include "uRdpControl.h"
#include "uSvrStore.h"
#include "ufrmClient.h"
#include "ufrmMain.h"

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QStringEncoder>
#include <QTabWidget>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Upper bound, in milliseconds, for each wait on the server, on a process or on the session count.
constexpr int WAIT_MS = 30000;

// Used as the default certificate hook. The server's fingerprint is already remembered, so any
// question fails the test and is refused.
TCertAnswer UnexpectedQuestion(const TCertQuestion &q) {
  ADD_FAILURE() << "unexpected certificate question for " << q.Host.toStdString() << ':' << q.Port;
  return TCertAnswer::Refuse;
}

class ExternalTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Live session count before the test, which TearDown waits to return to.
    FLiveBefore = TRdpSession::LiveCount();
    // Order matters: the certificate store's file is set, the server is started, and then its port
    // and fingerprint are remembered so that sessions connect without asking.
    TCertStore::SetDefaultFileName(Folder.File(CERT_STORE_FILE_NAME));
    TRdpControl::SetDefaultCertificateHook(UnexpectedQuestion);
    QString error;
    Server = std::make_unique<TRdpTestServer>();
    ASSERT_TRUE(Server->Start(&error)) << error.toStdString();
    TCertStore(TCertStore::DefaultFileName()).Remember(QStringLiteral("127.0.0.1"), Server->Port(), Server->CertFingerprint());
  }
  void TearDown() override {
    // Stops answering logins, destroys the window before the server and waits until every session
    // the test started has gone.
    FAnswer.stop();
    W.reset();
    Server.reset();
    EXPECT_TRUE(QTest::qWaitFor([&] { return TRdpSession::LiveCount() == FLiveBefore; }, WAIT_MS));
  }

  void Open() {
    W = std::make_unique<TfrmMain>(Folder.Path());
    // Ending the process becomes a no-op, so closing the window cannot stop the test run.
    W->FExitProcess = [](int) {};
    W->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(W.get()));
  }

  // Types the test server's password into every login prompt; the user and domain
  // come from the file or the link.
  void AnswerLogins() {
    // Polls every 20 ms. Each login prompt found has its user and domain recorded as user|domain,
    // is given the server's password, has saving left off and is accepted.
    FAnswer.setInterval(20);
    QObject::connect(&FAnswer, &QTimer::timeout, [this] {
      auto *dlg = qobject_cast<TfrmLogin *>(QApplication::activeModalWidget());
      if (!dlg) return;
      Prompts << dlg->edtUser->text() + QLatin1Char('|') + dlg->edtDomain->text();
      dlg->edtPwd->setText(QString::fromLatin1(TRdpTestServer::Password));
      dlg->chkSave->setChecked(false);
      dlg->btnOK->click();
    });
    FAnswer.start();
  }

  TfrmClient *LastClient() const {
    // Returns the newest entry of FOpenClients cast to TfrmClient, or null when nothing is open.
    return W->FOpenClients.isEmpty() ? nullptr : qobject_cast<TfrmClient *>(W->FOpenClients.last());
  }
  QStringList TabCaptions() const {
    QStringList captions;
    for (int i = 0; i < W->pgcntrl1->count(); ++i) captions << W->pgcntrl1->tabText(i);
    return captions;
  }
  static void WaitConnected(TfrmClient *c) {
    ASSERT_NE(c, nullptr);
    // Connected() reports 1 once the session is up.
    ASSERT_TRUE(QTest::qWaitFor([&] { return c->rdpClient->Connected() == 1; }, WAIT_MS));
  }

  TTestFolder Folder;
  std::unique_ptr<TRdpTestServer> Server;
  std::unique_ptr<TfrmMain> W;
  QTimer FAnswer;
  QStringList Prompts;
  int FLiveBefore = 0;
};

} // namespace

TEST_F(ExternalTest, RdpFileOpensASessionInATabAndSaveAddsItToTheList) {
  ASSERT_NO_FATAL_FAILURE(Open());
  QStringEncoder utf16(QStringEncoder::Utf16LE);
  // The file asks for full screen and gives the user as domain backslash user; it is written as
  // UTF-16LE with a leading byte order mark.
  const QString text = QStringLiteral("screen mode id:i:2\r\nfull address:s:127.0.0.1:%1\r\nusername:s:%2\\%3\r\n")
                           .arg(Server->Port())
                           .arg(QLatin1String(TRdpTestServer::Domain), QLatin1String(TRdpTestServer::User));
  Folder.Write(QStringLiteral("office.rdp"), QByteArray("\xFF\xFE", 2) + QByteArray(utf16.encode(text)));
  AnswerLogins();
  TBoxRecorder boxes;
  ASSERT_TRUE(W->OpenExternal(Folder.File(QStringLiteral("office.rdp"))));
  TfrmClient *c = LastClient();
  ASSERT_NO_FATAL_FAILURE(WaitConnected(c));
  // The tab is captioned with the file name without its extension.
  EXPECT_EQ(TabCaptions(), QStringList{QStringLiteral("office")});
  EXPECT_FALSE(c->isWindow()) << "in a tab, although the file asks for full screen";
  EXPECT_EQ(Prompts, QStringList{QStringLiteral("alice|TESTDOM")});
  EXPECT_TRUE(boxes.Shown.isEmpty()) << boxes.Shown.value(0).Text.toStdString();

  // The save action is looked up first as a child of the menu and then among the menu's actions.
  QAction *save = c->mnuSession->findChild<QAction *>(QStringLiteral("actSaveToList"));
  if (!save)
    for (QAction *a : c->mnuSession->actions())
      if (a->objectName() == QLatin1String("actSaveToList")) save = a;
  ASSERT_TRUE(save);
  EXPECT_EQ(save->text(), "保存到服务器列表");
  save->trigger();
  EXPECT_FALSE(save->isEnabled());
  // The saved server is the first record of the folder keyed KEY_IMPORT_FOLDER under
  // Connections.data. Its fields come from the file, and its key has a node in the tree.
  std::unique_ptr<TQJson> doc(ParseDoc(Folder.Read(DB_FILE_NAME)));
  const TQJson *folder = nullptr;
  for (const TQJson *rec : doc->ItemByPath(QStringLiteral("Connections.data"))->Children())
    if (rec->ValueByName(QStringLiteral("key"), QString()) == KEY_IMPORT_FOLDER) folder = rec;
  ASSERT_TRUE(folder);
  const TQJson &s = *folder->ItemByName(QStringLiteral("data"))->Items(0);
  EXPECT_EQ(s.ValueByName("server", ""), "127.0.0.1");
  EXPECT_EQ(s.IntByName("port", 0), Server->Port());
  EXPECT_EQ(s.ValueByName("user", ""), "alice");
  EXPECT_EQ(s.ValueByName("domain", ""), "TESTDOM");
  EXPECT_TRUE(W->FindNodeByKey(s.ValueByName("key", "")));
}

TEST_F(ExternalTest, SecondStartHandsTheLinkToTheRunningProgram) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // The test runs the instance listener on the data folder itself and forwards each argument it
  // receives to OpenExternal.
  TInstanceServer instance;
  QObject::connect(&instance, &TInstanceServer::Arrived, W.get(), [this](const QString &a) { W->OpenExternal(a); });
  ASSERT_TRUE(instance.Listen(Folder.Path()));
  AnswerLogins();
  TBoxRecorder boxes;

  QProcess second;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The second start uses the same data folder and runs without a display.
  env.insert(QStringLiteral("DESKFLEET_HOME"), Folder.Path());
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  second.setProcessEnvironment(env);
  // %5C is the URL escape for the backslash between domain and user.
  const QString link = QStringLiteral("rdp://%1%5C%2@127.0.0.1:%3")
                           .arg(QLatin1String(TRdpTestServer::Domain), QLatin1String(TRdpTestServer::User))
                           .arg(Server->Port());
  second.start(QStringLiteral(DESKFLEET_EXE), {link});
  // The running program answers from its event loop, which this wait turns.
  ASSERT_TRUE(QTest::qWaitFor([&] { return second.state() == QProcess::NotRunning; }, WAIT_MS));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();

  ASSERT_TRUE(QTest::qWaitFor([&] { return LastClient() != nullptr; }, WAIT_MS));
  ASSERT_NO_FATAL_FAILURE(WaitConnected(LastClient()));
  // A session opened from a link is captioned with its host.
  EXPECT_EQ(TabCaptions(), QStringList{QStringLiteral("127.0.0.1")});
  EXPECT_EQ(Prompts, QStringList{QStringLiteral("alice|TESTDOM")});
  EXPECT_TRUE(boxes.Shown.isEmpty()) << boxes.Shown.value(0).Text.toStdString();
}

TEST_F(ExternalTest, ExportedRdpFileConnectsWithFreeRdpsOwnClient) {
  TTestFolder db;
  // One server named shadow, given as CSV with a header row, is imported with the command-line
  // tool into a separate database folder.
  db.Write(QStringLiteral("list.csv"), QStringLiteral("title,address,port,user,domain\nshadow,127.0.0.1,%1,%2,%3\n")
                                           .arg(Server->Port())
                                           .arg(QLatin1String(TRdpTestServer::User), QLatin1String(TRdpTestServer::Domain))
                                           .toUtf8());
  auto tool = [&](const QStringList &args) {
    QProcess p;
    // --dir points the tool at the temporary database folder.
    p.start(QStringLiteral(DESKFLEET_DB_EXE), QStringList{QStringLiteral("--dir"), db.Path()} + args);
    EXPECT_TRUE(p.waitForFinished(WAIT_MS));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  };
  tool({QStringLiteral("import-from"), db.File(QStringLiteral("list.csv"))});
  const QString file = db.File(QStringLiteral("shadow.rdp"));
  tool({QStringLiteral("export-rdp"), QStringLiteral("shadow"), file});
  // Authentication alone: the address, port, user and domain come from the file,
  // the password from the command line, as the file carries none.
  auto xfreerdp = [&](const char *password) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The client uses the test server's display, and HOME is set to the temporary folder.
    env.insert(QStringLiteral("DISPLAY"), Server->Display());
    env.insert(QStringLiteral("HOME"), db.Path());
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("xfreerdp"), {file, QStringLiteral("/p:") + QLatin1String(password),
                                         QStringLiteral("/cert:ignore"), QStringLiteral("/auth-only")});
    EXPECT_TRUE(p.waitForFinished(WAIT_MS));
    return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()));
  };
  const auto ok = xfreerdp(TRdpTestServer::Password);
  EXPECT_EQ(ok.first, 0) << ok.second.toStdString();
  // A wrong password must fail, which shows that the server really checked the credentials taken
  // from the file.
  const auto refused = xfreerdp("wrong");
  EXPECT_NE(refused.first, 0) << "the server checked the file's user and domain";
}
