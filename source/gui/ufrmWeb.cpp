#include "ufrmWeb.h"

#include "uImageList.h"
#include "uQJson.h"
#include "uRdpConst.h"
#include "uWebEngineHost.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QOpenGLContext>
#include <QOpenGLWidget>
#include <QPluginLoader>
#include <QScopeGuard>
#include <QTabWidget>
#include <QTextBrowser>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <cstdio>
#include <unistd.h>
#include <utility>

// The resources live in a static library and must be pulled in by hand. Outside
// any namespace, as the macro declares the registration function where it stands.
static void InitWebResources() {
  static bool done = false;
  if (done) return;
  done = true;
  Q_INIT_RESOURCE(web);
}

// Exported by the toolkit for the engine, which sets it the same way when it is
// linked into a program and finds no application object yet.
QT_BEGIN_NAMESPACE
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext *context);
Q_GUI_EXPORT QOpenGLContext *qt_gl_global_share_context();
QT_END_NAMESPACE

namespace {
bool GPrepared = false;
bool GEngineStarted = false;
// The engine's module once loaded, or why it could not be.
TWebEngineHost *GEngine = nullptr;
QString GEngineError;
bool GEngineTried = false;
QOpenGLContext *GShareContext = nullptr;
// No OpenGL context could be made for the engine.
bool GSoftwareOnly = false;

const QString WEB_ENGINE_MODULE = QStringLiteral("deskfleet_webengine.so");

// Chromium would otherwise fetch updates, reports and pings of its own accord.
const char *const QUIET_FLAGS[] = {"--disable-background-networking", "--disable-component-update",
                                   "--disable-domain-reliability", "--no-pings"};

bool IsNoSandboxSwitch(const QByteArray &arg) {
  QByteArray name = arg;
  while (name.startsWith('-')) name.remove(0, 1);
  return name != arg && (name == "no-sandbox" || name.startsWith("no-sandbox="));
}

// The engine gives a page without a title its address as the title, written the
// way the address bar of a browser shows it.
bool IsAddressTitle(const QString &title, const QUrl &url) {
  auto bare = [](QString s) {
    if (s.startsWith(QLatin1String("http://"))) s.remove(0, 7);
    if (s.endsWith(QLatin1Char('/'))) s.chop(1);
    return s;
  };
  const QString t = bare(title);
  return t.isEmpty() || t == bare(url.toString()) || t == bare(url.toDisplayString()) ||
         (url.isLocalFile() && title == url.fileName());
}

// The tab caption and hint for a page title: a title of the page's own gives both;
// a page without one is named after its address's host, or not at all.
std::pair<QString, QString> TabNames(const QString &title, const QUrl &url) {
  if (!IsAddressTitle(title, url)) return {title.left(15), title};
  const QString host = url.host();
  if (host.isEmpty()) return {WEB_TAB_CAPTION, QString()};
  return {host.left(15), url.toDisplayString()};
}

// Schemes the engine opens from the address box. A typed address with any other
// scheme, or with none (which leaves a relative or invalid address), is dropped by
// the engine without a word and leaves the page as it was. Asks nothing of the
// engine itself, which would load it; the only scheme it is given is ours.
bool EngineOpens(const QUrl &url) {
  static const QStringList builtIn = {
      QStringLiteral("http"),   QStringLiteral("https"),      QStringLiteral("file"),
      QStringLiteral("data"),   QStringLiteral("about"),      QStringLiteral("blob"),
      QStringLiteral("chrome"), QStringLiteral("filesystem"), QStringLiteral("view-source"),
      WEB_SCHEME};
  if (!url.isValid() || url.isRelative()) return false;
  return builtIn.contains(url.scheme());
}

const QUrl BLANK_URL(QStringLiteral("about:blank"));

// Addresses the light view shows itself: the built-in pages and a blank page.
bool IsLightPage(const QUrl &url) { return url == BLANK_URL || !StartPageFile(url).isEmpty(); }

QString ResourceText(const QString &file) {
  QFile page(file);
  page.open(QIODevice::ReadOnly);
  return QString::fromUtf8(page.readAll());
}

// Our page saying that an address cannot be opened, naming it.
QString CannotOpenPage(const QString &address) {
  //: The resource file of the page saying an address cannot be opened, in this language.
  return ResourceText(QCoreApplication::translate("StartPages", ":/web/cannot-open.html"))
      .replace(QLatin1String("{address}"), address.toHtmlEscaped());
}

// Our page saying that an address needs the engine, which cannot be loaded, and why.
QString NoEnginePage(const QString &address) {
  //: The resource file of the page saying the web engine cannot be loaded, in this language.
  return ResourceText(QCoreApplication::translate("StartPages", ":/web/no-engine.html"))
      .replace(QLatin1String("{address}"), address.toHtmlEscaped())
      .replace(QLatin1String("{reason}"), WebEngineError().toHtmlEscaped());
}

// The built-in pages for the engine's handler of our scheme.
QByteArray BuiltInPage(const QUrl &url) {
  const QString file = StartPageFile(url);
  QFile page(file);
  if (file.isEmpty() || !page.open(QIODevice::ReadOnly)) return QByteArray();
  return page.readAll();
}

// Where the module may be: where DESKFLEET_WEBENGINE says (then nowhere else),
// beside the program, in the library folder of an installed layout, and where this
// build puts it (for tests and benchmarks).
QStringList WebEngineModuleCandidates() {
  const QString named = qEnvironmentVariable("DESKFLEET_WEBENGINE");
  if (!named.isEmpty()) return {named};
  const QString dir = QCoreApplication::applicationDirPath();
  QStringList files = {dir + QLatin1Char('/') + WEB_ENGINE_MODULE,
                       dir + QStringLiteral("/../lib/deskfleet/") + WEB_ENGINE_MODULE};
#ifdef DESKFLEET_WEB_ENGINE_BUILD_DIR
  files << QStringLiteral(DESKFLEET_WEB_ENGINE_BUILD_DIR "/") + WEB_ENGINE_MODULE;
#endif
  files.removeDuplicates();
  return files;
}

void DeleteShareContext() {
  if (qt_gl_global_share_context() == GShareContext) qt_gl_set_global_share_context(nullptr);
  delete GShareContext;
  GShareContext = nullptr;
}

// What the engine's library does at load when the application object does not yet
// exist: the OpenGL context that its views' contexts share (the toolkit's OpenGL
// windows share the global one by themselves; the application flag for it can only
// be set before the application object). Done before loading the library, which
// otherwise warns that it was loaded too late. Where no context can be made (no
// OpenGL on the platform) the engine draws in software, told so at once instead of
// finding out with a warning: false then.
bool PrepareShareContext() {
  if (qt_gl_global_share_context()) return qt_gl_global_share_context()->isValid();
  if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance())) return true;
  GShareContext = new QOpenGLContext;
  GShareContext->setFormat(QSurfaceFormat::defaultFormat());
  const bool made = GShareContext->create();
  qAddPostRoutine(DeleteShareContext);
  qt_gl_set_global_share_context(GShareContext);
  return made;
}

