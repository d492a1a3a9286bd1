#include "uTeamJournal.h"

#include "uAtomicFile.h"

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <nettle/sha2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Record: magic, payload length (32-bit little-endian), the first 8 bytes of the
// payload's SHA-256, payload (one change as compact JSON).
const char MAGIC[4] = {'D', 'F', 'J', '1'};
const int HEADER = 4 + 4 + 8;
const uint32_t MAX_RECORD = 64u << 20;

void Digest(const QByteArray &payload, uint8_t out[8]) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, size_t(payload.size()), reinterpret_cast<const uint8_t *>(payload.constData()));
  sha256_digest(&ctx, 8, out);
}

[[noreturn]] void Raise(const QString &what, const QString &path, int err) {
  throw EFileError(QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(strerror(err))).toStdString());
}

void WriteAll(int fd, const QByteArray &data, const QString &path) {
  const char *p = data.constData();
  qsizetype left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, size_t(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      Raise(QStringLiteral("Cannot write"), path, errno);
    }
    p += n;
    left -= n;
  }
}

// The payload that settles changes: {"settled":["id",...]}.
const QString SETTLED = QStringLiteral("settled");

bool ParseSettled(const QByteArray &payload, QSet<QString> *ids) {
  if (!payload.startsWith("{\"settled\"")) return false;
  const QJsonDocument d = QJsonDocument::fromJson(payload);
  if (!d.isObject() || !d.object().value(SETTLED).isArray()) return false;
  for (const QJsonValue &v : d.object().value(SETTLED).toArray()) ids->insert(v.toString());
  return true;
}

// What a crash in the middle of an append leaves at the end: part of a record
// (its length runs past the end) or the zeros of blocks allocated but never
// written. Anything else there is damage.
bool IsTornTail(const QByteArray &tail) {
  if (std::all_of(tail.begin(), tail.end(), [](char c) { return c == 0; })) return true;
  if (memcmp(tail.constData(), MAGIC, size_t(std::min<qsizetype>(4, tail.size()))) != 0) return false;
  if (tail.size() < HEADER) return true;
  uint32_t len = 0;
  for (int i = 0; i < 4; ++i) len |= uint32_t(uint8_t(tail[4 + i])) << (8 * i);
  return len <= MAX_RECORD && qsizetype(len) > tail.size() - HEADER;
}

} // namespace

TTeamJournal::~TTeamJournal() { Close(); }

QByteArray TTeamJournal::EncodeRecord(const QByteArray &payload) {
  QByteArray rec(HEADER, '\0');
  memcpy(rec.data(), MAGIC, 4);
  const uint32_t len = uint32_t(payload.size());
  for (int i = 0; i < 4; ++i) rec[4 + i] = char((len >> (8 * i)) & 0xFF);
  Digest(payload, reinterpret_cast<uint8_t *>(rec.data() + 8));
  return rec + payload;
}

