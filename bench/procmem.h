// Resident memory of a process together with all its descendants (the web
// engine's zygote, renderer and utility processes), from /proc.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QMap>

#include <sys/types.h>

namespace procmem {

// Parent of every process, read from /proc/PID/stat (the name may hold spaces and
// parentheses, so the fields are taken after its last ')').
inline QMap<pid_t, pid_t> Parents() {
  QMap<pid_t, pid_t> parents;
  const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString &e : entries) {
    bool ok = false;
    const pid_t pid = e.toInt(&ok);
    if (!ok) continue;
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) continue;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() > 1) parents.insert(pid, pid_t(fields[1].toInt()));
  }
  return parents;
}

inline QList<pid_t> Descendants(pid_t root) {
  const QMap<pid_t, pid_t> parents = Parents();
  QList<pid_t> tree{root};
  for (int i = 0; i < tree.size(); ++i)
    for (auto it = parents.cbegin(); it != parents.cend(); ++it)
      if (it.value() == tree[i] && !tree.contains(it.key())) tree << it.key();
  return tree;
}

// A "Name:   1234 kB" line of /proc/PID/status or smaps_rollup, in kB.
inline qint64 Field(pid_t pid, const char *file, const QByteArray &name) {
  QFile f(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file)));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray &line : f.readAll().split('\n'))
    if (line.startsWith(name + ':')) return line.mid(name.size() + 1).trimmed().split(' ').value(0).toLongLong();
  return 0;
}

struct TTreeMem {
  qint64 RssKb = 0, PssKb = 0;
  int Processes = 0;
};

inline TTreeMem TreeMem(pid_t root) {
  TTreeMem m;
  for (const pid_t pid : Descendants(root)) {
    m.RssKb += Field(pid, "status", "VmRSS");
    m.PssKb += Field(pid, "smaps_rollup", "Pss");
    ++m.Processes;
  }
  return m;
}

} // namespace procmem
