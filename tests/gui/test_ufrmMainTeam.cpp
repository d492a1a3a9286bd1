// Two program windows, each with a data folder of its own, on one team served by
// a real PostgreSQL server the test starts: what one does reaches the other's
// tree without any action, conflicts are chosen in a dialog, a stopped server
// leaves edits in the journal, and a read-only role is refused.
#include "dlgsupport.h"
#include "guisupport.h"
#include "pgtestserver.h"
#include "teamdialogs.h"
#include "uEncrypt.h"
#include "uRdpConst.h"
#include "uTeamDb.h"
#include "uTeamKey.h"
#include "uTeamKeyring.h"
#include "uTeamSettings.h"
#include "uTreeRules.h"
#include "ufrmMain.h"
#include "ufrmMainTeam.h"
#include "ufrmPing.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>

namespace {
const QByteArray PASSPHRASE = QByteArrayLiteral("团队 passphrase");

const char *const LOCAL_DB = R"({
  "ID Cards": {"key": "{4803A91A-49D0-4D2B-B6E1-EB7ECC43CB4C}", "type": 5, "title": "用户", "data": []},
  "Connections": {"key": "{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}", "type": 4, "title": "服务器", "data": [
    {"key": "F1", "type": 3, "title": "机房", "data": [
      {"type": 2, "key": "S1", "title": "web01", "server": "127.0.0.1", "password": ""}]}]},
  "PublicParam": {}
})";

bool WaitFor(const std::function<bool()> &pred, int ms = 20000) { return QTest::qWaitFor(pred, ms); }

std::unique_ptr<TPgTestServer> g_server;
// The server stops, and its cluster goes, while the application still runs.
class TServerEnd : public ::testing::Environment {
  void TearDown() override { g_server.reset(); }
};
[[maybe_unused]] const ::testing::Environment *const g_serverEnd = ::testing::AddGlobalTestEnvironment(new TServerEnd);

TPgTestServer &Server() {
  if (!g_server) g_server = std::make_unique<TPgTestServer>();
  if (!g_server->Running()) EXPECT_TRUE(g_server->Start()) << g_server->Error().toStdString();
  return *g_server;
}

QString NewTeam(TPgTestServer &s, QString *dbname = nullptr) {
  const QString db = s.CreateDatabase();
  if (dbname) *dbname = db;
  TTeamDb team;
  team.Connect(s.ConnStr(db), false);
  team.Init(TTeamKey::NewMeta(PASSPHRASE, 1, 8192));
  return s.ConnStr(db);
}

// What the team passphrase dialog is answered (the right passphrase once these
// are used up) and the texts it was shown with.
struct TPassphraseAnswers {
  std::deque<QByteArray> Next;
  QStringList Asked;
};
TPassphraseAnswers &PassphraseAnswers() {
  static TPassphraseAnswers answers;
  return answers;
}

void AnswerPassphrases() {
  AnswerTeamPassphrases([](const QString &shown) -> std::optional<QByteArray> {
    TPassphraseAnswers &a = PassphraseAnswers();
    a.Asked << shown;
    if (a.Next.empty()) return PASSPHRASE;
    const QByteArray answer = a.Next.front();
    a.Next.pop_front();
    return answer;
  });
}

