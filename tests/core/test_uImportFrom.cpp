#include "uEncrypt.h"
#include "uImportFrom.h"
#include "uQJson.h"
#include "uRdpConst.h"
#include "uSvrStore.h"

#include "testsupport.h"

#include <QDir>
#include <QProcess>
#include <QStringEncoder>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Vectors come from Python's cryptography package, not from our own code.
QByteArray Python(const char *script, const QStringList &args) {
  QProcess p;
  p.start(QStringLiteral("/usr/bin/python3"), QStringList{QStringLiteral("-c"), QString::fromUtf8(script)} + args);
  EXPECT_TRUE(p.waitForFinished(60000));
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  return p.readAllStandardOutput().trimmed();
}

const char MRNG_PY[] = R"(
import sys, base64
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.hazmat.primitives import hashes
pw, salt, nonce, it, plain = sys.argv[1].encode(), bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3]), int(sys.argv[4]), sys.argv[5].encode()
key = PBKDF2HMAC(algorithm=hashes.SHA1(), length=32, salt=salt, iterations=it).derive(pw)
print(base64.b64encode(salt + nonce + AESGCM(key).encrypt(nonce, plain, salt)).decode())
)";

QByteArray MRemoteNGCipher(const QString &password, const QString &plain, int iterations = 1000,
                           const char *salt = "00112233445566778899aabbccddeeff",
                           const char *nonce = "0f0e0d0c0b0a09080706050403020100") {
  return Python(MRNG_PY, {password, QLatin1String(salt), QLatin1String(nonce), QString::number(iterations), plain});
}

const char REMMINA_PY[] = R"(
import sys, base64
try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
except ImportError:
    from cryptography.hazmat.primitives.ciphers.algorithms import TripleDES
from cryptography.hazmat.primitives.ciphers import Cipher, modes
secret, plain = base64.b64decode(sys.argv[1]), sys.argv[2].encode()
plain += b'\0' * (8 - len(plain) % 8)
e = Cipher(TripleDES(secret[:24]), modes.CBC(secret[24:32])).encryptor()
print(base64.b64encode(e.update(plain) + e.finalize()).decode())
)";

const QByteArray REMMINA_SECRET = QByteArray::fromHex("8c1f2e3d4c5b6a79887766554433221100ffeeddccbbaa99a1b2c3d4e5f60718");

QByteArray Utf16Le(const QString &text, bool bom) {
  QStringEncoder enc(QStringEncoder::Utf16LE);
  return (bom ? QByteArray("\xFF\xFE", 2) : QByteArray()) + QByteArray(enc.encode(text));
}

const TImportServer *Find(const TImportList &list, const QString &server) {
  for (const TImportServer &s : list.Servers)
    if (s.Server == server) return &s;
  return nullptr;
}

} // namespace

TEST(ImportFrom, RdpFilesInBothEncodings) {
  const QString text = QStringLiteral(
      "screen mode id:i:2\r\nuse multimon:i:0\r\ndesktopwidth:i:1600\r\ndesktopheight:i:900\r\nsession bpp:i:16\r\n"
      "full address:s:web01.example.test:3390\r\nusername:s:CORP\\alice\r\nredirectdrives:i:1\r\n"
      "drivestoredirect:s:C:;D:\r\nredirectprinters:i:0\r\nredirectcomports:i:1\r\nredirectsmartcards:i:1\r\n"
      "audiomode:i:2\r\ngatewayhostname:s:gw.example.test\r\ngatewayusagemethod:i:1\r\n"
      "gatewaycredentialssource:i:4\r\npassword 51:b:01000000D08C9DDF0115D1118C7A00C04FC297EB\r\n");
  struct Case {
    const char *name;
    QByteArray bytes;
  };
  const Case cases[] = {{"UTF-16LE with BOM", Utf16Le(text, true)},
                        {"UTF-8", text.toUtf8()},
                        {"UTF-8 with BOM", QByteArray("\xEF\xBB\xBF") + text.toUtf8()}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DetectImportFormat(c.bytes), TImportFormat::Rdp);
    const TImportList list = ParseImport(c.bytes, QStringLiteral("/tmp/rdp/web01.rdp"));
    ASSERT_EQ(list.Servers.size(), 1u);
    const TImportServer &s = list.Servers[0];
    EXPECT_EQ(s.Title, "web01");
    EXPECT_EQ(s.Server, "web01.example.test");
    EXPECT_EQ(s.Port, 3390);
    EXPECT_EQ(s.User, "alice");
    EXPECT_EQ(s.Domain, "CORP");
    EXPECT_TRUE(s.Password.isEmpty());
    EXPECT_TRUE(s.PasswordUnreadable) << "the system client's password is for its own Windows account";
    EXPECT_EQ(s.Width, 1600);
    EXPECT_EQ(s.Height, 900);
    EXPECT_EQ(s.FullScreen, 1);
    EXPECT_EQ(s.ColorDepth, 16);
    EXPECT_EQ(s.DiskDevices, 1);
    EXPECT_EQ(s.Drives, "C:;D:");
    EXPECT_EQ(s.Printers, 0);
    EXPECT_EQ(s.SerialPorts, 1);
    EXPECT_EQ(s.SmartCards, 1);
    EXPECT_EQ(s.AudioMode, 2);
    EXPECT_EQ(s.Gateway, "gw.example.test");
    EXPECT_EQ(s.GatewayUsage, 1);
    EXPECT_EQ(s.GatewayCredentials, 4);
  }
  // "server port" applies when the address names none, and a domain key wins.
  const TImportList other = ParseImport("full address:s:10.1.2.3\nserver port:i:4000\nusername:s:X\\bob\ndomain:s:REAL\n",
                                        QStringLiteral("b.rdp"));
  EXPECT_EQ(other.Servers[0].Port, 4000);
  EXPECT_EQ(other.Servers[0].User, "bob");
  EXPECT_EQ(other.Servers[0].Domain, "REAL");
}

