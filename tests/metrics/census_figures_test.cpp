#include "metrics/census_figures.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vendrake::metrics {
namespace {

// A starting machine's census: the summary's total of 2, then the answers of the two machines it
// counted, which the census adds on top until its request round closes.
TEST(CensusFigures, TheNetworkCountIsTheMachinesSumAndASummaryOnlyWhereNoMachineIsKnown) {
  RunningApps census;
  census.Add("Editor");
  census.Item("Editor")->SetValue("", 2);
  census.Add("Calc");
  census.Item("Calc")->SetValue("", 5);
  census.Item("Editor")->SetValue("10.0.0.1", 1);
  census.Item("Editor")->SetValue("10.0.0.2", 1);
  ASSERT_EQ(census.Item("Editor")->NetCount(), 4);
  std::vector<ApplicationInstances> apps = CensusInstances(census);
  EXPECT_EQ(apps[0].networkInstances, 2);
  EXPECT_EQ(apps[1].networkInstances, 5);
}

TEST(CensusFigures, CopyEveryApplicationAndMachineInCensusOrder) {
  RunningApps census;
  census.Add("Editor");
  census.Item("Editor")->SetValue("10.0.0.2", 2);
  census.Item("Editor")->SetValue("10.0.0.1", 1);
  census.Add("Calc");
  census.Item("Calc")->SetValue("10.0.0.1", 4);
  census.Item("Calc")->SetValue("10.0.0.1", 0);  // gone from the machine: no record, net count 0

  std::vector<ApplicationInstances> apps = CensusInstances(census);
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].application, "Editor");
  EXPECT_EQ(apps[0].networkInstances, 3);
  ASSERT_EQ(apps[0].machines.size(), 2u);
  EXPECT_EQ(apps[0].machines[0].machine, "10.0.0.2");
  EXPECT_EQ(apps[0].machines[0].instances, 2);
  EXPECT_EQ(apps[0].machines[1].machine, "10.0.0.1");
  EXPECT_EQ(apps[1].application, "Calc");
  EXPECT_EQ(apps[1].networkInstances, 0);
  EXPECT_TRUE(apps[1].machines.empty());
}

// A life list stand-in: entries in filing order, some without a client.
class Local : public LocalCounts {
 public:
  int32_t LocalCount(std::string_view) const override { return 0; }
  int32_t LocalApplications() const override { return 3; }
  void ForEachLocalCount(const std::function<void(std::string_view, int32_t)>& visit) const override {
    visit("Paint", 2);
    visit("Editor", 1);
  }
};

TEST(CensusFigures, TakeTheLocalCountsAsTheLifeListGivesThem) {
  std::vector<LocalInstances> local = LocalInstancesOf(Local());
  ASSERT_EQ(local.size(), 2u);
  EXPECT_EQ(local[0].application, "Paint");
  EXPECT_EQ(local[0].instances, 2);
  EXPECT_EQ(local[1].application, "Editor");
  EXPECT_EQ(local[1].instances, 1);
}

}  // namespace
}  // namespace vendrake::metrics
