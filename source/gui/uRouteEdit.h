// The "连接设置" page of the folder dialog and of the connection editor: the RD
// gateway, the SSH jump host and the proxy of one record. Where the record has a
// parent folder, each group has "使用上级设置": ticked, the group shows what the
// folders give, greyed, with the folder it comes from.
#pragma once

#include "uConnRoute.h"

#include <QWidget>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class TQJson;

class TRouteEdit : public QWidget {
  Q_OBJECT
public:
  explicit TRouteEdit(QWidget *parent = nullptr);

  // Fills the page from the record; parent is the folder it inherits from (null:
  // none, and the groups show the record's own values only).
  void LoadFrom(const TQJson &record, const TQJson *parent);
  // Writes the groups into the record: an inheriting group leaves no member of
  // its own, a group that does not inherit stores its values (or that it has none).
  void StoreTo(TQJson &record) const;

  QCheckBox *chkGwInherit, *chkJumpInherit, *chkProxyInherit;
  QLabel *lblGwFrom, *lblJumpFrom, *lblProxyFrom;
  QLineEdit *edtGwHost, *edtGwUser, *edtGwDomain, *edtGwPwd;
  QSpinBox *spnGwPort;
  QComboBox *cbbGwTransport, *cbbGwUsage, *cbbGwCreds;
  QCheckBox *chkGwWebSocket;
  QLineEdit *edtJumpHost, *edtJumpUser, *edtJumpVia;
  QSpinBox *spnJumpPort;
  QComboBox *cbbProxyType;
  QLineEdit *edtProxyHost, *edtProxyUser, *edtProxyPwd;
  QSpinBox *spnProxyPort;

private:
  struct TGroup {
    TRouteGroup Group;
    QGroupBox *Box;
    QCheckBox *Inherit;
    QLabel *From;
    QList<QWidget *> Fields;
  };
  void ShowGroup(TGroup &g);
  TGatewaySettings GatewayShown() const;
  TJumpHostSettings JumpHostShown() const;
  TProxySettings ProxyShown() const;
  void ShowGateway(const TGatewaySettings &v);
  void ShowJumpHost(const TJumpHostSettings &v);
  void ShowProxy(const TProxySettings &v);

  QList<TGroup> FGroups;
  bool FHasParent = false;
  // Each group's own values and what the folders give, so that ticking and
  // unticking "使用上级设置" loses nothing typed.
  TConnRoute FOwn, FInherited;
  bool FLoading = false;
};
