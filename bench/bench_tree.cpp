// The main window's tree for the generated 10,000-server database: time to a
// populated, shown tree against nlohmann-json's parse of the same file, the cost
// of one edit (caption and save), the longest stall of the event loop while the
// window is built, and a bulk import of 1,000 lines through the window's command
// against one save of the database. The same tree for 100,000 servers shows
// whether building it is linear, and the heap in use says what a server costs the
// window, document included. "--make" and "--once" (below) serve a profiler.
#include "benchdb.h"
#include "benchisolate.h"

#include "uMsgTools.h"
#include "uQJson.h"
#include "uSvrStore.h"
#include "ufrmImport.h"
#include "ufrmMain.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <malloc.h>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace {
constexpr int RUNS = 5;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Bytes the heap has handed out and not yet taken back.
double HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return double(m.uordblks + m.hblkhd);
}

int CountServers(const TfrmMain &w) {
  int servers = 0;
  for (QTreeWidgetItemIterator it(w.tvSvr); *it; ++it)
    if (TfrmMain::NodeItem(*it) && TfrmMain::NodeItem(*it)->IntByName(QStringLiteral("type"), 0) == 2) ++servers;
  return servers;
}

QString WriteDatabase(const QTemporaryDir &dir, const QByteArray &file) {
  const QString folder = dir.path() + QLatin1Char('/');
  QFile f(folder + DB_FILE_NAME);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(file) != file.size()) std::abort();
  return folder;
}

// Creates the window on folder from inside the running event loop, with a 5 ms
// heartbeat beside it, and returns {ms to a shown populated tree, longest gap
// between two heartbeats}.
std::pair<double, double> BuildOnce(const QString &folder, int expected = 10000) {
  QElapsedTimer clock;
  qint64 last = 0, maxGap = 0;
  QTimer beat;
  beat.setInterval(5);
  QObject::connect(&beat, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    maxGap = std::max(maxGap, now - last);
    last = now;
  });
  std::unique_ptr<TfrmMain> w;
  double shownMs = 0;
  clock.start();
  beat.start();
  QTimer::singleShot(20, [&] {
    QElapsedTimer t;
    t.start();
    w = std::make_unique<TfrmMain>(folder);
    w->FExitProcess = [](int) {};
    w->show();
    (void)QTest::qWaitForWindowExposed(w.get());
    while (w->Loading()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    shownMs = double(t.nsecsElapsed()) / 1e6;
  });
  while (!w || clock.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  beat.stop();
  const int servers = CountServers(*w);
  if (expected >= 0 && servers != expected) std::fprintf(stderr, "bench_tree: the tree shows %d servers, not %d\n", servers, expected);
  w->FStore.Unlock();
  return {shownMs, double(maxGap)};
}

// A window on a fresh copy of the database, loaded.
// The window on the database already in folder, once its load and probe start are over.
std::unique_ptr<TfrmMain> OpenWindow(const QString &folder) {
  auto w = std::make_unique<TfrmMain>(folder);
  w->FExitProcess = [](int) {};
  while (w->Loading()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  // The probes of a fresh load start in batches from the event loop: let them, so
  // that they are not counted in what follows.
  QElapsedTimer settle;
  settle.start();
  while (settle.elapsed() < 1500) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return w;
}

std::unique_ptr<TfrmMain> OpenLoaded(const QString &folder, const QByteArray &file) {
  QFile f(folder + DB_FILE_NAME);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(file) != file.size()) std::abort();
  f.close();
  return OpenWindow(folder);
}

// Heap bytes per server of the loaded document alone and of the whole window
// (document, nodes, probes), each once the load and the probe start are over.
std::pair<double, double> BytesPerServer(const QString &folder, int servers) {
  malloc_trim(0);
  const double before = HeapInUse();
  double doc = 0;
  {
    TSvrStore store(folder);
    store.SetReadOnly(true);
    store.LoadData(nullptr);
    doc = (HeapInUse() - before) / servers;
  }
  malloc_trim(0);
  const double beforeWindow = HeapInUse();
  auto w = OpenWindow(folder);
  const double window = (HeapInUse() - beforeWindow) / servers;
  w->FStore.Unlock();
  return {doc, window};
}

// One bulk import of lines through the window's command, as a user pastes them
// into the import dialog and presses "导入"; returns its milliseconds.
double ImportOnce(TfrmMain &w, const QString &lines) {
  QTimer poll;
  poll.setInterval(1);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto *dlg = qobject_cast<TfrmImport *>(QApplication::activeModalWidget());
    if (!dlg) return;
    poll.stop();
    dlg->redtClient->setPlainText(lines);
    dlg->btnImport->click();
    dlg->btnCancel->click();
  });
  poll.start();
  QElapsedTimer t;
  t.start();
  w.actBulkImportExecute();
  return double(t.nsecsElapsed()) / 1e6;
}
} // namespace

