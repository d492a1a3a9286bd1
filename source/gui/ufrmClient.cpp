#include "ufrmClient.h"

#include "uConnRoute.h"
#include "uEncrypt.h"
#include "uFormTools.h"
#include "uMsgTools.h"
#include "uQJson.h"
#include "uRdpControl.h"
#include "uRdpRules.h"
#include "uSvrStore.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace {

const QString S_CONNECTED = QStringLiteral("connected");

QScreen *ScreenOf(QWidget *owner) {
  QScreen *screen = owner ? owner->screen() : nullptr;
  return screen ? screen : QGuiApplication::primaryScreen();
}

QTabWidget *PageControlOf(QWidget *sheet) {
  for (QWidget *p = sheet ? sheet->parentWidget() : nullptr; p; p = p->parentWidget())
    if (auto *pc = qobject_cast<QTabWidget *>(p)) return pc;
  return nullptr;
}

const char *const P_SESSION_MENUS = "deskfleetSessionMenus";

// A right click on a session's tab opens that session's menu; set up once per
// page control.
void OfferSessionMenus(QTabWidget *pc) {
  if (!pc || pc->property(P_SESSION_MENUS).toBool()) return;
  pc->setProperty(P_SESSION_MENUS, true);
  QTabBar *bar = pc->tabBar();
  bar->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(bar, &QWidget::customContextMenuRequested, pc, [pc, bar](const QPoint &at) {
    if (TfrmClient *frm = ClientFormOf(pc->widget(bar->tabAt(at)))) frm->mnuSession->popup(bar->mapToGlobal(at));
  });
}

} // namespace

TfrmLogin::TfrmLogin(QWidget *parent, const QString &server, bool refused) : QDialog(parent) {
  setObjectName(QStringLiteral("frmLogin"));
  setWindowTitle(tr("登录 - ") + server);
  auto *layout = new QVBoxLayout(this);
  lblNote = new QLabel(refused ? tr("服务器拒绝了登录, 请重新输入用户名和密码。")
                               : tr("请输入登录此服务器的用户名和密码。"),
                       this);
  lblNote->setObjectName(QStringLiteral("lblNote"));
  layout->addWidget(lblNote);
  auto *form = new QFormLayout;
  edtUser = new QLineEdit(this);
  edtUser->setObjectName(QStringLiteral("edtUser"));
  edtDomain = new QLineEdit(this);
  edtDomain->setObjectName(QStringLiteral("edtDomain"));
  edtPwd = new QLineEdit(this);
  edtPwd->setObjectName(QStringLiteral("edtPwd"));
  edtPwd->setEchoMode(QLineEdit::Password);
  form->addRow(tr("用 户 名"), edtUser);
  form->addRow(tr("域"), edtDomain);
  form->addRow(tr("密     码"), edtPwd);
  layout->addLayout(form);
  chkSave = new QCheckBox(tr("保存到此服务器"), this);
  chkSave->setObjectName(QStringLiteral("chkSave"));
  layout->addWidget(chkSave);
  auto *buttons = new QDialogButtonBox(this);
  btnOK = buttons->addButton(tr("确定"), QDialogButtonBox::AcceptRole);
  btnOK->setObjectName(QStringLiteral("btnOK"));
  btnOK->setDefault(true);
  btnCancel = buttons->addButton(tr("取消"), QDialogButtonBox::RejectRole);
  btnCancel->setObjectName(QStringLiteral("btnCancel"));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  FitCaption(this);
}

