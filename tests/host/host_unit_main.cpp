// The in-process tests run the network manager's timer and arrivals on a Qt event loop.
#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
  // The start-up wait for the peers' summary: short, since no peer is there to answer.
  qputenv("VENDRAKE_SECOND_MS", "20");
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
