// The two start pages: on a start host that "PublicParam" names, or built in.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

class TQJson;

// The scheme of the built-in pages, and the start host used when "PublicParam" names none.
inline const QString WEB_SCHEME = QStringLiteral("deskfleet");
inline const QString WEB_DEFAULT_START_HOST = QStringLiteral("deskfleet://start");
// The member of "PublicParam" that names the start host (a URL base).
inline const QString NAME_STARTHOST = QStringLiteral("starthost");

// The start host of a "PublicParam" object (null for none), without a trailing slash.
QString StartHostOf(const TQJson *publicParam);
// The two start addresses on a start host.
QStringList StartPageUrls(const QString &startHost);
// The resource file of a built-in page for its address, in the language of the
// installed translation, or an empty text when the address is none of them (the
// query does not matter).
QString StartPageFile(const QUrl &url);
