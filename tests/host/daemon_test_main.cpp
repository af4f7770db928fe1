// The daemon tests run the daemon in network namespaces: without root they are skipped as a whole.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdio>

#include "daemon_env.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  if (!::testing::GTEST_FLAG(list_tests)) {
    std::string why = vendrake::host_test::DaemonTestsUnavailable();
    if (!why.empty()) {
      std::printf("skipped: %s\n", why.c_str());
      return 77;
    }
  }
  return RUN_ALL_TESTS();
}
