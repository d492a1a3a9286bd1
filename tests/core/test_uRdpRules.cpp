// What a session window shows when a session ends, how it sizes itself, and how
// floating session windows are tiled.
#include "uRdpRules.h"

#include "testsupport.h"
#include "uQJson.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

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
      // A disconnect or logoff chosen inside the session is the user's own.
      {drRemoteByUser, 0x0B, ""},
      {drRemoteByUser, 0x0C, ""},
      // The same codes when the user chose nothing here: the server ended it.
      {drRemoteByServer, 0x0B, "服务器结束了会话"},
      {drRemoteByServer, 0x0C, "服务器结束了会话"},
  };
  for (const TCase &t : cases) {
    SCOPED_TRACE(std::to_string(t.Reason) + "/" + std::to_string(t.ErrorInfo));
    EXPECT_EQ(SessionEndText(t.Reason, t.ErrorInfo), QString::fromUtf8(t.Text));
  }
}

// One line per cause. FreeRDP's connect errors are (class 2 << 16) | code, written
// out here so the test does not take them from the code it checks.
TEST(RdpRules, EndReasonLines) {
  const QString login = QStringLiteral("原因: 登录被拒绝, 用户名、域或密码不正确。");
  const QString refused = QStringLiteral("原因: 服务器拒绝了连接 (该端口上没有远程桌面服务)。");
  const QString noName = QStringLiteral("原因: 找不到该主机名。");
  const QString unreachable = QStringLiteral("原因: 无法访问该主机 (网络不可达)。");
  const QString noAnswer = QStringLiteral("原因: 服务器没有响应 (连接超时)。");
  const QString cert = QStringLiteral("原因: 服务器的证书未被接受。");
  const QString security = QStringLiteral("原因: TLS 或安全协商失败。");
  const QString closed = QStringLiteral("原因: 服务器关闭了会话。");
  const QString dropped = QStringLiteral("原因: 网络连接已断开, 重新连接未成功。");
  const QString noConnection = QStringLiteral("原因: 无法连接到服务器。");
  struct TCase {
    int Reason;
    quint32 LastError;
    int SocketError;
    QString Line;
  };
  const TCase cases[] = {
      // Ends the user chose say nothing.
      {drLocal, 0x00020015, 0, QString()},
      {drRemoteByUser, 0, 0, QString()},
      // The socket's own error says best why no connection came about.
      {drSocketClosed, 0x0002000D, ECONNREFUSED, refused},
      {drConnectFailed, 0x00020006, ECONNREFUSED, refused},
      {drConnectFailed, 0x00020006, ENETUNREACH, unreachable},
      {drConnectFailed, 0x00020006, EHOSTUNREACH, unreachable},
      {drConnectFailed, 0x00020006, ETIMEDOUT, noAnswer},
      {drConnectFailed, 0x00020006, 0, noConnection},
      // FreeRDP's code, one row per code.
      {drDnsFailed, 0x00020004, 0, noName},
      {drDnsFailed, 0x00020005, 0, noName},
      {drSecurityError, 0x00020007, 0, security},
      {drSecurityError, 0x00020008, 0, security},
      {drSecurityError, 0x0002000C, 0, security},
      {drSocketClosed, 0x0002000D, 0, closed},
      {drSocketClosed, 0x00020009, 0, login},
      {drSocketClosed, 0x0002000A, 0, login},
      {drSocketClosed, 0x0002000E, 0, login},
      {drSocketClosed, 0x0002000F, 0, login},
      {drSocketClosed, 0x00020010, 0, login},
      {drSocketClosed, 0x00020012, 0, login},
      {drSocketClosed, 0x00020013, 0, login},
      {drSocketClosed, 0x00020014, 0, login},
      {drSocketClosed, 0x00020015, 0, login},
      {drSocketClosed, 0x00020016, 0, login},
      {drSocketClosed, 0x00020017, 0, login},
      {drSocketClosed, 0x00020018, 0, login},
      {drSocketClosed, 0x00020019, 0, login},
      {drSocketClosed, 0x0002001A, 0, login},
      {drSocketClosed, 0x0002001B, 0, login},
      // The control's reason where it knows more than the library.
      {drTimedOut, 0x0002000D, 0, noAnswer},
      {drLogonFailed, 0x0002000D, 0, login},
      {drCertRejected, 0x00020008, 0, cert},
      {drNetworkDropped, 0x0002000D, 0, dropped},
      {drRemoteByServer, 0, 0, closed},
      // Nothing known from the library.
      {drDnsFailed, 0, 0, noName},
      {drSecurityError, 0, 0, security},
      {drSocketClosed, 0, 0, closed},
  };
  for (const TCase &t : cases) {
    SCOPED_TRACE(std::to_string(t.Reason) + "/" + std::to_string(t.LastError) + "/" + std::to_string(t.SocketError));
    EXPECT_EQ(EndReasonLine(t.Reason, t.LastError, t.SocketError), t.Line);
  }
  // A server's own logoff needs no second line; other codes keep theirs.
  EXPECT_EQ(EndReasonLine(drRemoteByServer, 0, 0, 0x0C), QString());
  EXPECT_EQ(EndReasonLine(drRemoteByServer, 0, 0, 0x0B), QString());
  EXPECT_EQ(EndReasonLine(drRemoteByServer, 0, 0, 3), closed);
}