TEST(ImportFrom, DamagedFilesNameTheFault) {
  struct Case {
    const char *name;
    QByteArray bytes;
    const char *reason;
  };
  const Case cases[] = {
      {"UTF-16 without its mark", Utf16Le(QStringLiteral("full address:s:h\r\n"), false), "text encoding"},
      {"Latin-1 bytes", QByteArray("full address:s:h\nusername:s:J\xF6rg\n"), "text encoding"},
      {"a line of another kind", QByteArray("full address:s:h\nthis is no setting\n"), "line 2, column 1"},
      {"truncated XML", QByteArray("<?xml version=\"1.0\"?>\n<RDCMan schemaVersion=\"3\">\n <file>\n  <group>"), "line 4"},
      {"mRemoteNG cut short", QByteArray("<Connections Name=\"Connections\">\n<Node Name=\"a\" Type=\"Connection\""), "line 2"},
      {"INI line without =", QByteArray("[remmina]\nprotocol=RDP\nserver\n"), "line 3, column 1"},
      {"nothing known", QByteArray("hello world\n"), "not a file of a known"},
      {"groups nested too deep",
       "<Connections>" + QByteArray("<Node Type=\"Container\" Name=\"g\">").repeated(100000) +
           QByteArray("</Node>").repeated(100000) + "</Connections>",
       "line 1, column 8206: elements nested deeper than 256"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ParseImport(c.bytes, QStringLiteral("bad.file"));
      ADD_FAILURE() << "read without an error";
    } catch (const EImportFileError &e) {
      EXPECT_EQ(e.File, "bad.file");
      EXPECT_TRUE(e.Reason.contains(QLatin1String(c.reason))) << e.Reason.toStdString();
    }
  }
}

TEST(ImportFrom, RdcManGroupsInheritanceAndProfiles) {
  const QByteArray rdg = R"(<?xml version="1.0" encoding="utf-8"?>
<RDCMan programVersion="2.7" schemaVersion="3">
  <file>
    <credentialsProfiles>
      <credentialsProfile inherit="None">
        <profileName scope="Local">ops</profileName>
        <userName>opsuser</userName>
        <password storeAsClearText="True">ops-secret</password>
        <domain>OPS</domain>
      </credentialsProfile>
    </credentialsProfiles>
    <properties><expanded>True</expanded><name>Estate</name></properties>
    <logonCredentials inherit="None">
      <profileName scope="Local">Custom</profileName>
      <userName>root-user</userName>
      <password>AQAAANCMnd8BFdERjHoAwE/Cl+sBAAAA</password>
      <domain>ROOT</domain>
    </logonCredentials>
    <connectionSettings inherit="None"><port>3391</port></connectionSettings>
    <remoteDesktop inherit="None"><size>1280 x 1024</size><fullScreen>False</fullScreen><colorDepth>16</colorDepth></remoteDesktop>
    <group>
      <properties><name>机房</name></properties>
      <localResources inherit="None"><audioRedirection>NoSound</audioRedirection><redirectDrives>True</redirectDrives>
        <redirectPorts>False</redirectPorts><redirectPrinters>True</redirectPrinters><redirectSmartCards>True</redirectSmartCards></localResources>
      <gatewaySettings inherit="None"><enabled>True</enabled><hostName>gw.test</hostName><localBypass>True</localBypass>
        <credSharing>True</credSharing><userName>gwuser</userName><domain>GW</domain></gatewaySettings>
      <group>
        <properties><name>Web</name></properties>
        <logonCredentials inherit="None"><profileName scope="File">ops</profileName></logonCredentials>
        <server>
          <properties><name>web1.test:4489</name><displayName>Web one</displayName><comment>front</comment></properties>
          <logonCredentials inherit="FromParent" />
        </server>
        <server>
          <properties><name>web2.test</name></properties>
          <logonCredentials inherit="None"><profileName scope="Local">Custom</profileName><userName>CORP\carol</userName>
            <password storeAsClearText="True">c-pw</password><domain></domain></logonCredentials>
          <remoteDesktop inherit="None"><size>800 x 600</size><fullScreen>True</fullScreen><colorDepth>32</colorDepth></remoteDesktop>
        </server>
      </group>
    </group>
    <server>
      <name>old-schema.test</name><displayName>Old</displayName>
    </server>
  </file>
</RDCMan>)";
  ASSERT_EQ(DetectImportFormat(rdg), TImportFormat::Rdg);
  const TImportList list = ParseImport(rdg, QStringLiteral("/x/estate.rdg"));
  ASSERT_EQ(list.Servers.size(), 3u);
  ASSERT_EQ(list.Cards.size(), 1u);
  EXPECT_EQ(list.Cards[0].Title, "ops");
  EXPECT_EQ(list.Cards[0].User, "opsuser");
  EXPECT_EQ(list.Cards[0].Domain, "OPS");
  EXPECT_EQ(list.Cards[0].Password, "ops-secret");

  const TImportServer *w1 = Find(list, QStringLiteral("web1.test"));
  ASSERT_TRUE(w1);
  EXPECT_EQ(w1->Group, "机房 / Web");
  EXPECT_EQ(w1->Title, "Web one");
  EXPECT_EQ(w1->Description, "front");
  EXPECT_EQ(w1->Port, 4489) << "a port in the name wins over the inherited one";
  EXPECT_EQ(w1->User, "opsuser") << "inherited from the group's profile";
  EXPECT_EQ(w1->Domain, "OPS");
  EXPECT_EQ(w1->Password, "ops-secret");
  EXPECT_EQ(w1->Width, 1280);
  EXPECT_EQ(w1->Height, 1024);
  EXPECT_EQ(w1->FullScreen, 0);
  EXPECT_EQ(w1->ColorDepth, 16);
  EXPECT_EQ(w1->DiskDevices, 1);
  EXPECT_EQ(w1->Printers, 1);
  EXPECT_EQ(w1->SerialPorts, 0);
  EXPECT_EQ(w1->SmartCards, 1);
  EXPECT_EQ(w1->AudioMode, 2);
  EXPECT_EQ(w1->Gateway, "gw.test");
  EXPECT_EQ(w1->GatewayUsage, 2);
  EXPECT_EQ(w1->GatewayCredentials, 4);
  EXPECT_EQ(w1->GatewayUser, "gwuser");

  const TImportServer *w2 = Find(list, QStringLiteral("web2.test"));
  ASSERT_TRUE(w2);
  EXPECT_EQ(w2->Port, 3391) << "inherited from the file";
  EXPECT_EQ(w2->User, "carol");
  EXPECT_EQ(w2->Domain, "CORP");
  EXPECT_EQ(w2->Password, "c-pw");
  EXPECT_EQ(w2->Width, 800);
  EXPECT_EQ(w2->FullScreen, 1);
  EXPECT_EQ(w2->ColorDepth, 32);

  const TImportServer *old = Find(list, QStringLiteral("old-schema.test"));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Group, "") << "outside any group";
  EXPECT_EQ(old->Title, "Old");
  EXPECT_EQ(old->User, "root-user");
  EXPECT_TRUE(old->Password.isEmpty());
  EXPECT_TRUE(old->PasswordUnreadable) << "a password enciphered for a Windows account";
  EXPECT_EQ(list.DefaultGroup, "estate");
}

