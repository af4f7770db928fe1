// A network manager on a fake LAN with the status window as its view, and a registry file that
// says whether Initialize shows the window.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "census/running_apps.h"
#include "fake_lan.h"
#include "join_now.h"
#include "netmgr/network_manager.h"
#include "sample_session.h"
#include "window/status_window.h"

namespace vendrake::testing {

// Points the registry at a file holding DISPLAY_LICENSEMONITOR (none when display < 0). The census
// may hold as many applications as the bound allows at most: the window is tested with listings
// larger than the default bound lets the network make.
inline void WriteRegistry(int display) {
  const std::string path = ::testing::TempDir() + "vendrake-window-" + std::to_string(getpid()) + ".reg";
  std::ofstream file(path, std::ios::trunc);
  file << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses]\r\n";
  file << "\"CENSUS_MAX_APPLICATIONS\"=dword:00004000\r\n";
  if (display >= 0) file << "\"DISPLAY_LICENSEMONITOR\"=dword:0000000" << display << "\r\n";
  setenv("VENDRAKE_REGISTRY", path.c_str(), 1);
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteRegistry(0);
    manager_ = std::make_unique<NetworkManager>([this]() -> RunningApps& { return apps_; }, nullptr,
                                                ThisMachine(lan_), MakeStatusWindow);
  }
  void TearDown() override {
    manager_->Terminate();
    manager_.reset();
  }

  // Initialize with the window shown or hidden by the registry.
  void Start(int display) {
    WriteRegistry(display);
    JoinNow(*manager_);
    // A few of the manager's (1 ms) seconds go by, so that its own request is not taken for one
    // sent together with the peer's that the tests deliver next.
    QElapsedTimer passed;
    passed.start();
    while (passed.elapsed() < 5) QCoreApplication::processEvents();
  }

  StatusWindow& Window() {
    auto* window = dynamic_cast<StatusWindow*>(manager_->View());
    if (!window) throw std::logic_error("the manager has no status window");
    return *window;
  }

  // Files count instances of appName on machine address (empty: the net count).
  void File(const std::string& appName, const std::string& address, int32_t count) {
    apps_.Add(appName);
    apps_.Item(appName)->SetValue(address, count);
  }

  RunningApps apps_;
  FakeLan lan_;
  std::unique_ptr<NetworkManager> manager_;
};

}  // namespace vendrake::testing
