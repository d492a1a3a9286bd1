// The team passphrase in a real Secret Service: a private session bus and a
// gnome-keyring-daemon of the test's own, on a temporary home, so that nothing of
// the real user's keyring is read or written. The bus is named in the process's
// environment before the application exists, as Qt and GLib take the session bus
// address once per process. The team server is a real PostgreSQL server.
#include "dlgsupport.h"
#include "guisupport.h"
#include "pgtestserver.h"
#include "teamdialogs.h"
#include "testsupport.h"
#include "uApplication.h"
#include "uSvrStore.h"
#include "uTeamDb.h"
#include "uTeamKey.h"
#include "uTeamKeyring.h"
#include "uTeamSettings.h"
#include "ufrmMain.h"
#include "ufrmMainTeam.h"

#include <QDialog>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>

#include <deque>
#include <optional>

namespace {
const QByteArray PASSPHRASE = QByteArrayLiteral("团队 passphrase");
const int WAIT_MS = 20000;

const char *const LOCAL_DB = R"({
  "ID Cards": {"key": "{4803A91A-49D0-4D2B-B6E1-EB7ECC43CB4C}", "type": 5, "title": "用户", "data": []},
  "Connections": {"key": "{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}", "type": 4, "title": "服务器", "data": []},
  "PublicParam": {}
})";

bool WaitFor(const std::function<bool()> &pred, int ms = WAIT_MS) { return QTest::qWaitFor(pred, ms); }

