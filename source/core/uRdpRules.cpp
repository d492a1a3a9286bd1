/*
 * Turns how a session ended into the texts the user sees, and derives a session's window layout,
 * login parts, tiling grid and colour depth. SessionEndText picks the main message and uses
 * ReasonTableText for the server's error-info code. EndReasonLine adds a line of cause: it tries
 * the disconnect reason first, then the socket errno, then FreeRDP's last error through
 * WhyOfLastError, and falls back on the reason again. Every function is free and keeps no state.
 */
#include "uRdpRules.h"

#include "uQJson.h"
#include "uRdpConst.h"

#include <cerrno>
#include <QCoreApplication>

// The cases 4096 and 32767 match only those exact codes. A code between them, such as 5000, falls
// to the default text.
QString ReasonTableText(quint32 errorInfo) {
  switch (errorInfo) {
  case 0: return QStringLiteral("No Info.");
  case 1:
  case 2: return QString();
  case 3: return QStringLiteral("Reason Server Idle Time out.");
  case 4: return QStringLiteral("Reason Server Logon Time out.");
  case 5: return QStringLiteral("Reason Replaced By Other Connection.");
  case 6: return QStringLiteral("Reason Out Of Memory.");
  case 7: return QStringLiteral("Reason Server Denied Connection.");
  case 256: return QStringLiteral("Reason License Internal.");
  case 257: return QStringLiteral("Reason License No License Server.");
  case 258: return QStringLiteral("Reason License No License.");
  case 259: return QStringLiteral("Reason License Err Client Msg.");
  case 260: return QStringLiteral("Reason License Hwid Doesnt Match License.");
  case 261: return QStringLiteral("Reason License Err Client License.");
  case 262: return QStringLiteral("Reason License Cant Finish Protocol.");
  case 263: return QStringLiteral("Reason License Client Ended Protocol.");
  case 264: return QStringLiteral("Reason License Err ClientE ncryption.");
  case 265: return QStringLiteral("Reason License Cant Upgrade License.");
  case 266: return QStringLiteral("Reason License No Remote Connections.");
  case 4096: return QStringLiteral("Reason Protocol Range Start.");
  case 32767: return QStringLiteral("Reason Protocol Range End.");
  default: return QCoreApplication::translate("uRdpRules", "已断开连接.");
  }
}

QString SessionEndText(int discReason, quint32 errorInfo) {
  // Example: reason 3 with error info 0x0C gives "服务器结束了会话". Reason 2308 with 0x0B gives empty
  // text, because only drRemoteByServer names the server.
  if (discReason == drLocal || discReason == drRemoteByUser) return QString();
  // A logoff the user did not choose here: the server ended the session itself.
  if (errorInfo == ERROR_INFO_DISCONNECT_BY_USER || errorInfo == ERROR_INFO_LOGOFF_BY_USER)
    return discReason == drRemoteByServer ? QCoreApplication::translate("uRdpRules", "服务器结束了会话") : QString();
  // Without a code from the server the table's "No Info." would say nothing useful.
  if (errorInfo == 0) return QCoreApplication::translate("uRdpRules", "已断开连接.");
  // Example: error info 3 gives the idle time-out text of the table.
  return ReasonTableText(errorInfo);
}

namespace {

// FreeRDP's connect error codes: (class 2 << 16) | code.
constexpr quint32 CONNECT_ERROR(quint32 code) { return 0x00020000u | code; }

// The kinds of cause that WhyText puts into words. None means the last error named no cause, and
// EndReasonLine replaces it before wording. If it were passed on, WhyText would give empty text.
enum class TWhy {
  None,
  LoginRefused,
  ServerRefused,
  HostNotFound,
  HostUnreachable,
  NoAnswer,
  CertRefused,
  Security,
  ServerClosed,
  NetworkDropped,
  ConnectFailed
};

QString WhyText(TWhy why) {
  switch (why) {
  case TWhy::None: break;
  case TWhy::LoginRefused: return QCoreApplication::translate("uRdpRules", "原因: 登录被拒绝, 用户名、域或密码不正确。");
  case TWhy::ServerRefused: return QCoreApplication::translate("uRdpRules", "原因: 服务器拒绝了连接 (该端口上没有远程桌面服务)。");
  case TWhy::HostNotFound: return QCoreApplication::translate("uRdpRules", "原因: 找不到该主机名。");
  case TWhy::HostUnreachable: return QCoreApplication::translate("uRdpRules", "原因: 无法访问该主机 (网络不可达)。");
  case TWhy::NoAnswer: return QCoreApplication::translate("uRdpRules", "原因: 服务器没有响应 (连接超时)。");
  case TWhy::CertRefused: return QCoreApplication::translate("uRdpRules", "原因: 服务器的证书未被接受。");
  case TWhy::Security: return QCoreApplication::translate("uRdpRules", "原因: TLS 或安全协商失败。");
  case TWhy::ServerClosed: return QCoreApplication::translate("uRdpRules", "原因: 服务器关闭了会话。");
  case TWhy::NetworkDropped: return QCoreApplication::translate("uRdpRules", "原因: 网络连接已断开, 重新连接未成功。");
  case TWhy::ConnectFailed: return QCoreApplication::translate("uRdpRules", "原因: 无法连接到服务器。");
  }
  return QString();
}

// A code that is not listed, including any code outside class 2, gives None. Example: 0x00020009
// gives LoginRefused.
TWhy WhyOfLastError(quint32 lastError) {
  switch (lastError) {
  case CONNECT_ERROR(0x04): // DNS error
  case CONNECT_ERROR(0x05): // name not found
    return TWhy::HostNotFound;
  case CONNECT_ERROR(0x06): return TWhy::ConnectFailed;
  case CONNECT_ERROR(0x07): // MCS connect initial
  case CONNECT_ERROR(0x08): // TLS
  case CONNECT_ERROR(0x0C): // security negotiation
    return TWhy::Security;
  case CONNECT_ERROR(0x09): // authentication failed
  case CONNECT_ERROR(0x0A): // insufficient privileges
  case CONNECT_ERROR(0x0E): // password expired
  case CONNECT_ERROR(0x0F): // password certainly expired
  case CONNECT_ERROR(0x10): // client revoked
  case CONNECT_ERROR(0x12): // account disabled
  case CONNECT_ERROR(0x13): // password must change
  case CONNECT_ERROR(0x14): // logon failure
  case CONNECT_ERROR(0x15): // wrong password
  case CONNECT_ERROR(0x16): // access denied
  case CONNECT_ERROR(0x17): // account restriction
  case CONNECT_ERROR(0x18): // account locked out
  case CONNECT_ERROR(0x19): // account expired
  case CONNECT_ERROR(0x1A): // logon type not granted
  case CONNECT_ERROR(0x1B): // no or missing credentials
    return TWhy::LoginRefused;
  case CONNECT_ERROR(0x0D): // transport failed
    return TWhy::ServerClosed;
  default: return TWhy::None;
  }
}

} // namespace

