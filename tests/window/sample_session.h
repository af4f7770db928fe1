// A small census at work, used for the rendered window and the screenshot: this machine
// (10.0.0.5) and a peer (10.0.0.7), three applications, and a few messages each way.
#pragma once

#include <array>
#include <string>

#include "fake_lan.h"
#include "netmgr/network_manager.h"

namespace vendrake::testing {

using test_lan::FakeLan;

// This machine and its peer. This machine does not hear its own broadcasts here, so the counters
// hold only what the session sends and receives.
inline constexpr char kThisMachine[] = "10.0.0.5";
inline constexpr char kPeer[] = "10.0.0.7";

// The sockets of this machine on lan.
inline DatagramSocketFactory ThisMachine(FakeLan& lan) {
  lan.loseEchoOf.insert(kThisMachine);
  return lan.HostSockets(kThisMachine);
}

// The manager must have been initialised on lan.
inline void RunSampleSession(NetworkManager& manager, FakeLan& lan) {
  for (int i = 0; i < 3; ++i) lan.DeliverNow(kPeer, "APP_REQ#");
  manager.RefreshAppInfo("Editor", 0, 2);
  lan.DeliverNow(kPeer, "APP_RES#Editor|0|1#Calc|0|3");
  lan.DeliverNow(kPeer, "APP_INF#Viewer|0|4");
  manager.RefreshAppInfo("Calc", 0, 1);
  manager.OnTick();
}

inline const std::string kSampleListing =
    "+ Editor:   Running=3\r\n"
    "  - 10.0.0.5:   Running=2\r\n"
    "  - 10.0.0.7:   Running=1\r\n"
    "+ Calc:   Running=4\r\n"
    "  - 10.0.0.7:   Running=3\r\n"
    "  - 10.0.0.5:   Running=1\r\n"
    "+ Viewer:   Running=4\r\n"
    "  - 10.0.0.7:   Running=4\r\n";

// Sent: one APP_REQ of Initialize, three requests answered, two APP_INF, the countdown at 89 after
// the peer's request set it to 90 and one tick. Received: three APP_REQ, one APP_RES, one APP_INF.
inline const std::array<std::string, 7> kSampleCounters{"1", "3", "2", "89", "3", "1", "1"};

}  // namespace vendrake::testing
