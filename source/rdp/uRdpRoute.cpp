/*
 * Turns a stored connection route into a TRdpRoute, filling in default ports and deciphering
 * passwords, then writes its proxy and gateway parts into FreeRDP's settings. RdpRouteOf runs
 * first and ApplyRoute takes its result. The jump host fields are only carried over, since the
 * settings written here cover only the gateway and the proxy.
 */
#include "uRdpRoute.h"

#include "uConnRoute.h"
#include "uEncrypt.h"

#include <freerdp/settings.h>

namespace {

// An empty input and one that DecryptPwd throws on both come back empty, so a bad stored password
// becomes no password instead of an error.
QString Clear(const QString &enciphered) {
  if (enciphered.isEmpty()) return QString();
  try {
    return DecryptPwd(enciphered);
  } catch (...) {
    return QString();
  }
}

// An empty value leaves the setting as it was and counts as success, so optional fields never fail
// the && chains below.
bool SetText(rdpSettings *s, size_t id, const QString &value) {
  return value.isEmpty() || freerdp_settings_set_string(s, id, value.toUtf8().constData());
}

} // namespace

TRdpRoute RdpRouteOf(const TConnRoute &r) {
  TRdpRoute out;
  if (r.Gateway.Enabled()) {
    out.GatewayHost = r.Gateway.Host.trimmed();
    // Any port outside 1..65535 falls back to 443: for example, 0 or 70000 both become 443.
    out.GatewayPort = quint16(r.Gateway.Port > 0 && r.Gateway.Port <= 0xFFFF ? r.Gateway.Port : 443);
    out.GatewayTransport = r.Gateway.Transport;
    out.GatewayWebSocket = r.Gateway.WebSocket;
    out.GatewayUsage = r.Gateway.Usage;
    out.GatewayCredentials = r.Gateway.Credentials;
    out.GatewayUser = r.Gateway.User;
    out.GatewayDomain = r.Gateway.Domain;
    out.GatewayPassword = Clear(r.Gateway.Password);
  }
  if (r.Proxy.Enabled()) {
    out.ProxyType = r.Proxy.Type;
    out.ProxyHost = r.Proxy.Host.trimmed();
    // SOCKS5 falls back to 1080 and every other proxy type to 8080, under the same 1..65535 check
    // as the gateway port.
    const int fallback = r.Proxy.Type == ptSocks5 ? 1080 : 8080;
    out.ProxyPort = quint16(r.Proxy.Port > 0 && r.Proxy.Port <= 0xFFFF ? r.Proxy.Port : fallback);
    out.ProxyUser = r.Proxy.User;
    out.ProxyPassword = Clear(r.Proxy.Password);
  }
  if (r.JumpHost.Enabled()) {
    out.JumpHost = r.JumpHost.Host.trimmed();
    out.JumpPort = r.JumpHost.Port;
    out.JumpUser = r.JumpHost.User;
    out.JumpVia = r.JumpHost.Via;
  }
  return out;
}

bool ApplyRoute(rdpSettings *s, const TRdpRoute &r) {
  bool ok = true;
  if (r.HasProxy()) {
    // The && chain stops at the first setting the library refuses, and ok then carries that false
    // out.
    ok = freerdp_settings_set_uint32(s, FreeRDP_ProxyType, r.ProxyType == ptSocks5 ? PROXY_TYPE_SOCKS : PROXY_TYPE_HTTP) &&
         SetText(s, FreeRDP_ProxyHostname, r.ProxyHost) && freerdp_settings_set_uint16(s, FreeRDP_ProxyPort, r.ProxyPort) &&
         SetText(s, FreeRDP_ProxyUsername, r.ProxyUser) && SetText(s, FreeRDP_ProxyPassword, r.ProxyPassword);
  }
  // A refused proxy setting skips the gateway entirely, and a route without a gateway leaves the
  // gateway settings untouched.
  if (!ok || !r.HasGateway()) return ok;
  // "Only when direct fails" starts directly; the session turns the gateway on
  // for its second try.
  const UINT32 usage = r.GatewayUsage == guDetect     ? TSC_PROXY_MODE_DETECT
                       : r.GatewayUsage == guFallback ? TSC_PROXY_MODE_NONE_DIRECT
                                                      : TSC_PROXY_MODE_DIRECT;
  const bool same = r.GatewayCredentials == gcSameAsServer;
  // gtRpc turns HTTP transport off and gtHttp turns RPC off; any other transport value leaves both
  // on.
  ok = SetText(s, FreeRDP_GatewayHostname, r.GatewayHost) &&
       freerdp_settings_set_uint32(s, FreeRDP_GatewayPort, r.GatewayPort) &&
       freerdp_settings_set_bool(s, FreeRDP_GatewayHttpTransport, r.GatewayTransport != gtRpc) &&
       freerdp_settings_set_bool(s, FreeRDP_GatewayRpcTransport, r.GatewayTransport != gtHttp) &&
       freerdp_settings_set_bool(s, FreeRDP_GatewayHttpUseWebsockets, r.GatewayWebSocket) &&
       freerdp_settings_set_bool(s, FreeRDP_GatewayUseSameCredentials, same) &&
       freerdp_settings_set_uint32(s, FreeRDP_GatewayCredentialsSource,
                                   r.GatewayCredentials == gcSmartCard ? TSC_PROXY_CREDS_MODE_SMARTCARD
                                                                       : TSC_PROXY_CREDS_MODE_USERPASS) &&
       freerdp_set_gateway_usage_method(s, usage);
  // Only gcOwn writes separate gateway credentials; gcSameAsServer relies on the flag set above.
  if (ok && r.GatewayCredentials == gcOwn)
    ok = SetText(s, FreeRDP_GatewayUsername, r.GatewayUser) && SetText(s, FreeRDP_GatewayDomain, r.GatewayDomain) &&
         SetText(s, FreeRDP_GatewayPassword, r.GatewayPassword);
  return ok;
}
