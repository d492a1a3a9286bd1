// Small pieces the editing dialogs share: modes, lenient member reads, blank
// trimming and the key preview that lets a form see keys before its controls.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QAbstractButton;
class QDialog;
class QHBoxLayout;
class QKeyEvent;
class QPushButton;
class QSpinBox;
class QWidget;
class TQJson;

enum TEditMode { emNew, emEdit };

template <class T>
T *Named(T *w, const char *name) {
  w->setObjectName(QLatin1String(name));
  return w;
}

// An integer spin field without limits: the dialogs validate nothing there.
QSpinBox *NewSpin(QWidget *parent, const char *name, int value);

// A row of the desktop size list chosen: the custom row frees the width and height
// fields, any other row locks them and shows its size.
void ShowDesktopSizeRow(int row, QSpinBox *width, QSpinBox *height);

// The dialogs' "确定" (default, accepts) and "取消" (rejects), right-aligned in the
// returned row.
QHBoxLayout *MakeOkCancel(QDialog *dlg, QPushButton *&ok, QPushButton *&cancel);

// Blanks are the characters with codes 0 to 32, as in the bulk import lines; other
// white space (such as the ideographic space) is part of the text.
QString TrimBlanks(const QString &text);

// Member reads that treat a null member like a missing one, so the dialog's own
// default applies to both.
QString TextOf(const TQJson &item, const QString &name, const QString &def = QString());
int IntOf(const TQJson &item, const QString &name, int def);
bool BoolOf(const TQJson &item, const QString &name, bool def);

// Hands every key press inside a form to a handler before the control with the
// focus gets it; a handler that returns true has used the key up. Install it after
// all controls exist. Popups (an open drop-down list) keep their own keys.
class TKeyPreview : public QObject {
public:
  using THandler = std::function<bool(QKeyEvent *)>;
  TKeyPreview(QWidget *form, THandler handler);

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  QWidget *FForm;
  THandler FHandler;
};

bool IsEnterKey(const QKeyEvent *e);
bool IsEscKey(const QKeyEvent *e);
// Enter clicks ok, Esc clicks cancel; true when the key was one of the two.
bool ClickOkCancel(const QKeyEvent *e, QAbstractButton *ok, QAbstractButton *cancel);

// The width a window needs for its caption to show whole in a title bar: the text
// in bold, as title bars commonly draw it, and room for the icon and buttons.
int CaptionWidth(const QString &caption);
// Makes a window at least that wide for its current caption (never wider than its
// screen), so that the window manager does not cut the caption short.
void FitCaption(QWidget *window);
