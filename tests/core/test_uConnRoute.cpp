#include "uConnRoute.h"

#include "uImportFrom.h"
#include "uQJson.h"
#include "uRdpConst.h"
#include "uTeamDoc.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Two folders and servers in them, each case naming the server it resolves.
const char *const TREE = R"({"Connections":{"type":4,"key":"root","data":[
 {"type":3,"key":"fa","title":"机房A",
  "gateway":{"host":"gw.a","port":8443,"transport":"http","websocket":false,"usage":2,"credentials":2,"user":"gu"},
  "proxy":{"type":"socks5","host":"px.a","port":1081},
  "data":[
   {"type":2,"key":"plain","server":"10.0.0.1"},
   {"type":2,"key":"own","server":"10.0.0.2","gateway":{"host":"gw.own"}},
   {"type":2,"key":"cleared","server":"10.0.0.3","inherit":{"gateway":false,"proxy":false}},
   {"type":2,"key":"forced","server":"10.0.0.4","inherit":{"gateway":true},"gateway":{"host":"gw.ignored"}},
   {"type":2,"key":"jump","server":"10.0.0.5","jumphost":{"host":"bastion","port":2222,"user":"ops","via":"edge"}}
  ]},
 {"type":3,"key":"fb","title":"机房B","jumphost":{"host":"bastion.b"},
  "data":[{"type":2,"key":"inb","server":"10.1.0.1"}]},
 {"type":2,"key":"top","server":"10.9.0.1"},
 {"type":2,"key":"imported","server":"10.9.0.2","gateway":"gw.imp:4443","gatewayusage":2,"gatewaycredentials":0,
  "gatewayuser":"iu","gatewaydomain":"ID"}
]}})";

TQJson *Find(TQJson *item, const QString &key) {
  if (item->ValueByName(QStringLiteral("key"), QString()) == key) return item;
  for (TQJson *c : item->Children())
    if (TQJson *f = Find(c, key)) return f;
  return nullptr;
}

struct Expect {
  QString gateway, gatewayFrom, jump, jumpFrom, proxy, proxyFrom;
};

Expect Summary(const TConnRoute &r) {
  return {r.Gateway.Enabled() ? r.Gateway.Host : QString(), r.GatewayFrom,
          r.JumpHost.Enabled() ? r.JumpHost.Host : QString(), r.JumpHostFrom,
          r.Proxy.Enabled() ? r.Proxy.Host : QString(), r.ProxyFrom};
}

void ExpectRoute(TQJson *doc, const QString &key, const Expect &e, const char *what) {
  TQJson *server = Find(doc, key);
  ASSERT_TRUE(server) << what;
  const Expect got = Summary(ResolveRoute(*server));
  EXPECT_EQ(got.gateway, e.gateway) << what;
  EXPECT_EQ(got.gatewayFrom, e.gatewayFrom) << what;
  EXPECT_EQ(got.jump, e.jump) << what;
  EXPECT_EQ(got.jumpFrom, e.jumpFrom) << what;
  EXPECT_EQ(got.proxy, e.proxy) << what;
  EXPECT_EQ(got.proxyFrom, e.proxyFrom) << what;
}

} // namespace