// One program: its folder (with the local database) and its window.
struct TInstance {
  // before: what else the folder holds when the program starts.
  TInstance(const QString &conn, const char *db = LOCAL_DB, const std::function<void(const TTestFolder &)> &before = {}) {
    Folder.Write(DB_FILE_NAME, QByteArray("\xEF\xBB\xBF") + db);
    SetTeamConnection(Folder.Path(), conn);
    if (before) before(Folder);
    W = std::make_unique<TfrmMain>(Folder.Path());
    W->FExitProcess = [](int) {};
    W->FStartPages = false;
    W->Team()->Sync().Client().SetRetryInterval(100);
  }
  ~TInstance() { W.reset(); }
  bool Online() {
    return WaitFor([this] { return W->Team()->Sync().State() == TTeamState::Online && W->Team()->KeyUnlocked(); });
  }
  QTreeWidgetItem *TeamRoot() const { return W->Team()->RootNode(); }
  // The shared node whose title is that, or null.
  QTreeWidgetItem *Shared(const QString &title) const {
    std::function<QTreeWidgetItem *(QTreeWidgetItem *)> find = [&](QTreeWidgetItem *n) -> QTreeWidgetItem * {
      if (const TQJson *item = TfrmMain::NodeItem(n); item && item->ValueByName(QStringLiteral("title"), QString()) == title)
        return n;
      for (int i = 0; i < n->childCount(); ++i)
        if (QTreeWidgetItem *f = find(n->child(i))) return f;
      return nullptr;
    };
    for (int i = 0; TeamRoot() && i < TeamRoot()->childCount(); ++i)
      if (QTreeWidgetItem *f = find(TeamRoot()->child(i))) return f;
    return nullptr;
  }
  // How many shared nodes are titled that.
  int SharedCount(const QString &title) const {
    int n = 0;
    std::function<void(QTreeWidgetItem *)> count = [&](QTreeWidgetItem *node) {
      if (const TQJson *item = TfrmMain::NodeItem(node); item && item->ValueByName(QStringLiteral("title"), QString()) == title) ++n;
      for (int i = 0; i < node->childCount(); ++i) count(node->child(i));
    };
    if (TeamRoot()) count(TeamRoot());
    return n;
  }
  QString ParentTitle(const QString &title) const {
    QTreeWidgetItem *n = Shared(title);
    return n ? TfrmMain::NodeItem(n->parent())->ValueByName(QStringLiteral("title"), QString()) : QStringLiteral("<none>");
  }
  void Select(QTreeWidgetItem *n) {
    W->tvSvr->clearSelection();
    W->tvSvr->setCurrentItem(n);
    n->setSelected(true);
  }
  // A local record shared by dropping it onto the team's root, both questions
  // (share it, and its password) answered yes; how many were asked, -1 when the drop failed.
  int Share(const char *key) {
    TBoxRecorder boxes({QMessageBox::Yes, QMessageBox::Yes});
    if (!Drag(W->FindNodeByKey(QLatin1String(key)), TeamRoot())) return -1;
    // Questions of the program's own: Chinese, with Chinese buttons.
    for (const TMsgRecord &box : boxes.Shown) {
      EXPECT_EQ(box.Operation, TMsgRecord::AskYesNo) << box.Text.toStdString();
      EXPECT_EQ(box.Caption, QStringLiteral("确认"));
    }
    return int(boxes.Shown.size());
  }
  bool Drag(QTreeWidgetItem *n, QTreeWidgetItem *target) {
    Select(n);
    W->tvSvrStartDrag();
    const QPoint pos = W->tvSvr->visualItemRect(target).center();
    return DropNodesOnTree(W->tvSvr, pos, pos);
  }
  // The edit command on a shared server, the title typed into its dialog.
  void EditTitle(const QString &title, const QString &to) {
    Select(Shared(title));
    WhenModal([to](QWidget *dlg) {
      dlg->findChild<QLineEdit *>(QStringLiteral("edtTitle"))->setText(to);
      static_cast<QDialog *>(dlg)->accept();
    });
    W->actEditConnectExecute();
  }

  TTestFolder Folder;
  std::unique_ptr<TfrmMain> W;
};

class TeamTest : public ::testing::Test {
protected:
  void SetUp() override {
    TTeamKeyring::FEnabled = false;
    PassphraseAnswers() = {};
    AnswerPassphrases();
  }
};
} // namespace

