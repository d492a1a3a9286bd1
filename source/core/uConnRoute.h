// The way to a server that cannot be reached directly: an RD gateway, an SSH jump
// host or a proxy, each set on a server or on a folder whose servers inherit it.
//
// A record (folder or server) holds each group as an object member ("gateway",
// "jumphost", "proxy") and may say for each group in "inherit" whether it takes
// its parent folder's value. A record without these members behaves as before:
// it inherits what its folders set, and a server in no folder goes directly.
#pragma once

#include <QString>

class TQJson;

enum class TRouteGroup { Gateway, JumpHost, Proxy };
inline constexpr TRouteGroup ROUTE_GROUPS[] = {TRouteGroup::Gateway, TRouteGroup::JumpHost, TRouteGroup::Proxy};
// The member name of a group ("gateway", "jumphost", "proxy").
QString RouteMember(TRouteGroup group);

// Codes as the system client's .rdp files and the import keep them.
enum TGatewayUsage { guNever = 0, guAlways = 1, guDetect = 2, guFallback = 3 };
enum TGatewayCreds { gcAsk = 0, gcSmartCard = 1, gcOwn = 2, gcSameAsServer = 4 };
enum TGatewayTransport { gtAuto = 0, gtHttp = 1, gtRpc = 2 };
enum TProxyType { ptNone = 0, ptHttp = 1, ptSocks5 = 2 };

struct TGatewaySettings {
  QString Host;
  int Port = 443;
  int Transport = gtAuto;
  bool WebSocket = true;
  int Usage = guAlways;
  int Credentials = gcSameAsServer;
  QString User, Domain;
  QString Password; // enciphered with the password cipher, as a server's
  bool Enabled() const { return !Host.trimmed().isEmpty() && Usage != guNever; }
  bool operator==(const TGatewaySettings &) const = default;
};

struct TJumpHostSettings {
  QString Host; // a host name, an address or an alias of ~/.ssh/config
  int Port = 0; // 0: ssh's own (its config, else 22)
  QString User; // empty: ssh's own
  QString Via;  // further hops before it, as ssh -J takes them
  bool Enabled() const { return !Host.trimmed().isEmpty(); }
  bool operator==(const TJumpHostSettings &) const = default;
};

struct TProxySettings {
  int Type = ptNone;
  QString Host;
  int Port = 0;
  QString User;
  QString Password; // enciphered with the password cipher
  bool Enabled() const { return Type != ptNone && !Host.trimmed().isEmpty(); }
  bool operator==(const TProxySettings &) const = default;
};

// Reads a record's own value of a group (defaults when it has none). The gateway
// also reads the flat form the import writes ("gateway": "host[:port]" with
// "gatewayusage", "gatewaycredentials", "gatewayuser", "gatewaydomain").
TGatewaySettings ReadGateway(const TQJson &record);
TJumpHostSettings ReadJumpHost(const TQJson &record);
TProxySettings ReadProxy(const TQJson &record);
// Writes a record's own value; the import's flat gateway members give way to it.
void WriteGateway(TQJson &record, const TGatewaySettings &value);
void WriteJumpHost(TQJson &record, const TJumpHostSettings &value);
void WriteProxy(TQJson &record, const TProxySettings &value);
// Removes the record's own value of a group.
void ClearRouteGroup(TQJson &record, TRouteGroup group);

// The record holds a value of its own for the group (set or explicitly none).
bool HasOwnRouteGroup(const TQJson &record, TRouteGroup group);
// Whether the record takes the group from its parent folder: "inherit" says so
// when it names the group; otherwise a record takes it unless it has its own.
bool InheritsRouteGroup(const TQJson &record, TRouteGroup group);
void SetInheritsRouteGroup(TQJson &record, TRouteGroup group, bool inherit);

// The folder record a record sits in (through its "data" array), null at the top.
const TQJson *ParentFolder(const TQJson &record);

// Where a group's value for a record comes from: the record itself or the folder
// it inherits it from; null when no record on the way sets it (the server is
// reached directly for that group). parent stands in for the record's own parent
// while the record is not in the document yet (a new server).
const TQJson *RouteSource(const TQJson &record, TRouteGroup group, const TQJson *parent = nullptr);

// What a session to a server needs to know about the way there.
struct TConnRoute {
  TGatewaySettings Gateway;
  TJumpHostSettings JumpHost;
  TProxySettings Proxy;
  // The titles of the folders the values came from; empty: the server's own.
  QString GatewayFrom, JumpHostFrom, ProxyFrom;
  bool Direct() const { return !Gateway.Enabled() && !JumpHost.Enabled() && !Proxy.Enabled(); }
};
TConnRoute ResolveRoute(const TQJson &server, const TQJson *parent = nullptr);

// The tree's image for a probe's answer: a server reached some other way than
// directly cannot be pinged from here, so no answer means "unknown", not down.
int RouteProbeImage(int probeImage, const TQJson &server);