QString EndReasonLine(int discReason, quint32 lastError, int socketError, quint32 errorInfo) {
  // The end's own text says it all.
  if (discReason == drRemoteByServer &&
      (errorInfo == ERROR_INFO_DISCONNECT_BY_USER || errorInfo == ERROR_INFO_LOGOFF_BY_USER))
    return QString();
  // These reasons are clear on their own, so the socket error and the last error are not consulted
  // even when they are set.
  switch (discReason) {
  case drLocal:
  case drRemoteByUser: return QString();
  case drTimedOut: return WhyText(TWhy::NoAnswer);
  case drLogonFailed: return WhyText(TWhy::LoginRefused);
  case drCertRejected: return WhyText(TWhy::CertRefused);
  case drNetworkDropped: return WhyText(TWhy::NetworkDropped);
  case drRemoteByServer: return WhyText(TWhy::ServerClosed);
  default: break;
  }
  // Reached only for the other reasons. Example: reason 516 with ECONNREFUSED gives ServerRefused.
  // Reason 516 with errno 0 and last error 0 gives ConnectFailed through the fallback below.
  switch (socketError) {
  case ECONNREFUSED: return WhyText(TWhy::ServerRefused);
  case ENETUNREACH:
  case EHOSTUNREACH:
  case ENETDOWN:
  case EHOSTDOWN: return WhyText(TWhy::HostUnreachable);
  case ETIMEDOUT: return WhyText(TWhy::NoAnswer);
  default: break;
  }
  // A reason with no case of its own, such as drNoInfo or drSocketClosed, and no last error that
  // maps to a cause ends as ServerClosed.
  TWhy why = WhyOfLastError(lastError);
  if (why == TWhy::None) {
    switch (discReason) {
    case drDnsFailed: why = TWhy::HostNotFound; break;
    case drConnectFailed: why = TWhy::ConnectFailed; break;
    case drSecurityError: why = TWhy::Security; break;
    default: why = TWhy::ServerClosed; break;
    }
  }
  return WhyText(why);
}

TLogin SplitLogin(const QString &login) {
  const qsizetype slash = login.indexOf(QLatin1Char('\\'));
  if (slash < 0) return {login, QString()};
  return {login.mid(slash + 1), login.left(slash)};
}

QList<QRect> TileRects(int count, const QRect &area) {
  QList<QRect> cells;
  if (count < 2) return cells;
  // n is the smallest number whose square reaches the count. For a count of 5, n is 3 and window 4
  // sits in column 1, row 1. For an area 1000 wide, each cell is 333 wide; the remainder of the
  // integer division stays unused on the right and the bottom.
  int n = 1;
  while (n * n < count) ++n;
  const int w = area.width() / n;
  const int h = area.height() / n;
  for (int k = 0; k < count; ++k) cells << QRect(area.left() + (k % n) * w, area.top() + (k / n) * h, w, h);
  return cells;
}

TClientLayout ChooseClientLayout(const TQJson &server, const TQJson *publicParam, const QSize &screen) {
  TClientLayout r;
  const TSessionSize size = ChooseSessionSize(server, publicParam);
  // The record counts as having its own size only when width and height are both non-zero; a
  // missing member reads as 0.
  const bool own =
      server.IntByName(QStringLiteral("width"), 0) != 0 && server.IntByName(QStringLiteral("height"), 0) != 0;
  // In full screen with its own size, the record's size is replaced by the screen's, and the title
  // is the trimmed "key". Without its own size, no size is set at all. Exactly one of Maximized
  // and FullScreen is set.
  if (size.FullScreen) {
    if (own) {
      r.SetClientSize = r.SetDesktopSize = true;
      r.ClientSize = r.DesktopSize = screen;
      r.SetFullScreenTitle = true;
      r.FullScreenTitle = server.ValueByName(QStringLiteral("key"), QString()).trimmed();
    }
    r.Maximized = size.FullScreenFrame;
    r.FullScreen = !size.FullScreenFrame;
    return r;
  }
  // In a window, the client and the desktop both take the size chosen from the record or the
  // global settings.
  r.SetClientSize = r.SetDesktopSize = true;
  r.ClientSize = r.DesktopSize = QSize(size.Width, size.Height);
  return r;
}

// Example: 0 or 12 gives 24, and 16 stays 16.
int SessionColorDepth(int colordeepth) {
  switch (colordeepth) {
  case 8:
  case 15:
  case 16:
  case 24:
  case 32: return colordeepth;
  default: return 24;
  }
}
