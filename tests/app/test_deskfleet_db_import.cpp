// deskfleet-db import-from and export-rdp as a script runs them: the built binary on
// a folder of the test's own, judged by exit code, output and the files it leaves.
#include "testsupport.h"

#include "uEncrypt.h"
#include "uImportFrom.h"
#include "uQJson.h"
#include "uRdpConst.h"

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringEncoder>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Result of one run of the binary. Code stays -1 when the process never started or ended
// abnormally, so a check against 0, 2, 8 or 64 fails in those cases instead of passing by chance.
struct TRun {
  int Code = -1;
  QString Out, Err;
};

// Each call puts "--dir" and the test folder before args, so the binary only works in that folder.
// The import-password variable is always removed from the inherited environment first and then set
// only for a non-null masterPassword. So a null QString means unset, while an empty but non-null
// string sets the variable to empty, and the wrong-password loop below relies on that difference.
TRun Db(const TTestFolder &dir, const QStringList &args, const QString &masterPassword = QString()) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("DESKFLEET_IMPORT_PASSWORD"));
  if (!masterPassword.isNull()) env.insert(QStringLiteral("DESKFLEET_IMPORT_PASSWORD"), masterPassword);
  p.setProcessEnvironment(env);
  p.start(QStringLiteral(DESKFLEET_DB_EXE), QStringList{QStringLiteral("--dir"), dir.Path()} + args);
  TRun r;
  if (!p.waitForStarted()) return r;
  // Closing stdin gives the child an immediate end of input, so a read from it cannot block the
  // test.
  p.closeWriteChannel();
  // -1 means no time limit, so a binary that never exits hangs this test.
  p.waitForFinished(-1);
  r.Code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.Out = QString::fromUtf8(p.readAllStandardOutput());
  r.Err = QString::fromUtf8(p.readAllStandardError());
  return r;
}

// mRemoteNG's cipher as Python's cryptography package computes it.
QByteArray MRemoteNGCipher(const QString &password, const QString &plain) {
  // Runs python3 with the password as argv[1] and the plain text as argv[2]. The key is PBKDF2
  // with SHA-1, 1000 iterations and 32 bytes. The output is base64 of salt, nonce and the AES-GCM
  // ciphertext with its tag, and the salt is also passed as associated data. Salt and nonce are
  // random on each call, so two ciphers of the same text differ.
  QProcess p;
  p.start(QStringLiteral("/usr/bin/python3"),
          {QStringLiteral("-c"), QStringLiteral(R"(
import sys, os, base64
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.hazmat.primitives import hashes
salt, nonce = os.urandom(16), os.urandom(16)
key = PBKDF2HMAC(algorithm=hashes.SHA1(), length=32, salt=salt, iterations=1000).derive(sys.argv[1].encode())
print(base64.b64encode(salt + nonce + AESGCM(key).encrypt(nonce, sys.argv[2].encode(), salt)).decode())
)"),
           password, plain});
  // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning void;
  // on failure the function still returns whatever output there is.
  EXPECT_TRUE(p.waitForFinished(60000));
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  // trimmed drops the newline that print adds, so the value can sit inside an XML attribute.
  return p.readAllStandardOutput().trimmed();
}

// Wraps nodes in the root element. Its Protected attribute is the cipher, under password, of one
// of two marker texts chosen by userPassword, and KdfIterations matches the script's 1000. The
// master-password test passes true and must supply the password; the other tests pass false and
// run without one.
QByteArray MRemoteNGFile(const QString &password, bool userPassword, const QByteArray &nodes) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<mrng:Connections xmlns:mrng=\"http://mremoteng.org\" "
         "Name=\"Connections\" EncryptionEngine=\"AES\" BlockCipherMode=\"GCM\" KdfIterations=\"1000\" "
         "FullFileEncryption=\"false\" Protected=\"" +
         MRemoteNGCipher(password, userPassword ? QStringLiteral("ThisIsProtected") : QStringLiteral("ThisIsNotProtected")) +
         "\" ConfVersion=\"2.7\">\n" + nodes + "</mrng:Connections>\n";
}

// Reads and parses the database file; the caller owns the parsed tree.
std::unique_ptr<TQJson> Document(const TTestFolder &dir) {
  return std::unique_ptr<TQJson>(ParseDoc(dir.Read(QStringLiteral("SvrDB.json"))));
}