TEST(ImportFrom, MRemoteNGCipherMatchesAnIndependentImplementation) {
  struct Case {
    const char *password, *plain;
    int iterations;
  };
  const Case cases[] = {{"mR3m", "ThisIsNotProtected", 1000}, {"s3cret pässword", "口令 with UTF-8", 10000}, {"x", "", 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.password);
    const QByteArray vector = MRemoteNGCipher(QString::fromUtf8(c.password), QString::fromUtf8(c.plain), c.iterations);
    bool ok = false;
    EXPECT_EQ(DecodeMRemoteNGCipher(vector, QByteArray(c.password), c.iterations, &ok), QByteArray(c.plain));
    EXPECT_TRUE(ok);
    EXPECT_EQ(EncodeMRemoteNGCipher(c.plain, c.password, c.iterations, QByteArray::fromHex("00112233445566778899aabbccddeeff"),
                                    QByteArray::fromHex("0f0e0d0c0b0a09080706050403020100")),
              vector);
    DecodeMRemoteNGCipher(vector, QByteArray(c.password) + "!", c.iterations, &ok);
    EXPECT_FALSE(ok) << "a wrong password fails the tag";
    QByteArray flipped = QByteArray::fromBase64(vector);
    flipped[3] = char(flipped[3] ^ 1); // the salt is associated data
    DecodeMRemoteNGCipher(flipped.toBase64(), c.password, c.iterations, &ok);
    EXPECT_FALSE(ok);
  }
}

namespace {

QByteArray MRemoteNGFile(const QString &password, bool userPassword, bool fullFile, const QByteArray &nodes) {
  const QByteArray protectedText =
      MRemoteNGCipher(password, userPassword ? QStringLiteral("ThisIsProtected") : QStringLiteral("ThisIsNotProtected"));
  QByteArray head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<mrng:Connections xmlns:mrng=\"http://mremoteng.org\" "
                    "Name=\"Connections\" Export=\"false\" EncryptionEngine=\"AES\" BlockCipherMode=\"GCM\" "
                    "KdfIterations=\"1000\" FullFileEncryption=\"" +
                    QByteArray(fullFile ? "true" : "false") + "\" Protected=\"" + protectedText +
                    "\" ConfVersion=\"2.6\">";
  const QByteArray body = fullFile ? MRemoteNGCipher(password, QString::fromUtf8(nodes)) : nodes;
  return head + body + "</mrng:Connections>\n";
}

QByteArray MRemoteNGNodes(const QString &password) {
  const QByteArray pw = MRemoteNGCipher(password, QStringLiteral("node-pw"));
  return R"(
<Node Name="DC" Type="Container" Descr="data centre" Username="dcuser" Domain="DCDOM" Password=")" + pw +
         R"(" Port="3390" Resolution="Res1440x900" Colors="Colors15Bit" RedirectDiskDrives="true" RedirectSound="LeaveAtRemoteComputer" RDGatewayUsageMethod="Always" RDGatewayHostname="gw.dc" RDGatewayUseConnectionCredentials="Yes">
  <Node Name="Web" Type="Container" Username="webuser" InheritUsername="true" InheritDomain="true">
    <Node Name="web-a" Type="Connection" Hostname="a.dc" Protocol="RDP" Port="3389" Username="own" InheritUsername="true" InheritDomain="true" InheritPassword="true" InheritPort="true" InheritResolution="true" InheritColors="true" InheritRedirectDiskDrives="true" InheritRedirectSound="true" InheritRDGatewayUsageMethod="true" InheritRDGatewayHostname="true" InheritRDGatewayUseConnectionCredentials="true" InheritDescription="true" />
    <Node Name="ssh-box" Type="Connection" Hostname="s.dc" Protocol="SSH2" Port="22" />
  </Node>
  <Node Name="db" Type="Connection" Hostname="db.dc" Protocol="RDP" Port="3389" Username="DB\dba" Password="" Resolution="Fullscreen" Colors="Colors32Bit" RedirectPrinters="true" RedirectPorts="true" RedirectSmartCards="true" Descr="database" />
</Node>
<Node Name="loose" Type="Connection" Hostname="loose.test" Protocol="RDP" Port="3389" />
)";
}

} // namespace

