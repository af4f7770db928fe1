// Entry point of the sandbox LAN test programs: skips (exit 77) where no sandbox LAN can run, and
// gives the Qt socket notifiers their event loop where the program uses them.
#include <gtest/gtest.h>

#ifdef VENDRAKE_LAN_TEST_QT
#include <QCoreApplication>
#endif
#include <cstdio>

#include "sandbox_host.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::string why = vendrake::lan::SandboxUnavailable("VENDRAKE_LAN");
  if (!why.empty()) {
    std::fprintf(stderr, "skipped: %s\n", why.c_str());
    return vendrake::lan::kSkipExitCode;
  }
#ifdef VENDRAKE_LAN_TEST_QT
  QCoreApplication app(argc, argv);
#endif
  return RUN_ALL_TESTS();
}
