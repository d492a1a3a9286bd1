#include "uRdpControl.h"

#include "uCertStore.h"
#include "uFormTools.h"
#include "uRdpRules.h"

#include <QCoreApplication>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QCursor>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QTransform>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWindow>

#include <freerdp/input.h>
#include <freerdp/locale/keyboard.h>
#include <winpr/input.h>

#include <mutex>

namespace {

std::mutex GHookLock;
TCertHook GDefaultHook;

// Virtual key codes of the keys that are not letters or digits, for platforms
// that give no keycode of the key's place. Extended keys carry KBDEXT, as the
// keycode tables do, to find their scancode.
struct TKeyVk {
  int Key;
  quint32 Vk;
};
constexpr TKeyVk KEY_VKS[] = {
    {Qt::Key_Escape, VK_ESCAPE},
    {Qt::Key_Tab, VK_TAB},
    {Qt::Key_Backtab, VK_TAB},
    {Qt::Key_Backspace, VK_BACK},
    {Qt::Key_Return, VK_RETURN},
    {Qt::Key_Enter, VK_RETURN},
    {Qt::Key_Insert, VK_INSERT | KBDEXT},
    {Qt::Key_Delete, VK_DELETE | KBDEXT},
    {Qt::Key_Pause, VK_PAUSE},
    {Qt::Key_Print, VK_SNAPSHOT | KBDEXT},
    {Qt::Key_SysReq, VK_SNAPSHOT | KBDEXT},
    {Qt::Key_Home, VK_HOME | KBDEXT},
    {Qt::Key_End, VK_END | KBDEXT},
    {Qt::Key_Left, VK_LEFT | KBDEXT},
    {Qt::Key_Up, VK_UP | KBDEXT},
    {Qt::Key_Right, VK_RIGHT | KBDEXT},
    {Qt::Key_Down, VK_DOWN | KBDEXT},
    {Qt::Key_PageUp, VK_PRIOR | KBDEXT},
    {Qt::Key_PageDown, VK_NEXT | KBDEXT},
    {Qt::Key_Shift, VK_LSHIFT},
    {Qt::Key_Control, VK_LCONTROL},
    {Qt::Key_Meta, VK_LWIN | KBDEXT},
    {Qt::Key_Super_L, VK_LWIN | KBDEXT},
    {Qt::Key_Super_R, VK_RWIN | KBDEXT},
    {Qt::Key_Alt, VK_LMENU},
    {Qt::Key_AltGr, VK_RMENU | KBDEXT},
    {Qt::Key_CapsLock, VK_CAPITAL},
    {Qt::Key_NumLock, VK_NUMLOCK},
    {Qt::Key_ScrollLock, VK_SCROLL},
    {Qt::Key_Menu, VK_APPS | KBDEXT},
    {Qt::Key_Space, VK_SPACE},
    {Qt::Key_Semicolon, VK_OEM_1},
    {Qt::Key_Colon, VK_OEM_1},
    {Qt::Key_Equal, VK_OEM_PLUS},
    {Qt::Key_Plus, VK_OEM_PLUS},
    {Qt::Key_Comma, VK_OEM_COMMA},
    {Qt::Key_Less, VK_OEM_COMMA},
    {Qt::Key_Minus, VK_OEM_MINUS},
    {Qt::Key_Underscore, VK_OEM_MINUS},
    {Qt::Key_Period, VK_OEM_PERIOD},
    {Qt::Key_Greater, VK_OEM_PERIOD},
    {Qt::Key_Slash, VK_OEM_2},
    {Qt::Key_Question, VK_OEM_2},
    {Qt::Key_QuoteLeft, VK_OEM_3},
    {Qt::Key_AsciiTilde, VK_OEM_3},
    {Qt::Key_BracketLeft, VK_OEM_4},
    {Qt::Key_BraceLeft, VK_OEM_4},
    {Qt::Key_Backslash, VK_OEM_5},
    {Qt::Key_Bar, VK_OEM_5},
    {Qt::Key_BracketRight, VK_OEM_6},
    {Qt::Key_BraceRight, VK_OEM_6},
    {Qt::Key_Apostrophe, VK_OEM_7},
    {Qt::Key_QuoteDbl, VK_OEM_7},
    {Qt::Key_Exclam, '1'},
    {Qt::Key_At, '2'},
    {Qt::Key_NumberSign, '3'},
    {Qt::Key_Dollar, '4'},
    {Qt::Key_Percent, '5'},
    {Qt::Key_AsciiCircum, '6'},
    {Qt::Key_Ampersand, '7'},
    {Qt::Key_Asterisk, '8'},
    {Qt::Key_ParenLeft, '9'},
    {Qt::Key_ParenRight, '0'},
};

constexpr TKeyVk KEYPAD_VKS[] = {
    {Qt::Key_Asterisk, VK_MULTIPLY},     {Qt::Key_Plus, VK_ADD},
    {Qt::Key_Minus, VK_SUBTRACT},        {Qt::Key_Period, VK_DECIMAL},
    {Qt::Key_Slash, VK_DIVIDE | KBDEXT},
};

quint32 VirtualKey(int key, Qt::KeyboardModifiers modifiers) {
  const bool keypad = modifiers & Qt::KeypadModifier;
  if (keypad) {
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return VK_NUMPAD0 + quint32(key - Qt::Key_0);
    for (const TKeyVk &k : KEYPAD_VKS)
      if (k.Key == key) return k.Vk;
  }
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return 'A' + quint32(key - Qt::Key_A);
  if (key >= Qt::Key_0 && key <= Qt::Key_9) return '0' + quint32(key - Qt::Key_0);
  if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return VK_F1 + quint32(key - Qt::Key_F1);
  for (const TKeyVk &k : KEY_VKS)
    if (k.Key == key) return k.Vk;
  return 0;
}

bool NativeCodesAreXkb() {
  const QString platform = QGuiApplication::platformName();
  return platform == QLatin1String("xcb") || platform.startsWith(QLatin1String("wayland"));
}

// The top-level window of a session in full screen; closing it leaves full screen.
class TFullScreenWindow : public QWidget {
public:
  explicit TFullScreenWindow(std::function<void()> onClose)
      : QWidget(nullptr, Qt::Window), FOnClose(std::move(onClose)) {
    setAttribute(Qt::WA_DeleteOnClose, false);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
  }

protected:
  void closeEvent(QCloseEvent *event) override {
    event->ignore();
    if (FOnClose) FOnClose();
  }

private:
  std::function<void()> FOnClose;
};

} // namespace

