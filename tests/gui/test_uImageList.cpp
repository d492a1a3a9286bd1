#include "uImageList.h"

#include <QImage>
#include <QPixmap>

#include <gtest/gtest.h>

namespace {
// True when the picture draws something: a missing or broken resource renders empty.
bool Draws(const QIcon &icon) {
  const QImage img = icon.pixmap(16, 16).toImage();
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (qAlpha(img.pixel(x, y)) > 0) return true;
  return false;
}
} // namespace

TEST(TImageList, FixedIndicesHavePicturesOthersNone) {
  const int drawn[] = {imgBackup,     imgImport,   imgRestore,   imgIDCard,     imgConnectionsRoot, imgFolder,
                       imgIDCardRoot, imgServerDown, imgServerUp, imgServerUnknown, imgWebTab,   imgTools,           imgNewFolder,
                       imgNewServer,  imgNewUser,  imgFind};
  for (const int index : drawn) EXPECT_TRUE(Draws(TImageList::Icon(index))) << index;
  for (const int index : {-1, 0, 1, 16, 18, 99}) EXPECT_TRUE(TImageList::Icon(index).isNull()) << index;
  // The server states must be told apart at a glance.
  EXPECT_NE(TImageList::Icon(imgServerUp).pixmap(16, 16).toImage(),
            TImageList::Icon(imgServerDown).pixmap(16, 16).toImage());
  EXPECT_NE(TImageList::Icon(imgServerUnknown).pixmap(16, 16).toImage(),
            TImageList::Icon(imgServerDown).pixmap(16, 16).toImage());
}
