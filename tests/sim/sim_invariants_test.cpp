// A small simulated LAN run through starts, loss, duplicates, a split, restarts and deaths: what the
// census promises holds. Seeded: a failure names its seed and replays with census_sim.
#include <gtest/gtest.h>

#include <string>

#include "sim/lan_sim.h"

namespace vendrake::sim {
namespace {

Options Small(uint64_t seed, double loss) {
  Options o;
  o.machines = 30;
  o.applications = 8;
  o.loss = loss;
  o.seed = seed;
  return o;
}

std::string Violations(const Report& r) {
  std::string all;
  for (const std::string& v : r.violations) all += v + "\n";
  return all;
}

class SimInvariantsTest : public ::testing::TestWithParam<uint64_t> {};

// Two clean rounds after the start storm: every instance of every live machine in every census.
TEST_P(SimInvariantsTest, NoInstanceOfALiveMachineIsMissingAfterTwoCleanRounds) {
  LanSim sim(Small(GetParam(), 0));
  sim.Start(20);
  sim.Run(2 * 45 + 5);
  sim.CheckWhole();
  EXPECT_EQ(Violations(sim.Result()), "") << "seed " << GetParam();
}

// Loss, duplicates, a split LAN and a restarted machine, then the loss ends: two rounds later the
// censuses are whole again.
TEST_P(SimInvariantsTest, TheCensusIsWholeAgainTwoCleanRoundsAfterLossASplitAndARestart) {
  Options o = Small(GetParam(), 0.05);
  o.duplicate = 0.02;
  LanSim sim(o);
  sim.Start(60);
  sim.Measure(2);
  sim.Partition(50);
  sim.Restart(3);
  sim.Run(30);
  sim.SetLoss(0);
  sim.Run(2 * 45 + 5);
  sim.CheckWhole();
  EXPECT_EQ(Violations(sim.Result()), "") << "seed " << GetParam();
  EXPECT_GT(sim.Result().samples, 0);
}

// A machine that dies without its goodbye leaves every census within the bound, a peer and the
// requester alike.
TEST_P(SimInvariantsTest, NoCensusCountsADeadMachineAfterTheBound) {
  LanSim sim(Small(GetParam(), 0));
  sim.Start(100);
  sim.Deaths();
  ASSERT_EQ(sim.Result().deathSeconds.size(), 2u);
  EXPECT_EQ(Violations(sim.Result()), "") << "seed " << GetParam();
  EXPECT_GT(sim.Result().deathSeconds[0], 0);
  EXPECT_LE(sim.Result().deathSeconds[0], 91.5 + 0.1);
  EXPECT_LE(sim.Result().deathSeconds[1], 137.5 + 0.1);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SimInvariantsTest, ::testing::Values(1, 2, 3));

TEST(SimReplayTest, TheSameSeedReplaysTheSameRunAndAnotherSeedAnother) {
  auto run = [](uint64_t seed) {
    Options o = Small(seed, 0.05);
    o.duplicate = 0.05;
    LanSim sim(o);
    sim.Start(60);
    sim.Measure(1);
    sim.Changes(4);
    return Describe(o, sim.Result());
  };
  const std::string first = run(7);
  EXPECT_EQ(first, run(7));
  EXPECT_NE(first, run(8));
}

// What the figures of a lossy LAN should show: most samples right, and at 0 loss all of them.
TEST(SimFiguresTest, AtNoLossEverySampleIsRightAndAtFivePercentMostAre) {
  for (double loss : {0.0, 0.05}) {
    LanSim sim(Small(4, loss));
    sim.Start(100);
    sim.Measure(2);
    const Report& r = sim.Result();
    ASSERT_GT(r.samples, 0);
    const double right = static_cast<double>(r.samplesRight) / static_cast<double>(r.samples);
    if (loss == 0) {
      EXPECT_EQ(r.samplesRight, r.samples);
      EXPECT_EQ(r.instancesMissing, 0);
    } else {
      EXPECT_GT(right, 0.8) << Describe(Options{}, r);
    }
    EXPECT_EQ(r.instancesExtra, 0);
    // About two answers of every machine and one request a cycle.
    EXPECT_NEAR(static_cast<double>(r.datagrams) / r.cycles, 2 * 30 + 1, 6);
  }
}

}  // namespace
}  // namespace vendrake::sim
