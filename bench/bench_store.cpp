// The store's start-up load and saves on a large generated database, each against
// nlohmann-json's own parse and dump of the same text measured in the same run.
#include "uAtomicFile.h"
#include "uEncrypt.h"
#include "uQJson.h"
#include "uRdpConst.h"
#include "uSvrStore.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fcntl.h>
#include <map>
#include <random>
#include <unistd.h>

namespace {

constexpr int FOLDERS = 200;
constexpr int SERVERS_PER_FOLDER = 50;
constexpr int ID_CARDS = 100;

std::mt19937 g_rng(20240611);

int Random(int from, int to) { return std::uniform_int_distribution<int>(from, to)(g_rng); }
bool Chance(int percent) { return Random(1, 100) <= percent; }

QString Key() {
  auto hex = [](int digits) {
    QString s;
    for (int i = 0; i < digits; ++i) s += QLatin1Char("0123456789ABCDEF"[Random(0, 15)]);
    return s;
  };
  return QStringLiteral("{%1-%2-%3-%4-%5}").arg(hex(8), hex(4), hex(4), hex(4), hex(12));
}

QString Password() {
  QString p;
  const int n = Random(8, 14);
  for (int i = 0; i < n; ++i) p += QChar(char16_t(Random(33, 126)));
  return EncryptPwd(p);
}

const char *const PLACES[] = {"北京机房", "上海机房", "广州", "Web", "DB", "财务", "Test", "办公网"};
const char *const ROLES[] = {"应用服务器", "数据库", "web", "app", "文件服务器", "dc", "域控", "backup"};
const char *const NOTES[] = {"", "", "", "生产环境", "测试", "owner: ops team", "旧系统，勿重启", "migrated 2023"};

// A server as the connection editor writes one, with the null members other
// operations leave behind.
void AddServer(TQJson *data, int n) {
  TQJson *s = data->Add();
  s->Add(QStringLiteral("type"), int(rtServer));
  s->Add(QStringLiteral("key"), Key());
  s->Add(QStringLiteral("title"), QStringLiteral("%1-%2").arg(QString::fromUtf8(ROLES[n % 8])).arg(n, 5, 10, QLatin1Char('0')));
  s->Add(QStringLiteral("server"), QStringLiteral("10.%1.%2.%3").arg(Random(0, 255)).arg(Random(0, 255)).arg(Random(1, 254)));
  s->Add(QStringLiteral("port"), Chance(80) ? 3389 : Random(1024, 65535));
  s->Add(QStringLiteral("user"), Chance(70) ? QStringLiteral("administrator") : QStringLiteral("ops%1").arg(Random(1, 99)));
  s->Add(QStringLiteral("password"), Password());
  const auto &size = DESKTOP_SIZES[size_t(Random(0, 6))];
  s->Add(QStringLiteral("width"), size.Width < 0 ? 1440 : size.Width);
  s->Add(QStringLiteral("height"), size.Height < 0 ? 900 : size.Height);
  s->Add(QStringLiteral("fullscreen"), Chance(60));
  s->Add(QStringLiteral("colordeepth"), COLOR_DEPTHS[size_t(Random(0, 4))].Value);
  s->Add(QStringLiteral("description"), QString::fromUtf8(NOTES[Random(0, 7)]));
  s->Add(QStringLiteral("diskdevices"), Chance(30));
  s->Add(QStringLiteral("printers"), Chance(10));
  s->Add(QStringLiteral("smardcards"), false);
  s->Add(QStringLiteral("serialports"), false);
  s->Add(QStringLiteral("connected"), false);
  s->Add(QStringLiteral("domain"), Chance(50) ? QStringLiteral("CORP") : QString());
  s->Add(QStringLiteral("data"));
  if (Chance(20)) {
    s->Add(QStringLiteral("email"));
    s->Add(QStringLiteral("sendmailtimeout"));
  }
}

// 10,000 servers in 200 folders and 100 ID cards, in the order the program saves.
QByteArray MakeDatabase() {
  TQJson doc;
  doc.SetDataType(TJsonType::Object);
  TQJson *cards = doc.Add(NAME_IDCARDS, TJsonType::Object);
  cards->Add(QStringLiteral("key"), KEY_IDCARD_ROOT);
  cards->Add(QStringLiteral("type"), int(rtIDCardRoot));
  cards->Add(QStringLiteral("title"), TITLE_IDCARD_ROOT);
  TQJson *cardData = cards->AddArray(QStringLiteral("data"));
  cards->Add(QStringLiteral("description"));
  for (int i = 0; i < ID_CARDS; ++i) {
    TQJson *c = cardData->Add();
    c->Add(QStringLiteral("type"), int(rtIDCard));
    c->Add(QStringLiteral("key"), Key());
    c->Add(QStringLiteral("title"), i % 3 ? QStringLiteral("运维账号 %1").arg(i) : QStringLiteral("admin set %1").arg(i));
    c->Add(QStringLiteral("description"), i % 2 ? QStringLiteral("共用管理员") : QString());
    c->Add(QStringLiteral("user"), QStringLiteral("admin%1").arg(i));
    c->Add(QStringLiteral("password"), Password());
    c->Add(QStringLiteral("data"));
  }
  TQJson *conns = doc.Add(NAME_CONNECTIONS, TJsonType::Object);
  conns->Add(QStringLiteral("key"), KEY_CONNECTIONS_ROOT);
  conns->Add(QStringLiteral("type"), int(rtConnectionsRoot));
  conns->Add(QStringLiteral("title"), TITLE_CONNECTIONS_ROOT);
  TQJson *connData = conns->AddArray(QStringLiteral("data"));
  int n = 0;
  for (int f = 0; f < FOLDERS; ++f) {
    TQJson *folder = connData->Add();
    folder->Add(QStringLiteral("key"), Key());
    folder->Add(QStringLiteral("type"), int(rtFolder));
    folder->Add(QStringLiteral("title"), QStringLiteral("%1 %2").arg(QString::fromUtf8(PLACES[f % 8])).arg(f));
    TQJson *data = folder->AddArray(QStringLiteral("data"));
    folder->Add(QStringLiteral("description"));
    for (int s = 0; s < SERVERS_PER_FOLDER; ++s) AddServer(data, ++n);
  }
  TQJson *pp = doc.Add(NAME_PUBLICPARAM, TJsonType::Object);
  for (const char *sw : {"diskdevices", "printers", "smardcards", "serialports", "serverconsol", "useadmin", "encryption"})
    pp->Add(QString::fromLatin1(sw), false);
  pp->Add(QStringLiteral("width"), 1280);
  pp->Add(QStringLiteral("height"), 1024);
  pp->Add(QStringLiteral("fullscreen"), true);
  pp->Add(QStringLiteral("fullscreenframe"), true);
  pp->Add(QStringLiteral("email"), QStringLiteral("ops@example.com"));
  pp->Add(QStringLiteral("intervaltime"), 5);
  pp->Add(QStringLiteral("retrytimes"), 3);

  const std::string text = doc.EncodeUtf8(true);
  return QByteArray("\xEF\xBB\xBF") + QByteArray(text.data(), qsizetype(text.size()));
}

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
    nlohmann::json j = nlohmann::json::parse(g_fx->Text);
    benchmark::DoNotOptimize(j);
  }
}

