// Reader of the legacy INI server list (SvrList.ini).
#pragma once

#include <QList>
#include <QString>

#include <memory>

struct TSvrGroup {
  int GroupId = -1;
  QString GroupName;
};

struct TClientSettings {
  QString Server;
  int Port = 3389;
  QString Domain, User;
  QString Password; // deciphered
  int Width = 1024, Height = 768;
  bool FullScreen = false;
  int ColorDepth = 24;
  QString Description;
};

struct TSvrItem {
  int Id = 0;
  TClientSettings ClntSett;
  TSvrGroup Group;
  QString Description;
};

using TSvrGroups = QList<TSvrGroup>;
using TSvrList = QList<TSvrItem>;

// Reads the file once, on the first call of either list.
class TRdpIniList {
public:
  explicit TRdpIniList(const QString &iniPath);
  ~TRdpIniList();
  const TSvrGroups &GetSvrGroups();
  // Raises EConvertError, naming the section, when a stored password is not hexadecimal.
  const TSvrList &GetSvrList();
  // The group with this number, or {-1, "*"}.
  TSvrGroup FindGroup(int groupId);

private:
  struct TIni;
  TIni &Ini();
  void LoadGroups();
  void LoadServers();

  QString FPath;
  std::unique_ptr<TIni> FIni;
  bool FGroupsRead = false, FServersRead = false;
  TSvrGroups FGroups;
  TSvrList FServers;
};
