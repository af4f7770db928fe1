/*
 * Unit checks of the pure helpers behind the host's public object: the identify number built from
 * a random draw and the time of day, the classic random generator, the version text, and the D-Bus
 * error names built from numeric codes. Each check compares exact outputs against hand-worked
 * values. In every identify case the number reads as (t XOR a) followed by a in three digits: for
 * example, a = 42 and t = 1 give 43042.
 */
#include <gtest/gtest.h>

#include "host/classic_rnd.h"
#include "host/dbus_errors.h"
#include "host/public.h"
#include "support/config.h"

namespace vendrake {
namespace {

struct IdentifyCase {
  float r;
  float seconds;
  int32_t number;
};

class IdentifyNumberTest : public ::testing::TestWithParam<IdentifyCase> {};

// Both the random part and the seconds round half to even, which is why 0.5 gives 0 and 2.5 gives
// 2.
TEST_P(IdentifyNumberTest, CarriesTheRoundedRandomPartAndTheTimeOfDay) {
  EXPECT_EQ(IdentifyNumber(GetParam().r, GetParam().seconds), GetParam().number);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IdentifyNumberTest,
    ::testing::Values(IdentifyCase{0.41f, 0.0f, 42042},                // midnight: t = 0, a = 42
                      IdentifyCase{0.41f, 1.0f, 43042},                // 1 XOR 42 = 43
                      IdentifyCase{0.996f, 0.0f, 101101},              // above 0.995 a is 101
                      IdentifyCase{0.995f, 0.0f, 100100},              // 100.5 rounds to the even 100
                      IdentifyCase{0.0f, 0.5f, 1001},                  // t = 0.5 rounds to 0; 0 XOR 1 = 1
                      IdentifyCase{0.0f, 2.5f, 3001},                  // t = 2.5 rounds to 2; 2 XOR 1 = 3
                      IdentifyCase{0.0f, 1.5f, 3001},                  // t = 1.5 rounds to 2
                      IdentifyCase{0.7055475f, 86399.6f, 86472072}));  // 86400 XOR 72 = 86472

TEST(ClassicRnd, DrawsTheRuntimesUnseededSequence) {
  ClassicRnd rnd;
  // 0.7055475 is the first draw of a fresh generator and the r of the last identify case, so that
  // case is what a new process would compute.
  EXPECT_FLOAT_EQ(rnd.Next(), 0.7055475f);
  EXPECT_FLOAT_EQ(rnd.Next(), 0.5334240f);
  EXPECT_FLOAT_EQ(rnd.Next(), 0.5795186f);
  EXPECT_FLOAT_EQ(rnd.Next(), 0.2895625f);
}

TEST(ClassicRnd, StaysWithinZeroAndOne) {
  ClassicRnd rnd;
  // A range check over 100000 draws: no value is negative and none reaches 1.
  for (int i = 0; i < 100000; ++i) {
    float r = rnd.Next();
    ASSERT_GE(r, 0.0f);
    ASSERT_LT(r, 1.0f);
  }
}

TEST(Public, GetVersionIsTheVersionText) { EXPECT_EQ(host::Public().GetVersion(), "3.61.02"); }

// A negative int32 code is shown as its unsigned bits, and short codes are zero-padded: 6 becomes
// 00000006, 0x1ab becomes 000001AB.
TEST(ErrorName, IsThePrefixAndEightUpperCaseHexDigits) {
  EXPECT_EQ(host::ErrorName(static_cast<int32_t>(0x80040204u)).toStdString(),
            "com.orvane.Vendrake.Error.E80040204");
  EXPECT_EQ(host::ErrorName(6).toStdString(), "com.orvane.Vendrake.Error.E00000006");
  EXPECT_EQ(host::ErrorName(0x1ab).toStdString(), "com.orvane.Vendrake.Error.E000001AB");
}

}  // namespace
}  // namespace vendrake