void BM_BaselineDump(benchmark::State &state) {
  for (auto _ : state) {
    std::string s = g_fx->Parsed.dump(2);
    benchmark::DoNotOptimize(s);
  }
}

// --- ours

void BM_LoadData(benchmark::State &state) {
  for (auto _ : state) {
    TSvrStore store(g_fx->Folder);
    store.LoadData(nullptr);
    benchmark::DoNotOptimize(store.FQJson);
  }
}

void SetEncryption(bool on) {
  g_fx->Store->FQJson->ForcePath(QStringLiteral("PublicParam.encryption"))->SetAsBoolean(on);
}

void BM_SavePlain(benchmark::State &state) {
  SetEncryption(false);
  for (auto _ : state) g_fx->Store->SaveData(g_fx->Store->FQJson, true);
}

void BM_SaveEnciphered(benchmark::State &state) {
  SetEncryption(true);
  for (auto _ : state) g_fx->Store->SaveData(g_fx->Store->FQJson, true);
  SetEncryption(false);
}

// --- where a plain save spends its time

void BM_EncodePlain(benchmark::State &state) {
  SetEncryption(false);
  for (auto _ : state) {
    QByteArray b = g_fx->Store->EncodeDbFile(*g_fx->Store->FQJson);
    benchmark::DoNotOptimize(b);
  }
}

