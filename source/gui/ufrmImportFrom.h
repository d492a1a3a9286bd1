// Preview of an import from another remote desktop manager: the folders and
// servers found, those already present greyed, those without a password marked.
#pragma once

#include "uImportFrom.h"

#include <QDialog>

class QLabel;
class QPushButton;
class QTreeWidget;

class TfrmImportFrom : public QDialog {
  Q_OBJECT
public:
  TfrmImportFrom(QWidget *parent, const TImportList &list, const TImportPreview &preview);

  QLabel *lblInfo;
  QTreeWidget *tvPreview;
  QPushButton *btnOK, *btnCancel;
};

// Shows the preview modally; true when the user chose OK.
bool PreviewImportFrom(QWidget *owner, const TImportList &list, const TImportPreview &preview);
// The summary box's text.
QString ImportSummaryText(const TImportCounts &c);
