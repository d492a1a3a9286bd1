// The store's start-up load and saves on a large generated database, each against
// nlohmann-json's own parse and dump of the same text measured in the same run;
// the heap the loaded document holds per server; and the load and save of ten
// times the servers, which must cost ten times as much, not more.
#include "benchdb.h"

#include "uAtomicFile.h"
#include "uEncrypt.h"
#include "uQJson.h"
#include "uRdpConst.h"
#include "uSvrStore.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <fcntl.h>
#include <map>
#include <random>
#include <unistd.h>

namespace {

// Holds the state shared by all the benchmarks, which take only a benchmark::State and so reach it
// through g_fx; main builds it once, and the temporary folder and everything in it are removed
// when it goes out of scope at the end of main.
struct TFixture {
  QTemporaryDir Dir;
  QString Folder;
  QByteArray FileBytes; // as written: byte-order mark and text
  std::string Text;     // the JSON text alone
  nlohmann::json Parsed;
  std::unique_ptr<TSvrStore> Store; // loaded once, for the saves
};
TFixture *g_fx = nullptr;

// --- baseline

void BM_BaselineParse(benchmark::State &state) {
  for (auto _ : state) {
    // The nlohmann parse of the same text that BM_LoadData reads from the file; main divides the
    // load's median by this one's.
    nlohmann::json j = nlohmann::json::parse(g_fx->Text);
    benchmark::DoNotOptimize(j);
  }
}

void BM_BaselineDump(benchmark::State &state) {
  for (auto _ : state) {
    // Dumps with an indent of two from a document parsed once in main, so only serialization is
    // timed; this is the divisor of the plain save's ratio.
    std::string s = g_fx->Parsed.dump(2);
    benchmark::DoNotOptimize(s);
  }
}

// --- ours

void BM_LoadData(benchmark::State &state) {
  for (auto _ : state) {
    // A fresh store each iteration, so every iteration pays the whole read and parse from the
    // folder, plus the store's destruction.
    TSvrStore store(g_fx->Folder);
    store.LoadData(nullptr);
    benchmark::DoNotOptimize(store.Doc());
  }
}

void SetEncryption(bool on) {
  // Sets the flag that the plain and enciphered benchmarks switch in the shared store's document;
  // ForcePath is used so the flag can be set even if the loaded document lacks it.
  g_fx->Store->Doc()->ForcePath(QStringLiteral("PublicParam.encryption"))->SetAsBoolean(on);
}

void BM_SavePlain(benchmark::State &state) {
  SetEncryption(false);
  for (auto _ : state) g_fx->Store->SaveData(g_fx->Store->Doc(), true);
}

void BM_SaveEnciphered(benchmark::State &state) {
  SetEncryption(true);
  for (auto _ : state) g_fx->Store->SaveData(g_fx->Store->Doc(), true);
  // Switching back leaves later benchmarks plain, but the file on disk stays enciphered until main
  // rewrites it.
  SetEncryption(false);
}

// --- where a plain save spends its time

void BM_EncodePlain(benchmark::State &state) {
  SetEncryption(false);
  for (auto _ : state) {
    QByteArray b = g_fx->Store->EncodeDbFile(*g_fx->Store->Doc());
    benchmark::DoNotOptimize(b);
  }
}

void BM_EncodeEnciphered(benchmark::State &state) {
  SetEncryption(true);
  for (auto _ : state) {
    QByteArray b = g_fx->Store->EncodeDbFile(*g_fx->Store->Doc());
    benchmark::DoNotOptimize(b);
  }
  SetEncryption(false);
}

void BM_WriteAtomic(benchmark::State &state) {
  // A separate file name, so the database file the store loads is not touched.
  const QString path = g_fx->Folder + QStringLiteral("write-test.json");
  for (auto _ : state) WriteFileAtomic(path, g_fx->FileBytes);
  QFile::remove(path);
}

// The same temporary-file-and-rename without any fsync: the difference is the
// price of durability.
void BM_WriteNoSync(benchmark::State &state) {
  // encodeName gives the path in the local file-system encoding that the POSIX calls expect.
  const QByteArray path = QFile::encodeName(g_fx->Folder + QStringLiteral("write-test.json"));
  const QByteArray tmp = path + ".tmp";
  for (auto _ : state) {
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A short write counts as a failure just like a failed open, and stops the benchmark with an
    // error.
    if (fd < 0 || ::write(fd, g_fx->FileBytes.constData(), size_t(g_fx->FileBytes.size())) != g_fx->FileBytes.size()) {
      state.SkipWithError("cannot write the test file");
      break;
    }
    ::close(fd);
    ::rename(tmp.constData(), path.constData());
  }
  ::unlink(path.constData());
}

double HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  // Bytes in allocated arena chunks plus bytes in mmap'd blocks, which together are the heap in
  // use at the moment of the call.
  return double(m.uordblks + m.hblkhd);
}

