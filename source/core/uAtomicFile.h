// Replaces a file so that a crash or a full disk never leaves half of it:
// temporary file in the same folder, write, flush to disk, rename.
#pragma once

#include <QByteArray>
#include <QString>

#include <stdexcept>

class EFileError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A new file is created readable and writable by its owner only; a replaced file
// keeps its permissions. A symbolic link is written through: its target is
// replaced in the target's own folder and the link stays. A link to nothing is
// refused. Raises EFileError with the system's reason.
void WriteFileAtomic(const QString &path, const QByteArray &data);
// Raises EFileError with the system's reason.
QByteArray ReadWholeFile(const QString &path);
// Removes the temporary files a killed WriteFileAtomic of path left behind (the
// link's target's, when path is a link). Only safe while no other process can be
// writing path. Returns how many were removed.
int RemoveStaleTempFiles(const QString &path);