TfrmClient::TfrmClient(QWidget *AOwner, TSvrStore *AStore, TQJson *pvJson, const TQJson *pvParam, QWidget *pvControl)
    : QWidget(nullptr), LOwner(AOwner), LStore(AStore), FQJson(pvJson) {
  setObjectName(QStringLiteral("frmClient"));
  setWindowTitle(CLIENT_CAPTION);
  // Floating sessions never keep the program alive once the main window has closed.
  setAttribute(Qt::WA_QuitOnClose, false);
  resize(CLIENT_WIDTH, CLIENT_HEIGHT);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  rdpClient = new TRdpControl(this);
  rdpClient->setObjectName(QStringLiteral("rdpClient"));
  layout->addWidget(rdpClient);
  connect(rdpClient, &TRdpControl::OnConnected, this, &TfrmClient::rdpClientConnected);
  connect(rdpClient, &TRdpControl::OnDisconnected, this, &TfrmClient::rdpClientDisconnected);
  connect(rdpClient, &TRdpControl::OnEnterFullScreenMode, this, &TfrmClient::rdpClientEnterFullScreenMode);
  connect(rdpClient, &TRdpControl::OnLeaveFullScreenMode, this, &TfrmClient::rdpClientLeaveFullScreenMode);
  connect(rdpClient, &TRdpControl::OnFatalError, this, &TfrmClient::rdpClientFatalError);
  connect(rdpClient, &TRdpControl::OnWarning, this, &TfrmClient::rdpClientWarning);
  connect(rdpClient, &TRdpControl::OnLogonError, this, &TfrmClient::rdpClientLogonError);
  connect(rdpClient, &TRdpControl::OnUserNameAcquired, this, &TfrmClient::rdpClientUserNameAcquired);
  connect(rdpClient, &TRdpControl::OnPromptChanged, this, &TfrmClient::rdpClientPromptChanged);
  rdpClient->SetCredentialsHook([this](TRdpCredentials &c, bool refused) { return AskLogin(c, refused); });

  mnuSession = new QMenu(this);
  mnuSession->setObjectName(QStringLiteral("mnuSession"));
  actAutoResize = mnuSession->addAction(tr("远程桌面随窗口调整大小"));
  actAutoResize->setObjectName(QStringLiteral("actAutoResize"));
  actAutoResize->setCheckable(true);
  connect(actAutoResize, &QAction::toggled, rdpClient, &TRdpControl::SetAutoResize);
  actReconnect = mnuSession->addAction(tr("重新连接"));
  actReconnect->setObjectName(QStringLiteral("actReconnect"));
  connect(actReconnect, &QAction::triggered, rdpClient, &TRdpControl::Reconnect);
  connect(rdpClient, &TRdpControl::OnSessionMenu, this,
          [this] { mnuSession->popup(rdpClient->mapToGlobal(QPoint(0, 0))); });

  tmrTimeOut = new QTimer(this);
  tmrTimeOut->setObjectName(QStringLiteral("tmrTimeOut"));
  tmrTimeOut->setInterval(CLIENT_TIMEOUT_MS);
  connect(tmrTimeOut, &QTimer::timeout, this, &TfrmClient::tmrTimeOutTimer);
  tmrTimeOut->start();
  tmrActive = new QTimer(this);
  tmrActive->setObjectName(QStringLiteral("tmrActive"));
  tmrActive->setInterval(CLIENT_ACTIVE_MS);
  connect(tmrActive, &QTimer::timeout, this, &TfrmClient::tmrActiveTimer);
  tmrActive->start();

  LDisconnected = false;
  if (FQJson) FKey = TextOf(*FQJson, QStringLiteral("key"));
  try {
    const TQJson &item = *FQJson;
    rdpClient->SetConnectingText(tr("正在连接....."));
    rdpClient->SetServer(TextOf(item, QStringLiteral("server")).trimmed());
    rdpClient->SetRDPPort(IntOf(item, QStringLiteral("port"), 0));
    FTitle = TextOf(item, QStringLiteral("title")).trimmed();
    FAddress = TextOf(item, QStringLiteral("server")).trimmed();
    const int port = IntOf(item, QStringLiteral("port"), 0);
    if (port > 0 && port != 3389) FAddress += QLatin1Char(':') + QString::number(port);
    rdpClient->SetCaption(EndCaption());
    const QString domain = TextOf(item, QStringLiteral("domain")).trimmed();
    const QString user = TextOf(item, QStringLiteral("user")).trimmed();
    const TLogin login = domain.isEmpty() ? SplitLogin(user) : TLogin{user, domain};
    rdpClient->SetDomain(login.Domain);
    rdpClient->SetUserName(login.User);
    rdpClient->SetClearTextPassword(DecryptPwd(TextOf(item, QStringLiteral("password"))).trimmed());
    rdpClient->SetRoute(RdpRouteOf(ResolveRoute(item)));
    if (pvParam) {
      rdpClient->SetRedirectDrives(BoolOf(*pvParam, QStringLiteral("diskdevices"), false));
      rdpClient->SetRedirectPrinters(BoolOf(*pvParam, QStringLiteral("printers"), false));
      rdpClient->SetRedirectPorts(BoolOf(*pvParam, QStringLiteral("serialports"), false));
      rdpClient->SetRedirectSmartCards(BoolOf(*pvParam, QStringLiteral("smardcards"), false));
      rdpClient->SetConnectToAdministerServer(BoolOf(*pvParam, QStringLiteral("useadmin"), false));
      rdpClient->SetConnectToServerConsole(BoolOf(*pvParam, QStringLiteral("serverconsol"), false));
    }

    FWidth_Old = frameGeometry().width();
    FHeight_Old = frameGeometry().height();

    QScreen *screen = ScreenOf(AOwner);
    const TClientLayout l = ChooseClientLayout(item, pvParam, screen->geometry().size());
    if (l.SetClientSize) resize(l.ClientSize);
    // A server without a size of its own opens at the size of its control, and
    // then follows it.
    const bool follow = !pvParam || BoolOf(*pvParam, QStringLiteral("autoresize"), true);
    const bool ownSize = IntOf(item, QStringLiteral("width"), 0) != 0 && IntOf(item, QStringLiteral("height"), 0) != 0;
    // A server with a size of its own keeps it; the others follow the window.
    actAutoResize->setChecked(follow && !ownSize);
    rdpClient->SetColorDepth(SessionColorDepth(IntOf(item, QStringLiteral("colordeepth"), 0)));
    // The setting turns the clipboard on for every server; a server may turn it off for itself.
    rdpClient->SetClipboard((!pvParam || BoolOf(*pvParam, QStringLiteral("clipboard"), true)) &&
                            BoolOf(item, QStringLiteral("clipboard"), true));
    rdpClient->SetAudioRedirectionMode(pvParam ? IntOf(*pvParam, QStringLiteral("audio"), 0) : 0);
    rdpClient->SetReconnectTries(pvParam ? IntOf(*pvParam, QStringLiteral("reconnecttries"), CLIENT_RECONNECT_TRIES)
                                         : CLIENT_RECONNECT_TRIES);
    if (l.SetDesktopSize && !(follow && !ownSize)) {
      rdpClient->SetDesktopWidth(l.DesktopSize.width());
      rdpClient->SetDesktopHeight(l.DesktopSize.height());
    }
    if (l.SetFullScreenTitle) rdpClient->SetFullScreenTitle(l.FullScreenTitle);
    FMaximized = l.Maximized;
    if (l.FullScreen) rdpClient->SetFullScreen(true);

    rdpClient->SetKeyboardHookMode(1);
    rdpClient->setCursor(Qt::WaitCursor);

    // Without a desktop size the connection takes the control's size at Connect,
    // before the window has been placed: give the control the size it will get.
    QSize target = size();
    if (pvControl)
      target = (pvControl->parentWidget() ? pvControl->parentWidget() : pvControl)->size();
    else if (FMaximized)
      target = screen->availableGeometry().size();
    rdpClient->resize(target);
    rdpClient->Connect();
  } catch (const std::exception &e) {
    // The window still opens; the time-out closes it.
    TMsgTools::ShowError(QString::fromUtf8(e.what()), CLIENT_ERROR_TITLE);
  }
}