TEST_F(TeamTest, WhatOneWindowDoesAppearsInTheOthersTree) {
  const QString conn = NewTeam(Server());
  TInstance a(conn), b(conn);
  ASSERT_TRUE(a.Online());
  ASSERT_TRUE(b.Online());
  // Shared with its password: a copy, after two questions; the local folder stays.
  ASSERT_EQ(a.Share("F1"), 2);
  EXPECT_NE(a.W->FindNodeByKey(QStringLiteral("F1")), nullptr);
  struct TStep {
    const char *Name;
    std::function<void()> Act;
    std::function<bool()> Shown;
  };
  const TStep steps[] = {
      {"add", [] {}, [&] { return b.ParentTitle(QStringLiteral("web01")) == QStringLiteral("机房"); }},
      {"edit", [&] { a.EditTitle(QStringLiteral("web01"), QStringLiteral("web01-新")); },
       [&] { return b.Shared(QStringLiteral("web01-新")) != nullptr; }},
      {"move", [&] { ASSERT_TRUE(a.Drag(a.Shared(QStringLiteral("web01-新")), a.TeamRoot())); },
       [&] { return b.ParentTitle(QStringLiteral("web01-新")).startsWith(QStringLiteral("团队")); }},
      {"delete",
       [&] {
         TBoxRecorder boxes({QMessageBox::Yes});
         a.Select(a.Shared(QStringLiteral("web01-新")));
         a.W->actDelConnectExecute();
       },
       [&] { return b.Shared(QStringLiteral("web01-新")) == nullptr; }},
      {"new ID card",
       [&] {
         a.Select(a.TeamRoot());
         WhenModal([](QWidget *dlg) {
           dlg->findChild<QLineEdit *>(QStringLiteral("edtName"))->setText(QStringLiteral("运维卡"));
           dlg->findChild<QLineEdit *>(QStringLiteral("edtUser"))->setText(QStringLiteral("ops"));
           dlg->findChild<QLineEdit *>(QStringLiteral("edtPassword"))->setText(QStringLiteral("pw-card"));
           static_cast<QDialog *>(dlg)->accept();
         });
         a.W->actNewIDCardExecute();
         EXPECT_FALSE(a.Folder.Read(DB_FILE_NAME).contains("运维卡"));
       },
       [&] {
         const QTreeWidgetItem *n = b.Shared(QStringLiteral("运维卡"));
         return n && RecordType(*TfrmMain::NodeItem(n)) == rtIDCard &&
                DecryptPwd(TfrmMain::NodeItem(n)->ValueByName(QStringLiteral("password"), QString())) == QStringLiteral("pw-card");
       }},
  };
  for (const TStep &s : steps) {
    SCOPED_TRACE(s.Name);
    s.Act();
    EXPECT_TRUE(WaitFor(s.Shown));
    // Counts follow in place: the folder's caption says what it holds now.
    EXPECT_EQ(b.Shared(QStringLiteral("机房"))->text(0), CountCaption(*TfrmMain::NodeItem(b.Shared(QStringLiteral("机房")))));
  }
  // The local database never holds a shared item.
  EXPECT_FALSE(a.Folder.Read(DB_FILE_NAME).contains("web01-新"));
  // What a window made shows there once.
  EXPECT_EQ(a.SharedCount(QStringLiteral("运维卡")), 1);
  EXPECT_EQ(a.SharedCount(QStringLiteral("机房")), 1);
}

// A start shows the cached items while the cache is still being read, each under
// its folder and in the team's order, even where the cache lists an item before
// its folder; no server is needed for it.
TEST_F(TeamTest, AStartFromTheCacheShowsEachItemUnderItsFolderInTheTeamsOrder) {
  TTestFolder folder;
  folder.Write(DB_FILE_NAME, QByteArray("\xEF\xBB\xBF") + LOCAL_DB);
  // Nobody answers at a socket folder that does not exist.
  SetTeamConnection(folder.Path(), QStringLiteral("host=/nonexistent-deskfleet dbname=none connect_timeout=1"));
  TTeamDoc::TCacheImage image;
  auto row = [&](const QString &key, const QString &parent, int kind, double position, const QString &title) {
    TTeamRow r;
    r.Key = key;
    r.Parent = parent;
    r.Kind = kind;
    r.Position = position;
    r.Members = QStringLiteral(R"({"title":"%1"})").arg(title).toUtf8();
    r.Version = r.DataVersion = r.PlaceVersion = int64_t(image.Rows.size()) + 1;
    image.Rows.push_back(r);
  };
  // More servers than the window takes at once, listed in reverse, before their folder.
  const int N = 700;
  for (int i = N - 1; i >= 0; --i) row(QStringLiteral("S%1").arg(i), QStringLiteral("F"), rtServer, i, QStringLiteral("s%1").arg(i));
  row(QStringLiteral("T"), QString(), rtServer, 2, QStringLiteral("top"));
  row(QStringLiteral("F"), QString(), rtFolder, 1, QStringLiteral("机房"));
  image.LastVersion = int64_t(image.Rows.size());
  folder.Write(TEAM_CACHE_FILE_NAME, TTeamDoc::EncodeCache(image));

  TfrmMain w(folder.Path());
  w.FExitProcess = [](int) {};
  w.FStartPages = false;
  ASSERT_TRUE(WaitFor([&] { return w.Team() && !w.Team()->Sync().Loading(); }));
  QTreeWidgetItem *root = w.Team()->RootNode();
  ASSERT_EQ(root->childCount(), 2);
  QTreeWidgetItem *f = root->child(0);
  EXPECT_EQ(TfrmMain::NodeItem(f)->ValueByName(QStringLiteral("title"), QString()), QStringLiteral("机房"));
  EXPECT_EQ(TfrmMain::NodeItem(root->child(1))->ValueByName(QStringLiteral("title"), QString()), QStringLiteral("top"));
  ASSERT_EQ(f->childCount(), N);
  const TQJson *data = TfrmMain::NodeItem(f)->ItemByName(QStringLiteral("data"));
  ASSERT_EQ(data->Count(), N);
  for (int i = 0; i < N; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(TfrmMain::NodeItem(f->child(i))->ValueByName(QStringLiteral("title"), QString()), QStringLiteral("s%1").arg(i));
    EXPECT_EQ(TfrmMain::NodeItem(f->child(i)), data->Items(i));
    if (HasFailure()) break;
  }
  EXPECT_EQ(f->text(0), CountCaption(*TfrmMain::NodeItem(f)));
}