quint32 RdpScancode(int qtKey, Qt::KeyboardModifiers modifiers, quint32 xkbKeycode) {
  quint32 vk = 0;
  if (xkbKeycode != 0) vk = GetVirtualKeyCodeFromKeycode(xkbKeycode, KEYCODE_TYPE_EVDEV);
  if (vk == 0) vk = VirtualKey(qtKey, modifiers);
  if (vk == 0) return 0;
  quint32 scancode = GetVirtualScanCodeFromVirtualKeyCode(vk, 4);
  // The keypad's Enter is the extended twin of the main Enter.
  if (xkbKeycode == 0 && qtKey == Qt::Key_Enter && (modifiers & Qt::KeypadModifier)) scancode |= KBDEXT;
  return scancode;
}

quint32 DetectKeyboardLayout() { return TRdpSession::DetectKeyboardLayout(); }

QList<quint16> RdpWheelFlags(int angleDelta, bool horizontal) {
  QList<quint16> steps;
  // Windows scrolls right for a positive horizontal value, Qt's positive is left.
  int left = horizontal ? -angleDelta : angleDelta;
  const quint16 base = horizontal ? PTR_FLAGS_HWHEEL : PTR_FLAGS_WHEEL;
  while (left != 0) {
    const int step = qBound(-255, left, 255);
    left -= step;
    // A 9-bit two's complement value: the sign is PTR_FLAGS_WHEEL_NEGATIVE.
    steps << quint16(base | (step < 0 ? (PTR_FLAGS_WHEEL_NEGATIVE | ((0x100 + step) & 0xFF)) : step));
  }
  return steps;
}

// The surface the remote screen is drawn on; it moves into a top-level window of
// its own while the session is full screen.
class TRdpView : public QWidget {
public:
  explicit TRdpView(TRdpControl *control) : QWidget(control), FControl(control), FXkb(NativeCodesAreXkb()) {
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_InputMethodEnabled, false);
  }