TfrmClient::~TfrmClient() = default;

TQJson *TfrmClient::Item() const {
  if (!LStore || FKey.isEmpty()) return FQJson;
  // The server may have been deleted, or the whole document reloaded, while the
  // session ran: only the item the document holds now is safe to touch.
  const QList<TQJson *> items = LStore->ItemsByKey(FKey);
  return items.isEmpty() ? nullptr : items.first();
}

QWidget *TfrmClient::Sheet() const { return isWindow() ? nullptr : parentWidget(); }

void TfrmClient::SetConnected(bool on) {
  if (TQJson *item = Item()) item->ForcePath(S_CONNECTED)->SetAsBoolean(on);
}

void TfrmClient::CloseForm() {
  tmrTimeOut->stop();
  tmrActive->stop();
  while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
  close();
}

void TfrmClient::closeEvent(QCloseEvent *event) {
  FormClose();
  event->accept();
}

void TfrmClient::FormClose() {
  tmrTimeOut->stop();
  tmrActive->stop();
  // A hidden window may be closed again; the session ended the first time.
  if (FClosed) return;
  FClosed = true;
  try {
    if (!LDisconnected && rdpClient && rdpClient->Connected() > 0) {
      LDisconnected = true;
      rdpClient->Disconnect();
    }
    SetConnected(false);
    Q_EMIT Closed(this);
  } catch (const std::exception &) {}
}

