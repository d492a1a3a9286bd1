/*
 * Edits a connection record's route (RD gateway, SSH jump host and proxy) as three group boxes.
 * Each box holds either the record's own values or, when the record sits under a folder parent,
 * the folder's inherited values, shown read-only. LoadFrom must run before StoreTo: it fills FOwn
 * from the record, resolves FInherited from the parent and sets each group's inherit box.
 * ShowGroup then fills the fields from whichever of the two applies. Ticking an inherit box first
 * copies the typed values into FOwn, so unticking brings them back. StoreTo writes each own group
 * that is enabled, clears the rest and keeps the record's "inherit" flags to the fewest needed.
 */
#include "uRouteEdit.h"

#include "uEncrypt.h"
#include "uFormTools.h"
#include "uQJson.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

// Ports span 0..65535. With zeroText, 0 shows as that text instead of a number; the text is set
// before the value so a starting 0 already shows it.
QSpinBox *PortSpin(QWidget *parent, const char *name, int value, const QString &zeroText = QString()) {
  auto *s = Named(new QSpinBox(parent), name);
  s->setRange(0, 65535);
  if (!zeroText.isEmpty()) s->setSpecialValueText(zeroText);
  s->setValue(value);
  return s;
}

QLineEdit *Edit(QWidget *parent, const char *name, bool password = false) {
  auto *e = Named(new QLineEdit(parent), name);
  if (password) e->setEchoMode(QLineEdit::Password);
  return e;
}

// Deciphers a stored password for display. Any exception from DecryptPwd yields an empty field
// instead of leaving the widget half filled.
QString Clear(const QString &enciphered) {
  try {
    return DecryptPwd(enciphered);
  } catch (...) {
    return QString();
  }
}

} // namespace

