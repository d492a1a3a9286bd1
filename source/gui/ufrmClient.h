// The session window: one remote desktop session to one server item, inside a tab
// page of the main window or as a floating window of its own. It configures the
// remote desktop control from the item and the global settings, connects at once,
// watches the connection, and tells the main window when it closes.
#pragma once

#include <QDialog>
#include <QHash>
#include <QPointer>
#include <QRect>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

class QAction;
class QCheckBox;
class QMenu;
class QCloseEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
struct TRdpCredentials;
class TSessionBatch;
class TQJson;
class TRdpControl;
class TSvrStore;

inline const QString CLIENT_CAPTION = QStringLiteral("Remote Desktop");
inline const QString CLIENT_CONNECTING_TEXT = QStringLiteral("正在连接.....");
inline const QString CLIENT_ERROR_TITLE = QStringLiteral("RD");
inline constexpr int CLIENT_WIDTH = 710;
inline constexpr int CLIENT_HEIGHT = 480;
inline constexpr int CLIENT_TIMEOUT_MS = 10000;
inline constexpr int CLIENT_ACTIVE_MS = 1000;
// How often a broken connection is made again when the settings do not say.
inline constexpr int CLIENT_RECONNECT_TRIES = 20;

// The login prompt of a session: user, domain and password, and whether to keep
// them in the server's record.
class TfrmLogin : public QDialog {
  Q_OBJECT
public:
  // refused: the server turned down the login it was given.
  TfrmLogin(QWidget *parent, const QString &server, bool refused);
  QLabel *lblNote;
  QLineEdit *edtUser, *edtDomain, *edtPwd;
  QCheckBox *chkSave;
  QPushButton *btnOK, *btnCancel;
};

class TfrmClient : public QWidget {
  Q_OBJECT
public:
  // Configures the control and connects. pvParam may be null (no device or
  // administration settings then). pvControl is the tab page the window is meant
  // for, or null; it only tells the connection the size it will have.
  // AStore (may be null) finds the server item again by key while the session runs.
  TfrmClient(QWidget *AOwner, TSvrStore *AStore, TQJson *pvJson, const TQJson *pvParam, QWidget *pvControl);
  ~TfrmClient() override;

  TRdpControl *rdpClient;
  // The session's own commands, in the tab's menu and in the menu Ctrl+Alt+Home
  // opens in the session.
  QAction *actAutoResize, *actReconnect;
  QMenu *mnuSession;
  QTimer *tmrTimeOut;
  QTimer *tmrActive;

  QWidget *LOwner;
  TSvrStore *LStore;
  bool LDisconnected = false;
  int FWidth_Old = 0, FHeight_Old = 0;
  bool FFullSCreen = false;
  // The server item as at creation; read it through Item().
  TQJson *FQJson;

  // The key of the server item, as at creation.
  const QString &Key() const { return FKey; }
  // The server item while it is still in the document, else null.
  TQJson *Item() const;
  // The tab page holding the window; null for a floating window.
  QWidget *Sheet() const;
  // The layout asked for a maximized window in a frame.
  bool WantsMaximized() const { return FMaximized; }
  // The server as the session's windows name it: title and address (the address
  // alone when the title is empty or the same).
  QString EndCaption() const;

  void CloseForm();

  void rdpClientConnected();
  void rdpClientDisconnected(int discReason, quint32 errorInfo);
  void rdpClientEnterFullScreenMode();
  void rdpClientLeaveFullScreenMode();
  void rdpClientFatalError(int errorCode);
  void rdpClientWarning(int warningCode, const QString &text);
  void rdpClientLogonError(int lError);
  void rdpClientUserNameAcquired(const QString &bstrUserName);
  void tmrTimeOutTimer();
  void tmrActiveTimer();
  // The connect time-out waits while the user is asked something.
  void rdpClientPromptChanged(bool open);

Q_SIGNALS:
  // The session has ended and the window is going: the owner forgets it.
  void Closed(TfrmClient *frm);
  // The server item was changed (credentials kept for it): the owner saves.
  void ItemChanged(TfrmClient *frm);

protected:
  void closeEvent(QCloseEvent *event) override;

private:
  void FormClose();
  void SetConnected(bool on);
  bool AskLogin(TRdpCredentials &credentials, bool refused);

  QString FKey;
  QString FTitle, FAddress;
  bool FMaximized = false;
  bool FClosed = false;
  bool FTimeOutPaused = false;
  // A floating window's place before the control went full screen.
  QRect FBeforeFullScreen;
  friend class TSessionBatch;
  QPointer<TSessionBatch> FBatch;
};

// Sessions opened together ("连接所有", "批量连接并排序"): the reasons of those
// that fail are gathered into one box, shown once every session has connected or
// ended. The batch deletes itself after that.
class TSessionBatch : public QObject {
  Q_OBJECT
public:
  // Starts a batch for the given session windows (others in the list are skipped).
  static TSessionBatch *Gather(QObject *owner, const QList<QWidget *> &windows);
  // The box's text so far: one line per failed server, its caption and why, in
  // the order the sessions were opened.
  QStringList Failures() const;

private:
  explicit TSessionBatch(QObject *owner) : QObject(owner) {}
  friend class TfrmClient;
  void Ended(QObject *frm, const QString &caption, const QString &text);
  void Settled(QObject *frm);
  void ShowWhenDone();

  QSet<QObject *> FWaiting;
  QList<QObject *> FOrder;
  QHash<QObject *, QString> FFailures;
};

// Creates the session window for item, places it in page (or floating when page is
// null), shows it and registers it with owner. Null when it could not be made.
TfrmClient *ShowClientForm(QWidget *owner, TSvrStore *store, QWidget *page, TQJson *item, const TQJson *param);

// The session window in a tab page, or null.
TfrmClient *ClientFormOf(QWidget *sheet);
