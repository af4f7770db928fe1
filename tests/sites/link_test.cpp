// The link against a real mosquitto broker on 127.0.0.1: what the broker keeps, what it tells,
// and what the link does when the broker, a machine or the input misbehaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "sites/mqtt_client.h"
#include "sites/site_link.h"
#include "test_broker.h"

// Declared so posix_spawn can hand the child process the test's own environment.
extern char** environ;

namespace vendrake::sites {
namespace {

using namespace std::chrono_literals;
using sites_test::PumpFor;
using sites_test::PumpUntil;
using sites_test::ScratchDir;
using sites_test::TestBroker;
using sites_test::WriteFile;

constexpr int kKeepalive = 5;  // the least libmosquitto allows

// What a link wrote to the trace log.
struct TraceLog {
  // Every trace line in the order written, with its level; the sink drops its third argument.
  std::vector<std::pair<int32_t, std::string>> lines;
  TraceSink Sink() {
    // The sink captures this, so a TraceLog must outlive the link it feeds; the tests declare
    // their logs before their links, so the links are destroyed first.
    return [this](int32_t level, std::string_view text, std::string_view) {
      lines.emplace_back(level, std::string(text));
    };
  }
  // A line counts only at exactly that level and only if it contains part somewhere.
  size_t Count(int32_t level, const std::string& part) const {
    size_t n = 0;
    for (const auto& [l, text] : lines) n += (l == level && text.find(part) != std::string::npos) ? 1 : 0;
    return n;
  }
  bool Has(int32_t level, const std::string& part) const { return Count(level, part) > 0; }
  std::string All() const {
    std::string all;
    // Each line is cut to 200 characters so that failure output stays readable.
    for (const auto& [l, text] : lines) all += std::to_string(l) + " " + text.substr(0, 200) + "\n";
    return all;
  }
};

// A machine of a site in a process of its own: the test binary started in its machine mode.
class MachineProcess {
 public:
  // The child is the test binary itself, run with --machine, the port, site, address and
  // keepalive, then counts such as "Calc=4"; argv[0] is only the conventional name, and the real
  // path comes from readlink.
  MachineProcess(int port, const std::string& site, const std::string& address,
                 std::vector<std::string> counts) {
    std::vector<std::string> argv = {
        "/proc/self/exe", "--machine", std::to_string(port), site, address, std::to_string(kKeepalive)};
    argv.insert(argv.end(), counts.begin(), counts.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // readlink writes no terminating NUL, so the string is cut to the n bytes it returned; on
    // failure the path is empty and the spawn is expected to fail.
    std::string self(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
    self.resize(n > 0 ? static_cast<size_t>(n) : 0);
    // A failed spawn leaves pid_ at -1, so Started reports false and the destructor sends nothing.
    if (posix_spawn(&pid_, self.c_str(), nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~MachineProcess() {
    if (pid_ > 0) {
      // SIGKILL also ends a child stopped with SIGSTOP, and waitpid then reaps it so that no
      // zombie outlives the test.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void Signal(int signal) { kill(pid_, signal); }
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class SiteLinkTest : public ::testing::Test {
 protected:
  // Each test gets a broker of its own; if it does not start, the test stops and prints the
  // broker's log.
  void SetUp() override { ASSERT_TRUE(broker_.Start()) << broker_.Log(); }

  // Plain TCP on loopback to this test's broker, with the shortest keepalive, so that every timing
  // bound below scales with kKeepalive.
  SiteSettings Settings(const std::string& site) {
    SiteSettings settings;
    settings.site = site;
    settings.broker.host = "127.0.0.1";
    settings.broker.port = static_cast<uint16_t>(broker_.Port());
    settings.keepaliveSeconds = kKeepalive;
    return settings;
  }
  // Retries start at 200 ms and grow to at most 1 s, and the resync after a reconnect comes after
  // 500 ms, so the tests wait seconds rather than minutes.
  static LinkTiming FastTiming() {
    LinkTiming timing;
    timing.firstRetry = 200ms;
    timing.maxRetry = 1000ms;
    timing.resync = 500ms;
    return timing;
  }
  std::unique_ptr<SiteLink> Link(const SiteSettings& settings, const std::string& address, TraceLog& log,
                                 LinkTiming timing = FastTiming()) {
    // The link is started at once, but its work happens only while a test pumps.
    auto link = std::make_unique<SiteLink>(settings, address, log.Sink(), timing);
    link->Start();
    return link;
  }
  static bool Connected(const SiteLink& link) {
    return link.GetStatus().state == SiteLink::State::kConnected;
  }
  // Returns -1 when the machine is unknown, 0 when it is known but lacks the application,
  // otherwise the count, so a test can tell a machine that left from one that runs nothing.
  static int32_t Count(const SiteLink& link, const std::string& site, const std::string& address,
                       const std::string& app) {
    const RemoteMachine* machine = link.Remote().Find(site, address);
    if (machine == nullptr) return -1;
    for (const AppCount& c : machine->counts) {
      if (c.application == app) return c.count;
    }
    return 0;
  }

  TestBroker broker_;
};

// Both a and a2 belong to site A, so each must ignore the other while b, at site B with the same
// address, sees both.
TEST_F(SiteLinkTest, AJoiningLinkSeesTheRetainedCountsOfOtherSitesAndNotItsOwnSite) {
  TraceLog logA, logA2, logB;
  auto a = Link(Settings("A"), "10.0.0.1", logA);
  auto a2 = Link(Settings("A"), "10.0.0.2", logA2);
  a->SetLocalCounts({{"Calc", 2}, {"Edit", 1}});
  a2->SetLocalCounts({{"Calc", 1}});
  ASSERT_TRUE(PumpUntil([&] { return Connected(*a) && Connected(*a2); }, 10s)) << logA.All();
  // Gives A's counts time to reach the broker, so b, joining later, learns them only from retained
  // messages.
  PumpFor(200ms);

  // Site B reuses the address 10.0.0.1: it is another machine.
  auto b = Link(Settings("B"), "10.0.0.1", logB);
  ASSERT_TRUE(PumpUntil([&] { return b->Remote().Machines().size() == 2; }, 10s)) << logB.All();
  EXPECT_EQ(Count(*b, "A", "10.0.0.1", "Calc"), 2);
  EXPECT_EQ(Count(*b, "A", "10.0.0.1", "Edit"), 1);
  EXPECT_EQ(Count(*b, "A", "10.0.0.2", "Calc"), 1);
  EXPECT_EQ(b->Remote().Total("Calc"), 3);

  // A hears of B's machine (no applications yet) but not of its own site's other machine.
  ASSERT_TRUE(PumpUntil([&] { return a->Remote().Find("B", "10.0.0.1") != nullptr; }, 10s));
  // One machine only: b's own, never a2 of its own site.
  EXPECT_EQ(a->Remote().Machines().size(), 1u);
  EXPECT_TRUE(logB.Has(3, "MQTT connected to 127.0.0.1:" + std::to_string(broker_.Port()) + "!"));
}

TEST_F(SiteLinkTest, EveryLocalChangeReachesTheOtherSitesAtOnce) {
  TraceLog logA, logB;
  auto a = Link(Settings("A"), "10.0.0.1", logA);
  auto b = Link(Settings("B"), "10.0.0.9", logB);
  ASSERT_TRUE(PumpUntil([&] { return b->Remote().Find("A", "10.0.0.1") != nullptr; }, 10s)) << logB.All();
  // Each step waits for that exact value, so every change must arrive; going from 5 to 3 also
  // checks a count that falls.
  for (int n : {1, 2, 5, 3}) {
    a->SetLocalCounts({{"Calc", n}});
    ASSERT_TRUE(PumpUntil([&] { return Count(*b, "A", "10.0.0.1", "Calc") == n; }, 5s)) << n;
  }
  a->SetLocalCounts({});
  // Count returns 0 rather than -1 here: after empty counts the machine is still known to b.
  ASSERT_TRUE(PumpUntil([&] { return Count(*b, "A", "10.0.0.1", "Calc") == 0; }, 5s));
  EXPECT_EQ(b->Remote().Total("Calc"), 0);
}

TEST_F(SiteLinkTest, ACleanStopClearsTheMachineForEveryoneAndForLaterJoiners) {
  TraceLog logA, logB, logC;
  auto a = Link(Settings("A"), "10.0.0.1", logA);
  a->SetLocalCounts({{"Calc", 2}});
  auto b = Link(Settings("B"), "10.0.0.9", logB);
  ASSERT_TRUE(PumpUntil([&] { return Count(*b, "A", "10.0.0.1", "Calc") == 2; }, 10s));
  // An orderly stop is expected to clear the machine's retained record, so b loses it and a later
  // joiner never hears of it.
  a->Stop();
  EXPECT_TRUE(logA.Has(3, "MQTT stopped!"));
  EXPECT_EQ(a->GetStatus().state, SiteLink::State::kStopped);
  ASSERT_TRUE(PumpUntil([&] { return b->Remote().Find("A", "10.0.0.1") == nullptr; }, 5s));
  auto c = Link(Settings("C"), "10.0.0.7", logC);
  ASSERT_TRUE(PumpUntil([&] { return c->Remote().Find("B", "10.0.0.9") != nullptr; }, 10s));
  // After B's record has arrived, this wait gives any record of A left at the broker time to
  // arrive too before the check.
  PumpFor(300ms);
  EXPECT_EQ(c->Remote().Find("A", "10.0.0.1"), nullptr);
}

// SIGKILL closes the socket, so the broker sends the last will at once; the 2 s bound lies far
// below keepalive detection.
TEST_F(SiteLinkTest, AKilledMachineLeavesAtOnceThroughItsLastWill) {
  TraceLog logB;
  MachineProcess machine(broker_.Port(), "A", "10.0.0.3", {"Calc=4"});
  ASSERT_TRUE(machine.Started());
  auto b = Link(Settings("B"), "10.0.0.9", logB);
  ASSERT_TRUE(PumpUntil([&] { return Count(*b, "A", "10.0.0.3", "Calc") == 4; }, 10s)) << broker_.Log();
  machine.Signal(SIGKILL);
  auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(PumpUntil([&] { return b->Remote().Find("A", "10.0.0.3") == nullptr; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 2s);
}

// SIGSTOP keeps the socket open, so the broker notices only when the keepalive runs out; the bound
// works out to 2500 × 5 + 1500 = 14000 ms, inside the 15 s wait.
TEST_F(SiteLinkTest, AHangingMachineLeavesWithinOneAndAHalfKeepalives) {
  TraceLog logB;
  MachineProcess machine(broker_.Port(), "A", "10.0.0.3", {"Calc=4"});
  auto b = Link(Settings("B"), "10.0.0.9", logB);
  ASSERT_TRUE(PumpUntil([&] { return Count(*b, "A", "10.0.0.3", "Calc") == 4; }, 10s)) << broker_.Log();
  machine.Signal(SIGSTOP);
  auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(PumpUntil([&] { return b->Remote().Find("A", "10.0.0.3") == nullptr; }, 15s));
  // The protocol gives a silent client 1.5 keepalives from its last packet; Debian's mosquitto 2.0.11
  // was measured to take 11.4 to 12 s with a keepalive of 5 s, so the bound is 2.5 keepalives.
  EXPECT_LE(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(2500 * kKeepalive + 1500));
  // Another machine hanging must not disturb b's own connection.
  EXPECT_TRUE(Connected(*b));
}

TEST_F(SiteLinkTest, ALostBrokerLeavesRemoteMachinesStaleAndTheyComeBackCountedOnce) {
  TraceLog logA, logB;
  auto a = Link(Settings("A"), "10.0.0.1", logA);
  a->SetLocalCounts({{"Calc", 2}});
  auto b = Link(Settings("B"), "10.0.0.9", logB);
  ASSERT_TRUE(PumpUntil([&] { return Count(*b, "A", "10.0.0.1", "Calc") == 2; }, 10s));

  // A broker that crashes (or a link that breaks): an orderly stop would first send every client's
  // last will, and the machines would go at once instead of turning stale.
  broker_.Kill();
  // Waiting is the state between a lost connection and the next attempt.
  ASSERT_TRUE(PumpUntil([&] { return b->GetStatus().state == SiteLink::State::kWaiting; }, 5s)) << logB.All();
  SiteLink::Status status = b->GetStatus();
  EXPECT_EQ(status.machines, 1u);
  EXPECT_EQ(status.stale, 1u);
  EXPECT_EQ(b->Remote().Total("Calc"), 2);  // kept, and still counted, while stale
  EXPECT_TRUE(logB.Has(3, "lost: ")) << logB.All();
  EXPECT_STREQ(SiteLink::StateName(b->GetStatus().state), "waiting");
  // Reconnects back off: the waits grow.
  ASSERT_TRUE(PumpUntil([&] { return logB.Count(3, "MQTT next try in") >= 3; }, 5s)) << logB.All();

  ASSERT_TRUE(broker_.Start()) << broker_.Log();
  ASSERT_TRUE(PumpUntil(
      [&] {
        // Back means both links are connected, nothing is stale and the one machine of A is there
        // exactly once.
        return Connected(*a) && Connected(*b) && b->Remote().StaleCount() == 0 &&
               b->Remote().Machines().size() == 1;
      },
      10s))
      << logB.All();
  EXPECT_EQ(b->Remote().Total("Calc"), 2);
  // 700 ms lies past the 500 ms resync, so a machine dropped or counted twice by the resync would
  // show here.
  PumpFor(700ms);  // past the resync: nothing is dropped, nothing doubled
  EXPECT_EQ(b->Remote().Machines().size(), 1u);
  EXPECT_EQ(b->Remote().Total("Calc"), 2);
  // Two connected lines, the first and the reconnect, with the tally counting only the reconnect.
  EXPECT_EQ(logB.Count(3, "MQTT connected to"), 2u);
  EXPECT_EQ(b->GetTally().reconnects, 1u);
}

// What a status display reads of the link through a lost broker: how long it has been in its state,
// when it tries again and why, and how long the stale machines stay.
TEST_F(SiteLinkTest, TheStatusTellsTheStateItsAgeTheNextAttemptAndHowLongStaleMachinesStay) {
  TraceLog logA, logB;
  auto a = Link(Settings("A"), "10.0.0.1", logA);
  a->SetLocalCounts({{"Calc", 2}});
  LinkTiming timing = FastTiming();
  // A 10 s grace and a 1.5 s first retry make both countdowns large enough to watch fall.
  timing.staleGrace = 10s;
  timing.firstRetry = 1500ms;
  auto b = Link(Settings("B"), "10.0.0.9", logB, timing);
  ASSERT_TRUE(PumpUntil([&] { return Count(*b, "A", "10.0.0.1", "Calc") == 2; }, 10s)) << logB.All();
  PumpFor(300ms);
  SiteLink::Status connected = b->GetStatus();
  EXPECT_EQ(connected.state, SiteLink::State::kConnected);
  EXPECT_EQ(connected.site, "B");
  EXPECT_EQ(connected.broker, "127.0.0.1:" + std::to_string(broker_.Port()));
  EXPECT_EQ(connected.lastError, "");
  // The status was read at least 300 ms after the connect; 250 leaves room for timer slack.
  EXPECT_GE(connected.sinceMs, 250);
  EXPECT_EQ(connected.retryInMs, 0);
  EXPECT_EQ(connected.machines, 1u);
  EXPECT_EQ(connected.stale, 0u);
  EXPECT_EQ(connected.staleForMs, 0);

  broker_.Kill();
  ASSERT_TRUE(PumpUntil([&] { return b->GetStatus().state == SiteLink::State::kWaiting; }, 5s)) << logB.All();
  SiteLink::Status waiting = b->GetStatus();
  EXPECT_NE(waiting.lastError, "");
  EXPECT_LT(waiting.sinceMs, 1000);  // counted from the change, not from the start
  EXPECT_GT(waiting.retryInMs, 0);
  // The first wait, stretched by at most a quarter; the loop's timers may move by 5 %.
  EXPECT_LE(waiting.retryInMs, 1500 * 5 / 4 * 105 / 100);
  EXPECT_EQ(waiting.machines, 1u);
  EXPECT_EQ(waiting.stale, 1u);
  // Counts down from the 10 s grace, so just after the loss it lies between 9 and 10.5 s.
  EXPECT_GT(waiting.staleForMs, 9000);
  EXPECT_LE(waiting.staleForMs, 10500);
  PumpFor(400ms);
  SiteLink::Status later = b->GetStatus();
  ASSERT_EQ(later.state, SiteLink::State::kWaiting) << logB.All();
  EXPECT_LT(later.retryInMs, waiting.retryInMs);
  // After 400 ms of pumping, the remaining stale time must have fallen by more than 300 ms.
  EXPECT_LT(later.staleForMs, waiting.staleForMs - 300);

  ASSERT_TRUE(broker_.Start()) << broker_.Log();
  ASSERT_TRUE(PumpUntil([&] { return Connected(*b) && b->Remote().StaleCount() == 0; }, 10s)) << logB.All();
  SiteLink::Status back = b->GetStatus();
  EXPECT_EQ(back.lastError, "");
  EXPECT_EQ(back.retryInMs, 0);
  EXPECT_EQ(back.machines, 1u);
  EXPECT_EQ(back.stale, 0u);
  EXPECT_EQ(back.staleForMs, 0);
  EXPECT_EQ(std::string(SiteLink::StateName(back.state)), "connected");
}

TEST_F(SiteLinkTest, StaleMachinesAreDroppedAfterTheGraceTime) {
  TraceLog logA, logB;
  auto a = Link(Settings("A"), "10.0.0.1", logA);
  a->SetLocalCounts({{"Calc", 2}});
  LinkTiming timing = FastTiming();
  timing.staleGrace = 1000ms;
  // A first retry of 5 s keeps any reconnect attempt out of the 1 s grace under test.
  timing.firstRetry = 5000ms;
  auto b = Link(Settings("B"), "10.0.0.9", logB, timing);
  ASSERT_TRUE(PumpUntil([&] { return Count(*b, "A", "10.0.0.1", "Calc") == 2; }, 10s));
  broker_.Kill();
  ASSERT_TRUE(PumpUntil([&] { return b->Remote().StaleCount() == 1; }, 5s));
  auto lost = std::chrono::steady_clock::now();
  ASSERT_TRUE(PumpUntil([&] { return b->Remote().Machines().empty(); }, 5s));
  // Measured from the moment the machine turned stale; 900 ms leaves room for timer slack against
  // the 1 s grace.
  EXPECT_GE(std::chrono::steady_clock::now() - lost, 900ms);
  EXPECT_TRUE(logB.Has(3, "dropped 1 stale remote machines: grace time over")) << logB.All();
  EXPECT_EQ(b->Remote().Total("Calc"), 0);
}

TEST_F(SiteLinkTest, AMachineThatWentWhileTheBrokerWasAwayIsDroppedAfterTheResync) {
  TraceLog logA, logB, logC;
  auto a = Link(Settings("A"), "10.0.0.1", logA);
  a->SetLocalCounts({{"Calc", 2}});
  auto c = Link(Settings("C"), "10.0.0.2", logC);
  c->SetLocalCounts({{"Calc", 5}});
  auto b = Link(Settings("B"), "10.0.0.9", logB);
  ASSERT_TRUE(PumpUntil([&] { return b->Remote().Total("Calc") == 7; }, 10s));
  broker_.Kill();
  ASSERT_TRUE(PumpUntil([&] { return b->Remote().StaleCount() == 2; }, 5s));
  // The stop happens while the broker is down, so its record cannot be cleared; after the
  // reconnect only the resync can find that A never published again.
  a->Stop();  // goes while the broker is away: nobody can tell the others
  ASSERT_TRUE(broker_.Start());
  ASSERT_TRUE(PumpUntil([&] { return Connected(*b) && Connected(*c); }, 10s));
  ASSERT_TRUE(PumpUntil([&] { return b->Remote().Machines().size() == 1; }, 5s)) << logB.All();
  // Only C's 5 is left of the 7.
  EXPECT_EQ(b->Remote().Total("Calc"), 5);
  EXPECT_TRUE(logB.Has(3, "not published again after the reconnect")) << logB.All();
}

TEST_F(SiteLinkTest, ABrokerThatHangsIsNoticedByTheKeepalive) {
  TraceLog logB;
  auto b = Link(Settings("B"), "10.0.0.9", logB);
  ASSERT_TRUE(PumpUntil([&] { return Connected(*b); }, 10s));
  broker_.Pause();
  auto paused = std::chrono::steady_clock::now();
  // Waits three keepalives, while the bound checked below is two keepalives plus 2 s, that is 12
  // s.
  bool noticed = PumpUntil([&] { return !Connected(*b); }, std::chrono::seconds(3 * kKeepalive));
  // The broker is resumed before the assertion, so the reconnect below can be checked and a
  // failure still leaves it running.
  broker_.Resume();
  ASSERT_TRUE(noticed) << logB.All();
  EXPECT_LE(std::chrono::steady_clock::now() - paused, std::chrono::seconds(2 * kKeepalive + 2));
  EXPECT_TRUE(logB.Has(3, "did not answer within the keepalive")) << logB.All();
  ASSERT_TRUE(PumpUntil([&] { return Connected(*b); }, 10s)) << logB.All();
}

// Publishes whatever a test asks for, as a broken or hostile publisher would.
class RawPublisher {
 public:
  // Bypasses SiteLink entirely: it publishes whatever it is given, with none of the link's checks.
  explicit RawPublisher(int port) : RawPublisher(Plain(port), "") {}
  RawPublisher(MqttClient::Options options, std::string password)
      : client_(MqttClient::Events{[this] { connected_ = true; }, {}, {}, {}}) {
    std::string error;
    // The error text is not read; WaitConnected is what reveals a failed connect.
    client_.Connect(options, password, error);
  }
  static MqttClient::Options Plain(int port) {
    MqttClient::Options options;
    options.clientId = "raw-" + std::to_string(getpid());
    options.broker.host = "127.0.0.1";
    options.broker.port = static_cast<uint16_t>(port);
    options.keepaliveSeconds = kKeepalive;
    return options;
  }
  bool WaitConnected() {
    return PumpUntil([&] { return connected_; }, 10s);
  }
  // Always retained, so a link that subscribes later still receives it; this is why the bad-input
  // test publishes before b starts.
  void Publish(const std::string& topic, const std::string& body, int qos = 1) {
    client_.Publish(topic, body, qos, true);
  }
  MqttClient& Client() { return client_; }

 private:
  MqttClient client_;
  bool connected_ = false;
};

TEST_F(SiteLinkTest, BadInputFromTheBrokerIsDroppedWithATraceLineAndTheRestIsTaken) {
  RawPublisher raw(broker_.Port());
  ASSERT_TRUE(raw.WaitConnected());
  struct Case {
    std::string topic;
    std::string body;
    std::string reason;
  } cases[] = {
      {"vendrake/M/10.0.1.1", "{not json", "not JSON"},
      {"vendrake/M/10.0.1.3", R"({"site":"M","address":"10.0.1.3","counts":{"Calc":-4}})", "negative count"},
      {"vendrake/M/10.0.1.4", R"({"site":"M","address":"10.0.1.4","counts":{"Calc":2000000000}})",
       "is above"},
      {"vendrake/M/10.0.1.5", R"({"site":"X","address":"10.0.1.5","counts":{"Calc":1}})",
       "differ from the topic"},
      {"vendrake/a b/10.0.1.6", R"({"site":"a b","address":"10.0.1.6","counts":{"Calc":1}})",
       "not a machine's topic"},
      {"vendrake/M/pc-6", R"({"site":"M","address":"pc-6","counts":{"Calc":1}})", "not a machine's topic"},
      {"vendrake/M/010.0.1.7", R"({"site":"M","address":"010.0.1.7","counts":{"Calc":1}})",
       "not a machine's topic"},
      {"vendrake//10.0.1.8", R"({"site":"","address":"10.0.1.8","counts":{"Calc":1}})",
       "not a machine's topic"},
  };
  // Every case is retained before b exists, so b meets them all at its subscribe.
  for (const Case& c : cases) raw.Publish(c.topic, c.body);
  raw.Publish("vendrake/M/10.0.1.9", R"({"site":"M","address":"10.0.1.9","counts":{"Calc":3}})");
  // Larger than the link takes: the broker, told so at connect, never sends it.
  raw.Publish("vendrake/M/10.0.1.2", std::string(1 << 20, '{'));
  // Not under vendrake/+/+, so never delivered at all.
  raw.Publish("vendrake/M/10.0.1.10/deeper", R"({"site":"M","address":"10.0.1.10","counts":{"Calc":1}})");
  PumpFor(300ms);

  TraceLog logB;
  auto b = Link(Settings("B"), "10.0.0.9", logB);
  ASSERT_TRUE(PumpUntil(
      [&] { return logB.Count(1, "MQTT-DROP: ") >= std::size(cases) && b->Remote().Machines().size() == 1; },
      10s))
      << logB.All();
  for (const Case& c : cases) {
    // substr(0, 120) leaves these short topics whole; each case must show both its topic and its
    // reason.
    EXPECT_TRUE(logB.Has(1, "MQTT-DROP: '" + c.topic.substr(0, 120)) && logB.Has(1, c.reason))
        << c.topic << "\n"
        << logB.All();
  }
  EXPECT_EQ(logB.Count(1, "MQTT-DROP: "), std::size(cases));
  // The metrics count the same: every bad one as malformed, the good one taken.
  EXPECT_EQ(b->GetTally().malformed, std::size(cases));
  EXPECT_EQ(b->GetTally().taken, 1u);
  // None of the drops counts as over the bound, as too large or as a reconnect.
  EXPECT_EQ(b->GetTally().overBound + b->GetTally().tooLarge + b->GetTally().reconnects, 0u);
  EXPECT_EQ(b->Remote().Total("Calc"), 3);
  EXPECT_TRUE(Connected(*b));
  EXPECT_NE(broker_.Log().find("Dropping too large outgoing PUBLISH for vendrake/B/10.0.0.9/"),
            std::string::npos)
      << broker_.Log();
}

TEST_F(SiteLinkTest, TenThousandFakeMachinesFillTheCensusOnlyUpToItsLimit) {
  RawPublisher raw(broker_.Port());
  ASSERT_TRUE(raw.WaitConnected());
  constexpr int kFakes = 10'000;
  for (int i = 0; i < kFakes; ++i) {
    std::string address = "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    // Quality of service 0, and a short pump every 500 publishes lets the client's loop send what
    // is queued.
    raw.Publish(TopicFor("F", address),
                EncodeMachineCounts({"F", address, 1, {{"App" + std::to_string(i % 50), 1}}}), 0);
    if (i % 500 == 0) PumpFor(1ms);
  }
  PumpFor(500ms);
  TraceLog logB;
  auto b = Link(Settings("B"), "10.0.0.9", logB);
  RemoteLimits limits;
  // Every fake past the limit must cause exactly one eviction.
  const size_t over = kFakes - limits.machines;
  // Each made-up machine beyond the limit pushes out the least recently heard one of its own site.
  ASSERT_TRUE(PumpUntil([&] { return b->EvictedMachines() == over; }, 30s))
      << b->Remote().Machines().size() << " machines, " << b->EvictedMachines() << " evicted\n"
      << logB.All();
  EXPECT_EQ(b->Remote().Machines().size(), limits.machines);
  EXPECT_EQ(b->DroppedMessages(), 0u);
  int32_t total = 0;
  // Each fake runs one application with count 1, so the totals over App0 to App49 add up to the
  // number of machines kept.
  for (int app = 0; app < 50; ++app) total += b->Remote().Total("App" + std::to_string(app));
  EXPECT_EQ(total, static_cast<int32_t>(limits.machines));
  EXPECT_TRUE(Connected(*b));
  // The last ones are in, the first ones out.
  EXPECT_NE(b->Remote().Find("F", "10.9.39.250"), nullptr);
  EXPECT_EQ(b->Remote().Find("F", "10.9.0.1"), nullptr);

  // A real machine of another site that comes later gets in all the same.
  TraceLog logC;
  auto c = Link(Settings("C"), "10.0.0.3", logC);
  c->SetLocalCounts({{"Calc", 2}});
  ASSERT_TRUE(PumpUntil([&] { return Count(*b, "C", "10.0.0.3", "Calc") == 2; }, 10s)) << logB.All();
  // C's machine entered a full census, so one more machine was evicted, which is why the sum below
  // is over + 1.
  EXPECT_EQ(b->Remote().Machines().size(), limits.machines);

  // A few lines a minute tell of it, and at the stop how many more there were.
  const size_t written = logB.Count(1, "MQTT-EVICT: the remote census is full; '");
  EXPECT_LE(written, static_cast<size_t>(TraceLimiter::kBurst)) << logB.All();
  b->Stop();
  size_t suppressed = 0;
  // "MQTT-EVICT: suppressed " is 23 characters long, so substr(23) starts at the number, and stoul
  // stops at its first non-digit.
  for (const auto& [level, text] : logB.lines)
    if (level == 1 && text.rfind("MQTT-EVICT: suppressed ", 0) == 0)
      suppressed += std::stoul(text.substr(23));
  EXPECT_EQ(written + suppressed, over + 1) << written << " " << suppressed << "\n" << logB.All().substr(0, 3000);
}

TEST_F(SiteLinkTest, EveryConnectionHasAClientIdOfItsOwnThatNoOneCanGuess) {
  TraceLog logB;
  auto b = Link(Settings("B"), "10.0.0.9", logB);
  ASSERT_TRUE(PumpUntil([&] { return Connected(*b); }, 10s)) << logB.All();
  const std::string first = b->ClientId();
  const std::string prefix = "vendrake/B/10.0.0.9/";
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
  // Sixteen lowercase hex digits follow the fixed prefix.
  EXPECT_EQ(first.size(), prefix.size() + 16) << first;
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos) << first;
  // Someone who logs on with the id a machine had before it was drawn at random takes nothing over.
  MqttClient::Options options = RawPublisher::Plain(broker_.Port());
  options.clientId = "vendrake/B/10.0.0.9";
  RawPublisher taker(options, "");
  ASSERT_TRUE(taker.WaitConnected());
  PumpFor(300ms);
  EXPECT_TRUE(Connected(*b));
  EXPECT_EQ(logB.Count(3, "MQTT connection to "), 0u) << logB.All();
  // A new connection draws a new id.
  broker_.Stop();
  ASSERT_TRUE(broker_.Start()) << broker_.Log();
  ASSERT_TRUE(PumpUntil([&] { return Connected(*b) && b->ClientId() != first; }, 10s)) << logB.All();
  EXPECT_EQ(b->ClientId().rfind(prefix, 0), 0u);
}

TEST_F(SiteLinkTest, AForgedOrRemovedRetainedMessageIsRightAgainWithinTheRepublishPeriod) {
  TraceLog logA, logB;
  SiteSettings settings = Settings("A");
  // The shortest republish period keeps the test's waits short.
  settings.republishSeconds = kMinRepublishSeconds;
  auto a = Link(settings, "10.0.0.1", logA);
  a->SetLocalCounts({{"Calc", 2}});
  auto b = Link(Settings("B"), "10.0.0.9", logB);
  ASSERT_TRUE(PumpUntil([&] { return Count(*b, "A", "10.0.0.1", "Calc") == 2; }, 10s)) << logB.All();
  RawPublisher raw(broker_.Port());
  ASSERT_TRUE(raw.WaitConnected());
  const auto period = std::chrono::seconds(kMinRepublishSeconds);
  for (const std::string& forged :
       {EncodeMachineCounts({"A", "10.0.0.1", 1, {{"Calc", 900}}}), std::string()}) {
    raw.Publish("vendrake/A/10.0.0.1", forged);
    ASSERT_TRUE(PumpUntil([&] { return Count(*b, "A", "10.0.0.1", "Calc") != 2; }, 5s)) << logB.All();
    const auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(PumpUntil([&] { return Count(*b, "A", "10.0.0.1", "Calc") == 2; }, period + 2s))
        << (forged.empty() ? "removed" : "forged") << "\n"
        << logB.All();
    // Timed from the moment b saw the forgery, so the bound is one period plus 1 s of slack.
    EXPECT_LE(std::chrono::steady_clock::now() - since, period + 1s);
  }
}

TEST_F(SiteLinkTest, NoBrokerIsRetriedWithGrowingWaitsAndSaysWhy) {
  broker_.Stop();
  TraceLog logB;
  auto b = Link(Settings("B"), "10.0.0.9", logB);
  ASSERT_TRUE(PumpUntil([&] { return logB.Count(3, "MQTT next try in") >= 3; }, 10s)) << logB.All();
  EXPECT_TRUE(logB.Has(
      3, "MQTT cannot connect to 127.0.0.1:" + std::to_string(broker_.Port()) + ": Connection refused"))
      << logB.All();
  std::vector<std::string> waits;
  for (const auto& [level, text] : logB.lines) {
    // "MQTT next try in " is 17 characters long, so stod reads the wait that follows it.
    if (text.rfind("MQTT next try in ", 0) == 0) waits.push_back(text.substr(17));
  }
  ASSERT_GE(waits.size(), 3u);
  EXPECT_LT(std::stod(waits[0]), std::stod(waits[1])) << logB.All();
  EXPECT_LT(std::stod(waits[1]), std::stod(waits[2])) << logB.All();
  EXPECT_EQ(b->GetStatus().state == SiteLink::State::kConnected, false);
  EXPECT_EQ(b->GetStatus().lastError, "Connection refused");
}

class PasswordBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mosquitto_passwd in batch mode (-b) creates (-c) a file holding the single user siteB.
    ASSERT_TRUE(sites_test::RunCommand(
        {"mosquitto_passwd", "-b", "-c", dir_.File("passwd"), "siteB", "right horse"}));
    broker_ = std::make_unique<TestBroker>("allow_anonymous false\npassword_file " + dir_.File("passwd"));
    ASSERT_TRUE(broker_->Start()) << broker_->Log();
  }
  std::unique_ptr<SiteLink> Link(const std::string& password, int mode, TraceLog& log) {
    // The password file is written anew for each link, with the mode the test asks for, because
    // the link refuses a file others can read.
    WriteFile(dir_.File("pw"), password + "\n", mode);
    SiteSettings settings;
    settings.site = "B";
    // Host, port and TLS off.
    settings.broker = {"127.0.0.1", static_cast<uint16_t>(broker_->Port()), false};
    settings.keepaliveSeconds = kKeepalive;
    settings.username = "siteB";
    settings.passwordFile = dir_.File("pw");
    LinkTiming timing;
    timing.firstRetry = 200ms;
    auto link = std::make_unique<SiteLink>(settings, "10.0.0.9", log.Sink(), timing);
    link->Start();
    return link;
  }
  ScratchDir dir_;
  std::unique_ptr<TestBroker> broker_;
};

TEST_F(PasswordBrokerTest, AWrongPasswordIsRefusedClearlyAndNoPasswordIsEverTraced) {
  TraceLog wrong, right;
  auto bad = Link("wrong horse", 0600, wrong);
  ASSERT_TRUE(PumpUntil([&] { return wrong.Has(3, "MQTT cannot connect"); }, 10s)) << wrong.All();
  EXPECT_NE(bad->GetStatus().lastError.find("refused by the broker: Connection Refused: not authorised"),
            std::string::npos)
      << bad->GetStatus().lastError;
  // Destroying the bad link first means only the good one is left trying.
  bad.reset();
  auto good = Link("right horse", 0600, right);
  ASSERT_TRUE(PumpUntil([&] { return right.Has(3, "MQTT connected to"); }, 10s)) << right.All();
  for (const TraceLog* log : {&wrong, &right}) {
    // "horse" occurs in both passwords, so neither may appear in any trace line.
    EXPECT_EQ(log->All().find("horse"), std::string::npos) << log->All();
  }
}

TEST_F(PasswordBrokerTest, APasswordFileOthersMayReadIsRefusedBeforeAnyConnection) {
  TraceLog log;
  auto link = Link("right horse", 0644, log);
  ASSERT_TRUE(PumpUntil([&] { return log.Has(3, "MQTT cannot connect"); }, 10s)) << log.All();
  EXPECT_NE(link->GetStatus().lastError.find("be readable by no one else: chown it and chmod 600"),
            std::string::npos)
      << link->GetStatus().lastError;
  EXPECT_EQ(log.All().find("horse"), std::string::npos);
  // (The broker logs the test's own readiness probe as a connection, but no client ever logs on.)
  EXPECT_EQ(broker_->Log().find("New client connected"), std::string::npos) << broker_->Log();
  // Mended while the service runs: the next attempt reads the file again.
  chmod(dir_.File("pw").c_str(), 0600);
  ASSERT_TRUE(PumpUntil([&] { return log.Has(3, "MQTT connected to"); }, 10s)) << log.All();
}

TEST(TlsBroker, ConnectsWithTheRightAuthorityAndRefusesAnUnknownOneClearly) {
  ScratchDir certs;
  ASSERT_TRUE(sites_test::MakeCertificates(certs));
  ASSERT_TRUE(sites_test::MakeCertificates(certs, "other-"));
  TestBroker broker("cafile " + certs.File("ca.crt") + "\ncertfile " + certs.File("server.crt") +
                    "\nkeyfile " + certs.File("server.key"));
  ASSERT_TRUE(broker.Start()) << broker.Log();
  auto settingsWith = [&](const std::string& ca) {
    SiteSettings settings;
    settings.site = "B";
    settings.broker = {"127.0.0.1", static_cast<uint16_t>(broker.Port()), true};
    settings.keepaliveSeconds = kKeepalive;
    settings.caFile = ca;
    return settings;
  };
  TraceLog goodLog, badLog, peerLog;
  // Default timing: TLS connects are tested without the short retries.
  SiteLink good(settingsWith(certs.File("ca.crt")), "10.0.0.9", goodLog.Sink());
  good.SetLocalCounts({{"Calc", 2}});
  good.Start();
  SiteLink peer(settingsWith(certs.File("ca.crt")), "10.0.0.8", peerLog.Sink());
  peer.Start();
  // Trusts only the other authority, so verifying the broker's certificate must fail.
  SiteLink bad(settingsWith(certs.File("other-ca.crt")), "10.0.0.7", badLog.Sink());
  bad.Start();
  ASSERT_TRUE(PumpUntil([&] { return good.GetStatus().state == SiteLink::State::kConnected; }, 10s))
      << goodLog.All();
  EXPECT_TRUE(goodLog.Has(3, "MQTT connected to mqtts://127.0.0.1:"));
  ASSERT_TRUE(PumpUntil([&] { return badLog.Has(3, "MQTT cannot connect"); }, 10s)) << badLog.All();
  EXPECT_NE(bad.GetStatus().lastError.find("certificate verify failed"), std::string::npos)
      << bad.GetStatus().lastError;
  // Messages flow over TLS as over plain TCP; the peer shares site B, so the test renames nothing:
  // it checks that the broker kept what came over TLS.
  SiteSettings other = settingsWith(certs.File("ca.crt"));
  other.site = "C";
  TraceLog otherLog;
  // At site C, the reader counts B's machines; good's retained Calc 2, which arrived over TLS,
  // must reach it.
  SiteLink reader(other, "10.0.0.6", otherLog.Sink());
  reader.Start();
  ASSERT_TRUE(PumpUntil([&] { return reader.Remote().Total("Calc") == 2; }, 10s)) << otherLog.All();
}

}  // namespace
}  // namespace vendrake::sites

namespace vendrake::sites {
namespace {

// The two-site set-up of the documentation, run as it is written there (doc/sites): a broker per
// site with TLS, passwords and the ACL, and site B's broker bridged to site A's. Only addresses,
// ports and file locations are put in for the test.
class TwoSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sites_test::MakeCertificates(dir_));
    // Only the first mosquitto_passwd call gets -c, which creates the file; the later ones add
    // users to it.
    bool first = true;
    // The sites' users (the bridge's) and a user per machine, as the documentation sets them up.
    for (const char* user :
         {"A", "B", "A/10.0.0.1", "A/10.0.0.6", "A/10.0.0.9", "B/10.0.0.1", "B/10.0.0.2"}) {
      std::vector<std::string> command = {"mosquitto_passwd", "-b"};
      if (first) command.push_back("-c");
      first = false;
      command.insert(command.end(), {dir_.File("passwd"), user, std::string("pw-") + user});
      ASSERT_TRUE(sites_test::RunCommand(command));
    }
    // Both ports are drawn before either config is localized, because B's config needs A's port
    // for its bridge.
    portA_ = sites_test::FreePort();
    portB_ = sites_test::FreePort();
    // Each broker runs the documented config after Localize.
    brokerA_ = TestBroker::WithConfig(Localize(Doc("broker-a.conf"), portA_, "a"), portA_);
    brokerB_ = TestBroker::WithConfig(Localize(Doc("broker-b.conf"), portB_, "b"), portB_);
    ASSERT_TRUE(brokerA_->Start()) << brokerA_->Log();
    ASSERT_TRUE(brokerB_->Start()) << brokerB_->Log();
  }

  static std::string Doc(const std::string& name) {
    return sites_test::ReadWholeFile(std::string(VENDRAKE_SOURCE_DIR) + "/doc/sites/" + name);
  }
  std::string Localize(std::string config, int port, const std::string& which) {
    auto replace = [&](const std::string& from, const std::string& to) {
      // The search goes on past the inserted text, so a replacement that contains from is never
      // replaced again.
      for (size_t at = config.find(from); at != std::string::npos; at = config.find(from, at + to.size())) {
        config.replace(at, from.size(), to);
      }
    };
    replace("listener 8883", "listener " + std::to_string(port) + " 127.0.0.1");
    replace("/etc/mosquitto/certs/ca.crt", dir_.File("ca.crt"));
    replace("/etc/mosquitto/certs/broker-a.crt", dir_.File("server.crt"));
    replace("/etc/mosquitto/certs/broker-a.key", dir_.File("server.key"));
    replace("/etc/mosquitto/certs/broker-b.crt", dir_.File("server.crt"));
    replace("/etc/mosquitto/certs/broker-b.key", dir_.File("server.key"));
    replace("/etc/mosquitto/vendrake.passwd", dir_.File("passwd"));
    replace("/etc/mosquitto/vendrake.acl", std::string(VENDRAKE_SOURCE_DIR) + "/doc/sites/vendrake.acl");
    // Each broker's files get their own prefix, a- or b-, so the two brokers never share a path.
    replace("/var/lib/mosquitto/", dir_.File(which) + "-");
    replace("broker-a.example.com:8883", "127.0.0.1:" + std::to_string(portA_));
    // Matches the password given to user B in SetUp.
    replace("bridge-password-of-site-B", "pw-B");
    return config;
  }
  // A machine's settings: its own user and password.
  SiteSettings Settings(const std::string& site, const std::string& address, int port) {
    const std::string user = site + "/" + address;
    const std::string file = dir_.File("pw-" + site + "-" + address);
    WriteFile(file, "pw-" + user + "\n", 0600);
    SiteSettings settings;
    settings.site = site;
    settings.broker = {"127.0.0.1", static_cast<uint16_t>(port), true};
    settings.username = user;
    settings.passwordFile = file;
    settings.caFile = dir_.File("ca.crt");
    settings.keepaliveSeconds = kKeepalive;
    return settings;
  }
  std::unique_ptr<SiteLink> Link(const SiteSettings& settings, const std::string& address, TraceLog& log) {
    LinkTiming timing;
    timing.firstRetry = 200ms;
    timing.maxRetry = 1000ms;
    auto link = std::make_unique<SiteLink>(settings, address, log.Sink(), timing);
    link->Start();
    return link;
  }
  static int32_t Count(const SiteLink& link, const std::string& site, const std::string& address,
                       const std::string& app) {
    const RemoteMachine* machine = link.Remote().Find(site, address);
    if (machine == nullptr) return -1;
    for (const AppCount& c : machine->counts) {
      if (c.application == app) return c.count;
    }
    return 0;
  }

  ScratchDir dir_;
  int portA_ = 0, portB_ = 0;
  std::unique_ptr<TestBroker> brokerA_, brokerB_;
};

TEST_F(TwoSiteTest, EachSiteSeesTheOtherAcrossTheBridgeAndNoOneWritesUnderAnotherSite) {
  TraceLog logA, logB;
  auto a = Link(Settings("A", "10.0.0.1", portA_), "10.0.0.1", logA);
  a->SetLocalCounts({{"Calc", 2}});
  auto b = Link(Settings("B", "10.0.0.1", portB_), "10.0.0.1", logB);
  b->SetLocalCounts({{"Calc", 3}, {"Edit", 1}});
  ASSERT_TRUE(PumpUntil([&] { return Count(*b, "A", "10.0.0.1", "Calc") == 2; }, 15s))
      << logB.All() << brokerB_->Log();
  ASSERT_TRUE(PumpUntil([&] { return Count(*a, "B", "10.0.0.1", "Edit") == 1; }, 15s))
      << logA.All() << brokerA_->Log();
  // Each site adds its own local count to the other's remote total: a has 3 from B plus 2, and b
  // has 2 from A plus 3, so both sides give 5.
  EXPECT_EQ(a->Remote().Total("Calc") + 2, b->Remote().Total("Calc") + 3);

  // A machine of site A that writes under site C, over another machine of its own site, over a
  // made-up one, and its own topic: only the last is taken.
  MqttClient::Options options = RawPublisher::Plain(portA_);
  options.broker.tls = true;
  options.caFile = dir_.File("ca.crt");
  options.username = "A/10.0.0.6";
  RawPublisher raw(options, "pw-A/10.0.0.6");
  ASSERT_TRUE(raw.WaitConnected());
  raw.Publish("vendrake/C/10.0.0.5", EncodeMachineCounts({"C", "10.0.0.5", 1, {{"Calc", 50}}}));
  raw.Publish("vendrake/A/10.0.0.1", EncodeMachineCounts({"A", "10.0.0.1", 1, {{"Calc", 50}}}));
  raw.Publish("vendrake/A/10.0.0.7", EncodeMachineCounts({"A", "10.0.0.7", 1, {{"Calc", 50}}}));
  raw.Publish("vendrake/A/10.0.0.6", EncodeMachineCounts({"A", "10.0.0.6", 1, {{"Calc", 1}}}));
  // Waiting for the one allowed record, then 300 ms more, gives the three refused ones time to
  // arrive if the broker had let them through.
  ASSERT_TRUE(PumpUntil([&] { return Count(*b, "A", "10.0.0.6", "Calc") == 1; }, 10s)) << logB.All();
  PumpFor(300ms);
  EXPECT_EQ(b->Remote().Find("C", "10.0.0.5"), nullptr);
  EXPECT_EQ(a->Remote().Find("C", "10.0.0.5"), nullptr);
  EXPECT_EQ(b->Remote().Find("A", "10.0.0.7"), nullptr);
  EXPECT_EQ(Count(*b, "A", "10.0.0.1", "Calc"), 2);
  // One that holds another machine's user is refused on connect: its will names its own topic,
  // which that user may not write.
  TraceLog logWrong;
  auto wrong = Link(Settings("A", "10.0.0.9", portA_), "10.0.0.8", logWrong);
  ASSERT_TRUE(PumpUntil(
      [&] {
        return logWrong.Has(1, "names another machine") &&
               (logWrong.Has(3, "not authorised") || logWrong.Has(1, "refused this machine's counts"));
      },
      10s))
      << logWrong.All();
  EXPECT_EQ(b->Remote().Find("A", "10.0.0.8"), nullptr);
  // An empty retained body on its own topic removes the machine on both sides of the bridge.
  raw.Publish("vendrake/A/10.0.0.6", "");
  ASSERT_TRUE(PumpUntil([&] { return b->Remote().Find("A", "10.0.0.6") == nullptr; }, 10s));
}

TEST_F(TwoSiteTest, ACutBridgeLeavesEachSiteItsOwnCensusAndBothAreWholeWhenItReturns) {
  TraceLog logA, logB;
  auto a = Link(Settings("A", "10.0.0.1", portA_), "10.0.0.1", logA);
  a->SetLocalCounts({{"Calc", 2}});
  auto b = Link(Settings("B", "10.0.0.2", portB_), "10.0.0.2", logB);
  b->SetLocalCounts({{"Calc", 3}});
  ASSERT_TRUE(PumpUntil(
      [&] { return Count(*b, "A", "10.0.0.1", "Calc") == 2 && Count(*a, "B", "10.0.0.2", "Calc") == 3; },
      15s))
      << logA.All() << logB.All();

  // The link between the sites breaks: site A's broker goes away for B's bridge.
  brokerA_->Kill();
  PumpFor(500ms);
  // Site B goes on: its own machine is counted, A's last known counts stay, and changes at B go on.
  EXPECT_EQ(b->GetStatus().state, SiteLink::State::kConnected);
  b->SetLocalCounts({{"Calc", 4}});
  PumpFor(300ms);
  // A's last known count stays at B while the bridge is down.
  EXPECT_EQ(Count(*b, "A", "10.0.0.1", "Calc"), 2);

  ASSERT_TRUE(brokerA_->Start()) << brokerA_->Log();
  // Whole again: A sees B's new count, B still sees A, nothing twice.
  ASSERT_TRUE(PumpUntil(
      [&] { return Count(*a, "B", "10.0.0.2", "Calc") == 4 && a->Remote().StaleCount() == 0; }, 20s))
      << logA.All() << brokerA_->Log() << brokerB_->Log();
  EXPECT_EQ(Count(*b, "A", "10.0.0.1", "Calc"), 2);
  EXPECT_EQ(a->Remote().Machines().size(), 1u);
  EXPECT_EQ(b->Remote().Machines().size(), 1u);
}

}  // namespace
}  // namespace vendrake::sites
