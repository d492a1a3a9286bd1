#include "uRdpConst.h"

#include "uQJson.h"

#include <QRegularExpression>
#include <QUuid>

int ColorDepthRow(int value) {
  for (size_t i = 0; i < COLOR_DEPTHS.size(); ++i)
    if (COLOR_DEPTHS[i].Value == value) return int(i);
  return -1;
}

QString NewKey() { return QUuid::createUuid().toString(QUuid::WithBraces).toUpper(); }

bool IsKeyText(const QString &key) {
  static const QRegularExpression re(
      QStringLiteral("^\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}$"));
  return re.match(key).hasMatch();
}

TSessionSize ChooseSessionSize(const TQJson &server, const TQJson *publicParam) {
  TSessionSize r{};
  const int w = int(server.IntByName(QStringLiteral("width"), 0));
  const int h = int(server.IntByName(QStringLiteral("height"), 0));
  const TQJson *pp = publicParam;
  r.FullScreenFrame = pp && pp->BoolByName(QStringLiteral("fullscreenframe"), false);
  if (w != 0 && h != 0) {
    r.Width = w;
    r.Height = h;
    r.FullScreen = server.BoolByName(QStringLiteral("fullscreen"), false);
  } else {
    r.Width = pp ? int(pp->IntByName(QStringLiteral("width"), 0)) : 0;
    r.Height = pp ? int(pp->IntByName(QStringLiteral("height"), 0)) : 0;
    r.FullScreen = pp && pp->BoolByName(QStringLiteral("fullscreen"), false);
  }
  return r;
}