// Scans Connections.data in order for the first record of type rtFolder whose title matches
// exactly, and returns nullptr when none does. Nested groups are looked up by one joined title, as
// with the two container names joined by " / " below.
const TQJson *Folder(const TQJson &doc, const QString &title) {
  for (const TQJson *rec : doc.ItemByPath(QStringLiteral("Connections.data"))->Children())
    if (rec->IntByName(QStringLiteral("type"), 0) == rtFolder && rec->ValueByName(QStringLiteral("title"), QString()) == title)
      return rec;
  return nullptr;
}

const QString DB = QStringLiteral("SvrDB.json");

} // namespace

TEST(DeskfleetDbImport, MasterPasswordFromTheEnvironmentAndAWrongOneWritesNothing) {
  TTestFolder dir;
  // Running show on the empty folder must succeed. The database it leaves becomes the baseline
  // that every failed import must not change.
  ASSERT_EQ(Db(dir, {QStringLiteral("show")}).Code, 0);
  const QByteArray before = dir.Read(DB);
  // Tracing the counts expected below: web1 is RDP with a ciphered password, ssh is skipped as not
  // RDP, and loose is RDP with an empty password. That gives 2 servers, 1 without a password and 1
  // skipped. The 2 folders are the joined nested title and the one named after the file, since the
  // outer container holds no server of its own.
  const QByteArray nodes = R"(<Node Name="机房" Type="Container">
  <Node Name="Web" Type="Container">
    <Node Name="web1" Type="Connection" Hostname="web1.test" Protocol="RDP" Port="3390" Username="alice" Password=")" +
                           MRemoteNGCipher(QStringLiteral("Hunter2!"), QStringLiteral("pw1")) + R"(" />
    <Node Name="ssh" Type="Connection" Hostname="ssh.test" Protocol="SSH2" Port="22" />
  </Node>
</Node>
<Node Name="loose" Type="Connection" Hostname="loose.test" Protocol="RDP" Port="3389" Password="" />
)";
  dir.Write(QStringLiteral("confCons.xml"), MRemoteNGFile(QStringLiteral("Hunter2!"), true, nodes));
  const QString file = dir.File(QStringLiteral("confCons.xml"));

  // First a password that differs from the right one only by case, then an empty one turned into a
  // non-null empty string so that Db sets the variable rather than removing it. Both must exit 8,
  // say so on stderr and leave the database unchanged byte for byte.
  for (const QString &wrong : {QStringLiteral("hunter2!"), QString()}) {
    // An empty variable is no password; without a terminal nobody can be asked.
    const TRun r = Db(dir, {QStringLiteral("import-from"), file}, wrong.isEmpty() ? QStringLiteral("") : wrong);
    EXPECT_EQ(r.Code, 8) << r.Err.toStdString();
    EXPECT_TRUE(r.Err.contains(QLatin1String("wrong master password"))) << r.Err.toStdString();
    EXPECT_EQ(dir.Read(DB), before) << "nothing written";
  }

  const TRun ok = Db(dir, {QStringLiteral("import-from"), file}, QStringLiteral("Hunter2!"));
  ASSERT_EQ(ok.Code, 0) << ok.Err.toStdString();
  EXPECT_EQ(ok.Out, "imported 2 folders, 2 servers, 0 ID cards (0 already present, 1 without a password, 1 skipped: not RDP)\n");
  auto doc = Document(dir);
  const TQJson *web = Folder(*doc, QStringLiteral("机房 / Web"));
  ASSERT_TRUE(web);
  // web1 is the first item of the nested folder's data.
  const TQJson &s = *web->ItemByName(QStringLiteral("data"))->Items(0);
  EXPECT_EQ(s.ValueByName("server", ""), "web1.test");
  EXPECT_EQ(s.IntByName("port", 0), 3390);
  EXPECT_EQ(s.ValueByName("user", ""), "alice");
  // The stored password is in the form DecryptPwd reads, not the file's cipher.
  EXPECT_EQ(DecryptPwd(s.ValueByName("password", "")), "pw1");
  // loose sat outside any container, so it lands in a folder titled with the file name minus its
  // extension.
  ASSERT_TRUE(Folder(*doc, QStringLiteral("confCons"))) << "servers outside any group: a folder named after the file";

  // Importing the same file again counts both servers as already present. loose, counted as
  // without a password the first time, is no longer counted there, so the presence check decides
  // first; ssh is still skipped.
  const TRun again = Db(dir, {QStringLiteral("import-from"), file}, QStringLiteral("Hunter2!"));
  EXPECT_EQ(again.Code, 0);
  EXPECT_EQ(again.Out, "imported 0 folders, 0 servers, 0 ID cards (2 already present, 0 without a password, 1 skipped: not RDP)\n");
}