TEST(ImportFrom, MRemoteNGNodesInheritanceAndPasswords) {
  struct Case {
    const char *name;
    QString password;
    bool user, fullFile;
  };
  const Case cases[] = {{"default password", QStringLiteral("mR3m"), false, false},
                        {"user's password", QStringLiteral("Hunter2!"), true, false},
                        {"whole file enciphered", QStringLiteral("Hunter2!"), true, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const QByteArray file = MRemoteNGFile(c.password, c.user, c.fullFile, MRemoteNGNodes(c.password));
    ASSERT_EQ(DetectImportFormat(file), TImportFormat::MRemoteNG);
    int asked = 0;
    TImportOptions opts;
    opts.MasterPassword = [&](const QString &) {
      ++asked;
      return c.password;
    };
    const TImportList list = ParseImport(file, QStringLiteral("/h/confCons.xml"), opts);
    EXPECT_EQ(asked, c.user ? 1 : 0);
    EXPECT_EQ(list.SkippedNotRdp, 1);
    ASSERT_EQ(list.Servers.size(), 3u);
    const TImportServer *a = Find(list, QStringLiteral("a.dc"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Group, "DC / Web");
    EXPECT_EQ(a->Title, "web-a");
    EXPECT_EQ(a->User, "dcuser") << "inherited through a container that inherits too";
    EXPECT_EQ(a->Domain, "DCDOM");
    EXPECT_EQ(a->Password, "");
    EXPECT_EQ(a->Port, -1) << "the middle container sets no port";
    EXPECT_EQ(a->Description, "");
    const TImportServer *db = Find(list, QStringLiteral("db.dc"));
    ASSERT_TRUE(db);
    EXPECT_EQ(db->Group, "DC");
    EXPECT_EQ(db->User, "dba");
    EXPECT_EQ(db->Domain, "DB");
    EXPECT_EQ(db->FullScreen, 1);
    EXPECT_EQ(db->ColorDepth, 32);
    EXPECT_EQ(db->Printers, 1);
    EXPECT_EQ(db->SerialPorts, 1);
    EXPECT_EQ(db->SmartCards, 1);
    EXPECT_EQ(db->Description, "database");
    const TImportServer *loose = Find(list, QStringLiteral("loose.test"));
    ASSERT_TRUE(loose);
    EXPECT_EQ(loose->Group, "");
  }
}

TEST(ImportFrom, MRemoteNGInheritsFromTheEnclosingContainer) {
  const QByteArray pw = MRemoteNGCipher(QStringLiteral("mR3m"), QStringLiteral("dc-pw"));
  const QByteArray nodes = R"(<Node Name="DC" Type="Container" Descr="data centre" Username="dcuser" Domain="DCDOM" Password=")" + pw +
                           R"(" Port="3390" Resolution="Res1440x900" Colors="Colors15Bit" RedirectDiskDrives="true" RedirectSound="LeaveAtRemoteComputer" RDGatewayUsageMethod="Always" RDGatewayHostname="gw.dc" RDGatewayUseConnectionCredentials="Yes">
  <Node Name="web-a" Type="Connection" Hostname="a.dc" Protocol="RDP" Port="3389" Username="own" Password="" InheritUsername="true" InheritDomain="true" InheritPassword="true" InheritPort="true" InheritResolution="true" InheritColors="true" InheritRedirectDiskDrives="true" InheritRedirectSound="true" InheritRDGatewayUsageMethod="true" InheritRDGatewayHostname="true" InheritRDGatewayUseConnectionCredentials="true" InheritDescription="true" />
  <Node Name="web-b" Type="Connection" Hostname="b.dc" Protocol="RDP" Port="3395" Username="own" Password="" Resolution="SmartSize" />
</Node>)";
  const TImportList list = ParseImport(MRemoteNGFile(QStringLiteral("mR3m"), false, false, nodes), QStringLiteral("c.xml"));
  ASSERT_EQ(list.Servers.size(), 2u);
  const TImportServer &a = list.Servers[0];
  EXPECT_EQ(a.User, "dcuser");
  EXPECT_EQ(a.Domain, "DCDOM");
  EXPECT_EQ(a.Password, "dc-pw");
  EXPECT_EQ(a.Port, 3390);
  EXPECT_EQ(a.Width, 1440);
  EXPECT_EQ(a.Height, 900);
  EXPECT_EQ(a.ColorDepth, 15);
  EXPECT_EQ(a.DiskDevices, 1);
  EXPECT_EQ(a.AudioMode, 1);
  EXPECT_EQ(a.Gateway, "gw.dc");
  EXPECT_EQ(a.GatewayUsage, 1);
  EXPECT_EQ(a.GatewayCredentials, 4);
  EXPECT_EQ(a.Description, "data centre");
  const TImportServer &b = list.Servers[1];
  EXPECT_EQ(b.User, "own");
  EXPECT_EQ(b.Port, 3395);
  EXPECT_EQ(b.Width, -1);
  EXPECT_EQ(b.FullScreen, 0);
  EXPECT_EQ(b.Description, "");
}

