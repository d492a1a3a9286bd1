// The 8-bit code page through which enciphered text passes. It is the system's
// (the locale's character set) unless a setting names another, such as CP936.
#pragma once

#include <QByteArray>
#include <QString>

// Empty name: the system's. False (and no change) when the name is unknown.
bool SetAnsiCodePage(const QString &name);
bool IsKnownCodePage(const QString &name);
QString AnsiCodePageName();
// Characters the code page cannot hold become its substitute character.
QByteArray ToAnsi(const QString &text);
QString FromAnsi(const QByteArray &bytes);
// True when the 8-bit form is UTF-8, so UTF-8 bytes need no conversion.
bool AnsiIsUtf8();

// Decodes file bytes as the system's text reader does: a UTF-8 or UTF-16
// byte-order mark selects that encoding, otherwise the 8-bit code page.
QString DecodeTextFile(const QByteArray &bytes);