protected:
  bool event(QEvent *e) override {
    // Claiming the shortcut keeps it from the local windows' actions.
    if (e->type() == QEvent::ShortcutOverride && FControl->HooksKeys() && FControl->FSession) {
      e->accept();
      return true;
    }
    return QWidget::event(e);
  }

  // Tab belongs to the remote desktop, not to the local focus chain.
  bool focusNextPrevChild(bool) override { return false; }

  void paintEvent(QPaintEvent *e) override {
    QPainter p(this);
    TRdpSession *session = FControl->FSession;
    if (session && FControl->FFirstFrame) {
      const QRect desktop(QPoint(0, 0), session->DesktopSize());
      const QTransform toView = ScreenTransform();
      const QRect shown = toView.mapRect(desktop);
      bool painted;
      if (toView.isIdentity()) {
        painted = session->Paint(p, e->region());
      } else {
        // Scaled to fit: the parts of the desktop under the region, smoothly.
        p.save();
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.setTransform(toView);
        const QRect under = toView.inverted().mapRect(e->region().boundingRect()).adjusted(-2, -2, 2, 2) & desktop;
        painted = session->Paint(p, QRegion(under));
        p.restore();
      }
      if (!painted) {
        // The worker is drawing: keep what is shown and come back for this part.
        const QRegion again = e->region();
        QTimer::singleShot(20, this, [this, again] { update(again); });
        return;
      }
      for (const QRect &r : e->region() - QRegion(shown)) p.fillRect(r, Qt::black);
      return;
    }
    if (!FControl->FLastPicture.isNull()) {
      // A session coming back: its last picture, greyed, and how far it got.
      const QImage &last = FControl->FLastPicture;
      p.fillRect(rect(), Qt::black);
      QRect target(QPoint(0, 0), last.size());
      if (FControl->FAutoResize) {
        const QSize fit = last.size().scaled(size(), Qt::KeepAspectRatio);
        target = QRect(QPoint((width() - fit.width()) / 2, (height() - fit.height()) / 2), fit);
      }
      p.setRenderHint(QPainter::SmoothPixmapTransform);
      p.drawImage(target, last);
      p.fillRect(rect(), QColor(128, 128, 128, 96));
      const QString text = QCoreApplication::translate("TRdpControl", "正在重新连接… (%1/%2)")
                               .arg(FControl->FAttempt)
                               .arg(qMax(FControl->FAttempt, FControl->FReconnectTries));
      QFont f = font();
      f.setPointSizeF(f.pointSizeF() * 1.5);
      p.setFont(f);
      const QRect box = p.fontMetrics().boundingRect(text).adjusted(-16, -10, 16, 10);
      const QRect at(rect().center() - box.center() + box.topLeft(), box.size());
      p.fillRect(at, QColor(0, 0, 0, 160));
      p.setPen(Qt::white);
      p.drawText(at, Qt::AlignCenter, text);
      return;
    }
    p.fillRect(rect(), palette().color(QPalette::Window));
    if (FControl->FState == 2 && !FControl->FConnectingText.isEmpty()) {
      p.setPen(palette().color(QPalette::WindowText));
      p.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap, FControl->FConnectingText);
    }
  }

  void keyPressEvent(QKeyEvent *e) override {
    TRdpSession *session = FControl->FSession;
    if (!session) return;
    FControl->UserInput();
    const Qt::KeyboardModifiers mods = e->modifiers();
    const int key = e->key();
    if ((mods & Qt::ControlModifier) && (mods & Qt::AltModifier) &&
        (key == Qt::Key_Pause || key == Qt::Key_Cancel || key == Qt::Key_Return || key == Qt::Key_Enter)) {
      FControl->SetFullScreen(!FControl->InFullScreen());
      return;
    }
    if ((mods & Qt::ControlModifier) && (mods & Qt::AltModifier) && key == Qt::Key_Home) {
      Q_EMIT FControl->OnSessionMenu();
      return;
    }
    // Pause has no scancode of its own: the protocol sends it as a sequence.
    if (key == Qt::Key_Pause) {
      session->SendPause();
      return;
    }
    const quint32 sc = RdpScancode(key, mods, FXkb ? e->nativeScanCode() : 0);
    if (sc != 0) session->SendKey(sc, true);
  }

  void keyReleaseEvent(QKeyEvent *e) override {
    TRdpSession *session = FControl->FSession;
    if (!session || e->isAutoRepeat() || e->key() == Qt::Key_Pause) return;
    const quint32 sc = RdpScancode(e->key(), e->modifiers(), FXkb ? e->nativeScanCode() : 0);
    if (sc != 0) session->SendKey(sc, false);
  }

  void focusOutEvent(QFocusEvent *e) override {
    // Keys held while the focus leaves would stay down on the server.
    if (FControl->FSession) FControl->FSession->ReleaseKeys();
    QWidget::focusOutEvent(e);
  }

  void mouseMoveEvent(QMouseEvent *e) override { SendPointer(PTR_FLAGS_MOVE, e->position().toPoint()); }

  void mousePressEvent(QMouseEvent *e) override { SendButton(e, true); }
  void mouseReleaseEvent(QMouseEvent *e) override { SendButton(e, false); }
  void mouseDoubleClickEvent(QMouseEvent *e) override { SendButton(e, true); }

  void wheelEvent(QWheelEvent *e) override {
    FControl->UserInput();
    const QPoint pos = e->position().toPoint();
    const QPoint delta = e->angleDelta();
    for (quint16 flags : RdpWheelFlags(delta.y(), false)) SendPointer(flags, pos);
    for (quint16 flags : RdpWheelFlags(delta.x(), true)) SendPointer(flags, pos);
    e->accept();
  }

private:
  // The position on the remote desktop, or false when input cannot go there now.
  bool RemotePos(const QPoint &pos, int &x, int &y) const {
    TRdpSession *session = FControl->FSession;
    if (!session || FControl->FState != 1) return false;
    const QSize size = session->DesktopSize();
    const QPoint at = ScreenTransform().inverted().map(QPointF(pos)).toPoint();
    x = qBound(0, at.x(), size.width() - 1);
    y = qBound(0, at.y(), size.height() - 1);
    return true;
  }

public:
  // From the remote desktop to this widget: the identity, or, while the desktop
  // follows the window and differs from it in size, a scale that fits it in,
  // keeping its aspect ratio, centred.
  QTransform ScreenTransform() const {
    TRdpSession *session = FControl->FSession;
    if (!FControl->FAutoResize || !session) return QTransform();
    const QSize desktop = session->DesktopSize();
    if (desktop.isEmpty() || desktop == size()) return QTransform();
    const QSize fit = desktop.scaled(size(), Qt::KeepAspectRatio);
    const qreal factor = qreal(fit.width()) / desktop.width();
    QTransform t;
    t.translate((width() - fit.width()) / 2, (height() - fit.height()) / 2);
    t.scale(factor, factor);
    return t;
  }

