// Which folder holds the database and the files beside it, for the program and the
// companion tool alike, so that both see the same data.
#pragma once

#include <QString>

// The program's own library folder, relative to the folder of the program, in an
// installed layout (bin/ and lib/deskfleet/ under one prefix).
inline const QString INSTALLED_LIB_FOLDER = QStringLiteral("../lib/deskfleet");
inline const QString USER_DATA_FOLDER_NAME = QStringLiteral("DeskFleet");

enum class TDataFolderKind {
  Named,    // DESKFLEET_HOME
  Portable, // the program's own folder
  User,     // $XDG_DATA_HOME/DeskFleet of an installed program
};

struct TDataFolder {
  QString Path; // absolute, with a trailing '/'
  TDataFolderKind Kind = TDataFolderKind::Portable;
  // Why this folder, in a few English words, for the tool's help and the about box.
  QString Reason() const;
};

// The rule: DESKFLEET_HOME when set; else the program's own folder when it holds a
// database or a settings file, or when it is writable and not an installed layout;
// else the user's data folder. create: make a named or user folder that is missing
// (the user's one readable by its owner only); false only looks.
TDataFolder ResolveDataFolder(const QString &programDir, bool create);
