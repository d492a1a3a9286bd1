// The main window's import from other remote desktop managers and .rdp export.
#include "ufrmMain.h"

#include "uAtomicFile.h"
#include "uImportFrom.h"
#include "uMsgTools.h"
#include "uRdpConst.h"
#include "uTreeRules.h"
#include "ufrmClient.h"
#include "ufrmImportFrom.h"
#include "uTextImport.h"

#include <QDir>
#include <QEventLoop>
#include <QProgressDialog>
#include <QThread>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QTabWidget>
#include <QVBoxLayout>

#include <exception>
#include <memory>
#include <QRegularExpression>

// The file is read on a worker thread while this thread spins a local event loop. Failures are
// turned into one error box each. The user then previews the result, and the accepted records are
// placed into the store.
void TfrmMain::actImportFromExecute() {
  if (!CanChangeDoc()) return;
  const QString path = ExecFileDialog(*dlgImportFrom);
  if (path.isEmpty()) return;
  // The file is read on a worker (a large one with many enciphered passwords takes
  // seconds) while a progress dialog shows; a master password is asked here.
  TImportOptions options;
  // This callback runs on the worker thread. The blocking queued call runs the dialog on the
  // window's thread and waits for it, so answer is filled before it is returned.
  options.MasterPassword = [this](const QString &file) {
    QString answer;
    QMetaObject::invokeMethod(
        this,
        [this, &answer, file] {
          answer = QInputDialog::getText(this, tr("从其他程序导入"),
                                         tr("%1 的主密码:").arg(QDir::toNativeSeparators(file)),
                                         QLineEdit::Password);
        },
        Qt::BlockingQueuedConnection);
    return answer;
  };
  options.RemminaPrefFolders = {QDir::homePath() + QStringLiteral("/.config/remmina"),
                                QDir::homePath() + QStringLiteral("/.remmina")};
  TImportList list;
  std::exception_ptr failure;
  {
    QProgressDialog progress(tr("正在读取 %1 ...").arg(QDir::toNativeSeparators(path)), QString(), 0, 0, this);
    progress.setObjectName(QStringLiteral("dlgImportProgress"));
    progress.setWindowModality(Qt::WindowModal);
    // With range 0..0 the dialog shows a busy bar, and the empty cancel text gives no cancel
    // button. Reads shorter than 400 ms never show the dialog.
    progress.setMinimumDuration(400);
    QEventLoop loop;
    std::unique_ptr<QThread> worker(QThread::create([&] {
      try {
        list = ReadImportSource(path, options);
      } catch (...) {
        failure = std::current_exception();
      }
    }));
    connect(worker.get(), &QThread::finished, &loop, &QEventLoop::quit);
    worker->start();
    loop.exec();
    worker->wait();
  }
  // The two import errors are caught before std::exception so that the file they name, and the
  // reason, reach the box. A wrong master password imports nothing.
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const EImportPasswordError &e) {
    TMsgTools::ShowError(tr("主密码不正确，没有导入任何内容。\n%1").arg(QDir::toNativeSeparators(e.File)));
    return;
  } catch (const EImportFileError &e) {
    TMsgTools::ShowError(tr("无法导入 %1：\n%2").arg(QDir::toNativeSeparators(e.File), e.Reason));
    return;
  } catch (const std::exception &e) {
    TMsgTools::ShowError(tr("无法导入 %1：\n%2").arg(QDir::toNativeSeparators(path), QString::fromUtf8(e.what())));
    return;
  }
  // Nothing is placed when the document is not available or the user declines the preview.
  if (!FQJson() || !PreviewImportFrom(this, list, PreviewImport(*FQJson(), list))) return;
  const TImportCounts counts = PlaceImport(FStore, list);
  // When every count is zero, no nodes are added and nothing is saved.
  if (counts.Folders + counts.Servers + counts.Cards > 0) {
    AddMissingNodes();
    // One save for the whole import, once the nodes have reset "connected".
    SaveData(FQJson(), true);
  }
  TMsgTools::ShowINfo(ImportSummaryText(counts));
}