TEST(DeskfleetDbImport, DamagedFilesGiveExit2AndWriteNothing) {
  TTestFolder dir;
  ASSERT_EQ(Db(dir, {QStringLiteral("show")}).Code, 0);
  const QByteArray before = dir.Read(DB);
  QStringEncoder utf16(QStringEncoder::Utf16LE);
  struct Case {
    const char *name;
    QByteArray bytes;
    const char *says;
  };
  // Each case gives the file and a phrase the error must contain. The truncated XML ends on its
  // fourth line, the password attribute is no valid cipher, the .rdp file is UTF-16LE without a
  // byte order mark, and the text file matches no known format.
  const Case cases[] = {
      {"truncated.xml", "<?xml version=\"1.0\"?>\n<RDCMan schemaVersion=\"3\">\n<file>\n<group><properties>", "line 4"},
      {"badpw.xml",
       MRemoteNGFile(QStringLiteral("mR3m"), false,
                     R"(<Node Name="x" Type="Connection" Hostname="x.test" Protocol="RDP" Password="@@@" />)"),
       "x: the password is damaged"},
      {"nobom.rdp", QByteArray(utf16.encode(QStringLiteral("full address:s:h.test\r\n"))), "text encoding"},
      {"notes.txt", "just some notes\n", "not a file of a known remote desktop manager"},
  };
  // In every case the binary must exit 2, name the file and the problem on stderr, print nothing
  // on stdout and leave the database unchanged.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write(QLatin1String(c.name), c.bytes);
    const TRun r = Db(dir, {QStringLiteral("import-from"), dir.File(QLatin1String(c.name))});
    EXPECT_EQ(r.Code, 2);
    EXPECT_TRUE(r.Err.contains(QLatin1String(c.name))) << r.Err.toStdString();
    EXPECT_TRUE(r.Err.contains(QLatin1String(c.says))) << r.Err.toStdString();
    EXPECT_TRUE(r.Out.isEmpty());
    EXPECT_EQ(dir.Read(DB), before);
  }
  // A path that does not exist also exits 2.
  EXPECT_EQ(Db(dir, {QStringLiteral("import-from"), dir.File(QStringLiteral("missing.rdp"))}).Code, 2);
}

