#include "uRdpRules.h"

#include "uQJson.h"
#include "uRdpConst.h"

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
  default: return QStringLiteral("已断开连接.");
  }
}

QString SessionEndText(int discReason, quint32 errorInfo) {
  if (discReason == drLocal) return QString();
  // Without a code from the server the table's "No Info." would say nothing useful.
  if (errorInfo == 0) return QStringLiteral("已断开连接.");
  return ReasonTableText(errorInfo);
}

QList<QRect> TileRects(int count, const QRect &area) {
  QList<QRect> cells;
  if (count < 2) return cells;
  int n = 1;
  while (n * n < count) ++n;
  const int w = area.width() / n;
  const int h = area.height() / n;
  for (int k = 0; k < count; ++k)
    cells << QRect(area.left() + (k % n) * w, area.top() + (k / n) * h, w, h);
  return cells;
}

TClientLayout ChooseClientLayout(const TQJson &server, const TQJson *publicParam, const QSize &screen) {
  TClientLayout r;
  const TSessionSize size = ChooseSessionSize(server, publicParam);
  const bool own = server.IntByName(QStringLiteral("width"), 0) != 0 && server.IntByName(QStringLiteral("height"), 0) != 0;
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
  r.SetClientSize = r.SetDesktopSize = true;
  r.ClientSize = r.DesktopSize = QSize(size.Width, size.Height);
  return r;
}
