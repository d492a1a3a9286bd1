/*
 * Shared helpers of the tests: a temporary folder with read and write helpers, and a folder made
 * read-only by chmod, or as root by a read-only bind mount in a private mount namespace. It also
 * loads fixtures, parses JSON, and runs this test binary again inside fresh network and mount
 * namespaces, checking its result. A gdb dump of every thread's stack is returned as text.
 */
#include "testsupport.h"

#include "uQJson.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

TTestFolder::TTestFolder() { EXPECT_TRUE(FDir.isValid()); }

void TTestFolder::Write(const QString &name, const QByteArray &bytes) const {
  QFile f(File(name));
  // ASSERT only returns from this function; the calling test goes on, marked failed.
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

QByteArray TTestFolder::Read(const QString &name) const {
  QFile f(File(name));
  // A missing or unreadable file yields an empty array.
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

bool TTestFolder::Exists(const QString &name) const { return QFile::exists(File(name)); }

TReadOnlyFolder::TReadOnlyFolder(const QString &path) : FPath(QFile::encodeName(path)) {
  // Not root: mode 0555 denies the owner writes. Root ignores modes, hence the mount below.
  if (geteuid() != 0) {
    FOk = chmod(FPath.constData(), 0555) == 0;
    return;
  }
  // Once per process; mounts made here never reach the rest of the machine.
  static const bool ownNamespace =
      unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  if (!ownNamespace) return;
  // Binding the folder onto itself gives it a mount of its own, which can then be remounted
  // read-only without touching its parent.
  FMounted = mount(FPath.constData(), FPath.constData(), nullptr, MS_BIND, nullptr) == 0;
  FOk = FMounted && mount(nullptr, FPath.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

TReadOnlyFolder::~TReadOnlyFolder() {
  // MNT_DETACH unmounts even while the folder is still in use. Without a mount, mode 0700 gives
  // the owner write access back.
  if (FMounted) umount2(FPath.constData(), MNT_DETACH);
  else if (geteuid() != 0) chmod(FPath.constData(), 0700);
}

QByteArray FixtureBytes(const QString &name) {
  QFile f(QStringLiteral(DESKFLEET_FIXTURES) + name);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
  return f.readAll();
}

TQJson *ParseDoc(const QByteArray &utf8) {
  QByteArray b = utf8;
  // A leading UTF-8 byte order mark is dropped before parsing.
  if (b.startsWith("\xEF\xBB\xBF")) b = b.mid(3);
  auto *doc = new TQJson;
  doc->ParseUtf8(b.constData(), size_t(b.size()));
  return doc;
}

QStringList TopNames(const TQJson &doc) {
  QStringList names;
  for (const TQJson *c : doc.Children()) names << c->Name();
  return names;
}

namespace {

// Shell prologue run inside the new namespaces. It takes the executable, mode and folder as $1 to
// $3, binds the prepared hosts and resolv.conf over the real ones, and starts a sleeper in a
// further network namespace as the peer. After waiting until that namespace differs from its own,
// it joins the two with a veth pair and kills the sleeper on exit.
const char *const kPeerPrologue = R"SH(
set -e
exe="$1"; mode="$2"; dir="$3"
ip link set lo up
mount --bind "$dir/hosts" /etc/hosts
mount --bind "$dir/resolv.conf" /etc/resolv.conf
unshare -n sleep 600 &
peer=$!
trap 'kill $peer 2>/dev/null' EXIT
while [ "$(readlink /proc/$peer/ns/net)" = "$(readlink /proc/self/ns/net)" ]; do sleep 0.01; done
ip link add va type veth peer name vb
ip link set vb netns $peer
ip addr add 10.99.0.1/24 dev va
ip link set va up
)SH";

} // namespace

// script is appended after the prologue and sees its variables. The run passes only when the inner
// process exits 0 within limitMs and its output shows a pass and no skip.
void RunSelfInNamespace(const char *script, const char *mode, const QByteArray &hosts, int resolvTimeoutS,
                        int limitMs) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile hostsFile(dir.filePath(QStringLiteral("hosts")));
  ASSERT_TRUE(hostsFile.open(QIODevice::WriteOnly));
  hostsFile.write(hosts);
  hostsFile.close();
  // Unknown names fail at once inside, and no look-up leaves the namespace.
  QFile resolv(dir.filePath(QStringLiteral("resolv.conf")));
  ASSERT_TRUE(resolv.open(QIODevice::WriteOnly));
  resolv.write(QByteArray("nameserver 127.0.0.53\noptions timeout:") + QByteArray::number(resolvTimeoutS) +
               " attempts:1\n");
  resolv.close();
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  // sh -c takes the following "sh" as $0, so the program path, mode and folder become $1, $2 and
  // $3.
  p.start(QStringLiteral("unshare"),
          {QStringLiteral("-n"), QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"),
           QString::fromLatin1(QByteArray(kPeerPrologue) + script), QStringLiteral("sh"), QCoreApplication::applicationFilePath(),
           QString::fromLatin1(mode), dir.path()});
  ASSERT_TRUE(p.waitForStarted());
  ASSERT_TRUE(p.waitForFinished(limitMs));
  const QByteArray out = p.readAll();
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p.exitCode(), 0) << out.toStdString();
  EXPECT_TRUE(out.contains("[  PASSED  ]")) << out.toStdString();
  EXPECT_FALSE(out.contains("[  SKIPPED ]")) << out.toStdString();
}

// gdb attaches to this process itself and prints every thread's backtrace, at most 40 frames each.
std::string ThreadStacks() {
  QProcess gdb;
  gdb.setProcessChannelMode(QProcess::MergedChannels);
  gdb.start(QStringLiteral("gdb"), {QStringLiteral("-p"), QString::number(::getpid()), QStringLiteral("-batch"),
                                    QStringLiteral("-nx"), QStringLiteral("-ex"), QStringLiteral("set pagination off"),
                                    QStringLiteral("-ex"), QStringLiteral("info threads"), QStringLiteral("-ex"),
                                    QStringLiteral("thread apply all bt 40")});
  if (!gdb.waitForStarted(10000)) return "(no stacks: gdb did not start)";
  // This thread waits here, so its own stack shows the wait that timed out.
  if (!gdb.waitForFinished(120000)) {
    gdb.kill();
    gdb.waitForFinished(5000);
  }
  QByteArray out = gdb.readAll();
  // What gdb says about loading symbols is noise here.
  QByteArrayList kept;
  // Lines about new threads, symbol loading and warnings are dropped, keeping only the thread list
  // and stacks.
  for (const QByteArray &line : out.split('\n'))
    if (!line.startsWith("[New LWP") && !line.startsWith("Reading symbols") && !line.startsWith("warning:")) kept << line;
  return "thread stacks:\n" + kept.join('\n').toStdString();
}
