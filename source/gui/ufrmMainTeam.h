// The main window's third root, "团队": the team's shared folders, servers and ID
// cards as records like the local ones, so that every command, dialog, probe and
// connect command works on them unchanged. What a command changes goes to the
// team (journal first, then the server) instead of the local database; what
// others change arrives and updates the nodes in place.
#pragma once

#include "uTeamSync.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>

class QTreeWidgetItem;
class QTimer;
class TQJson;
class TTeamKey;
class TfrmMain;

inline const QString KEY_TEAM_ROOT = QStringLiteral("{6A0F4B1E-3C57-4E0B-9D4A-7E2B51C0A913}");
// The user's own passwords of servers shared without theirs, beside the database.
inline const QString TEAM_OWN_FILE_NAME = QStringLiteral("SvrDB.team.own.json");

class TMainTeam : public QObject {
  Q_OBJECT
public:
  TMainTeam(TfrmMain &main, const QString &connStr);
  ~TMainTeam() override;

  // Reads the cache and journal, shows the root and connects.
  void Start();
  TTeamSync &Sync() { return *FSync; }
  TQJson *Root() const { return FRoot.get(); }
  QTreeWidgetItem *RootNode() const;
  bool Owns(const QTreeWidgetItem *node) const;
  bool KeyUnlocked() const;

  // The selection holds shared items and this user may only read: told in one box.
  bool CanChange();
  // Sends what the last command changed among the shared records.
  void Commit();
  // A shared node (and its records) is about to be deleted by a command.
  void Deleting(QTreeWidgetItem *node);
  // "新组" with the team's root selected; false when the command is not ours.
  bool NewFolder();
  // "新用户" with the team's root or a shared ID card selected: a shared card.
  bool NewIDCard();
  // The commands a click on a node offers, where the team's differ.
  void UpdateActions(QTreeWidgetItem *node);
  // Nodes shown again after the window rebuilt its tree.
  void Rebuild();

  // A drop that shares (local onto the team), copies back (shared out of it) or
  // moves within the team.
  bool HandlesDrop(QTreeWidgetItem *target, const QList<QTreeWidgetItem *> &nodes) const;
  bool CanDropOn(QTreeWidgetItem *target, const QList<QTreeWidgetItem *> &nodes) const;
  void Drop(QTreeWidgetItem *target, const QList<QTreeWidgetItem *> &nodes);

private:
  struct TBase {
    QByteArray Members; // as the record shows them, password opened
    int64_t Version = 0;
    bool OwnPassword = false;
  };

  void Refresh(const QStringList &keys);
  void ApplyDeferred();
  void UpdateRoot();
  void UpdateCaptions();
  void AddNodes(QTreeWidgetItem *parentNode, TQJson *array);
  TQJson *ParentItem(const QString &parentKey) const;
  std::unique_ptr<TQJson> MakeRecord(const QString &key);
  void Remember(TQJson *item);
  // Under its folder (the folder's order is then set by Order, once per change).
  void Place(TQJson *item, const TTeamRow &row, QSet<QString> *reorder);
  void Order(const QString &parentKey);
  // The item of a key, made (with its folder first) from the document if need be.
  TQJson *EnsureItem(const QString &key, int depth);
  void OnLoaded();
  bool Editing(const QString &key) const;
  // The change that carries a record up, its password sealed (or left out).
  bool SealedMembers(const TQJson &record, bool own, QByteArray *members);
  double EndPosition(const QString &parentKey) const;
  double BeforePosition(const QString &key) const;

  void OnConflict(const TTeamChange &mine, const TTeamRow &theirs);
  void OnError(const QString &text);
  void AskConflicts();
  void Unlock();
  void TryUnlock(const QByteArray &passphrase, bool fromKeyring);
  void AskPassphrase(bool again);
  void OpenPasswords();
  void OpenSomePasswords();
  void LoadOwn();
  void SaveOwn();

  TfrmMain &FMain;
  QString FConn;
  std::unique_ptr<TTeamSync> FSync;
  std::unique_ptr<TQJson> FRoot;
  std::shared_ptr<TTeamKey> FKey;
  TTeamMeta FKeyMeta; // what FKey was derived with
  TTeamMeta FDamagedMeta; // parameters already told to be damaged
  QHash<QString, TQJson *> FItems;
  QHash<QString, TBase> FBase;
  QStringList FDeleted;
  QSet<QString> FDeferred;
  QMultiHash<QString, QString> FOrphans; // folder key -> items waiting for it
  QSet<QString> FCreated; // made during the current Refresh
  QStringList FToOpen; // shared passwords still to open after an unlock
  QSet<QString> FAddressToldOf; // shared passwords bound to another address, said once
  QHash<QString, int64_t> FPlaced; // the place version each item was put in order at
  QHash<QString, QString> FOwn; // key -> password in the local cipher
  QList<QPair<TTeamChange, TTeamRow>> FConflicts;
  bool FAsking = false;
  bool FPromptDeclined = false; // the passphrase prompt was cancelled in this run
  QString FError;          // the last error of the team, on the root's line
  QSet<QString> FToldErrors; // each told in a box once
  bool FUnlocking = false;
  bool FApplying = false;
  int FWentUp = -1;
  QTimer *FDeferTimer = nullptr;
};
