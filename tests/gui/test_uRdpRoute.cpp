// The route's settings as FreeRDP reads them: each case applied to fresh settings
// and read back.
#include "uConnRoute.h"
#include "uEncrypt.h"
#include "uQJson.h"
#include "uRdpRoute.h"

#include <freerdp/settings.h>
#include <gtest/gtest.h>

namespace {

// Owns one fresh rdpSettings per use and frees it on scope exit, so no value set by one case can
// be read by another. Text turns a null string from FreeRDP into a null QString, which compares
// equal to the empty expectations used below.
struct TSettings {
  rdpSettings *S = freerdp_settings_new(0);
  ~TSettings() { freerdp_settings_free(S); }
  QString Text(size_t id) const { return QString::fromUtf8(freerdp_settings_get_string(S, id)); }
  bool Flag(size_t id) const { return freerdp_settings_get_bool(S, id); }
  UINT32 Number(size_t id) const { return freerdp_settings_get_uint32(S, id); }
};

// Parses a server record, resolves its route as a session would, and converts that route to its
// RDP form; the result of Parse is not checked, so a malformed literal shows up only as wrong
// settings.
TRdpRoute RouteOf(const char *json) {
  TQJson server;
  server.Parse(QString::fromUtf8(json));
  return RdpRouteOf(ResolveRoute(server));
}

} // namespace

// A type 2 record with neither a proxy nor a gateway must leave the gateway disabled and the proxy
// type at none.
TEST(RdpRoute, DirectLeavesTheSettingsAlone) {
  TSettings s;
  ASSERT_TRUE(ApplyRoute(s.S, RouteOf(R"({"type":2,"server":"x"})")));
  EXPECT_FALSE(s.Flag(FreeRDP_GatewayEnabled));
  EXPECT_EQ(s.Number(FreeRDP_ProxyType), UINT32(PROXY_TYPE_NONE));
}

TEST(RdpRoute, ProxySettings) {
  struct Case {
    const char *json;
    UINT32 type;
    const char *host;
    UINT16 port;
    const char *user, *password;
  };
  // The record keeps the proxy password encrypted, as stored records do; the settings must end up
  // holding the plain "pxpass".
  const QString pwd = EncryptPwd(QStringLiteral("pxpass"));
  const std::string withPwd = QStringLiteral(R"({"type":2,"proxy":{"type":"socks5","host":"s5","user":"u","password":"%1"}})")
                                  .arg(pwd)
                                  .toStdString();
  // The SOCKS5 case gives no port and expects 1080. The "none" case gives a host and port 3128 but
  // expects neither to reach the settings.
  const Case cases[] = {
      {R"({"type":2,"proxy":{"type":"http","host":"px","port":3128}})", PROXY_TYPE_HTTP, "px", 3128, "", ""},
      {withPwd.c_str(), PROXY_TYPE_SOCKS, "s5", 1080, "u", "pxpass"},
      {R"({"type":2,"proxy":{"type":"none","host":"px","port":3128}})", PROXY_TYPE_NONE, "", 0, "", ""},
  };
  for (const Case &c : cases) {
    TSettings s;
    ASSERT_TRUE(ApplyRoute(s.S, RouteOf(c.json))) << c.json;
    EXPECT_EQ(s.Number(FreeRDP_ProxyType), c.type) << c.json;
    EXPECT_EQ(s.Text(FreeRDP_ProxyHostname), QString::fromLatin1(c.host)) << c.json;
    // The proxy port is a 16-bit setting, so it is read directly rather than through the 32-bit
    // Number helper.
    EXPECT_EQ(freerdp_settings_get_uint16(s.S, FreeRDP_ProxyPort), c.port) << c.json;
    EXPECT_EQ(s.Text(FreeRDP_ProxyUsername), QString::fromLatin1(c.user)) << c.json;
    EXPECT_EQ(s.Text(FreeRDP_ProxyPassword), QString::fromLatin1(c.password)) << c.json;
  }
}

