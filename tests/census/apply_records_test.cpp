/*
 * Tests ApplyRecords, which files the "name|x|count" records of a body under the sender, one by
 * one. It also shows what is left behind when a record ends the body early.
 */
#include <gtest/gtest.h>

#include "census/protocol.h"
#include "census_text.h"
#include "support/service_error.h"

namespace vendrake {
namespace {

// Turns a thrown ServiceError into its number and success into 0, so each case can check the
// outcome and then the census.
int Apply(RunningApps& census, const char* ip, const char* body) {
  try {
    ApplyRecords(census, ip, body);
  } catch (const ServiceError& e) {
    return e.number;
  }
  return 0;
}

TEST(ApplyRecords, FilesEachRecordUnderTheSenderInOrder) {
  RunningApps census;
  EXPECT_EQ(Apply(census, "10.0.0.7", "Calc|5|2#Edit|1|1"), 0);
  // Lowercase "calc" joins the existing Calc entry as a second machine, giving a total of 3; the
  // middle field plays no part.
  EXPECT_EQ(Apply(census, "10.0.0.5", "calc|0|1"), 0);
  EXPECT_EQ(CensusText(census), "Calc=3[10.0.0.7=2,10.0.0.5=1] Edit=1[10.0.0.7=1]");
}

TEST(ApplyRecords, RemovesAnApplicationWhoseTotalFallsToZero) {
  RunningApps census;
  Apply(census, "10.0.0.7", "Calc|5|2#Edit|1|1");
  EXPECT_EQ(Apply(census, "10.0.0.7", "Calc|0|0"), 0);
  EXPECT_EQ(CensusText(census), "Edit=1[10.0.0.7=1]");
}

TEST(ApplyRecords, SetsTotalsOutrightForASummary) {
  RunningApps census;
  Apply(census, "10.0.0.7", "Calc|5|2");
  // An empty sender sets totals outright. Calc's total becomes 9 while its one machine still shows
  // 2, and Edit gets a total with no machine.
  EXPECT_EQ(Apply(census, "", "Calc|0|9#Edit|0|4#Mail|0|0"), 0);
  // A summary total of 0 drops the application like any other update.
  EXPECT_EQ(CensusText(census), "Calc=9[10.0.0.7=2] Edit=4[]");
}

TEST(ApplyRecords, StopsAtARecordWithFewerThanThreeFields) {
  RunningApps census;
  // Edit's two fields end the body with no error, so Mail after it is never applied.
  EXPECT_EQ(Apply(census, "10.0.0.7", "Calc|5|2#Edit|1#Mail|0|1"), 0);
  EXPECT_EQ(CensusText(census), "Calc=2[10.0.0.7=2]");
}

TEST(ApplyRecords, LeavesANewEmptyRecordWhenAFieldDoesNotRead) {
  RunningApps census;
  // "x" fails with error 13. Calc is left as an entry with total 0 and no machine, and Mail is not
  // reached.
  EXPECT_EQ(Apply(census, "10.0.0.7", "Paint|0|1#Calc|5|x#Mail|0|1"), 13);
  EXPECT_EQ(CensusText(census), "Paint=1[10.0.0.7=1] Calc=0[]");
}

TEST(ApplyRecords, PassesAnOverflowOnAndKeepsTheRecordsBefore) {
  RunningApps census;
  Apply(census, "10.0.0.7", "Calc|0|1");
  // 1 + 2147483647 overflows the int32 total of Calc, so the body stops with error 6 after Edit.
  EXPECT_EQ(Apply(census, "10.0.0.8", "Edit|0|3#Calc|0|2147483647#Mail|0|1"), 6);
  // The machine whose sum failed gets no line (one showing 0 would stand until the next round).
  EXPECT_EQ(CensusText(census), "Calc=1[10.0.0.7=1] Edit=3[10.0.0.8=3]");
}

}  // namespace
}  // namespace vendrake
