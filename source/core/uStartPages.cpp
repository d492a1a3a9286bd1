#include "uStartPages.h"

#include "uQJson.h"

#include <QCoreApplication>

QString StartHostOf(const TQJson *publicParam) {
  QString host = publicParam ? publicParam->ValueByName(NAME_STARTHOST, QString()).trimmed() : QString();
  if (host.endsWith(QLatin1Char('/'))) host.chop(1);
  return host.isEmpty() ? WEB_DEFAULT_START_HOST : host;
}

QStringList StartPageUrls(const QString &startHost) {
  return {startHost + QStringLiteral("/start.php?wnd=1&v=2.6"), startHost + QStringLiteral("/start/2")};
}

QString StartPageFile(const QUrl &url) {
  if (url.scheme() != WEB_SCHEME || url.host() != QLatin1String("start")) return QString();
  // The file goes through the translation, so that the pages follow the language the
  // program shows; without one they are the Chinese originals.
  if (url.path() == QLatin1String("/start.php"))
    //: The resource file of the start page in this language.
    return QCoreApplication::translate("StartPages", ":/web/start.html");
  if (url.path() == QLatin1String("/start/2"))
    //: The resource file of the page of keys and actions in this language.
    return QCoreApplication::translate("StartPages", ":/web/keys.html");
  return QString();
}
