// The baseline of the first real web page: the smallest program that shows one page
// in a QWebEngineView. Prints the resident memory (with the engine's helper
// processes) that the view and the loaded page add, and the time from making the
// view to the end of the load: MEASURE added_kb=N added_pss_kb=N processes=N load_ms=N
#include "procmem.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWebEngineView>

#include <cstdio>
#include <unistd.h>

namespace {
void Settle(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}
} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: web_baseline URL\n");
    return 2;
  }
  QApplication app(argc, argv);
  Settle(300);
  const procmem::TTreeMem before = procmem::TreeMem(::getpid());
  QElapsedTimer t;
  t.start();

  QWebEngineView view;
  view.resize(640, 530);
  view.show();
  bool loaded = false;
  QObject::connect(&view, &QWebEngineView::loadFinished, [&](bool ok) { loaded = ok; });
  view.load(QUrl(QString::fromLocal8Bit(argv[1])));
  while (!loaded && t.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  if (!loaded) {
    std::fprintf(stderr, "web_baseline: the page did not load\n");
    return 1;
  }
  const double loadMs = double(t.nsecsElapsed()) / 1e6;
  Settle(1500);
  const procmem::TTreeMem after = procmem::TreeMem(::getpid());
  std::printf("MEASURE added_kb=%lld added_pss_kb=%lld processes=%d load_ms=%.1f\n", after.RssKb - before.RssKb,
              after.PssKb - before.PssKb, after.Processes, loadMs);
  return 0;
}
