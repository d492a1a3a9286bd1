/*
 * Reads, writes and resolves a record's gateway, jump host and proxy groups, each kept as an
 * object member named by RouteMember. The gateway may also be a plain string with flat members on
 * the record itself; writing always produces the object form and deletes those flat members.
 * ResolveRoute picks, for each group, the record its settings come from: the server, or the
 * nearest folder up the tree, following each record's inherit flags.
 */
#include "uConnRoute.h"

#include "uQJson.h"
#include "uRdpConst.h"

namespace {

const QString S_INHERIT = QStringLiteral("inherit");
const QString S_HOST = QStringLiteral("host");
const QString S_PORT = QStringLiteral("port");
const QString S_USER = QStringLiteral("user");
const QString S_DOMAIN = QStringLiteral("domain");
const QString S_PASSWORD = QStringLiteral("password");
const QString S_TYPE = QStringLiteral("type");

// The import's flat gateway members, read as the object's defaults.
const QString FLAT_GATEWAY[] = {QStringLiteral("gatewayusage"), QStringLiteral("gatewaycredentials"),
                                QStringLiteral("gatewayuser"), QStringLiteral("gatewaydomain")};

// A JSON null counts as no member.
const TQJson *Member(const TQJson &record, TRouteGroup group) {
  const TQJson *m = record.ItemByName(RouteMember(group));
  return m && !m->IsNull() ? m : nullptr;
}

QString Text(const TQJson &object, const QString &name) { return object.ValueByName(name, QString()); }

// "host", "host:port" or "[v6]:port".
void SplitHostPort(const QString &text, QString *host, int *port) {
  // "gw:8443" gives gw and 8443; "[::1]:3389" gives ::1 and 3389; "fe80::1" stays whole. A port
  // that is not a number or lies outside 1 to 65535 leaves the whole text as host and *port
  // unchanged.
  const QString t = text.trimmed();
  *host = t;
  const int colon = t.lastIndexOf(QLatin1Char(':'));
  if (colon < 0) return;
  const bool bracketed = t.startsWith(QLatin1Char('['));
  if (!bracketed && t.indexOf(QLatin1Char(':')) != colon) return; // a bare IPv6 address
  if (bracketed && (colon == 0 || t.at(colon - 1) != QLatin1Char(']'))) return;
  bool ok = false;
  const int p = t.mid(colon + 1).toInt(&ok);
  if (!ok || p <= 0 || p > 0xFFFF) return;
  *port = p;
  *host = t.left(colon);
  if (bracketed) *host = host->mid(1, host->size() - 2);
}

void SetText(TQJson *object, const QString &name, const QString &value) {
  // Empty texts stay out, so a record shows only what was set.
  if (!value.isEmpty()) object->Add(name, value);
}

TQJson *FreshObject(TQJson &record, TRouteGroup group) {
  TQJson *m = record.ForcePath(RouteMember(group));
  m->SetDataType(TJsonType::Object);
  return m;
}

// Unknown transport values are written as "auto", and unknown names read back as gtAuto.
QString TransportName(int t) {
  switch (t) {
  case gtHttp: return QStringLiteral("http");
  case gtRpc: return QStringLiteral("rpc");
  default: return QStringLiteral("auto");
  }
}

int TransportOf(const QString &name) {
  if (name == QLatin1String("http")) return gtHttp;
  if (name == QLatin1String("rpc")) return gtRpc;
  return gtAuto;
}

} // namespace

QString RouteMember(TRouteGroup group) {
  switch (group) {
  case TRouteGroup::Gateway: return QStringLiteral("gateway");
  case TRouteGroup::JumpHost: return QStringLiteral("jumphost");
  case TRouteGroup::Proxy: return QStringLiteral("proxy");
  }
  return QString();
}