// A private session bus (no service is activated on it) and a keyring daemon
// serving the Secret Service on it, both on a temporary home.
class TSecretService {
public:
  // Points this process at the private bus and home: before anything uses the session bus.
  TSecretService() {
    QDir(FDir.path()).mkdir(QStringLiteral("run"));
    QFile::setPermissions(Path("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QFile::encodeName(Path("bus")));
    qputenv("HOME", QFile::encodeName(FDir.path()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(Path("data")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(Path("config")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(Path("cache")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(Path("run")));
  }
  ~TSecretService() { Stop(); }

  QString Home() const { return FDir.path(); }
  QString Error() const { return FError; }

  // Starts both daemons once; false (with Error()) when the keyring does not come up.
  bool Start() {
    if (!FError.isEmpty()) return false;
    if (FStarted) return FKeyring.state() == QProcess::Running || Fail(QStringLiteral("gnome-keyring-daemon ended"));
    FStarted = true;
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
    if (daemon.isEmpty())
      return Fail(QStringLiteral("gnome-keyring-daemon is missing (package gnome-keyring, which scripts/install-deps.sh installs)"));
    QFile conf(Path("bus.conf"));
    if (!conf.open(QIODevice::WriteOnly)) return Fail(QStringLiteral("cannot write the bus configuration"));
    conf.write(QStringLiteral("<busconfig><type>session</type><listen>unix:path=%1</listen><auth>EXTERNAL</auth>"
                              "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                              "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>")
                   .arg(Path("bus"))
                   .toUtf8());
    conf.close();
    EndWithTest(FBus);
    FBus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + conf.fileName(), QStringLiteral("--nofork"),
                                               QStringLiteral("--print-address=1")});
    // The address is printed once the bus listens.
    if (!FBus.waitForStarted(10000) || !FBus.waitForReadyRead(10000))
      return Fail(QStringLiteral("the session bus did not start: ") + FBus.errorString() + QString::fromLocal8Bit(FBus.readAllStandardError()));
    EndWithTest(FKeyring);
    FKeyring.setProcessChannelMode(QProcess::MergedChannels);
    FKeyring.setStandardOutputFile(Path("keyring.log"));
    // --unlock reads the login keyring's password from stdin and makes that keyring when it is missing.
    FKeyring.start(daemon, {QStringLiteral("--foreground"), QStringLiteral("--components=secrets"), QStringLiteral("--unlock")});
    if (!FKeyring.waitForStarted(10000)) return Fail(QStringLiteral("gnome-keyring-daemon did not start: ") + FKeyring.errorString());
    FKeyring.write("keyring unlock password");
    FKeyring.closeWriteChannel();
    if (!WaitFor([this] { return FKeyring.state() != QProcess::Running || SecretsOnBus(); })) return Fail(QStringLiteral("timed out"));
    if (FKeyring.state() != QProcess::Running) return Fail(QStringLiteral("gnome-keyring-daemon ended"));
    return true;
  }

  void Stop() {
    for (QProcess *p : {&FKeyring, &FBus}) {
      if (p->state() == QProcess::NotRunning) continue;
      p->terminate();
      if (!p->waitForFinished(10000)) {
        p->kill();
        p->waitForFinished(5000);
      }
    }
  }

private:
  QString Path(const char *name) const { return FDir.filePath(QString::fromLatin1(name)); }

  bool Fail(const QString &why) {
    QFile log(Path("keyring.log"));
    FError = why;
    if (log.open(QIODevice::ReadOnly)) FError += QStringLiteral("\n") + QString::fromLocal8Bit(log.readAll().right(2000));
    Stop();
    return false;
  }

  static void EndWithTest(QProcess &p) {
    p.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
  }

  // Whether the keyring daemon holds the Secret Service's name on the bus.
  bool SecretsOnBus() {
    QProcess ask;
    ask.start(QStringLiteral("dbus-send"), {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                                            QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/"),
                                            QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
                                            QStringLiteral("string:org.freedesktop.secrets")});
    if (!ask.waitForFinished(5000)) {
      ask.kill();
      ask.waitForFinished(1000);
      return false;
    }
    if (ask.readAllStandardOutput().contains("boolean true")) return true;
    QTest::qWait(50);
    return false;
  }

  QTemporaryDir FDir;
  QProcess FBus, FKeyring;
  bool FStarted = false;
  QString FError;
};

TSecretService *g_secrets = nullptr;
std::unique_ptr<TPgTestServer> g_server;

TPgTestServer &Server() {
  if (!g_server) g_server = std::make_unique<TPgTestServer>();
  if (!g_server->Running()) {
    EXPECT_TRUE(g_server->Start()) << g_server->Error().toStdString();
  }
  return *g_server;
}

QString NewTeam() {
  TPgTestServer &s = Server();
  const QString conn = s.ConnStr(s.CreateDatabase());
  TTeamDb team;
  team.Connect(conn, false);
  team.Init(TTeamKey::NewMeta(PASSPHRASE, 1, 8192));
  return conn;
}

// The keyring's answer for a team, waited for.
struct TKeyringEntry {
  bool Available = false, Found = false;
  QByteArray Passphrase;
};
TKeyringEntry ReadKeyring(const QString &team) {
  QObject context;
  std::optional<TKeyringEntry> answer;
  TTeamKeyring::Read(team, &context, [&](bool available, bool found, const QByteArray &passphrase) {
    answer = TKeyringEntry{available, found, passphrase};
  });
  EXPECT_TRUE(WaitFor([&] { return answer.has_value(); })) << "the keyring did not answer";
  return answer.value_or(TKeyringEntry());
}

// How the passphrase dialog is answered (nullopt: cancelled; the right passphrase
// once these are used up) and how often it came.
struct TPassphraseAnswers {
  std::deque<std::optional<QByteArray>> Next;
  int Asked = 0;
  QStringList Shown; // the dialog's texts each time
};
TPassphraseAnswers &PassphraseAnswers() {
  static TPassphraseAnswers answers;
  return answers;
}

void AnswerPassphrases() {
  AnswerTeamPassphrases([](const QString &shown) -> std::optional<QByteArray> {
    TPassphraseAnswers &a = PassphraseAnswers();
    ++a.Asked;
    a.Shown << shown;
    if (a.Next.empty()) return PASSPHRASE;
    const std::optional<QByteArray> answer = a.Next.front();
    a.Next.pop_front();
    return answer;
  });
}

// The program started on a data folder (its team set there).
std::unique_ptr<TfrmMain> StartWindow(const TTestFolder &folder) {
  auto w = std::make_unique<TfrmMain>(folder.Path());
  w->FExitProcess = [](int) {};
  w->FStartPages = false;
  w->Team()->Sync().Client().SetRetryInterval(100);
  return w;
}

TTestFolder &NewFolder(std::unique_ptr<TTestFolder> &holder, const QString &conn) {
  holder = std::make_unique<TTestFolder>();
  holder->Write(DB_FILE_NAME, QByteArray("\xEF\xBB\xBF") + LOCAL_DB);
  SetTeamConnection(holder->Path(), conn);
  return *holder;
}

bool Unlocked(TfrmMain &w) {
  return WaitFor([&] { return w.Team()->Sync().State() == TTeamState::Online && w.Team()->KeyUnlocked(); });
}

// The files under a folder whose bytes hold any of these.
QStringList FilesHolding(const QString &folder, const QList<QByteArray> &needles) {
  QStringList found;
  QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    QFile f(it.next());
    if (!f.open(QIODevice::ReadOnly)) continue;
    const QByteArray bytes = f.readAll();
    for (const QByteArray &n : needles)
      if (bytes.contains(n)) found << f.fileName();
  }
  return found;
}

class KeyringTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(g_secrets->Start()) << g_secrets->Error().toStdString();
    TTeamKeyring::FEnabled = true;
    PassphraseAnswers() = {};
    AnswerPassphrases();
  }
};
} // namespace

// Without a Secret Service (here no session bus at all, in a child process of
// its own, as the bus is taken once per process): one prompt, which stays
// until it is answered, and the settings say the passphrase is asked at each
// start.
const char ABSENT_TEAM_ENV[] = "DESKFLEET_KEYRING_ABSENT_TEAM";

TEST(KeyringAbsent, OnePassphrasePromptStaysUntilAnswered) {
  const QByteArray team = qgetenv(ABSENT_TEAM_ENV);
  if (team.isEmpty()) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(ABSENT_TEAM_ENV), NewTeam());
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=KeyringAbsent.*")});
    ASSERT_TRUE(child.waitForFinished(120000));
    EXPECT_EQ(child.exitCode(), 0) << child.readAll().toStdString();
    return;
  }
  TTeamKeyring::FEnabled = true;
  TTeamKeyring::ForgetAvailability();
  TTestFolder folder;
  folder.Write(DB_FILE_NAME, QByteArray("\xEF\xBB\xBF") + LOCAL_DB);
  SetTeamConnection(folder.Path(), QString::fromUtf8(team));
  // The prompt is modal: it is watched, and after a while answered, from a timer.
  int appearances = 0, vanished = 0;
  QWidget *shown = nullptr;
  bool answered = false;
  QElapsedTimer since;
  QTimer watch;
  watch.setInterval(5);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    QWidget *w = QApplication::activeModalWidget();
    if (!w || w->objectName() != QLatin1String("frmTeamPassphrase")) {
      if (shown && !answered) ++vanished;
      shown = nullptr;
      return;
    }
    if (w != shown) {
      ++appearances;
      shown = w;
      if (!since.isValid()) since.start();
    }
    // Long enough for the prompt to have come and gone several times.
    if (since.elapsed() >= 8000 && !answered) {
      answered = true;
      w->findChild<QLineEdit *>(QStringLiteral("edtPassphrase"))->setText(QString::fromUtf8(PASSPHRASE));
      static_cast<QDialog *>(w)->accept();
    }
  });
  watch.start();
  std::unique_ptr<TfrmMain> w = StartWindow(folder);
  ASSERT_TRUE(WaitFor([&] { return answered; }, 60000));
  EXPECT_TRUE(Unlocked(*w));
  EXPECT_EQ(appearances, 1);
  EXPECT_EQ(vanished, 0);
  EXPECT_FALSE(TTeamKeyring::Available());
  EXPECT_EQ(TTeamKeyring::PlaceText(), QStringLiteral("没有运行的系统钥匙环：每次启动时询问团队口令。"));
}

