// The window's image list: pictures by the fixed indices the tree, the tabs and the
// commands use (TImageIndex), plus the toolbar's own pictures after them.
#pragma once

#include "uRdpConst.h"

#include <QIcon>
#include <QString>

enum TToolImage : int {
  imgTools = 27,
  imgNewFolder,
  imgNewServer,
  imgNewUser,
  imgFind,
};

class TImageList {
public:
  TImageList() = delete;
  // A null icon for an index without a picture.
  static QIcon Icon(int index);
  // The picture's resource path, empty for an index without a picture.
  static QString FileName(int index);
};