void TTeamJournal::Open(const QString &path, bool readOnly) {
  Close();
  FPath = path;
  FChanges.clear();
  FDropped = 0;
  FDamaged = 0;
  FStale = 0;
  FReadOnly = readOnly;
  const QByteArray name = QFile::encodeName(path);
  // O_APPEND: a record goes to the end of the file as it is now, never over
  // one another process appended since this one last wrote.
  // A rewrite killed before its rename left its temporary file; only the
  // lock's holder writes here, so none of them is still being written.
  if (!readOnly) RemoveStaleTempFiles(path);
  FFd = readOnly ? ::open(name.constData(), O_RDONLY | O_CLOEXEC)
                 : ::open(name.constData(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (FFd < 0 && readOnly && errno == ENOENT) return;
  if (FFd < 0) Raise(QStringLiteral("Cannot open"), path, errno);
  QByteArray bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(FFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Raise(QStringLiteral("Cannot read"), path, errno);
    if (n == 0) break;
    bytes.append(buf, n);
  }
  // A record is whole when its length fits and its checksum holds; one that is
  // not is skipped up to the next whole record, so one damaged record costs
  // only itself. The damaged bytes are kept aside, never thrown away.
  const auto wholeAt = [&](qsizetype at, QByteArray *payload) {
    if (bytes.size() - at < HEADER) return false;
    const char *h = bytes.constData() + at;
    if (memcmp(h, MAGIC, 4) != 0) return false;
    uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len |= uint32_t(uint8_t(h[4 + i])) << (8 * i);
    if (len > MAX_RECORD || bytes.size() - at - HEADER < qsizetype(len)) return false;
    *payload = bytes.mid(at + HEADER, len);
    uint8_t sum[8];
    Digest(*payload, sum);
    if (memcmp(sum, h + 8, 8) != 0) return false;
    QSet<QString> settled;
    TTeamChange c;
    return ParseSettled(*payload, &settled) || TTeamChange::FromJson(*payload, &c);
  };
  const QByteArray magic(MAGIC, 4);
  QByteArray damaged;
  qsizetype pos = 0, tornAt = -1;
  while (pos < bytes.size()) {
    QByteArray payload;
    if (!wholeAt(pos, &payload)) {
      qsizetype next = pos;
      while ((next = bytes.indexOf(magic, next + 1)) >= 0 && !wholeAt(next, &payload)) {}
      if (next < 0) {
        if (IsTornTail(bytes.mid(pos))) tornAt = pos;
        else damaged += bytes.mid(pos);
        break;
      }
      damaged += bytes.mid(pos, next - pos);
      pos = next;
    }
    QSet<QString> settled;
    TTeamChange c;
    if (ParseSettled(payload, &settled)) {
      std::erase_if(FChanges, [&](const TTeamChange &x) { return settled.contains(x.Id); });
      FStale += 1 + int(settled.size());
    } else if (TTeamChange::FromJson(payload, &c)) {
      const auto it = std::find_if(FChanges.begin(), FChanges.end(), [&](const TTeamChange &x) { return x.Id == c.Id; });
      if (it != FChanges.end()) {
        *it = c;
        ++FStale;
      } else {
        FChanges.push_back(c);
      }
    }
    pos += HEADER + payload.size();
  }
  FDamaged = int(damaged.size());
  FDropped = tornAt >= 0 ? int(bytes.size() - tornAt) : 0;
  if (readOnly) {
    Close();
    return;
  }
  if (!damaged.isEmpty()) {
    // Kept for whoever wants to look at them, then the journal is written
    // anew of its whole records, so the damage is found and told once.
    const QString aside = path + QStringLiteral(".damaged");
    const int fd = ::open(QFile::encodeName(aside).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) Raise(QStringLiteral("Cannot open"), aside, errno);
    try {
      WriteAll(fd, damaged, aside);
    } catch (...) {
      ::close(fd);
      throw;
    }
    const bool flushed = ::fsync(fd) == 0;
    ::close(fd);
    if (!flushed) Raise(QStringLiteral("Cannot flush"), aside, errno);
    Rewrite(std::vector<TTeamChange>(FChanges));
  } else if (tornAt >= 0) {
    // Only the last append can be torn: it never returned, so nobody was shown it.
    if (::ftruncate(FFd, off_t(tornAt)) != 0 || ::fsync(FFd) != 0) Raise(QStringLiteral("Cannot repair"), path, errno);
  }
}

void TTeamJournal::Close() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

int TTeamJournal::PendingCount() const {
  int n = 0;
  for (const TTeamChange &c : FChanges) n += c.Conflict ? 0 : 1;
  return n;
}

int TTeamJournal::ConflictCount() const { return int(FChanges.size()) - PendingCount(); }

void TTeamJournal::Append(const std::vector<TTeamChange> &changes) {
  if (FReadOnly) throw EFileError("the team journal was opened read-only");
  if (FFd < 0) throw EFileError("the team journal is not open");
  QByteArray data;
  for (const TTeamChange &c : changes) data += EncodeRecord(c.ToJson());
  WriteAll(FFd, data, FPath);
  if (::fdatasync(FFd) != 0) Raise(QStringLiteral("Cannot flush"), FPath, errno);
  FChanges.insert(FChanges.end(), changes.begin(), changes.end());
}

void TTeamJournal::Rewrite(const std::vector<TTeamChange> &changes) {
  if (FReadOnly) throw EFileError("the team journal was opened read-only");
  if (FFd < 0) throw EFileError("the team journal is not open");
  QByteArray data;
  for (const TTeamChange &c : changes) data += EncodeRecord(c.ToJson());
  WriteFileAtomic(FPath, data);
  // The old descriptor points at the replaced file.
  const int fd = ::open(QFile::encodeName(FPath).constData(), O_RDWR | O_CLOEXEC | O_APPEND);
  if (fd < 0) Raise(QStringLiteral("Cannot open"), FPath, errno);
  ::close(FFd);
  FFd = fd;
  FChanges = changes;
  FStale = 0;
}

void TTeamJournal::Settle(const std::vector<TTeamChange> &changes) {
  if (FReadOnly) throw EFileError("the team journal was opened read-only");
  if (FFd < 0) throw EFileError("the team journal is not open");
  QHash<QString, const TTeamChange *> old;
  for (const TTeamChange &c : FChanges) old.insert(c.Id, &c);
  QByteArray data;
  int written = 0;
  for (const TTeamChange &c : changes) {
    const TTeamChange *was = old.value(c.Id);
    // A new change in the middle would not keep its place on reopening.
    if (!was) return Rewrite(changes);
    old.remove(c.Id);
    if (*was == c) continue;
    data += EncodeRecord(c.ToJson());
    ++written;
  }
  if (!old.isEmpty()) {
    QJsonArray ids;
    for (auto it = old.constBegin(); it != old.constEnd(); ++it) ids.append(it.key());
    QJsonObject o;
    o.insert(SETTLED, ids);
    data += EncodeRecord(QJsonDocument(o).toJson(QJsonDocument::Compact));
    written += 1 + int(old.size());
  }
  if (data.isEmpty()) return;
  // No flush: a process killed now leaves the bytes to the system, and a mark
  // lost with the power only sends the changes again.
  const off_t end = ::lseek(FFd, 0, SEEK_END);
  try {
    WriteAll(FFd, data, FPath);
  } catch (...) {
    // A part written would hide the changes appended after it on reopening.
    if (end >= 0 && ::ftruncate(FFd, end) == 0) ::lseek(FFd, end, SEEK_SET);
    throw;
  }
  FChanges = changes;
  FStale += written;
}

void TTeamJournal::Compact() {
  if (FStale > 0 && !FReadOnly) Rewrite(FChanges);
}