TEST_F(TeamTest, ACommandsSaveSendsWhatItChangedAndLeavesNothingMarked) {
  const char *const db = R"({
  "ID Cards": {"key": "{4803A91A-49D0-4D2B-B6E1-EB7ECC43CB4C}", "type": 5, "title": "用户", "data": []},
  "Connections": {"key": "{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}", "type": 4, "title": "服务器", "data": [
    {"key": "F1", "type": 3, "title": "机房", "data": [
      {"type": 2, "key": "S1", "title": "web01", "server": "127.0.0.1", "password": ""},
      {"type": 2, "key": "S2", "title": "web02", "server": "127.0.0.2", "password": ""}]},
    {"type": 2, "key": "S3", "title": "local01", "server": "127.0.0.3", "password": ""}]},
  "PublicParam": {}
})";
  const QString conn = NewTeam(Server());
  TInstance a(conn, db), b(conn, db);
  ASSERT_TRUE(a.Online());
  ASSERT_TRUE(b.Online());
  ASSERT_GE(a.Share("F1"), 0);
  ASSERT_TRUE(WaitFor([&] { return b.Shared(QStringLiteral("web02")) && a.W->Team()->Sync().Pending() == 0; }));
  QStringList pushed;
  QObject::connect(&a.W->Team()->Sync().Client(), &TTeamClient::Pushed, a.W.get(),
                   [&](const std::vector<TTeamChange> &changes, const std::vector<TTeamResult> &) {
                     for (const TTeamChange &c : changes) pushed << c.Key;
                   });
  // The local server S3's edit dialog, its title typed.
  auto editLocal = [&](const QString &to) {
    a.Select(a.W->FindNodeByKey(QStringLiteral("S3")));
    WhenModal([to](QWidget *dlg) {
      dlg->findChild<QLineEdit *>(QStringLiteral("edtTitle"))->setText(to);
      static_cast<QDialog *>(dlg)->accept();
    });
    a.W->actEditConnectExecute();
  };
  auto keyOf = [&](const QString &title) {
    return TfrmMain::NodeItem(a.Shared(title))->ValueByName(QStringLiteral("key"), QString());
  };
  struct TStep {
    const char *Name;
    std::function<void()> Command;
    QString Sent; // the one record that goes up, if any
    std::function<bool()> Shown;
  };
  const TStep steps[] = {
      {"a server's dialog", [&] { a.EditTitle(QStringLiteral("web01"), QStringLiteral("web01-改")); }, keyOf("web01"),
       [&] { return b.Shared(QStringLiteral("web01-改")) != nullptr; }},
      {"its folder's dialog, the folder cleared by the save before",
       [&] {
         a.Select(a.Shared(QStringLiteral("机房")));
         WhenModal([](QWidget *dlg) {
           dlg->findChild<QLineEdit *>(QStringLiteral("edtName"))->setText(QStringLiteral("机房-改"));
           static_cast<QDialog *>(dlg)->accept();
         });
         a.W->actEditFolderExecute();
       },
       keyOf("机房"), [&] { return b.Shared(QStringLiteral("机房-改")) != nullptr; }},
      {"a change whose save comes after the other window renamed its folder",
       [&] {
         TfrmMain::NodeItem(a.Shared(QStringLiteral("web02")))->ForcePath(QStringLiteral("title"))->SetAsString(QStringLiteral("web02-改"));
         b.Select(b.Shared(QStringLiteral("机房-改")));
         WhenModal([](QWidget *dlg) {
           dlg->findChild<QLineEdit *>(QStringLiteral("edtName"))->setText(QStringLiteral("机房-三"));
           static_cast<QDialog *>(dlg)->accept();
         });
         b.W->actEditFolderExecute();
         ASSERT_TRUE(WaitFor([&] { return a.Shared(QStringLiteral("机房-三")) != nullptr; }));
         a.W->SaveData(a.W->FQJson(), false);
       },
       keyOf("web02"), [&] { return b.Shared(QStringLiteral("web02-改")) != nullptr; }},
      {"a local server", [&] { editLocal(QStringLiteral("local01-改")); }, QString(),
       [&] { return a.Folder.Read(DB_FILE_NAME).contains("local01-改"); }},
      // The monitor reads its rows by adding the members it shows, as null, to each server.
      {"the monitor on the shared folder, then a local command", [&] {
         TfrmPing::FFirstCycleDelay = std::chrono::hours(1); // no probe cycle: only its rows matter
         a.Select(a.Shared(QStringLiteral("机房-三")));
         a.W->actPingExecute();
         for (QWidget *w : QApplication::topLevelWidgets())
           if (qobject_cast<TfrmPing *>(w)) w->close();
         editLocal(QStringLiteral("local01-再"));
       }, QString(), [&] { return a.Folder.Read(DB_FILE_NAME).contains("local01-再"); }},
  };
  for (const TStep &s : steps) {
    SCOPED_TRACE(s.Name);
    pushed.clear();
    s.Command();
    // The save handled every mark: the next one looks at nothing it has seen.
    EXPECT_FALSE(a.W->Team()->Root()->Touched());
    EXPECT_TRUE(WaitFor(s.Shown));
    EXPECT_TRUE(WaitFor([&] { return a.W->Team()->Sync().Pending() == 0; }));
    EXPECT_EQ(pushed, s.Sent.isEmpty() ? QStringList() : QStringList{s.Sent});
  }
}