// A tab page holding a web page: closing the tab closes the page in it, and the
// tab goes in any case.
class TWebSheet : public QWidget {
public:
  TWebSheet() {
    setObjectName(QStringLiteral("tsWeb"));
    auto *fill = new QVBoxLayout(this);
    fill->setContentsMargins(0, 0, 0, 0);
  }

protected:
  void closeEvent(QCloseEvent *event) override {
    if (TfrmWeb *form = WebFormOf(this)) form->close();
    event->accept();
  }
};

class TExposeWatch : public QObject {
public:
  TExposeWatch(QWidget *target, QWindow *window, std::function<void()> job)
      : QObject(window), FTarget(target), FWindow(window), FJob(std::move(job)) {}

protected:
  bool eventFilter(QObject *, QEvent *event) override {
    // The window paints while it handles its expose event: the job comes after that.
    if (event->type() == QEvent::Expose && FWindow->isExposed() && FJob) {
      QTimer::singleShot(0, FTarget, std::move(FJob));
      FJob = nullptr;
      deleteLater();
    }
    return false;
  }

private:
  QWidget *FTarget;
  QWindow *FWindow;
  std::function<void()> FJob;
};
} // namespace

void PrepareWebEngine(int &argc, char **argv) {
  if (GPrepared) return;
  QByteArrayList flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").split(' ');
  flags.removeAll(QByteArray());
  if (::geteuid() == 0) {
    // The engine's sandbox refuses to run as root and the engine then hangs.
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    std::fprintf(stderr, "DeskFleet: 以 root 身份运行，网页引擎的沙箱已关闭 "
                         "(running as root: the web engine's sandbox is switched off).\n");
  } else {
    // Anyone else keeps the sandbox, whatever the environment or the arguments ask for.
    qunsetenv("QTWEBENGINE_DISABLE_SANDBOX");
    flags.removeIf(IsNoSandboxSwitch);
    int kept = 0;
    for (int i = 0; i < argc; ++i)
      if (i == 0 || !IsNoSandboxSwitch(QByteArray(argv[i]))) argv[kept++] = argv[i];
    if (kept < argc) argv[kept] = nullptr;
    argc = kept;
  }
  for (const char *flag : QUIET_FLAGS)
    if (!flags.contains(QByteArray(flag))) flags << QByteArray(flag);
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.join(' '));
  GPrepared = true;
}

