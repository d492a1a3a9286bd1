// Bulk text import: any text splits into fields; a line with four fields and a
// password the cipher can hold becomes a server record that keeps address, user
// and password; other lines are refused with their row number.
#include "fuzzsupport.h"

#include "uEncrypt.h"
#include "uQJson.h"
#include "uTextImport.h"

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
  const QStringList lines = ImportLines(text);
  int good = 0;
  for (const QString &line : lines) {
    const QStringList fields = SplitCommaText(line);
    if (fields.size() < 4 || !PasswordFitsCipher(fields[2])) break;
    std::unique_ptr<TQJson> item(MakeServerItem(fields));
    FUZZ_CHECK(item->ValueByName(QStringLiteral("server"), QString()) == fields[0], QStringLiteral("address changed"));
    FUZZ_CHECK(item->ValueByName(QStringLiteral("user"), QString()) == fields[1], QStringLiteral("user changed"));
    FUZZ_CHECK(DecryptPwd(item->ValueByName(QStringLiteral("password"), QString())) == fields[2],
               QStringLiteral("password changed"));
    const int64_t port = item->IntByName(QStringLiteral("port"), -1);
    bool ok = false;
    const int typed = fields[3].toInt(&ok);
    FUZZ_CHECK(port == (ok ? typed : 3389), QStringLiteral("port %1 from %2").arg(port).arg(fields[3]));
    ++good;
  }

  TQJson folder;
  folder.SetDataType(TJsonType::Object);
  try {
    const int n = ImportServerLines(&folder, text);
    FUZZ_CHECK(n == lines.size() && good == lines.size(), QStringLiteral("%1 of %2 lines imported").arg(n).arg(lines.size()));
  } catch (const EImportRowError &e) {
    FUZZ_CHECK(e.Row == good, QStringLiteral("row %1 refused, %2 expected").arg(e.Row).arg(good));
  }
  FUZZ_CHECK(folder.ItemByName(QStringLiteral("data"))->Count() == good,
             QStringLiteral("the lines before a refused one are not all kept"));
  return 0;
}