void TfrmClient::rdpClientConnected() {
  // A connection that completes after the window closed must not mark the server
  // as connected again.
  if (FClosed) return;
  rdpClient->unsetCursor();
  SetConnected(true);
}

void TfrmClient::rdpClientDisconnected(int discReason, quint32 errorInfo) {
  if (LDisconnected) return;
  LDisconnected = true;
  tmrTimeOut->stop();
  QString text = SessionEndText(discReason, errorInfo);
  const QString why = text.isEmpty()
                          ? QString()
                          : EndReasonLine(discReason, rdpClient->LastError(), rdpClient->SocketError(), errorInfo);
  if (!why.isEmpty()) text += QLatin1Char('\n') + why;
  if (!text.isEmpty() && !rdpClient->RouteError().isEmpty()) text += QLatin1Char('\n') + rdpClient->RouteError();
  // A window in a tab that is not the current one is still shown as far as it is
  // concerned; only a window that has closed is hidden.
  if (isHidden()) return;
  const QPointer<TfrmClient> self(this);
  if (!text.isEmpty()) {
    if (FBatch)
      FBatch->Ended(this, EndCaption(), text);
    else
      TMsgTools::ShowError(text, EndCaption());
  }
  if (self) CloseForm();
}

TSessionBatch *TSessionBatch::Gather(QObject *owner, const QList<QWidget *> &windows) {
  auto *batch = new TSessionBatch(owner);
  for (QWidget *w : windows) {
    auto *frm = qobject_cast<TfrmClient *>(w);
    if (!frm || frm->FClosed) continue;
    frm->FBatch = batch;
    batch->FWaiting.insert(frm);
    batch->FOrder << frm;
    connect(frm->rdpClient, &TRdpControl::OnConnected, batch, [batch, frm] { batch->Settled(frm); });
    connect(frm, &TfrmClient::Closed, batch, [batch, frm] { batch->Settled(frm); });
    connect(frm, &QObject::destroyed, batch, [batch, frm] { batch->Settled(frm); });
  }
  // Reported once the command that opened them has returned.
  QMetaObject::invokeMethod(batch, &TSessionBatch::ShowWhenDone, Qt::QueuedConnection);
  return batch;
}

void TSessionBatch::Ended(QObject *frm, const QString &caption, const QString &text) {
  FFailures.insert(frm, caption + QStringLiteral(": ") + QString(text).replace(QLatin1Char('\n'), QLatin1Char(' ')));
}

QStringList TSessionBatch::Failures() const {
  QStringList lines;
  for (QObject *frm : FOrder)
    if (FFailures.contains(frm)) lines << FFailures.value(frm);
  return lines;
}

void TSessionBatch::Settled(QObject *frm) {
  if (FWaiting.remove(frm)) {
    if (auto *c = qobject_cast<TfrmClient *>(frm)) c->FBatch = nullptr;
    ShowWhenDone();
  }
}

void TSessionBatch::ShowWhenDone() {
  if (!FWaiting.isEmpty()) return;
  // Taken out first: the box runs an event loop in which nothing may report twice.
  const QStringList failures = Failures();
  FFailures.clear();
  FWaiting.insert(this);
  deleteLater();
  if (!failures.isEmpty()) TMsgTools::ShowError(failures.join(QLatin1Char('\n')), CLIENT_ERROR_TITLE);
}

QString TfrmClient::EndCaption() const {
  if (FTitle.isEmpty() || FTitle == FAddress) return FAddress;
  return FTitle + QStringLiteral(" (") + FAddress + QLatin1Char(')');
}

bool TfrmClient::AskLogin(TRdpCredentials &credentials, bool refused) {
  TfrmLogin dlg(this, EndCaption(), refused);
  dlg.edtUser->setText(credentials.UserName);
  dlg.edtDomain->setText(credentials.Domain);
  (credentials.UserName.isEmpty() ? dlg.edtUser : dlg.edtPwd)->setFocus();
  const QPointer<TfrmClient> self(this);
  const bool given = dlg.exec() == QDialog::Accepted;
  if (!self || !given) return false;
  credentials.UserName = dlg.edtUser->text().trimmed();
  credentials.Domain = dlg.edtDomain->text().trimmed();
  credentials.Password = dlg.edtPwd->text();
  if (dlg.chkSave->isChecked()) {
    if (TQJson *item = Item()) {
      item->ForcePath(QStringLiteral("user"))->SetAsString(credentials.UserName);
      item->ForcePath(QStringLiteral("domain"))->SetAsString(credentials.Domain);
      item->ForcePath(QStringLiteral("password"))->SetAsString(EncryptPwd(credentials.Password));
      Q_EMIT ItemChanged(this);
    }
  }
  return true;
}