TEST_F(TeamTest, TheSameServerEditedInBothIsChosenInTheConflictDialog) {
  for (const bool keepMine : {true, false}) {
    SCOPED_TRACE(keepMine ? "mine" : "theirs");
    const QString conn = NewTeam(Server());
    TInstance a(conn), b(conn);
    ASSERT_TRUE(a.Online());
    ASSERT_TRUE(b.Online());
    ASSERT_GE(a.Share("S1"), 0);
    ASSERT_TRUE(WaitFor([&] { return b.Shared(QStringLiteral("web01")) && a.W->Team()->Sync().Pending() == 0; }));
    // The conflict dialog, answered once it comes.
    QList<QStringList> shownRows;
    QTimer answer;
    answer.setInterval(10);
    QObject::connect(&answer, &QTimer::timeout, [&] {
      QWidget *dlg = QApplication::activeModalWidget();
      if (!dlg || dlg->objectName() != QLatin1String("frmConflict")) return;
      answer.stop();
      auto *tbl = dlg->findChild<QTableWidget *>(QStringLiteral("tblMembers"));
      for (int r = 0; r < tbl->rowCount(); ++r)
        shownRows << QStringList{tbl->item(r, 0)->text(), tbl->item(r, 1)->text(), tbl->item(r, 2)->text()};
      dlg->findChild<QPushButton *>(keepMine ? "btnMine" : "btnTheirs")->click();
    });
    answer.start();
    // b edits while a's edit of the same version arrives: b is warned, and its OK
    // meets a's change.
    TBoxRecorder boxes({}, QMessageBox::Ok);
    b.Select(b.Shared(QStringLiteral("web01")));
    WhenModal([&](QWidget *dlg) {
      TfrmMain::NodeItem(a.Shared(QStringLiteral("web01")))->ForcePath(QStringLiteral("title"))->SetAsString(QStringLiteral("from a"));
      a.W->Team()->Commit();
      EXPECT_TRUE(WaitFor([&] { return !boxes.Shown.isEmpty(); }));
      dlg->findChild<QLineEdit *>(QStringLiteral("edtTitle"))->setText(QStringLiteral("from b"));
      static_cast<QDialog *>(dlg)->accept();
    });
    b.W->actEditConnectExecute();
    ASSERT_TRUE(WaitFor([&] { return !shownRows.isEmpty(); }));
    // Theirs and mine, member by member; the password only as its state.
    EXPECT_TRUE(shownRows.contains(QStringList{"title", "from a", "from b"})) << shownRows.size();
    const QString expected = keepMine ? QStringLiteral("from b") : QStringLiteral("from a");
    EXPECT_TRUE(WaitFor([&] { return a.Shared(expected) && b.Shared(expected); }));
  }
}