TEST(ImportFrom, MRemoteNGRefusesAWrongPasswordAndDamagedPasswords) {
  const QByteArray nodes = R"(<Node Name="x" Type="Connection" Hostname="x" Protocol="RDP" Port="3389" />)";
  const QByteArray locked = MRemoteNGFile(QStringLiteral("right"), true, false, nodes);
  for (const QString &answer : {QStringLiteral("wrong"), QString()}) {
    TImportOptions opts;
    opts.MasterPassword = [&](const QString &) { return answer; };
    EXPECT_THROW(ParseImport(locked, QStringLiteral("c.xml"), opts), EImportPasswordError) << answer.toStdString();
  }
  EXPECT_THROW(ParseImport(locked, QStringLiteral("c.xml")), EImportPasswordError) << "nobody to ask";

  const QByteArray badBase64 = R"(<Node Name="x" Type="Connection" Hostname="x" Protocol="RDP" Password="@@not base64@@" />)";
  const QByteArray otherKey = R"(<Node Name="x" Type="Connection" Hostname="x" Protocol="RDP" Password=")" +
                              MRemoteNGCipher(QStringLiteral("another"), QStringLiteral("p")) + R"(" />)";
  for (const QByteArray &n : {badBase64, otherKey}) {
    try {
      ParseImport(MRemoteNGFile(QStringLiteral("mR3m"), false, false, n), QStringLiteral("c.xml"));
      ADD_FAILURE() << "a damaged password was taken";
    } catch (const EImportFileError &e) {
      EXPECT_TRUE(e.Reason.contains(QLatin1String("x: the password is damaged"))) << e.Reason.toStdString();
    }
  }
}

TEST(ImportFrom, CsvFilesWithHeader) {
  struct Case {
    const char *name;
    QByteArray text;
    TImportFormat format;
  };
  const Case cases[] = {
      {"generic, comma", "title,address,port,user,domain,password,folder,description\n"
                         "Web,web.test,3390,alice,CORP,\"pa,ss\"\"w\",机房/Web,\"two\nlines\"\n"
                         "Bare,bare.test,,,,,,\n",
       TImportFormat::Csv},
      {"generic, semicolon, other names", "Name;Host;Port;Username;Domain;Password;Group;Comment;Protocol\r\n"
                                          "Web;web.test;3390;alice;CORP;\"pa,ss\"\"w\";机房/Web;\"two\nlines\";RDP\r\n"
                                          "Bare;bare.test;;;;;;;\r\nShell;ssh.test;22;;;;;;SSH2\r\n",
       TImportFormat::Csv},
      {"mRemoteNG export", "Name;Folder;Description;Icon;Panel;Username;Password;Domain;Hostname;Protocol;Port\n"
                           "Web;机房\\Web;\"two\nlines\";mRemoteNG;General;alice;\"pa,ss\"\"w\";CORP;web.test;RDP;3390\n"
                           "Bare;;;mRemoteNG;General;;;;bare.test;RDP;\nShell;;;;;;;;ssh.test;SSH2;22\n",
       TImportFormat::MRemoteNGCsv},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DetectImportFormat(c.text), c.format);
    const TImportList list = ParseImport(c.text, QStringLiteral("list.csv"));
    ASSERT_EQ(list.Servers.size(), 2u);
    const TImportServer &w = list.Servers[0];
    EXPECT_EQ(w.Title, "Web");
    EXPECT_EQ(w.Server, "web.test");
    EXPECT_EQ(w.Port, 3390);
    EXPECT_EQ(w.User, "alice");
    EXPECT_EQ(w.Domain, "CORP");
    EXPECT_EQ(w.Password, "pa,ss\"w");
    EXPECT_EQ(w.Group, "机房 / Web");
    EXPECT_EQ(w.Description, "two\nlines");
    EXPECT_EQ(list.Servers[1].Server, "bare.test");
    EXPECT_EQ(list.Servers[1].Group, "");
    EXPECT_EQ(list.SkippedNotRdp, c.format == TImportFormat::Csv && QByteArray(c.name).contains("comma") ? 0 : 1);
  }
  const QByteArray withIds = "Name;Id;Parent;NodeType;Description;Username;Password;Domain;Hostname;Protocol;Port\n"
                             "Outer;f1;;Container;;;;;;RDP;\nInner;f2;f1;Container;;;;;;RDP;\n"
                             "deep;c1;f2;Connection;;u;;;deep.test;RDP;3389\n";
  const TImportList ids = ParseImport(withIds, QStringLiteral("x.csv"));
  ASSERT_EQ(ids.Servers.size(), 1u);
  EXPECT_EQ(ids.Servers[0].Group, "Outer / Inner");
}

