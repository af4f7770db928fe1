// The metrics of real daemons on a sandbox LAN of three hosts (daemons_lan_test.sh): a real
// Prometheus scrapes them while instances start and end, and its query API must answer with the
// counts that were started; then the endpoint of one daemon gets bad input while its census and
// bus go on. This program runs inside host 1.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "lan_daemons.h"
#include "sanitizer.h"
#include "vendrake/client.h"

namespace vendrake::lan_test {
namespace {

using namespace std::chrono_literals;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// One started instance of an application on a host's daemon; ends when destroyed.
std::unique_ptr<Connection> Start(const Host& host, const std::string& application) {
  auto instance = std::make_unique<Connection>(Bus::AtAddress(host.bus));
  instance->Initialize(application);
  instance->StartNetworkValidation();
  return instance;
}

class MetricsOnLan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (hosts_.size() != 3 || port_ == 0) GTEST_SKIP() << "run by daemons_lan_test.sh on a sandbox LAN";
  }

  const std::vector<Host> hosts_ = LanHosts();
  const uint16_t port_ = static_cast<uint16_t>(std::atoi(Env("VENDRAKE_METRICS_PORT").c_str()));
};

// ---- A real Prometheus

class PrometheusOnLan : public MetricsOnLan {
 protected:
  void SetUp() override {
    MetricsOnLan::SetUp();
    if (IsSkipped()) return;
    std::string server = Env("VENDRAKE_PROMETHEUS");
    if (server.empty()) GTEST_SKIP() << "no Prometheus";
    size_t colon = server.rfind(':');
    promHost_ = server.substr(0, colon);
    promPort_ = static_cast<uint16_t>(std::atoi(server.c_str() + colon + 1));
    ASSERT_TRUE(Eventually([&] { return HttpGet(promHost_, promPort_, "/-/ready").status == 200; }, 60s))
        << "Prometheus did not become ready";
    // Every daemon has been scraped once at least.
    ASSERT_TRUE(Eventually([&] { return Values("up{job=\"vendrake\"} == 1").size() == 3; }, 30s))
        << Query("up").dump();
  }

  // The result of an instant query: the vector of series, or a null on failure.
  nlohmann::json Query(const std::string& promql) {
    HttpAnswer a = HttpGet(promHost_, promPort_, "/api/v1/query?query=" + UrlEncode(promql));
    if (a.status != 200) return nullptr;
    nlohmann::json doc = nlohmann::json::parse(a.body, nullptr, false);
    if (doc.is_discarded() || doc["status"] != "success") return nullptr;
    return doc["data"]["result"];
  }

  // The values of a query by the series' label (instance, say).
  std::map<std::string, double> Values(const std::string& promql, const std::string& label = "instance") {
    std::map<std::string, double> values;
    nlohmann::json result = Query(promql);
    if (!result.is_array()) return values;
    for (const auto& series : result) {
      values[series["metric"].value(label, "")] = std::stod(series["value"][1].get<std::string>());
    }
    return values;
  }

  // The same value from each of the three daemons.
  std::map<std::string, double> FromEach(double value) {
    std::map<std::string, double> expected;
    for (const Host& h : hosts_) expected[h.address + ":" + std::to_string(port_)] = value;
    return expected;
  }

