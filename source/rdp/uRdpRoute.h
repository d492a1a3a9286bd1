// The way a session takes to its server: an RD gateway, a proxy (HTTP CONNECT or
// SOCKS5) and an SSH jump host, as FreeRDP's settings carry the first two.
#pragma once

#include <QString>
#include <QStringList>

struct TConnRoute;
typedef struct rdp_settings rdpSettings;

struct TRdpRoute {
  // RD gateway; empty host: none.
  QString GatewayHost;
  quint16 GatewayPort = 443;
  int GatewayTransport = 0; // TGatewayTransport
  bool GatewayWebSocket = true;
  int GatewayUsage = 1;       // TGatewayUsage
  int GatewayCredentials = 4; // TGatewayCreds
  QString GatewayUser, GatewayDomain, GatewayPassword; // the password in clear

  // Proxy; type 0: none.
  int ProxyType = 0; // TProxyType
  QString ProxyHost;
  quint16 ProxyPort = 0;
  QString ProxyUser, ProxyPassword; // the password in clear

  // SSH jump host; empty host: none.
  QString JumpHost;
  int JumpPort = 0;
  QString JumpUser, JumpVia;
  QStringList JumpExtraArgs; // ssh options before the host (tests)

  bool HasGateway() const { return !GatewayHost.isEmpty() && GatewayUsage != 0; }
  bool HasProxy() const { return ProxyType != 0 && !ProxyHost.isEmpty(); }
  bool HasJumpHost() const { return !JumpHost.isEmpty(); }
};

// The resolved route of a record with its passwords deciphered (an undecipherable
// one is left empty).
TRdpRoute RdpRouteOf(const TConnRoute &route);

// Sets FreeRDP's gateway and proxy settings; false when the library refused one.
// A route without them leaves the settings as they were (direct).
bool ApplyRoute(rdpSettings *settings, const TRdpRoute &route);