bool WebEnginePrepared() { return GPrepared; }

bool WebEngineStarted() { return GEngineStarted; }

bool LoadWebEngine() {
  if (GEngineTried) return GEngine;
  GEngineTried = true;
  if (!QCoreApplication::instance() || QThread::currentThread() != QCoreApplication::instance()->thread()) {
    GEngineError = QStringLiteral("the web engine needs the application's GUI thread");
    return false;
  }
  GSoftwareOnly = !PrepareShareContext();
  QStringList reasons;
  for (const QString &file : WebEngineModuleCandidates()) {
    if (!QFile::exists(file)) continue;
    // Never unloaded: the engine cannot be started twice in one process.
    auto *loader = new QPluginLoader(file, QCoreApplication::instance());
    loader->setLoadHints(QLibrary::PreventUnloadHint);
    if (auto *host = qobject_cast<TWebEngineHost *>(loader->instance())) {
      host->Start(WEB_SCHEME, BuiltInPage);
      GEngine = host;
      return true;
    }
    reasons << QDir::toNativeSeparators(file) + QStringLiteral(": ") + loader->errorString();
    delete loader;
  }
  if (reasons.isEmpty()) {
    QStringList looked;
    for (const QString &file : WebEngineModuleCandidates()) looked << QDir::toNativeSeparators(QDir::cleanPath(file));
    reasons << QStringLiteral("not found: ") + looked.join(QStringLiteral(", "));
  }
  GEngineError = reasons.join(QLatin1Char('\n'));
  return false;
}

QString WebEngineError() { return GEngineError; }

TfrmWeb::TfrmWeb(QWidget *parent) : QWidget(parent) {
  InitWebResources();
  setObjectName(QStringLiteral("frmWeb"));
  setWindowTitle(WEB_TAB_CAPTION);
  resize(826, 610);

  pnl3 = new QWidget(this);
  pnl3->setObjectName(QStringLiteral("pnl3"));
  pnl3->setFixedHeight(33);
  auto button = [this](const char *name, const char *picture, const QString &hint, int left, int width) {
    auto *btn = new QToolButton(pnl3);
    btn->setObjectName(QLatin1String(name));
    btn->setIcon(QIcon(QStringLiteral(":/icons/%1.svg").arg(QLatin1String(picture))));
    btn->setIconSize(QSize(14, 14));
    btn->setToolButtonStyle(Qt::ToolButtonIconOnly);
    btn->setToolTip(hint);
    btn->setGeometry(left, 6, width, 19);
    return btn;
  };
  btnBack = button("btnBack", "web-back", tr("后退"), 0, 25);
  btnForward = button("btnForward", "web-forward", tr("前进"), 24, 25);
  btnRefresh = button("btnRefresh", "web-refresh", tr("刷新"), 48, 24);
  btnStop = button("btnStop", "web-stop", tr("停止"), 70, 25);
  edtWeb = new QLineEdit(pnl3);
  edtWeb->setObjectName(QStringLiteral("edtWeb"));
  edtWeb->setPlaceholderText(tr("请输入网址"));
  edtWeb->setGeometry(95, 5, 441, 21);
  btnBrowse = button("btnBrowse", "web-go", tr("转到"), 535, 42);

  wbText = new QTextBrowser(this);
  wbText->setObjectName(QStringLiteral("wbText"));
  wbText->setFrameShape(QFrame::NoFrame);
  // Our pages bring their own spacing, edge to edge as in the engine.
  wbText->document()->setDocumentMargin(0);
  // Links are ours to follow: between our pages here, anywhere else in the engine.
  wbText->setOpenLinks(false);

  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(pnl3);
  layout->addWidget(wbText, 1);

  connect(wbText, &QTextBrowser::anchorClicked, this, &TfrmWeb::wbTextAnchorClicked);
  connect(btnBack, &QToolButton::clicked, this, &TfrmWeb::btnBackClick);
  connect(btnForward, &QToolButton::clicked, this, &TfrmWeb::btnForwardClick);
  connect(btnRefresh, &QToolButton::clicked, this, &TfrmWeb::btnRefreshClick);
  connect(btnStop, &QToolButton::clicked, this, &TfrmWeb::btnStopClick);
  connect(btnBrowse, &QToolButton::clicked, this, &TfrmWeb::btnBrowseClick);
  connect(edtWeb, &QLineEdit::returnPressed, this, &TfrmWeb::btnBrowseClick);
  UpdateButtons();
}

