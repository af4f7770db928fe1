// The census's seat keeper on a fake clock and a fake census: its line of asks at this machine,
// first come first served, waits that run out, asks withdrawn, and caps changed while asks wait.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "limits/census_seat_keeper.h"

namespace vendrake {
namespace {

using namespace std::chrono_literals;

// The census, the caps, the clock and the deferred work, as the keeper sees them. An admitted ask
// counts in the census at once, as the service files it from inside the answer.
class Line {
 public:
  Line()
      : keeper([this](std::string_view app) { return running[std::string(app)]; },
               [this](std::string_view app) -> std::optional<int32_t> {
                 auto it = caps.find(std::string(app));
                 if (it == caps.end()) return std::nullopt;
                 return it->second;
               },
               [this] { return now; },
               [this](std::function<void()> work) { deferred.push_back(std::move(work)); }) {}

  // Asks for a seat of app for id; the answer is noted, and an admitted one runs at once.
  void Ask(uint64_t id, const std::string& app, std::chrono::milliseconds wait = 60s, bool refiled = false) {
    SeatRequest request;
    request.id = id;
    request.application = app;
    request.cap = caps.count(app) ? caps[app] : 0;
    request.wait = wait;
    request.refiled = refiled;
    keeper.Ask(request, [this, id, app](SeatAnswer answer) {
      answers.push_back({id, answer});
      if (answer == SeatAnswer::kAdmitted) ++running[app];
    });
  }
  // Runs deferred work until none is left, as the event loop would.
  void Settle() {
    while (!deferred.empty()) {
      std::vector<std::function<void()>> work = std::move(deferred);
      deferred.clear();
      for (auto& w : work) w();
    }
  }
  // An admitted instance ends: the census shows it gone, and its seat is released.
  void End(uint64_t id, const std::string& app) {
    --running[app];
    keeper.Release(id);
    Settle();
  }
  std::vector<uint64_t> Admitted() const {
    std::vector<uint64_t> ids;
    for (auto [id, answer] : answers)
      if (answer == SeatAnswer::kAdmitted) ids.push_back(id);
    return ids;
  }
  std::vector<uint64_t> NoSeat() const {
    std::vector<uint64_t> ids;
    for (auto [id, answer] : answers)
      if (answer == SeatAnswer::kNoSeat) ids.push_back(id);
    return ids;
  }

