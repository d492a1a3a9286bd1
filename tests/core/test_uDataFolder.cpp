#include "uDataFolder.h"

#include "testsupport.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <optional>

#include <sys/stat.h>

namespace {

// Sets or clears one environment variable for the life of the object.
class TEnv {
public:
  TEnv(const char *name, const std::optional<QString> &value) : FName(name), FOld(qgetenv(name)), FHad(qEnvironmentVariableIsSet(name)) {
    if (value) qputenv(name, value->toLocal8Bit());
    else qunsetenv(name);
  }
  ~TEnv() {
    if (FHad) qputenv(FName, FOld);
    else qunsetenv(FName);
  }

private:
  const char *FName;
  QByteArray FOld;
  bool FHad;
};

mode_t Mode(const QString &path) {
  struct stat st{};
  if (stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A prefix as an installation leaves it (bin/ beside lib/deskfleet/) or a plain
// folder of a copy, with a home and a data home of the test's.
struct TLayout {
  TTestFolder Root;
  QString Bin() const { return Root.File(QStringLiteral("prefix/bin")); }
  QString Home() const { return Root.File(QStringLiteral("home")); }
  QString XdgData() const { return Root.File(QStringLiteral("xdg")); }
  TLayout(bool installed, const QStringList &beside) {
    QDir().mkpath(Bin());
    QDir().mkpath(Home());
    if (installed) QDir().mkpath(Root.File(QStringLiteral("prefix/lib/deskfleet")));
    for (const QString &f : beside) Root.Write(QStringLiteral("prefix/bin/") + f, "{}");
  }
};

} // namespace

TEST(DataFolder, ChoosesByNamedFolderFilesBesideAndInstalledLayout) {
  struct TCase {
    const char *Name;
    bool Installed;
    QStringList Beside;
    bool Named;
    TDataFolderKind Kind;
  };
  const TCase cases[] = {
      {"a copy in a folder of its own keeps its data there", false, {}, false, TDataFolderKind::Portable},
      {"an installed program uses the user's folder", true, {}, false, TDataFolderKind::User},
      {"an installed program with a database beside it is a portable copy", true, {QStringLiteral("SvrDB.json")}, false,
       TDataFolderKind::Portable},
      {"a settings file beside it does the same", true, {QStringLiteral("DeskFleet.ini")}, false,
       TDataFolderKind::Portable},
      {"DESKFLEET_HOME wins over a database beside it", true, {QStringLiteral("SvrDB.json")}, true, TDataFolderKind::Named},
      {"DESKFLEET_HOME wins over a plain copy", false, {}, true, TDataFolderKind::Named},
  };
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    TLayout l(c.Installed, c.Beside);
    const QString named = l.Root.File(QStringLiteral("named/data"));
    TEnv home("HOME", l.Home());
    TEnv xdg("XDG_DATA_HOME", l.XdgData());
    TEnv df("DESKFLEET_HOME", c.Named ? std::optional<QString>(named) : std::nullopt);
    const TDataFolder got = ResolveDataFolder(l.Bin(), true);
    EXPECT_EQ(got.Kind, c.Kind);
    const QString want = c.Kind == TDataFolderKind::Named      ? named + QLatin1Char('/')
                         : c.Kind == TDataFolderKind::Portable ? l.Bin() + QLatin1Char('/')
                                                               : l.XdgData() + QStringLiteral("/DeskFleet/");
    EXPECT_EQ(got.Path, want);
    EXPECT_TRUE(QFileInfo(got.Path).isDir());
    EXPECT_FALSE(got.Reason().isEmpty());
    if (c.Kind == TDataFolderKind::User) {
      EXPECT_EQ(Mode(got.Path), mode_t(0700));
    }
  }
}

TEST(DataFolder, AFolderItMayNotWriteCountsAsInstalled) {
  TLayout l(false, {});
  TEnv home("HOME", l.Home());
  TEnv xdg("XDG_DATA_HOME", l.XdgData());
  TEnv df("DESKFLEET_HOME", std::nullopt);
  TReadOnlyFolder ro(l.Bin());
  ASSERT_TRUE(ro.Ok());
  const TDataFolder got = ResolveDataFolder(l.Bin(), true);
  EXPECT_EQ(got.Kind, TDataFolderKind::User);
  EXPECT_EQ(got.Path, l.XdgData() + QStringLiteral("/DeskFleet/"));
}

TEST(DataFolder, UserFolderFollowsTheDataHomeAndIsMadeOwnerOnly) {
  struct TCase {
    const char *Name;
    std::optional<QString> Xdg; // relative to the test's folder when it does not start with '/'
    const char *Expected;       // under the test's folder
  };
  const TCase cases[] = {
      {"no XDG_DATA_HOME: ~/.local/share", std::nullopt, "home/.local/share/DeskFleet/"},
      {"an empty one counts as none", QString(), "home/.local/share/DeskFleet/"},
      {"a relative one is ignored", QStringLiteral("rel/data"), "home/.local/share/DeskFleet/"},
      {"an absolute one is used", QStringLiteral("/abs/data"), "abs/data/DeskFleet/"},
  };
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    TLayout l(true, {});
    std::optional<QString> xdgValue = c.Xdg;
    if (xdgValue && xdgValue->startsWith(QLatin1Char('/'))) xdgValue = l.Root.Path() + xdgValue->mid(1);
    TEnv home("HOME", l.Home());
    TEnv xdg("XDG_DATA_HOME", xdgValue);
    TEnv df("DESKFLEET_HOME", std::nullopt);

    // Only looking makes nothing.
    const TDataFolder looked = ResolveDataFolder(l.Bin(), false);
    EXPECT_EQ(looked.Path, l.Root.File(QString::fromLatin1(c.Expected)));
    EXPECT_FALSE(QFileInfo::exists(looked.Path));

    const TDataFolder got = ResolveDataFolder(l.Bin(), true);
    EXPECT_EQ(got.Kind, TDataFolderKind::User);
    EXPECT_EQ(got.Path, looked.Path);
    // The folder and the parents made for it are the owner's alone.
    for (QString p = QDir::cleanPath(got.Path); p.length() > l.Root.Path().length() && p != l.Home();
         p = QFileInfo(p).path())
      EXPECT_EQ(Mode(p), mode_t(0700)) << p.toStdString();
  }
}

TEST(DataFolder, AnExistingUserFolderKeepsItsRights) {
  TLayout l(true, {});
  TEnv home("HOME", l.Home());
  TEnv xdg("XDG_DATA_HOME", l.XdgData());
  TEnv df("DESKFLEET_HOME", std::nullopt);
  const QString folder = l.XdgData() + QStringLiteral("/DeskFleet");
  ASSERT_TRUE(QDir().mkpath(folder));
  ASSERT_EQ(chmod(QFile::encodeName(folder).constData(), 0750), 0);
  EXPECT_EQ(ResolveDataFolder(l.Bin(), true).Path, folder + QLatin1Char('/'));
  EXPECT_EQ(Mode(folder), mode_t(0750));
}
