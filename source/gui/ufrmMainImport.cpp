// The main window's import from other remote desktop managers and .rdp export.
#include "ufrmMain.h"

#include "uAtomicFile.h"
#include "uImportFrom.h"
#include "uMsgTools.h"
#include "uRdpConst.h"
#include "uTreeRules.h"
#include "ufrmImportFrom.h"

#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QRegularExpression>

void TfrmMain::actImportFromExecute() {
  if (!CanChangeDoc()) return;
  const QString path = ExecFileDialog(*dlgImportFrom);
  if (path.isEmpty()) return;
  TImportOptions options;
  options.MasterPassword = [this](const QString &file) {
    return QInputDialog::getText(this, QStringLiteral("从其他程序导入"),
                                 QStringLiteral("%1 的主密码:").arg(QDir::toNativeSeparators(file)), QLineEdit::Password);
  };
  options.RemminaPrefFolders = {QDir::homePath() + QStringLiteral("/.config/remmina"),
                                QDir::homePath() + QStringLiteral("/.remmina")};
  TImportList list;
  try {
    list = ReadImportSource(path, options);
  } catch (const EImportPasswordError &e) {
    TMsgTools::ShowError(QStringLiteral("主密码不正确，没有导入任何内容。\n%1").arg(QDir::toNativeSeparators(e.File)));
    return;
  } catch (const EImportFileError &e) {
    TMsgTools::ShowError(QStringLiteral("无法导入 %1：\n%2").arg(QDir::toNativeSeparators(e.File), e.Reason));
    return;
  }
  if (!FQJson() || !PreviewImportFrom(this, list, PreviewImport(*FQJson(), list))) return;
  const TImportCounts counts = PlaceImport(FStore, list);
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
  name.replace(QRegularExpression(QStringLiteral("[\\\\/:*?\"<>|]")), QStringLiteral("_"));
  dlgExportRdp->selectFile(name + QStringLiteral(".rdp"));
  const QString file = ExecFileDialog(*dlgExportRdp);
  if (file.isEmpty()) return;
  try {
    WriteFileAtomic(file, ExportRdpFile(*item));
  } catch (const std::exception &e) {
    TMsgTools::ShowError(QStringLiteral("无法写入 %1：\n%2").arg(QDir::toNativeSeparators(file), QString::fromUtf8(e.what())));
  }
}
