// The coordinator's seat keeper against a real etcd cluster (tests/limits/etcd_cluster.sh): three
// members on hosts 1..3 of a sandbox LAN and a TLS member on host 1; this program runs in host 4.
// Every test keeps its keys under a prefix of its own and drives keepers only through SeatKeeper.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "limits/coordinator_settings.h"
#include "limits/etcd_seat_keeper.h"
#include "support/journal.h"

namespace vendrake {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}
fs::path ClusterDir() { return Env("VENDRAKE_ETCD_DIR"); }
std::string ReadLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}
std::vector<std::string> Members() {
  std::vector<std::string> out;
  std::stringstream list(ReadLine(ClusterDir() / "endpoints"));
  for (std::string url; std::getline(list, url, ',');) out.push_back(url);
  return out;
}
// "10.77.X.I" of member I (1..3).
std::string MemberAddress(int member) {
  std::string url = Members()[static_cast<size_t>(member - 1)];
  return url.substr(7, url.rfind(':') - 7);
}

std::string Run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  return out;
}
void Cluster(const std::string& verb, int member) {
  Run(Env("VENDRAKE_ETCD_CLUSTER") + " " + verb + " " + ClusterDir().string() + " " + std::to_string(member));
}

// The keys under prefix as the cluster holds them, read with etcdctl.
std::vector<std::string> KeysUnder(const std::string& prefix) {
  std::string out =
      Run("ETCDCTL_API=3 etcdctl --endpoints=" + ReadLine(ClusterDir() / "endpoints") +
          " --dial-timeout=2s --command-timeout=3s get --prefix --keys-only " + prefix + "/ 2>/dev/null");
  std::vector<std::string> keys;
  std::stringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) keys.push_back(line);
  return keys;
}

// Runs the event loop until done() or the time is up; true when done.
bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limit.count()) return false;
    QEventLoop loop;
    QTimer::singleShot(10, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}
void Pause(std::chrono::milliseconds time) {
  RunUntil([] { return false; }, time);
}

CoordinatorSettings Settings(std::vector<std::string> endpoints, const std::string& prefix,
                             int leaseSeconds = 3) {
  CoordinatorValues values;
  std::string list;
  for (const auto& e : endpoints) list += (list.empty() ? "" : ",") + e;
  values.coordinator = list;
  values.lease = leaseSeconds;
  values.prefix = prefix;
  return ParseCoordinatorSettings(values);
}

std::string UniquePrefix(const std::string& test) {
  static int counter = 0;
  return "/vendrake-test/" + test + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// Answers as they come, by ask id, in the order they came.
struct Answers {
  std::map<uint64_t, SeatAnswer> by;
  std::vector<uint64_t> order;
  SeatKeeper::Answer For(uint64_t id) {
    return [this, id](SeatAnswer answer) {
      EXPECT_EQ(by.count(id), 0u) << "ask " << id << " answered twice";
      by[id] = answer;
      order.push_back(id);
    };
  }
  std::optional<SeatAnswer> Of(uint64_t id) const {
    auto it = by.find(id);
    if (it == by.end()) return std::nullopt;
    return it->second;
  }
  int Count(SeatAnswer answer) const {
    int n = 0;
    for (const auto& [id, a] : by) n += a == answer;
    return n;
  }
};

class EtcdKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    journal::SetSinkForTesting([this](const std::vector<std::string>& entry) {
      for (const auto& field : entry)
        if (field.rfind("VENDRAKE_EVENT=", 0) == 0) events_.push_back(field.substr(15));
    });
  }
  void TearDown() override {
    keepers_.clear();
    journal::SetSinkForTesting({});
  }
  EtcdSeatKeeper& Keeper(CoordinatorSettings settings, std::string stateFile = {},
                         std::chrono::milliseconds reclaim = 30s) {
    EtcdSeatKeeper::Options options;
    options.settings = std::move(settings);
    options.stateFile = std::move(stateFile);
    options.reclaimWindow = reclaim;
    options.machine = "test";
    options.requestTimeout = 1000ms;
    keepers_.push_back(std::make_unique<EtcdSeatKeeper>(std::move(options)));
    return *keepers_.back();
  }
  static SeatRequest Ask(uint64_t id, int cap, std::chrono::milliseconds wait = 0ms, bool refiled = false) {
    SeatRequest request;
    request.id = id;
    request.application = "Editor";
    request.cap = cap;
    request.user = "tester";
    request.wait = wait;
    request.refiled = refiled;
    return request;
  }
  bool Saw(const std::string& event) const {
    return std::find(events_.begin(), events_.end(), event) != events_.end();
  }

  std::vector<std::unique_ptr<EtcdSeatKeeper>> keepers_;
  std::vector<std::string> events_;
  Answers answers_;
};