private:
  void SendPointer(quint16 flags, const QPoint &pos) {
    int x, y;
    if (!RemotePos(pos, x, y)) return;
    FControl->FSession->SendMouse(flags, x, y);
    if (flags == PTR_FLAGS_MOVE) FLastMove = QPoint(x, y);
  }

  void SendButton(QMouseEvent *e, bool down) {
    int x, y;
    if (!RemotePos(e->position().toPoint(), x, y)) return;
    FControl->UserInput();
    // Some servers press a button where the pointer last moved, whatever the
    // position in the button event says.
    TRdpSession *session = FControl->FSession;
    if (FLastMove != QPoint(x, y)) {
      session->SendMouse(PTR_FLAGS_MOVE, x, y);
      FLastMove = QPoint(x, y);
    }
    switch (e->button()) {
    case Qt::LeftButton: session->SendMouse(PTR_FLAGS_BUTTON1 | (down ? PTR_FLAGS_DOWN : 0), x, y); break;
    case Qt::RightButton: session->SendMouse(PTR_FLAGS_BUTTON2 | (down ? PTR_FLAGS_DOWN : 0), x, y); break;
    case Qt::MiddleButton: session->SendMouse(PTR_FLAGS_BUTTON3 | (down ? PTR_FLAGS_DOWN : 0), x, y); break;
    case Qt::BackButton: session->SendExtendedMouse(PTR_XFLAGS_BUTTON1 | (down ? PTR_XFLAGS_DOWN : 0), x, y); break;
    case Qt::ForwardButton: session->SendExtendedMouse(PTR_XFLAGS_BUTTON2 | (down ? PTR_XFLAGS_DOWN : 0), x, y); break;
    default: break;
    }
  }

  TRdpControl *FControl;
  bool FXkb;
  QPoint FLastMove{-1, -1};
};

TRdpControl::TRdpControl(QWidget *parent) : QWidget(parent) {
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  FClock.start();
  FNotice = new QLabel(this);
  FNotice->setObjectName(QStringLiteral("lblNotice"));
  FNotice->setWordWrap(false);
  FNotice->setContentsMargins(6, 3, 6, 3);
  FNotice->setAutoFillBackground(true);
  FNotice->setBackgroundRole(QPalette::ToolTipBase);
  FNotice->setForegroundRole(QPalette::ToolTipText);
  FNotice->hide();
  layout->addWidget(FNotice);
  // A remote desktop larger than the control scrolls; the view is at least as
  // large as the visible area, so the connecting text sits in its middle.
  FScroll = new QScrollArea(this);
  FScroll->setFrameShape(QFrame::NoFrame);
  FScroll->setFocusPolicy(Qt::NoFocus);
  FScroll->setWidgetResizable(true);
  FView = new TRdpView(this);
  FScroll->setWidget(FView);
  layout->addWidget(FScroll);
  setFocusProxy(FView);
  // A resize is passed on once the user has stopped dragging the window's edge.
  FResizeTimer = new QTimer(this);
  FResizeTimer->setSingleShot(true);
  FResizeTimer->setInterval(RESIZE_SETTLE_MS);
  connect(FResizeTimer, &QTimer::timeout, this, &TRdpControl::ResizeSettled);
  FReconnectTimer = new QTimer(this);
  FReconnectTimer->setSingleShot(true);
  connect(FReconnectTimer, &QTimer::timeout, this, [this] {
    if (FReconnecting && !FStopAsked) StartSession();
  });
}

TRdpControl::~TRdpControl() {
  ReleaseSession();
  // The view goes while the control it calls back into is still whole; in full
  // screen it lives in the full-screen window.
  QWidget *holder = FFullWindow ? FFullWindow : static_cast<QWidget *>(FScroll);
  FFullWindow = nullptr;
  FScroll = nullptr;
  FView = nullptr;
  delete holder;
}

void TRdpControl::SetAutoResize(bool on) {
  if (FAutoResize == on) return;
  FAutoResize = on;
  if (!FView) return;
  const QSize desktop = FSession ? FSession->DesktopSize() : QSize();
  FView->setMinimumSize(FAutoResize || !FSession ? QSize(0, 0) : desktop);
  FView->update();
  if (FAutoResize) FResizeTimer->start();
}

void TRdpControl::resizeEvent(QResizeEvent *e) {
  QWidget::resizeEvent(e);
  if (FAutoResize && FState == 1) FResizeTimer->start();
}

void TRdpControl::ResizeSettled() {
  if (!FAutoResize || !FSession || FState != 1 || !FView) return;
  // Where the server cannot resize its desktop, the picture is scaled instead.
  if (!FServerResizes) {
    FView->update();
    return;
  }
  const QSize want = FFullWindow ? FFullWindow->size() : FScroll->viewport()->size();
  const QSize now = FSession->DesktopSize();
  if (want != now && FSession->RequestDesktopSize(want)) {
    FResizeAskedAt = FClock.elapsed();
    FSizeBeforeResize = now;
  }
}

