// Web page tabs: a browser under a small navigation bar, placed in a tab of the
// main window, and the built-in start pages. The built-in pages are shown by a
// light view of our own; the web engine starts with the first address that is
// not one of them.
#pragma once

#include "uStartPages.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <functional>

class QLineEdit;
class QTabWidget;
class QTextBrowser;
class QToolButton;
class QVariant;
class TQJson;
class TWebEngineView;

inline const QString WEB_TAB_CAPTION = QStringLiteral("A new TAB");

// Call once before the application object exists: the engine takes its flags from
// the environment and the program's arguments. Keeps the engine's sandbox on unless
// the process runs as root (which the sandbox refuses), and then says so on standard
// error. Loads nothing of the engine.
void PrepareWebEngine(int &argc, char **argv);
// Whether PrepareWebEngine ran in this process; the built-in pages need it.
bool WebEnginePrepared();
// Whether a web page of this process has started the web engine (and with it its
// helper processes).
bool WebEngineStarted();
// Loads the web engine's module (once; later calls give the first answer): true when
// it is there. Otherwise WebEngineError() says why.
bool LoadWebEngine();
QString WebEngineError();

class TfrmWeb : public QWidget {
  Q_OBJECT
public:
  explicit TfrmWeb(QWidget *parent = nullptr);

  QWidget *pnl3;
  QToolButton *btnBack, *btnForward, *btnRefresh, *btnStop, *btnBrowse;
  QLineEdit *edtWeb;
  // The built-in pages, a blank page and the page saying that an address cannot be
  // opened, until the engine takes the tab over.
  QTextBrowser *wbText;
  // The engine's view: null until the tab opens an address that is not one of ours.
  QWidget *wbMain = nullptr;

  // Opened with a start address, and the user has not switched to its tab yet.
  bool FAutoOpen = false;

  // The tab page holding the form, and the tab area holding that page.
  QWidget *Sheet() const { return parentWidget(); }
  QTabWidget *PageControl() const;
  // The page's title, or its address when it has none.
  QString LocationName() const;
  // The page shown: its address (empty for a blank page and for the page saying
  // that an address cannot be opened) and its title.
  QUrl Url() const;
  QString Title() const;
  // Whether the engine's view shows the page (not the light view).
  bool OnEngine() const { return FOnEngine; }
  // Shows the engine's view, making it (and starting the engine) when the tab has none;
  // null when the engine cannot be loaded.
  TWebEngineView *StartEngine();
  // Whether the engine is still loading the page shown.
  bool IsLoading() const;
  // Runs a script in the engine's page; done gets its result (nothing without a view).
  void RunJavaScript(const QString &script, const std::function<void(const QVariant &)> &done);

  void btnBrowseClick();
  void btnBackClick();
  void btnForwardClick();
  void btnRefreshClick();
  void btnStopClick();
  // The user switched to this page's tab.
  void PageChanging();

Q_SIGNALS:
  // A page is shown in full: loaded by the engine (ok false when that failed), or
  // shown by the light view or from the history without a load.
  void LoadFinished(bool ok);

protected:
  void showEvent(QShowEvent *event) override;

private:
  void wbMainTitleChange(const QString &title);
  // A new window asked for by the page: a new tab beside this one.
  TWebEngineView *NewWindowTab();
  TWebEngineView *OpenChildBrowser(QWidget *sheet);

  // An entry of the light view's history: a built-in page or a blank page by its
  // address, or a page of its own text.
  struct TLightPage {
    QUrl Url;
    QString Html;
    // What the address box shows for a page of its own text: the address it stands for.
    QString Address;
  };
  // Goes to a url: one of ours in the light view while it has the tab, anything
  // else in the engine.
  void OpenUrl(const QUrl &url);
  void PushLight(const TLightPage &page);
  void ShowLight(int index);
  void ShowEngine();
  void DropEngine();
  void UpdateButtons();
  // The address box follows the page shown, but never overwrites what the user is typing.
  void ShowAddress(const QString &address);
  void wbMainUrlChange(const QUrl &url);
  void wbTextAnchorClicked(const QUrl &link);

  bool FShown = false;
  // The light view's pages come first in the tab's history; the engine's view, when
  // there is one, holds the pages after them.
  QList<TLightPage> FHistory;
  int FIndex = -1;
  bool FOnEngine = false;
  // The engine's page behind wbMain.
  TWebEngineView *FView = nullptr;
  // The engine's pages of our own text (an address it cannot open) by the address the
  // engine gives them, with the address the user typed; and the one typed for the
  // page of that kind being loaded now.
  QHash<QUrl, QString> FOwnPages;
  QString FOwnPagePending;
};

// A new tab page for a web page in pc, captioned "A new TAB" with the web tab
// image, inserted at index (appended for -1) and made the active tab.
QWidget *NewWebSheet(QTabWidget *pc, int index = -1);
// The web page in a tab page, or null.
TfrmWeb *WebFormOf(QWidget *sheet);

// Creates the web page in sheet, owned by owner (destroyed with it), and shows it;
// an error while doing so frees the page and leaves the tab empty.
TfrmWeb *ShowWebPage(QObject *owner, QWidget *sheet, bool autoOpen, const QString &url);

// Gives window the surface that the engine's view needs, so that the first view
// does not make the toolkit destroy and re-create the window (which the user sees
// as a flash). Only before the window is on screen, and only where OpenGL works.
void PrepareWebSurface(QWidget *window);

// Runs job once the window has been painted for the first time (at once when it
// already has), from the event loop, so that the window never waits for it.
void AfterFirstExpose(QWidget *window, std::function<void()> job);