TEST(ImportFrom, RemminaCipherAndProfiles) {
  TTestFolder dir;
  const QByteArray cipher = Python(REMMINA_PY, {QString::fromLatin1(REMMINA_SECRET.toBase64()), QStringLiteral("rem-pw!")});
  bool ok = false;
  EXPECT_EQ(DecodeRemminaPassword(cipher, REMMINA_SECRET, &ok), "rem-pw!");
  EXPECT_TRUE(ok);
  const QByteArray exact = Python(REMMINA_PY, {QString::fromLatin1(REMMINA_SECRET.toBase64()), QStringLiteral("12345678")});
  EXPECT_EQ(DecodeRemminaPassword(exact, REMMINA_SECRET, &ok), "12345678") << "a password filling its blocks";

  dir.Write(QStringLiteral("remmina.pref"), "[remmina_pref]\nsecret=" + REMMINA_SECRET.toBase64() + "\n");
  dir.Write(QStringLiteral("1.remmina"), "[remmina]\nname=Web one\ngroup=机房/Web\nserver=web.test:3390\nprotocol=RDP\n"
                                          "username=CORP\\alice\ndomain=\npassword=" + cipher +
                                              "\nresolution_mode=2\nresolution_width=1600\nresolution_height=900\n"
                                              "colordepth=16\nsharefolder=/srv/share\nsound=remote\nviewmode=4\n"
                                              "shareprinter=1\nsharesmartcard=0\nshareserial=1\n"
                                              "gateway_server=gw.test:443\ngateway_usage=0\ngateway_username=g\ngateway_domain=GD\n");
  dir.Write(QStringLiteral("2.remmina"), "[remmina]\nname=kept\nserver=[fd00::5]:3391\nprotocol=RDP\npassword=.\n");
  dir.Write(QStringLiteral("3.remmina"), "[remmina]\nname=vnc\nserver=v.test\nprotocol=VNC\n");
  const TImportList list = ReadImportSource(dir.Path());
  EXPECT_EQ(list.Format, TImportFormat::Remmina);
  EXPECT_EQ(list.SkippedNotRdp, 1);
  ASSERT_EQ(list.Servers.size(), 2u);
  const TImportServer &w = list.Servers[0];
  EXPECT_EQ(w.Title, "Web one");
  EXPECT_EQ(w.Group, "机房 / Web");
  EXPECT_EQ(w.Server, "web.test");
  EXPECT_EQ(w.Port, 3390);
  EXPECT_EQ(w.User, "alice");
  EXPECT_EQ(w.Domain, "CORP");
  EXPECT_EQ(w.Password, "rem-pw!");
  EXPECT_EQ(w.Width, 1600);
  EXPECT_EQ(w.Height, 900);
  EXPECT_EQ(w.ColorDepth, 16);
  EXPECT_EQ(w.SharedFolder, "/srv/share");
  EXPECT_EQ(w.AudioMode, 1);
  EXPECT_EQ(w.FullScreen, 1);
  EXPECT_EQ(w.Printers, 1);
  EXPECT_EQ(w.SmartCards, 0);
  EXPECT_EQ(w.SerialPorts, 1);
  EXPECT_EQ(w.Gateway, "gw.test:443");
  EXPECT_EQ(w.GatewayUsage, 1);
  EXPECT_EQ(w.GatewayUser, "g");
  EXPECT_EQ(w.GatewayDomain, "GD");
  const TImportServer &k = list.Servers[1];
  EXPECT_EQ(k.Server, "fd00::5");
  EXPECT_EQ(k.Port, 3391);
  EXPECT_TRUE(k.Password.isEmpty());
  EXPECT_TRUE(k.PasswordUnreadable) << "in a keyring that is not there";

  TImportOptions withKeyring;
  withKeyring.KeyringLookup = [](const QString &file, const QString &key) {
    return file.endsWith(QLatin1String("2.remmina")) && key == QLatin1String("password") ? QStringLiteral("from-ring") : QString();
  };
  EXPECT_EQ(ReadImportSource(dir.File(QStringLiteral("2.remmina")), withKeyring).Servers[0].Password, "from-ring");

  TTestFolder elsewhere; // the secret is looked for in the user's config folder too
  elsewhere.Write(QStringLiteral("p.remmina"), "[remmina]\nserver=h\nprotocol=RDP\npassword=" + cipher + "\n");
  TImportOptions prefs;
  EXPECT_TRUE(ReadImportSource(elsewhere.File(QStringLiteral("p.remmina")), prefs).Servers[0].PasswordUnreadable);
  prefs.RemminaPrefFolders = {dir.Path()};
  EXPECT_EQ(ReadImportSource(elsewhere.File(QStringLiteral("p.remmina")), prefs).Servers[0].Password, "rem-pw!");

  elsewhere.Write(QStringLiteral("p.remmina"), "[remmina]\nserver=h\nprotocol=RDP\npassword=%%%\n");
  EXPECT_THROW(ReadImportSource(elsewhere.File(QStringLiteral("p.remmina")), prefs), EImportFileError);
}

TEST(ImportFrom, KrdcBookmarks) {
  const QByteArray xbel = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE xbel>
<xbel version="1.0">
 <folder><title>Office</title>
  <folder><title>Floor 2</title>
   <bookmark href="rdp://CORP%5Calice@pc2.test:3390"><title>PC two</title></bookmark>
  </folder>
  <bookmark href="vnc://vnc.test:5900"><title>vnc</title></bookmark>
 </folder>
 <bookmark href="rdp://plain.test"><title>plain.test</title></bookmark>
</xbel>)";
  ASSERT_EQ(DetectImportFormat(xbel), TImportFormat::Krdc);
  const TImportList list = ParseImport(xbel, QStringLiteral("bookmarks.xml"));
  EXPECT_EQ(list.SkippedNotRdp, 1);
  ASSERT_EQ(list.Servers.size(), 2u);
  EXPECT_EQ(list.Servers[0].Group, "Office / Floor 2");
  EXPECT_EQ(list.Servers[0].Server, "pc2.test");
  EXPECT_EQ(list.Servers[0].Port, 3390);
  EXPECT_EQ(list.Servers[0].User, "alice");
  EXPECT_EQ(list.Servers[0].Domain, "CORP");
  EXPECT_EQ(list.Servers[0].Title, "PC two");
  EXPECT_EQ(list.Servers[1].Group, "");
  EXPECT_EQ(list.Servers[1].Port, -1);
}

