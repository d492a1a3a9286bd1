// Web page tabs: a browser under a small navigation bar, placed in a tab of the
// main window, and the built-in start pages.
#pragma once

#include "uStartPages.h"

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

class QLineEdit;
class QTabWidget;
class QToolButton;
class QWebEnginePage;
class QWebEngineView;
class TQJson;

inline const QString WEB_TAB_CAPTION = QStringLiteral("A new TAB");

// Call once before the application object exists: the engine reads its flags and
// scheme list only then. Keeps the engine's sandbox on unless the process runs as
// root (which the sandbox refuses), and then says so on standard error.
void PrepareWebEngine(int &argc, char **argv);
// Whether PrepareWebEngine ran in this process; the built-in pages need it.
bool WebEnginePrepared();

class TfrmWeb : public QWidget {
  Q_OBJECT
public:
  explicit TfrmWeb(QWidget *parent = nullptr);

  QWidget *pnl3;
  QToolButton *btnBack, *btnForward, *btnRefresh, *btnStop, *btnBrowse;
  QLineEdit *edtWeb;
  QWebEngineView *wbMain;

  // Opened with a start address, and the user has not switched to its tab yet.
  bool FAutoOpen = false;

  // The tab page holding the form, and the tab area holding that page.
  QWidget *Sheet() const { return parentWidget(); }
  QTabWidget *PageControl() const;
  // The page's title, or its address when it has none.
  QString LocationName() const;

  void btnBrowseClick();
  void btnBackClick();
  void btnForwardClick();
  void btnRefreshClick();
  void btnStopClick();
  // The user switched to this page's tab.
  void PageChanging();

protected:
  void showEvent(QShowEvent *event) override;

private:
  friend class TWebPage;
  void wbMainTitleChange(const QString &title);
  // A new window asked for by the page: a new tab beside this one.
  QWebEnginePage *NewWindowTab();
  QWebEnginePage *OpenChildBrowser(QWidget *sheet);

  bool FShown = false;
};

// A new tab page for a web page in pc, captioned "A new TAB" with the web tab
// image, inserted at index (appended for -1) and made the active tab.
QWidget *NewWebSheet(QTabWidget *pc, int index = -1);
// The web page in a tab page, or null.
TfrmWeb *WebFormOf(QWidget *sheet);

// Creates the web page in sheet, owned by owner (destroyed with it), and shows it;
// an error while doing so frees the page and leaves the tab empty.
TfrmWeb *ShowWebPage(QObject *owner, QWidget *sheet, bool autoOpen, const QString &url);

// Runs job once the window has been painted for the first time (at once when it
// already has), from the event loop, so that the window never waits for it.
void AfterFirstExpose(QWidget *window, std::function<void()> job);