QTabWidget *TfrmWeb::PageControl() const {
  for (QWidget *w = Sheet() ? Sheet()->parentWidget() : nullptr; w; w = w->parentWidget())
    if (auto *pc = qobject_cast<QTabWidget *>(w)) return pc->indexOf(Sheet()) >= 0 ? pc : nullptr;
  return nullptr;
}

QString TfrmWeb::LocationName() const {
  if (FOnEngine) return FView->Title();
  const QString title = Title();
  return title.isEmpty() ? Url().toString() : title;
}

QUrl TfrmWeb::Url() const {
  if (FOnEngine) return FView->Url();
  return FIndex >= 0 ? FHistory[FIndex].Url : QUrl();
}

QString TfrmWeb::Title() const { return FOnEngine ? FView->Title() : wbText->documentTitle(); }

TWebEngineView *TfrmWeb::StartEngine() {
  if (!wbMain) {
    if (!LoadWebEngine()) return nullptr;
    TWebViewEvents events;
    events.HistoryChanged = [this] { UpdateButtons(); };
    events.TitleChanged = [this](const QString &title) {
      if (FOnEngine) wbMainTitleChange(title);
    };
    events.LoadFinished = [this](bool ok) {
      if (FOnEngine) Q_EMIT LoadFinished(ok);
    };
    events.UrlChanged = [this](const QUrl &url) { wbMainUrlChange(url); };
    events.NewWindow = [this] { return NewWindowTab(); };
    {
      // The engine reads its flags when it starts, with the first view; the
      // processes this one starts later must not inherit the flag.
      const QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
      if (GSoftwareOnly && !GEngineStarted && !flags.split(' ').contains("--disable-gpu"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags + " --disable-gpu");
      const auto restoreFlags = qScopeGuard([&flags] { qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags); });
      FView = GEngine->NewView(this, events);
    }
    GEngineStarted = true;
    wbMain = FView->Widget();
    wbMain->setObjectName(QStringLiteral("wbMain"));
    wbMain->hide();
    static_cast<QVBoxLayout *>(layout())->addWidget(wbMain, 1);
  }
  ShowEngine();
  return FView;
}

bool TfrmWeb::IsLoading() const { return FOnEngine && FView->IsLoading(); }

void TfrmWeb::RunJavaScript(const QString &script, const std::function<void(const QVariant &)> &done) {
  if (FView) FView->RunJavaScript(script, done);
}

void TfrmWeb::ShowEngine() {
  FOnEngine = true;
  wbText->hide();
  wbMain->show();
  wbMain->raise();
  UpdateButtons();
  // Back at the engine's page from the light view: the engine's address, once it has one.
  if (!FView->Url().isEmpty()) wbMainUrlChange(FView->Url());
}

void TfrmWeb::DropEngine() {
  if (!wbMain) return;
  FOnEngine = false;
  delete wbMain;
  wbMain = nullptr;
  FView = nullptr;
  FOwnPages.clear();
  FOwnPagePending.clear();
}

void TfrmWeb::UpdateButtons() {
  if (FOnEngine) {
    // Before the engine's first page come the light view's pages, if any.
    btnBack->setEnabled(FView->CanGoBack() || FIndex >= 0);
    btnForward->setEnabled(FView->CanGoForward());
  } else {
    btnBack->setEnabled(FIndex > 0);
    btnForward->setEnabled(FIndex + 1 < FHistory.size() || wbMain);
  }
}