void TfrmMain::actExportRdpExecute() {
  QTreeWidgetItem *node = SelectedNode({rtServer});
  const TQJson *item = node ? NodeItem(node) : nullptr;
  if (!item) return;
  QString name = NodeCaptionText(*item);
  // Characters that file names may not hold become underscores. For example, "web/01:a" is offered
  // as "web_01_a.rdp".
  name.replace(QRegularExpression(QStringLiteral("[\\\\/:*?\"<>|]")), QStringLiteral("_"));
  dlgExportRdp->selectFile(name + QStringLiteral(".rdp"));
  const QString file = ExecFileDialog(*dlgExportRdp);
  if (file.isEmpty()) return;
  try {
    WriteFileAtomic(file, ExportRdpFile(*item));
  } catch (const std::exception &e) {
    TMsgTools::ShowError(tr("无法写入 %1：\n%2").arg(QDir::toNativeSeparators(file), QString::fromUtf8(e.what())));
  }
}

// The result is true once a session is opened, or when the open is deferred to the end of loading.
bool TfrmMain::OpenExternal(const QString &argument) {
  // A second start may arrive while a large database is still being read.
  if (FLoading) {
    // The single-shot connection runs the open once, when Loaded fires. True here means accepted,
    // not opened.
    connect(this, &TfrmMain::Loaded, this, [this, argument] { OpenExternal(argument); }, Qt::SingleShotConnection);
    return true;
  }
  TImportServer server;
  // Only a case-insensitive "rdp:" prefix is taken as a link. Any other argument is read as an
  // .rdp file, and only its first server is used.
  if (argument.startsWith(QLatin1String("rdp:"), Qt::CaseInsensitive)) {
    if (!ParseRdpUri(argument, &server)) {
      TMsgTools::ShowError(tr("无法打开 %1：\n%2").arg(argument, QStringLiteral("not an rdp://[user@]host[:port] link")));
      return false;
    }
  } else {
    try {
      const TImportList list = ParseRdpFile(ReadWholeFile(argument), argument);
      server = list.Servers.at(0);
    } catch (const EImportFileError &e) {
      TMsgTools::ShowError(tr("无法打开 %1：\n%2").arg(QDir::toNativeSeparators(e.File), e.Reason));
      return false;
    } catch (const std::exception &e) {
      TMsgTools::ShowError(
          tr("无法打开 %1：\n%2").arg(QDir::toNativeSeparators(argument), QString::fromUtf8(e.what())));
      return false;
    }
  }
  // The item lives outside the document, so it has no tree node. It stays owned here for the
  // window's life, so the session's pointer to it stays valid.
  FExternalItems.push_back(std::unique_ptr<TQJson>(MakeImportedServer(server)));
  TQJson *item = FExternalItems.back().get();
  // A tab, whatever the file says about full screen: the session's own menu goes there.
  item->ForcePath(QStringLiteral("fullscreen"))->SetAsBoolean(false);
  auto *page = new QWidget;
  page->setObjectName(QStringLiteral("tsClient"));
  (new QVBoxLayout(page))->setContentsMargins(0, 0, 0, 0);
  pgcntrl1->setCurrentIndex(pgcntrl1->addTab(page, NodeCaptionText(*item)));
  item->ForcePath(QStringLiteral("connected"))->SetAsBoolean(true);
  // With no document, the session gets no public parameters.
  const TQJson *param = FQJson() ? FQJson()->ForcePath(NAME_PUBLICPARAM) : nullptr;
  TfrmClient *frm = ShowClientForm(this, &FStore, page, item, param);
  // On failure the empty tab is removed. The item itself stays in FExternalItems.
  if (!frm) {
    pgcntrl1->removeTab(pgcntrl1->indexOf(page));
    page->deleteLater();
    return false;
  }
  AddOpenClnt(frm);
  QAction *save = frm->mnuSession->addAction(tr("保存到服务器列表"));
  save->setObjectName(QStringLiteral("actSaveToList"));
  // The parsed server is captured by value. The action is disabled only after a placement, so a
  // refused change or a missing folder leaves it open for another try.
  connect(save, &QAction::triggered, this, [this, server, save] {
    if (!CanChangeDoc()) return;
    // The same folder as the bulk import, found by its fixed key.
    TQJson *folder = EnsureImportFolder(FStore);
    if (!folder) return;
    TImportList list;
    // Setting the folder's title as the default group is what sends the server into that folder.
    list.DefaultGroup = folder->ValueByName(QStringLiteral("title"), QString());
    list.Servers.push_back(server);
    const TImportCounts counts = PlaceImport(FStore, list);
    AddMissingNodes();
    if (counts.Servers > 0) SaveData(FQJson(), true);
    save->setEnabled(false);
  });
  pgcntrl1->setCurrentWidget(page);
  raise();
  activateWindow();
  return true;
}
