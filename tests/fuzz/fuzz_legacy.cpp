// The earlier list formats read at the first start when no database exists: an
// input that starts with '{' (after an optional byte-order mark and blanks) is
// SvrList.json, anything else SvrList.ini (whose sections start with '['). The conversion runs read-only, so it
// writes nothing; it either gives a database or refuses.
#include "fuzzsupport.h"

#include "uRdpCommon.h"
#include "uSvrStore.h"

namespace {
bool LooksLikeJson(const QByteArray &bytes) {
  qsizetype i = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) <= 0x20) ++i;
  return i < bytes.size() && bytes[i] == '{';
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const QString folder = FreshFuzzFolder();
  const QByteArray bytes = InputBytes(data, size);
  const bool json = LooksLikeJson(bytes);
  WriteFuzzFile(folder + (json ? LIST_JSON_FILE_NAME : LIST_INI_FILE_NAME), bytes);

  if (!json) {
    TRdpIniList ini(folder + LIST_INI_FILE_NAME);
    try {
      for (const TSvrItem &s : ini.GetSvrList())
        FUZZ_CHECK(s.Group.GroupName == ini.FindGroup(s.Group.GroupId).GroupName,
                   QStringLiteral("server %1 names another group than its number").arg(s.Id));
    } catch (const std::exception &) {
    }
  }

  LoadReadOnlyAndCheck(folder, QStringLiteral("conversion"));
  return 0;
}