void TRdpControl::SetConnectingText(const QString &text) {
  FConnectingText = text;
  if (FView) FView->update();
}

void TRdpControl::SetFullScreenTitle(const QString &title) {
  FFullScreenTitle = title;
  if (FFullWindow) FFullWindow->setWindowTitle(title);
}

void TRdpControl::SetFullScreen(bool on) {
  FFullScreen = on;
  if (on && FState == 1) EnterFullScreen();
  if (!on) LeaveFullScreen();
}

void TRdpControl::SetDefaultCertificateHook(TCertHook hook) {
  std::lock_guard<std::mutex> g(GHookLock);
  GDefaultHook = std::move(hook);
}

TCertAnswer TRdpControl::CertificateBox(const TCertQuestion &q, QWidget *parent, const QString &caption) {
  const QString where = q.Host + QLatin1Char(':') + QString::number(q.Port);
  QString text;
  if (q.Changed)
    text = tr("远程计算机 %1 的证书已更改!\n这可能是有人在冒充该计算机。\n\n原指纹 "
                          "(SHA-256):\n%2\n\n新指纹 (SHA-256):\n%3\n\n证书主题: %4\n颁发者: %5\n\n是否信任新证书?")
               .arg(where, q.StoredFingerprint, q.Fingerprint, q.Subject, q.Issuer);
  else
    text = tr(
               "无法验证远程计算机 %1 的身份。%2\n\n证书主题: %3\n颁发者: %4\n\n指纹 (SHA-256):\n%5\n\n是否信任此证书?")
               .arg(where, q.NameMismatch ? tr("\n证书上的名称与此计算机不符。") : QString(), q.Subject,
                    q.Issuer, q.Fingerprint);
  // The gateway's certificate is asked about as a server's, saying whose it is.
  if (q.Gateway) text = tr("这是 RD 网关 %1 的证书。\n\n").arg(where) + text;
  // A dialog of our own rather than a message box, whose width follows its text
  // only: the caption names the server and must not be cut short.
  QPointer<QDialog> box = new QDialog(parent);
  box->setObjectName(QStringLiteral("frmCertificate"));
  box->setWindowTitle(tr("证书 - ") + (caption.isEmpty() ? where : caption));
  auto *grid = new QGridLayout(box);
  auto *icon = new QLabel(box);
  const int iconSize = box->style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, box);
  icon->setPixmap(box->style()->standardIcon(QStyle::SP_MessageBoxWarning, nullptr, box).pixmap(iconSize, iconSize));
  icon->setAlignment(Qt::AlignTop);
  grid->addWidget(icon, 0, 0);
  auto *label = new QLabel(text, box);
  label->setObjectName(QStringLiteral("lblText"));
  // The fingerprint may be compared with one read out elsewhere.
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  grid->addWidget(label, 0, 1);
  auto *buttons = new QDialogButtonBox(box);
  QPushButton *once = buttons->addButton(tr("仅本次接受"), QDialogButtonBox::AcceptRole);
  once->setObjectName(QStringLiteral("btnOnce"));
  QPushButton *always = buttons->addButton(tr("总是接受"), QDialogButtonBox::AcceptRole);
  always->setObjectName(QStringLiteral("btnAlways"));
  QPushButton *refuse = buttons->addButton(tr("拒绝"), QDialogButtonBox::RejectRole);
  refuse->setObjectName(QStringLiteral("btnRefuse"));
  refuse->setDefault(true);
  grid->addWidget(buttons, 1, 0, 1, 2);
  TCertAnswer answer = TCertAnswer::Refuse;
  QObject::connect(buttons, &QDialogButtonBox::clicked, box, [&answer, box, once, always](QAbstractButton *b) {
    answer = b == once ? TCertAnswer::AcceptOnce : b == always ? TCertAnswer::AcceptAlways : TCertAnswer::Refuse;
    box->done(answer == TCertAnswer::Refuse ? QDialog::Rejected : QDialog::Accepted);
  });
  FitCaption(box);
  box->exec();
  // The parent may have gone while the box was open, and the box with it.
  if (!box) return TCertAnswer::Refuse;
  delete box;
  return answer;
}

TCertAnswer TRdpControl::AskCertificate(const TCertQuestion &question) {
  TCertHook hook = FCertHook;
  if (!hook) {
    std::lock_guard<std::mutex> g(GHookLock);
    hook = GDefaultHook;
  }
  // Accepted once for this session: a reconnect does not ask again.
  if (!FAcceptedOnce.isEmpty() && question.Fingerprint == FAcceptedOnce) return TCertAnswer::AcceptOnce;
  ++FQuestionsOpen;
  PromptOpened();
  const QPointer<TRdpControl> guard(this);
  const TCertAnswer answer = hook ? hook(question) : CertificateBox(question, window(), FCaption);
  if (guard) {
    --FQuestionsOpen;
    PromptClosed();
    if (answer == TCertAnswer::AcceptOnce) FAcceptedOnce = question.Fingerprint;
  }
  return answer;
}

