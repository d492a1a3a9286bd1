// What a session window shows when a session ends, and how floating session
// windows are tiled.
#include "uRdpRules.h"

#include "testsupport.h"

#include <gtest/gtest.h>

TEST(RdpRules, ReasonTableTexts) {
  struct TCase {
    quint32 Code;
    const char *Text;
  };
  const TCase cases[] = {
      {0, "No Info."},
      {1, ""},
      {2, ""},
      {3, "Reason Server Idle Time out."},
      {7, "Reason Server Denied Connection."},
      {256, "Reason License Internal."},
      {260, "Reason License Hwid Doesnt Match License."},
      {264, "Reason License Err ClientE ncryption."},
      {266, "Reason License No Remote Connections."},
      {4096, "Reason Protocol Range Start."},
      {32767, "Reason Protocol Range End."},
      {8, "已断开连接."},
      {267, "已断开连接."},
      {4097, "已断开连接."},
  };
  for (const TCase &t : cases) {
    SCOPED_TRACE(t.Code);
    EXPECT_EQ(ReasonTableText(t.Code), QString::fromUtf8(t.Text));
  }
}

// The text follows the server's error-info code, never the control's own reason:
// a time-out (264) or a failed name look-up (260) is no licensing problem.
TEST(RdpRules, SessionEndTextFollowsTheErrorInfoCode) {
  struct TCase {
    int Reason;
    quint32 ErrorInfo;
    const char *Text;
  };
  const TCase cases[] = {
      {drLocal, 0, ""},
      {drLocal, 3, ""},
      {drRemoteByServer, 1, ""},
      {drRemoteByServer, 2, ""},
      {drRemoteByServer, 3, "Reason Server Idle Time out."},
      {drRemoteByServer, 264, "Reason License Err ClientE ncryption."},
      {drTimedOut, 0, "已断开连接."},
      {drDnsFailed, 0, "已断开连接."},
      {drSocketClosed, 0, "已断开连接."},
      {drLogonFailed, 0, "已断开连接."},
      {drRemoteByServer, 0x10C9, "已断开连接."},
  };
  for (const TCase &t : cases) {
    SCOPED_TRACE(std::to_string(t.Reason) + "/" + std::to_string(t.ErrorInfo));
    EXPECT_EQ(SessionEndText(t.Reason, t.ErrorInfo), QString::fromUtf8(t.Text));
  }
}

TEST(RdpRules, TilingGrid) {
  const QRect area(100, 50, 900, 600);
  EXPECT_TRUE(TileRects(0, area).isEmpty());
  EXPECT_TRUE(TileRects(1, area).isEmpty());
  EXPECT_EQ(TileRects(2, area), (QList<QRect>{{100, 50, 450, 300}, {550, 50, 450, 300}}));
  EXPECT_EQ(TileRects(5, area), (QList<QRect>{{100, 50, 300, 200}, {400, 50, 300, 200}, {700, 50, 300, 200},
                                              {100, 250, 300, 200}, {400, 250, 300, 200}}));
  // Cell sizes drop the remainder; 10 windows need a 4 x 4 grid.
  const QList<QRect> ten = TileRects(10, QRect(0, 0, 1003, 602));
  ASSERT_EQ(ten.size(), 10);
  EXPECT_EQ(ten[9], QRect(250, 300, 250, 150));
  const QList<QRect> nine = TileRects(9, QRect(0, 0, 90, 90));
  EXPECT_EQ(nine.last(), QRect(60, 60, 30, 30));
}