TRouteEdit::TRouteEdit(QWidget *parent) : QWidget(parent) {
  auto *main = new QVBoxLayout(this);
  // Builds one group box whose first row is the inherit box and its source label, and appends its
  // TGroup to FGroups. It returns the form so the caller adds the fields, which it parents to
  // FGroups.back().Box.
  auto group = [&](TRouteGroup g, const QString &title, const char *name, QCheckBox *&inherit,
                   QLabel *&from) -> QFormLayout * {
    auto *box = Named(new QGroupBox(title, this), name);
    auto *form = new QFormLayout(box);
    inherit = new QCheckBox(tr("使用上级设置"), box);
    inherit->setObjectName(QLatin1String(name) + QLatin1String("Inherit"));
    from = new QLabel(box);
    from->setObjectName(QLatin1String(name) + QLatin1String("From"));
    from->setEnabled(false);
    form->addRow(inherit, from);
    main->addWidget(box);
    FGroups.append(TGroup{g, box, inherit, from, {}});
    return form;
  };

  QFormLayout *f = group(TRouteGroup::Gateway, tr("RD 网关"), "grpGateway", chkGwInherit, lblGwFrom);
  QWidget *box = FGroups.back().Box;
  edtGwHost = Edit(box, "edtGwHost");
  spnGwPort = PortSpin(box, "spnGwPort", 443);
  cbbGwTransport = Named(new QComboBox(box), "cbbGwTransport");
  // Transport is read and set by index (0 auto, 1 HTTP, 2 RPC), not by item data.
  cbbGwTransport->addItems({tr("自动"), QStringLiteral("HTTP"), QStringLiteral("RPC")});
  chkGwWebSocket = Named(new QCheckBox(QStringLiteral("WebSocket"), box), "chkGwWebSocket");
  cbbGwUsage = Named(new QComboBox(box), "cbbGwUsage");
  // Usage, credential and proxy-type items carry their enum value as data, so Show* and *Shown map
  // them with findData/currentData and the item order may change.
  cbbGwUsage->addItem(tr("始终使用"), guAlways);
  cbbGwUsage->addItem(tr("本地地址不经网关"), guDetect);
  cbbGwUsage->addItem(tr("直连失败时使用"), guFallback);
  cbbGwCreds = Named(new QComboBox(box), "cbbGwCreds");
  cbbGwCreds->addItem(tr("与服务器相同"), gcSameAsServer);
  cbbGwCreds->addItem(tr("使用以下账户"), gcOwn);
  cbbGwCreds->addItem(tr("连接时询问"), gcAsk);
  edtGwUser = Edit(box, "edtGwUser");
  edtGwDomain = Edit(box, "edtGwDomain");
  edtGwPwd = Edit(box, "edtGwPwd", true);
  f->addRow(tr("网关主机"), edtGwHost);
  f->addRow(tr("端口"), spnGwPort);
  f->addRow(tr("传输方式"), cbbGwTransport);
  f->addRow(QString(), chkGwWebSocket);
  f->addRow(tr("使用网关"), cbbGwUsage);
  f->addRow(tr("网关凭据"), cbbGwCreds);
  f->addRow(tr("用户名"), edtGwUser);
  f->addRow(tr("域"), edtGwDomain);
  f->addRow(tr("密码"), edtGwPwd);
  // Fields lists the widgets that ShowGroup disables while the group is inherited.
  FGroups.back().Fields = {edtGwHost,  spnGwPort, cbbGwTransport, chkGwWebSocket, cbbGwUsage,
                           cbbGwCreds, edtGwUser, edtGwDomain,    edtGwPwd};

  f = group(TRouteGroup::JumpHost, tr("SSH 跳板机"), "grpJumpHost", chkJumpInherit, lblJumpFrom);
  box = FGroups.back().Box;
  edtJumpHost = Edit(box, "edtJumpHost");
  // Port 0 shows the "default" text and is stored as 0, unlike the gateway, whose 0 becomes 443.
  spnJumpPort = PortSpin(box, "spnJumpPort", 0, tr("默认"));
  edtJumpUser = Edit(box, "edtJumpUser");
  edtJumpVia = Edit(box, "edtJumpVia");
  edtJumpVia->setPlaceholderText(QStringLiteral("user@host:port,..."));
  f->addRow(tr("跳板主机"), edtJumpHost);
  f->addRow(tr("端口"), spnJumpPort);
  f->addRow(tr("用户名"), edtJumpUser);
  f->addRow(tr("经由"), edtJumpVia);
  FGroups.back().Fields = {edtJumpHost, spnJumpPort, edtJumpUser, edtJumpVia};

  f = group(TRouteGroup::Proxy, tr("代理"), "grpProxy", chkProxyInherit, lblProxyFrom);
  box = FGroups.back().Box;
  cbbProxyType = Named(new QComboBox(box), "cbbProxyType");
  cbbProxyType->addItem(tr("不使用"), ptNone);
  cbbProxyType->addItem(QStringLiteral("HTTP"), ptHttp);
  cbbProxyType->addItem(QStringLiteral("SOCKS5"), ptSocks5);
  edtProxyHost = Edit(box, "edtProxyHost");
  spnProxyPort = PortSpin(box, "spnProxyPort", 0, tr("默认"));
  edtProxyUser = Edit(box, "edtProxyUser");
  edtProxyPwd = Edit(box, "edtProxyPwd", true);
  f->addRow(tr("类型"), cbbProxyType);
  f->addRow(tr("代理主机"), edtProxyHost);
  f->addRow(tr("端口"), spnProxyPort);
  f->addRow(tr("用户名"), edtProxyUser);
  f->addRow(tr("密码"), edtProxyPwd);
  FGroups.back().Fields = {cbbProxyType, edtProxyHost, spnProxyPort, edtProxyUser, edtProxyPwd};
  // FreeRDP 2's HTTP proxy sends no login: user and password are for SOCKS5 only.
  connect(cbbProxyType, &QComboBox::currentIndexChanged, this, [this] {
    // Checking isEnabled keeps the login fields disabled when ShowProxy changes the type of an
    // inherited, read-only group.
    const bool login = cbbProxyType->isEnabled() && cbbProxyType->currentData().toInt() == ptSocks5;
    edtProxyUser->setEnabled(login);
    edtProxyPwd->setEnabled(login);
  });
  main->addStretch();

  for (TGroup &g : FGroups) {
    // The inherit boxes stay hidden until LoadFrom finds a folder parent.
    g.Inherit->setVisible(false);
    g.From->setVisible(false);
    connect(g.Inherit, &QCheckBox::toggled, this, [this, group = g.Group](bool inherit) {
      // LoadFrom's setChecked fires this. Without the guard, the fields still showing the previous
      // record would be copied into FOwn.
      if (FLoading) return;
      for (TGroup &x : FGroups) {
        if (x.Group != group) continue;
        // What was typed while the group was its own is kept for unticking again.
        if (inherit) {
          if (group == TRouteGroup::Gateway) FOwn.Gateway = GatewayShown();
          if (group == TRouteGroup::JumpHost) FOwn.JumpHost = JumpHostShown();
          if (group == TRouteGroup::Proxy) FOwn.Proxy = ProxyShown();
        }
        ShowGroup(x);
      }
    });
  }
}

