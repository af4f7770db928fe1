/*
 * Tests Crypt, which XORs each byte with its one-based position. Applying it twice therefore gives
 * the input back, and it refuses any text over 255 bytes with error 5.
 */
#include <gtest/gtest.h>

#include <string>

#include "census/protocol.h"
#include "support/service_error.h"

namespace vendrake {
namespace {

TEST(Crypt, ScramblesEachByteWithItsPositionFromOne) {
  // 'a'^1, 'b'^2 and 'c'^3 all come to 0x60, so three equal bytes result.
  EXPECT_EQ(Crypt("abc"), std::string(3, '\x60'));
  EXPECT_EQ(Crypt(std::string(3, '\x60')), "abc");

  const std::string request = "APP_REQ#";
  std::string scrambled = Crypt(request);
  ASSERT_EQ(scrambled.size(), request.size());
  for (size_t i = 0; i < request.size(); ++i)
    EXPECT_EQ(static_cast<unsigned char>(scrambled[i]), static_cast<unsigned char>(request[i]) ^ (i + 1));
}

TEST(Crypt, GivesEveryByteValueBackWhenAppliedTwice) {
  std::string all;
  // 255 bytes, the longest Crypt accepts, hold each value from 0 to 254; the last is XORed with
  // its position, 255.
  for (int i = 0; i < 255; ++i) all += static_cast<char>(i);  // NUL first
  std::string scrambled = Crypt(all);
  EXPECT_EQ(scrambled.size(), 255u);
  EXPECT_EQ(static_cast<unsigned char>(scrambled[254]), 254 ^ 255);
  EXPECT_EQ(Crypt(scrambled), all);
  EXPECT_EQ(Crypt(""), "");
}

TEST(Crypt, RefusesATextLongerThan255WithErrorFive) {
  EXPECT_NO_THROW(Crypt(std::string(255, 'x')));
  try {
    Crypt(std::string(256, 'x'));
    FAIL() << "a 256-character text was scrambled";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.number, 5);
  }
}

}  // namespace
}  // namespace vendrake
