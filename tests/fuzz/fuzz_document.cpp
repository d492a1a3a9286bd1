// The document parser: any bytes either parse or are refused; what parses encodes
// to a text that parses back to the same document, and every typed read of every
// item is defined.
#include "fuzzsupport.h"

#include "uQJson.h"

#include <cmath>
#include <memory>
#include <vector>

namespace {
// The int64 range as doubles: -2^63 is exact, 2^63 is the first value above it.
constexpr double INT64_LOW = -9223372036854775808.0;
constexpr double INT64_HIGH = 9223372036854775808.0;

// Every item without recursion: depth is what the input makes it.
std::vector<const TQJson *> AllItems(const TQJson &root) {
  std::vector<const TQJson *> out{&root};
  for (size_t i = 0; i < out.size(); ++i)
    for (const TQJson *c : out[i]->Children()) out.push_back(c);
  return out;
}

void ReadEveryWay(const TQJson &doc) {
  for (const TQJson *item : AllItems(doc)) {
    int64_t i = 0;
    double f = 0;
    bool b = false;
    QString s;
    const bool isInt = item->TryAsInt64(i);
    item->TryAsFloat(f);
    item->TryAsBoolean(b);
    item->TryAsString(s);
    if (isInt && item->DataType() == TJsonType::Float) {
      const double v = item->AsFloat();
      FUZZ_CHECK(v >= INT64_LOW && v < INT64_HIGH,
                 QStringLiteral("a float outside the int64 range reads as the integer %1").arg(i));
    }
    if (item->IsObject() && item->Count() > 0) {
      const QString first = item->Items(0)->Name();
      FUZZ_CHECK(item->ItemByName(first) != nullptr, QStringLiteral("member %1 not found by its name").arg(first));
      item->IntByName(first, 7);
      item->ValueByPath(first, QString());
    }
  }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  TQJson doc;
  QString error;
  if (!doc.TryParseUtf8(reinterpret_cast<const char *>(data), size, &error)) {
    FUZZ_CHECK(doc.IsNull(), QStringLiteral("a failed parse left content behind"));
    FUZZ_CHECK(!error.isEmpty(), QStringLiteral("a failed parse gave no reason"));
    return 0;
  }
  ReadEveryWay(doc);

  const std::string compact = doc.EncodeUtf8(false);
  TQJson again;
  FUZZ_CHECK(again.TryParseUtf8(compact.data(), compact.size(), &error),
             QStringLiteral("encoded text does not parse: %1").arg(error));
  FUZZ_CHECK(again.EncodeUtf8(false) == compact, QStringLiteral("encode, parse, encode changed the text"));

  const std::string formatted = doc.EncodeUtf8(true);
  TQJson fromFormatted;
  FUZZ_CHECK(fromFormatted.TryParseUtf8(formatted.data(), formatted.size(), &error),
             QStringLiteral("formatted text does not parse: %1").arg(error));
  FUZZ_CHECK(fromFormatted.EncodeUtf8(false) == compact, QStringLiteral("formatting changed the document"));

  std::unique_ptr<TQJson> copy(doc.Copy());
  FUZZ_CHECK(copy->EncodeUtf8(false) == compact, QStringLiteral("a copy differs from its original"));
  // The text form goes through QString, as Parse(QString) callers do.
  TQJson viaText;
  FUZZ_CHECK(viaText.TryParse(doc.Encode(true)), QStringLiteral("the QString form does not parse"));
  return 0;
}