void TRouteEdit::LoadFrom(const TQJson &record, const TQJson *parent) {
  FLoading = true;
  // The roots pass nothing on.
  if (parent && parent->IntByName(QStringLiteral("type"), 0) != 3) parent = nullptr;
  FHasParent = parent != nullptr;
  FOwn = TConnRoute();
  FOwn.Gateway = ReadGateway(record);
  FOwn.JumpHost = ReadJumpHost(record);
  FOwn.Proxy = ReadProxy(record);
  // What the folder would give a record of its own that inherits everything.
  TQJson stub;
  // Resolving an empty record against the parent yields exactly what the folder chain supplies,
  // with GatewayFrom and the like naming the folder that set each group.
  FInherited = parent ? ResolveRoute(stub, parent) : TConnRoute();
  for (TGroup &g : FGroups) {
    g.Inherit->setVisible(FHasParent);
    g.From->setVisible(FHasParent);
    // Without a parent every group is the record's own, whatever the record says.
    g.Inherit->setChecked(FHasParent && InheritsRouteGroup(record, g.Group));
    ShowGroup(g);
  }
  FLoading = false;
}

void TRouteEdit::ShowGroup(TGroup &g) {
  // Inheriting needs both a folder parent and a ticked box; otherwise FOwn is shown.
  const bool fromParent = FHasParent && g.Inherit->isChecked();
  const TConnRoute &v = fromParent ? FInherited : FOwn;
  switch (g.Group) {
  case TRouteGroup::Gateway: ShowGateway(v.Gateway); break;
  case TRouteGroup::JumpHost: ShowJumpHost(v.JumpHost); break;
  case TRouteGroup::Proxy: ShowProxy(v.Proxy); break;
  }
  for (QWidget *w : g.Fields) w->setEnabled(!fromParent);
  // The loop above enabled every field. For an own proxy, user and password are enabled again only
  // for SOCKS5.
  if (g.Group == TRouteGroup::Proxy && !fromParent) {
    const bool login = cbbProxyType->currentData().toInt() == ptSocks5;
    edtProxyUser->setEnabled(login);
    edtProxyPwd->setEnabled(login);
  }
  QString from;
  if (fromParent) {
    const QString folder = g.Group == TRouteGroup::Gateway    ? FInherited.GatewayFrom
                           : g.Group == TRouteGroup::JumpHost ? FInherited.JumpHostFrom
                                                              : FInherited.ProxyFrom;
    const bool set = g.Group == TRouteGroup::Gateway    ? FInherited.Gateway.Enabled()
                     : g.Group == TRouteGroup::JumpHost ? FInherited.JumpHost.Enabled()
                                                        : FInherited.Proxy.Enabled();
    // The label names the folder the values come from, or says the parents set nothing and the
    // connection goes directly.
    from = set ? tr("来自“%1”").arg(folder) : tr("上级未设置，直接连接");
  }
  g.From->setText(from);
}

void TRouteEdit::ShowGateway(const TGatewaySettings &v) {
  edtGwHost->setText(v.Host);
  spnGwPort->setValue(v.Port);
  // Stored values below 0 show as the first transport, above 2 as the last.
  cbbGwTransport->setCurrentIndex(qBound(0, v.Transport, 2));
  chkGwWebSocket->setChecked(v.WebSocket);
  // findData gives -1 for an unknown value; qMax turns that into the first item.
  cbbGwUsage->setCurrentIndex(qMax(0, cbbGwUsage->findData(v.Usage)));
  cbbGwCreds->setCurrentIndex(qMax(0, cbbGwCreds->findData(v.Credentials)));
  edtGwUser->setText(v.User);
  edtGwDomain->setText(v.Domain);
  edtGwPwd->setText(Clear(v.Password));
}