TEST(ImportFrom, PlacementFoldersDuplicatesAndMembers) {
  TTestFolder dir;
  TSvrStore store(dir.Path());
  store.LoadData();
  TQJson *doc = store.Doc();
  // Already present: one server in a folder "机房 / Web", one card.
  TQJson *conns = doc->ForcePath(QStringLiteral("Connections.data"));
  std::unique_ptr<TQJson> existing(ParseDoc(R"({"key":"{11111111-1111-1111-1111-111111111111}","type":3,"title":"机房 / Web","data":[
    {"key":"{22222222-2222-2222-2222-222222222222}","type":2,"title":"w","server":"WEB.test","port":3389,"user":"Alice"}]})"));
  conns->AddItem(existing.release());
  std::unique_ptr<TQJson> card(ParseDoc(R"({"type":1,"key":"{33333333-3333-3333-3333-333333333333}","title":"c","user":"ops","domain":"OPS"})"));
  doc->ForcePath(QStringLiteral("ID Cards.data"))->AddItem(card.release());

  TImportList list;
  list.DefaultGroup = QStringLiteral("estate");
  TImportServer dup;
  dup.Group = QStringLiteral("机房 / Web");
  dup.Server = QStringLiteral("web.test");
  dup.User = QStringLiteral("alice");
  TImportServer fresh;
  fresh.Group = QStringLiteral("机房 / Web");
  fresh.Server = QStringLiteral("web.test");
  fresh.Port = 3390; // another port: another server
  fresh.User = QStringLiteral("alice");
  fresh.Password = QStringLiteral("pw");
  fresh.Domain = QStringLiteral("CORP");
  fresh.Width = 1600;
  fresh.Height = 900;
  fresh.FullScreen = 1;
  fresh.ColorDepth = 16;
  fresh.DiskDevices = 1;
  fresh.Drives = QStringLiteral("*");
  fresh.Printers = 1;
  fresh.SmartCards = 1;
  fresh.SerialPorts = 0;
  fresh.AudioMode = 2;
  fresh.SharedFolder = QStringLiteral("/srv");
  fresh.Gateway = QStringLiteral("gw");
  fresh.GatewayUsage = 1;
  fresh.GatewayCredentials = 4;
  fresh.GatewayUser = QStringLiteral("gu");
  fresh.GatewayDomain = QStringLiteral("GD");
  TImportServer loose;
  loose.Server = QStringLiteral("loose.test");
  loose.PasswordUnreadable = true;
  TImportServer looseAgain = loose; // twice in the same file
  TImportServer wide;
  wide.Server = QStringLiteral("wide.test");
  wide.Password = QStringLiteral("口令"); // the password cipher cannot keep it
  list.Servers = {dup, fresh, loose, looseAgain, wide};
  list.Cards = {{QStringLiteral("same"), QStringLiteral("OPS"), QStringLiteral("ops"), QString(), false},
                {QStringLiteral("new"), QStringLiteral("bob"), QStringLiteral("B"), QStringLiteral("bpw"), false}};
  list.SkippedNotRdp = 4;

  const TImportPreview preview = PreviewImport(*doc, list);
  EXPECT_EQ(preview.ServerPresent, (std::vector<bool>{true, false, false, true, false}));
  EXPECT_EQ(preview.CardPresent, (std::vector<bool>{true, false}));

  const TImportCounts c = PlaceImport(store, list);
  EXPECT_EQ(ImportSummaryLine(c),
            "imported 1 folders, 3 servers, 1 ID cards (3 already present, 2 without a password, 4 skipped: not RDP)");
  ASSERT_EQ(conns->Count(), 2);
  const TQJson *web = conns->Items(0)->ItemByName(QStringLiteral("data"));
  ASSERT_EQ(web->Count(), 2) << "the folder of that title is reused";
  const TQJson &s = *web->Items(1);
  EXPECT_TRUE(IsKeyText(s.ValueByName("key", "")));
  EXPECT_EQ(s.IntByName("type", 0), rtServer);
  EXPECT_EQ(s.ValueByName("title", ""), "web.test");
  EXPECT_EQ(s.IntByName("port", 0), 3390);
  EXPECT_EQ(DecryptPwd(s.ValueByName("password", "")), "pw");
  EXPECT_EQ(s.ValueByName("domain", ""), "CORP");
  EXPECT_EQ(s.IntByName("width", 0), 1600);
  EXPECT_EQ(s.IntByName("height", 0), 900);
  EXPECT_TRUE(s.BoolByName("fullscreen", false));
  EXPECT_EQ(s.IntByName("colordeepth", 0), 16);
  EXPECT_TRUE(s.BoolByName("diskdevices", false));
  EXPECT_TRUE(s.BoolByName("printers", false));
  EXPECT_TRUE(s.BoolByName("smardcards", false));
  EXPECT_FALSE(s.BoolByName("serialports", true));
  EXPECT_EQ(s.ValueByName("drives", ""), "*");
  EXPECT_EQ(s.IntByName("audiomode", -1), 2);
  EXPECT_EQ(s.ValueByName("sharedfolder", ""), "/srv");
  EXPECT_EQ(s.ValueByName("gateway", ""), "gw");
  EXPECT_EQ(s.IntByName("gatewayusage", -1), 1);
  EXPECT_EQ(s.IntByName("gatewaycredentials", -1), 4);
  EXPECT_EQ(s.ValueByName("gatewayuser", ""), "gu");
  EXPECT_EQ(s.ValueByName("gatewaydomain", ""), "GD");
  const TQJson &estate = *conns->Items(1);
  EXPECT_EQ(estate.ValueByName("title", ""), "estate");
  const TQJson &l = *estate.ItemByName(QStringLiteral("data"))->Items(0);
  EXPECT_EQ(l.IntByName("port", 0), 3389);
  EXPECT_EQ(l.IntByName("width", -1), 0) << "no size of its own: the global settings";
  EXPECT_EQ(l.IntByName("colordeepth", 0), 24);
  EXPECT_FALSE(l.ItemByName(QStringLiteral("gateway"))) << "only members with a value are added";
  EXPECT_EQ(store.ItemsByKey(l.ValueByName("key", "")).size(), 1) << "the store's index knows it";
  const TQJson *cards = doc->ItemByPath(QStringLiteral("ID Cards.data"));
  ASSERT_EQ(cards->Count(), 2);
  EXPECT_EQ(cards->Items(1)->ValueByName("domain", ""), "B");
  EXPECT_EQ(DecryptPwd(cards->Items(1)->ValueByName("password", "")), "bpw");

  const TImportCounts again = PlaceImport(store, list);
  EXPECT_EQ(ImportSummaryLine(again),
            "imported 0 folders, 0 servers, 0 ID cards (7 already present, 0 without a password, 4 skipped: not RDP)");
}

