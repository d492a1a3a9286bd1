// Rules of remote sessions that need no window: the reasons a session ends, the
// text shown for an end, the size and display mode a session window takes, and
// the grid that floating session windows are tiled in.
#pragma once

#include <QList>
#include <QRect>
#include <QSize>
#include <QString>

// The reason the control's disconnect event carries.
enum TDiscReason : int {
  drNoInfo = 0,
  drLocal = 1,          // Disconnect was called
  drRemoteByUser = 2,   // the user logged off or disconnected inside the session
  drRemoteByServer = 3, // the server ended the session and said why (error info)
  drDnsFailed = 260,
  drTimedOut = 264,
  drConnectFailed = 516, // no TCP connection
  drLogonFailed = 2055,
  drSocketClosed = 2308,   // the connection broke without a reason from the server
  drSecurityError = 2310,  // TLS or the security negotiation failed
  drCertRejected = 2312,   // the server's certificate could not be read
  drNetworkDropped = 2313, // a running session lost its connection and reconnecting failed
};

// Error-info codes of a disconnect or logoff the user chose inside the session.
inline constexpr quint32 ERROR_INFO_DISCONNECT_BY_USER = 0x0B, ERROR_INFO_LOGOFF_BY_USER = 0x0C;

// The text of the reason table for a protocol error-info code: empty for 1 and 2,
// "已断开连接." for a code the table lacks.
QString ReasonTableText(quint32 errorInfo);

// What the session window shows when a session ends: nothing for an end this side
// asked for, "服务器结束了会话" for a logoff the server reported that the user
// did not choose (drRemoteByServer), the table's text for the server's error-info
// code, and "已断开连接." for any other end.
QString SessionEndText(int discReason, quint32 errorInfo);

// One line in plain Chinese saying why a session ended, from the control's reason,
// FreeRDP's last error code and, for a connection that could not be made, the
// socket's error (errno, 0 when unknown). Empty for an end the user chose, and
// where SessionEndText says it all.
QString EndReasonLine(int discReason, quint32 lastError, int socketError, quint32 errorInfo = 0);

// A login as the session hands it on: "DOMAIN\user" is split at the first
// backslash; "user@domain" (a user principal name) stays whole, with no domain, as
// the server resolves it. Applies only when the record has no domain of its own.
struct TLogin {
  QString User, Domain;
  bool operator==(const TLogin &o) const { return User == o.User && Domain == o.Domain; }
};
TLogin SplitLogin(const QString &login);

// The cells of floating windows tiled over an area: an n x n grid with n the
// rounded-up square root of the count, filled row by row. Fewer than two windows
// are not tiled.
QList<QRect> TileRects(int count, const QRect &area);

class TQJson;

// What a session window does with its size and display mode for a server: the
// server's own size wins when its width and height are both set, otherwise the
// global settings apply. Only the parts marked as set are applied.
struct TClientLayout {
  bool SetClientSize = false;
  QSize ClientSize;
  bool SetDesktopSize = false;
  QSize DesktopSize;
  bool SetFullScreenTitle = false;
  QString FullScreenTitle;
  bool FullScreen = false; // the control's own full screen
  bool Maximized = false;  // sizeable border and maximized, instead of FullScreen
};
TClientLayout ChooseClientLayout(const TQJson &server, const TQJson *publicParam, const QSize &screen);

// The colour depth a session asks for, from a server's "colordeepth": the
// record's own where it is one of 8, 15, 16, 24 and 32, else 24.
int SessionColorDepth(int colordeepth);
