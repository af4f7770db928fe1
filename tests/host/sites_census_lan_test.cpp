// One census across two sites: daemons on two sandbox LANs that share a real mosquitto broker (or
// two bridged brokers), checked through every host's census read-out and trace log.
#include <gtest/gtest.h>
#include <signal.h>

#include <QStringList>
#include <map>
#include <memory>
#include <vector>

#include "daemon_env.h"
#include "site_env.h"

namespace vendrake::host_test {
namespace {

// The hosts that run daemons: hosts 1 and 2 of each site.
struct HostRef {
  char site;
  int host;
};
constexpr HostRef kHosts[] = {{'A', 1}, {'A', 2}, {'B', 1}, {'B', 2}};

class SitesCensusTest : public ::testing::Test {
 protected:
  // Starts the four daemons, each with its site's settings and the broker at brokerFor(site).
  void StartDaemons(const std::function<std::string(char)>& brokerFor, int keepaliveSeconds = 5,
                    const std::vector<std::string>& extraLines = {}) {
    for (const HostRef& h : kHosts) {
      Daemon::Options options;
      options.extraArguments = {QStringLiteral("--stay")};
      options.licenseLines = TwoSites::SiteLines(h.site, brokerFor(h.site), keepaliveSeconds);
      options.licenseLines.insert(options.licenseLines.end(), extraLines.begin(), extraLines.end());
      daemons.push_back(std::make_unique<Daemon>(sites.Lan(h.site), h.host, options));
      ASSERT_TRUE(daemons.back()->Start()) << daemons.back()->Output().toStdString();
      clients.push_back(std::make_unique<Client>(daemons.back()->BusAddress()));
    }
  }

  // The key under which daemon i stands in the census of daemon `viewer`: its address on the
  // viewer's own LAN, "site/address" from another site.
  QString KeyOf(size_t i, size_t viewer) const {
    const QString address = QString::fromStdString(daemons[i]->Address());
    if (kHosts[i].site == kHosts[viewer].site) return address;
    return QStringLiteral("%1/%2").arg(QChar(kHosts[i].site), address);
  }

  // The census that daemon `viewer` should read when counts[app][i] instances run on daemon i, in
  // the sorted form of SortedCensusText.
  // A daemon with no instance of its own has stopped its network manager and released its
  // census: it reads empty.
  QString Expected(const std::map<QString, std::vector<int>>& counts, size_t viewer) const {
    bool runsHere = false;
    for (const auto& [app, perHost] : counts) runsHere = runsHere || perHost.at(viewer) > 0;
    if (!runsHere) return QString();
    QStringList parts;
    for (const auto& [app, perHost] : counts) {
      QStringList machines;
      int total = 0;
      for (size_t i = 0; i < perHost.size(); ++i) {
        if (perHost[i] == 0) continue;
        machines << QStringLiteral("%1:%2").arg(KeyOf(i, viewer)).arg(perHost[i]);
        total += perHost[i];
      }
      if (total == 0) continue;
      machines.sort();
      parts << QStringLiteral("%1=%2[%3]").arg(app).arg(total).arg(machines.join(','));
    }
    parts.sort();
    return parts.join(';');
  }

  // Waits until every daemon in `which` reads the census of counts.
  ::testing::AssertionResult CensusesBecome(const std::map<QString, std::vector<int>>& counts,
                                            std::vector<size_t> which = {0, 1, 2, 3}, int deadlineMs = 20000) {
    QStringList seen;
    bool agreed = WaitUntil(
        [&] {
          seen.clear();
          bool all = true;
          for (size_t i : which) {
            seen << clients[i]->SortedCensusText();
            all = all && seen.back() == Expected(counts, i);
          }
          return all;
        },
        deadlineMs);
    if (agreed) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    for (size_t k = 0; k < which.size(); ++k)
      failure << "\n  host " << kHosts[which[k]].site << kHosts[which[k]].host << " expected "
              << Expected(counts, which[k]).toStdString() << "\n          saw " << seen[static_cast<int>(k)].toStdString();
    return failure;
  }

