// Runs a fuzz target once over every file of the folders (or files) given, as an
// ordinary test: each input in a child process of its own, so one crash or hang
// still lets the others run and the report names every failing input.
#include "fuzzsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// A reader that takes longer than this on one small input hangs; the fault
// reports are about loops that never end, not about speed.
constexpr unsigned HANG_SECONDS = 30;

QStringList InputFiles(int argc, char **argv) {
  QStringList files;
  for (int i = 1; i < argc; ++i) {
    const QString arg = QString::fromLocal8Bit(argv[i]);
    const QFileInfo fi(arg);
    if (fi.isFile()) files << arg;
    else if (fi.isDir())
      for (const QFileInfo &f : QDir(arg).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name))
        files << f.filePath();
  }
  return files;
}

// The child's end in words; empty when it passed.
QString Outcome(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? QString() : QStringLiteral("exit code %1").arg(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    if (WTERMSIG(status) == SIGALRM) return QStringLiteral("still running after %1 s").arg(HANG_SECONDS);
    return QStringLiteral("killed by signal %1 (%2)").arg(WTERMSIG(status)).arg(QString::fromLocal8Bit(strsignal(WTERMSIG(status))));
  }
  return QStringLiteral("status %1").arg(status);
}
} // namespace

int main(int argc, char **argv) {
  const QStringList files = InputFiles(argc, argv);
  if (files.isEmpty()) {
    std::fprintf(stderr, "no inputs found\n");
    return 2;
  }
  // Made here, so every child empties and reuses one folder and the runner removes it.
  FreshFuzzFolder();
  QStringList failed;
  for (const QString &name : files) {
    QFile f(name);
    if (!f.open(QIODevice::ReadOnly)) {
      failed << name + QStringLiteral(": cannot read");
      continue;
    }
    const QByteArray bytes = f.readAll();
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
      std::perror("fork");
      return 2;
    }
    if (pid == 0) {
      alarm(HANG_SECONDS);
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()));
      std::fflush(stdout);
      _exit(0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const QString outcome = Outcome(status);
    std::printf("%-4s %s (%lld bytes)%s%s\n", outcome.isEmpty() ? "ok" : "FAIL", qPrintable(name),
                static_cast<long long>(bytes.size()), outcome.isEmpty() ? "" : ": ", qPrintable(outcome));
    if (!outcome.isEmpty()) failed << name + QStringLiteral(": ") + outcome;
  }
  std::printf("%lld inputs, %lld failed\n", static_cast<long long>(files.size()), static_cast<long long>(failed.size()));
  for (const QString &f : failed) std::printf("  failed: %s\n", qPrintable(f));
  return failed.isEmpty() ? 0 : 1;
}
