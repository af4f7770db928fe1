// Caps on real daemons on a sandbox LAN of three hosts (daemons_lan_test.sh, the daemons' second a
// whole second, so that a first start at a host hears the network's totals within its wait even on
// a busy machine), each with a cap of 2 on LanCapped in its own registry file: a start at the cap refused or warned, a slot freed by an
// end, and starts released together on all three hosts, where the census, which has no lock, lets
// the cap be passed; every pass must then be an overdraft on every host. Runs inside host 1.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "lan_daemons.h"
#include "spawn.h"
#include "vendrake/client.h"

namespace vendrake::lan_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kApp = "LanCapped";

std::string Caps(const char* action, const std::string& more = {}) {
  return std::string("\"LIMIT_ACTION\"=\"") + action + "\"\n[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses\\Limits]\n\"" +
         kApp + "\"=dword:00000002\n" + more;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<ApplicationLimit> LimitAt(const Host& host, const std::string& application) {
  CensusLimits limits = Limits(Bus::AtAddress(host.bus));
  if (const ApplicationLimit* limit = limits.Find(application)) return *limit;
  return std::nullopt;
}

bool OverdraftAt(const Host& host) {
  std::optional<ApplicationLimit> limit = LimitAt(host, kApp);
  return limit && limit->Overdraft;
}

uint64_t OverdraftsAt(const Host& host) {
  std::optional<ApplicationLimit> limit = LimitAt(host, kApp);
  return limit ? limit->Overdrafts : 0;
}

// A logged-on Connection of kApp on a host, not yet started.
std::unique_ptr<Connection> LoggedOn(const Host& host) {
  auto connection = std::make_unique<Connection>(Bus::AtAddress(host.bus));
  connection->Initialize(kApp);
  return connection;
}

class CapsOnLan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (hosts_.size() != 3) GTEST_SKIP() << "run by daemons_lan_test.sh on a sandbox LAN";
  }
  void TearDown() override {
    for (const Host& h : hosts_) SetRegistryTail(h, "");
  }
  void SetEverywhere(const std::string& tail) {
    for (const Host& h : hosts_) SetRegistryTail(h, tail);
  }
  // Every host given (all when none) counts count instances of kApp. A host where no instance runs
  // takes no part in the census and holds none.
  ::testing::AssertionResult EveryHostCounts(int32_t count, std::vector<Host> hosts = {}) {
    if (hosts.empty()) hosts = hosts_;
    for (const Host& h : hosts) {
      if (!Eventually([&] { return NetCountAt(h, kApp) == count; }, 10s))
        return ::testing::AssertionFailure() << h.address << " counts " << NetCountAt(h, kApp) << ", not " << count;
    }
    return ::testing::AssertionSuccess();
  }

  const std::vector<Host> hosts_ = LanHosts();
};

TEST_F(CapsOnLan, ALoneStartAtTheCapIsRefusedFilesAndSendsNothingAndAnEndFreesASlot) {
  SetEverywhere(Caps("refuse"));
  const Host &h1 = hosts_[0], &h2 = hosts_[1], &h3 = hosts_[2];
  auto a = LoggedOn(h1);
  a->StartNetworkValidation();
  auto b = LoggedOn(h2);
  b->StartNetworkValidation();
  ASSERT_TRUE(EveryHostCounts(2, {h1, h2}));

  // Host 3 runs nothing yet: this start brings its network manager up, learns the count of 2
  // from its peers, and is refused.
  auto c = LoggedOn(h3);
  try {
    c->StartNetworkValidation();
    FAIL() << "the start at the cap went through";
  } catch (const StartRefused& refused) {
    EXPECT_EQ(static_cast<uint32_t>(refused.Number), 0x80040205u);
    EXPECT_NE(refused.Description.find(kApp), std::string::npos) << refused.Description;
  }
  CensusSnapshot after = Snapshot(Bus::AtAddress(h3.bus));
  EXPECT_EQ(after.Counters.AppInfSent, 0) << "the refused start announced itself";
  EXPECT_EQ(CountAt(h3, kApp, h3.address), 0);
  std::this_thread::sleep_for(600ms);  // an APP_INF of the start would have arrived long since
  for (const Host& h : hosts_) EXPECT_EQ(CountAt(h, kApp, h3.address), 0) << h.address;
  EXPECT_NE(FileText(h3.log).find("start refused"), std::string::npos);
  EXPECT_EQ(LimitAt(h3, kApp)->RefusedStarts, 1u);

  // vendrakectl says so in one line and exits 75, running nothing.
  test::Finished run = test::RunToEnd({VENDRAKECTL_PATH, "--address", h3.bus, "run", kApp, "--", "echo", "ran"});
  EXPECT_EQ(run.status, 75);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_EQ(run.err.rfind("vendrakectl: start refused: LanCapped may run 2 instances", 0), 0u) << run.err;

  // One ends; the refused connection, still logged on, tries again and is let in.
  a.reset();
  ASSERT_TRUE(EveryHostCounts(1, {h2, h3}));
  EXPECT_NO_THROW(c->StartNetworkValidation());
  EXPECT_TRUE(EveryHostCounts(2, {h2, h3}));
  for (const Host& h : hosts_) EXPECT_FALSE(OverdraftAt(h)) << h.address << "\n" << FileText(h.log);
}