TEST(RdpRoute, GatewaySettings) {
  struct Case {
    const char *what;
    const char *gateway;
    bool enabled, bypassLocal, http, rpc, websocket, same;
    UINT32 usage;
    const char *user;
  };
  // Usage 2 maps to DETECT with local bypass, usage 3 to NONE_DIRECT with the gateway not enabled
  // for the first try. Credentials 2 sets the gateway's own user; credentials 0 sets no user even
  // though one is given, and turns off same-credentials.
  const Case cases[] = {
      {"defaults: always, both transports, websocket, the server's login", R"({"host":"gw"})", true, false, true,
       true, true, true, TSC_PROXY_MODE_DIRECT, ""},
      {"HTTP only without websocket, local addresses bypass it",
       R"({"host":"gw","transport":"http","websocket":false,"usage":2})", true, true, true, false, false, true,
       TSC_PROXY_MODE_DETECT, ""},
      {"RPC only, a login of its own", R"({"host":"gw","transport":"rpc","credentials":2,"user":"gu","domain":"GD"})",
       true, false, false, true, true, false, TSC_PROXY_MODE_DIRECT, "gu"},
      {"only when direct fails: the first try is direct", R"({"host":"gw","usage":3})", false, false, true, true, true,
       true, TSC_PROXY_MODE_NONE_DIRECT, ""},
      {"asked: no login is set", R"({"host":"gw","credentials":0,"user":"ignored"})", true, false, true, true, true,
       false, TSC_PROXY_MODE_DIRECT, ""},
  };
  for (const Case &c : cases) {
    TSettings s;
    // Each gateway object is wrapped in a bare type 2 server record, so only the gateway part
    // differs between cases.
    const std::string json = std::string(R"({"type":2,"gateway":)") + c.gateway + "}";
    ASSERT_TRUE(ApplyRoute(s.S, RouteOf(json.c_str()))) << c.what;
    EXPECT_EQ(s.Text(FreeRDP_GatewayHostname), QStringLiteral("gw")) << c.what;
    // No case names a port, so 443 is the expected default.
    EXPECT_EQ(s.Number(FreeRDP_GatewayPort), 443u) << c.what;
    EXPECT_EQ(s.Flag(FreeRDP_GatewayEnabled), c.enabled) << c.what;
    EXPECT_EQ(s.Flag(FreeRDP_GatewayBypassLocal), c.bypassLocal) << c.what;
    EXPECT_EQ(s.Number(FreeRDP_GatewayUsageMethod), c.usage) << c.what;
    EXPECT_EQ(s.Flag(FreeRDP_GatewayHttpTransport), c.http) << c.what;
    EXPECT_EQ(s.Flag(FreeRDP_GatewayRpcTransport), c.rpc) << c.what;
    EXPECT_EQ(s.Flag(FreeRDP_GatewayHttpUseWebsockets), c.websocket) << c.what;
    EXPECT_EQ(s.Flag(FreeRDP_GatewayUseSameCredentials), c.same) << c.what;
    EXPECT_EQ(s.Text(FreeRDP_GatewayUsername), QString::fromLatin1(c.user)) << c.what;
  }
  // A gateway inherited from the import's flat members, on its own port.
  TSettings s;
  // The flat "host:port" string is split into hostname gw.imp and port 4443, and gatewayusage 1
  // leaves the gateway enabled.
  ASSERT_TRUE(ApplyRoute(s.S, RouteOf(R"({"type":2,"gateway":"gw.imp:4443","gatewayusage":1})")));
  EXPECT_EQ(s.Text(FreeRDP_GatewayHostname), QStringLiteral("gw.imp"));
  EXPECT_EQ(s.Number(FreeRDP_GatewayPort), 4443u);
  EXPECT_TRUE(s.Flag(FreeRDP_GatewayEnabled));
}
