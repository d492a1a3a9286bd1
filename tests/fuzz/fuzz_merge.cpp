// Backup, restore and whole-file merge: any bytes as a file the user picks. A
// merge into a small database either refuses or saves a database that loads
// again; a restore either refuses and leaves the database as it was, or writes a
// database that loads again.
#include "fuzzsupport.h"

#include "uAtomicFile.h"
#include "uSvrStore.h"

#include <QFile>

namespace {
const char SMALL_DB[] = R"({
  "ID Cards": {"key": "{4803A91A-49D0-4D2B-B6E1-EB7ECC43CB4C}", "type": 5, "title": "用户", "data": [
    {"key": "{C0000000-0000-0000-0000-000000000001}", "type": 1, "title": "admin", "user": "administrator",
     "password": "", "description": "card"}]},
  "Connections": {"key": "{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}", "type": 4, "title": "服务器", "data": [
    {"key": "{F0000000-0000-0000-0000-000000000001}", "type": 3, "title": "folder", "data": [
      {"key": "{50000000-0000-0000-0000-000000000001}", "type": 2, "title": "one", "server": "127.0.0.1",
       "port": 3389, "user": "u", "password": "", "connected": false}]},
    {"key": "{50000000-0000-0000-0000-000000000002}", "type": 2, "title": "two", "server": "127.0.0.2",
     "port": 3389, "user": "u", "password": ""}]},
  "PublicParam": {"diskdevices": false, "printers": false, "smardcards": false, "serialports": false,
                  "serverconsol": false, "useadmin": false, "encryption": false}
})";

// Loads the folder's database as the program starts; false when it refuses.
bool Loads(const QString &folder, QString *why) {
  TSvrStore store(folder);
  TCountingSink sink;
  try {
    store.LoadData(&sink);
    return true;
  } catch (const std::exception &e) {
    *why = QString::fromUtf8(e.what());
    return false;
  }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const QString folder = FreshFuzzFolder();
  const QString input = folder + QStringLiteral("picked.json");
  WriteFuzzFile(input, InputBytes(data, size));
  WriteFuzzFile(folder + DB_FILE_NAME, QByteArray("\xEF\xBB\xBF") + SMALL_DB);
  QString why;

  {
    TSvrStore store(folder);
    store.LoadData();
    bool merged = true;
    try {
      store.Merge(input);
    } catch (const std::exception &) {
      merged = false;
    }
    if (merged) FUZZ_CHECK(Loads(folder, &why), QStringLiteral("the merged database does not load: %1").arg(why));
    store.Backup(folder + QStringLiteral("after-merge.bak"));
  }

  WriteFuzzFile(folder + DB_FILE_NAME, QByteArray("\xEF\xBB\xBF") + SMALL_DB);
  TSvrStore store(folder);
  store.LoadData();
  const QByteArray before = ReadWholeFile(folder + DB_FILE_NAME);
  try {
    store.Restore(input);
  } catch (const std::exception &) {
    FUZZ_CHECK(ReadWholeFile(folder + DB_FILE_NAME) == before, QStringLiteral("a refused restore changed the database"));
    return 0;
  }
  FUZZ_CHECK(Loads(folder, &why), QStringLiteral("the restored database does not load: %1").arg(why));
  return 0;
}