TGatewaySettings ReadGateway(const TQJson &record) {
  TGatewaySettings g;
  const TQJson *m = Member(record, TRouteGroup::Gateway);
  if (!m) return g;
  // String form: host and port come from the string, while usage, credentials, user and domain
  // come from the record's flat members.
  if (!m->IsObject()) {
    SplitHostPort(m->AsString(), &g.Host, &g.Port);
    g.Usage = int(record.IntByName(FLAT_GATEWAY[0], guAlways));
    g.Credentials = int(record.IntByName(FLAT_GATEWAY[1], gcSameAsServer));
    g.User = record.ValueByName(FLAT_GATEWAY[2], QString());
    g.Domain = record.ValueByName(FLAT_GATEWAY[3], QString());
    // A flat gcAsk that has a user name is read as gcOwn.
    if (g.Credentials == gcAsk && !g.User.isEmpty()) g.Credentials = gcOwn;
    return g;
  }
  g.Host = Text(*m, S_HOST);
  // Absent members take defaults: port 443, websocket on, usage guAlways, credentials
  // gcSameAsServer.
  g.Port = int(m->IntByName(S_PORT, 443));
  g.Transport = TransportOf(Text(*m, QStringLiteral("transport")));
  g.WebSocket = m->BoolByName(QStringLiteral("websocket"), true);
  g.Usage = int(m->IntByName(QStringLiteral("usage"), guAlways));
  g.Credentials = int(m->IntByName(QStringLiteral("credentials"), gcSameAsServer));
  g.User = Text(*m, S_USER);
  g.Domain = Text(*m, S_DOMAIN);
  g.Password = Text(*m, S_PASSWORD);
  return g;
}

TJumpHostSettings ReadJumpHost(const TQJson &record) {
  TJumpHostSettings j;
  const TQJson *m = Member(record, TRouteGroup::JumpHost);
  // A jump host member that is not an object reads as default settings.
  if (!m || !m->IsObject()) return j;
  j.Host = Text(*m, S_HOST);
  j.Port = int(m->IntByName(S_PORT, 0));
  j.User = Text(*m, S_USER);
  j.Via = Text(*m, QStringLiteral("via"));
  return j;
}

TProxySettings ReadProxy(const TQJson &record) {
  TProxySettings p;
  const TQJson *m = Member(record, TRouteGroup::Proxy);
  if (!m || !m->IsObject()) return p;
  const QString type = Text(*m, S_TYPE);
  // Any type other than "http" or "socks5" reads as ptNone; the default port then follows the
  // type: 1080 for socks5, 8080 otherwise.
  p.Type = type == QLatin1String("http") ? ptHttp : type == QLatin1String("socks5") ? ptSocks5 : ptNone;
  p.Host = Text(*m, S_HOST);
  p.Port = int(m->IntByName(S_PORT, p.Type == ptSocks5 ? 1080 : 8080));
  p.User = Text(*m, S_USER);
  p.Password = Text(*m, S_PASSWORD);
  return p;
}

void WriteGateway(TQJson &record, const TGatewaySettings &g) {
  // Flat members are removed so the record keeps only the object form; port, transport, websocket,
  // usage and credentials are written even when zero.
  for (const QString &flat : FLAT_GATEWAY)
    if (const int i = record.IndexOf(flat); i >= 0) record.Delete(i);
  TQJson *m = FreshObject(record, TRouteGroup::Gateway);
  SetText(m, S_HOST, g.Host);
  m->Add(S_PORT, g.Port);
  m->Add(QStringLiteral("transport"), TransportName(g.Transport));
  m->Add(QStringLiteral("websocket"), g.WebSocket);
  m->Add(QStringLiteral("usage"), g.Usage);
  m->Add(QStringLiteral("credentials"), g.Credentials);
  SetText(m, S_USER, g.User);
  SetText(m, S_DOMAIN, g.Domain);
  SetText(m, S_PASSWORD, g.Password);
}

void WriteJumpHost(TQJson &record, const TJumpHostSettings &j) {
  TQJson *m = FreshObject(record, TRouteGroup::JumpHost);
  SetText(m, S_HOST, j.Host);
  // Port 0 is left out, and ReadJumpHost reads 0 again when the member is absent.
  if (j.Port > 0) m->Add(S_PORT, j.Port);
  SetText(m, S_USER, j.User);
  SetText(m, QStringLiteral("via"), j.Via);
}

void WriteProxy(TQJson &record, const TProxySettings &p) {
  TQJson *m = FreshObject(record, TRouteGroup::Proxy);
  m->Add(S_TYPE, p.Type == ptHttp     ? QStringLiteral("http")
                 : p.Type == ptSocks5 ? QStringLiteral("socks5")
                                      : QStringLiteral("none"));
  SetText(m, S_HOST, p.Host);
  // Port 0 is left out, so reading back gives the type's default: a socks5 proxy written with port
  // 0 reads as 1080.
  if (p.Port > 0) m->Add(S_PORT, p.Port);
  SetText(m, S_USER, p.User);
  SetText(m, S_PASSWORD, p.Password);
}

