// The database file reader: any bytes as SvrDB.json, plain or enciphered. A file
// that reads must save to bytes that read back as the same document, and the
// start-up load (read-only, so nothing is written) either succeeds or refuses.
#include "fuzzsupport.h"

#include "uSvrStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const QString folder = FreshFuzzFolder();
  WriteFuzzFile(folder + DB_FILE_NAME, InputBytes(data, size));

  {
    TSvrStore store(folder);
    store.SetReadOnly(true);
    TQJson doc;
    bool read = true;
    try {
      store.ReadDbFile(&doc);
    } catch (const std::exception &) {
      read = false;
    }
    if (read && !doc.IsNull()) {
      const std::string before = doc.EncodeUtf8(false);
      WriteFuzzFile(store.DbFileName(), store.EncodeDbFile(doc));
      TQJson back;
      try {
        store.ReadDbFile(&back);
      } catch (const std::exception &e) {
        FuzzFail("a saved document does not read back", QString::fromUtf8(e.what()));
      }
      FUZZ_CHECK(back.EncodeUtf8(false) == before, QStringLiteral("save and read changed the document"));
    }
    WriteFuzzFile(folder + DB_FILE_NAME, InputBytes(data, size));
  }

  LoadReadOnlyAndCheck(folder, QStringLiteral("load"));
  return 0;
}
