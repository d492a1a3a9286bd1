#include "uAtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// mkstemps fills the six X with letters and digits; the suffix tells our temporary
// files apart from a user's own copies such as "SvrDB.json.backup".
const char TEMP_PATTERN[] = ".XXXXXX.tmp";
const int TEMP_SUFFIX_LEN = 4;
// A large file is sent to the disk this much at a time while it is written.
const size_t WRITEBACK_STEP = size_t(1) << 20;

[[noreturn]] void Fail(const QString &what, const QString &path, int err) {
  throw EFileError(QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(strerror(err))).toStdString());
}

// The file a write of path really replaces: path itself, or the end of its chain of
// symbolic links. Raises for a link that leads nowhere, which must not become a
// regular file beside the link.
QByteArray WriteTarget(const QString &path) {
  const QByteArray name = QFile::encodeName(path);
  struct stat st;
  if (::lstat(name.constData(), &st) != 0 || !S_ISLNK(st.st_mode)) return name;
  char resolved[PATH_MAX];
  if (::realpath(name.constData(), resolved)) return QByteArray(resolved);
  const int err = errno;
  if (err == ENOENT)
    throw EFileError(QStringLiteral("%1 is a link to %2, which does not exist")
                         .arg(path, QFileInfo(path).symLinkTarget())
                         .toStdString());
  Fail(QStringLiteral("Cannot follow the link"), path, err);
}

bool IsTempOf(const QString &entry, const QString &base) {
  static const QRegularExpression fill(QStringLiteral("^\\.[A-Za-z0-9]{6}\\.tmp$"));
  return entry.startsWith(base) && fill.match(entry.mid(base.size())).hasMatch();
}
} // namespace

void WriteFileAtomic(const QString &path, const QByteArray &data) {
  const QByteArray target = WriteTarget(path);
  const QByteArray dir = QFile::encodeName(QFileInfo(QFile::decodeName(target)).absolutePath());
  mode_t mode = S_IRUSR | S_IWUSR;
  struct stat st;
  if (::stat(target.constData(), &st) == 0) mode = st.st_mode & 07777;

  QByteArray tmp = target + TEMP_PATTERN;
  const int fd = ::mkstemps(tmp.data(), TEMP_SUFFIX_LEN);
  if (fd < 0) Fail(QStringLiteral("Cannot create a temporary file beside"), path, errno);
  auto failAndClean = [&](const QString &what, int err) {
    ::close(fd);
    ::unlink(tmp.constData());
    Fail(what, path, err);
  };
  if (::fchmod(fd, mode) != 0) failAndClean(QStringLiteral("Cannot set the permissions of"), errno);
  const char *p = data.constData();
  size_t left = size_t(data.size());
  off_t flushed = 0, written = 0;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, std::min(left, WRITEBACK_STEP));
    if (n < 0) {
      if (errno == EINTR) continue;
      failAndClean(QStringLiteral("Cannot write"), errno);
    }
    p += n;
    left -= size_t(n);
    written += n;
#ifdef __linux__
    // A large file goes to the disk as it is written, not all at the final flush:
    // a flush elsewhere on the same file system (the team journal's, on the
    // window's thread) would otherwise wait for all of it.
    if (written - flushed >= off_t(WRITEBACK_STEP)) {
      ::sync_file_range(fd, flushed, written - flushed,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      flushed = written;
    }
#endif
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
  if (!f.open(QIODevice::ReadOnly)) {
    const QFileInfo fi(path);
    if (fi.isSymLink() && !fi.exists())
      throw EFileError(QStringLiteral("Cannot read %1: it is a link to %2, which does not exist")
                           .arg(path, fi.symLinkTarget())
                           .toStdString());
    throw EFileError(QStringLiteral("Cannot read %1: %2").arg(path, f.errorString()).toStdString());
  }
  return f.readAll();
}

int RemoveStaleTempFiles(const QString &path) {
  QString target;
  try {
    target = QFile::decodeName(WriteTarget(path));
  } catch (const EFileError &) {
    return 0;
  }
  const QFileInfo fi(target);
  const QString base = fi.fileName();
  QDir dir(fi.absolutePath());
  int removed = 0;
  // Only regular files: a link or folder of that name is nothing a save made.
  for (const QString &entry : dir.entryList(QDir::Files | QDir::Hidden | QDir::NoSymLinks))
    if (IsTempOf(entry, base) && dir.remove(entry)) ++removed;
  return removed;
}
