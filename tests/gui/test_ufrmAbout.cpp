#include "ufrmAbout.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

TEST(TfrmAbout, ShowsProductAndVersionAndOkCloses) {
  TfrmAbout dlg;
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("About"));
  EXPECT_EQ(dlg.lblProduct->text(), QStringLiteral("DeskFleet"));
  EXPECT_EQ(dlg.lblVersion->text(), QStringLiteral("Version 2.6"));
  EXPECT_FALSE(dlg.lblCopyright->text().isEmpty());
  EXPECT_FALSE(dlg.lblComments->text().isEmpty());
  EXPECT_EQ(dlg.btnOK->text(), QStringLiteral("OK"));
  dlg.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
  QTest::mouseClick(dlg.btnOK, Qt::LeftButton);
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
}