bool TRdpControl::AskCredentials(TRdpCredentials &credentials, bool refused) {
  if (!FCredHook) return false;
  const TCredHook hook = FCredHook;
  ++FLoginsOpen;
  PromptOpened();
  const QPointer<TRdpControl> guard(this);
  const bool given = hook(credentials, refused);
  if (!guard) return false;
  --FLoginsOpen;
  PromptClosed();
  if (!given || FStopAsked) return false;
  FUserName = credentials.UserName;
  FDomain = credentials.Domain;
  FPassword = credentials.Password;
  return true;
}

void TRdpControl::PromptOpened() {
  if (FQuestionsOpen + FLoginsOpen == 1) Q_EMIT OnPromptChanged(true);
}

void TRdpControl::PromptClosed() {
  if (FQuestionsOpen + FLoginsOpen == 0) Q_EMIT OnPromptChanged(false);
}

void TRdpControl::Connect() {
  if (FState != 0) return;
  FStopAsked = false;
  FReconnecting = false;
  StartSession();
}

void TRdpControl::StartSession() {
  ReleaseSession();
  TRdpParams p;
  p.Server = FServer;
  // A port the item never had is the protocol's own.
  p.Port = quint16(FPort > 0 && FPort <= 0xFFFF ? FPort : 3389);
  p.Domain = FDomain;
  p.UserName = FUserName;
  p.Password = FPassword;
  p.RedirectDrives = FRedirectDrives;
  p.RedirectPrinters = FRedirectPrinters;
  p.RedirectPorts = FRedirectPorts;
  p.RedirectSmartCards = FRedirectSmartCards;
  p.ConsoleSession = FAdminister || FConsole;
  QSize size(FDesktopWidth, FDesktopHeight);
  if (!FResumeSize.isEmpty()) {
    size = FResumeSize;
  } else if (size.width() <= 0 || size.height() <= 0) {
    if (FFullScreen && screen())
      size = screen()->size();
    else if (width() >= 200 && height() >= 200)
      // Even, as every later size the display control channel asks for.
      size = QSize(width() & ~1, height());
    else
      size = QSize(1024, 768);
  }
  p.DesktopWidth = size.width();
  p.DesktopHeight = size.height();
  p.TcpConnectTimeout = FTcpConnectTimeout;
  p.HandshakeTimeout = FHandshakeTimeout;
  p.DisplayControl = FAutoResize && FServerResizes;
  p.ColorDepth = FColorDepth;
  p.AudioMode = FAudioMode;
  p.Clipboard = FClipboard;
  p.KeyboardLayout = KeyboardLayout();
  p.CertStoreFile = FCertStoreFile;
  p.Route = FRoute;

  FSession = new TRdpSession(p);
  connect(FSession, &TRdpSession::Connected, this, &TRdpControl::SessionConnected);
  connect(FSession, &TRdpSession::Disconnected, this, &TRdpControl::SessionDisconnected);
  connect(FSession, &TRdpSession::FatalError, this, [this](int code) {
    SessionEnded();
    Q_EMIT OnFatalError(code);
  });
  connect(FSession, &TRdpSession::Warning, this, &TRdpControl::OnWarning);
  connect(FSession, &TRdpSession::LogonError, this, &TRdpControl::OnLogonError);
  connect(FSession, &TRdpSession::UserNameAcquired, this, &TRdpControl::OnUserNameAcquired);
  connect(FSession, &TRdpSession::FrameReady, this, &TRdpControl::SessionFrame);
  connect(FSession, &TRdpSession::DesktopResized, this, [this](const QSize &desktop) {
    // A desktop that follows the window is fitted into it, never scrolled.
    FView->setMinimumSize(FAutoResize ? QSize(0, 0) : desktop);
    FView->update();
    Q_EMIT OnDesktopResized(desktop);
  });
  connect(FSession, &TRdpSession::DisplayControlReady, this, [this] {
    if (FAutoResize) FResizeTimer->start();
  });
  connect(FSession, &TRdpSession::RemoteCursor, this, &TRdpControl::SessionCursor);
  if (FClipboard) {
    // The local clipboard lives on this thread: the session only ever gets copies.
    QClipboard *clipboard = QGuiApplication::clipboard();
    TRdpSession *session = FSession;
    auto offer = [clipboard, session] {
      const QMimeData *mime = clipboard->mimeData();
      if (!mime) return;
      const QImage image = !mime->hasText() && mime->hasImage() ? qvariant_cast<QImage>(mime->imageData()) : QImage();
      session->SetLocalClipboard(mime->hasText() ? mime->text() : QString(), image);
    };
    connect(clipboard, &QClipboard::dataChanged, FSession, offer);
    connect(FSession, &TRdpSession::RemoteClipboard, this, [clipboard](const QString &text, const QImage &image) {
      if (!text.isEmpty())
        clipboard->setText(text);
      else
        clipboard->setImage(image);
    });
    offer();
  }
  const QPointer<TRdpControl> guard(this);
  FSession->SetCertHook(
      [guard](const TCertQuestion &q) { return guard ? guard->AskCertificate(q) : TCertAnswer::Refuse; });
  if (FCredHook)
    FSession->SetCredentialsHook(
        [guard](TRdpCredentials &c, bool refused) { return guard && guard->AskCredentials(c, refused); });
  FState = 2;
  FFirstFrame = false;
  FResizeAskedAt = -1;
  FView->update();
  FSession->Start();
}