TEST_F(TeamTest, EditsWhileTheServerIsStoppedWaitAndTheRootSaysHowManyWentUp) {
  TPgTestServer server;
  ASSERT_TRUE(server.Start()) << server.Error().toStdString();
  const QString conn = NewTeam(server);
  TInstance a(conn), b(conn);
  ASSERT_TRUE(a.Online());
  ASSERT_TRUE(b.Online());
  ASSERT_GE(a.Share("F1"), 0);
  ASSERT_TRUE(WaitFor([&] { return b.Shared(QStringLiteral("web01")) && a.W->Team()->Sync().Pending() == 0; }));
  server.Stop();
  ASSERT_TRUE(WaitFor([&] { return a.W->Team()->Sync().State() == TTeamState::Offline; }));
  EXPECT_TRUE(a.TeamRoot()->text(0).contains(QStringLiteral("离线")));
  EXPECT_EQ(TfrmMain::NodeImage(a.TeamRoot()), imgServerDown);
  a.EditTitle(QStringLiteral("web01"), QStringLiteral("offline edit"));
  EXPECT_EQ(a.W->Team()->Sync().Pending(), 1);
  EXPECT_NE(a.Shared(QStringLiteral("offline edit")), nullptr);
  ASSERT_TRUE(server.Start()) << server.Error().toStdString();
  EXPECT_TRUE(WaitFor([&] { return a.TeamRoot()->text(0).contains(QStringLiteral("已上传 1 项修改")); }, 30000))
      << a.TeamRoot()->text(0).toStdString();
  EXPECT_TRUE(WaitFor([&] { return b.Shared(QStringLiteral("offline edit")) != nullptr; }, 30000));
}

TEST_F(TeamTest, AReadOnlyRoleIsRefusedAndNothingChanges) {
  TPgTestServer &s = Server();
  QString db;
  const QString conn = NewTeam(s, &db);
  TInstance writer(conn);
  ASSERT_TRUE(writer.Online());
  ASSERT_GE(writer.Share("S1"), 0);
  ASSERT_TRUE(WaitFor([&] { return writer.W->Team()->Sync().Pending() == 0; }));
  const QString reader = QStringLiteral("reader_") + db;
  ASSERT_TRUE(s.CreateLogin(reader, {TEAM_READ_ROLE})) << s.Error().toStdString();
  TInstance r(s.ConnStr(db, reader));
  ASSERT_TRUE(r.Online());
  ASSERT_TRUE(WaitFor([&] { return r.Shared(QStringLiteral("web01")) != nullptr; }));
  TBoxRecorder boxes;
  r.Select(r.Shared(QStringLiteral("web01")));
  r.W->actEditConnectExecute();
  r.W->actDelConnectExecute();
  ASSERT_EQ(boxes.Shown.size(), 2);
  for (const TMsgRecord &m : boxes.Shown) EXPECT_EQ(m.Text, TEAM_READ_ONLY_TEXT);
  EXPECT_EQ(r.W->Team()->Sync().Pending(), 0);
  EXPECT_NE(r.Shared(QStringLiteral("web01")), nullptr);
}

