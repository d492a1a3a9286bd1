// Shared by the team tests: one PostgreSQL server per test program, a fresh
// team database per test, and waiting on the event loop with a limit.
#pragma once

#include "pgtestserver.h"
#include "uTeamDb.h"

#include <QCoreApplication>
#include <qtestsupport_core.h>

#include <functional>

// The server of this test program, started on first use.
TPgTestServer &TestServer();
// A new database with the team schema (a cheap key derivation, passphrase
// TEST_PASSPHRASE); returns its connection string as the superuser.
QString NewTeam(QString *dbname = nullptr);
inline const QByteArray TEST_PASSPHRASE = QByteArrayLiteral("correct horse 电池");

// A test program can be run again as a child (the kill -9 tests): with the
// environment variable DESKFLEET_TEAM_CHILD set, main runs the registered
// function with the program's arguments instead of the tests.
using TChildMain = int (*)(const QStringList &args);
bool RegisterChild(TChildMain child);
inline const char TEAM_CHILD_ENV[] = "DESKFLEET_TEAM_CHILD";

// Runs the event loop until pred holds or ms pass; returns pred().
inline bool WaitFor(const std::function<bool()> &pred, int ms = 20000) { return QTest::qWaitFor(pred, ms); }