void BM_EncodeEnciphered(benchmark::State &state) {
  SetEncryption(true);
  for (auto _ : state) {
    QByteArray b = g_fx->Store->EncodeDbFile(*g_fx->Store->FQJson);
    benchmark::DoNotOptimize(b);
  }
  SetEncryption(false);
}

void BM_WriteAtomic(benchmark::State &state) {
  const QString path = g_fx->Folder + QStringLiteral("write-test.json");
  for (auto _ : state) WriteFileAtomic(path, g_fx->FileBytes);
  QFile::remove(path);
}

// The same temporary-file-and-rename without any fsync: the difference is the
// price of durability.
void BM_WriteNoSync(benchmark::State &state) {
  const QByteArray path = QFile::encodeName(g_fx->Folder + QStringLiteral("write-test.json"));
  const QByteArray tmp = path + ".tmp";
  for (auto _ : state) {
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, g_fx->FileBytes.constData(), size_t(g_fx->FileBytes.size())) != g_fx->FileBytes.size()) {
      state.SkipWithError("cannot write the test file");
      break;
    }
    ::close(fd);
    ::rename(tmp.constData(), path.constData());
  }
  ::unlink(path.constData());
}

// Keeps the median of each benchmark's repetitions, in milliseconds.
class TCollector : public benchmark::ConsoleReporter {
public:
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
  fx.FileBytes = MakeDatabase();
  fx.Text.assign(fx.FileBytes.constData() + 3, size_t(fx.FileBytes.size() - 3));
  WriteFileAtomic(fx.Folder + DB_FILE_NAME, fx.FileBytes);
  fx.Parsed = nlohmann::json::parse(fx.Text);
  fx.Store = std::make_unique<TSvrStore>(fx.Folder);
  fx.Store->LoadData(nullptr);
  // A load that had to repair something would also measure a save.
  if (QFile(fx.Folder + DB_FILE_NAME).size() != fx.FileBytes.size()) {
    fprintf(stderr, "bench_store: the generated database was rewritten by the load\n");
    return 1;
  }
  printf("database: %d servers in %d folders, %d ID cards, %.2f MB of JSON text\n", FOLDERS * SERVERS_PER_FOLDER,
         FOLDERS, ID_CARDS, double(fx.Text.size()) / 1e6);

  const int reps = 5;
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
  const double mb = double(fx.Text.size()) / 1e6;
  printf("\nmedian of %d repetitions, wall time\n", reps);
  printf("load (read, parse, repairs)   %8.2f ms   baseline parse %8.2f ms   ratio %.2f (target <= 2)\n", load, parse,
         load / parse);
  printf("plain save (SaveData)         %8.2f ms   baseline dump  %8.2f ms   ratio %.2f (target <= 2)\n", save, dump,
         save / dump);
  if (atomic > 0 && noSync > 0)
    printf("  of which: encode %.2f ms, write with fsync %.2f ms (fsync %.2f ms); save without fsync / dump %.2f\n",
           encode, atomic, atomic - noSync, (save - (atomic - noSync)) / dump);
  printf("enciphered save               %8.2f ms   %.1f MB/s of document text (encode+cipher %.2f ms)\n", encSave,
         mb / (encSave / 1000), encEncode);
  printf("RESULT load/parse=%.2f save/dump=%.2f enc_save_MBps=%.1f\n", load / parse, save / dump, mb / (encSave / 1000));
  return 0;
}