// Three keepers, each starting at another member, ask for six seats of a cap of three at once.
TEST_F(EtcdKeeperTest, AdmitsUpToTheCapAcrossKeepersAndNoFurther) {
  const std::string prefix = UniquePrefix("cap");
  auto members = Members();
  std::vector<EtcdSeatKeeper*> keepers;
  for (size_t k = 0; k < 3; ++k) {
    std::vector<std::string> order;
    for (size_t m = 0; m < 3; ++m) order.push_back(members[(k + m) % 3]);
    keepers.push_back(&Keeper(Settings(order, prefix)));
  }
  for (uint64_t id = 1; id <= 6; ++id) keepers[id % 3]->Ask(Ask(id, 3), answers_.For(id));
  ASSERT_TRUE(RunUntil([&] { return answers_.by.size() == 6; }, 10s));
  EXPECT_EQ(answers_.Count(SeatAnswer::kAdmitted), 3);
  EXPECT_EQ(answers_.Count(SeatAnswer::kNoSeat), 3);
  // The refused asks leave no key behind; the admitted hold exactly theirs.
  ASSERT_TRUE(RunUntil([&] { return KeysUnder(prefix).size() == 3; }, 5s)) << KeysUnder(prefix).size();
  // Released seats go to the next asks.
  for (uint64_t id = 1; id <= 6; ++id)
    if (answers_.Of(id) == SeatAnswer::kAdmitted) keepers[id % 3]->Release(id);
  for (uint64_t id = 11; id <= 14; ++id) keepers[id % 3]->Ask(Ask(id, 3), answers_.For(id));
  ASSERT_TRUE(RunUntil([&] { return answers_.by.size() == 10; }, 10s));
  EXPECT_EQ(answers_.Count(SeatAnswer::kAdmitted), 6);
}

// Waiters on three keepers ask 150 ms apart and are served in that order as seats free.
TEST_F(EtcdKeeperTest, ServesWaitersInTheOrderTheyAsked) {
  const std::string prefix = UniquePrefix("order");
  auto members = Members();
  std::vector<EtcdSeatKeeper*> keepers = {&Keeper(Settings({members[0], members[1]}, prefix)),
                                          &Keeper(Settings({members[1], members[2]}, prefix)),
                                          &Keeper(Settings({members[2], members[0]}, prefix))};
  keepers[1]->Ask(Ask(1, 1), answers_.For(1));
  ASSERT_TRUE(RunUntil([&] { return answers_.Of(1).has_value(); }, 5s));
  ASSERT_EQ(answers_.Of(1), SeatAnswer::kAdmitted);
  // Waiters 2..7 on keepers 2,3,1,2,3,1.
  for (uint64_t id = 2; id <= 7; ++id) {
    keepers[id % 3]->Ask(Ask(id, 1, 30s), answers_.For(id));
    Pause(150ms);
  }
  EXPECT_EQ(answers_.by.size(), 1u) << "no waiter may pass a held seat";
  uint64_t holder = 1;
  for (uint64_t next = 2; next <= 7; ++next) {
    keepers[holder % 3]->Release(holder);
    ASSERT_TRUE(RunUntil([&] { return answers_.by.size() == next; }, 5s)) << "waiter " << next;
    EXPECT_EQ(answers_.order.back(), next);
    EXPECT_EQ(answers_.Of(next), SeatAnswer::kAdmitted);
    holder = next;
  }
}

