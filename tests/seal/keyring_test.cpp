/*
 * Tests how keyring text and keyring files become keys. ParseLanKeyring turns text into an ordered
 * list of optionally labelled 32-byte secrets, each with an id from KeyIdOf. ReadLanKeyring
 * additionally checks the file itself before parsing. Failures are ServiceError numbered by kind:
 * 5 for content, 53 for a missing file and 70 for a refused file type or mode. Each description
 * names the line or path but never the key.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "seal/lan_keyring.h"
#include "support/service_error.h"

namespace vendrake {
namespace {

// Bytes 0x00 through 0x1f as 64 hexadecimal digits.
const std::string kHexKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// The same 32 bytes in base64.
const std::string kBase64Key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

TEST(KeyringText, HexAndBase64GiveTheSameKey) {
  auto hex = ParseLanKeyring(kHexKey);
  auto b64 = ParseLanKeyring(kBase64Key);
  // 43 characters, the same base64 with its padding "=" removed, is also taken.
  auto unpadded = ParseLanKeyring(kBase64Key.substr(0, 43));
  ASSERT_EQ(hex.size(), 1u);
  EXPECT_EQ(hex[0].secret, b64[0].secret);
  EXPECT_EQ(hex[0].secret, unpadded[0].secret);
  EXPECT_EQ(hex[0].secret[31], 0x1f);
  EXPECT_EQ(hex[0].id, KeyIdOf(hex[0].secret));
  // Leading zeros are kept: the text is always eight digits.
  EXPECT_EQ(KeyIdText(0x0a0b0c0d), "0a0b0c0d");
}

TEST(KeyringText, LabelsCommentsBlankLinesAndOrder) {
  std::string other(64, 'f');
  // Comment lines, blank lines, CRLF endings, leading tabs or spaces and trailing spaces are all
  // tolerated; keys keep the order of their lines.
  auto keys = ParseLanKeyring("# the LAN's keys\r\n\n  spring-2027 " + other + "\r\n\t" + kHexKey + "  \n");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].label, "spring-2027");
  EXPECT_EQ(keys[0].secret[0], 0xff);
  // A line with only a key gets an empty label.
  EXPECT_EQ(keys[1].label, "");
  EXPECT_NE(keys[0].id, keys[1].id);
}

TEST(KeyringText, WhatIsNoKeyringIsRefusedWithoutShowingTheKey) {
  struct Case {
    std::string text;
    std::string says;
  };
  const Case cases[] = {
      {"", "holds no key"},
      {"# only a comment\n\n", "holds no key"},
      {kHexKey.substr(0, 62), "line 1: not a key"},
      {kHexKey + "00", "line 1: not a key"},
      {"\n" + kHexKey.substr(0, 63) + "g", "line 2: not a key"},
      {kBase64Key.substr(0, 40), "line 1: not a key"},
      {"a label " + kHexKey, "line 1: not a key"},
      {"ke/y " + kHexKey, "line 1: a label"},
      {kHexKey + "\n" + kBase64Key, "line 2: key"},
  };
  for (const Case& c : cases) {
    try {
      ParseLanKeyring(c.text);
      ADD_FAILURE() << "taken: " << c.text;
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.number, 5) << c.text;
      EXPECT_NE(e.description.find(c.says), std::string::npos) << e.description;
      // The description must not echo the key text, checked against its first 20 digits.
      EXPECT_EQ(e.description.find(kHexKey.substr(0, 20)), std::string::npos) << e.description;
    }
  }
}

class KeyringFile : public testing::Test {
 protected:
  void SetUp() override {
    // One directory per process id, so parallel runs do not share files.
    dir_ = std::filesystem::temp_directory_path() / ("vendrake-keyring-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "lan.keys").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& text, mode_t mode) {
    // Removed first so the new file's mode comes only from chmod and not from a file left by an
    // earlier step.
    std::filesystem::remove(path_);
    std::ofstream(path_) << text;
    chmod(path_.c_str(), mode);
  }
  // Returns 0 when the file reads, otherwise the error number, keeping its description for the
  // checks that follow.
  int32_t ErrorOf() {
    try {
      ReadLanKeyring(path_);
    } catch (const ServiceError& e) {
      description_ = e.description;
      return e.number;
    }
    return 0;
  }
  std::filesystem::path dir_;
  std::string path_;
  std::string description_;
};

TEST_F(KeyringFile, OnlyAFileOfTheServiceAloneIsRead) {
  Write(kHexKey + "\n", 0600);
  LanKeyring ring = ReadLanKeyring(path_);
  ASSERT_EQ(ring.keys.size(), 1u);
  FileStamp stamp;
  ASSERT_TRUE(StampOf(path_, stamp));
  EXPECT_EQ(ring.stamp, stamp);
  EXPECT_EQ(ReadLanKeyring(path_).keys[0].secret, ring.keys[0].secret);

  // Any read, write or execute bit for group or others is refused with 70.
  const mode_t refused[] = {0640, 0604, 0620, 0602, 0644, 0610};
  for (mode_t mode : refused) {
    chmod(path_.c_str(), mode);
    EXPECT_EQ(ErrorOf(), 70) << std::oct << mode;
    EXPECT_NE(description_.find("readable by the service only"), std::string::npos) << description_;
    EXPECT_NE(description_.find(path_), std::string::npos);
  }
  // Read-only for the owner is accepted, as is 0600 above.
  chmod(path_.c_str(), 0400);
  EXPECT_EQ(ErrorOf(), 0);
}

TEST_F(KeyringFile, MissingDirectoryAndBadContentSayWhat) {
  EXPECT_EQ(ErrorOf(), 53);
  EXPECT_NE(description_.find("no such file"), std::string::npos);
  // The path itself becomes a directory, which is refused as not a regular file rather than as
  // missing.
  std::filesystem::create_directories(path_);
  EXPECT_EQ(ErrorOf(), 70);
  EXPECT_NE(description_.find("not a regular file"), std::string::npos);
  std::filesystem::remove(path_);
  Write("not a key\n", 0600);
  EXPECT_EQ(ErrorOf(), 5);
  EXPECT_NE(description_.find("line 1"), std::string::npos);
  // 70 KiB of comment characters fails as content, number 5, not as a file problem.
  Write(std::string(70 * 1024, '#'), 0600);
  EXPECT_EQ(ErrorOf(), 5);
}

}  // namespace
}  // namespace vendrake
