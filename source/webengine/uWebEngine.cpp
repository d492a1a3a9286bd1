// The web engine's module: every class that needs the engine's libraries. The
// program loads it with the first page that is not one of its own (see ufrmWeb).
#include "uWebEngineHost.h"

#include <QAction>
#include <QBuffer>
#include <QQuickWindow>
#include <QWebEngineHistory>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <utility>

namespace {
using TBuiltInPage = std::function<QByteArray(const QUrl &)>;

// Serves the built-in pages, so that they open on the engine too (a tab the engine
// has taken over, a start host naming our own scheme) without any network.
class TStartPageHandler : public QWebEngineUrlSchemeHandler {
public:
  TStartPageHandler(TBuiltInPage page, QObject *parent) : QWebEngineUrlSchemeHandler(parent), FPage(std::move(page)) {}

  void requestStarted(QWebEngineUrlRequestJob *job) override {
    const QByteArray html = FPage ? FPage(job->requestUrl()) : QByteArray();
    if (html.isEmpty()) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    if (job->requestMethod() != "GET") {
      job->fail(QWebEngineUrlRequestJob::RequestDenied);
      return;
    }
    auto *body = new QBuffer(job);
    body->setData(html);
    body->open(QIODevice::ReadOnly);
    job->reply("text/html", body);
  }

private:
  TBuiltInPage FPage;
};

// The browser page: new windows become tabs, script errors stay silent.
class TWebPage : public QWebEnginePage {
public:
  TWebPage(std::function<TWebEngineView *()> newWindow, QObject *parent)
      : QWebEnginePage(QWebEngineProfile::defaultProfile(), parent), FNewWindow(std::move(newWindow)) {}

protected:
  QWebEnginePage *createWindow(WebWindowType) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString &, int, const QString &) override {}

private:
  std::function<TWebEngineView *()> FNewWindow;
};

class TView : public QWebEngineView, public TWebEngineView {
public:
  TView(QWidget *parent, const TWebViewEvents &events) : QWebEngineView(parent) {
    setPage(new TWebPage(events.NewWindow, this));
    if (events.HistoryChanged)
      for (const auto action : {QWebEnginePage::Back, QWebEnginePage::Forward})
        QObject::connect(pageAction(action), &QAction::changed, this, events.HistoryChanged);
    if (events.TitleChanged) QObject::connect(this, &QWebEngineView::titleChanged, this, events.TitleChanged);
    if (events.LoadFinished) QObject::connect(this, &QWebEngineView::loadFinished, this, events.LoadFinished);
    if (events.UrlChanged) QObject::connect(this, &QWebEngineView::urlChanged, this, events.UrlChanged);
  }

  QWidget *Widget() override { return this; }
  void Load(const QUrl &url) override { load(url); }
  void SetHtml(const QString &html) override { setHtml(html); }
  void Back() override { back(); }
  void Forward() override { forward(); }
  void Reload() override { reload(); }
  void Stop() override { stop(); }
  bool CanGoBack() const override { return history()->canGoBack(); }
  bool CanGoForward() const override { return history()->canGoForward(); }
  bool IsLoading() const override { return page()->isLoading(); }
  QUrl Url() const override { return url(); }
  QString Title() const override { return title(); }
  void RunJavaScript(const QString &script, const std::function<void(const QVariant &)> &done) override {
    page()->runJavaScript(script, done);
  }
};

QWebEnginePage *TWebPage::createWindow(WebWindowType) {
  // The engine loads the new window's content into the page handed back.
  auto *view = FNewWindow ? dynamic_cast<TView *>(FNewWindow()) : nullptr;
  return view ? view->page() : nullptr;
}
} // namespace

class TWebEngineModule : public QObject, public TWebEngineHost {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID DESKFLEET_WEB_ENGINE_HOST_IID)
  Q_INTERFACES(TWebEngineHost)
public:
  void Start(const QString &scheme, const TBuiltInPage &builtInPage) override {
    if (FStarted) return;
    FStarted = true;
    // Loaded after the application object exists, the engine skips what it does
    // when linked: its views draw through the scene graph's OpenGL back end, which
    // must be chosen before the first view. (The shared OpenGL context it needs
    // the program made just before loading this module.)
    const auto api = QQuickWindow::graphicsApi();
    if (api != QSGRendererInterface::OpenGL && api != QSGRendererInterface::Vulkan)
      QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QWebEngineUrlScheme ours(scheme.toLatin1());
    ours.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Secure, so its pages count as https; local, so that pages from the web cannot
    // load or link them.
    ours.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme);
    QWebEngineUrlScheme::registerScheme(ours);
    FScheme = scheme.toLatin1();
    FBuiltInPage = builtInPage;
  }

  TWebEngineView *NewView(QWidget *parent, const TWebViewEvents &events) override {
    // The profile starts the engine (its browser side and helper processes): with
    // the first view, not with the module. The default profile keeps nothing on
    // disk (it is off the record).
    if (!FScheme.isEmpty()) {
      QWebEngineProfile *profile = QWebEngineProfile::defaultProfile();
      profile->installUrlSchemeHandler(FScheme, new TStartPageHandler(FBuiltInPage, profile));
      FScheme.clear();
    }
    return new TView(parent, events);
  }

private:
  bool FStarted = false;
  QByteArray FScheme;
  TBuiltInPage FBuiltInPage;
};

#include "uWebEngine.moc"