// Withdrawn and timed-out waiters leave the line; their keys go; the next in line is served.
TEST_F(EtcdKeeperTest, WithdrawTimeoutAndReleaseFreeTheirPlaces) {
  const std::string prefix = UniquePrefix("free");
  auto& keeper = Keeper(Settings(Members(), prefix));
  keeper.Ask(Ask(1, 1), answers_.For(1));
  ASSERT_TRUE(RunUntil([&] { return answers_.by.size() == 1; }, 5s));
  keeper.Ask(Ask(2, 1, 30s), answers_.For(2));    // withdrawn
  keeper.Ask(Ask(3, 1, 800ms), answers_.For(3));  // times out
  keeper.Ask(Ask(4, 1, 30s), answers_.For(4));    // served
  ASSERT_TRUE(RunUntil([&] { return KeysUnder(prefix).size() == 4; }, 5s));
  keeper.Withdraw(2);
  ASSERT_TRUE(RunUntil([&] { return answers_.Of(3).has_value(); }, 5s));
  EXPECT_EQ(answers_.Of(3), SeatAnswer::kNoSeat);
  ASSERT_TRUE(RunUntil([&] { return KeysUnder(prefix).size() == 2; }, 5s)) << KeysUnder(prefix).size();
  EXPECT_FALSE(answers_.Of(4).has_value());
  keeper.Release(1);
  ASSERT_TRUE(RunUntil([&] { return answers_.Of(4).has_value(); }, 5s));
  EXPECT_EQ(answers_.Of(4), SeatAnswer::kAdmitted);
  EXPECT_FALSE(answers_.Of(2).has_value()) << "a withdrawn ask is never answered";
  keeper.Release(4);
  ASSERT_TRUE(RunUntil([&] { return KeysUnder(prefix).empty(); }, 5s));
}

// A keeper cut from the cluster loses its lease: its seat frees after the lease time, a waiter
// elsewhere takes it, and the cut keeper's instance waits in the line again once it is healed.
TEST_F(EtcdKeeperTest, LostLeaseFreesItsSeatsAfterTheLeaseTime) {
  const std::string prefix = UniquePrefix("lease");
  auto members = Members();
  auto& cut = Keeper(Settings({members[0]}, prefix, 2));
  auto& other = Keeper(Settings({members[1], members[2]}, prefix, 2));
  cut.Ask(Ask(1, 1), answers_.For(1));
  ASSERT_TRUE(RunUntil([&] { return answers_.by.size() == 1; }, 5s));
  ASSERT_EQ(answers_.Of(1), SeatAnswer::kAdmitted);
  other.Ask(Ask(2, 1, 30s), answers_.For(2));
  Pause(500ms);
  const std::string table = "vendrake_etcd_test_" + std::to_string(::getpid());
  ASSERT_EQ(std::system(("nft add table inet " + table + " && nft add chain inet " + table +
                         " out '{ type filter hook output priority 0; }' && nft add rule inet " + table +
                         " out ip daddr " + MemberAddress(1) + " tcp dport 2379 drop")
                            .c_str()),
            0);
  QElapsedTimer clock;
  clock.start();
  const bool served = RunUntil([&] { return answers_.Of(2).has_value(); }, 15s);
  const auto took = clock.elapsed();
  // The keeper finds the lease lost by itself after the lease time.
  RunUntil([&] { return Saw("coordinator-lease-lost"); }, 5s);
  std::system(("nft delete table inet " + table).c_str());
  ASSERT_TRUE(served);
  EXPECT_EQ(answers_.Of(2), SeatAnswer::kAdmitted);
  EXPECT_GE(took, 1000) << "freed before the lease could run out";
  EXPECT_LE(took, 9000);
  EXPECT_TRUE(Saw("coordinator-lease-lost"));
  EXPECT_TRUE(Saw("coordinator-unreachable"));
  // Healed, the running instance asks again and waits behind the holder, then takes the seat.
  ASSERT_TRUE(RunUntil([&] { return cut.Reachable() && cut.HeldWithoutSeat() == 1; }, 15s));
  EXPECT_EQ(KeysUnder(prefix).size(), 2u) << "the holder's seat and the running instance's place in the line";
  other.Release(2);
  ASSERT_TRUE(RunUntil([&] { return cut.HeldWithoutSeat() == 0; }, 5s));
  EXPECT_EQ(answers_.by.size(), 2u) << "a running instance is not answered again";
}

struct UnreachableCase {
  const char* name;
  bool admit;
  bool blackhole;  // no host answers at all (else: the port is closed)
};

class Unreachable : public EtcdKeeperTest, public ::testing::WithParamInterface<UnreachableCase> {};