TEST(DeskfleetDbImport, FolderOfRdpFilesAndExportBack) {
  TTestFolder dir;
  TTestFolder rdp;
  // The encoder writes no byte order mark, which is why alpha.rdp gets FF FE prepended by hand
  // while the nobom case above has none.
  QStringEncoder utf16(QStringEncoder::Utf16LE);
  rdp.Write(QStringLiteral("alpha.rdp"),
            QByteArray("\xFF\xFE", 2) +
                QByteArray(utf16.encode(QStringLiteral("full address:s:alpha.test:3391\r\nusername:s:CORP\\ann\r\n"
                                                       "desktopwidth:i:1280\r\ndesktopheight:i:800\r\nscreen mode id:i:1\r\n"
                                                       "session bpp:i:16\r\nredirectprinters:i:1\r\naudiomode:i:1\r\n"))));
  // beta.rdp is plain 8-bit text with LF line ends, so both encodings and both kinds of line end
  // get read.
  rdp.Write(QStringLiteral("beta.rdp"), "full address:s:beta.test\nusername:s:bob\n");
  // readme.txt is not counted anywhere: the summary shows 0 skipped.
  rdp.Write(QStringLiteral("readme.txt"), "not a connection\n");
  // Files imported from a directory go into a folder titled with the directory's own name.
  const QString folderName = QDir(rdp.Path()).dirName();
  const TRun r = Db(dir, {QStringLiteral("import-from"), rdp.Path()});
  ASSERT_EQ(r.Code, 0) << r.Err.toStdString();
  EXPECT_EQ(r.Out, "imported 1 folders, 2 servers, 0 ID cards (0 already present, 2 without a password, 0 skipped: not RDP)\n");
  auto doc = Document(dir);
  const TQJson *folder = Folder(*doc, folderName);
  ASSERT_TRUE(folder);
  const TQJson &alpha = *folder->ItemByName(QStringLiteral("data"))->Items(0);
  EXPECT_EQ(alpha.ValueByName("title", ""), "alpha");
  // The username CORP\ann is split, and the part before the backslash becomes the domain.
  EXPECT_EQ(alpha.ValueByName("domain", ""), "CORP");
  EXPECT_EQ(alpha.IntByName("audiomode", -1), 1);
  const QString key = alpha.ValueByName("key", "");

  const QString out = dir.File(QStringLiteral("out.rdp"));
  // Exporting by the server's key and by its title must both pick alpha, and the written file is
  // read back with ParseRdpFile. For example, the port comes from "alpha.test:3391", and "screen
  // mode id:i:1" comes back as FullScreen 0.
  for (const QString &which : {key, QStringLiteral("alpha")}) {
    SCOPED_TRACE(which.toStdString());
    const TRun e = Db(dir, {QStringLiteral("export-rdp"), which, out});
    ASSERT_EQ(e.Code, 0) << e.Err.toStdString();
    const TImportServer s = ParseRdpFile(dir.Read(QStringLiteral("out.rdp")), out).Servers.at(0);
    EXPECT_EQ(s.Server, "alpha.test");
    EXPECT_EQ(s.Port, 3391);
    EXPECT_EQ(s.User, "ann");
    EXPECT_EQ(s.Domain, "CORP");
    EXPECT_EQ(s.Width, 1280);
    EXPECT_EQ(s.FullScreen, 0);
    EXPECT_EQ(s.ColorDepth, 16);
    EXPECT_EQ(s.Printers, 1);
    EXPECT_EQ(s.AudioMode, 1);
  }
  // An unknown server exits 2; leaving out the output path exits 64.
  EXPECT_EQ(Db(dir, {QStringLiteral("export-rdp"), QStringLiteral("nobody"), out}).Code, 2);
  EXPECT_EQ(Db(dir, {QStringLiteral("export-rdp"), QStringLiteral("alpha")}).Code, 64);
  // A second import of the same folder adds nothing, so the title stays unique.
  EXPECT_EQ(Db(dir, {QStringLiteral("import-from"), rdp.Path()}).Out,
            "imported 0 folders, 0 servers, 0 ID cards (2 already present, 0 without a password, 0 skipped: not RDP)\n");
}

// 100 containers of 100 RDP servers each, with host names made distinct by f and i. All share one
// cipher computed once, since each cipher costs a python3 start and a key derivation.
TEST(DeskfleetDbImport, TenThousandServersFromOneFile) {
  TTestFolder dir;
  const QByteArray pw = MRemoteNGCipher(QStringLiteral("mR3m"), QStringLiteral("same"));
  QByteArray nodes;
  for (int f = 0; f < 100; ++f) {
    nodes += "<Node Name=\"F" + QByteArray::number(f) + "\" Type=\"Container\">\n";
    for (int i = 0; i < 100; ++i)
      nodes += "<Node Name=\"s" + QByteArray::number(i) + "\" Type=\"Connection\" Protocol=\"RDP\" Hostname=\"10.1." +
               QByteArray::number(f) + "." + QByteArray::number(i) + "\" Port=\"3389\" Username=\"u\" Password=\"" + pw + "\" />\n";
    nodes += "</Node>\n";
  }
  dir.Write(QStringLiteral("big.xml"), MRemoteNGFile(QStringLiteral("mR3m"), false, nodes));
  const TRun r = Db(dir, {QStringLiteral("import-from"), dir.File(QStringLiteral("big.xml"))});
  ASSERT_EQ(r.Code, 0) << r.Err.toStdString();
  EXPECT_EQ(r.Out, "imported 100 folders, 10000 servers, 0 ID cards (0 already present, 0 without a password, 0 skipped: not RDP)\n");
  // check must agree with the import: 100 folders, 10000 servers and no problems.
  const TRun check = Db(dir, {QStringLiteral("check")});
  EXPECT_EQ(check.Code, 0) << check.Out.toStdString();
  EXPECT_EQ(check.Out, "no problems: 100 folders, 10000 servers, 0 ID cards\n");
}