void TRdpControl::Disconnect() {
  FStopAsked = true;
  if (FSession) {
    FSession->Abort();
    return;
  }
  if (FReconnecting) {
    // Between two tries nothing runs that could report the end: report it here.
    FReconnectTimer->stop();
    const QPointer<TRdpControl> guard(this);
    QTimer::singleShot(0, this, [guard] {
      if (!guard || !guard->FReconnecting) return;
      guard->StopReconnecting();
      guard->SessionEnded();
      Q_EMIT guard->OnDisconnected(drLocal, 0);
    });
  }
}

int TRdpControl::ReconnectPauseMs(int attempt) {
  // 0.5 s, 1 s, 2 s, 4 s, 8 s, then 10 s between tries.
  return qMin(10000, 500 << qBound(0, attempt - 1, 5));
}

void TRdpControl::StopReconnecting() {
  FReconnecting = false;
  FReconnectTimer->stop();
  FLastPicture = QImage();
}

void TRdpControl::Reconnect() {
  if (FStopAsked || (FState == 0 && !FReconnecting)) return;
  if (!FReconnecting) {
    if (FSession) FLastPicture = FSession->Snapshot();
    FReconnecting = true;
    FAttempt = 0;
    if (!FLastPicture.isNull()) FLastPicture = FLastPicture.convertToFormat(QImage::Format_Grayscale8);
  }
  FReconnectTimer->stop();
  ++FAttempt;
  FState = 2;
  Q_EMIT OnReconnecting(FAttempt, qMax(FAttempt, FReconnectTries));
  StartSession();
}

void TRdpControl::ReconnectLater() {
  ReleaseSession();
  if (FAttempt >= qMax(FReconnectTries, FRetryOnce ? 1 : 0)) {
    StopReconnecting();
    SessionEnded();
    Q_EMIT OnDisconnected(drNetworkDropped, 0);
    return;
  }
  ++FAttempt;
  FState = 2;
  FFirstFrame = false;
  if (FView) FView->update();
  Q_EMIT OnReconnecting(FAttempt, qMax(FReconnectTries, FAttempt));
  FReconnectTimer->start(ReconnectPauseMs(FAttempt));
}

bool TRdpControl::TakeDrop(int &reason, quint32 &errorInfo) {
  const qint64 now = FClock.elapsed();
  // xrdp says the user logged off also when it is stopped or restarted: only a
  // logoff that follows the user's own input here is taken as the user's.
  if (reason == drRemoteByUser && errorInfo == ERROR_INFO_LOGOFF_BY_USER &&
      (FLastInputAt < 0 || now - FLastInputAt > USER_LOGOFF_MS))
    reason = drRemoteByServer;
  // A connection that broke without a word from the server (a network drop), or
  // that the server ended as if the user had logged off (a restart).
  const bool dropped = (reason == drSocketClosed && errorInfo == 0) ||
                       (reason == drRemoteByServer && errorInfo == ERROR_INFO_LOGOFF_BY_USER);
  if (!dropped || FStopAsked) return false;
  // The server could not take the size it was asked for: come back at the size
  // that worked and scale the picture from now on.
  const bool resizeLost = FServerResizes && FResizeAskedAt >= 0 && now - FResizeAskedAt <= RESIZE_DROP_MS;
  FResizeAskedAt = -1;
  if (resizeLost) {
    FServerResizes = false;
    FResumeSize = FSizeBeforeResize;
    FRetryOnce = true;
    ShowNotice(tr("此服务器不支持调整分辨率，已改为缩放显示"));
  }
  // A server that keeps dropping the session is not tried for ever.
  while (!FDrops.isEmpty() && now - FDrops.first() > DROP_WINDOW_MS) FDrops.removeFirst();
  FDrops << now;
  if (FDrops.size() >= DROP_LIMIT) return false;
  return FReconnectTries > 0 || FRetryOnce;
}

