/*
 * Helpers for session settings: color-depth rows, record keys, and how a server's window size and
 * full-screen flags are taken from the server record or from the global public parameters.
 */
#include "uRdpConst.h"

#include "uQJson.h"

#include <QRegularExpression>
#include <QUuid>

int ColorDepthRow(int value) {
  for (size_t i = 0; i < COLOR_DEPTHS.size(); ++i)
    if (COLOR_DEPTHS[i].Value == value) return int(i);
  return -1;
}

// Returns a braced, upper-case GUID, which is exactly the form IsKeyText accepts.
QString NewKey() { return QUuid::createUuid().toString(QUuid::WithBraces).toUpper(); }

bool IsKeyText(const QString &key) {
  // Lower-case hex digits or missing braces fail the match.
  static const QRegularExpression re(
      QStringLiteral("^\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}$"));
  return re.match(key).hasMatch();
}

QSize GlobalSessionSize(const TQJson *publicParam) {
  const QSize stored = publicParam ? QSize(int(publicParam->IntByName(QStringLiteral("width"), 0)),
                                           int(publicParam->IntByName(QStringLiteral("height"), 0)))
                                   : QSize();
  // Both dimensions must be positive. For example, width 1280 with height 0 falls back to the
  // defaults.
  return stored.width() > 0 && stored.height() > 0 ? stored : QSize(SESSION_DEFAULT_WIDTH, SESSION_DEFAULT_HEIGHT);
}

TSessionSize ChooseSessionSize(const TQJson &server, const TQJson *publicParam) {
  TSessionSize r{};
  const int w = int(server.IntByName(QStringLiteral("width"), 0));
  const int h = int(server.IntByName(QStringLiteral("height"), 0));
  const TQJson *pp = publicParam;
  // The full-screen frame setting always comes from the public parameters, whichever source
  // supplies the size.
  r.FullScreenFrame = pp ? pp->BoolByName(QStringLiteral("fullscreenframe"), SESSION_DEFAULT_FULLSCREENFRAME)
                         : SESSION_DEFAULT_FULLSCREENFRAME;
  // The server's own size is used only when both values are nonzero. Its fullscreen flag travels
  // with it, so width 800 with height 0 takes size and fullscreen from the global settings.
  if (w != 0 && h != 0) {
    r.Width = w;
    r.Height = h;
    r.FullScreen = server.BoolByName(QStringLiteral("fullscreen"), false);
  } else {
    const QSize global = GlobalSessionSize(pp);
    r.Width = global.width();
    r.Height = global.height();
    r.FullScreen =
        pp ? pp->BoolByName(QStringLiteral("fullscreen"), SESSION_DEFAULT_FULLSCREEN) : SESSION_DEFAULT_FULLSCREEN;
  }
  return r;
}
