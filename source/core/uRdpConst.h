// Fixed keys, record kinds, value tables and key making shared by every unit.
#pragma once

#include <QSize>
#include <QString>

#include <array>

inline const QString KEY_CONNECTIONS_ROOT = QStringLiteral("{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}");
inline const QString KEY_IDCARD_ROOT = QStringLiteral("{4803A91A-49D0-4D2B-B6E1-EB7ECC43CB4C}");
inline const QString KEY_IMPORT_FOLDER = QStringLiteral("{4822C5A2-4A27-477E-882D-A1801C285057}");

inline const QString TITLE_CONNECTIONS_ROOT = QStringLiteral("服务器");
inline const QString TITLE_IDCARD_ROOT = QStringLiteral("用户");
inline const QString TITLE_IMPORT_FOLDER = QStringLiteral("New Import");

inline const QString NAME_CONNECTIONS = QStringLiteral("Connections");
inline const QString NAME_IDCARDS = QStringLiteral("ID Cards");
inline const QString NAME_PUBLICPARAM = QStringLiteral("PublicParam");

enum TRecordType : int {
  rtIDCard = 1,
  rtServer = 2,
  rtFolder = 3,
  rtConnectionsRoot = 4,
  rtIDCardRoot = 5,
};

// Tree image indices.
enum TImageIndex : int {
  imgBackup = 2,
  imgImport = 7,
  imgRestore = 12,
  imgIDCard = 15,
  imgConnectionsRoot = 17,
  imgOpenSession = 17,
  imgFolder = 19,
  imgIDCardRoot = 20,
  imgServerDown = 21,
  imgServerUp = 22,
  // Not answering here, but reached through a gateway, jump host or proxy: unknown.
  imgServerUnknown = 23,
  imgWebTab = 26,
};

struct TColorDepth {
  int Value;
  const char *Text;
};
inline constexpr std::array<TColorDepth, 5> COLOR_DEPTHS{{
    {8, QT_TRANSLATE_NOOP("uRdpConst", "256 色")},
    {15, QT_TRANSLATE_NOOP("uRdpConst", "高彩色 (15 bit)")},
    {16, QT_TRANSLATE_NOOP("uRdpConst", "高彩色 (16 bit)")},
    {24, QT_TRANSLATE_NOOP("uRdpConst", "真彩 (24 bit)")},
    {32, QT_TRANSLATE_NOOP("uRdpConst", "最高色彩 (32 bit)")},
}};
inline constexpr int COLOR_DEPTH_INITIAL_ROW = 3;
// The row of a stored "colordeepth", or -1 when it is none of the table's.
int ColorDepthRow(int value);

struct TDesktopSize {
  const char *Text;
  int Width, Height;
};
inline constexpr int DESKTOP_SIZE_CUSTOM_ROW = 5;
inline constexpr int DESKTOP_SIZE_GLOBAL_ROW = 6;
inline constexpr int DESKTOP_SIZE_INITIAL_ROW = 2;
inline constexpr std::array<TDesktopSize, 7> DESKTOP_SIZES{{
    {"640x480", 640, 480},
    {"800x600", 800, 600},
    {"1024x768", 1024, 768},
    {"1280x800", 1280, 800},
    {"1280x1024", 1280, 1024},
    {QT_TRANSLATE_NOOP("uRdpConst", "自定义尺寸"), -1, -1},
    {QT_TRANSLATE_NOOP("uRdpConst", "使用全局设置"), 0, 0},
}};

// A new record key: a GUID in registry form, braces and upper-case hexadecimal.
QString NewKey();
bool IsKeyText(const QString &key);

// What a session takes where the global settings hold no size or no full-screen
// choice; the settings dialog shows the same, so that confirming it unchanged
// changes nothing.
inline constexpr int SESSION_DEFAULT_WIDTH = DESKTOP_SIZES[DESKTOP_SIZE_INITIAL_ROW].Width;
inline constexpr int SESSION_DEFAULT_HEIGHT = DESKTOP_SIZES[DESKTOP_SIZE_INITIAL_ROW].Height;
inline constexpr bool SESSION_DEFAULT_FULLSCREEN = false;
inline constexpr bool SESSION_DEFAULT_FULLSCREENFRAME = false;

class TQJson;
// The global session size: the stored "width" x "height", or the default where
// either is missing or not positive (a window of no size cannot be used).
QSize GlobalSessionSize(const TQJson *publicParam);
// Which size and full-screen choice a session to this server uses.
struct TSessionSize {
  int Width, Height;
  bool FullScreen;
  bool FullScreenFrame;
};
TSessionSize ChooseSessionSize(const TQJson &server, const TQJson *publicParam);
