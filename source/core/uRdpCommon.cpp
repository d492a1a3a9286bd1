#include "uRdpCommon.h"

#include "uAnsi.h"
#include "uEncrypt.h"

#include <QFile>
#include <QStringDecoder>

#include <SimpleIni.h>

struct TRdpIniList::TIni {
  CSimpleIniA Ini{true};
  QString Get(const QByteArray &section, const char *key, const QString &def = {}) const {
    const char *v = Ini.GetValue(section.constData(), key, nullptr);
    return v ? QString::fromUtf8(v) : def;
  }
  long GetInt(const QByteArray &section, const char *key, long def) const {
    return Ini.GetLongValue(section.constData(), key, def);
  }
  bool HasSection(const QByteArray &section) const { return Ini.GetSection(section.constData()) != nullptr; }
};

TRdpIniList::TRdpIniList(const QString &iniPath) : FPath(iniPath) {}
TRdpIniList::~TRdpIniList() = default;

TRdpIniList::TIni &TRdpIniList::Ini() {
  if (!FIni) {
    FIni = std::make_unique<TIni>();
    FIni->Ini.SetUnicode(true);
    QFile f(FPath);
    if (f.open(QIODevice::ReadOnly)) {
      QByteArray bytes = f.readAll();
      // Files written on a Chinese system are GBK: their trail bytes can look like
      // INI syntax, so the whole file becomes UTF-8 before the INI reader sees it.
      if (bytes.startsWith("\xEF\xBB\xBF")) bytes = bytes.mid(3);
      else {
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
  if (!FGroupsRead) {
    FGroupsRead = true;
    LoadGroups();
  }
  return FGroups;
}

const TSvrList &TRdpIniList::GetSvrList() {
  if (!FServersRead) {
    FServersRead = true;
    LoadServers();
  }
  return FServers;
}

TSvrGroup TRdpIniList::FindGroup(int groupId) {
  for (const TSvrGroup &g : GetSvrGroups())
    if (g.GroupId == groupId) return g;
  return TSvrGroup{-1, QStringLiteral("*")};
}

void TRdpIniList::LoadGroups() {
  TIni &ini = Ini();
  const long maxId = ini.GetInt("MISC", "MaxGroupID", 0);
  for (long n = 0; n <= maxId; ++n) {
    const QByteArray section = "GroupItem" + QByteArray::number(qlonglong(n));
    if (!ini.HasSection(section)) continue;
    FGroups.append(TSvrGroup{int(n), ini.Get(section, "GroupName")});
  }
}

void TRdpIniList::LoadServers() {
  TIni &ini = Ini();
  const long maxId = ini.GetInt("MISC", "MaxServerId", 0);
  for (long n = 0; n <= maxId; ++n) {
    const QByteArray s = "ServerItem" + QByteArray::number(qlonglong(n));
    if (!ini.HasSection(s)) continue;
    TSvrItem item;
    item.Id = int(n);
    item.Description = ini.Get(s, "description");
    TClientSettings &c = item.ClntSett;
    c.Server = ini.Get(s, "server");
    c.Port = int(ini.GetInt(s, "port", 3389));
    c.Domain = ini.Get(s, "domain");
    c.User = ini.Get(s, "user");
    c.Password = DecryptPwd(ini.Get(s, "password"));
    c.Width = int(ini.GetInt(s, "width", 1024));
    c.Height = int(ini.GetInt(s, "height", 768));
    c.FullScreen = ini.GetInt(s, "fullscreen", 0) != 0;
    c.ColorDepth = int(ini.GetInt(s, "colordeepth", 24));
    const int groupId = int(ini.GetInt(s, "GroupId", -1));
    item.Group = TSvrGroup{groupId, FindGroup(groupId).GroupName};
    FServers.append(item);
  }
}
