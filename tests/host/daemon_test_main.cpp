// The daemon tests run the daemon in network namespaces: without root they are skipped as a whole.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <QCoreApplication>
#include <cstdio>

#include "daemon_env.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // The load tests put thousands of clients on one private bus: the bus, started from here,
  // needs a descriptor for each.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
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
