// Three managers on one fake LAN keep one census through changes, request cycles, a clean stop and
// a machine that vanishes without one.
#include <algorithm>
#include <chrono>

#include "census/protocol.h"
#include "netmgr_test_env.h"

namespace vendrake::netmgr_test {
namespace {

class ExchangeTest : public NetMgrTest {
 protected:
  void SetUp() override {
    NetMgrTest::SetUp();
    for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) AddHost(ip);
    StartAll();
    hosts[0]->Refresh("Calc", 2);
    hosts[1]->Refresh("Calc", 1);
    hosts[1]->Refresh("Edit", 4);
    hosts[2]->Refresh("Note", 1);
    lan.Drain();
  }
  // Runs the ticks of every running manager until one of them has sent a request, every answer is
  // in and every round has closed.
  void RequestCycle() {
    size_t sent = lan.Sent().size();
    for (int second = 0; second < 100 && !RequestSentSince(sent); ++second) {
      for (auto& host : hosts)
        if (host->manager.IsRunning()) host->manager.OnTick();
    }
    ASSERT_TRUE(RequestSentSince(sent));
    lan.Drain();
    for (auto& host : hosts)
      if (host->manager.IsRunning()) host->manager.CloseRound();
  }
  bool RequestSentSince(size_t first) const {
    for (size_t i = first; i < lan.Sent().size(); ++i)
      if (Crypt(lan.Sent()[i].bytes) == "APP_REQ#") return true;
    return false;
  }
  // Every machine files its own counts first, when they change and again when a request clears
  // its census, so the censuses agree in content, not in order.
  void ExpectEveryCensus(const std::string& census, size_t hostCount) {
    for (size_t i = 0; i < hostCount; ++i) EXPECT_EQ(SortedDump(hosts[i]->census), census) << hosts[i]->ip;
  }
  static std::string SortedDump(const RunningApps& census) {
    std::vector<std::string> apps;
    for (const RunningApp& app : census) {
      std::vector<std::string> machines;
      for (const Machine& m : app.Machines())
        machines.push_back(m.ipAddress + ":" + std::to_string(m.appCount));
      std::sort(machines.begin(), machines.end());
      std::string line = app.name + "=" + std::to_string(app.NetCount()) + "[";
      for (size_t i = 0; i < machines.size(); ++i) line += (i ? "," : "") + machines[i];
      apps.push_back(line + "];");
    }
    std::sort(apps.begin(), apps.end());
    std::string all;
    for (const std::string& app : apps) all += app;
    return all;
  }
};

TEST_F(ExchangeTest, CountsAnnouncedByOneMachineReachTheOthers) {
  ExpectEveryCensus("Calc=3[10.0.0.1:2,10.0.0.2:1];Edit=4[10.0.0.2:4];Note=1[10.0.0.3:1];", 3);
}

TEST_F(ExchangeTest, ARequestCycleRebuildsTheSameCensusEverywhere) {
  Put(hosts[0]->census, "Ghost", "10.0.0.9", 7);  // something no machine answers for
  RequestCycle();
  ExpectEveryCensus("Calc=3[10.0.0.1:2,10.0.0.2:1];Edit=4[10.0.0.2:4];Note=1[10.0.0.3:1];", 3);
}

TEST_F(ExchangeTest, AStoppedMachineTakesItsCountsOutOfEveryCensus) {
  hosts[1]->manager.Terminate();
  lan.Drain();
  EXPECT_EQ(SortedDump(hosts[0]->census), "Calc=2[10.0.0.1:2];Note=1[10.0.0.3:1];");
  EXPECT_EQ(SortedDump(hosts[2]->census), "Calc=2[10.0.0.1:2];Note=1[10.0.0.3:1];");
  // It said goodbye: no request cycle counts it lost. Nor one whose last instance ended.
  hosts[2]->Refresh("Note", 0);
  lan.Drain();
  RequestCycle();
  EXPECT_EQ(SortedDump(hosts[0]->census), "Calc=2[10.0.0.1:2];");
  EXPECT_TRUE(hosts[0]->manager.LostMachines().empty());
  EXPECT_TRUE(hosts[2]->manager.LostMachines().empty());
}

TEST_F(ExchangeTest, AMachineThatVanishesIsGoneAfterTheNextRequestCycle) {
  hosts.erase(hosts.begin() + 2);  // no announcement: its manager and sockets are simply gone
  ExpectEveryCensus("Calc=3[10.0.0.1:2,10.0.0.2:1];Edit=4[10.0.0.2:4];Note=1[10.0.0.3:1];", 2);
  const double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  RequestCycle();
  ExpectEveryCensus("Calc=3[10.0.0.1:2,10.0.0.2:1];Edit=4[10.0.0.2:4];", 2);
  // Every machine that stayed knows it went without a goodbye, and when.
  for (size_t i = 0; i < 2; ++i) {
    std::vector<std::pair<std::string, double>> lost = hosts[i]->manager.LostMachines();
    ASSERT_EQ(lost.size(), 1u) << hosts[i]->ip;
    EXPECT_EQ(lost[0].first, "10.0.0.3");
    EXPECT_GE(lost[0].second, before - 1);
  }
  // The next cycle does not forget it; the machines that answer are never among them.
  RequestCycle();
  EXPECT_EQ(hosts[0]->manager.LostMachines().size(), 1u);
}

}  // namespace
}  // namespace vendrake::netmgr_test
