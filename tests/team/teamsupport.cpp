#include "teamsupport.h"

#include "uTeamKey.h"

#include <gtest/gtest.h>

#include <sodium.h>

namespace {
TPgTestServer *g_server = nullptr;
TChildMain g_child = nullptr;
} // namespace

bool RegisterChild(TChildMain child) {
  g_child = child;
  return true;
}

TPgTestServer &TestServer() {
  if (!g_server) g_server = new TPgTestServer;
  if (!g_server->Running() && !g_server->Start()) ADD_FAILURE() << g_server->Error().toStdString();
  return *g_server;
}

QString NewTeam(QString *dbname) {
  TPgTestServer &s = TestServer();
  const QString db = s.CreateDatabase();
  EXPECT_FALSE(db.isEmpty()) << s.Error().toStdString();
  if (dbname) *dbname = db;
  const QString conn = s.ConnStr(db);
  TTeamDb team;
  team.Connect(conn, false);
  team.Init(TTeamKey::NewMeta(TEST_PASSPHRASE, crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN));
  return conn;
}

// Every team test runs with an application object (the client's worker thread
// answers through its event loop) and stops its server at the end.
int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  if (qEnvironmentVariableIsSet(TEAM_CHILD_ENV) && g_child) return g_child(QCoreApplication::arguments().mid(1));
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  delete g_server;
  return rc;
}
