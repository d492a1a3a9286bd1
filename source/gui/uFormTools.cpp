/*
 * Helpers the editing dialogs use while building and reading their forms. The member reads return
 * the dialog's default for a missing or null member, and the record's own conversion otherwise.
 * TKeyPreview is an event filter on a form and its existing controls, so Enter and Esc can go
 * through ClickOkCancel before any control acts on them. FitCaption widens a window so that its
 * title fits.
 */
#include "uFormTools.h"

#include "uQJson.h"
#include "uRdpConst.h"

#include <QCoreApplication>
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QWidget>

#include <limits>

QString TrimBlanks(const QString &text) {
  // Example: "\t ab c\n" gives "ab c"; blanks inside the text stay.
  qsizetype from = 0, to = text.size();
  while (from < to && text[from].unicode() <= 32) ++from;
  while (to > from && text[to - 1].unicode() <= 32) --to;
  return text.mid(from, to - from);
}

QString TextOf(const TQJson &item, const QString &name, const QString &def) {
  const TQJson *m = item.ItemByName(name);
  return m && !m->IsNull() ? item.ValueByName(name, def) : def;
}

int IntOf(const TQJson &item, const QString &name, int def) {
  const TQJson *m = item.ItemByName(name);
  return m && !m->IsNull() ? int(item.IntByName(name, def)) : def;
}

bool BoolOf(const TQJson &item, const QString &name, bool def) {
  const TQJson *m = item.ItemByName(name);
  return m && !m->IsNull() ? item.BoolByName(name, def) : def;
}

TKeyPreview::TKeyPreview(QWidget *form, THandler handler) : QObject(form), FForm(form), FHandler(std::move(handler)) {
  form->installEventFilter(this);
  // Controls created after this get no filter; the preview is a child of the form and goes away
  // with it.
  for (QWidget *w : form->findChildren<QWidget *>()) w->installEventFilter(this);
}

bool TKeyPreview::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
  // A popup has its own window(), so its keys pass by unhandled.
  if (static_cast<QWidget *>(watched)->window() != FForm) return false;
  return FHandler(static_cast<QKeyEvent *>(event));
}

bool IsEnterKey(const QKeyEvent *e) { return e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter; }
bool IsEscKey(const QKeyEvent *e) { return e->key() == Qt::Key_Escape; }

bool ClickOkCancel(const QKeyEvent *e, QAbstractButton *ok, QAbstractButton *cancel) {
  QAbstractButton *button = IsEnterKey(e) ? ok : IsEscKey(e) ? cancel : nullptr;
  if (button) button->click();
  return button != nullptr;
}

QSpinBox *NewSpin(QWidget *parent, const char *name, int value) {
  auto *spn = Named(new QSpinBox(parent), name);
  // QSpinBox's default range is 0 to 99, so without this a stored value outside it would be
  // clipped.
  spn->setRange(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  spn->setValue(value);
  return spn;
}

void ShowDesktopSizeRow(int row, QSpinBox *width, QSpinBox *height) {
  const bool custom = row == DESKTOP_SIZE_CUSTOM_ROW;
  width->setEnabled(custom);
  height->setEnabled(custom);
  // A row outside the table, such as -1 for nothing chosen, only locks the fields and keeps their
  // values.
  if (!custom && row >= 0 && row < int(DESKTOP_SIZES.size())) {
    width->setValue(DESKTOP_SIZES[size_t(row)].Width);
    height->setValue(DESKTOP_SIZES[size_t(row)].Height);
  }
}

QHBoxLayout *MakeOkCancel(QDialog *dlg, QPushButton *&ok, QPushButton *&cancel) {
  ok = Named(new QPushButton(QCoreApplication::translate("uFormTools", "确定"), dlg), "btnOK");
  cancel = Named(new QPushButton(QCoreApplication::translate("uFormTools", "取消"), dlg), "btnCancel");
  ok->setDefault(true);
  QObject::connect(ok, &QPushButton::clicked, dlg, &QDialog::accept);
  QObject::connect(cancel, &QPushButton::clicked, dlg, &QDialog::reject);
  auto *row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(ok);
  row->addWidget(cancel);
  return row;
}

int CaptionWidth(const QString &caption) {
  QFont font = QApplication::font();
  font.setBold(true);
  const QFontMetrics fm(font);
  // Six line heights leave room for the icon and buttons; a 200-pixel caption with 16-pixel lines
  // needs 296.
  return fm.horizontalAdvance(caption) + 6 * fm.height();
}

void FitCaption(QWidget *window) {
  int width = CaptionWidth(window->windowTitle());
  if (const QScreen *screen = window->screen()) width = qMin(width, screen->availableGeometry().width());
  // Only ever raises the minimum, so a wider minimum set by the form stays.
  if (width > window->minimumWidth()) window->setMinimumWidth(width);
}