  ::testing::AssertionResult Answers(const std::string& promql, const std::map<std::string, double>& expected,
                                     const std::string& label = "instance") {
    if (Eventually([&] { return Values(promql, label) == expected; }, 20s)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << promql << " answers " << Query(promql).dump();
  }

  std::string promHost_;
  uint16_t promPort_ = 0;
};

TEST_F(PrometheusOnLan, AnswersWithTheCountsThatWereStartedAndTheirPeak) {
  const Host &h1 = hosts_[0], &h2 = hosts_[1], &h3 = hosts_[2];
  std::vector<std::unique_ptr<Connection>> editors;
  editors.push_back(Start(h1, "LanEditor"));
  editors.push_back(Start(h1, "LanEditor"));
  editors.push_back(Start(h2, "LanEditor"));
  editors.push_back(Start(h3, "LanEditor"));
  auto calc = Start(h2, "LanCalc");

  // Every daemon's census holds the whole network; each knows its own instances for certain.
  EXPECT_TRUE(Answers("vendrake_network_instances{application=\"LanEditor\"}", FromEach(4)));
  EXPECT_TRUE(Answers("vendrake_network_instances{application=\"LanCalc\"}", FromEach(1)));
  EXPECT_TRUE(Answers("max by (machine) (vendrake_instances{application=\"LanEditor\"})",
                      {{h1.address, 2}, {h2.address, 1}, {h3.address, 1}}, "machine"));
  EXPECT_TRUE(Answers("vendrake_local_instances{application=\"LanEditor\"}",
                      {{h1.address + ":" + std::to_string(port_), 2},
                       {h2.address + ":" + std::to_string(port_), 1},
                       {h3.address + ":" + std::to_string(port_), 1}}));
  EXPECT_TRUE(Answers("vendrake_machines", FromEach(3)));
  EXPECT_TRUE(Answers("vendrake_network_manager_running", FromEach(1)));
  EXPECT_TRUE(Answers("vendrake_clients", {{h1.address + ":" + std::to_string(port_), 2},
                                           {h2.address + ":" + std::to_string(port_), 2},
                                           {h3.address + ":" + std::to_string(port_), 1}}));

  // Three of the four end, host 3's one among them: the count falls, the peak of the last minutes
  // stays. Host 3 runs nothing any more, so it takes no part in the census and shows none.
  editors.resize(1);
  const std::string i1 = h1.address + ":" + std::to_string(port_), i2 = h2.address + ":" + std::to_string(port_),
                    i3 = h3.address + ":" + std::to_string(port_);
  EXPECT_TRUE(Answers("vendrake_network_instances{application=\"LanEditor\"}", {{i1, 1}, {i2, 1}}));
  EXPECT_TRUE(Answers("vendrake_network_manager_running", {{i1, 1}, {i2, 1}, {i3, 0}}));
  EXPECT_TRUE(Answers("max_over_time(vendrake_network_instances{application=\"LanEditor\"}[5m])", FromEach(4)));
  EXPECT_TRUE(Answers("max by (application) (max_over_time(vendrake_network_instances{application=\"LanEditor\"}[5m]))",
                      {{"LanEditor", 4}}, "application"));

  // An application that leaves the census leaves the metrics: no stale series.
  editors.clear();
  EXPECT_TRUE(Answers("vendrake_network_instances{application=\"LanEditor\"}", {}));
  EXPECT_TRUE(Answers("vendrake_instances{application=\"LanEditor\"}", {}));
  EXPECT_TRUE(Answers("vendrake_network_instances{application=\"LanCalc\"}", {{i2, 1}}));
  // Messages were counted on every daemon, and nothing the daemons sent was dropped as malformed.
  EXPECT_TRUE(Eventually([&] { return Values("vendrake_messages_sent_total{kind=\"APP_INF\"} > 0").size() == 3; }));
  EXPECT_TRUE(Answers("vendrake_datagrams_dropped_total{reason=\"malformed\"}", FromEach(0)));
  EXPECT_TRUE(Answers("vendrake_clients", {{i1, 0}, {i2, 1}, {i3, 0}}));
  // Each daemon's own process, under the names Prometheus's conventions give them.
  EXPECT_TRUE(Eventually([&] { return Values("process_resident_memory_bytes > 1e6").size() == 3; }));
  EXPECT_TRUE(Eventually([&] { return Values("process_open_fds > 3").size() == 3; }));
  EXPECT_TRUE(Eventually([&] { return Values("process_cpu_seconds_total >= 0").size() == 3; }));
  EXPECT_TRUE(Eventually([&] { return Values("time() - process_start_time_seconds < 3600").size() == 3; }));
}

// The dashboard in doc/prometheus: every panel's query answers with data from the real Prometheus
// once a capped application runs above its cap, on daemons that keep a history.
TEST_F(PrometheusOnLan, EveryQueryOfTheDashboardAnswersWithData) {
  if (Env("VENDRAKE_LAN_HISTORY").empty()) GTEST_SKIP() << "run with --history";
  // The cap is read afresh once a second.
  for (const Host& h : hosts_) {
    std::ofstream(h.registry, std::ios::app)
        << "\n[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses\\Limits]\n\"LanDashEditor\"=dword:00000001\n";
  }
  std::vector<std::unique_ptr<Connection>> editors;
  editors.push_back(Start(hosts_[0], "LanDashEditor"));
  editors.push_back(Start(hosts_[1], "LanDashEditor"));
  ASSERT_TRUE(Answers("max by (application) (vendrake_overdraft{application=\"LanDashEditor\"})",
                      {{"LanDashEditor", 1}}, "application"));

  std::ifstream file(VENDRAKE_DASHBOARD);
  nlohmann::json dashboard = nlohmann::json::parse(file, nullptr, false);
  ASSERT_FALSE(dashboard.is_discarded()) << VENDRAKE_DASHBOARD;
  size_t queries = 0;
  for (const auto& panel : dashboard["panels"]) {
    if (!panel.contains("targets")) continue;
    for (const auto& target : panel["targets"]) {
      const std::string expr = target["expr"];
      ++queries;
      EXPECT_TRUE(Eventually([&] { return !Values(expr).empty(); }, 30s))
          << panel["title"] << ": " << expr << " answers " << Query(expr).dump();
    }
  }
  EXPECT_EQ(queries, 13u);
}

// The figures without HTTP, over the bus, for a textfile collector.
TEST_F(MetricsOnLan, TheBusGivesTheSameSeriesButTheProcessStartTime) {
  auto keeper = Start(hosts_[0], "LanKeeper");  // host 1 takes part in the census
  auto calc = Start(hosts_[1], "LanBusCalc");
  ASSERT_TRUE(Eventually([&] { return NetCountAt(hosts_[0], "LanBusCalc") == 1; }));
  std::string text = Metrics(Bus::AtAddress(hosts_[0].bus));
  EXPECT_NE(text.find("vendrake_network_instances{application=\"LanBusCalc\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("vendrake_instances{application=\"LanBusCalc\",machine=\"" + hosts_[1].address + "\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("process_"), std::string::npos);
  std::string scraped = HttpGet(hosts_[0].address, port_, "/metrics").body;
  EXPECT_NE(scraped.find("process_start_time_seconds"), std::string::npos);
  EXPECT_NE(scraped.find("process_resident_memory_bytes"), std::string::npos);
}

// ---- Bad input to the endpoint

TEST_F(MetricsOnLan, BadInputLeavesTheDaemonAnsweringWithinItsMemoryAndNoConnectionOpen) {
  const Host &target = hosts_[1], &peer = hosts_[2];
  auto keeper = Start(target, "LanKeeper");  // the network manager runs throughout
  auto peerKeeper = Start(peer, "LanKeeper");
  ASSERT_TRUE(Eventually([&] { return NetCountAt(target, "LanKeeper") == 2; }));
  // A first round of everything below, so that the figures after it compare like with like.
  HttpGet(target.address, port_, "/metrics");
  const long memoryBefore = ResidentKiB(target.pid);
  // The daemon closes that scrape's connection when it sees the client's end, a moment later: the
  // count is taken once it has held still for a while.
  int socketsBefore = SocketCount(target.pid);
  Eventually(
      [&] {
        std::this_thread::sleep_for(300ms);
        const int now = SocketCount(target.pid);
        const bool settled = now == socketsBefore;
        socketsBefore = now;
        return settled;
      },
      5s);
  ASSERT_GT(memoryBefore, 0);
  ASSERT_GT(socketsBefore, 0);

  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"GET /metrics/../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405},
      {"DELETE / HTTP/1.1\r\nHost: x\r\n\r\n", 405},
      {"GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HttpExchange(target.address, port_, c.request).status, c.status) << c.request.substr(0, 40);
  }

  // A thousand connections left idle, and one that asks and never reads.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 1200 && files.rlim_max >= 1200) {
    files.rlim_cur = 1200;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    int fd = ConnectTcp(target.address, port_, 2s);
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_GE(idle.size(), 990u) << "the listen queue took fewer connections";
  int silent = ConnectTcp(target.address, port_, 2s);
  ASSERT_GE(silent, 0);
  int small = 4096;
  ::setsockopt(silent, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string scrape = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(silent, scrape.data(), scrape.size(), MSG_NOSIGNAL);

  // Meanwhile the daemon answers its bus at once, hears its peers, and still serves a scrape.
  for (int i = 0; i < 20; ++i) {
    auto asked = std::chrono::steady_clock::now();
    Snapshot(Bus::AtAddress(target.bus));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
  }
  auto fromPeer = Start(peer, "LanWhileFlooded");
  EXPECT_TRUE(Eventually([&] { return NetCountAt(target, "LanWhileFlooded") == 1; }, 5s));
  HttpAnswer scraped;
  EXPECT_TRUE(Eventually([&] { return (scraped = HttpGet(target.address, port_, "/metrics")).status == 200; }, 15s));
  EXPECT_NE(scraped.body.find("vendrake_network_instances{application=\"LanWhileFlooded\"} 1"), std::string::npos);

  for (int fd : idle) ::close(fd);
  ::close(silent);
  fromPeer.reset();
  // The daemon's deadlines (5 s to ask, 10 s to read) end whatever it still holds.
  EXPECT_TRUE(Eventually([&] { return SocketCount(target.pid) == socketsBefore; }, 20s))
      << SocketCount(target.pid) << " sockets, " << socketsBefore << " before";
  const long memoryAfter = ResidentKiB(target.pid);
#if VENDRAKE_UNDER_ASAN
  // The sanitizer keeps freed memory in its quarantine: the daemon's size tells nothing here.
#else
  EXPECT_LE(memoryAfter, memoryBefore + memoryBefore / 10) << memoryBefore << " KiB before";
#endif
  RecordProperty("ResidentKiBBefore", std::to_string(memoryBefore));
  RecordProperty("ResidentKiBAfter", std::to_string(memoryAfter));
  std::printf("daemon memory %ld KiB before the bad input, %ld KiB after\n", memoryBefore, memoryAfter);
}

}  // namespace
}  // namespace vendrake::lan_test