void TfrmWeb::ShowAddress(const QString &address) {
  if (edtWeb->hasFocus() && edtWeb->isModified()) return;
  edtWeb->setText(address);
}

void TfrmWeb::wbMainUrlChange(const QUrl &url) {
  if (!FOnEngine) return;
  // Our page for an address the engine cannot open stands for that address, as typed.
  if (!FOwnPagePending.isEmpty() && url.scheme() == QLatin1String("data")) {
    FOwnPages.insert(url, FOwnPagePending);
    FOwnPagePending.clear();
  }
  const auto own = FOwnPages.constFind(url);
  ShowAddress(own != FOwnPages.cend() ? *own : url.toString());
}

void TfrmWeb::OpenUrl(const QUrl &url) {
  if (!FOnEngine && IsLightPage(url)) {
    PushLight({url, QString(), QString()});
    return;
  }
  // The engine's pages come after the page shown: a view the user went back from
  // holds pages that now lie ahead of nothing, and goes.
  if (!FOnEngine) DropEngine();
  if (TWebEngineView *view = StartEngine())
    view->Load(url);
  else
    PushLight({QUrl(), NoEnginePage(url.toString()), url.toString()});
}

void TfrmWeb::PushLight(const TLightPage &page) {
  // A new page ends whatever lay ahead, the engine's pages included.
  FHistory.erase(FHistory.begin() + (FIndex + 1), FHistory.end());
  FHistory << page;
  DropEngine();
  ShowLight(int(FHistory.size()) - 1);
}

void TfrmWeb::ShowLight(int index) {
  FIndex = index;
  FOnEngine = false;
  const TLightPage &page = FHistory[index];
  const QString file = StartPageFile(page.Url);
  wbText->setHtml(!file.isEmpty() ? ResourceText(file) : page.Html);
  ShowAddress(page.Url.isEmpty() ? page.Address : page.Url.toString());
  if (wbMain) wbMain->hide();
  wbText->show();
  wbText->raise();
  UpdateButtons();
  wbMainTitleChange(Title());
  Q_EMIT LoadFinished(true);
}

void TfrmWeb::wbTextAnchorClicked(const QUrl &link) {
  const QUrl base = Url();
  OpenUrl(base.isEmpty() ? link : base.resolved(link));
}

void TfrmWeb::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  // Showing again (the user coming back to the tab) must not reload the start page.
  if (FShown) return;
  FShown = true;
  if (FAutoOpen) btnBrowseClick();
}

void TfrmWeb::btnBrowseClick() {
  // As typed: an address without a scheme stays one, and what the engine would drop
  // in silence gets a page saying so.
  const QString typed = edtWeb->text();
  const QUrl url(typed);
  // Typing is over: from now on the box follows the page again.
  edtWeb->setModified(false);
  FOwnPagePending.clear();
  if (FOnEngine) {
    wbMain->raise();
    if (typed.isEmpty() || EngineOpens(url)) {
      FView->Load(url);
    } else {
      FOwnPagePending = typed;
      FView->SetHtml(CannotOpenPage(typed));
    }
    return;
  }
  wbText->raise();
  if (typed.isEmpty()) return;
  if (EngineOpens(url))
    OpenUrl(url);
  else
    PushLight({QUrl(), CannotOpenPage(typed), typed});
}

void TfrmWeb::btnBackClick() {
  edtWeb->setModified(false);
  if (!FOnEngine) {
    if (FIndex > 0) ShowLight(FIndex - 1);
  } else if (FView->CanGoBack()) {
    FView->Back();
  } else if (FIndex >= 0) {
    ShowLight(FIndex);
  }
}

void TfrmWeb::btnForwardClick() {
  edtWeb->setModified(false);
  if (FOnEngine) {
    FView->Forward();
  } else if (FIndex + 1 < FHistory.size()) {
    ShowLight(FIndex + 1);
  } else if (wbMain) {
    ShowEngine();
    wbMainTitleChange(FView->Title());
    Q_EMIT LoadFinished(true);
  }
}

