// Import from other remote desktop managers: any bytes are read as one of the
// known formats or refused with a reason; what is read places into a fresh
// database, and a second placing of the same list adds nothing.
#include "fuzzsupport.h"

#include "uImportFrom.h"
#include "uQJson.h"
#include "uSvrStore.h"

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const QByteArray bytes = InputBytes(data, size);
  TImportOptions options;
  options.MasterPassword = [](const QString &) { return QStringLiteral("fuzz"); };
  TImportList list;
  try {
    list = ParseImport(bytes, QStringLiteral("input.file"), options);
  } catch (const EImportFileError &e) {
    FUZZ_CHECK(!e.Reason.isEmpty(), QStringLiteral("a refusal without a reason"));
    return 0;
  } catch (const EImportPasswordError &) {
    return 0;
  }
  FUZZ_CHECK(list.Format != TImportFormat::Unknown, QStringLiteral("read without a format"));
  for (const TImportServer &s : list.Servers)
    FUZZ_CHECK(!s.Server.isEmpty(), QStringLiteral("a server without an address"));

  TSvrStore store(FreshFuzzFolder());
  store.LoadData();
  const TImportCounts counts = PlaceImport(store, list);
  FUZZ_CHECK(counts.Servers + counts.Present >= int(list.Servers.size()),
             QStringLiteral("%1 servers read, %2 placed, %3 present").arg(list.Servers.size()).arg(counts.Servers).arg(counts.Present));
  const TImportCounts again = PlaceImport(store, list);
  FUZZ_CHECK(again.Servers == 0 && again.Cards == 0 && again.Folders == 0, QStringLiteral("a second import added more"));
  return 0;
}
