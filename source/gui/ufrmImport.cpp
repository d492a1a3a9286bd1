/*
 * Runs the bulk text import dialog. Rows come from the text area, which the user either types into
 * or fills from a file, and each press of the import button appends them as servers to the folder
 * given by SetJson. The read-only path field opens the file chooser from its trailing ellipsis
 * action and from a left click caught by the event filter; LoadFile decodes the chosen file into
 * the text area. FAppended and FChanged carry over between presses, and ImportServerText reads
 * them once the dialog has closed.
 */
#include "ufrmImport.h"

#include "uAnsi.h"
#include "uFormTools.h"
#include "uMsgTools.h"
#include "uTextImport.h"

#include <QAction>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {
// Draws an ellipsis in the dialog's font, centred on a transparent 16 by 16 pixmap, to serve as
// the path field's button.
QIcon EllipsisIcon(const QFont &font) {
  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setFont(font);
  p.drawText(pm.rect(), Qt::AlignCenter, QStringLiteral("…"));
  return QIcon(pm);
}

QLabel *NewLabel(const QString &text, QWidget *parent, const char *name) {
  auto *lbl = new QLabel(text, parent);
  lbl->setObjectName(QLatin1String(name));
  return lbl;
}
} // namespace

TfrmImport::TfrmImport(QWidget *parent) : QDialog(parent) {
  setWindowTitle(tr("批量导入文本形式的服务器信息"));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);

  btnLoad = new QLineEdit(this);
  btnLoad->setObjectName(QStringLiteral("btnLoad"));
  btnLoad->setPlaceholderText(tr("加载服务器文件"));
  btnLoad->setReadOnly(true);
  QAction *btnLoadButton = btnLoad->addAction(EllipsisIcon(font()), QLineEdit::TrailingPosition);
  btnLoadButton->setObjectName(QStringLiteral("btnLoadButton"));
  connect(btnLoadButton, &QAction::triggered, this, &TfrmImport::btnLoadPropertiesButtonClick);
  btnLoad->installEventFilter(this);

  lblInfo = NewLabel(tr("*可导入.txt文本也可一行一行输入.请严格按照IP,用户名,密码,端口次序一个个添加. "),
                     this, "lblInfo");
  lblInfo->setStyleSheet(QStringLiteral("color: green;"));
  lblInfo->setWordWrap(true);
  Label1 = NewLabel(tr("如: 192.168.1.101,admin,123,3389"), this, "Label1");
  Label2 = NewLabel(QStringLiteral("192.168.1.102,admin,456,3389"), this, "Label2");
  Label3 = NewLabel(QStringLiteral("192.168.1.103,admin,789,3389"), this, "Label3");
  // The later examples line up under the first one's address.
  const int indent = Label1->fontMetrics().horizontalAdvance(tr("如: "));
  Label2->setIndent(indent);
  Label3->setIndent(indent);

  redtClient = new QTextEdit(this);
  redtClient->setObjectName(QStringLiteral("redtClient"));
  redtClient->setAcceptRichText(false);
  redtClient->setLineWrapMode(QTextEdit::NoWrap);
  redtClient->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

  btnImport = new QPushButton(tr("导入"), this);
  btnImport->setObjectName(QStringLiteral("btnImport"));
  btnImport->setDefault(true);
  btnCancel = new QPushButton(tr("关闭"), this);
  btnCancel->setObjectName(QStringLiteral("btnCancel"));
  connect(btnImport, &QPushButton::clicked, this, &TfrmImport::btnImportClick);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

  dlgClient = new QFileDialog(this);
  dlgClient->setObjectName(QStringLiteral("dlgClient"));
  dlgClient->setFileMode(QFileDialog::ExistingFile);
  dlgClient->setAcceptMode(QFileDialog::AcceptOpen);

  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnImport);
  buttons->addWidget(btnCancel);
  auto *main = new QVBoxLayout(this);
  main->addWidget(btnLoad);
  main->addWidget(lblInfo);
  main->addWidget(Label1);
  main->addWidget(Label2);
  main->addWidget(Label3);
  main->addWidget(redtClient, 1);
  main->addLayout(buttons);

  new TKeyPreview(this, [this](QKeyEvent *e) { return FormKeyPress(e); });
  // The dialog is fixed at 460 by 420 pixels and grows only if the layout needs more room.
  setFixedSize(QSize(460, 420).expandedTo(sizeHint()));
}

