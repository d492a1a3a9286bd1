// Helpers shared by the tests: a temporary application folder and file access.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <ostream>
#include <string>

class TQJson;

// A fresh folder used as the application folder (with a trailing separator).
class TTestFolder {
public:
  TTestFolder();
  QString Path() const { return FDir.path() + QLatin1Char('/'); }
  QString File(const QString &name) const { return Path() + name; }
  void Write(const QString &name, const QByteArray &bytes) const;
  QByteArray Read(const QString &name) const;
  bool Exists(const QString &name) const;

private:
  QTemporaryDir FDir;
};

// Makes a folder read-only for this thread and the processes it starts from now
// on, root included: a read-only bind mount in a mount namespace of its own (for
// other users a plain chmod, which root would ignore). Undone at destruction.
class TReadOnlyFolder {
public:
  explicit TReadOnlyFolder(const QString &path);
  ~TReadOnlyFolder();
  bool Ok() const { return FOk; }

private:
  QByteArray FPath;
  bool FMounted = false;
  bool FOk = false;
};

QByteArray FixtureBytes(const QString &name);
// Parses UTF-8 JSON (with or without a byte-order mark) into a new document.
TQJson *ParseDoc(const QByteArray &utf8);
// Names of the top-level members, in order.
QStringList TopNames(const TQJson &doc);

// Runs this test binary again in new network and mount namespaces, and expects
// the inner run to pass without skipping anything. Before script runs (under
// `sh -e`), the namespace has loopback up, the hosts file given and a resolv.conf
// whose name server is not there bound over /etc, and a veth pair to a peer
// namespace: va (10.99.0.1/24, up) here, vb unconfigured there. The script sees
// $exe (this binary), $mode, $dir (the folder of those files) and $peer (a process
// in the peer namespace, for nsenter); it sets up the peer and runs $exe.
void RunSelfInNamespace(const char *script, const char *mode, const QByteArray &hosts, int resolvTimeoutS,
                        int limitMs);

// The stacks of every thread of this process, with their names (gdb attached for a
// moment), for a failure message when a wait for another thread timed out.
std::string ThreadStacks();

// Readable gtest failure messages for Qt strings.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList &l, std::ostream *os) { *os << '[' << l.join(QStringLiteral(" | ")).toStdString() << ']'; }