TEST_F(KeyringTest, EachTeamsPassphraseIsWrittenReadAndForgotten) {
  const QString teams[] = {QStringLiteral("host=127.0.0.1 port=5432 dbname=first"),
                           QStringLiteral("postgresql://db.example.org/second")};
  const QByteArray passphrases[] = {PASSPHRASE, QByteArray("other\0team \xff", 12)};
  const TKeyringEntry none = ReadKeyring(teams[0]);
  EXPECT_TRUE(none.Available);
  EXPECT_FALSE(none.Found);
  EXPECT_TRUE(TTeamKeyring::Available());
  EXPECT_TRUE(TTeamKeyring::PlaceText().contains(QStringLiteral("保存在系统钥匙环中"))) << TTeamKeyring::PlaceText().toStdString();
  for (int i = 0; i < 2; ++i) TTeamKeyring::Write(teams[i], passphrases[i]);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const TKeyringEntry e = ReadKeyring(teams[i]);
    EXPECT_TRUE(e.Available);
    EXPECT_TRUE(e.Found);
    EXPECT_EQ(e.Passphrase, passphrases[i]);
  }
  // Forgetting one team leaves the other's.
  TTeamKeyring::Forget(teams[0]);
  EXPECT_FALSE(ReadKeyring(teams[0]).Found);
  const TKeyringEntry other = ReadKeyring(teams[1]);
  EXPECT_TRUE(other.Found);
  EXPECT_EQ(other.Passphrase, passphrases[1]);
  TTeamKeyring::Forget(teams[1]);
  EXPECT_FALSE(ReadKeyring(teams[1]).Found);
}