TEST_P(Unreachable, AppliesThePolicyAndSaysSo) {
  const auto& c = GetParam();
  const std::string member = Members()[1];
  const std::string address = member.substr(7, member.rfind(':') - 7);
  const std::string dead = c.blackhole ? "http://" + address.substr(0, address.rfind('.')) + ".200:2379"
                                       : "http://" + address + ":2999";
  CoordinatorValues values;
  values.coordinator = dead;
  values.unreachable = std::string(c.admit ? "admit" : "refuse");
  values.prefix = UniquePrefix("unreachable");
  auto& keeper = Keeper(ParseCoordinatorSettings(values));
  keeper.Ask(Ask(1, 5, 10s), answers_.For(1));
  keeper.Ask(Ask(2, 5), answers_.For(2));
  ASSERT_TRUE(RunUntil([&] { return answers_.by.size() == 2; }, 5s));
  const SeatAnswer expected = c.admit ? SeatAnswer::kAdmittedUnchecked : SeatAnswer::kUnreachable;
  EXPECT_EQ(answers_.Of(1), expected);
  EXPECT_EQ(answers_.Of(2), expected);
  EXPECT_TRUE(Saw("coordinator-unreachable"));
  EXPECT_FALSE(keeper.Reachable());
  // Asks while it stays unreachable are decided at once, without a wait for every member again.
  QElapsedTimer clock;
  clock.start();
  keeper.Ask(Ask(3, 5, 10s), answers_.For(3));
  ASSERT_TRUE(RunUntil([&] { return answers_.by.size() == 3; }, 5s));
  EXPECT_LT(clock.elapsed(), 500);
  EXPECT_EQ(answers_.Of(3), expected);
  EXPECT_EQ(keeper.HeldWithoutSeat(), c.admit ? 3 : 0);
}

