/*
 * Checks the bulk text import from splitting through storing. SplitCommaText breaks one line into
 * fields. MakeServerItem turns those fields into a server record with an enciphered password.
 * ImportServerLines appends one record per line to a folder's data array and stops at the first
 * bad row with EImportRowError. EnsureImportFolder finds or adds, in a TSvrStore, the folder that
 * receives the records.
 */
#include "uEncrypt.h"
#include "uQJson.h"
#include "uRdpConst.h"
#include "uSvrStore.h"
#include "uTextImport.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <memory>

TEST(CommaText, SplitsLikeTheLineFormat) {
  struct Case {
    const char *line;
    QStringList fields;
  };
  // Commas and blanks both separate fields, so an unquoted "pa ss" gives two fields. Quotes keep
  // commas and blanks inside one field, and a doubled quote gives one quote. An unclosed quote
  // takes the rest of the line, and a blank line gives no fields.
  const Case cases[] = {
      {"10.0.0.1,admin,123,3389", {"10.0.0.1", "admin", "123", "3389"}},
      {"  10.0.0.1 , admin ,123,\t3389  ", {"10.0.0.1", "admin", "123", "3389"}},
      {"a b", {"a", "b"}},
      {"a,,b", {"a", "", "b"}},
      {"a,  ,b", {"a", "", "b"}},
      {",a", {"", "a"}},
      {"a,b,", {"a", "b", ""}},
      {"a,\"b,c\"", {"a", "b,c"}},
      {"\"pa ss\",\"x\"\"y\"", {"pa ss", "x\"y"}},
      {"\"unterminated rest", {"unterminated rest"}},
      {"ip,user,pa ss,3389", {"ip", "user", "pa", "ss", "3389"}},
      {"", {}},
      {"   ", {}},
  };
  for (const Case &c : cases) EXPECT_EQ(SplitCommaText(QString::fromUtf8(c.line)), c.fields) << c.line;
}

TEST(BulkImport, ServerItemFromOneLine) {
  // The fifth field is not stored in any member, and the expected list checks member order as well
  // as names.
  std::unique_ptr<TQJson> item(MakeServerItem({"10.1.1.1", "admin", "p@ss", "3390", "ignored"}));
  QStringList names;
  for (const TQJson *c : item->Children()) names << c->Name();
  EXPECT_EQ(names, QStringList({"key", "type", "title", "server", "port", "user", "password", "domain", "width",
                                "height", "fullscreen", "colordeepth", "description", "data", "connected",
                                "diskdevices", "printers", "smardcards", "serialports"}));
  EXPECT_TRUE(IsKeyText(item->ValueByName("key", "")));
  EXPECT_EQ(item->IntByName("type", 0), rtServer);
  EXPECT_EQ(item->ValueByName("title", ""), "10.1.1.1");
  EXPECT_EQ(item->IntByName("port", 0), 3390);
  EXPECT_EQ(DecryptPwd(item->ValueByName("password", "")), "p@ss");
  EXPECT_EQ(item->ValueByName("description", ""), "批量导入");
  EXPECT_TRUE(item->ItemByName("data")->IsNull());
  EXPECT_EQ(item->IntByName("colordeepth", 0), 24);

  // The unquoted blank makes five fields: the password becomes "pa" and the port field becomes
  // "ss", which is not a number, so the port is 3389.
  std::unique_ptr<TQJson> noPort(MakeServerItem(SplitCommaText("ip,user,pa ss,3389")));
  EXPECT_EQ(DecryptPwd(noPort->ValueByName("password", "")), "pa");
  EXPECT_EQ(noPort->IntByName("port", 0), 3389) << "a port that is not a number falls back";
  // Fewer than four fields are refused, and so is a password the cipher cannot hold.
  EXPECT_THROW(MakeServerItem({"ip", "user", "pw"}), std::invalid_argument);
  EXPECT_THROW(MakeServerItem({"ip", "user", QStringLiteral("密码"), "3389"}), std::invalid_argument)
      << "the password cipher cannot keep it";
}

TEST(BulkImport, FailingRowKeepsEarlierRowsAndNamesItself) {
  struct Case {
    const char *text;
    int failRow; // -1: no failure
    int kept;
  };
  // Rows count from zero. In the second case the empty line between the CRLFs is row 1 and has no
  // fields, so only row 0 is kept; empty text gives no rows and no error.
  const Case cases[] = {
      {"a,u,p,1\nb,u,p,2\n", -1, 2},
      {"a,u,p,1\r\n\r\nb,u,p,2", 1, 1},
      {"a,u,p,1\nb,u,p\nc,u,p,3", 1, 1},
      {"x,u,p,1\ny,u,\xE5\xAF\x86,3389", 1, 1},
      {"", -1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    TQJson folder;
    folder.AddArray("data");
    if (c.failRow < 0) {
      EXPECT_EQ(ImportServerLines(&folder, QString::fromUtf8(c.text)), c.kept);
    } else {
      try {
        ImportServerLines(&folder, QString::fromUtf8(c.text));
        ADD_FAILURE() << "no error";
      } catch (const EImportRowError &e) {
        EXPECT_EQ(e.Row, c.failRow);
        EXPECT_EQ(std::string(e.what()), "Error in Row " + std::to_string(c.failRow));
      }
    }
    // Rows read before the failing row stay in the folder even after the exception.
    EXPECT_EQ(folder.ItemByName("data")->Count(), c.kept);
  }
}

TEST(BulkImport, ImportFolderIsMadeOnceAtTheEnd) {
  TTestFolder dir;
  TSvrStore s(dir.Path());
  s.LoadData();
  s.Doc()->ForcePath("Connections.data")->Add()->Add("key", "other");
  // One item is already in Connections.data, so the import folder lands at index 1 with its fixed
  // key, type 3 and an empty data array.
  TQJson *f = EnsureImportFolder(s);
  EXPECT_EQ(f->EncodeUtf8(false), R"({"key":"{4822C5A2-4A27-477E-882D-A1801C285057}","type":3,"title":"New Import","data":[]})");
  EXPECT_EQ(f->ItemIndex(), 1);
  // A second call finds the same folder rather than adding another, so the count stays 2.
  EXPECT_EQ(EnsureImportFolder(s), f);
  EXPECT_EQ(s.Doc()->ItemByPath("Connections.data")->Count(), 2);
}
