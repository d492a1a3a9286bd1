// Shared pieces of the fuzz targets: one private folder per process, a tree sink
// that only counts, and a check that stops the run with a message.
#pragma once

#include "uTreeRules.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <deque>

// Every target has this entry point; libFuzzer or the corpus runner calls it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Aborts (so libFuzzer keeps the input) when an invariant of the reader is broken.
[[noreturn]] void FuzzFail(const char *what, const QString &detail = {});
#define FUZZ_CHECK(cond, detail)                                                                                       \
  do {                                                                                                                 \
    if (!(cond)) FuzzFail(#cond, detail);                                                                              \
  } while (0)

// The process's own temporary folder, with a trailing separator; emptied by each
// call, so every input starts from nothing. Removed when the process ends.
QString FreshFuzzFolder();
void WriteFuzzFile(const QString &path, const QByteArray &bytes);
inline QByteArray InputBytes(const uint8_t *data, size_t size) {
  return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

// Runs the start-up load on folder without writing; a load that fails must leave
// every save refused (what names the reader in the failure message).
void LoadReadOnlyAndCheck(const QString &folder, const QString &what);

// Builds no widgets: it hands out node handles, so the tree walk runs as the
// window's would.
class TCountingSink : public TTreeSink {
public:
  void *AddTreeNode(void *parent, TQJson *item) override;
  void *FindNodeByKey(const QString &key) override { return FKeys.value(key); }
  void BindNode(void *node, TQJson *item) override;
  void UpdateNodeCaption(void *node, TQJson *item) override;
  int Nodes() const { return int(FNodes.size()); }

private:
  std::deque<TQJson *> FNodes;
  QHash<QString, void *> FKeys;
};