void TfrmWeb::btnRefreshClick() {
  edtWeb->setModified(false);
  if (FOnEngine) {
    // The address stays the same: the box takes it back from what was typed.
    wbMainUrlChange(FView->Url());
    FView->Reload();
  } else if (FIndex >= 0) {
    ShowLight(FIndex);
  }
}

void TfrmWeb::btnStopClick() {
  if (FOnEngine) FView->Stop();
}

void TfrmWeb::wbMainTitleChange(const QString &title) {
  // A start page keeps "A new TAB" until the user has looked at it.
  if (FAutoOpen) return;
  QTabWidget *pc = PageControl();
  if (!pc) return;
  const int index = pc->indexOf(Sheet());
  const auto [caption, hint] = TabNames(title, Url());
  pc->setTabToolTip(index, hint);
  pc->setTabText(index, caption);
}

void TfrmWeb::PageChanging() {
  FAutoOpen = false;
  QTabWidget *pc = PageControl();
  if (!pc) return;
  const int index = pc->indexOf(Sheet());
  const auto [caption, hint] = TabNames(LocationName(), Url());
  pc->setTabToolTip(index, hint);
  pc->setTabText(index, caption);
}

TWebEngineView *TfrmWeb::NewWindowTab() {
  QTabWidget *pc = PageControl();
  if (!pc) return nullptr;
  return OpenChildBrowser(NewWebSheet(pc, pc->indexOf(Sheet()) + 1));
}

TWebEngineView *TfrmWeb::OpenChildBrowser(QWidget *sheet) {
  // Owned by this page: it goes when this page goes, and leaves its tab empty.
  TfrmWeb *child = ShowWebPage(this, sheet, false, QString());
  // The engine loads the new window's content into the page handed back.
  return child ? child->StartEngine() : nullptr;
}

QWidget *NewWebSheet(QTabWidget *pc, int index) {
  auto *sheet = new TWebSheet;
  pc->setCurrentIndex(pc->insertTab(index, sheet, TImageList::Icon(imgWebTab), WEB_TAB_CAPTION));
  return sheet;
}

TfrmWeb *WebFormOf(QWidget *sheet) {
  return sheet ? sheet->findChild<TfrmWeb *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

TfrmWeb *ShowWebPage(QObject *owner, QWidget *sheet, bool autoOpen, const QString &url) {
  TfrmWeb *frm = nullptr;
  try {
    frm = new TfrmWeb(sheet);
    auto *ownerWidget = qobject_cast<QWidget *>(owner);
    // An owner holding the sheet takes the page with it anyway.
    if (owner && !(ownerWidget && ownerWidget->isAncestorOf(sheet)))
      QObject::connect(owner, &QObject::destroyed, frm, [frm] { delete frm; });
    frm->FAutoOpen = autoOpen;
    frm->setWindowTitle(WEB_TAB_CAPTION);
    if (!sheet->layout()) (new QVBoxLayout(sheet))->setContentsMargins(0, 0, 0, 0);
    sheet->layout()->addWidget(frm);
    frm->edtWeb->setText(url);
    frm->show();
    return frm;
  } catch (...) {
    delete frm;
    return nullptr;
  }
}

void PrepareWebSurface(QWidget *window) {
  // The engine's view draws into a texture: a window with such a child is composed
  // through OpenGL, and a window made for plain painting is made anew when the first
  // one arrives. A hidden OpenGL child from the start makes it right at once; it
  // costs what the view would cost anyway (tens of ms and about 25 MB with software
  // OpenGL), so only windows that show the engine's pages at start get it. The
  // engine's module, loaded now, brings the context the window's must share.
  if (!LoadWebEngine()) return;
  const QOpenGLContext *shared = QOpenGLContext::globalShareContext();
  if (!shared || !shared->isValid()) return;
  if (window->findChild<QOpenGLWidget *>(QStringLiteral("glWebSurface"))) return;
  auto *surface = new QOpenGLWidget(window);
  surface->setObjectName(QStringLiteral("glWebSurface"));
  surface->hide();
}

void AfterFirstExpose(QWidget *window, std::function<void()> job) {
  QWindow *handle = window->windowHandle();
  if (!handle || handle->isExposed()) {
    QTimer::singleShot(0, window, std::move(job));
    return;
  }
  handle->installEventFilter(new TExposeWatch(window, handle, std::move(job)));
}
