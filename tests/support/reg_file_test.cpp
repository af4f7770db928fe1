/*
 * Tests RegFile, the parser of registry export text, by parsing a header plus a body and reading
 * one value through Find and QueryValueEx, the pair that Query wraps. The parameter table covers
 * value syntax (strings with escapes, dword, hex forms and their continuation lines), lookup rules
 * (letter case, short root name, trailing backslash, unnamed value) and deletions of values and
 * keys. Each row gives the status and value it expects. Further tests cover REGEDIT4 and UTF-16
 * input, inputs that leave the whole file not understood, and a sweep of odd bytes that must parse
 * without crashing or hanging.
 */
#include "support/reg_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/registry.h"

namespace vendrake {
namespace {

// Every table row is parsed after this version 5 header, and kOrvane opens the section that most
// rows read from.
const std::string kHeader = "Windows Registry Editor Version 5.00\r\n\r\n";
const std::string kOrvane = "[HKEY_LOCAL_MACHINE\\Software\\Orvane]\r\n";

// The result of one lookup: the status and the value QueryValueEx filled, which stays
// default-constructed when the lookup fails.
struct Read {
  int32_t status;
  RegVariant value;
};

// Find takes the root handle and the subkey separately; only when it returns a key is QueryValueEx
// asked for the named value.
Read Query(const RegFile& file, std::string_view subKey, std::string_view name) {
  const RegKey* key = file.Find(HKEY_LOCAL_MACHINE, subKey);
  // A key that Find does not hold is reported as kRegFileNotFound, the same status QueryValue
  // gives for a missing key.
  if (key == nullptr) return {kRegFileNotFound, {}};
  RegVariant value;
  int32_t status = QueryValueEx(*key, name, value);
  return {status, value};
}

// One table row. The what text labels failure messages, the body is appended to kHeader, and
// status is the result Query must give.
struct ValueCase {
  const char* what;
  std::string body;  // after the header
  const char* subKey;
  const char* name;
  int32_t status;
  RegVariant value;  // expected when the status is 0
};

class RegFileValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(RegFileValues, ReadsAsTheRegistryWould) {
  const ValueCase& c = GetParam();
  // Each row parses a fresh file from the full text, header included, so no state passes between
  // rows.
  RegFile file = RegFile::Parse(kHeader + c.body);
  Read r = Query(file, c.subKey, c.name);
  EXPECT_EQ(r.status, c.status) << c.what;
  // The value is compared only on success, which is why failing rows leave it empty.
  if (c.status == kRegSuccess) {
    EXPECT_EQ(r.value, c.value) << c.what;
  }
}

// The subkey written without its root, as Find and QueryValueEx take it; it names the section
// kOrvane opens.
const char* kSub = "Software\\Orvane";

// Statuses: 0 means read, -1 an unsupported type, -2 a value absent or not understood, and 2 a key
// Find lacks. Only backslash and quote are unescaped, so \n stays two characters. dword:ffffffff
// reads as -1, while nine digits or a non-hex digit fail. In a version 5 file, hex(1) holds
// UTF-16LE pairs with a terminator. hex(4):07,01,00,00 is little-endian 0x0107, which is 263. A
// trailing backslash joins the next line, but a blank line or a section ends the join. Later lines
// override earlier ones, and =- deletes a value.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegFileValues,
    ::testing::Values(
        ValueCase{"string", kOrvane + "\"LogFilesDir\"=\"/var/log/vendrake\"\r\n", kSub, "LogFilesDir", 0,
                  std::string("/var/log/vendrake")},
        ValueCase{"escapes", kOrvane + "\"A\"=\"C:\\\\dir\\\\ \\\"q\\\" \\n\"\r\n", kSub, "A", 0,
                  std::string("C:\\dir\\ \"q\" \\n")},
        ValueCase{"escaped quote in name", kOrvane + "\"a\\\"b\"=\"x\"\r\n", kSub, "a\"b", 0,
                  std::string("x")},
        ValueCase{"empty string is a value", kOrvane + "\"A\"=\"\"\r\n", kSub, "A", 0, std::string()},
        ValueCase{"dword", kOrvane + "\"LOG_LEVEL\"=dword:0000000a\r\n", kSub, "LOG_LEVEL", 0, int32_t{10}},
        ValueCase{"dword of all ones is -1", kOrvane + "\"A\"=dword:ffffffff\r\n", kSub, "A", 0, int32_t{-1}},
        ValueCase{"dword of nine digits is not understood",
                  kOrvane + "\"A\"=dword:000000001\r\n",
                  kSub,
                  "A",
                  -2,
                  {}},
        ValueCase{
            "dword that is not hex is not understood", kOrvane + "\"A\"=dword:12g\r\n", kSub, "A", -2, {}},
        ValueCase{"binary is unsupported", kOrvane + "\"A\"=hex:01,02\r\n", kSub, "A", -1, {}},
        ValueCase{
            "expandable string is unsupported", kOrvane + "\"A\"=hex(2):41,00,00,00\r\n", kSub, "A", -1, {}},
        ValueCase{
            "multi-string is unsupported", kOrvane + "\"A\"=hex(7):41,00,00,00,00,00\r\n", kSub, "A", -1, {}},
        ValueCase{
            "qword is unsupported", kOrvane + "\"A\"=hex(b):01,00,00,00,00,00,00,00\r\n", kSub, "A", -1, {}},
        ValueCase{"string in hex form is UTF-16 in a version 5 file",
                  kOrvane + "\"A\"=hex(1):41,00,e9,00,00,00\r\n", kSub, "A", 0, std::string("A\xC3\xA9")},
        ValueCase{"string in hex form of size 0 fails", kOrvane + "\"A\"=hex(1):\r\n", kSub, "A", -2, {}},
        ValueCase{"dword in hex form", kOrvane + "\"A\"=hex(4):07,01,00,00\r\n", kSub, "A", 0, int32_t{263}},
        ValueCase{"dword in hex form larger than 4 bytes",
                  kOrvane + "\"A\"=hex(4):07,01,00,00,00\r\n",
                  kSub,
                  "A",
                  234,
                  {}},
        ValueCase{"hex list continued on the next lines",
                  kOrvane + "\"A\"=hex(1):41,00,\\\r\n  42,00,\\\r\n  00,00\r\n", kSub, "A", 0,
                  std::string("AB")},
        ValueCase{"hex continuation cut by the end of the file",
                  kOrvane + "\"A\"=hex(1):41,00,\\\r\n",
                  kSub,
                  "A",
                  -2,
                  {}},
        ValueCase{"hex continuation cut by a blank line",
                  kOrvane + "\"A\"=hex(1):41,00,\\\r\n\r\n\"B\"=\"b\"\r\n", kSub, "B", 0, std::string("b")},
        ValueCase{
            "hex continuation cut by a section: the section still counts",
            kOrvane + "\"A\"=hex(1):41,00,\\\r\n[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n\"B\"=\"b\"\r\n",
            "Software\\Other", "B", 0, std::string("b")},
        ValueCase{"malformed hex byte drops the value", kOrvane + "\"A\"=hex:01,zz\r\n", kSub, "A", -2, {}},
        ValueCase{"missing value", kOrvane + "\"A\"=\"x\"\r\n", kSub, "B", -2, {}},
        ValueCase{"missing key", kOrvane, "Software\\Nobody", "A", 2, {}},
        ValueCase{"parent of a key exists",
                  "[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses]\r\n",
                  kSub,
                  "A",
                  -2,
                  {}},
        ValueCase{"key and value names ignore letter case",
                  "[hkey_local_machine\\SOFTWARE\\orvane]\r\n\"log_LEVEL\"=dword:00000003\r\n", kSub,
                  "LOG_LEVEL", 0, int32_t{3}},
        ValueCase{"short root name", "[HKLM\\Software\\Orvane]\r\n\"A\"=\"x\"\r\n", kSub, "A", 0,
                  std::string("x")},
        ValueCase{"key asked for with a trailing backslash", kOrvane + "\"A\"=\"x\"\r\n",
                  "Software\\Orvane\\", "A", 0, std::string("x")},
        ValueCase{"unnamed value", kOrvane + "@=\"default\"\r\n", kSub, "", 0, std::string("default")},
        ValueCase{"later definition wins", kOrvane + "\"A\"=\"1\"\r\n\"A\"=\"2\"\r\n", kSub, "A", 0,
                  std::string("2")},
        ValueCase{"deleted value", kOrvane + "\"A\"=\"1\"\r\n\"A\"=-\r\n", kSub, "A", -2, {}},
        ValueCase{"deleted key",
                  kOrvane + "\"A\"=\"1\"\r\n[-HKEY_LOCAL_MACHINE\\Software\\Orvane]\r\n",
                  kSub,
                  "A",
                  2,
                  {}},
        ValueCase{"deleted key takes its subkeys",
                  "[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses]\r\n\"A\"=\"1\"\r\n"
                  "[-HKEY_LOCAL_MACHINE\\Software\\Orvane]\r\n",
                  "Software\\Orvane\\Licenses",
                  "A",
                  2,
                  {}},
        ValueCase{"values under a deleted key are dropped",
                  "[-HKEY_LOCAL_MACHINE\\Software\\Orvane]\r\n\"A\"=\"1\"\r\n",
                  kSub,
                  "A",
                  2,
                  {}},
        ValueCase{"key defined again after deletion",
                  kOrvane + "\"A\"=\"1\"\r\n[-HKEY_LOCAL_MACHINE\\Software\\Orvane]\r\n" + kOrvane +
                      "\"B\"=\"2\"\r\n",
                  kSub,
                  "A",
                  -2,
                  {}},
        ValueCase{"comment line", kOrvane + "; \"A\"=\"x\"\r\n", kSub, "A", -2, {}},
        ValueCase{"line not understood is skipped", kOrvane + "garbage here\r\n\"A\"=\"x\"\r\n", kSub, "A", 0,
                  std::string("x")},
        ValueCase{
            "text after a string value is not understood", kOrvane + "\"A\"=\"x\" y\r\n", kSub, "A", -2, {}},
        ValueCase{"unterminated string is not understood", kOrvane + "\"A\"=\"x\r\n", kSub, "A", -2, {}},
        ValueCase{"value before any section is ignored", "\"A\"=\"x\"\r\n" + kOrvane, kSub, "A", -2, {}},
        ValueCase{"unknown root is ignored",
                  "[HKEY_NOWHERE\\Software\\Orvane]\r\n\"A\"=\"x\"\r\n",
                  kSub,
                  "A",
                  2,
                  {}},
        ValueCase{"line feeds alone end lines", "[HKEY_LOCAL_MACHINE\\Software\\Orvane]\n\"A\"=\"x\"\n", kSub,
                  "A", 0, std::string("x")},
        ValueCase{"blanks around the equals sign", kOrvane + "  \"A\" = \"x\"  \r\n", kSub, "A", 0,
                  std::string("x")}));

// A REGEDIT4 header makes hex(1) data 8-bit bytes, so 41,42,00 reads as AB with the trailing zero
// dropped, unlike the UTF-16 pairs of a version 5 file.
TEST(RegFile, ReadsARegedit4File) {
  RegFile file =
      RegFile::Parse("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Orvane]\n\"A\"=hex(1):41,42,00\n");
  Read r = Query(file, kSub, "A");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.value, RegVariant(std::string("AB")));  // 8-bit data in a REGEDIT4 file
}