TEST(ConnRoute, InheritanceTable) {
  TQJson doc;
  doc.Parse(QString::fromUtf8(TREE));
  const QString A = QStringLiteral("机房A"), B = QStringLiteral("机房B");
  struct Case {
    const char *what;
    const char *key;
    Expect e;
  };
  const Case cases[] = {
      {"the folder sets, the server takes it", "plain", {"gw.a", A, "", "", "px.a", A}},
      {"the server's own value overrides", "own", {"gw.own", "", "", "", "px.a", A}},
      {"the server clears: direct for those groups", "cleared", {"", "", "", "", "", ""}},
      {"an explicit inherit flag wins over an own value", "forced", {"gw.a", A, "", "", "px.a", A}},
      {"groups inherit one by one", "jump", {"gw.a", A, "bastion", "", "px.a", A}},
      {"another folder, another route", "inb", {"", "", "bastion.b", B, "", ""}},
      {"a server in no folder goes directly", "top", {"", "", "", "", "", ""}},
      {"the import's flat gateway is the server's own", "imported", {"gw.imp", "", "", "", "", ""}},
  };
  for (const Case &c : cases) ExpectRoute(&doc, QString::fromLatin1(c.key), c.e, c.what);

  // Moved to another folder: the route follows the folder it is in now.
  TQJson *plain = Find(&doc, QStringLiteral("plain"));
  plain->MoveTo(Find(&doc, QStringLiteral("fb"))->ItemByName(QStringLiteral("data")), -1);
  ExpectRoute(&doc, QStringLiteral("plain"), {"", "", "bastion.b", B, "", ""}, "moved into folder B");
  // A server that clears keeps its choice wherever it goes.
  TQJson *cleared = Find(&doc, QStringLiteral("cleared"));
  cleared->MoveTo(Find(&doc, QStringLiteral("fb"))->ItemByName(QStringLiteral("data")), -1);
  ExpectRoute(&doc, QStringLiteral("cleared"), {"", "", "bastion.b", B, "", ""}, "cleared server moved");

  // A new server not yet in the document resolves against the folder it goes to.
  TQJson fresh;
  fresh.Parse(QStringLiteral(R"({"type":2,"server":"10.2.0.1"})"));
  const TConnRoute r = ResolveRoute(fresh, Find(&doc, QStringLiteral("fa")));
  EXPECT_EQ(r.Gateway.Host, QStringLiteral("gw.a"));
  EXPECT_EQ(r.GatewayFrom, A);
}

TEST(ConnRoute, ProbeImages) {
  TQJson doc;
  doc.Parse(QString::fromUtf8(TREE));
  // No answer from a server behind a gateway, jump host or proxy is no news.
  EXPECT_EQ(RouteProbeImage(imgServerDown, *Find(&doc, QStringLiteral("plain"))), imgServerUnknown);
  EXPECT_EQ(RouteProbeImage(imgServerUp, *Find(&doc, QStringLiteral("plain"))), imgServerUp);
  EXPECT_EQ(RouteProbeImage(imgServerDown, *Find(&doc, QStringLiteral("cleared"))), imgServerDown);
  EXPECT_EQ(RouteProbeImage(imgServerDown, *Find(&doc, QStringLiteral("top"))), imgServerDown);
}

TEST(ConnRoute, ValuesReadAndWritten) {
  TQJson doc;
  doc.Parse(QString::fromUtf8(TREE));
  const TGatewaySettings a = ReadGateway(*Find(&doc, QStringLiteral("fa")));
  EXPECT_EQ(a.Port, 8443);
  EXPECT_EQ(a.Transport, gtHttp);
  EXPECT_FALSE(a.WebSocket);
  EXPECT_EQ(a.Usage, guDetect);
  EXPECT_EQ(a.Credentials, gcOwn);
  EXPECT_EQ(a.User, QStringLiteral("gu"));

  // The import's form: host:port, its codes, a user of its own means own credentials.
  TQJson *imported = Find(&doc, QStringLiteral("imported"));
  const TGatewaySettings i = ReadGateway(*imported);
  EXPECT_EQ(i.Host, QStringLiteral("gw.imp"));
  EXPECT_EQ(i.Port, 4443);
  EXPECT_EQ(i.Usage, guDetect);
  EXPECT_EQ(i.Credentials, gcOwn);
  EXPECT_EQ(i.Domain, QStringLiteral("ID"));
  // Writing it back replaces the flat members by the object, losing nothing.
  WriteGateway(*imported, i);
  EXPECT_EQ(imported->ItemByName(QStringLiteral("gatewayusage")), nullptr);
  EXPECT_EQ(imported->ItemByName(QStringLiteral("gatewayuser")), nullptr);
  EXPECT_EQ(ReadGateway(*imported), i);

  const TJumpHostSettings j = ReadJumpHost(*Find(&doc, QStringLiteral("jump")));
  EXPECT_EQ(j.Port, 2222);
  EXPECT_EQ(j.User, QStringLiteral("ops"));
  EXPECT_EQ(j.Via, QStringLiteral("edge"));
  TQJson rec;
  WriteJumpHost(rec, j);
  EXPECT_EQ(ReadJumpHost(rec), j);

  const TProxySettings p{ptHttp, QStringLiteral("px"), 3128, QStringLiteral("u"), QStringLiteral("0A0B")};
  WriteProxy(rec, p);
  EXPECT_EQ(ReadProxy(rec), p);
  ClearRouteGroup(rec, TRouteGroup::Proxy);
  EXPECT_FALSE(HasOwnRouteGroup(rec, TRouteGroup::Proxy));

  // IPv6 addresses of the flat form.
  for (auto [text, host, port] : {std::tuple{"[fd00::1]:444", "fd00::1", 444}, std::tuple{"fd00::1", "fd00::1", 443},
                                  std::tuple{"gw", "gw", 443}}) {
    TQJson g;
    g.Add(QStringLiteral("gateway"), QString::fromLatin1(text));
    const TGatewaySettings s = ReadGateway(g);
    EXPECT_EQ(s.Host, QString::fromLatin1(host)) << text;
    EXPECT_EQ(s.Port, port) << text;
  }
}