  // True when daemon i's trace log has a line holding text.
  bool Logged(size_t i, const std::string& text) const {
    for (const std::string& line : daemons[i]->Log())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  QString Start(size_t i, const char* app) {
    QString path = clients[i]->StartInstance(QString::fromLatin1(app));
    EXPECT_FALSE(path.isEmpty()) << app << " on daemon " << i;
    return path;
  }

  // One broker in the broker host, listening on its address on each LAN.
  std::unique_ptr<SandboxBroker> SharedBroker() {
    return std::make_unique<SandboxBroker>(
        sites.Lan('A'), TwoSites::kBrokerHost,
        SandboxBroker::OpenListener(sites.BrokerAddress('A')) + SandboxBroker::OpenListener(sites.BrokerAddress('B')),
        sites.BrokerAddress('A'));
  }

  TwoSites sites;
  std::vector<std::unique_ptr<Daemon>> daemons;
  std::vector<std::unique_ptr<Client>> clients;
};

TEST_F(SitesCensusTest, InstancesAtBothSitesGiveEveryHostTheWholeCensusWithTheSites) {
  auto broker = SharedBroker();
  ASSERT_TRUE(broker->Start()) << broker->Log();
  StartDaemons([&](char site) { return sites.BrokerAddress(site); });
  Start(0, "Editor");
  Start(0, "Editor");
  Start(1, "Viewer");
  Start(2, "Editor");
  Start(3, "Viewer");
  Start(3, "Editor");
  EXPECT_TRUE(CensusesBecome({{"Editor", {2, 0, 1, 1}}, {"Viewer", {0, 1, 0, 1}}}));
  // The LAN's request cycle, which empties the LAN part every round, leaves the other site alone:
  // the census still reads whole after rounds have passed (the manager's second is 1 s: rounds
  // every 45 s; the last start's own request makes one at once).
  EXPECT_TRUE(Logged(0, "MQTT connected to "));
  EXPECT_TRUE(CensusesBecome({{"Editor", {2, 0, 1, 1}}, {"Viewer", {0, 1, 0, 1}}}));
}

TEST_F(SitesCensusTest, AKilledDaemonLeavesTheOtherSiteAtOnceByItsLastWill) {
  auto broker = SharedBroker();
  ASSERT_TRUE(broker->Start()) << broker->Log();
  StartDaemons([&](char site) { return sites.BrokerAddress(site); });
  for (size_t i = 0; i < 4; ++i) Start(i, "Editor");
  ASSERT_TRUE(CensusesBecome({{"Editor", {1, 1, 1, 1}}}));
  kill(static_cast<pid_t>(daemons[3]->Pid()), SIGKILL);
  // Its own LAN drops it with the next request round; the other site hears the broker at once.
  EXPECT_TRUE(CensusesBecome({{"Editor", {1, 1, 1, 0}}}, {0, 1}, 3000));
}

TEST_F(SitesCensusTest, AHangingDaemonLeavesTheOtherSiteAfterItsKeepalives) {
  auto broker = SharedBroker();
  ASSERT_TRUE(broker->Start()) << broker->Log();
  StartDaemons([&](char site) { return sites.BrokerAddress(site); });
  for (size_t i = 0; i < 4; ++i) Start(i, "Editor");
  ASSERT_TRUE(CensusesBecome({{"Editor", {1, 1, 1, 1}}}));
  kill(static_cast<pid_t>(daemons[3]->Pid()), SIGSTOP);
  // 1.5 keepalives of 5 s by the protocol; mosquitto 2.0.11 was measured to take up to 2.4.
  EXPECT_TRUE(CensusesBecome({{"Editor", {1, 1, 1, 0}}}, {0, 1}, 15000));
  kill(static_cast<pid_t>(daemons[3]->Pid()), SIGCONT);
}

TEST_F(SitesCensusTest, ABrokerThatCrashesAndComesBackCountsNothingTwice) {
  auto broker = SharedBroker();
  ASSERT_TRUE(broker->Start()) << broker->Log();
  StartDaemons([&](char site) { return sites.BrokerAddress(site); });
  Start(0, "Editor");
  Start(1, "Editor");
  Start(2, "Editor");
  const std::map<QString, std::vector<int>> whole{{"Editor", {1, 1, 1, 0}}};
  ASSERT_TRUE(CensusesBecome(whole));
  broker->Kill();
  // Each site keeps its LAN census and the other site's machines, stale, for the grace time (six
  // keepalives, 30 s): a change on a LAN is still seen there.
  Start(3, "Editor");
  EXPECT_TRUE(CensusesBecome({{"Editor", {1, 1, 1, 1}}}, {2}));
  EXPECT_TRUE(CensusesBecome(whole, {0, 1}));
  // The daemon that started meanwhile has met no broker yet: it knows its LAN alone.
  EXPECT_TRUE(CensusesBecome({{"Editor", {0, 0, 1, 1}}}, {3}));
  EXPECT_TRUE(WaitUntil([&] { return Logged(0, "MQTT connection to ") && Logged(0, "remote machines stale"); }));
  ASSERT_TRUE(broker->Start()) << broker->Log();
  EXPECT_TRUE(CensusesBecome({{"Editor", {1, 1, 1, 1}}}, {0, 1, 2, 3}, 40000));
}

TEST_F(SitesCensusTest, WithoutABrokerTheLanCensusGoesOnAndTheLogSaysWhy) {
  // Nothing listens at the broker host.
  StartDaemons([&](char site) { return sites.BrokerAddress(site); });
  Start(0, "Editor");
  Start(1, "Editor");
  Start(2, "Editor");
  EXPECT_TRUE(CensusesBecome({{"Editor", {1, 1, 0, 0}}}, {0, 1}));
  EXPECT_TRUE(CensusesBecome({{"Editor", {0, 0, 1, 0}}}, {2, 3}));
  EXPECT_TRUE(WaitUntil([&] { return Logged(0, "MQTT cannot connect to ") && Logged(0, "MQTT next try in "); }));
}

TEST_F(SitesCensusTest, BridgedBrokersKeepEachSiteWholeThroughACutBridge) {
  // Site A's broker in the broker host, on both of its addresses; site B's in host 3 of B,
  // bridged to A's over LAN B.
  const std::string onA = sites.BrokerAddress('A');
  const std::string aOnB = sites.BrokerAddress('B');
  const std::string b = sites.SecondBrokerAddress();
  SandboxBroker brokerA(sites.Lan('A'), TwoSites::kBrokerHost,
                        SandboxBroker::OpenListener(onA) + SandboxBroker::OpenListener(aOnB), onA);
  SandboxBroker brokerB(sites.Lan('B'), TwoSites::kBrokerHost,
                        SandboxBroker::OpenListener(b) + "connection to-a\naddress " + aOnB + ":" +
                            std::to_string(kMqttPort) +
                            "\ntopic vendrake/B/# out 1\ntopic vendrake/A/# in 1\ncleansession false\n"
                            "keepalive_interval 5\nrestart_timeout 1 5\n",
                        b);
  ASSERT_TRUE(brokerA.Start()) << brokerA.Log();
  ASSERT_TRUE(brokerB.Start()) << brokerB.Log();
  StartDaemons([&](char site) { return site == 'A' ? onA : b; });
  Start(0, "Editor");
  Start(2, "Editor");
  ASSERT_TRUE(CensusesBecome({{"Editor", {1, 0, 1, 0}}}, {0, 1, 2, 3}, 30000));

  sites.CutBrokerHostFromB(true);
  Start(1, "Editor");
  Start(3, "Editor");
  // Each site goes on with its own census, the other site's machines as they last were.
  EXPECT_TRUE(CensusesBecome({{"Editor", {1, 1, 1, 0}}}, {0, 1}));
  EXPECT_TRUE(CensusesBecome({{"Editor", {1, 0, 1, 1}}}, {2, 3}));
  sites.CutBrokerHostFromB(false);
  EXPECT_TRUE(CensusesBecome({{"Editor", {1, 1, 1, 1}}}, {0, 1, 2, 3}, 40000));
}

}  // namespace
}  // namespace vendrake::host_test
