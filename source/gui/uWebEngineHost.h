// The web engine as the web tabs see it. The engine lives in a module of its own
// (deskfleet_webengine), loaded with the first page that needs it: only linking the
// engine's library makes every start of the program pay for an OpenGL context and
// tens of megabytes. Header only, so that the module needs nothing of the program.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QtPlugin>

#include <functional>

class QWidget;

// One page on the engine. Its widget is the view the tab shows; deleting the widget
// deletes the page and this object with it.
class TWebEngineView {
public:
  virtual ~TWebEngineView() = default;
  virtual QWidget *Widget() = 0;
  virtual void Load(const QUrl &url) = 0;
  virtual void SetHtml(const QString &html) = 0;
  virtual void Back() = 0;
  virtual void Forward() = 0;
  virtual void Reload() = 0;
  virtual void Stop() = 0;
  virtual bool CanGoBack() const = 0;
  virtual bool CanGoForward() const = 0;
  virtual bool IsLoading() const = 0;
  virtual QUrl Url() const = 0;
  virtual QString Title() const = 0;
  virtual void RunJavaScript(const QString &script, const std::function<void(const QVariant &)> &done) = 0;
};

// What a view tells its tab.
struct TWebViewEvents {
  std::function<void(const QString &title)> TitleChanged;
  std::function<void(bool ok)> LoadFinished;
  // The page's address changed: a link followed, a redirect, a page's own script,
  // the history, or the first address of a new window.
  std::function<void(const QUrl &url)> UrlChanged;
  // Back or forward became possible or impossible.
  std::function<void()> HistoryChanged;
  // The page asks for a new window: the view that is to show it, or null.
  std::function<TWebEngineView *()> NewWindow;
};

class TWebEngineHost {
public:
  virtual ~TWebEngineHost() = default;
  // Once, before the first view: the scheme of the built-in pages and their
  // content by address (empty for an address that is none of them).
  virtual void Start(const QString &scheme, const std::function<QByteArray(const QUrl &)> &builtInPage) = 0;
  // A view as a child of parent.
  virtual TWebEngineView *NewView(QWidget *parent, const TWebViewEvents &events) = 0;
};

#define DESKFLEET_WEB_ENGINE_HOST_IID "org.deskfleet.WebEngineHost/2"
Q_DECLARE_INTERFACE(TWebEngineHost, DESKFLEET_WEB_ENGINE_HOST_IID)