// The first start asks, the next one on the same folder finds the passphrase in
// the keyring, and the passphrase is nowhere in the clear on disk.
TEST_F(KeyringTest, ThePassphraseIsAskedOncePerUserAndMachine) {
  const QString conn = NewTeam();
  std::unique_ptr<TTestFolder> holder;
  TTestFolder &folder = NewFolder(holder, conn);
  {
    std::unique_ptr<TfrmMain> w = StartWindow(folder);
    ASSERT_TRUE(Unlocked(*w));
    EXPECT_EQ(PassphraseAnswers().Asked, 1);
  }
  const TKeyringEntry kept = ReadKeyring(conn);
  EXPECT_TRUE(kept.Found);
  EXPECT_EQ(kept.Passphrase, PASSPHRASE);
  {
    std::unique_ptr<TfrmMain> w = StartWindow(folder);
    ASSERT_TRUE(Unlocked(*w));
    EXPECT_EQ(PassphraseAnswers().Asked, 1);
  }
  // The keyring's own file is on the temporary home, enciphered: neither the
  // passphrase nor the form the keyring library hands over (base64) is in any file.
  QDir keyrings(g_secrets->Home() + QStringLiteral("/data/keyrings"));
  EXPECT_FALSE(keyrings.entryList(QDir::Files).isEmpty());
  const QList<QByteArray> clear{PASSPHRASE, PASSPHRASE.toBase64()};
  EXPECT_EQ(FilesHolding(g_secrets->Home(), clear), QStringList());
  EXPECT_EQ(FilesHolding(folder.Path(), clear), QStringList());
}

// A passphrase in the keyring that no longer opens the team key is forgotten and
// the dialog asked; what the user then types is kept instead.
TEST_F(KeyringTest, AWrongPassphraseInTheKeyringIsForgottenAndAsked) {
  struct TCase {
    const char *Name;
    std::optional<QByteArray> Answer;
  };
  const TCase cases[] = {{"answered", PASSPHRASE}, {"cancelled", std::nullopt}};
  for (const TCase &tc : cases) {
    SCOPED_TRACE(tc.Name);
    const QString conn = NewTeam();
    // Written only to a keyring that answered, as the window does after its first read.
    ASSERT_FALSE(ReadKeyring(conn).Found);
    TTeamKeyring::Write(conn, QByteArrayLiteral("not the passphrase"));
    ASSERT_TRUE(ReadKeyring(conn).Found);
    PassphraseAnswers() = {{tc.Answer}, 0, {}};
    std::unique_ptr<TTestFolder> holder;
    std::unique_ptr<TfrmMain> w = StartWindow(NewFolder(holder, conn));
    if (tc.Answer) {
      ASSERT_TRUE(Unlocked(*w));
    } else {
      ASSERT_TRUE(WaitFor([] { return PassphraseAnswers().Asked > 0; }));
      EXPECT_FALSE(w->Team()->KeyUnlocked());
    }
    EXPECT_EQ(PassphraseAnswers().Asked, 1);
    // The keyring's passphrase was wrong, and the dialog says so.
    EXPECT_TRUE(PassphraseAnswers().Shown.value(0).contains(QStringLiteral("团队口令不正确")))
        << PassphraseAnswers().Shown.value(0).toStdString();
    const TKeyringEntry e = ReadKeyring(conn);
    EXPECT_EQ(e.Found, tc.Answer.has_value());
    EXPECT_EQ(e.Passphrase, tc.Answer.value_or(QByteArray()));
  }
}

// Before any team has asked the keyring, the settings dialog finds out whether
// one runs and says so, instead of saying none does.
TEST_F(KeyringTest, TheSettingsDialogSaysAKeyringRunsBeforeAnyTeamAsked) {
  TTestFolder folder;
  folder.Write(DB_FILE_NAME, QByteArray("\xEF\xBB\xBF") + LOCAL_DB);
  TfrmMain w(folder.Path());
  w.FExitProcess = [](int) {};
  w.FStartPages = false;
  ASSERT_TRUE(WaitFor([&] { return !w.Loading(); }));
  TTeamKeyring::ForgetAvailability();
  QString shown;
  WhenModal([&](QWidget *dlg) {
    auto *line = dlg->findChild<QLabel *>(QStringLiteral("lblTeamKey"));
    EXPECT_TRUE(WaitFor([&] { return line->text().contains(QStringLiteral("保存在系统钥匙环中")); }));
    shown = line->text();
    static_cast<QDialog *>(dlg)->reject();
  });
  w.actSettingExecute();
  EXPECT_EQ(shown, QStringLiteral("团队口令保存在系统钥匙环中，本机只需输入一次。"));
}

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  TSecretService secrets;
  g_secrets = &secrets;
  TApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  InstallUnexpectedBoxHook();
  const int rc = RUN_ALL_TESTS();
  g_server.reset();
  secrets.Stop();
  return rc;
}