void TRouteEdit::ShowJumpHost(const TJumpHostSettings &v) {
  edtJumpHost->setText(v.Host);
  spnJumpPort->setValue(v.Port);
  edtJumpUser->setText(v.User);
  edtJumpVia->setText(v.Via);
}

void TRouteEdit::ShowProxy(const TProxySettings &v) {
  cbbProxyType->setCurrentIndex(qMax(0, cbbProxyType->findData(v.Type)));
  edtProxyHost->setText(v.Host);
  spnProxyPort->setValue(v.Port);
  edtProxyUser->setText(v.User);
  edtProxyPwd->setText(Clear(v.Password));
}

TGatewaySettings TRouteEdit::GatewayShown() const {
  TGatewaySettings g;
  g.Host = edtGwHost->text().trimmed();
  // A port left at 0 is stored as 443.
  g.Port = spnGwPort->value() > 0 ? spnGwPort->value() : 443;
  g.Transport = cbbGwTransport->currentIndex();
  g.WebSocket = chkGwWebSocket->isChecked();
  g.Usage = cbbGwUsage->currentData().toInt();
  g.Credentials = cbbGwCreds->currentData().toInt();
  g.User = edtGwUser->text().trimmed();
  g.Domain = edtGwDomain->text().trimmed();
  // The password is stored enciphered. An empty field leaves Password at its default instead of
  // enciphering an empty string.
  if (!edtGwPwd->text().isEmpty()) g.Password = EncryptPwd(edtGwPwd->text());
  return g;
}

TJumpHostSettings TRouteEdit::JumpHostShown() const {
  TJumpHostSettings j;
  j.Host = edtJumpHost->text().trimmed();
  j.Port = spnJumpPort->value();
  j.User = edtJumpUser->text().trimmed();
  j.Via = edtJumpVia->text().trimmed();
  return j;
}

TProxySettings TRouteEdit::ProxyShown() const {
  TProxySettings p;
  p.Type = cbbProxyType->currentData().toInt();
  p.Host = edtProxyHost->text().trimmed();
  p.Port = spnProxyPort->value();
  // User and password are kept only for SOCKS5, so switching to HTTP or none drops them on save.
  if (p.Type == ptSocks5) {
    p.User = edtProxyUser->text().trimmed();
    if (!edtProxyPwd->text().isEmpty()) p.Password = EncryptPwd(edtProxyPwd->text());
  }
  return p;
}

void TRouteEdit::StoreTo(TQJson &record) const {
  for (const TGroup &g : FGroups) {
    const bool inherit = FHasParent && g.Inherit->isChecked();
    if (inherit) {
      // An inherited group keeps no values of its own in the record.
      ClearRouteGroup(record, g.Group);
      // Without an own value a record inherits: a flag is only needed to undo an
      // earlier "no".
      if (TQJson *flags = record.ItemByName(QStringLiteral("inherit")); flags && flags->IsObject())
        if (const int i = flags->IndexOf(RouteMember(g.Group)); i >= 0) flags->Delete(i);
      continue;
    }
    bool set = false;
    switch (g.Group) {
    case TRouteGroup::Gateway:
      if ((set = GatewayShown().Enabled())) WriteGateway(record, GatewayShown());
      break;
    case TRouteGroup::JumpHost:
      if ((set = JumpHostShown().Enabled())) WriteJumpHost(record, JumpHostShown());
      break;
    case TRouteGroup::Proxy:
      if ((set = ProxyShown().Enabled())) WriteProxy(record, ProxyShown());
      break;
    }
    // A group whose shown settings are not enabled is removed from the record instead of written.
    if (!set) ClearRouteGroup(record, g.Group);
    // A record under a folder says it goes its own way, also when that is directly.
    if (FHasParent) SetInheritsRouteGroup(record, g.Group, false);
  }
  // Once no group carries a flag, the empty "inherit" object is removed from the record.
  if (TQJson *flags = record.ItemByName(QStringLiteral("inherit")); flags && flags->Count() == 0)
    record.Delete(record.IndexOf(QStringLiteral("inherit")));
}