// The record's colour depth where it is one the protocol has, else 24.
TEST(RdpRules, SessionColorDepth) {
  const std::pair<int, int> cases[] = {{8, 8}, {15, 15}, {16, 16}, {24, 24}, {32, 32}, {0, 24}, {-1, 24}, {12, 24}, {48, 24}};
  for (const auto &[stored, depth] : cases) EXPECT_EQ(SessionColorDepth(stored), depth) << stored;
}

// A login is split as the system's own client splits it: at the first backslash;
// a user principal name stays whole.
TEST(RdpRules, LoginSplit) {
  struct TCase {
    const char *Login, *User, *Domain;
  };
  const TCase cases[] = {
      {"A\\b", "b", "A"},   {"b@A", "b@A", ""}, {"b", "b", ""},         {"A\\", "", "A"},
      {"@A", "@A", ""},     {"a\\b@c", "b@c", "a"}, {"A\\b\\c", "b\\c", "A"}, {"", "", ""},
  };
  for (const TCase &t : cases) {
    SCOPED_TRACE(t.Login);
    EXPECT_EQ(SplitLogin(QString::fromUtf8(t.Login)), (TLogin{QString::fromUtf8(t.User), QString::fromUtf8(t.Domain)}));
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

// The server's size wins only when both its width and height are set; its full
// screen then covers the screen and names the key; the global full screen sets
// neither size nor title.
TEST(RdpRules, ClientSizeAndFullScreenChoice) {
  const QSize screen(1920, 1080);
  struct TCase {
    const char *Name;
    const char *Server;
    const char *Param; // nullptr: no settings object
    bool ClientSize;
    QSize Client;
    bool DesktopSize;
    QSize Desktop;
    const char *Title; // nullptr: no title set
    bool FullScreen, Maximized;
  };
  const TCase cases[] = {
      {"server size", R"({"width": 800, "height": 600})", R"({"width": 1024, "height": 768, "fullscreen": true})",
       true, {800, 600}, true, {800, 600}, nullptr, false, false},
      {"server full screen", R"({"key": " {K} ", "width": 800, "height": 600, "fullscreen": true})", R"({})",
       true, screen, true, screen, "{K}", true, false},
      {"server full screen in a frame", R"({"key": "{K}", "width": 800, "height": 600, "fullscreen": true})",
       R"({"fullscreenframe": true})", true, screen, true, screen, "{K}", false, true},
      {"width without height: global", R"({"width": 1280, "height": 0, "fullscreen": true})",
       R"({"width": 1024, "height": 768})", true, {1024, 768}, true, {1024, 768}, nullptr, false, false},
      {"server full screen without size: global", R"({"key": "{K}", "width": 0, "fullscreen": true})",
       R"({"width": 640, "height": 480})", true, {640, 480}, true, {640, 480}, nullptr, false, false},
      {"global full screen", R"({"key": "{K}"})", R"({"fullscreen": true, "width": 640, "height": 480})",
       false, {}, false, {}, nullptr, true, false},
      {"global full screen in a frame", R"({"key": "{K}"})", R"({"fullscreen": true, "fullscreenframe": true})",
       false, {}, false, {}, nullptr, false, true},
      // A global size that is missing or not positive gives the default size, and
      // no full screen unless it is stored.
      {"settings never saved", R"({})", R"({"diskdevices": true})", true, {1024, 768}, true, {1024, 768}, nullptr, false, false},
      {"no settings object", R"({})", nullptr, true, {1024, 768}, true, {1024, 768}, nullptr, false, false},
      {"global size stored as 0 x 0", R"({"width": 0, "height": 0})", R"({"width": 0, "height": 0})", true, {1024, 768},
       true, {1024, 768}, nullptr, false, false},
      {"global width without height", R"({})", R"({"width": 1280, "height": 0})", true, {1024, 768}, true, {1024, 768},
       nullptr, false, false},
      {"global negative width", R"({})", R"({"width": -640, "height": 480})", true, {1024, 768}, true, {1024, 768},
       nullptr, false, false},
  };
  for (const TCase &t : cases) {
    SCOPED_TRACE(t.Name);
    std::unique_ptr<TQJson> server(ParseDoc(t.Server));
    std::unique_ptr<TQJson> param(t.Param ? ParseDoc(t.Param) : nullptr);
    const TClientLayout l = ChooseClientLayout(*server, param.get(), screen);
    EXPECT_EQ(l.SetClientSize, t.ClientSize);
    EXPECT_EQ(l.ClientSize, t.Client);
    EXPECT_EQ(l.SetDesktopSize, t.DesktopSize);
    EXPECT_EQ(l.DesktopSize, t.Desktop);
    EXPECT_EQ(l.SetFullScreenTitle, t.Title != nullptr);
    EXPECT_EQ(l.FullScreenTitle, t.Title ? QString::fromUtf8(t.Title) : QString());
    EXPECT_EQ(l.FullScreen, t.FullScreen);
    EXPECT_EQ(l.Maximized, t.Maximized);
  }
}
