#include "sites/site_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/registry.h"
#include "test_broker.h"

namespace vendrake::sites {
namespace {

using sites_test::ScratchDir;
using sites_test::WriteFile;

TEST(BrokerAddress, IsReadFromEveryFormTheSettingAllows) {
  struct Case {
    const char* text;
    const char* host;
    int port;
    bool tls;
  } cases[] = {
      {"127.0.0.1:1883", "127.0.0.1", 1883, false},
      {"broker.example", "broker.example", 1883, false},
      {"mqtt://10.0.0.1", "10.0.0.1", 1883, false},
      {"mqtt://10.0.0.1:2000/", "10.0.0.1", 2000, false},
      {"mqtts://broker.example", "broker.example", 8883, true},
      {"mqtts://broker.example:9000", "broker.example", 9000, true},
      {"[::1]:1884", "::1", 1884, false},
      {"mqtts://[fd00::5]", "fd00::5", 8883, true},
      {"  10.0.0.1:1883 ", "10.0.0.1", 1883, false},
  };
  for (const Case& c : cases) {
    auto broker = ParseBrokerAddress(c.text);
    ASSERT_TRUE(broker.has_value()) << c.text;
    EXPECT_EQ(broker->host, c.host) << c.text;
    EXPECT_EQ(broker->port, c.port) << c.text;
    EXPECT_EQ(broker->tls, c.tls) << c.text;
  }
}

TEST(BrokerAddress, RefusesTextsThatNameNoBroker) {
  for (const char* text : {"", "http://x:1", "host:", "host:0", "host:65536", "host:12ab", ":1883",
                           "::1:1883", "[::1", "[::1]x", "mqtts://", "user@host:1883", "a b:1"}) {
    EXPECT_FALSE(ParseBrokerAddress(text).has_value()) << text;
  }
}

TEST(BrokerAddress, ShowsIPv6InBrackets) {
  EXPECT_EQ(ParseBrokerAddress("[::1]:1884")->Text(), "[::1]:1884");
  EXPECT_EQ(ParseBrokerAddress("mqtts://h")->Text(), "h:8883");
}

TEST(SiteName, AllowsOnlyWhatOneTopicLevelCarriesPlainly) {
  EXPECT_TRUE(IsValidSiteName("Berlin-2_a.b"));
  EXPECT_TRUE(IsValidSiteName(std::string(64, 'x')));
  for (std::string bad : {std::string(), std::string(65, 'x'), std::string("a/b"), std::string("a+"),
                          std::string("#"), std::string("a b"), std::string("caf\xc3\xa9")}) {
    EXPECT_FALSE(IsValidSiteName(bad)) << bad;
  }
}

class SiteSettingsRead : public ::testing::Test {
 protected:
  void Use(const std::string& values) {
    WriteFile(
        dir_.File("vendrake.reg"),
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses]\r\n" +
            values);
    SetRegistryFile(dir_.File("vendrake.reg"));
  }
  void TearDown() override { SetRegistryFile(std::nullopt); }
  ScratchDir dir_;
};

TEST_F(SiteSettingsRead, WithoutABrokerTheSitesAreOff) {
  Use("\"SITE_NAME\"=\"A\"\r\n");
  SettingsRead read = ReadSiteSettings();
  EXPECT_FALSE(read.enabled);
  EXPECT_EQ(read.error, "");
}

TEST_F(SiteSettingsRead, TakesEveryValue) {
  Use("\"SITE_NAME\"=\"Berlin\"\r\n\"MQTT_BROKER\"=\"mqtts://broker.example:8884\"\r\n"
      "\"MQTT_USERNAME\"=\"Berlin\"\r\n\"MQTT_PASSWORD_FILE\"=\"/etc/vendrake/mqtt.pw\"\r\n"
      "\"MQTT_CA_FILE\"=\"/etc/vendrake/ca.crt\"\r\n\"MQTT_KEEPALIVE\"=dword:0000001e\r\n"
      "\"MQTT_REPUBLISH\"=dword:0000000f\r\n\"MQTT_MAX_COUNT\"=\"50\"\r\n\"MQTT_MAX_MESSAGE\"=dword:"
      "00002000\r\n");
  SettingsRead read = ReadSiteSettings();
  ASSERT_TRUE(read.enabled);
  EXPECT_EQ(read.error, "");
  EXPECT_EQ(read.settings.site, "Berlin");
  EXPECT_EQ(read.settings.broker.Text(), "broker.example:8884");
  EXPECT_TRUE(read.settings.broker.tls);
  EXPECT_EQ(read.settings.username, "Berlin");
  EXPECT_EQ(read.settings.passwordFile, "/etc/vendrake/mqtt.pw");
  EXPECT_EQ(read.settings.caFile, "/etc/vendrake/ca.crt");
  EXPECT_EQ(read.settings.keepaliveSeconds, 30);
  EXPECT_EQ(read.settings.republishSeconds, 15);
  EXPECT_EQ(read.settings.maxCount, 50);
  EXPECT_EQ(read.settings.maxMessageBytes, 8192u);
}

TEST_F(SiteSettingsRead, BoundsAndRepublishHaveDefaults) {
  Use("\"SITE_NAME\"=\"A\"\r\n\"MQTT_BROKER\"=\"127.0.0.1:1883\"\r\n");
  SiteSettings settings = ReadSiteSettings().settings;
  EXPECT_EQ(settings.republishSeconds, 60);
  EXPECT_EQ(settings.maxCount, 1000);
  EXPECT_EQ(settings.maxMessageBytes, 65536u);
}

TEST_F(SiteSettingsRead, KeepsTheDefaultKeepaliveAndTakesOneAsText) {
  Use("\"SITE_NAME\"=\"A\"\r\n\"MQTT_BROKER\"=\"127.0.0.1:1883\"\r\n");
  EXPECT_EQ(ReadSiteSettings().settings.keepaliveSeconds, 10);
  Use("\"SITE_NAME\"=\"A\"\r\n\"MQTT_BROKER\"=\"127.0.0.1:1883\"\r\n\"MQTT_KEEPALIVE\"=\" 7 \"\r\n");
  EXPECT_EQ(ReadSiteSettings().settings.keepaliveSeconds, 7);
}

TEST_F(SiteSettingsRead, SaysWhatToFixWhenTheSettingsCannotWork) {
  struct Case {
    const char* values;
    const char* error;
  } cases[] = {
      {"\"MQTT_BROKER\"=\"127.0.0.1:1883\"\r\n", "SITE_NAME is not set"},
      {"\"SITE_NAME\"=\"a/b\"\r\n\"MQTT_BROKER\"=\"127.0.0.1:1883\"\r\n", "SITE_NAME \"a/b\" is not"},
      {"\"SITE_NAME\"=\"A\"\r\n\"MQTT_BROKER\"=\"ftp://x\"\r\n", "MQTT_BROKER \"ftp://x\" is not"},
      // A password written into the broker's text is never repeated.
      {"\"SITE_NAME\"=\"A\"\r\n\"MQTT_BROKER\"=\"mqtts://A:s3cret@broker.example:8883\"\r\n",
       "MQTT_BROKER \"mqtts://...@broker.example:8883\" is not"},
      {"\"SITE_NAME\"=\"A\"\r\n\"MQTT_BROKER\"=\"A:s3cret@broker.example\"\r\n",
       "MQTT_BROKER \"...@broker.example\" is not"},
      {"\"SITE_NAME\"=\"A\"\r\n\"MQTT_BROKER\"=\"x\"\r\n\"MQTT_KEEPALIVE\"=dword:00000002\r\n",
       "MQTT_KEEPALIVE must be"},
      {"\"SITE_NAME\"=\"A\"\r\n\"MQTT_BROKER\"=\"x\"\r\n\"MQTT_KEEPALIVE\"=\"ten\"\r\n",
       "MQTT_KEEPALIVE must be"},
      {"\"SITE_NAME\"=\"A\"\r\n\"MQTT_BROKER\"=\"x\"\r\n\"MQTT_REPUBLISH\"=dword:00000004\r\n",
       "MQTT_REPUBLISH must be a number of seconds from 5 to 3600"},
      {"\"SITE_NAME\"=\"A\"\r\n\"MQTT_BROKER\"=\"x\"\r\n\"MQTT_REPUBLISH\"=dword:00000e11\r\n",
       "MQTT_REPUBLISH must be"},
      {"\"SITE_NAME\"=\"A\"\r\n\"MQTT_BROKER\"=\"x\"\r\n\"MQTT_MAX_COUNT\"=dword:00000000\r\n",
       "MQTT_MAX_COUNT must be a number of instances from 1 to 100000"},
      {"\"SITE_NAME\"=\"A\"\r\n\"MQTT_BROKER\"=\"x\"\r\n\"MQTT_MAX_COUNT\"=dword:000186a1\r\n",
       "MQTT_MAX_COUNT must be"},
      {"\"SITE_NAME\"=\"A\"\r\n\"MQTT_BROKER\"=\"x\"\r\n\"MQTT_MAX_MESSAGE\"=dword:000003ff\r\n",
       "MQTT_MAX_MESSAGE must be a number of bytes from 1024 to 1048576"},
      {"\"SITE_NAME\"=\"A\"\r\n\"MQTT_BROKER\"=\"x\"\r\n\"MQTT_MAX_MESSAGE\"=\"1 MB\"\r\n",
       "MQTT_MAX_MESSAGE must be"},
      {"\"SITE_NAME\"=\"A\"\r\n\"MQTT_BROKER\"=\"x\"\r\n\"MQTT_PASSWORD_FILE\"=\"/p\"\r\n",
       "MQTT_PASSWORD_FILE is set without MQTT_USERNAME"},
  };
  for (const Case& c : cases) {
    Use(c.values);
    SettingsRead read = ReadSiteSettings();
    EXPECT_TRUE(read.enabled) << c.values;
    EXPECT_NE(read.error.find(c.error), std::string::npos) << c.values << " gave: " << read.error;
    EXPECT_EQ(read.error.find("s3cret"), std::string::npos) << read.error;
  }
}

TEST(PasswordFile, GivesTheFirstLineOfAFileOnlyItsOwnerCanRead) {
  ScratchDir dir;
  for (int mode : {0600, 0400}) {
    WriteFile(dir.File("pw"), "s3cret pass\r\nsecond line\n", mode);
    std::string error;
    auto password = ReadPasswordFile(dir.File("pw"), error);
    ASSERT_TRUE(password.has_value()) << error;
    EXPECT_EQ(*password, "s3cret pass");
  }
}

TEST(PasswordFile, RefusesAFileOthersMayReadAndNeverShowsThePassword) {
  ScratchDir dir;
  for (int mode : {0644, 0640, 0604, 0660, 0606}) {
    WriteFile(dir.File("pw"), "s3cret\n", mode);
    std::string error;
    EXPECT_FALSE(ReadPasswordFile(dir.File("pw"), error).has_value()) << std::oct << mode;
    char shown[8];
    std::snprintf(shown, sizeof shown, "%04o", mode);
    EXPECT_NE(error.find(std::string("mode ") + shown), std::string::npos) << error;
    EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
  }
}

TEST(PasswordFile, RefusesAMissingEmptyOrOtherKindOfFile) {
  ScratchDir dir;
  std::string error;
  EXPECT_FALSE(ReadPasswordFile(dir.File("none"), error).has_value());
  EXPECT_NE(error.find("cannot be read"), std::string::npos) << error;
  WriteFile(dir.File("empty"), "\nsecond\n");
  EXPECT_FALSE(ReadPasswordFile(dir.File("empty"), error).has_value());
  EXPECT_NE(error.find("no password"), std::string::npos) << error;
  chmod(dir.Path().c_str(), 0700);
  EXPECT_FALSE(ReadPasswordFile(dir.Path(), error).has_value());
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

}  // namespace
}  // namespace vendrake::sites
