// Runner of the window tests: the program's own application object on the
// offscreen platform, so that no display is needed.
#include "guisupport.h"
#include "uApplication.h"

#include <gtest/gtest.h>

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  TApplication app(argc, argv);
  // Tests close windows freely; only a test that runs the loop may end it.
  app.setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  InstallUnexpectedBoxHook();
  return RUN_ALL_TESTS();
}
