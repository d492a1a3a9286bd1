/*
 * Reads the server and group lists out of an INI file. Ini opens and converts the file on first
 * use, and both lists share it. Each list is read once, on the first call of its getter.
 * SectionNumbers chooses which numbered sections count. Each server's group name is looked up
 * through FindGroup, which loads the groups if they have not been loaded yet.
 */
#include "uRdpCommon.h"

#include "uAnsi.h"
#include "uEncrypt.h"

#include <QFile>
#include <QStringDecoder>

#include <SimpleIni.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <strings.h>

struct TRdpIniList::TIni {
  CSimpleIniA Ini{true};
  QString Get(const QByteArray &section, const char *key, const QString &def = {}) const {
    const char *v = Ini.GetValue(section.constData(), key, nullptr);
    return v ? QString::fromUtf8(v) : def;
  }
  long GetInt(const QByteArray &section, const char *key, long def) const {
    return Ini.GetLongValue(section.constData(), key, def);
  }
  // The numbers n, 0 to maxId, of the sections named prefix + n, in ascending order:
  // the sections that exist are enumerated, however large maxId is. Only the names
  // a count from 0 would have asked for qualify (plain decimal, no leading zero).
  std::vector<int> SectionNumbers(const char *prefix, long maxId) const {
    std::vector<int> numbers;
    if (maxId < 0) return numbers;
    CSimpleIniA::TNamesDepend sections;
    Ini.GetAllSections(sections);
    const size_t prefixLen = strlen(prefix);
    for (const auto &section : sections) {
      const char *name = section.pItem;
      if (strncasecmp(name, prefix, prefixLen) != 0) continue;
      const char *digits = name + prefixLen;
      const char *end = digits + strlen(digits);
      // This rejects an empty digit part, a non-digit first character and a leading zero. A lone
      // "0" is still allowed.
      if (digits == end || *digits < '0' || *digits > '9' || (*digits == '0' && end - digits > 1)) continue;
      int n = 0;
      const auto r = std::from_chars(digits, end, n);
      // from_chars reports a number too large for int as an error, so that section is skipped.
      // Trailing characters are skipped the same way.
      if (r.ec != std::errc() || r.ptr != end || n > maxId) continue;
      numbers.push_back(n);
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
  }
};

TRdpIniList::TRdpIniList(const QString &iniPath) : FPath(iniPath) {}
TRdpIniList::~TRdpIniList() = default;

// A file that cannot be opened leaves the INI empty, so both lists come out empty. FIni is set
// before loading, so the file is read at most once.
TRdpIniList::TIni &TRdpIniList::Ini() {
  if (!FIni) {
    FIni = std::make_unique<TIni>();
    FIni->Ini.SetUnicode(true);
    QFile f(FPath);
    if (f.open(QIODevice::ReadOnly)) {
      QByteArray bytes = f.readAll();
      // Files written on a Chinese system are GBK: their trail bytes can look like
      // INI syntax, so the whole file becomes UTF-8 before the INI reader sees it.
      if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes = bytes.mid(3);
      else {
        // A stateless decoder checks the whole buffer in one pass. hasError is set by any invalid
        // UTF-8 sequence, and only then is the text passed to DecodeTextFile.
        QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
        const QString asUtf8 = utf8.decode(bytes);
        if (utf8.hasError()) bytes = DecodeTextFile(bytes).toUtf8();
      }
      FIni->Ini.LoadData(bytes.constData(), size_t(bytes.size()));
    }
  }
  return *FIni;
}

const TSvrGroups &TRdpIniList::GetSvrGroups() {
  // The flag is set before loading, so the file is not read again later.
  if (!FGroupsRead) {
    FGroupsRead = true;
    LoadGroups();
  }
  return FGroups;
}

const TSvrList &TRdpIniList::GetSvrList() {
  // If LoadServers throws, later calls return whatever servers were appended before the failure
  // and do not retry.
  if (!FServersRead) {
    FServersRead = true;
    LoadServers();
  }
  return FServers;
}

TSvrGroup TRdpIniList::FindGroup(int groupId) {
  for (const TSvrGroup &g : GetSvrGroups())
    if (g.GroupId == groupId) return g;
  // When several groups share a number, the first one in the list wins.
  return TSvrGroup{-1, QStringLiteral("*")};
}

void TRdpIniList::LoadGroups() {
  TIni &ini = Ini();
  for (const int n : ini.SectionNumbers("GroupItem", ini.GetInt("MISC", "MaxGroupID", 0))) {
    const QByteArray section = "GroupItem" + QByteArray::number(n);
    FGroups.append(TSvrGroup{n, ini.Get(section, "GroupName")});
  }
}

void TRdpIniList::LoadServers() {
  TIni &ini = Ini();
  for (const int n : ini.SectionNumbers("ServerItem", ini.GetInt("MISC", "MaxServerId", 0))) {
    const QByteArray s = "ServerItem" + QByteArray::number(n);
    TSvrItem item;
    item.Id = n;
    item.Description = ini.Get(s, "description");
    TClientSettings &c = item.ClntSett;
    c.Server = ini.Get(s, "server");
    c.Port = int(ini.GetInt(s, "port", 3389));
    c.Domain = ini.Get(s, "domain");
    c.User = ini.Get(s, "user");
    try {
      c.Password = DecryptPwd(ini.Get(s, "password"));
    } catch (const EConvertError &e) {
      throw EConvertError(
          QStringLiteral("[%1] password: %2").arg(QString::fromLatin1(s), QString::fromUtf8(e.what())).toStdString());
    }
    c.Width = int(ini.GetInt(s, "width", 1024));
    c.Height = int(ini.GetInt(s, "height", 768));
    c.FullScreen = ini.GetInt(s, "fullscreen", 0) != 0;
    c.ColorDepth = int(ini.GetInt(s, "colordeepth", 24));
    const int groupId = int(ini.GetInt(s, "GroupId", -1));
    // The stored group number is kept even when no such group exists. In that case number 7
    // becomes {7, "*"}.
    item.Group = TSvrGroup{groupId, FindGroup(groupId).GroupName};
    FServers.append(item);
  }
}
