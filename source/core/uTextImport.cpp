/*
 * Turns pasted text into server records under a folder of the document. ImportServerLines splits
 * the text with ImportLines and cuts each line into fields with SplitCommaText. It builds one
 * record per line with MakeServerItem and appends them to the folder's "data" array in line order.
 * A bad line stops the run with EImportRowError, and the lines before it stay appended.
 * EnsureImportFolder supplies the usual target folder: it finds it by its fixed key, or creates it
 * at the end of the connections root and indexes it in the store.
 */
#include "uTextImport.h"

#include "uEncrypt.h"
#include "uQJson.h"
#include "uRdpConst.h"
#include "uSvrStore.h"

#include <stdexcept>

// The message names the row exactly as given, so a 0-based row 2 reads "Error in Row 2"; the
// detail stays in Reason.
EImportRowError::EImportRowError(int row, const QString &reason)
    : std::runtime_error(QStringLiteral("Error in Row %1").arg(row).toStdString()), Row(row), Reason(reason) {}

namespace {
bool IsBlank(QChar c) { return c.unicode() >= 1 && c.unicode() <= 32; }
} // namespace

// A blank ends an unquoted field, so "a b" gives two fields, and an empty gap gives an empty
// field, so "a,,b" gives a, empty, b. Only a comma that is the line's last character adds an empty
// last field: "a, "x""y" ," gives a, x"y and an empty field, while "a, " gives a alone.
QStringList SplitCommaText(const QString &line) {
  QStringList fields;
  const qsizetype n = line.size();
  qsizetype i = 0;
  auto skipBlanks = [&] {
    while (i < n && IsBlank(line[i])) ++i;
  };
  skipBlanks();
  while (i < n) {
    QString field;
    // A quoted field may hold commas and blanks; without a closing quote it takes the rest of the
    // line.
    if (line[i] == QLatin1Char('"')) {
      ++i;
      while (i < n) {
        if (line[i] == QLatin1Char('"')) {
          if (i + 1 < n && line[i + 1] == QLatin1Char('"')) {
            field += QLatin1Char('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += line[i++];
      }
    } else {
      const qsizetype from = i;
      while (i < n && line[i] != QLatin1Char(',') && !IsBlank(line[i])) ++i;
      field = line.mid(from, i - from);
    }
    fields << field;
    skipBlanks();
    if (i < n && line[i] == QLatin1Char(',')) {
      if (i == n - 1) fields << QString();
      ++i;
      skipBlanks();
    }
  }
  return fields;
}

TQJson *MakeServerItem(const QStringList &fields) {
  if (fields.size() < 4) throw std::invalid_argument("a line needs address, user, password and port");
  if (!PasswordFitsCipher(fields[2]))
    throw std::invalid_argument("the password holds characters that cannot be stored");
  bool ok = false;
  // Fields past the fourth are ignored; a port that is not an integer, such as empty text or
  // "abc", becomes 3389.
  int port = fields[3].toInt(&ok);
  if (!ok) port = 3389;
  auto *item = new TQJson;
  item->SetDataType(TJsonType::Object);
  item->Add(QStringLiteral("key"), NewKey());
  item->Add(QStringLiteral("type"), int(rtServer));
  item->Add(QStringLiteral("title"), fields[0]);
  item->Add(QStringLiteral("server"), fields[0]);
  item->Add(QStringLiteral("port"), port);
  item->Add(QStringLiteral("user"), fields[1]);
  item->Add(QStringLiteral("password"), EncryptPwd(fields[2]));
  item->Add(QStringLiteral("domain"), QString());
  item->Add(QStringLiteral("width"), 1024);
  item->Add(QStringLiteral("height"), 768);
  item->Add(QStringLiteral("fullscreen"), false);
  item->Add(QStringLiteral("colordeepth"), 24);
  item->Add(QStringLiteral("description"), QStringLiteral("批量导入"));
  item->Add(QStringLiteral("data"));
  item->Add(QStringLiteral("connected"), false);
  item->Add(QStringLiteral("diskdevices"), false);
  item->Add(QStringLiteral("printers"), false);
  item->Add(QStringLiteral("smardcards"), false);
  item->Add(QStringLiteral("serialports"), false);
  return item;
}

QStringList ImportLines(const QString &text) {
  if (text.isEmpty()) return {};
  QString t = text;
  t.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  QStringList lines = t.split(QLatin1Char('\n'));
  // Only one final empty piece is dropped: "a\r\nb\n" gives 2 lines, but "a\n\n" keeps an empty
  // second line, which yields no fields and fails as row 1.
  if (lines.last().isEmpty()) lines.removeLast();
  return lines;
}

int ImportServerLines(TQJson *folder, const QString &text) {
  TQJson *data = folder->ForcePath(QStringLiteral("data"));
  if (!data->IsArray()) data->SetDataType(TJsonType::Array);
  const QStringList lines = ImportLines(text);
  for (int row = 0; row < lines.size(); ++row) {
    try {
      data->AddItem(MakeServerItem(SplitCommaText(lines[row])));
    } catch (const std::invalid_argument &e) {
      // Only record-building errors become row errors; any other exception passes through
      // unchanged.
      throw EImportRowError(row, QString::fromUtf8(e.what()));
    }
  }
  // Every line was appended by the time this is reached, so the line count equals the number of
  // servers added.
  return int(lines.size());
}

TQJson *EnsureImportFolder(TSvrStore &store) {
  if (TQJson *f = store.FindItemByKey(KEY_IMPORT_FOLDER)) return f;
  TQJson *doc = store.Doc();
  if (!doc) return nullptr;
  TQJson *data = doc->ForcePath(QStringLiteral("Connections.data"));
  auto *folder = new TQJson;
  folder->Add(QStringLiteral("key"), KEY_IMPORT_FOLDER);
  folder->Add(QStringLiteral("type"), int(rtFolder));
  folder->Add(QStringLiteral("title"), TITLE_IMPORT_FOLDER);
  folder->AddArray(QStringLiteral("data"));
  if (!data->IsArray()) data->SetDataType(TJsonType::Array);
  data->AddItem(folder);
  // Indexed after it is attached, so the next call finds it by key instead of making a second
  // folder.
  store.IndexItem(folder);
  return folder;
}