bool TfrmImport::FormKeyPress(QKeyEvent *e) {
  // The text area takes every key, Enter as a line break.
  if (redtClient->hasFocus()) return false;
  return ClickOkCancel(e, btnImport, btnCancel);
}

void TfrmImport::keyPressEvent(QKeyEvent *e) {
  // Esc that the text area passes on must not close the dialog and lose the lines.
  if (IsEscKey(e) && redtClient->hasFocus()) {
    e->accept();
    return;
  }
  QDialog::keyPressEvent(e);
}

bool TfrmImport::eventFilter(QObject *watched, QEvent *event) {
  if (watched == btnLoad && event->type() == QEvent::MouseButtonRelease) {
    const auto *me = static_cast<QMouseEvent *>(event);
    // Only a left-button release inside the field counts, so a press dragged out of it does
    // nothing; the event is consumed so the line edit does not handle it as well.
    if (me->button() == Qt::LeftButton && btnLoad->rect().contains(me->position().toPoint())) {
      btnLoadClick();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

void TfrmImport::btnLoadClick() { btnLoadPropertiesButtonClick(); }

void TfrmImport::btnLoadPropertiesButtonClick() {
  QString fileName;
  // When a hook is set, the modal chooser is never run; an empty result from either path leaves
  // the text area as it was.
  if (FFileDialogHook) {
    fileName = FFileDialogHook(*dlgClient);
  } else if (dlgClient->exec() == QDialog::Accepted && !dlgClient->selectedFiles().isEmpty()) {
    fileName = dlgClient->selectedFiles().first();
  }
  if (!fileName.isEmpty()) LoadFile(fileName);
}

bool TfrmImport::LoadFile(const QString &fileName) {
  QFile file(fileName);
  if (!file.open(QIODevice::ReadOnly)) {
    TMsgTools::ShowError(fileName + QStringLiteral(": ") + file.errorString());
    return false;
  }
  // The whole file is read in one go and decoded, and the path field changes only after the file
  // has opened.
  const QString text = DecodeTextFile(file.readAll());
  btnLoad->setText(QFileInfo(fileName).absoluteFilePath());
  redtClient->setPlainText(text);
  return true;
}

QString TfrmImport::ClientText() const {
  // The raw text keeps characters such as the no-break space that the plain text
  // form would turn into blanks, which separate fields.
  QString text = redtClient->document()->toRawText();
  // QTextDocument ends blocks with U+2029 and soft breaks with U+2028; both become newlines, so
  // each row reads as one line.
  text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
  text.replace(QChar::LineSeparator, QLatin1Char('\n'));
  return text;
}

void TfrmImport::btnImportClick() {
  if (!FJson) return;
  const QString text = ClientText();
  // Text with no import lines does nothing at all: no message appears and FChanged keeps its
  // value.
  if (ImportLines(text).isEmpty()) return;
  try {
    FAppended += ImportServerLines(FJson, text);
    FChanged = true;
  } catch (const EImportRowError &e) {
    // The row number is both shown to the user and added to FAppended, and FChanged turns false
    // even if an earlier press succeeded.
    FAppended += e.Row;
    FChanged = false;
    TMsgTools::ShowError(QStringLiteral("Error in Row %1").arg(e.Row));
    return;
  }
  TMsgTools::ShowINfo(QStringLiteral("bulk import success"));
}

bool ImportServerText(QWidget *owner, TQJson *folderItem, int *appended) {
  TfrmImport frm(owner);
  frm.SetJson(folderItem);
  // The exec result is ignored: the counters tell the caller what happened, not whether the dialog
  // was accepted or rejected.
  frm.exec();
  if (appended) *appended = frm.FAppended;
  return frm.FChanged;
}
