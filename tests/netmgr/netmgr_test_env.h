// What every network manager test stands on: a temporary registry file and log directory, the
// trace log read back line by line, fake hosts on a fake LAN, and a fake status window.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "census/running_apps.h"
#include "fake_lan.h"
#include "local_count_table.h"
#include "netmgr/network_manager.h"
#include "netmgr/status_view.h"

namespace vendrake::netmgr_test {

using test_lan::FakeDatagramSocket;
using test_lan::FakeLan;

// One entry of the trace log, its columns trimmed.
struct TraceLine {
  int32_t level = 0;
  std::string source;
  std::string text;
};

// What the fake status window has been told.
struct ViewRecord {
  int made = 0;
  int alive = 0;
  int showInfoCalls = 0;
  bool shown = false;
  bool minimised = false;
  NetworkCounters counters;  // as last shown
};
StatusViewFactory FakeViewFactory(ViewRecord& record);

// A machine of the fake LAN: its census, what runs on it (as its life list would tell) and its
// network manager, whose census changes it keeps.
struct Host : CensusObserver {
  Host(FakeLan& lan, std::string ip, StatusViewFactory view = nullptr);
  // count instances of app run here: in the local counts and, as its own record, in the census
  // (as the connection's refresh would file it, without a message).
  void RunsHere(const std::string& app, int32_t count);
  // The same as a connection does it: the local count, then the manager's refresh (an APP_INF).
  void Refresh(const std::string& app, int32_t count);
  const std::string ip;
  RunningApps census;
  LocalCountTable local;
  NetworkManager manager;
  // The batches of census changes reported, and every change in them.
  int changed = 0;
  std::vector<CountChange> changes;
  void OnCensusChanged(std::span<const CountChange> batch) override {
    ++changed;
    changes.insert(changes.end(), batch.begin(), batch.end());
  }
};

// The census as one line: Name=NetCount[ip:count,...];... in enumeration order.
std::string Dump(const RunningApps& census);
// A census record under ip, as the census would hold it after a message.
void Put(RunningApps& census, const std::string& app, const std::string& ip, int32_t count);

class NetMgrTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Rewrites the registry file: LogFilesDir always; the two network values when given, and any
  // further lines of the Licenses key as they are.
  void WriteRegistry(const std::string& localIp = {}, const std::string& displayValue = {},
                     const std::vector<std::string>& licenseLines = {});
  std::vector<TraceLine> Trace() const;
  // The trace entries from the given index on.
  std::vector<TraceLine> TraceFrom(size_t first) const;
  // The texts of the entries with that level (all levels for -1) and source (any for "*").
  std::vector<std::string> TraceTexts(int32_t level = -1, const std::string& source = "*") const;
  size_t TraceCount() const { return Trace().size(); }

  Host& AddHost(const std::string& ip, StatusViewFactory view = nullptr);
  // Initialize with a short second for the start-up wait, then let every datagram be handled and
  // the start's request round close.
  void Start(Host& host);
  void StartAll();

  FakeLan lan;
  ViewRecord view;  // outlives the hosts, whose windows report to it
  std::vector<std::unique_ptr<Host>> hosts;
  std::string dir;
};

// The manager's second while a test runs: the timer never fires by itself, tests drive OnTick.
inline constexpr const char* kIdleSecondMs = "3600000";
// The start-up wait in tests.
inline constexpr const char* kShortSecondMs = "50";

// While it lives, the manager's second is short (for the start-up wait of Initialize).
class ShortSecond {
 public:
  explicit ShortSecond(const char* ms = kShortSecondMs);
  ~ShortSecond();
};

}  // namespace vendrake::netmgr_test
