// One census across two sites: daemons on two sandbox LANs that share a real mosquitto broker (or
// two bridged brokers), checked through every host's census read-out and trace log.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <signal.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <QDBusMessage>
#include <QProcess>
#include <QStringList>
#include <map>
#include <memory>
#include <vector>

#include "sanitizer.h"

#include "daemon_env.h"
#include "proc_status.h"
#include "sandbox_host.h"
#include "site_env.h"

namespace vendrake::host_test {
namespace {

// The hosts that run daemons: hosts 1 and 2 of each site.
struct HostRef {
  char site;
  int host;
};
constexpr HostRef kHosts[] = {{'A', 1}, {'A', 2}, {'B', 1}, {'B', 2}};

// Publishes retained messages to the broker at address from inside host `host` of lan, as a rogue
// or broken publisher would; true when the broker took every one (QoS 1) within 60 s.
// With user, the publisher logs on as that user with the password "pw-<user>"; with clientId, under
// that client id.
bool PublishRetained(const SandboxLan& lan, int host, const std::string& address,
                     const std::vector<std::pair<std::string, std::string>>& messages,
                     const std::string& user = {}, const std::string& clientId = {}, bool retain = true) {
  mosquitto_lib_init();
  lan::EnterHost inside(lan.Name(), host);
  mosquitto* client = mosquitto_new(clientId.empty() ? nullptr : clientId.c_str(), true, nullptr);
  if (!user.empty()) mosquitto_username_pw_set(client, user.c_str(), ("pw-" + user).c_str());
  std::atomic<size_t> acknowledged{0};
  mosquitto_user_data_set(client, &acknowledged);
  mosquitto_publish_callback_set(
      client, [](mosquitto*, void* data, int) { ++*static_cast<std::atomic<size_t>*>(data); });
  bool ok = mosquitto_connect(client, address.c_str(), kMqttPort, 30) == MOSQ_ERR_SUCCESS &&
            mosquitto_loop_start(client) == MOSQ_ERR_SUCCESS;
  for (const auto& [topic, body] : messages) {
    if (!ok) break;
    ok = mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(body.size()), body.data(), 1,
                           retain) == MOSQ_ERR_SUCCESS;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ok && acknowledged < messages.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ok = ok && acknowledged == messages.size();
  mosquitto_disconnect(client);
  mosquitto_loop_stop(client, true);
  mosquitto_destroy(client);
  return ok;
}

class SitesCensusTest : public ::testing::Test {
 protected:
  // Starts the four daemons, each with its site's settings and the broker at brokerFor(site).
  // Further lines for daemon i come from linesFor(i), after extraLines.
  void StartDaemons(const std::function<std::string(char)>& brokerFor, int keepaliveSeconds = 5,
                    const std::vector<std::string>& extraLines = {},
                    const std::function<std::vector<std::string>(size_t)>& linesFor = nullptr) {
    for (const HostRef& h : kHosts) {
      Daemon::Options options;
      options.extraArguments = {QStringLiteral("--stay")};
      options.licenseLines = TwoSites::SiteLines(h.site, brokerFor(h.site), keepaliveSeconds);
      options.licenseLines.insert(options.licenseLines.end(), extraLines.begin(), extraLines.end());
      if (linesFor) {
        const std::vector<std::string> more = linesFor(daemons.size());
        options.licenseLines.insert(options.licenseLines.end(), more.begin(), more.end());
      }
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
                                            std::vector<size_t> which = {0, 1, 2, 3},
                                            int deadlineMs = 20000) {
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
              << Expected(counts, which[k]).toStdString() << "\n          saw "
              << seen[static_cast<int>(k)].toStdString();
    return failure;
  }

  // True when daemon i's trace log has a line holding text.
  bool Logged(size_t i, const std::string& text) const {
    for (const std::string& line : daemons[i]->Log())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  // The link's state as daemon i answers Sites on the bus.
  struct LinkRead {
    QString state, site, broker, error;
    qint64 stateMs = 0, retryInMs = 0;
    uint remoteMachines = 0, staleMachines = 0;
    qint64 staleForMs = 0;
  };
  LinkRead SitesOf(size_t i) {
    QDBusMessage reply = clients[i]->Call(kRoot, kCensusIface, QStringLiteral("Sites"));
    LinkRead link;
    const QVariantList a = reply.arguments();
    if (reply.type() != QDBusMessage::ReplyMessage || a.size() != 9) {
      link.state = QStringLiteral("no answer: ") + reply.errorName();
      return link;
    }
    link = {a[0].toString(),   a[1].toString(), a[2].toString(), a[3].toString(),  a[4].toLongLong(),
            a[5].toLongLong(), a[6].toUInt(),   a[7].toUInt(),   a[8].toLongLong()};
    return link;
  }
  // The "Sites:" line of `vendrakectl status` against daemon i; empty when there is none.
  std::string SitesLine(size_t i) {
    QProcess ctl;
    ctl.start(QStringLiteral(VENDRAKECTL_PATH),
              {QStringLiteral("--address"), daemons[i]->BusAddress(), QStringLiteral("status")});
    if (!ctl.waitForFinished(10000)) ctl.kill();
    const std::string out = ctl.readAllStandardOutput().toStdString();
    const size_t at = out.find("Sites:");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
  }

  // `vendrakectl metrics` against daemon i.
  std::string MetricsText(size_t i) {
    QProcess ctl;
    ctl.start(QStringLiteral(VENDRAKECTL_PATH),
              {QStringLiteral("--address"), daemons[i]->BusAddress(), QStringLiteral("metrics")});
    if (!ctl.waitForFinished(10000)) ctl.kill();
    return ctl.readAllStandardOutput().toStdString();
  }

  QString Start(size_t i, const char* app) {
    QString path = clients[i]->StartInstance(QString::fromLatin1(app));
    EXPECT_FALSE(path.isEmpty()) << app << " on daemon " << i;
    return path;
  }

  // One broker in the broker host, listening on its address on each LAN.
  std::unique_ptr<SandboxBroker> SharedBroker() {
    return std::make_unique<SandboxBroker>(sites.Lan('A'), TwoSites::kBrokerHost,
                                           SandboxBroker::OpenListener(sites.BrokerAddress('A')) +
                                               SandboxBroker::OpenListener(sites.BrokerAddress('B')),
                                           sites.BrokerAddress('A'));
  }

  TwoSites sites;
  TempDir broker_dir;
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
  // Status tells the link: A1 holds B1, the one machine of B whose manager runs; B2, without an
  // instance, has its manager and so its link stopped.
  const std::string brokerA = sites.BrokerAddress('A') + ":1883";
  LinkRead link = SitesOf(0);
  EXPECT_EQ(link.state, "connected");
  EXPECT_EQ(link.site, "A");
  EXPECT_EQ(link.broker.toStdString(), brokerA);
  EXPECT_EQ(link.error, "");
  EXPECT_EQ(link.remoteMachines, 1u);
  EXPECT_EQ(link.staleMachines, 0u);
  EXPECT_EQ(SitesOf(3).state, "stopped");
  EXPECT_EQ(SitesOf(3).site, "B");
  const std::string connectedLine = SitesLine(0);
  EXPECT_EQ(connectedLine.rfind("Sites:            site A, broker " + brokerA + ", connected for ", 0), 0u)
      << connectedLine;
  EXPECT_NE(connectedLine.find("; 1 remote machine, none stale"), std::string::npos) << connectedLine;

  broker->Kill();
  // Each site keeps its LAN census and the other site's machines, stale, for the grace time (six
  // keepalives, 30 s), and its status says so.
  EXPECT_TRUE(WaitUntil([&] {
    link = SitesOf(0);
    return link.state == "waiting";
  })) << link.state.toStdString();
  EXPECT_FALSE(link.error.isEmpty());
  EXPECT_GT(link.retryInMs, 0);
  EXPECT_EQ(link.remoteMachines, 1u);
  EXPECT_EQ(link.staleMachines, 1u);
  EXPECT_GT(link.staleForMs, 0);
  EXPECT_LE(link.staleForMs, 31500);
  std::string waitingLine;
  EXPECT_TRUE(WaitUntil([&] {
    waitingLine = SitesLine(0);
    return waitingLine.find("waiting to reconnect in ") != std::string::npos;
  })) << waitingLine;
  EXPECT_NE(waitingLine.find("; 1 remote machine, stale, kept for "), std::string::npos) << waitingLine;
  // A change on a LAN is still seen there.
  Start(3, "Editor");
  EXPECT_TRUE(CensusesBecome({{"Editor", {1, 1, 1, 1}}}, {2}));
  EXPECT_TRUE(CensusesBecome(whole, {0, 1}));
  // The daemon that started meanwhile has met no broker yet: it knows its LAN alone.
  EXPECT_TRUE(CensusesBecome({{"Editor", {0, 0, 1, 1}}}, {3}));
  EXPECT_TRUE(
      WaitUntil([&] { return Logged(0, "MQTT connection to ") && Logged(0, "remote machines stale"); }));
  ASSERT_TRUE(broker->Start()) << broker->Log();
  EXPECT_TRUE(CensusesBecome({{"Editor", {1, 1, 1, 1}}}, {0, 1, 2, 3}, 40000));
  // Connected again, both machines of B fresh.
  EXPECT_TRUE(WaitUntil([&] {
    link = SitesOf(0);
    return link.state == "connected" && link.remoteMachines == 2 && link.staleMachines == 0;
  })) << link.state.toStdString()
      << " " << link.remoteMachines << " " << link.staleMachines;
  EXPECT_EQ(link.error, "");
  EXPECT_EQ(link.staleForMs, 0);
  const std::string backLine = SitesLine(0);
  EXPECT_NE(backLine.find(", connected for "), std::string::npos) << backLine;
  EXPECT_NE(backLine.find("; 2 remote machines, none stale"), std::string::npos) << backLine;
  // The metrics tell the same: the link's state by name, the one reconnect, the machines.
  const std::string metrics = MetricsText(0);
  for (const char* line :
       {"vendrake_site_link_state{state=\"connected\"} 1\n",
        "vendrake_site_link_state{state=\"waiting\"} 0\n", "vendrake_site_reconnects_total 1\n",
        "vendrake_site_remote_machines 2\n", "vendrake_site_stale_machines 0\n",
        "vendrake_site_messages_dropped_total{reason=\"malformed\"} 0\n"})
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
  EXPECT_EQ(metrics.find("vendrake_site_messages_taken_total 0\n"), std::string::npos) << metrics;
}

TEST_F(SitesCensusTest, WithoutABrokerTheLanCensusGoesOnAndTheLogSaysWhy) {
  // Nothing listens at the broker host.
  StartDaemons([&](char site) { return sites.BrokerAddress(site); });
  Start(0, "Editor");
  Start(1, "Editor");
  Start(2, "Editor");
  EXPECT_TRUE(CensusesBecome({{"Editor", {1, 1, 0, 0}}}, {0, 1}));
  EXPECT_TRUE(CensusesBecome({{"Editor", {0, 0, 1, 0}}}, {2, 3}));
  EXPECT_TRUE(
      WaitUntil([&] { return Logged(0, "MQTT cannot connect to ") && Logged(0, "MQTT next try in "); }));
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

namespace vendrake::host_test {
namespace {

TEST_F(SitesCensusTest, GarbageFromTheBrokerIsDroppedWithALineAndTheCensusStaysBounded) {
  auto broker = SharedBroker();
  ASSERT_TRUE(broker->Start()) << broker->Log();
  StartDaemons([&](char site) { return sites.BrokerAddress(site); });
  Start(0, "Editor");
  Start(2, "Editor");
  ASSERT_TRUE(CensusesBecome({{"Editor", {1, 0, 1, 0}}}));

  // A publisher inside the broker host, on LAN B: what a broken or hostile machine could send.
  const std::string good = R"({"site":"C","address":"10.9.0.1","time":1,"counts":{"Fake":1}})";
  std::vector<std::pair<std::string, std::string>> garbage{
      {"vendrake/C/10.9.0.1", "{not json"},
      {"vendrake/C/10.9.0.2", R"({"site":"C","address":"10.9.0.2","time":1,"counts":{"Fake":-5}})"},
      {"vendrake/C/10.9.0.3", R"({"site":"C","address":"10.9.0.3","time":1,"counts":{"Fake":2147483647}})"},
      {"vendrake/C/10.9.0.4", std::string(200 * 1024, '{')},
      {"vendrake/C/not-an-address", good},
      {"vendrake/C D/10.9.0.1", good},
      {"vendrake/C/10.9.0.5", good},  // a body whose address is not its topic's
  };
  ASSERT_TRUE(PublishRetained(sites.Lan('A'), TwoSites::kBrokerHost, sites.BrokerAddress('B'), garbage));
  // 10,000 machines of a made-up site: the census holds 4,096 remote machines and no more, the
  // other real site's machine among them; the made-up ones push out only each other.
  std::vector<std::pair<std::string, std::string>> flood;
  for (int i = 0; i < 10000; ++i) {
    const std::string address = "10.8." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    flood.emplace_back("vendrake/F/" + address,
                       R"({"site":"F","address":")" + address + R"(","time":1,"counts":{"Fake":1}})");
  }
  ASSERT_TRUE(PublishRetained(sites.Lan('A'), TwoSites::kBrokerHost, sites.BrokerAddress('B'), flood));

  for (size_t i : {size_t{0}, size_t{2}}) {
    // Under the address sanitizer the daemon files the flood several times slower.
    EXPECT_TRUE(WaitUntil([&] { return clients[i]->NetCount(QStringLiteral("Fake")) == 4095; },
                          VENDRAKE_UNDER_ASAN ? 200000 : 60000))
        << "daemon " << i << " counts " << clients[i]->NetCount(QStringLiteral("Fake"));
    EXPECT_TRUE(daemons[i]->Running());
    for (const char* why :
         {"MQTT-DROP: 'vendrake/C/10.9.0.1'=> ", "MQTT-DROP: 'vendrake/C/10.9.0.2'=> ",
          "MQTT-DROP: 'vendrake/C/10.9.0.3'=> ", "MQTT-DROP: 'vendrake/C/not-an-address'=> ",
          "MQTT-DROP: 'vendrake/C D/10.9.0.1'=> ", "MQTT-DROP: 'vendrake/C/10.9.0.5'=> ",
          "MQTT-EVICT: the remote census is full; 'vendrake/F/"})
      EXPECT_TRUE(Logged(i, why)) << "daemon " << i << " logged no line with " << why;
    // The 200 KiB one is more than the daemon takes: the broker never sends it.
    EXPECT_FALSE(Logged(i, "vendrake/C/10.9.0.4"));
  }
  // The sites' own census is as it was, beside the made-up machines.
  EXPECT_EQ(clients[0]->NetCount(QStringLiteral("Editor")), 2);
  EXPECT_EQ(clients[2]->NetCount(QStringLiteral("Editor")), 2);
}

TEST_F(SitesCensusTest, AWrongPasswordIsToldInTheLogAndTheLanCensusGoesOn) {
  // A broker that takes only the site users of its password file.
  const std::string passwords = broker_dir.File("passwd");
  ASSERT_EQ(std::system(("mosquitto_passwd -b -c " + passwords + " A right-one >/dev/null 2>&1").c_str()), 0);
  SandboxBroker broker(sites.Lan('A'), TwoSites::kBrokerHost,
                       "listener 1883 " + sites.BrokerAddress('A') +
                           "\nallow_anonymous false\npassword_file " + passwords + "\n",
                       sites.BrokerAddress('A'));
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const std::string passwordFile = broker_dir.File("mqtt.password");
  WriteFile(passwordFile, "wrong-one\n");
  chmod(passwordFile.c_str(), 0600);
  StartDaemons([&](char site) { return sites.BrokerAddress(site); }, 5,
               {"\"MQTT_USERNAME\"=\"A\"", "\"MQTT_PASSWORD_FILE\"=\"" + passwordFile + "\""});
  Start(0, "Editor");
  Start(1, "Editor");
  EXPECT_TRUE(CensusesBecome({{"Editor", {1, 1, 0, 0}}}, {0, 1}));
  EXPECT_TRUE(WaitUntil([&] { return Logged(0, "not authorised"); }, 10000));
  // The password is in no line of the log.
  for (const std::string& line : daemons[0]->Log())
    EXPECT_EQ(line.find("wrong-one"), std::string::npos) << line;
}

}  // namespace
}  // namespace vendrake::host_test

namespace vendrake::host_test {
namespace {

// The daemon's peak resident memory in KiB (VmHWM).
long PeakRssKiB(qint64 pid) { return ProcStatusKiB("/proc/" + std::to_string(pid) + "/status", "VmHWM"); }

// The sites as the documentation sets them up: one broker with the documented ACL and a user per
// machine ("<site>/<address>", password "pw-<user>"), the sites' own users (a site's bridge's)
// beside them, and the daemons each with its own user. Someone who holds one of these
// credentials, or another site's, tries what a hostile tester tried.
class HeldSitesTest : public SitesCensusTest {
 protected:
  // The address of daemon i before it starts.
  std::string AddressOf(size_t i) { return sites.Lan(kHosts[i].site).Address(kHosts[i].host); }
  std::string UserOf(size_t i) { return std::string(1, kHosts[i].site) + "/" + AddressOf(i); }

  std::unique_ptr<SandboxBroker> DocumentedBroker() {
    const std::string passwords = broker_dir.File("passwd");
    std::vector<std::string> users{"A", "B", "F"};
    for (size_t i = 0; i < std::size(kHosts); ++i) users.push_back(UserOf(i));
    bool first = true;
    for (const std::string& user : users) {
      const std::string command = "mosquitto_passwd -b " + std::string(first ? "-c " : "") + passwords +
                                  " '" + user + "' 'pw-" + user + "' >/dev/null 2>&1";
      EXPECT_EQ(std::system(command.c_str()), 0) << command;
      first = false;
    }
    std::string config;
    for (char site : {'A', 'B'}) config += "listener 1883 " + sites.BrokerAddress(site) + "\n";
    config += "allow_anonymous false\npassword_file " + passwords +
              "\nacl_file " VENDRAKE_SOURCE_DIR "/doc/sites/vendrake.acl\n";
    // The packet limit and the client ids as the documented configuration sets them.
    std::ifstream documented(VENDRAKE_SOURCE_DIR "/doc/sites/broker-a.conf");
    for (std::string line; std::getline(documented, line);)
      if (line.rfind("max_packet_size ", 0) == 0 || line.rfind("use_username_as_clientid ", 0) == 0)
        config += line + "\n";
    return std::make_unique<SandboxBroker>(sites.Lan('A'), TwoSites::kBrokerHost, config,
                                           sites.BrokerAddress('A'));
  }

  // Starts the daemons, each logged on as its own user, with the lines given for all.
  // (Its own lines first: lines may open a further key, such as the caps'.)
  void StartHeldDaemons(const std::vector<std::string>& lines) {
    StartDaemons([&](char site) { return sites.BrokerAddress(site); }, 5, {},
                 [&](size_t i) {
                   const std::string file = broker_dir.File("pw-" + std::to_string(i));
                   WriteFile(file, "pw-" + UserOf(i) + "\n");
                   chmod(file.c_str(), 0600);
                   std::vector<std::string> all{"\"MQTT_USERNAME\"=\"" + UserOf(i) + "\"",
                                                "\"MQTT_PASSWORD_FILE\"=\"" + file + "\""};
                   all.insert(all.end(), lines.begin(), lines.end());
                   return all;
                 });
  }

  // Publishes from inside the broker host, on LAN B, as user.
  bool Publish(const std::string& user, const std::vector<std::pair<std::string, std::string>>& messages) {
    return PublishRetained(sites.Lan('A'), TwoSites::kBrokerHost, sites.BrokerAddress('B'), messages, user);
  }

  static std::string Counts(const std::string& site, const std::string& address, const std::string& counts) {
    return R"({"site":")" + site + R"(","address":")" + address + R"(","time":1,"counts":{)" + counts + "}}";
  }
};

TEST_F(HeldSitesTest, AnotherSitesUsersCanNeitherMakeUpMachinesNorCloseACap) {
  auto broker = DocumentedBroker();
  ASSERT_TRUE(broker->Start()) << broker->Log();
  // A cap of 5 Editors over both sites, refused beyond.
  StartHeldDaemons({"\"LIMIT_ACTION\"=\"refuse\"", "",
                    "[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses\\Limits]", "\"Editor\"=dword:00000005"});
  Start(0, "Editor");
  Start(2, "Editor");
  ASSERT_TRUE(CensusesBecome({{"Editor", {1, 0, 1, 0}}}));

  // A machine of site B makes up another machine of B; B's own site user (its bridge's) makes up
  // one with more Editors than a machine runs.
  const std::string madeUp = "10.77.122.77";
  const std::string implausible = "10.77.122.78";
  ASSERT_TRUE(Publish(UserOf(3), {{"vendrake/B/" + madeUp, Counts("B", madeUp, R"("Editor":3)")}}));
  ASSERT_TRUE(Publish("B", {{"vendrake/B/" + implausible, Counts("B", implausible, R"("Editor":100000)")}}));
  // (Site B's own daemons leave B's machines to their LAN.)
  EXPECT_TRUE(
      WaitUntil([&] { return Logged(0, "MQTT-DROP: 'vendrake/B/" + implausible + "'=> count 100000"); }));
  EXPECT_TRUE(CensusesBecome({{"Editor", {1, 0, 1, 0}}}));
  // Site A starts Editors up to the cap: none is refused.
  for (int n = 0; n < 3; ++n) Start(0, "Editor");
  EXPECT_TRUE(CensusesBecome({{"Editor", {4, 0, 1, 0}}}));
  // The sixth is refused, as the cap says.
  EXPECT_TRUE(clients[0]->StartInstance(QStringLiteral("Editor")).isEmpty());
}

TEST_F(HeldSitesTest, AForgedOrEmptiedRetainedMessageIsRightAgainWithinTheRepublishPeriod) {
  auto broker = DocumentedBroker();
  ASSERT_TRUE(broker->Start()) << broker->Log();
  StartHeldDaemons({"\"MQTT_REPUBLISH\"=dword:00000005"});
  Start(0, "Editor");
  Start(2, "Editor");
  ASSERT_TRUE(CensusesBecome({{"Editor", {1, 0, 1, 0}}}));
  // Site B's own user (its bridge's) may write B's machines: it removes B1 and, next, forges its
  // count. Each time B1's next publish, within 5 s, puts it right.
  const std::string b1 = AddressOf(2);
  for (const std::string& forged : {std::string(), Counts("B", b1, R"("Editor":7)")}) {
    const auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(Publish("B", {{"vendrake/B/" + b1, forged}}));
    // A1 took the forgery (its line names its size; B1's own messages are longer by their time).
    const std::string taken = "MQTT -> vendrake/B/" + b1 +
                              (forged.empty() ? " (gone)" : " " + std::to_string(forged.size()) + " bytes");
    ASSERT_TRUE(WaitUntil([&] { return Logged(0, taken); }, 5000)) << taken;
    EXPECT_TRUE(CensusesBecome({{"Editor", {1, 0, 1, 0}}}, {0, 1, 2, 3}, 8000))
        << (forged.empty() ? "emptied" : "forged");
    EXPECT_LE(std::chrono::steady_clock::now() - since, std::chrono::seconds(7));
  }
}

TEST_F(HeldSitesTest, MadeUpMachinesAndApplicationsNeverKeepARealMachineOut) {
  auto broker = DocumentedBroker();
  ASSERT_TRUE(broker->Start()) << broker->Log();
  StartHeldDaemons({});
  Start(0, "Editor");
  Start(2, "Editor");
  ASSERT_TRUE(CensusesBecome({{"Editor", {1, 0, 1, 0}}}));
  // The user of a site F fills the remote applications beside B1's Editor: four machines of 4,095
  // made-up names.
  std::vector<std::pair<std::string, std::string>> names;
  for (int m = 0; m < 4; ++m) {
    const std::string address = "10.7.0." + std::to_string(m + 1);
    std::string counts;
    for (int n = 0; n < (m < 3 ? 1024 : 1023); ++n)
      counts += (n ? "," : "") + std::string("\"Fake") + std::to_string(m * 1024 + n) + "\":1";
    names.emplace_back("vendrake/F/" + address, Counts("F", address, counts));
  }
  ASSERT_TRUE(Publish("F", names));
  EXPECT_TRUE(WaitUntil([&] { return clients[0]->NetCount(QStringLiteral("Fake4094")) == 1; }));
  // B1's next change brings an application that did not fit: it is taken, and the names of F
  // make room.
  Start(2, "Viewer");
  EXPECT_TRUE(WaitUntil([&] { return clients[0]->NetCount(QStringLiteral("Viewer")) == 1; }))
      << clients[0]->SortedCensusText().left(300).toStdString();
  EXPECT_TRUE(Logged(
      0, "MQTT-EVICT: the remote census is full; 'vendrake/B/" + AddressOf(2) + "' took the place of F/"));

  // Then 5,000 made-up machines of F, more than the census holds; B2 starts later and is counted.
  std::vector<std::pair<std::string, std::string>> flood;
  for (int i = 0; i < 5000; ++i) {
    const std::string address = "10.8." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    flood.emplace_back("vendrake/F/" + address, Counts("F", address, R"("Fake":1)"));
  }
  ASSERT_TRUE(Publish("F", flood));
  EXPECT_TRUE(WaitUntil([&] { return Logged(0, "MQTT-EVICT: the remote census is full; 'vendrake/F/10.8."); },
                        VENDRAKE_UNDER_ASAN ? 120000 : 30000));
  Start(3, "Editor");
  EXPECT_TRUE(WaitUntil([&] { return clients[0]->NetCount(QStringLiteral("Editor")) == 3; }, 20000))
      << clients[0]->NetCount(QStringLiteral("Editor"));
  EXPECT_EQ(clients[0]->NetCount(QStringLiteral("Viewer")), 1);

  // The made-up machines cleared, the census is exactly the real one.
  for (auto& [topic, body] : flood) body.clear();
  for (auto& [topic, body] : names) body.clear();
  ASSERT_TRUE(Publish("F", flood));
  ASSERT_TRUE(Publish("F", names));
  EXPECT_TRUE(CensusesBecome({{"Editor", {1, 0, 1, 1}}, {"Viewer", {0, 0, 1, 0}}}, {0, 1, 2, 3},
                             VENDRAKE_UNDER_ASAN ? 120000 : 30000));
}

TEST_F(HeldSitesTest, TakingOverAMachinesFormerClientIdDoesNotKnockItOffTheOtherSite) {
  // A broker that lets anyone log on, as one with a shared site password does for its holders.
  auto broker = SharedBroker();
  ASSERT_TRUE(broker->Start()) << broker->Log();
  StartDaemons([&](char site) { return sites.BrokerAddress(site); });
  Start(0, "Editor");
  Start(2, "Editor");
  ASSERT_TRUE(CensusesBecome({{"Editor", {1, 0, 1, 0}}}));
  // Again and again, a client logs on under the id B1's link had when it was "vendrake/<site>/<address>".
  const std::string id = "vendrake/B/" + AddressOf(2);
  int missing = 0, samples = 0;
  for (int round = 0; round < 10; ++round) {
    ASSERT_TRUE(PublishRetained(sites.Lan('A'), TwoSites::kBrokerHost, sites.BrokerAddress('B'),
                                {{"vendrake/X/10.1.1.1", ""}}, {}, id));
    for (int k = 0; k < 3; ++k) {
      ++samples;
      if (clients[0]->NetCount(QStringLiteral("Editor")) != 2) ++missing;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_EQ(missing, 0) << "B1 was out of A1's census in " << missing << " of " << samples << " samples";
  EXPECT_FALSE(Logged(2, "MQTT connection to "));
}

TEST_F(HeldSitesTest, AHugeMessageRaisesNoDaemonsMemoryAndDropsNoLink) {
  // A broker without a packet limit of its own: the daemons hold alone.
  auto broker = SharedBroker();
  ASSERT_TRUE(broker->Start()) << broker->Log();
  StartDaemons([&](char site) { return sites.BrokerAddress(site); });
  Start(0, "Editor");
  Start(2, "Editor");
  ASSERT_TRUE(CensusesBecome({{"Editor", {1, 0, 1, 0}}}));
  std::vector<long> before;
  for (size_t i = 0; i < 4; ++i) before.push_back(PeakRssKiB(daemons[i]->Pid()));

  // 100 MB, retained, for a made-up machine.
  ASSERT_TRUE(PublishRetained(sites.Lan('A'), TwoSites::kBrokerHost, sites.BrokerAddress('B'),
                              {{"vendrake/F/10.9.9.1", std::string(100'000'000, '{')}}));
  // B2's link starts now and is sent every retained message, the 100 MB one among them.
  Start(3, "Editor");
  EXPECT_TRUE(CensusesBecome({{"Editor", {1, 0, 1, 1}}}));
  // A change still flows both ways: the links stand.
  Start(1, "Viewer");
  EXPECT_TRUE(CensusesBecome({{"Editor", {1, 0, 1, 1}}, {"Viewer", {0, 1, 0, 0}}}));
  for (size_t i = 0; i < 4; ++i) {
    const long rise = PeakRssKiB(daemons[i]->Pid()) - before[i];
    EXPECT_LT(rise, 20 * 1024) << "daemon " << i << " peak rose by " << rise << " KiB";
    for (const std::string& line : daemons[i]->Log())
      EXPECT_EQ(line.find("MQTT connection to "), std::string::npos) << "daemon " << i << ": " << line;
  }
  EXPECT_NE(broker->Log().find("Dropping too large outgoing PUBLISH"), std::string::npos);
}

// Publishes one message as user, without reconnecting; true when the broker acknowledged it,
// false when it closed the connection (or nothing happened within 20 s).
bool PublishOnce(const SandboxLan& lan, int host, const std::string& address, const std::string& user,
                 const std::string& topic, const std::string& body, std::chrono::milliseconds& took) {
  mosquitto_lib_init();
  lan::EnterHost inside(lan.Name(), host);
  mosquitto* client = mosquitto_new(nullptr, true, nullptr);
  mosquitto_username_pw_set(client, user.c_str(), ("pw-" + user).c_str());
  int acknowledged = 0;
  mosquitto_user_data_set(client, &acknowledged);
  mosquitto_publish_callback_set(client, [](mosquitto*, void* data, int) { *static_cast<int*>(data) = 1; });
  const auto start = std::chrono::steady_clock::now();
  bool connected = mosquitto_connect(client, address.c_str(), kMqttPort, 30) == MOSQ_ERR_SUCCESS;
  if (connected)
    connected = mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(body.size()), body.data(),
                                  1, true) == MOSQ_ERR_SUCCESS;
  while (connected && !acknowledged && std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
    connected = mosquitto_loop(client, 100, 1) == MOSQ_ERR_SUCCESS;
  took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  mosquitto_destroy(client);
  return acknowledged != 0;
}

TEST_F(HeldSitesTest, TheDocumentedBrokerRefusesAHugeMessageAtOnceAndEveryLinkStands) {
  auto broker = DocumentedBroker();
  ASSERT_TRUE(broker->Start()) << broker->Log();
  StartHeldDaemons({});
  Start(0, "Editor");
  Start(2, "Editor");
  ASSERT_TRUE(CensusesBecome({{"Editor", {1, 0, 1, 0}}}));
  // Site F's user sends 260 MB: the broker reads the packet's length and closes the connection.
  std::chrono::milliseconds took{};
  EXPECT_FALSE(PublishOnce(sites.Lan('A'), TwoSites::kBrokerHost, sites.BrokerAddress('B'), "F",
                           "vendrake/F/10.9.9.2", std::string(260'000'000, '{'), took));
  EXPECT_LT(took, std::chrono::seconds(10));
  // A message of a plausible size goes through as before.
  EXPECT_TRUE(PublishOnce(sites.Lan('A'), TwoSites::kBrokerHost, sites.BrokerAddress('B'), "F",
                          "vendrake/F/10.9.9.3", Counts("F", "10.9.9.3", R"("Viewer":1)"), took));
  EXPECT_TRUE(WaitUntil([&] { return clients[0]->NetCount(QStringLiteral("Viewer")) == 1; }));
  Start(1, "Editor");
  EXPECT_TRUE(WaitUntil([&] { return clients[2]->NetCount(QStringLiteral("Editor")) == 3; }));
  for (size_t i : {size_t{0}, size_t{2}})
    for (const std::string& line : daemons[i]->Log())
      EXPECT_EQ(line.find("MQTT connection to "), std::string::npos) << "daemon " << i << ": " << line;
}

}  // namespace
}  // namespace vendrake::host_test
