// Bulk text import: one server per line, fields address, user, password, port.
#pragma once

#include <QString>
#include <QStringList>

#include <stdexcept>

class TQJson;
class TSvrStore;

class EImportRowError : public std::runtime_error {
public:
  EImportRowError(int row, const QString &reason);
  int Row;
  QString Reason;
};

// Comma-text rule: commas and blanks (codes 1 to 32) separate fields, blanks around
// commas vanish, double quotes enclose a field ("" stands for one quote).
QStringList SplitCommaText(const QString &line);
// A new server record from the fields of one line; raises std::invalid_argument
// when there are fewer than four fields or the password cannot be stored.
TQJson *MakeServerItem(const QStringList &fields);
// The lines of a text, as the import counts them (a final empty line does not count).
QStringList ImportLines(const QString &text);
// Appends one server per line to folder's "data". Lines before a failing line stay
// appended; the failing line raises EImportRowError with its 0-based number.
// Returns the number of servers appended.
int ImportServerLines(TQJson *folder, const QString &text);
// The "New Import" folder directly under the connections root, created at its end
// when missing; null while the store has no document to hand out.
TQJson *EnsureImportFolder(TSvrStore &store);