TEST_F(TeamTest, AWrongPassphraseIsAskedAgainAndDamagedParametersAreToldOnce) {
  struct TCase {
    const char *Name;
    std::deque<QByteArray> Answers;
    const char *Damage; // SQL run on the team's database before the window starts
    bool Unlocks;
  };
  const TCase cases[] = {
      {"wrong passphrase", {QByteArrayLiteral("not the passphrase")}, nullptr, true},
      {"damaged check value", {}, "UPDATE deskfleet.meta SET value = left(value, 8) WHERE name = 'key_check'", false},
  };
  for (const TCase &tc : cases) {
    SCOPED_TRACE(tc.Name);
    TPgTestServer server;
    ASSERT_TRUE(server.Start()) << server.Error().toStdString();
    QString db;
    const QString conn = NewTeam(server, &db);
    if (tc.Damage) ASSERT_TRUE(server.Exec(QString::fromLatin1(tc.Damage), db)) << server.Error().toStdString();
    PassphraseAnswers() = {tc.Answers, {}};
    TBoxRecorder boxes({}, QMessageBox::Ok);
    TInstance a(conn);
    if (tc.Unlocks) {
      ASSERT_TRUE(a.Online());
      ASSERT_EQ(PassphraseAnswers().Asked.size(), 2);
      EXPECT_FALSE(PassphraseAnswers().Asked[0].contains(QStringLiteral("团队口令不正确")));
      EXPECT_TRUE(PassphraseAnswers().Asked[1].contains(QStringLiteral("团队口令不正确")));
      EXPECT_TRUE(boxes.Shown.isEmpty());
      continue;
    }
    ASSERT_TRUE(WaitFor([&] { return !boxes.Shown.isEmpty(); }));
    EXPECT_TRUE(boxes.Shown[0].Text.contains(QStringLiteral("已损坏")));
    EXPECT_EQ(PassphraseAnswers().Asked.size(), 1);
    // The server comes back: the same damage is not told again.
    server.Stop();
    ASSERT_TRUE(WaitFor([&] { return a.W->Team()->Sync().State() == TTeamState::Offline; }));
    ASSERT_TRUE(server.Start()) << server.Error().toStdString();
    ASSERT_TRUE(WaitFor([&] { return a.W->Team()->Sync().State() == TTeamState::Online; }));
    WaitFor([&] { return PassphraseAnswers().Asked.size() > 1 || boxes.Shown.size() > 1; }, 1000);
    EXPECT_EQ(boxes.Shown.size(), 1);
    EXPECT_EQ(PassphraseAnswers().Asked.size(), 1);
    EXPECT_FALSE(a.W->Team()->KeyUnlocked());
  }
}

// An error of the team (here every pull fails on the server) is a line on the
// team's root and a box, once however often it comes back.
TEST_F(TeamTest, AnErrorOfTheTeamIsALineOnTheRootAndOneBox) {
  TPgTestServer server;
  ASSERT_TRUE(server.Start()) << server.Error().toStdString();
  QString db;
  const QString conn = NewTeam(server, &db);
  TInstance a(conn);
  ASSERT_TRUE(a.Online());
  ASSERT_TRUE(server.Exec(QStringLiteral("ALTER TABLE deskfleet.items RENAME COLUMN changed_by TO gone"), db))
      << server.Error().toStdString();
  TBoxRecorder boxes({}, QMessageBox::Ok);
  for (int restart = 0; restart < 2; ++restart) {
    server.Stop();
    ASSERT_TRUE(WaitFor([&] { return a.W->Team()->Sync().State() == TTeamState::Offline; }));
    ASSERT_TRUE(server.Start()) << server.Error().toStdString();
    // Online again, the pull fails.
    EXPECT_TRUE(WaitFor([&] { return a.TeamRoot()->text(0).contains(QStringLiteral("出错")); }, 30000))
        << a.TeamRoot()->text(0).toStdString();
    EXPECT_TRUE(WaitFor([&] { return !boxes.Shown.isEmpty(); }));
  }
  EXPECT_EQ(boxes.Shown.size(), 1);
  EXPECT_TRUE(boxes.Shown.value(0).Text.contains(QStringLiteral("gone")) || boxes.Shown.value(0).Text.contains(QStringLiteral("changed_by")))
      << boxes.Shown.value(0).Text.toStdString();
}

