// The main window's tree for the generated 10,000-server database: time to a
// populated, shown tree against nlohmann-json's parse of the same file, the cost
// of one edit (caption and save), and the longest stall of the event loop while
// the window is built.
#include "benchdb.h"

#include "uQJson.h"
#include "uSvrStore.h"
#include "ufrmMain.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <nlohmann/json.hpp>

#include <algorithm>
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

// Creates the window on folder from inside the running event loop, with a 5 ms
// heartbeat beside it, and returns {ms to a shown populated tree, longest gap
// between two heartbeats}.
std::pair<double, double> BuildOnce(const QString &folder) {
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
  int servers = 0;
  for (QTreeWidgetItemIterator it(w->tvSvr); *it; ++it)
    if (TfrmMain::NodeItem(*it) && TfrmMain::NodeItem(*it)->IntByName(QStringLiteral("type"), 0) == 2) ++servers;
  if (servers != 10000) std::fprintf(stderr, "bench_tree: the tree shows %d servers, not 10000\n", servers);
  w->FStore.Unlock();
  return {shownMs, double(maxGap)};
}
} // namespace

int main(int argc, char **argv) {
  // Every server node starts a probe: the 10,000 generated addresses must not be
  // pinged for real, so the run moves into a network namespace with no route out.
  if (qEnvironmentVariableIsEmpty("DESKFLEET_BENCH_ISOLATED")) {
    setenv("DESKFLEET_BENCH_ISOLATED", "1", 1);
    std::vector<char *> args = {const_cast<char *>("unshare"), const_cast<char *>("-rn"), const_cast<char *>("--")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("unshare", args.data());
    std::perror("bench_tree: unshare");
    return 1;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QTemporaryDir dir;
  const QString folder = dir.path() + QLatin1Char('/');
  const QByteArray file = MakeBenchDatabase();
  {
    QFile f(folder + DB_FILE_NAME);
    if (!f.open(QIODevice::WriteOnly) || f.write(file) != file.size()) return 1;
  }
  const std::string text = file.mid(3).toStdString();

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

  const double p = Median(parse), tr = Median(tree), e = Median(edit), b = *std::max_element(block.begin(), block.end());
  std::printf("file: %.2f MB, 10000 servers, 200 folders, 100 ID cards; median of %d runs\n", file.size() / 1e6, RUNS);
  std::printf("baseline nlohmann-json parse     %8.1f ms\n", p);
  std::printf("window with shown, populated tree %8.1f ms   ratio %.2f (target <= 10)\n", tr, tr / p);
  std::printf("one edit: caption + save          %8.1f ms   (target <= 50)\n", e);
  std::printf("longest event-loop stall          %8.1f ms   (target <= 100)\n", b);
  std::printf("RESULT tree/parse=%.2f edit_save_ms=%.1f max_block_ms=%.0f\n", tr / p, e, b);
  return 0;
}
