// The team passphrase on this machine: kept in the system keyring (Secret
// Service through QtKeychain) once the user entered it, or asked at each start
// where no keyring runs. The keyring is asked asynchronously: the window never
// waits on it.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

class QWidget;

class TTeamKeyring {
public:
  // Whether a keyring answered the last request; false until one did.
  static bool Available();
  // The line the settings dialog shows.
  static QString PlaceText();
  // found: the keyring had a passphrase for this team; available: a keyring runs.
  using TReadDone = std::function<void(bool available, bool found, const QByteArray &passphrase)>;
  static void Read(const QString &team, QObject *context, TReadDone done);
  static void Write(const QString &team, const QByteArray &passphrase);
  // Asks whether a keyring runs, where no request has told yet; done comes on
  // context's thread once Available says.
  static void Probe(QObject *context, std::function<void()> done);
  static void Forget(const QString &team);
  // Tests and machines without a session bus switch the keyring off: the
  // passphrase is then asked each time.
  static bool FEnabled;
  // Tests: as at a start, where no request has told yet whether a keyring runs.
  static void ForgetAvailability();
};

// The passphrase dialog; false when the user cancelled. again: the previous
// one was wrong.
bool AskTeamPassphrase(QWidget *owner, bool again, QByteArray *passphrase);