// Milliseconds of a load, of a plain save and of the save's encoding alone for the
// database in folder, medians of runs.
struct TScaleMs {
  double Load, Save, Encode;
};
TScaleMs LoadAndSaveMs(const QString &folder, int runs) {
  std::vector<double> load, save, encode;
  // Each run builds a new store, so each load reads the file from disk; the encode is timed after
  // the save and on its own.
  for (int r = 0; r < runs; ++r) {
    TSvrStore store(folder);
    QElapsedTimer t;
    t.start();
    store.LoadData(nullptr);
    load.push_back(double(t.nsecsElapsed()) / 1e6);
    t.restart();
    store.SaveData(store.Doc(), true);
    save.push_back(double(t.nsecsElapsed()) / 1e6);
    t.restart();
    benchmark::DoNotOptimize(store.EncodeDbFile(*store.Doc()));
    encode.push_back(double(t.nsecsElapsed()) / 1e6);
  }
  for (auto *v : {&load, &save, &encode}) std::sort(v->begin(), v->end());
  // For three runs, sorted index 1 is the middle value; with an even count this picks the upper of
  // the two middles.
  return {load[load.size() / 2], save[save.size() / 2], encode[encode.size() / 2]};
}

// Keeps the median of each benchmark's repetitions, in milliseconds.
class TCollector : public benchmark::ConsoleReporter {
public:
  // On a terminal the default output is kept; when stdout is redirected, only the tabular layout
  // is kept and colour is dropped.
  TCollector() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}
  std::map<std::string, double> Ms;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        Ms[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);

  TFixture fx;
  g_fx = &fx;
  if (!fx.Dir.isValid()) {
    fprintf(stderr, "bench_store: cannot make a temporary folder\n");
    return 1;
  }
  fx.Folder = fx.Dir.path() + QLatin1Char('/');
  fx.FileBytes = MakeBenchDatabase();
  // The first three bytes are the byte-order mark, so Text holds only the JSON for the nlohmann
  // parse.
  fx.Text.assign(fx.FileBytes.constData() + 3, size_t(fx.FileBytes.size() - 3));
  WriteFileAtomic(fx.Folder + DB_FILE_NAME, fx.FileBytes);
  fx.Parsed = nlohmann::json::parse(fx.Text);
  fx.Store = std::make_unique<TSvrStore>(fx.Folder);
  // Returns free heap to the system before the baseline reading, so that the growth measured next
  // is mostly the loaded document.
  malloc_trim(0);
  const double heapBefore = HeapInUse();
  fx.Store->LoadData(nullptr);
  // Heap growth over the one load divided by the number of servers; for example, 50 MB of growth
  // over 10,000 servers gives 5,000 bytes per server.
  const double docBytes = (HeapInUse() - heapBefore) / (BENCH_FOLDERS * BENCH_SERVERS_PER_FOLDER);
  // A load that had to repair something would also measure a save.
  if (QFile(fx.Folder + DB_FILE_NAME).size() != fx.FileBytes.size()) {
    fprintf(stderr, "bench_store: the generated database was rewritten by the load\n");
    return 1;
  }
  printf("database: %d servers in %d folders, %d ID cards, %.2f MB of JSON text\n", BENCH_FOLDERS * BENCH_SERVERS_PER_FOLDER,
         BENCH_FOLDERS, BENCH_ID_CARDS, double(fx.Text.size()) / 1e6);

  const int reps = 5;
  // Each baseline is registered just before the store benchmark it is compared with, and every
  // enciphered benchmark switches the flag back, so the benchmarks after it start plain.
  for (auto [name, fn] : std::initializer_list<std::pair<const char *, void (*)(benchmark::State &)>>{
           {"BM_BaselineParse", BM_BaselineParse},
           {"BM_LoadData", BM_LoadData},
           {"BM_BaselineDump", BM_BaselineDump},
           {"BM_SavePlain", BM_SavePlain},
           {"BM_SaveEnciphered", BM_SaveEnciphered},
           {"BM_EncodePlain", BM_EncodePlain},
           {"BM_EncodeEnciphered", BM_EncodeEnciphered},
           {"BM_WriteAtomic", BM_WriteAtomic},
           {"BM_WriteNoSync", BM_WriteNoSync},
       })
    benchmark::RegisterBenchmark(name, fn)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Repetitions(reps)
        ->ReportAggregatesOnly(true);

  TCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // A benchmark that did not run, for example one removed by a filter, reads as 0; the check below
  // rejects that for the five figures the ratios need.
  auto ms = [&](const char *n) {
    const auto it = reporter.Ms.find(n);
    return it == reporter.Ms.end() ? 0.0 : it->second;
  };
  const double parse = ms("BM_BaselineParse"), load = ms("BM_LoadData");
  const double dump = ms("BM_BaselineDump"), save = ms("BM_SavePlain"), encSave = ms("BM_SaveEnciphered");
  const double encode = ms("BM_EncodePlain"), encEncode = ms("BM_EncodeEnciphered");
  const double atomic = ms("BM_WriteAtomic"), noSync = ms("BM_WriteNoSync");
  if (parse <= 0 || dump <= 0 || load <= 0 || save <= 0 || encSave <= 0) {
    fprintf(stderr, "bench_store: a benchmark did not run (filtered out?)\n");
    return 1;
  }
  // Ten times the servers, timed directly: a few runs of each are enough to see
  // whether the cost grows faster than the file.
  // The enciphered saves above left the file enciphered.
  WriteFileAtomic(fx.Folder + DB_FILE_NAME, fx.FileBytes);
  // Timed on the rewritten fixture file, so these are plain loads and saves of the base size.
  const TScaleMs s10k = LoadAndSaveMs(fx.Folder, 3);
  TScaleMs s100k{};
  {
    QTemporaryDir bigDir;
    const QString bigFolder = bigDir.path() + QLatin1Char('/');
    // Ten times the servers per folder, in its own temporary folder, which is removed when this
    // block ends.
    WriteFileAtomic(bigFolder + DB_FILE_NAME, MakeBenchDatabase(BENCH_SERVERS_PER_FOLDER * 10));
    s100k = LoadAndSaveMs(bigFolder, 3);
  }

  const double mb = double(fx.Text.size()) / 1e6;
  printf("\nmedian of %d repetitions, wall time\n", reps);
  printf("load (read, parse, repairs)   %8.2f ms   baseline parse %8.2f ms   ratio %.2f (target <= 2)\n", load, parse,
         load / parse);
  printf("plain save (SaveData)         %8.2f ms   baseline dump  %8.2f ms   ratio %.2f (target <= 2)\n", save, dump,
         save / dump);
  // The fsync cost is atomic minus noSync; with a save of 30 ms, writes of 12 and 4 ms and a dump
  // of 15 ms, fsync is 8 ms and (30 - 8) / 15 gives 1.47.
  if (atomic > 0 && noSync > 0)
    printf("  of which: encode %.2f ms, write with fsync %.2f ms (fsync %.2f ms); save without fsync / dump %.2f\n",
           encode, atomic, atomic - noSync, (save - (atomic - noSync)) / dump);
  printf("enciphered save               %8.2f ms   %.1f MB/s of document text (encode+cipher %.2f ms)\n", encSave,
         mb / (encSave / 1000), encEncode);
  printf("10,000 servers: load %.1f ms, save %.1f ms (encode %.1f ms); 100,000 servers: load %.1f ms (%.2f x), "
         "save %.1f ms (%.2f x), encode %.1f ms (%.2f x) (target <= 10: linear)\n",
         s10k.Load, s10k.Save, s10k.Encode, s100k.Load, s100k.Load / s10k.Load, s100k.Save, s100k.Save / s10k.Save,
         s100k.Encode, s100k.Encode / s10k.Encode);
  printf("document in memory: %.0f bytes per server (file: %.0f bytes per server)\n", docBytes,
         double(fx.FileBytes.size()) / (BENCH_FOLDERS * BENCH_SERVERS_PER_FOLDER));
  // One line with every ratio and figure, in key=value form, so it can be picked out of the
  // console output.
  printf("RESULT load/parse=%.2f save/dump=%.2f enc_save_MBps=%.1f load_100k/load_10k=%.2f save_100k/save_10k=%.2f "
         "encode_100k/encode_10k=%.2f doc_bytes_per_server=%.0f\n",
         load / parse, save / dump, mb / (encSave / 1000), s100k.Load / s10k.Load, s100k.Save / s10k.Save,
         s100k.Encode / s10k.Encode, docBytes);
  return 0;
}
