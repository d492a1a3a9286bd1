/*
 * Helpers shared by the fuzz targets. FreshFuzzFolder keeps one temporary folder per process and
 * empties it on each call, and WriteFuzzFile puts the input there. TCountingSink takes the tree
 * nodes that LoadData adds, so caption and image code runs. FuzzFail turns any broken check into a
 * crash.
 */
#include "fuzzsupport.h"

#include "uQJson.h"
#include "uSvrStore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

void FuzzFail(const char *what, const QString &detail) {
  std::fprintf(stderr, "fuzz check failed: %s\n%s\n", what, detail.toUtf8().constData());
  std::fflush(stderr);
  // Aborting ends the process on a signal, which the fuzzer and the corpus runner both report as a
  // failure of this input.
  std::abort();
}

QString FreshFuzzFolder() {
  // The folder is static, so it is made once and keeps its path across calls and across forked
  // children.
  static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/deskfleet-fuzz-XXXXXX"));
  if (!dir.isValid()) FuzzFail("temporary folder", dir.errorString());
  QDir d(dir.path());
  // The readers may have made sub-folders (backups) and made files read-only.
  for (const QFileInfo &fi : d.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
    if (fi.isDir() && !fi.isSymLink()) QDir(fi.filePath()).removeRecursively();
    else QFile::remove(fi.filePath());
  }
  // The trailing slash lets callers append a file name directly.
  return dir.path() + QLatin1Char('/');
}

void WriteFuzzFile(const QString &path, const QByteArray &bytes) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
    FuzzFail("cannot write the input file", path);
}

void *TCountingSink::AddTreeNode(void *, TQJson *item) {
  // Items without an image index get no node, and the loader is handed null for them.
  if (NodeImageIndex(*item) < 0) return nullptr;
  FNodes.push_back(item);
  void *node = &FNodes.back();
  NodeCaption(*item);
  const QString key = item->ValueByName(QStringLiteral("key"), QString());
  // Only the first node for a key is recorded; later items with the same key do not replace it.
  if (!key.isEmpty() && !FKeys.contains(key)) FKeys.insert(key, node);
  return node;
}

void TCountingSink::BindNode(void *node, TQJson *item) { *static_cast<TQJson **>(node) = item; }

void TCountingSink::UpdateNodeCaption(void *node, TQJson *item) {
  FUZZ_CHECK(node != nullptr, QStringLiteral("caption update without a node"));
  NodeCaption(*item);
}

void LoadReadOnlyAndCheck(const QString &folder, const QString &what) {
  TSvrStore store(folder);
  store.SetReadOnly(true);
  TCountingSink sink;
  try {
    store.LoadData(&sink);
  } catch (const std::exception &) {
    // A load that throws must leave the store with saves blocked.
    FUZZ_CHECK(store.SavesBlocked(), QStringLiteral("a failed %1 left saves allowed").arg(what));
  }
}
