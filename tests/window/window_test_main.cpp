// The window tests run on Qt's offscreen platform, with a network manager whose second lasts a
// millisecond, so that Initialize's wait for a summary does not hold them up.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("VENDRAKE_SECOND_MS", "1", 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
