// Import from other remote desktop managers: their files are read into a neutral
// list of groups, servers and login sets, which is then placed into the document.
// The format is told by the file's content, not by its name.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <stdexcept>
#include <vector>

class TQJson;
class TSvrStore;

// A file that cannot be read or whose format is not known (the tool's exit 2).
class EImportFileError : public std::runtime_error {
public:
  EImportFileError(const QString &file, const QString &reason);
  QString File, Reason;
};

// A master password that does not open the file (the tool's exit 8).
class EImportPasswordError : public std::runtime_error {
public:
  explicit EImportPasswordError(const QString &file);
  QString File;
};

enum class TImportFormat { Unknown, Rdp, Rdg, MRemoteNG, MRemoteNGCsv, Remmina, Krdc, Csv };
QString ImportFormatName(TImportFormat format);

// One server as the other program knew it. Numbers a file does not set stay -1 (or
// empty), so that the document's defaults apply.
struct TImportServer {
  QString Group; // "" outside any group; nested groups joined with " / "
  QString Title, Server, User, Domain, Password, Description;
  int Port = -1;
  bool PasswordUnreadable = false; // the file has one that could not be deciphered
  int Width = -1, Height = -1, ColorDepth = -1;
  int FullScreen = -1, DiskDevices = -1, Printers = -1, SerialPorts = -1, SmartCards = -1; // -1, 0, 1
  // Kept as members that later features may use.
  QString Drives;        // which drives: "*" for all, else the other program's list
  int AudioMode = -1;    // 0 play here, 1 leave on the server, 2 none
  QString SharedFolder;  // a local folder offered to the server
  QString Gateway;       // RD gateway host[:port]
  int GatewayUsage = -1; // 0 never, 1 always, 2 detect (bypass for local addresses)
  int GatewayCredentials = -1; // 0 ask, 1 smart card, 4 the server's own login
  QString GatewayUser, GatewayDomain;
};

struct TImportCard {
  QString Title, User, Domain, Password;
  bool PasswordUnreadable = false;
};

struct TImportList {
  TImportFormat Format = TImportFormat::Unknown;
  QString DefaultGroup; // where servers outside any group go: the file's name
  std::vector<TImportServer> Servers;
  std::vector<TImportCard> Cards;
  int SkippedNotRdp = 0;
};

struct TImportOptions {
  // Asked for a file locked with a password of the user's; an empty answer gives up.
  std::function<QString(const QString &file)> MasterPassword;
  // Folders searched for remmina.pref besides the profile's own (the user's config folder).
  QStringList RemminaPrefFolders;
  // Looks a Remmina password up in the keyring by profile file; null when none runs.
  std::function<QString(const QString &profileFile, const QString &key)> KeyringLookup;
};

// What a file holds, by its content.
TImportFormat DetectImportFormat(const QByteArray &bytes);
// Reads a file, or every .rdp and .remmina file of a folder. Raises EImportFileError
// or EImportPasswordError.
TImportList ReadImportSource(const QString &path, const TImportOptions &options = {});
// One format from bytes already read; file names the source in errors and
// default group.
TImportList ParseImport(const QByteArray &bytes, const QString &file, const TImportOptions &options = {});

// The pieces, for callers and tests.
TImportList ParseRdpFile(const QByteArray &bytes, const QString &file);
QByteArray DecodeMRemoteNGCipher(const QByteArray &base64, const QByteArray &password, int iterations, bool *ok);
QByteArray EncodeMRemoteNGCipher(const QByteArray &plain, const QByteArray &password, int iterations,
                                 const QByteArray &salt, const QByteArray &nonce);
// A Remmina password: base64 of 3DES-CBC with the 32-byte secret (key 24, IV 8).
QByteArray DecodeRemminaPassword(const QByteArray &base64, const QByteArray &secret, bool *ok);

// What the placement did, for the tool's line and the window's summary.
struct TImportCounts {
  int Folders = 0, Servers = 0, Cards = 0, Present = 0, NoPassword = 0, NotRdp = 0;
};
QString ImportSummaryLine(const TImportCounts &c);

// Which servers and cards of the list are in the document already (same address,
// port and user; cards by user and domain): flags in list order.
struct TImportPreview {
  std::vector<bool> ServerPresent, CardPresent;
};
TImportPreview PreviewImport(const TQJson &doc, const TImportList &list);

// Places the list into the document: each group a folder of the connections root
// (a folder of that title is reused), servers outside groups in a folder named
// after the file, cards under the ID card root. Adds nothing twice. Does not save.
TImportCounts PlaceImport(TSvrStore &store, const TImportList &list);
// The new server record for one imported server.
TQJson *MakeImportedServer(const TImportServer &s);

// An rdp://[user@]host[:port] link (the user may be DOMAIN\user, percent-encoded);
// false when it is not one.
bool ParseRdpUri(const QString &uri, TImportServer *out);

// One server record as the text of an .rdp file (UTF-16LE with a byte-order mark,
// as the system client writes them).
QByteArray ExportRdpFile(const TQJson &server);