void TRdpControl::SessionDisconnected(int reason, quint32 errorInfo) {
  // A running connection that broke comes back by itself; so does a try that failed.
  const bool dropped = FState == 1 && TakeDrop(reason, errorInfo);
  const bool tryFailed =
      FReconnecting && reason != drLocal && reason != drLogonFailed && (FReconnectTries > 0 || FRetryOnce);
  if (!FStopAsked && (dropped || tryFailed)) {
    if (!FReconnecting) {
      FReconnecting = true;
      FAttempt = 0;
      FLastPicture = FSession ? FSession->LastPicture() : QImage();
      if (!FLastPicture.isNull()) FLastPicture = FLastPicture.convertToFormat(QImage::Format_Grayscale8);
    }
    ReconnectLater();
    return;
  }
  if (FReconnecting) StopReconnecting();
  if (reason == drLogonFailed && FCredHook && !FStopAsked) {
    // The server refused the login: ask for another and try again with it.
    FLastError = FSession ? FSession->LastError() : 0;
    FSocketError = 0;
    ReleaseSession();
    TRdpCredentials c{FUserName, FDomain, QString()};
    const QPointer<TRdpControl> guard(this);
    const bool given = AskCredentials(c, true);
    if (!guard) return;
    if (given) {
      FState = 0;
      Connect();
      return;
    }
    reason = drLocal;
    errorInfo = 0;
  }
  SessionEnded();
  Q_EMIT OnDisconnected(reason, errorInfo);
}

void TRdpControl::SessionConnected() {
  FState = 1;
  FRetryOnce = false;
  if (FReconnecting) {
    // The last picture stays until the new screen's first frame replaces it.
    FReconnecting = false;
    FReconnectTimer->stop();
  }
  if (FFullScreen) EnterFullScreen();
  Q_EMIT OnConnected();
}

void TRdpControl::SessionEnded() {
  if (FSession) {
    FLastError = FSession->LastError();
    FSocketError = FSession->SocketError();
    FRouteError = FSession->RouteError();
  }
  FState = 0;
  LeaveFullScreen();
  ReleaseSession();
  FFirstFrame = false;
  if (FView) {
    FView->unsetCursor();
    FView->setMinimumSize(0, 0);
    FView->update();
  }
}

void TRdpControl::SessionFrame(const QRegion &dirty) {
  if (!FFirstFrame) {
    FFirstFrame = true;
    FLastPicture = QImage();
    FView->update();
    Q_EMIT OnFirstFrame();
    return;
  }
  const QTransform toView = FView->ScreenTransform();
  if (toView.isIdentity())
    FView->update(dirty);
  else
    FView->update(toView.mapRect(dirty.boundingRect()).adjusted(-2, -2, 2, 2));
}

void TRdpControl::SessionCursor(int shape, const QImage &image, const QPoint &hotSpot) {
  // Without a cursor of its own the view shows the control's (the hourglass the
  // session window sets while connecting).
  switch (shape) {
  case TRdpSession::csImage: FView->setCursor(QCursor(QPixmap::fromImage(image), hotSpot.x(), hotSpot.y())); break;
  case TRdpSession::csHidden: FView->setCursor(Qt::BlankCursor); break;
  default: FView->unsetCursor(); break;
  }
}

void TRdpControl::ReleaseSession() {
  if (!FSession) return;
  FSession->Release();
  FSession = nullptr;
}

bool TRdpControl::HooksKeys() const { return FKeyboardHookMode == 1 || (FKeyboardHookMode == 2 && FFullWindow); }

void TRdpControl::EnterFullScreen() {
  if (FFullWindow || !FView) return;
  auto *window = new TFullScreenWindow([this] { SetFullScreen(false); });
  FFullWindow = window;
  window->setWindowTitle(FFullScreenTitle);
  if (screen()) window->setScreen(screen());
  window->layout()->addWidget(FScroll);
  // The keyboard is the session's only while its window is the active one: a
  // grab kept after the user went to another window of ours (the main window, a
  // prompt for another server, a box) would send what is typed there to this
  // server.
  // The window may outlive the control (a session window closed while in full
  // screen): the control is looked at only while it is there.
  connect(qGuiApp, &QGuiApplication::focusWindowChanged, window, [self = QPointer<TRdpControl>(this), this, window](QWindow *focus) {
    if (!self || FFullWindow != window || !FView) return;
    if (focus && focus == window->windowHandle())
      FView->grabKeyboard();
    else
      FView->releaseKeyboard();
  });
  window->showFullScreen();
  FView->show();
  FView->setFocus();
  if (window->isActiveWindow()) FView->grabKeyboard();
  if (FAutoResize) FResizeTimer->start();
  Q_EMIT OnEnterFullScreenMode();
}

void TRdpControl::LeaveFullScreen() {
  if (!FFullWindow) return;
  FView->releaseKeyboard();
  layout()->addWidget(FScroll);
  FScroll->show();
  QWidget *window = FFullWindow;
  FFullWindow = nullptr;
  window->hide();
  window->deleteLater();
  if (FAutoResize) FResizeTimer->start();
  Q_EMIT OnLeaveFullScreenMode();
}

QImage TRdpControl::ScreenImage() const { return FSession ? FSession->Snapshot() : QImage(); }

int TRdpControl::FramesReceived() const { return FSession ? FSession->FramesReceived() : 0; }

QString TRdpControl::Notice() const { return FNotice && !FNotice->isHidden() ? FNotice->text() : QString(); }

void TRdpControl::ShowNotice(const QString &text) {
  FNotice->setText(text);
  FNotice->show();
}