// Widens ASCII to UTF-16LE by following each byte with a zero byte; this holds only for characters
// below 0x80.
std::string Utf16Le(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

TEST(RegFile, ReadsUtf16WithByteOrderMark) {
  std::string text = kHeader + kOrvane + "\"A\"=\"x\"\r\n";
  // The FF FE byte-order mark is what makes Parse read the text as UTF-16LE. The same bytes
  // without it are rejected, as a RegFileNotUnderstood row shows.
  RegFile file = RegFile::Parse("\xFF\xFE" + Utf16Le(text));
  EXPECT_EQ(Query(file, kSub, "A").value, RegVariant(std::string("x")));
}

TEST(RegFile, ReadsUtf8WithByteOrderMark) {
  // A UTF-8 byte-order mark before the header is skipped, so the header still matches.
  RegFile file = RegFile::Parse("\xEF\xBB\xBF" + kHeader + kOrvane + "\"A\"=\"x\"\r\n");
  EXPECT_EQ(Query(file, kSub, "A").value, RegVariant(std::string("x")));
}

TEST(RegFile, Utf16TextBecomesUtf8) {
  // "é" (U+00E9) and "€" (U+20AC) in UTF-16LE.
  std::string text = "\xFF\xFE" + Utf16Le(kHeader + kOrvane + "\"A\"=\"") +
                     std::string("\xE9\x00\xAC\x20", 4) + Utf16Le("\"\r\n");
  // Characters outside ASCII in UTF-16 text come out as UTF-8: the first as a two-byte sequence,
  // the second as a three-byte one.
  EXPECT_EQ(Query(RegFile::Parse(text), kSub, "A").value, RegVariant(std::string("\xC3\xA9\xE2\x82\xAC")));
}

struct BadFile {
  const char* what;
  std::string bytes;
};

class RegFileNotUnderstood : public ::testing::TestWithParam<BadFile> {};

// A file Parse rejects holds no key at all, not even the empty subkey of the root, so every lookup
// gives kRegFileNotFound.
TEST_P(RegFileNotUnderstood, HoldsNoKeyAtAll) {
  RegFile file = RegFile::Parse(GetParam().bytes);
  EXPECT_FALSE(file.Understood());
  EXPECT_EQ(file.Find(HKEY_LOCAL_MACHINE, ""), nullptr);
  EXPECT_EQ(Query(file, kSub, "A").status, kRegFileNotFound);
}

// The header must start the very first line. Empty input, a missing header, UTF-16 with no
// byte-order mark, non-text bytes, or a blank line before the header all leave the file not
// understood.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegFileNotUnderstood,
    ::testing::Values(
        BadFile{"empty", ""}, BadFile{"no header", kOrvane + "\"A\"=\"x\"\r\n"},
        BadFile{"UTF-16 without byte-order mark", Utf16Le(kHeader + kOrvane + "\"A\"=\"x\"\r\n")},
        BadFile{"binary", std::string("\x7F"
                                      "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0>\0",
                                      20)},
        BadFile{"header only on a later line", "\r\n" + kHeader + kOrvane + "\"A\"=\"x\"\r\n"}));

TEST(RegFile, UnknownRootHandleFindsNothing) {
  RegFile file = RegFile::Parse(kHeader + kOrvane);
  EXPECT_NE(file.Find(HKEY_LOCAL_MACHINE, kSub), nullptr);
  // A root handle other than the known ones yields null, even for a subkey the file holds.
  EXPECT_EQ(file.Find(0x12345678u, kSub), nullptr);
}

TEST(RegFile, OddBytesNeverBreakTheParser) {
  // Every byte value in every position of a short value line: nothing may crash or hang.
  std::string base = kHeader + kOrvane + "\"A\"=hex(1):41,00,\\\r\n 00,00\r\n";
  // The sweep starts after the header so that the header stays valid and only the body is
  // corrupted. b steps by 7, trying 37 of the 256 byte values at each position.
  for (size_t pos = kHeader.size(); pos < base.size(); ++pos) {
    for (int b = 0; b < 256; b += 7) {
      std::string text = base;
      text[pos] = static_cast<char>(b);
      RegFile file = RegFile::Parse(text);
      // The result is ignored; the test requires only that Parse and the lookup return.
      Query(file, kSub, "A");
    }
  }
}

}  // namespace
}  // namespace vendrake