TEST_F(CapsOnLan, WithWarnTheStartAtTheCapIsFiledAndEveryHostSeesTheOverdraftBeginAndEnd) {
  SetEverywhere(Caps("warn"));
  std::vector<uint64_t> before;
  for (const Host& h : hosts_) before.push_back(OverdraftsAt(h));
  // Host 3 takes part in the census before its start at the cap, so that it knows the count of 2.
  Connection keeper(Bus::AtAddress(hosts_[2].bus));
  keeper.Initialize("LanKeeper");
  keeper.StartNetworkValidation();
  std::vector<std::unique_ptr<Connection>> running;
  for (const Host& h : hosts_) {
    if (&h == &hosts_[2]) {
      ASSERT_TRUE(EveryHostCounts(2));
    }
    running.push_back(LoggedOn(h));
    running.back()->StartNetworkValidation();
  }
  ASSERT_TRUE(EveryHostCounts(3));
  for (size_t i = 0; i < hosts_.size(); ++i) {
    EXPECT_TRUE(Eventually([&] { return OverdraftAt(hosts_[i]); }, 5s)) << hosts_[i].address;
    EXPECT_EQ(OverdraftsAt(hosts_[i]), before[i] + 1) << hosts_[i].address;
    EXPECT_NE(FileText(hosts_[i].log).find("Overdraft of LanCapped: 3 running, cap 2..."), std::string::npos);
  }
  EXPECT_NE(FileText(hosts_[2].log).find("Cap of LanCapped reached: 2 running, cap 2; started with a warning!"),
            std::string::npos);

  // Host 3's instances end, and with them host 3's part in the census: its service stops, which
  // ends its overdraft too.
  running.pop_back();
  keeper.Release();
  ASSERT_TRUE(EveryHostCounts(2, {hosts_[0], hosts_[1]}));
  for (const Host& h : hosts_) {
    EXPECT_TRUE(Eventually([&] { return !OverdraftAt(h); }, 10s)) << h.address;
    EXPECT_GT(LimitAt(h, kApp)->OverdraftSeconds, 0) << h.address;
    EXPECT_NE(FileText(h.log).find("Overdraft of LanCapped over after"), std::string::npos) << h.address;
  }
}

// The census has no lock: three starts released at the same moment each see the count before the
// others' announcements arrive. How often the cap is passed is reported; that every pass is an
// overdraft on every host is asserted.
TEST_F(CapsOnLan, StartsReleasedTogetherOnThreeHostsPassTheCapOnlyAsOverdraftsThatEveryHostCounts) {
  SetEverywhere(Caps("refuse"));
  // A running instance of something else keeps every network manager up between the rounds.
  std::vector<std::unique_ptr<Connection>> keepers;
  for (const Host& h : hosts_) {
    keepers.push_back(std::make_unique<Connection>(Bus::AtAddress(h.bus)));
    keepers.back()->Initialize("LanKeeper");
    keepers.back()->StartNetworkValidation();
  }
  std::vector<uint64_t> before;
  for (const Host& h : hosts_) before.push_back(OverdraftsAt(h));

  constexpr int kRounds = 50;
  int passes = 0, refusals = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<Connection>> starts;
    for (const Host& h : hosts_) starts.push_back(LoggedOn(h));
    std::barrier release(static_cast<std::ptrdiff_t>(hosts_.size()));
    std::vector<int> filed(hosts_.size(), 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < hosts_.size(); ++i) {
      threads.emplace_back([&, i] {
        release.arrive_and_wait();
        try {
          starts[i]->StartNetworkValidation();
          filed[i] = 1;
        } catch (const StartRefused&) {
        }
      });
    }
    for (std::thread& t : threads) t.join();
    int count = filed[0] + filed[1] + filed[2];
    refusals += 3 - count;
    ASSERT_GE(count, 2) << "round " << round << ": a start was refused below the cap";
    ASSERT_TRUE(EveryHostCounts(count)) << "round " << round;
    if (count > 2) {
      ++passes;
      for (const Host& h : hosts_)
        ASSERT_TRUE(Eventually([&] { return OverdraftAt(h); }, 5s)) << "round " << round << " at " << h.address;
    }
    starts.clear();
    ASSERT_TRUE(EveryHostCounts(0)) << "round " << round;
    // The overdraft ends once the count has stayed at the cap for two seconds.
    for (const Host& h : hosts_)
      ASSERT_TRUE(Eventually([&] { return !OverdraftAt(h); }, 10s)) << "round " << round << " at " << h.address;
  }
  for (size_t i = 0; i < hosts_.size(); ++i)
    EXPECT_EQ(OverdraftsAt(hosts_[i]) - before[i], static_cast<uint64_t>(passes)) << hosts_[i].address;
  std::printf("starts released together on 3 hosts with a cap of 2, %d rounds: the cap was passed in %d, "
              "%d starts refused\n",
              kRounds, passes, refusals);
  RecordProperty("CapPassed", passes);
  RecordProperty("Rounds", kRounds);
}