// A passphrase prompt the user cancelled is not put up again each time the
// server comes back (without a keyring that made it come and go all along);
// the next start asks again.
TEST_F(TeamTest, ACancelledPassphrasePromptIsNotPutUpAgainAtEachReconnect) {
  TPgTestServer server;
  ASSERT_TRUE(server.Start()) << server.Error().toStdString();
  const QString conn = NewTeam(server);
  int asked = 0;
  AnswerTeamPassphrases([&asked](const QString &) -> std::optional<QByteArray> {
    ++asked;
    return std::nullopt;
  });
  {
    TInstance a(conn);
    ASSERT_TRUE(WaitFor([&] { return asked > 0; }));
    for (int round = 0; round < 2; ++round) {
      server.Stop();
      ASSERT_TRUE(WaitFor([&] { return a.W->Team()->Sync().State() == TTeamState::Offline; }));
      ASSERT_TRUE(server.Start()) << server.Error().toStdString();
      ASSERT_TRUE(WaitFor([&] { return a.W->Team()->Sync().State() == TTeamState::Online; }));
      WaitFor([&] { return asked > 1; }, 1000);
    }
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(a.W->Team()->KeyUnlocked());
  }
  AnswerPassphrases();
  TInstance b(conn);
  EXPECT_TRUE(b.Online());
  EXPECT_EQ(asked, 1);
}

// A change the server refused for its content (written by a program that did
// not check it) comes up in the conflict dialog with the server's reason, to
// send again or drop; the change behind it goes up meanwhile.
TEST_F(TeamTest, AChangeTheServerRefusedIsShownWithItsReasonAndCanBeDropped) {
  const QString conn = NewTeam(Server());
  const QString badKey = NewKey();
  auto change = [](const QString &key, const QByteArray &title) {
    TTeamChange c;
    c.Id = TTeamChange::NewId();
    c.Op = TTeamOp::Put;
    c.Key = key;
    c.Kind = rtServer;
    c.Members = "{\"title\":\"" + title + "\",\"server\":\"10.0.0.1\"}";
    return TTeamJournal::EncodeRecord(c.ToJson());
  };
  QString caption, mineText, theirsText;
  QTimer answer;
  answer.setInterval(10);
  QObject::connect(&answer, &QTimer::timeout, [&] {
    QWidget *dlg = QApplication::activeModalWidget();
    if (!dlg || dlg->objectName() != QLatin1String("frmConflict")) return;
    answer.stop();
    caption = dlg->findChild<QLabel *>(QStringLiteral("lblCaption"))->text();
    mineText = dlg->findChild<QPushButton *>(QStringLiteral("btnMine"))->text();
    theirsText = dlg->findChild<QPushButton *>(QStringLiteral("btnTheirs"))->text();
    dlg->findChild<QPushButton *>(QStringLiteral("btnTheirs"))->click();
  });
  answer.start();
  TInstance a(conn, LOCAL_DB, [&](const TTestFolder &f) {
    f.Write(TEAM_JOURNAL_FILE_NAME, change(badKey, "bad\\u0000title") + change(NewKey(), "good after"));
  });
  ASSERT_TRUE(WaitFor([&] { return !caption.isEmpty(); }, 30000));
  EXPECT_TRUE(caption.contains(QStringLiteral("团队服务器拒绝了")) && caption.contains(QStringLiteral("0000"))) << caption.toStdString();
  EXPECT_EQ(mineText, QStringLiteral("重新发送"));
  EXPECT_EQ(theirsText, QStringLiteral("放弃我的修改"));
  EXPECT_TRUE(WaitFor([&] { return a.Shared(QStringLiteral("good after")) != nullptr; }));
  // Dropped: nothing waits, and the item the server never had is gone.
  EXPECT_TRUE(WaitFor([&] { return a.W->Team()->Sync().Conflicts().empty() && !a.W->Team()->Sync().Doc().Row(badKey); }));
  EXPECT_EQ(a.W->Team()->Sync().Pending(), 0);
}
