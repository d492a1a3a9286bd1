#include "uAtomicFile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
[[noreturn]] void Fail(const QString &what, const QString &path, int err) {
  throw EFileError(QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(strerror(err))).toStdString());
}
} // namespace

void WriteFileAtomic(const QString &path, const QByteArray &data) {
  const QByteArray target = QFile::encodeName(path);
  const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
  mode_t mode = S_IRUSR | S_IWUSR;
  struct stat st;
  if (::stat(target.constData(), &st) == 0) mode = st.st_mode & 07777;

  QByteArray tmp = target + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) Fail(QStringLiteral("Cannot create a temporary file beside"), path, errno);
  auto failAndClean = [&](const QString &what, int err) {
    ::close(fd);
    ::unlink(tmp.constData());
    Fail(what, path, err);
  };
  if (::fchmod(fd, mode) != 0) failAndClean(QStringLiteral("Cannot set the permissions of"), errno);
  const char *p = data.constData();
  size_t left = size_t(data.size());
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      failAndClean(QStringLiteral("Cannot write"), errno);
    }
    p += n;
    left -= size_t(n);
  }
  if (::fsync(fd) != 0) failAndClean(QStringLiteral("Cannot flush"), errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.constData());
    Fail(QStringLiteral("Cannot write"), path, err);
  }
  if (::rename(tmp.constData(), target.constData()) != 0) {
    const int err = errno;
    ::unlink(tmp.constData());
    Fail(QStringLiteral("Cannot replace"), path, err);
  }
  // Make the rename itself durable.
  const int dfd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

QByteArray ReadWholeFile(const QString &path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly))
    throw EFileError(QStringLiteral("Cannot read %1: %2").arg(path, f.errorString()).toStdString());
  return f.readAll();
}