// The line at the cap across hosts: a seat freed on one host admits the waiter on another, which
// hears of it through the census alone; the waiter never passes a cap its census shows reached.
TEST_F(CapsOnLan, UnderQueueASeatFreedOnOneHostAdmitsTheWaiterOnAnother) {
  SetEverywhere(Caps("queue"));
  const Host &h1 = hosts_[0], &h2 = hosts_[1], &h3 = hosts_[2];
  auto a = LoggedOn(h1);
  a->StartNetworkValidation();
  auto b = LoggedOn(h1);
  b->StartNetworkValidation();
  ASSERT_TRUE(EveryHostCounts(2, {h1}));
  // Host 3 knows the count before its start asks: a keeper of another application runs there.
  Connection keeper(Bus::AtAddress(h3.bus));
  keeper.Initialize("LanKeeper");
  keeper.StartNetworkValidation();
  ASSERT_TRUE(EveryHostCounts(2, {h3}));

  auto waiter = LoggedOn(h3);
  std::atomic<bool> admitted{false};
  std::string failure;
  std::thread waiting([&] {
    try {
      waiter->StartNetworkValidation(30s);
      admitted = true;
    } catch (const Error& e) {
      failure = e.Description;
    }
  });
  ASSERT_TRUE(Eventually([&] { return WaitingStarts(Bus::AtAddress(h3.bus)).size() == 1; }, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(admitted) << "let in at the cap";

  a.reset();  // the seat frees on host 1
  waiting.join();
  EXPECT_TRUE(admitted) << failure;
  // Host 2 runs nothing and takes no part in the census.
  EXPECT_TRUE(EveryHostCounts(2, {h1, h3}));
  EXPECT_TRUE(WaitingStarts(Bus::AtAddress(h3.bus)).empty());
  EXPECT_NE(FileText(h3.log).find("Seat of LanCapped free after"), std::string::npos);
  for (const Host& h : {h1, h2, h3}) EXPECT_FALSE(OverdraftAt(h)) << h.address;
}

// Settings the service cannot use give no cap and a line at trace level 1; the start goes on.
TEST_F(CapsOnLan, UnusableCapsAreSaidInTheLogAndCapNothing) {
  const Host& h = hosts_[0];
  SetRegistryTail(h, std::string("\"LIMIT_ACTION\"=\"refuse\"\n[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses\\Limits]\n") +
                         "\"LanNegative\"=dword:ffffffff\n\"LanText\"=\"1\"\n\"LanQword\"=hex(b):01,00,00,00,00,00,00,00\n"
                         "\"Lan|Bar\"=dword:00000000\n\"LanZero\"=dword:00000000\n");
  for (const char* app : {"LanNegative", "LanText", "LanQword"}) {
    Connection c(Bus::AtAddress(h.bus));
    c.Initialize(app);
    EXPECT_NO_THROW(c.StartNetworkValidation()) << app;
  }
  Connection zero(Bus::AtAddress(h.bus));
  zero.Initialize("LanZero");
  EXPECT_THROW(zero.StartNetworkValidation(), StartRefused);  // a cap of 0 lets nothing run
  std::string log = FileText(h.log);
  for (const char* said : {"Limits value \"LanNegative\" is dword:FFFFFFFF", "Limits value \"LanText\" is text",
                           "Limits value \"LanQword\" is a qword", "Limits value \"Lan|Bar\" names no application"}) {
    EXPECT_NE(log.find(said), std::string::npos) << said;
  }
  EXPECT_EQ(::kill(h.pid, 0), 0) << "the daemon is gone";
}

}  // namespace
}  // namespace vendrake::lan_test