int main(int argc, char **argv) {
  // Every server node starts a probe: the 10,000 generated addresses must not be
  // pinged for real, so the run moves into a network namespace with no route out.
  if (!RunIsolated(argc, argv, "bench_tree", true)) return 1;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // For a profiler: "--make N DIR" writes a database of N servers into DIR, and
  // "--once DIR" only builds the window on it once.
  if (argc == 4 && std::string(argv[1]) == "--make") {
    const int n = std::max(1, std::atoi(argv[2]) / BENCH_FOLDERS);
    QFile f(QString::fromLocal8Bit(argv[3]) + QLatin1Char('/') + DB_FILE_NAME);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(MakeBenchDatabase(n)) > 0 ? 0 : 1;
  }
  if (argc == 3 && std::string(argv[1]) == "--once") {
    const QString onceFolder = QString::fromLocal8Bit(argv[2]) + QLatin1Char('/');
    const auto [shown, gap] = BuildOnce(onceFolder, -1);
    std::printf("tree_ms=%.1f max_block_ms=%.0f\n", shown, gap);
    return 0;
  }
  QTemporaryDir dir;
  const QByteArray file = MakeBenchDatabase();
  const QString folder = WriteDatabase(dir, file);

  std::vector<double> parse, tree, block, edit;
  for (int r = 0; r < RUNS; ++r) {
    QElapsedTimer t;
    t.start();
    QFile f(folder + DB_FILE_NAME);
    f.open(QIODevice::ReadOnly);
    const QByteArray bytes = f.readAll();
    nlohmann::json j = nlohmann::json::parse(bytes.constData() + 3, bytes.constData() + bytes.size());
    parse.push_back(double(t.nsecsElapsed()) / 1e6);
    (void)j;
  }
  for (int r = 0; r < RUNS; ++r) {
    const auto [shown, gap] = BuildOnce(folder);
    tree.push_back(shown);
    block.push_back(gap);
  }

  // One edit: a server's title changes, its folder's caption is recomputed and the
  // whole document saved, as the editing commands do.
  {
    TfrmMain w(folder);
    w.FExitProcess = [](int) {};
    while (w.Loading()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QTreeWidgetItem *folderNode = w.tvSvr->topLevelItem(1)->child(100);
    TQJson *folderItem = TfrmMain::NodeItem(folderNode);
    TQJson *server = folderItem->ItemByName(QStringLiteral("data"))->Items(7);
    for (int r = 0; r < RUNS; ++r) {
      QElapsedTimer t;
      t.start();
      server->ForcePath(QStringLiteral("title"))->SetAsString(QStringLiteral("edited %1").arg(r));
      folderNode->child(7)->setText(0, server->ValueByName(QStringLiteral("title"), QString()));
      w.UpdateNodeCaption(folderNode, folderItem);
      w.SaveData(w.FQJson(), false);
      edit.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    w.FStore.Unlock();
  }

  // 1,000 lines pasted into the import dialog and imported into the 10,000-server
  // database, nodes and the one save included, beside one save of that database.
  std::vector<double> save, import;
  {
    QString lines;
    for (int i = 0; i < 1000; ++i)
      lines += QStringLiteral("10.200.%1.%2,admin,secret%3,3389\n").arg(i / 250).arg(i % 250 + 1).arg(i);
    TMsgTools::SetTestHook([](const TMsgRecord &) { return int(QMessageBox::Ok); });
    for (int r = 0; r < RUNS; ++r) {
      std::unique_ptr<TfrmMain> w = OpenLoaded(folder, file);
      QElapsedTimer t;
      t.start();
      w->SaveData(w->FQJson(), true);
      save.push_back(double(t.nsecsElapsed()) / 1e6);
      const int savesBefore = w->FStore.SaveCount();
      import.push_back(ImportOnce(*w, lines));
      if (w->FStore.SaveCount() - savesBefore != 1)
        std::fprintf(stderr, "bench_tree: the import saved %d times\n", w->FStore.SaveCount() - savesBefore);
      w->FStore.Unlock();
    }
    TMsgTools::SetTestHook(nullptr);
  }

  // The same window for ten times the servers: building it must stay linear.
  const auto [docBytes, windowBytes] = BytesPerServer(folder, 10000);
  std::vector<double> tree100k;
  {
    QTemporaryDir bigDir;
    const QString bigFolder = WriteDatabase(bigDir, MakeBenchDatabase(BENCH_SERVERS_PER_FOLDER * 10));
    for (int r = 0; r < 3; ++r) tree100k.push_back(BuildOnce(bigFolder, 100000).first);
  }

  const double p = Median(parse), tr = Median(tree), e = Median(edit), b = *std::max_element(block.begin(), block.end());
  const double tr100k = Median(tree100k);
  const double sv = Median(save), im = Median(import);
  std::printf("file: %.2f MB, 10000 servers, 200 folders, 100 ID cards; median of %d runs\n", file.size() / 1e6, RUNS);
  std::printf("baseline nlohmann-json parse     %8.1f ms\n", p);
  std::printf("window with shown, populated tree %8.1f ms   ratio %.2f (target <= 10)\n", tr, tr / p);
  std::printf("one edit: caption + save          %8.1f ms   (target <= 50)\n", e);
  std::printf("longest event-loop stall          %8.1f ms   (target <= 100)\n", b);
  std::printf("one save of the database          %8.1f ms\n", sv);
  std::printf("import_1000_into_10k_ms           %8.1f ms   ratio %.2f to one save (target <= 3): %s\n", im, im / sv,
              im <= 3 * sv ? "met" : "NOT met");
  std::printf("window with 100,000 servers        %8.1f ms   ratio %.2f to 10,000 (target <= 10: linear)\n", tr100k,
              tr100k / tr);
  std::printf("heap per server: document %.0f bytes, whole window %.0f bytes\n", docBytes, windowBytes);
  std::printf("RESULT tree/parse=%.2f edit_save_ms=%.1f max_block_ms=%.0f save_ms=%.1f import_1000_into_10k_ms=%.1f "
              "import/save=%.2f tree_10k_ms=%.0f tree_100k/tree_10k=%.2f doc_bytes_per_server=%.0f "
              "window_bytes_per_server=%.0f\n",
              tr / p, e, b, sv, im, im / sv, tr, tr100k / tr, docBytes, windowBytes);
  return 0;
}
