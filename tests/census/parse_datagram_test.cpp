/*
 * Tests that ParseDatagram descrambles with Crypt, splits the text at its first '#' into a tag
 * folded to upper case and a body, and refuses text without a '#', the dummy datagram and anything
 * over 255 bytes; it also checks the fixed texts and decimal records that the message builders
 * write.
 */
#include <gtest/gtest.h>

#include <string>

#include "census/protocol.h"

namespace vendrake {
namespace {

using namespace std::string_literals;

TEST(ParseDatagram, SplitsAtTheFirstHashAndFoldsTheTagToUpperCase) {
  auto parsed = ParseDatagram(Crypt("app_Inf#Calc|5|3#more"));
  ASSERT_TRUE(parsed);
  // text keeps the whole descrambled datagram, and the second '#' stays inside the body because
  // only the first one splits.
  EXPECT_EQ(parsed->text, "app_Inf#Calc|5|3#more");
  EXPECT_EQ(parsed->tag, "APP_INF");
  EXPECT_EQ(parsed->body, "Calc|5|3#more");
}

TEST(ParseDatagram, GivesARequestWithAnEmptyBody) {
  auto parsed = ParseDatagram(Crypt(BuildAppReq()));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->tag, "APP_REQ");
  EXPECT_EQ(parsed->body, "");
}

TEST(ParseDatagram, DropsTextWithoutHashTheDummyAndOverlongDatagrams) {
  EXPECT_FALSE(ParseDatagram(""));
  EXPECT_FALSE(ParseDatagram(Crypt("APP_REQ")));
  EXPECT_FALSE(ParseDatagram(kDummyDatagram));
  std::string overlong(256, 'A');
  overlong[0] = '#' ^ 1;  // would descramble to a "#" first, but no peer scrambles 256 bytes
  EXPECT_FALSE(ParseDatagram(overlong));
  // 254 'A's plus '#' make 255 bytes, the longest datagram taken, and its body is empty.
  EXPECT_TRUE(ParseDatagram(Crypt(std::string(254, 'A') + "#")));
}

TEST(ParseDatagram, PassesNulAndHighBytesThrough) {
  // The s suffix keeps the embedded NULs; a plain literal would end the string at "AP".
  const std::string text = "AP\0P#\xff\x80|\0"s;
  auto parsed = ParseDatagram(Crypt(text));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->tag, "AP\0P"s);
  EXPECT_EQ(parsed->body, "\xff\x80|\0"s);
}

TEST(MessageBuilders, WriteTheFixedTextsAndPlainDecimalRecords) {
  EXPECT_EQ(BuildAppReq(), "APP_REQ#");
  EXPECT_EQ(BuildAppReqSummary(), "APP_REQ_SUMMARY#");
  EXPECT_EQ(BuildRecord("Calc", 5, 3), "Calc|5|3");
  // The lowest int32 is spelled -2147483647 - 1 because 2147483648 alone does not fit in an int
  // literal.
  EXPECT_EQ(BuildRecord("Calc", -2147483647 - 1, 0), "Calc|-2147483648|0");
  EXPECT_EQ(BuildAppInf(BuildRecord("Calc", 5, 3)), "APP_INF#Calc|5|3");
}

}  // namespace
}  // namespace vendrake
