// Where the team lives: DeskFleet.ini beside the database, section [Team], key
// Connection, a libpq connection string. Never in the shared data, and never a
// database password (libpq's password file, service file and environment do that).
#pragma once

#include <QString>

// Empty when no team is set (the team is then off).
QString TeamConnection(const QString &folder);
// Keeps the file's other sections and keys; an empty string removes the key.
// Raises EFileError with the system's reason.
void SetTeamConnection(const QString &folder, const QString &connStr);