// The members travel through the team like any other: a folder shared with a
// gateway gives it to the servers in it on the other side.
TEST(ConnRoute, SharedThroughTheTeam) {
  TQJson folder;
  folder.Parse(QStringLiteral(R"({"type":3,"title":"共享","jumphost":{"host":"b.team","user":"u"},
    "inherit":{"proxy":false}})"));
  TQJson server;
  server.Parse(QStringLiteral(R"({"type":2,"server":"10.3.0.1","inherit":{"jumphost":true}})"));
  std::vector<TTeamRow> rows(2);
  rows[0].Key = QStringLiteral("{00000000-0000-0000-0000-00000000000F}");
  rows[0].Kind = 3;
  rows[0].Members = TeamMembers(folder);
  rows[0].Version = rows[0].DataVersion = 1;
  rows[1].Key = QStringLiteral("{00000000-0000-0000-0000-000000000001}");
  rows[1].Parent = rows[0].Key;
  rows[1].Kind = 2;
  rows[1].Members = TeamMembers(server);
  rows[1].Version = rows[1].DataVersion = 2;
  TTeamDoc team;
  team.ApplyServerRows(rows);
  TQJson root;
  root.Add(QStringLiteral("type"), 6);
  team.BuildTree(&root);
  TQJson *shared = Find(&root, rows[1].Key);
  ASSERT_TRUE(shared);
  const TConnRoute r = ResolveRoute(*shared);
  EXPECT_EQ(r.JumpHost.Host, QStringLiteral("b.team"));
  EXPECT_EQ(r.JumpHost.User, QStringLiteral("u"));
  EXPECT_EQ(r.JumpHostFrom, QStringLiteral("共享"));
}

// An .rdp file carries the gateway the session would use: inherited from the
// folder, the server's own object, or the import's flat members as they were.
TEST(ConnRoute, ExportedGateway) {
  TQJson doc;
  doc.Parse(QString::fromUtf8(TREE));
  auto rdp = [&doc](const char *key) {
    const QByteArray bytes = ExportRdpFile(*Find(&doc, QString::fromLatin1(key)));
    return QString::fromUtf16(reinterpret_cast<const char16_t *>(bytes.constData() + 2), (bytes.size() - 2) / 2);
  };
  const struct {
    const char *key;
    std::vector<const char *> has, hasNot;
  } cases[] = {
      {"plain", {"gatewayhostname:s:gw.a:8443", "gatewayusagemethod:i:2", "gatewayusername:s:gu"}, {}},
      {"own", {"gatewayhostname:s:gw.own\r\n", "gatewayusagemethod:i:1", "gatewaycredentialssource:i:4"}, {}},
      {"cleared", {}, {"gatewayhostname"}},
      {"top", {}, {"gatewayhostname"}},
      {"imported", {"gatewayhostname:s:gw.imp:4443", "gatewayusagemethod:i:2", "gatewaycredentialssource:i:0"}, {}},
  };
  for (const auto &c : cases) {
    const QString text = rdp(c.key);
    for (const char *line : c.has)
      EXPECT_TRUE(text.contains(QString::fromLatin1(line))) << c.key << " lacks " << line;
    for (const char *line : c.hasNot) EXPECT_FALSE(text.contains(QLatin1String(line))) << c.key << " has " << line;
  }
}