TEST(ImportFrom, ExportedRdpReadsBack) {
  std::unique_ptr<TQJson> server(MakeImportedServer([] {
    TImportServer s;
    s.Server = QStringLiteral("h.test");
    s.Port = 3395;
    s.User = QStringLiteral("alice");
    s.Domain = QStringLiteral("CORP");
    s.Width = 1280;
    s.Height = 800;
    s.FullScreen = 1;
    s.ColorDepth = 15;
    s.DiskDevices = 1;
    s.Drives = QStringLiteral("C:");
    s.Printers = 1;
    s.SerialPorts = 1;
    s.SmartCards = 0;
    s.AudioMode = 1;
    s.Gateway = QStringLiteral("gw.test");
    s.GatewayUsage = 2;
    s.GatewayCredentials = 0;
    return s;
  }()));
  const QByteArray bytes = ExportRdpFile(*server);
  EXPECT_TRUE(bytes.startsWith("\xFF\xFE"));
  const TImportServer s = ParseRdpFile(bytes, QStringLiteral("x.rdp")).Servers.at(0);
  EXPECT_EQ(s.Server, "h.test");
  EXPECT_EQ(s.Port, 3395);
  EXPECT_EQ(s.User, "alice");
  EXPECT_EQ(s.Domain, "CORP");
  EXPECT_EQ(s.Width, 1280);
  EXPECT_EQ(s.Height, 800);
  EXPECT_EQ(s.FullScreen, 1);
  EXPECT_EQ(s.ColorDepth, 15);
  EXPECT_EQ(s.DiskDevices, 1);
  EXPECT_EQ(s.Drives, "C:");
  EXPECT_EQ(s.Printers, 1);
  EXPECT_EQ(s.SerialPorts, 1);
  EXPECT_EQ(s.SmartCards, 0);
  EXPECT_EQ(s.AudioMode, 1);
  EXPECT_EQ(s.Gateway, "gw.test");
  EXPECT_EQ(s.GatewayUsage, 2);
  EXPECT_EQ(s.GatewayCredentials, 0);
  std::unique_ptr<TQJson> v6(ParseDoc(R"({"type":2,"server":"fd00::1","port":4000})"));
  EXPECT_EQ(ParseRdpFile(ExportRdpFile(*v6), QStringLiteral("y.rdp")).Servers.at(0).Server, "fd00::1");
}

TEST(ImportFrom, RdpLinks) {
  struct Case {
    const char *uri;
    bool ok;
    const char *server, *user, *domain;
    int port;
  };
  const Case cases[] = {
      {"rdp://h.test", true, "h.test", "", "", -1},
      {"rdp://bob@h.test:3390", true, "h.test", "bob", "", 3390},
      {"RDP://CORP%5Cbob@10.0.0.5:4000/", true, "10.0.0.5", "bob", "CORP", 4000},
      {"rdp://[fd00::7]:3391", true, "fd00::7", "", "", 3391},
      {"rdp://bob:secret@h.test", false, "", "", "", 0},
      {"rdp://h.test/path", false, "", "", "", 0},
      {"rdp://h.test?x=1", false, "", "", "", 0},
      {"vnc://h.test", false, "", "", "", 0},
      {"rdp://", false, "", "", "", 0},
      {"rdp://h.test:notaport", false, "", "", "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.uri);
    TImportServer s;
    ASSERT_EQ(ParseRdpUri(QString::fromUtf8(c.uri), &s), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(s.Server, c.server);
    EXPECT_EQ(s.User, c.user);
    EXPECT_EQ(s.Domain, c.domain);
    EXPECT_EQ(s.Port, c.port);
  }
}

TEST(ImportFrom, MRemoteNGManyPasswordsOpenOnEveryCoreAndLandOnTheirOwnServers) {
  // Forty passwords, each with a salt of its own, from one run of Python.
  const QByteArray lines = Python(R"(
import os, base64
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.hazmat.primitives import hashes
for i in range(40):
    salt, nonce = os.urandom(16), os.urandom(16)
    key = PBKDF2HMAC(algorithm=hashes.SHA1(), length=32, salt=salt, iterations=1000).derive(b"mR3m")
    print(base64.b64encode(salt + nonce + AESGCM(key).encrypt(nonce, ("pw-%d" % i).encode(), salt)).decode())
)",
                                  {});
  const QList<QByteArray> ciphers = lines.split('\n');
  ASSERT_EQ(ciphers.size(), 40);
  QByteArray nodes;
  for (int i = 0; i < 40; ++i)
    nodes += "<Node Name=\"s" + QByteArray::number(i) + "\" Type=\"Connection\" Protocol=\"RDP\" Hostname=\"h" +
             QByteArray::number(i) + "\" Password=\"" + ciphers[i].trimmed() + "\" />\n";
  const TImportList list = ParseImport(MRemoteNGFile(QStringLiteral("mR3m"), false, false, nodes), QStringLiteral("c.xml"));
  ASSERT_EQ(list.Servers.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(list.Servers[size_t(i)].Server, QStringLiteral("h%1").arg(i));
    EXPECT_EQ(list.Servers[size_t(i)].Password, QStringLiteral("pw-%1").arg(i));
  }
}