void ClearRouteGroup(TQJson &record, TRouteGroup group) {
  // For the gateway the flat members go too, so neither form survives.
  if (const int i = record.IndexOf(RouteMember(group)); i >= 0) record.Delete(i);
  if (group == TRouteGroup::Gateway)
    for (const QString &flat : FLAT_GATEWAY)
      if (const int i = record.IndexOf(flat); i >= 0) record.Delete(i);
}

bool HasOwnRouteGroup(const TQJson &record, TRouteGroup group) { return Member(record, group) != nullptr; }

// A boolean in the record's inherit object decides; without one, the record inherits only when it
// has no group of its own. A folder with a proxy object and no flag therefore uses its own proxy.
bool InheritsRouteGroup(const TQJson &record, TRouteGroup group) {
  if (const TQJson *inherit = record.ItemByName(S_INHERIT); inherit && inherit->IsObject()) {
    bool flag = false;
    if (const TQJson *f = inherit->ItemByName(RouteMember(group)); f && f->TryAsBoolean(flag)) return flag;
  }
  return !HasOwnRouteGroup(record, group);
}

void SetInheritsRouteGroup(TQJson &record, TRouteGroup group, bool inherit) {
  TQJson *flags = record.ForcePath(S_INHERIT);
  // An inherit member that is not an object is turned into one before the flag is set.
  if (!flags->IsObject()) flags->SetDataType(TJsonType::Object);
  flags->ForcePath(RouteMember(group))->SetAsBoolean(inherit);
}

const TQJson *ParentFolder(const TQJson &record) {
  // Two Parent steps up: from the record to the container holding it, then to the record that owns
  // that container.
  const TQJson *data = record.Parent();
  const TQJson *owner = data ? data->Parent() : nullptr;
  // Only folders pass settings on: the roots hold none.
  return owner && owner->IntByName(S_TYPE, 0) == 3 ? owner : nullptr;
}

// The first record on the way up that does not inherit decides: it is the source when it has its
// own group, and nullptr otherwise, meaning no setting for this group. parent, when given,
// replaces only the first step and must pass the same folder type check.
const TQJson *RouteSource(const TQJson &record, TRouteGroup group, const TQJson *parent) {
  const TQJson *r = &record;
  // Folders nest only a few levels; the bound keeps a damaged document from looping.
  for (int depth = 0; r && depth < JSON_MAX_DEPTH; ++depth) {
    if (!InheritsRouteGroup(*r, group)) return HasOwnRouteGroup(*r, group) ? r : nullptr;
    const TQJson *next = r == &record && parent ? parent : ParentFolder(*r);
    if (next && next->IntByName(S_TYPE, 0) != 3) next = nullptr;
    r = next;
  }
  return nullptr;
}

TConnRoute ResolveRoute(const TQJson &server, const TQJson *parent) {
  TConnRoute route;
  // The From texts stay empty when the setting is the server's own.
  auto from = [&server](const TQJson *source) {
    return source && source != &server ? source->ValueByName(QStringLiteral("title"), QString()) : QString();
  };
  if (const TQJson *s = RouteSource(server, TRouteGroup::Gateway, parent)) {
    route.Gateway = ReadGateway(*s);
    route.GatewayFrom = from(s);
  }
  if (const TQJson *s = RouteSource(server, TRouteGroup::JumpHost, parent)) {
    route.JumpHost = ReadJumpHost(*s);
    route.JumpHostFrom = from(s);
  }
  if (const TQJson *s = RouteSource(server, TRouteGroup::Proxy, parent)) {
    route.Proxy = ReadProxy(*s);
    route.ProxyFrom = from(s);
  }
  return route;
}

int RouteProbeImage(int probeImage, const TQJson &server) {
  // Only the down image is changed: it becomes imgServerUnknown when the resolved route is not
  // Direct().
  if (probeImage != imgServerDown) return probeImage;
  return ResolveRoute(server).Direct() ? probeImage : int(imgServerUnknown);
}
