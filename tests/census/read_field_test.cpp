/*
 * Table-driven test of ReadField: plain decimal text, optionally negative and within int32, reads
 * as its number. Any other spelling throws ServiceError number 13, and all-digit text beyond 32
 * bits throws number 6. Each case catches the error and compares its number, and it compares the
 * value only when no error is expected.
 */
#include <gtest/gtest.h>

#include <string>

#include "census/protocol.h"
#include "support/service_error.h"

namespace vendrake {
namespace {

using namespace std::string_literals;

struct FieldCase {
  std::string text;
  int error;      // 0: reads as value
  int32_t value;  // when it reads
};

// PrintToString quotes and escapes the text, so a field with a NUL or a blank still shows readably
// in failures.
void PrintTo(const FieldCase& c, std::ostream* os) { *os << testing::PrintToString(c.text); }

class ReadFieldTest : public testing::TestWithParam<FieldCase> {};

TEST_P(ReadFieldTest, ReadsPlainDecimalAndRefusesEverythingElse) {
  const FieldCase& c = GetParam();
  int error = 0;
  int32_t value = 0;
  // error stays 0 when ReadField returns, which is the expected outcome of every case listed with
  // error 0.
  try {
    value = ReadField(c.text);
  } catch (const ServiceError& e) {
    error = e.number;
  }
  EXPECT_EQ(error, c.error) << "field '" << c.text << "'";
  if (c.error == 0) {
    EXPECT_EQ(value, c.value) << "field '" << c.text << "'";
  }
}

// "99999999999x" gives 13 rather than 6: a stray character makes the field unreadable whatever its
// size, and only all-digit text that is too large counts as overflow.
INSTANTIATE_TEST_SUITE_P(Census, ReadFieldTest,
                         testing::Values(
                             // What peers write, and leading zeros, which read as the number.
                             FieldCase{"0", 0, 0}, FieldCase{"42", 0, 42}, FieldCase{"-7", 0, -7},
                             FieldCase{"-0", 0, 0}, FieldCase{"007", 0, 7},
                             FieldCase{"2147483647", 0, 2147483647},
                             FieldCase{"-2147483648", 0, -2147483647 - 1},
                             // Unreadable: type mismatch.
                             FieldCase{"", 13, 0}, FieldCase{"-", 13, 0}, FieldCase{"+5", 13, 0},
                             FieldCase{" 5", 13, 0}, FieldCase{"5 ", 13, 0}, FieldCase{"5.0", 13, 0},
                             FieldCase{"1e3", 13, 0}, FieldCase{"&H10", 13, 0}, FieldCase{"0x10", 13, 0},
                             FieldCase{"x", 13, 0}, FieldCase{"--5", 13, 0}, FieldCase{"5-", 13, 0},
                             FieldCase{"5\0"s, 13, 0}, FieldCase{"99999999999x", 13, 0},
                             // Readable but outside 32 bits: overflow.
                             FieldCase{"2147483648", 6, 0}, FieldCase{"-2147483649", 6, 0},
                             FieldCase{"99999999999999999999999", 6, 0}),
                         [](const testing::TestParamInfo<FieldCase>& info) {
                           // The field's bytes in hex keep every case's name unique and printable.
                           std::string name = info.param.text.empty() ? "empty" : "x";
                           // Each byte gives two hex digits, high nibble first; for example "-7"
                           // (bytes 0x2d, 0x37) becomes the name "x2d37".
                           for (unsigned char c : info.param.text) {
                             name += "0123456789abcdef"[c >> 4];
                             name += "0123456789abcdef"[c & 15];
                           }
                           return name;
                         });

}  // namespace
}  // namespace vendrake