  std::map<std::string, int32_t> running;
  std::map<std::string, int32_t> caps;
  double now = 100;
  std::vector<std::function<void()>> deferred;
  std::vector<std::pair<uint64_t, SeatAnswer>> answers;
  CensusSeatKeeper keeper;
};

TEST(CensusSeatKeeper, AnswersNeverFromInsideAskAndAdmitsBelowTheCapWithoutCountingASeatTwice) {
  Line l;
  l.caps["Editor"] = 2;
  l.Ask(1, "Editor");
  l.Ask(2, "Editor");
  l.Ask(3, "Editor");
  EXPECT_TRUE(l.answers.empty()) << "answered from inside Ask";
  l.Settle();
  // Two seats were free; the third waits even though the census did not show the first two yet.
  EXPECT_EQ(l.Admitted(), (std::vector<uint64_t>{1, 2}));
  ASSERT_EQ(l.keeper.Line().size(), 1u);
  EXPECT_EQ(l.keeper.Line()[0].id, 3u);
}

TEST(CensusSeatKeeper, ServesTheLineFirstComeFirstServedAsSeatsFree) {
  Line l;
  l.caps["Editor"] = 1;
  l.running["Editor"] = 1;  // a seat taken on another machine
  for (uint64_t id = 1; id <= 4; ++id) l.Ask(id, "Editor");
  l.Settle();
  EXPECT_TRUE(l.Admitted().empty());
  // The other machine's instance ends: the head goes in, and takes the seat.
  l.running["Editor"] = 0;
  l.keeper.Recheck();
  l.Settle();
  EXPECT_EQ(l.Admitted(), (std::vector<uint64_t>{1}));
  l.End(1, "Editor");
  l.End(2, "Editor");
  EXPECT_EQ(l.Admitted(), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(l.keeper.Line().size(), 1u);
}

TEST(CensusSeatKeeper, LinesOfApplicationsAreApartAndNamesIgnoreLetterCase) {
  Line l;
  l.caps["Editor"] = 1;
  l.caps["Calc"] = 1;
  l.running["Editor"] = 1;
  l.Ask(1, "Editor");
  l.Ask(2, "Calc");
  l.Ask(3, "EDITOR");
  l.Settle();
  EXPECT_EQ(l.Admitted(), (std::vector<uint64_t>{2}));
  std::vector<CensusSeatKeeper::Waiter> line = l.keeper.Line();
  ASSERT_EQ(line.size(), 2u);
  EXPECT_EQ(line[0].id, 1u);
  EXPECT_EQ(line[1].id, 3u);
}

TEST(CensusSeatKeeper, AWaitThatRunsOutEndsWithNoSeatWhereverItStandsAndZeroMeansAtOnce) {
  Line l;
  l.caps["Editor"] = 1;
  l.running["Editor"] = 1;
  l.Ask(1, "Editor", 60s);
  l.Ask(2, "Editor", 5s);
  l.Ask(3, "Editor", 0s);
  l.Settle();
  EXPECT_EQ(l.NoSeat(), (std::vector<uint64_t>{3}));
  l.now += 4.9;
  l.keeper.Recheck();
  l.Settle();
  EXPECT_EQ(l.NoSeat(), (std::vector<uint64_t>{3}));
  l.now += 0.2;
  l.keeper.Recheck();
  l.Settle();
  EXPECT_EQ(l.NoSeat(), (std::vector<uint64_t>{3, 2}));
  // The head still waits; when the seat frees it goes in.
  l.End(0, "Editor");
  EXPECT_EQ(l.Admitted(), (std::vector<uint64_t>{1}));
  EXPECT_TRUE(l.keeper.Line().empty());
}

TEST(CensusSeatKeeper, AWithdrawnAskLeavesTheLineIsNeverAnsweredAndLetsTheNextIn) {
  Line l;
  l.caps["Editor"] = 1;
  l.running["Editor"] = 1;
  l.Ask(1, "Editor");
  l.Ask(2, "Editor");
  l.Ask(3, "Editor");
  l.Settle();
  l.keeper.Withdraw(2);
  l.keeper.Withdraw(1);  // the head: its place held the others back
  l.Settle();
  l.End(0, "Editor");
  EXPECT_EQ(l.Admitted(), (std::vector<uint64_t>{3}));
  for (auto [id, answer] : l.answers) EXPECT_NE(id, 1u) << "a withdrawn ask was answered";
  for (auto [id, answer] : l.answers) EXPECT_NE(id, 2u) << "a withdrawn ask was answered";
  // Withdrawn between its admission and the answer: never answered either.
  l.Ask(4, "Calc", 1s, /*refiled=*/true);
  l.keeper.Withdraw(4);
  l.Settle();
  EXPECT_EQ(l.answers.size(), 1u);
}

TEST(CensusSeatKeeper, ACapRaisedLetsWaitersInAndACapLoweredHoldsThemUntilTheCountFallsBelowIt) {
  Line l;
  l.caps["Editor"] = 2;
  l.running["Editor"] = 2;
  for (uint64_t id = 1; id <= 4; ++id) l.Ask(id, "Editor");
  l.Settle();
  EXPECT_TRUE(l.Admitted().empty());

  // Raised to 4: two seats more, the first two in line take them.
  l.caps["Editor"] = 4;
  l.keeper.Recheck();
  l.Settle();
  EXPECT_EQ(l.Admitted(), (std::vector<uint64_t>{1, 2}));

  // Lowered to 2 with 4 running: an end frees no seat until the count is below 2.
  l.caps["Editor"] = 2;
  l.End(1, "Editor");
  l.End(2, "Editor");
  EXPECT_EQ(l.Admitted(), (std::vector<uint64_t>{1, 2}));
  l.running["Editor"] = 1;  // another machine's instance ends
  l.keeper.Recheck();
  l.Settle();
  EXPECT_EQ(l.Admitted(), (std::vector<uint64_t>{1, 2, 3}));

  // The cap removed: the rest go in.
  l.caps.erase("Editor");
  l.keeper.Recheck();
  l.Settle();
  EXPECT_EQ(l.Admitted(), (std::vector<uint64_t>{1, 2, 3, 4}));
}

TEST(CensusSeatKeeper, ARefiledAskKeepsItsSeatPastTheLine) {
  Line l;
  l.caps["Editor"] = 1;
  l.running["Editor"] = 1;
  l.Ask(1, "Editor");
  l.Ask(2, "Editor", 0s, /*refiled=*/true);
  l.Settle();
  EXPECT_EQ(l.Admitted(), (std::vector<uint64_t>{2}));
  EXPECT_TRUE(l.NoSeat().empty());
}

}  // namespace
}  // namespace vendrake