void TfrmClient::rdpClientEnterFullScreenMode() {
  FFullSCreen = true;
  if (isWindow()) FBeforeFullScreen = geometry();
}

void TfrmClient::rdpClientLeaveFullScreenMode() {
  // A window in a tab keeps filling its page; a floating one goes back to the
  // size and place it had.
  if (isWindow() && FBeforeFullScreen.isValid()) setGeometry(FBeforeFullScreen);
  FFullSCreen = false;
}

void TfrmClient::rdpClientFatalError(int) {
  const QPointer<TfrmClient> self(this);
  TMsgTools::ShowError(tr("未知错误 请检查设置"), CLIENT_ERROR_TITLE);
  if (self) CloseForm();
}

void TfrmClient::rdpClientWarning(int, const QString &text) {
  // The control says what is missing on this machine; the user needs that too.
  QString msg = tr("失败,请检查设置");
  if (!text.isEmpty()) msg += QLatin1Char('\n') + text;
  TMsgTools::ShowError(msg, CLIENT_ERROR_TITLE);
}

void TfrmClient::rdpClientLogonError(int) {}

void TfrmClient::rdpClientUserNameAcquired(const QString &) {
  TMsgTools::ShowError(tr("失败,请检查设置"), CLIENT_ERROR_TITLE);
}

void TfrmClient::tmrTimeOutTimer() {
  tmrTimeOut->stop();
  if (LDisconnected || rdpClient->Connected() == 1) return;
  LDisconnected = true;
  // The tab goes before the connection's own time-outs run out: say why here.
  const QString text = tr("无响应 (10 秒内没有完成连接)");
  const QPointer<TfrmClient> self(this);
  if (!isHidden()) {
    if (FBatch)
      FBatch->Ended(this, EndCaption(), text);
    else
      TMsgTools::ShowError(text, EndCaption());
  }
  if (self) CloseForm();
}

void TfrmClient::rdpClientPromptChanged(bool open) {
  if (open) {
    FTimeOutPaused = tmrTimeOut->isActive();
    tmrTimeOut->stop();
    return;
  }
  if (!FTimeOutPaused) return;
  FTimeOutPaused = false;
  // Answered, however late: the connection goes on and gets its whole time again.
  if (!LDisconnected && !FClosed && rdpClient->Connected() != 1) tmrTimeOut->start();
}

void TfrmClient::tmrActiveTimer() {
  QWidget *sheet = Sheet();
  if (!sheet || FFullSCreen) return;
  const QTabWidget *pc = PageControlOf(sheet);
  if (pc && pc->currentWidget() == sheet) rdpClient->setFocus(Qt::OtherFocusReason);
}

TfrmClient *ShowClientForm(QWidget *owner, TSvrStore *store, QWidget *page, TQJson *item, const TQJson *param) {
  TfrmClient *frm = nullptr;
  try {
    frm = new TfrmClient(owner, store, item, param, page);
    // Floating windows side by side, in the taskbar and in the window list, tell
    // apart by the server's title, not its address alone.
    frm->setWindowTitle(frm->EndCaption() + QStringLiteral(" - ") + CLIENT_CAPTION);
    if (page) {
      frm->setParent(page);
      if (!page->layout()) (new QVBoxLayout(page))->setContentsMargins(0, 0, 0, 0);
      page->layout()->addWidget(frm);
      OfferSessionMenus(PageControlOf(page));
    } else {
      // A top-level window without a parent is a window of its own for the window
      // manager, with its own taskbar entry; it goes with its owner all the same.
      frm->setAttribute(Qt::WA_DeleteOnClose);
      if (owner) QObject::connect(owner, &QObject::destroyed, frm, [frm] { delete frm; });
      const QRect area = ScreenOf(owner)->availableGeometry();
      frm->move(area.center() - QPoint(frm->width() / 2, frm->height() / 2));
      if (frm->WantsMaximized()) frm->setWindowState(frm->windowState() | Qt::WindowMaximized);
    }
    frm->show();
  } catch (const std::exception &) {
    delete frm;
    frm = nullptr;
  }
  return frm;
}

TfrmClient *ClientFormOf(QWidget *sheet) {
  return sheet ? sheet->findChild<TfrmClient *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}
