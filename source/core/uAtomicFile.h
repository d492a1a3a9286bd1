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
// keeps its permissions. Raises EFileError with the system's reason.
void WriteFileAtomic(const QString &path, const QByteArray &data);
// Raises EFileError with the system's reason.
QByteArray ReadWholeFile(const QString &path);
