/*
 * Builds the shared benchmark database from one fixed-seed generator, so every key, password,
 * address and choice follows from the order of the calls that draw from it. MakeBenchDatabase
 * fills a TQJson object with the ID-card root and its cards, then the connections root with its
 * folders, each holding servers made by AddServer, then the public parameters. The result is
 * encoded as UTF-8 text behind a byte-order mark. The generator is never reseeded, so a second
 * call in the same process continues the sequence and gives different keys and passwords.
 */
#include "benchdb.h"

#include "uEncrypt.h"
#include "uQJson.h"
#include "uRdpConst.h"

#include <QString>

#include <random>

namespace {

constexpr int FOLDERS = BENCH_FOLDERS;
constexpr int ID_CARDS = BENCH_ID_CARDS;

// One generator for all random values, with a fixed seed, so that a fresh process draws the same
// sequence with the same standard library.
std::mt19937 g_rng(20240611);

// Both ends are inclusive: Random(1, 100) yields 1 to 100, so Chance(80) is true for 80 of those
// 100 values.
int Random(int from, int to) { return std::uniform_int_distribution<int>(from, to)(g_rng); }
bool Chance(int percent) { return Random(1, 100) <= percent; }

QString Key() {
  auto hex = [](int digits) {
    QString s;
    // Random(0, 15) indexes the sixteen digits, and the groups of 8, 4, 4, 4 and 12 digits give 32
    // digits between braces.
    for (int i = 0; i < digits; ++i) s += QLatin1Char("0123456789ABCDEF"[Random(0, 15)]);
    return s;
  };
  return QStringLiteral("{%1-%2-%3-%4-%5}").arg(hex(8), hex(4), hex(4), hex(4), hex(12));
}

QString Password() {
  QString p;
  const int n = Random(8, 14);
  // Printable ASCII from 33 to 126, so no spaces, between 8 and 14 characters; only the EncryptPwd
  // form is stored.
  for (int i = 0; i < n; ++i) p += QChar(char16_t(Random(33, 126)));
  return EncryptPwd(p);
}

// These arrays are indexed modulo 8 or by Random(0, 7), so each must keep eight entries; three of
// the eight notes are empty.
const char *const PLACES[] = {"北京机房", "上海机房", "广州", "Web", "DB", "财务", "Test", "办公网"};
const char *const ROLES[] = {"应用服务器", "数据库", "web", "app", "文件服务器", "dc", "域控", "backup"};
const char *const NOTES[] = {"", "", "", "生产环境", "测试", "owner: ops team", "旧系统，勿重启", "migrated 2023"};

// A server as the connection editor writes one, with the null members other
// operations leave behind.
void AddServer(TQJson *data, int n) {
  TQJson *s = data->Add();
  s->Add(QStringLiteral("type"), int(rtServer));
  s->Add(QStringLiteral("key"), Key());
  // The role cycles with n, and the number is padded to five digits: n = 7 gives ROLES[7] followed
  // by "-00007".
  s->Add(QStringLiteral("title"), QStringLiteral("%1-%2").arg(QString::fromUtf8(ROLES[n % 8])).arg(n, 5, 10, QLatin1Char('0')));
  s->Add(QStringLiteral("server"), QStringLiteral("10.%1.%2.%3").arg(Random(0, 255)).arg(Random(0, 255)).arg(Random(1, 254)));
  s->Add(QStringLiteral("port"), Chance(80) ? 3389 : Random(1024, 65535));
  s->Add(QStringLiteral("user"), Chance(70) ? QStringLiteral("administrator") : QStringLiteral("ops%1").arg(Random(1, 99)));
  s->Add(QStringLiteral("password"), Password());
  // Only the first seven desktop sizes are drawn; a negative width or height is stored as 1440 or
  // 900.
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

} // namespace

// The servers in 200 folders and 100 ID cards, in the order the program saves.

QByteArray MakeBenchDatabase(int serversPerFolder) {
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
    // Cards whose index is divisible by 3 (0, 3, 6, ...) get the "admin set" title; the others get
    // the first form.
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
  // Numbering runs on across folders, so with 50 servers per folder they run from 1 to 10,000.
  int n = 0;
  for (int f = 0; f < FOLDERS; ++f) {
    TQJson *folder = connData->Add();
    folder->Add(QStringLiteral("key"), Key());
    folder->Add(QStringLiteral("type"), int(rtFolder));
    folder->Add(QStringLiteral("title"), QStringLiteral("%1 %2").arg(QString::fromUtf8(PLACES[f % 8])).arg(f));
    TQJson *data = folder->AddArray(QStringLiteral("data"));
    folder->Add(QStringLiteral("description"));
    for (int s = 0; s < serversPerFolder; ++s) AddServer(data, ++n);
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
  // Prepends the bytes EF BB BF, the UTF-8 byte-order mark, before the JSON text.
  return QByteArray("\xEF\xBB\xBF") + QByteArray(text.data(), qsizetype(text.size()));
}