INSTANTIATE_TEST_SUITE_P(Policies, Unreachable,
                         ::testing::Values(UnreachableCase{"RefuseClosedPort", false, false},
                                           UnreachableCase{"AdmitClosedPort", true, false},
                                           UnreachableCase{"RefuseNoHost", false, true},
                                           UnreachableCase{"AdmitNoHost", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An unusable CAP_COORDINATOR decides every capped start by the policy, and says why.
TEST_F(EtcdKeeperTest, UnparseableCoordinatorAppliesThePolicy) {
  for (bool admit : {false, true}) {
    CoordinatorValues values;
    values.coordinator = std::string("etcd://10.0.0.1:2379");
    if (admit) values.unreachable = std::string("admit");
    events_.clear();
    auto& keeper = Keeper(ParseCoordinatorSettings(values));
    EXPECT_TRUE(Saw("coordinator-setting"));
    const uint64_t id = admit ? 2 : 1;
    keeper.Ask(Ask(id, 1), answers_.For(id));
    EXPECT_FALSE(answers_.Of(id).has_value()) << "never answered inside Ask";
    ASSERT_TRUE(RunUntil([&] { return answers_.Of(id).has_value(); }, 2s));
    EXPECT_EQ(answers_.Of(id), admit ? SeatAnswer::kAdmittedUnchecked : SeatAnswer::kUnreachable);
  }
}

struct TlsCase {
  const char* name;
  const char* ca;    // file in the cluster's tls directory
  const char* cert;  // "" for none
  const char* key;
  bool admitted;
};

class Tls : public EtcdKeeperTest, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(Tls, TakesOnlyTheRightCertificates) {
  const auto& c = GetParam();
  const fs::path tls = ClusterDir() / "tls";
  CoordinatorValues values;
  values.coordinator = ReadLine(ClusterDir() / "tls-endpoint");
  values.ca = (tls / c.ca).string();
  if (*c.cert != '\0') {
    values.cert = (tls / c.cert).string();
    values.key = (tls / c.key).string();
  }
  values.prefix = UniquePrefix("tls");
  auto& keeper = Keeper(ParseCoordinatorSettings(values));
  keeper.Ask(Ask(1, 1), answers_.For(1));
  ASSERT_TRUE(RunUntil([&] { return answers_.by.size() == 1; }, 8s));
  EXPECT_EQ(answers_.Of(1), c.admitted ? SeatAnswer::kAdmitted : SeatAnswer::kUnreachable);
  EXPECT_EQ(Saw("coordinator-unreachable") || Saw("coordinator-setting"), !c.admitted);
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, Tls,
    ::testing::Values(TlsCase{"Right", "ca.pem", "client.pem", "client.key", true},
                      TlsCase{"ServerNotTrusted", "other-ca.pem", "client.pem", "client.key", false},
                      TlsCase{"ClientFromAnotherCa", "ca.pem", "stranger.pem", "stranger.key", false},
                      TlsCase{"NoClientCertificate", "ca.pem", "", "", false},
                      TlsCase{"KeyIsNoKey", "ca.pem", "client.pem", "client.pem", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A service killed and started again: its refiled instances keep their keys while the lease
// lives, nothing is filed twice, and a seat that no refile claims is freed after the window.
TEST_F(EtcdKeeperTest, RefiledInstancesKeepTheirSeatsAcrossARestart) {
  const std::string prefix = UniquePrefix("restart");
  const fs::path state = fs::path(::testing::TempDir()) / ("seats-" + std::to_string(::getpid()) + ".json");
  fs::remove(state);
  {
    auto& first = Keeper(Settings(Members(), prefix, 5), state.string());
    first.Ask(Ask(1, 2), answers_.For(1));
    first.Ask(Ask(2, 2), answers_.For(2));
    ASSERT_TRUE(RunUntil([&] { return answers_.by.size() == 2; }, 5s));
    ASSERT_EQ(answers_.Count(SeatAnswer::kAdmitted), 2);
    keepers_.clear();  // as kill -9: nothing is released
  }
  const auto before = KeysUnder(prefix);
  ASSERT_EQ(before.size(), 2u);
  auto& second = Keeper(Settings(Members(), prefix, 5), state.string(), 2s);
  auto& other = Keeper(Settings(Members(), prefix, 5));
  second.Ask(Ask(11, 2, 0ms, true), answers_.For(11));
  ASSERT_TRUE(RunUntil([&] { return answers_.by.size() == 3; }, 5s));
  EXPECT_EQ(answers_.Of(11), SeatAnswer::kAdmitted);
  EXPECT_EQ(KeysUnder(prefix), before) << "the refile took its old key; nothing filed twice";
  other.Ask(Ask(21, 2), answers_.For(21));
  ASSERT_TRUE(RunUntil([&] { return answers_.by.size() == 4; }, 5s));
  EXPECT_EQ(answers_.Of(21), SeatAnswer::kNoSeat) << "the unclaimed seat is held through the window";
  // After the window the unclaimed seat is freed.
  other.Ask(Ask(22, 2, 10s), answers_.For(22));
  ASSERT_TRUE(RunUntil([&] { return answers_.by.size() == 5; }, 8s));
  EXPECT_EQ(answers_.Of(22), SeatAnswer::kAdmitted);
  EXPECT_EQ(KeysUnder(prefix).size(), 2u);
}

// Two of three members die during a run: no quorum, so starts get the policy and say so; when
// the members are back, starts are admitted again, and no seat was filed twice or lost.
TEST_F(EtcdKeeperTest, QuorumLostDuringARunAndBack) {
  const std::string prefix = UniquePrefix("quorum");
  auto& keeper = Keeper(Settings(Members(), prefix, 5));
  keeper.Ask(Ask(1, 3), answers_.For(1));
  ASSERT_TRUE(RunUntil([&] { return answers_.by.size() == 1; }, 5s));
  ASSERT_EQ(answers_.Of(1), SeatAnswer::kAdmitted);
  Cluster("kill", 2);
  Cluster("kill", 3);
  keeper.Ask(Ask(2, 3, 5s), answers_.For(2));
  ASSERT_TRUE(RunUntil([&] { return answers_.by.size() == 2; }, 10s));
  EXPECT_EQ(answers_.Of(2), SeatAnswer::kUnreachable);
  EXPECT_TRUE(Saw("coordinator-unreachable"));
  Cluster("restart", 2);
  Cluster("restart", 3);
  ASSERT_TRUE(RunUntil([&] { return keeper.Reachable(); }, 30s));
  keeper.Ask(Ask(3, 3), answers_.For(3));
  ASSERT_TRUE(RunUntil([&] { return answers_.by.size() == 3; }, 10s));
  EXPECT_EQ(answers_.Of(3), SeatAnswer::kAdmitted);
  EXPECT_TRUE(Saw("coordinator-reached"));
  // The first seat either lived through (lease kept) or was asked for again; never twice.
  ASSERT_TRUE(RunUntil([&] { return KeysUnder(prefix).size() == 2; }, 10s)) << KeysUnder(prefix).size();
}

}  // namespace
}  // namespace vendrake

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const char* dir = std::getenv("VENDRAKE_ETCD_DIR");
  if (dir == nullptr || !std::filesystem::exists(std::filesystem::path(dir) / "endpoints")) {
    std::fprintf(stderr,
                 "skipped: no etcd cluster (run through ctest, as root, with etcd-server installed)\n");
    return 77;
  }
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
