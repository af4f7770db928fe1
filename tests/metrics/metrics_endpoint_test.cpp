#include "metrics/metrics_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QSslKey>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "http_client.h"
#include "metrics/tls_files.h"
#include "support/registry.h"
#include "support/trace.h"
#include "tls_client.h"

namespace vendrake::metrics {
namespace {

using ::testing::HasSubstr;

// A registry file with METRICS_LISTEN, and a trace log at level 1, in a directory of the test's.
class MetricsEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vendrake-metrics-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    SetRegistryFile(dir_ + "/vendrake.reg");
    TraceResetForTesting();
    TraceOpen("3.61.02", 1, dir_ + "/Vendrake_LOG.txt", "Vendrake");
  }
  void TearDown() override {
    TraceResetForTesting();
    SetRegistryFile(std::nullopt);
    std::filesystem::remove_all(dir_);
  }
  void SetListen(const std::string& valueLine) {
    std::ofstream(dir_ + "/vendrake.reg", std::ios::binary | std::ios::trunc)
        << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses]\r\n"
        << valueLine << "\r\n";
  }
  std::string Log() const {
    std::ifstream in(dir_ + "/Vendrake_LOG.txt", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::unique_ptr<HttpEndpoint> Open() {
    return OpenMetricsEndpoint([] { return [] { return std::string("vendrake_clients 0\n"); }; }, errors_);
  }

  std::string dir_;
  std::ostringstream errors_;
};

// A loopback port that is listened on for the life of the object.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST_F(MetricsEndpointTest, IsOffWithoutTheSettingAndSaysNothing) {
  for (const char* line : {"", "\"METRICS_LISTEN\"=\"\"", "\"METRICS_LISTEN\"=\"  \""}) {
    SetListen(line);
    EXPECT_EQ(Open(), nullptr) << line;
  }
  EXPECT_EQ(errors_.str(), "");
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("METRICS_LISTEN")));
}

TEST_F(MetricsEndpointTest, ServesAtTheAddressOfTheSetting) {
  // A port just freed by the system; tried again should another program take it meanwhile.
  std::unique_ptr<HttpEndpoint> endpoint;
  uint16_t port = 0;
  for (int attempt = 0; attempt < 3 && !endpoint; ++attempt) {
    port = TakenPort().port();
    SetListen("\"METRICS_LISTEN\"=\"127.0.0.1:" + std::to_string(port) + "\"");
    endpoint = Open();
  }
  ASSERT_NE(endpoint, nullptr) << errors_.str();
  EXPECT_EQ(endpoint->Port(), port);
  std::optional<metrics_test::HttpReply> reply;
  metrics_test::WhileServing([&] { reply = metrics_test::Exchange(port, "GET /metrics HTTP/1.1\r\n\r\n"); });
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "vendrake_clients 0\n");
}

// HTTP_LISTEN names the same address for the page and the metrics; where both are set it is taken,
// and an empty one leaves METRICS_LISTEN in force.
TEST_F(MetricsEndpointTest, HttpListenIsTakenBeforeMetricsListen) {
  TakenPort taken;
  const std::string free = std::to_string(TakenPort().port());  // just freed by the system
  struct Case {
    std::string lines;
    bool opens;
    std::string said;  // on standard error, where nothing opens
  } cases[] = {
      {"\"HTTP_LISTEN\"=\"127.0.0.1:" + free +
           "\"\r\n\"METRICS_LISTEN\"=\"127.0.0.1:" + std::to_string(taken.port()) + "\"",
       true, ""},
      {"\"HTTP_LISTEN\"=\"127.0.0.1:" + std::to_string(taken.port()) +
           "\"\r\n\"METRICS_LISTEN\"=\"127.0.0.1:" + free + "\"",
       false, "HTTP_LISTEN \"127.0.0.1:" + std::to_string(taken.port()) + "\": "},
      {"\"HTTP_LISTEN\"=\" \"\r\n\"METRICS_LISTEN\"=\"127.0.0.1:" + std::to_string(taken.port()) + "\"",
       false, "METRICS_LISTEN \"127.0.0.1:" + std::to_string(taken.port()) + "\": "},
      {"\"HTTP_LISTEN\"=\"nowhere\"", false, "HTTP_LISTEN \"nowhere\": no port"},
  };
  for (const Case& c : cases) {
    errors_.str("");
    SetListen(c.lines);
    std::unique_ptr<HttpEndpoint> endpoint = Open();
    EXPECT_EQ(endpoint != nullptr, c.opens) << c.lines << errors_.str();
    if (!c.opens) {
      EXPECT_THAT(errors_.str(), HasSubstr("vendrake: " + c.said)) << c.lines;
    }
  }
}

TEST_F(MetricsEndpointTest, AnUnusableSettingIsSaidOnStandardErrorAndInTheTraceLog) {
  TakenPort taken;
  struct Case {
    std::string line;
    std::string said;
  } cases[] = {
      {"\"METRICS_LISTEN\"=\"localhost:9466\"",
       "METRICS_LISTEN \"localhost:9466\": \"localhost\" is not an IPv4"},
      {"\"METRICS_LISTEN\"=dword:000024fa", "METRICS_LISTEN \"9466\": a dword"},
      {"\"METRICS_LISTEN\"=\"127.0.0.1:" + std::to_string(taken.port()) + "\"",
       "METRICS_LISTEN \"127.0.0.1:" + std::to_string(taken.port()) + "\": "},
  };
  for (const Case& c : cases) {
    errors_.str("");
    SetListen(c.line);
    EXPECT_EQ(Open(), nullptr) << c.line;
    EXPECT_THAT(errors_.str(), HasSubstr("vendrake: " + c.said)) << c.line;
    EXPECT_THAT(errors_.str(), HasSubstr("; no metrics endpoint\n")) << c.line;
    EXPECT_THAT(Log(), HasSubstr(c.said)) << c.line;
  }
}

// HTTPS: certificate and key files that can be used, and the ways they cannot, each said with
// the setting and the file it is about.
class TlsFilesTest : public MetricsEndpointTest {
 protected:
  void SetUp() override {
    MetricsEndpointTest::SetUp();
    if (!metrics_test::HaveOpenSsl())
      GTEST_SKIP() << "no openssl command (Debian's openssl) to make a certificate";
    std::optional<metrics_test::SelfSigned> one = metrics_test::MakeSelfSigned(dir_, "one");
    std::optional<metrics_test::SelfSigned> two = metrics_test::MakeSelfSigned(dir_, "two");
    ASSERT_TRUE(one && two);
    one_ = *one;
    two_ = *two;
  }
  std::string Copy(const std::string& from, const std::string& name, mode_t mode) {
    std::string to = dir_ + "/" + name;
    std::filesystem::copy_file(from, to);
    ::chmod(to.c_str(), mode);
    return to;
  }
  metrics_test::SelfSigned one_, two_;
};

TEST_F(TlsFilesTest, OnlyACertificateWithItsOwnKeyUnreadableByOthersIsTaken) {
  std::string encrypted = dir_ + "/encrypted-key.pem";
  ASSERT_EQ(std::system(("openssl pkey -in '" + one_.key + "' -aes256 -passout pass:secret -out '" +
                         encrypted + "' && chmod 600 '" + encrypted + "'")
                            .c_str()),
            0);
  std::ofstream(dir_ + "/garbage.pem")
      << "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n";
  ::chmod((dir_ + "/garbage.pem").c_str(), 0600);
  struct Case {
    std::string certificate, key;
    std::string said;  // empty: taken
  } cases[] = {
      {one_.certificate, one_.key, ""},
      {one_.certificate, Copy(one_.key, "group-key.pem", 0640), ""},
      {one_.certificate, "", "WEB_TLS_KEY is missing"},
      {"", one_.key, "WEB_TLS_CERTIFICATE is missing"},
      {dir_ + "/none.pem", one_.key, "WEB_TLS_CERTIFICATE \"" + dir_ + "/none.pem\": No such file"},
      {one_.certificate, dir_ + "/none.pem", "WEB_TLS_KEY \"" + dir_ + "/none.pem\": No such file"},
      {one_.certificate, dir_, "not a regular file"},
      {one_.certificate, Copy(one_.key, "world-key.pem", 0644),
       "readable or writable by every user (mode 0644)"},
      {one_.certificate, Copy(one_.key, "world-writable-key.pem", 0602), "(mode 0602)"},
      {one_.key, one_.key, "no PEM certificate"},
      {one_.certificate, Copy(one_.certificate, "cert-as-key.pem", 0600), "no unencrypted PEM private key"},
      {one_.certificate, encrypted, "no unencrypted PEM private key"},
      {one_.certificate, dir_ + "/garbage.pem", "no unencrypted PEM private key"},
      {one_.certificate, two_.key, "is not the key of the certificate"},
  };
  for (const Case& c : cases) {
    std::string problem;
    std::optional<QSslConfiguration> tls = LoadTlsConfiguration(c.certificate, c.key, problem);
    EXPECT_EQ(tls.has_value(), c.said.empty()) << c.certificate << " " << c.key << ": " << problem;
    if (!c.said.empty()) {
      EXPECT_THAT(problem, HasSubstr(c.said)) << c.certificate << " " << c.key;
    } else {
      EXPECT_EQ(problem, "");
      EXPECT_FALSE(tls->privateKey().isNull());
      EXPECT_EQ(tls->localCertificate().subjectInfo(QSslCertificate::CommonName).value(0), "127.0.0.1");
    }
  }
}

// A key that cannot be used keeps the endpoint shut: nothing answers in plain HTTP instead.
TEST_F(TlsFilesTest, AnUnusableKeyIsSaidAndNoPlainEndpointOpens) {
  const std::string port = std::to_string(TakenPort().port());
  const std::string world = Copy(one_.key, "world-key.pem", 0644);
  SetListen("\"HTTP_LISTEN\"=\"127.0.0.1:" + port + "\"\r\n\"WEB_TLS_CERTIFICATE\"=\"" + one_.certificate +
            "\"\r\n\"WEB_TLS_KEY\"=\"" + world + "\"");
  std::string problem;
  std::unique_ptr<HttpEndpoint> endpoint = OpenMetricsEndpoint(
      [] { return [] { return std::string("vendrake_clients 0\n"); }; }, errors_, nullptr, &problem);
  EXPECT_EQ(endpoint, nullptr);
  EXPECT_THAT(errors_.str(),
              HasSubstr("vendrake: WEB_TLS_KEY \"" + world + "\": readable or writable by every user"));
  EXPECT_THAT(errors_.str(), HasSubstr("no HTTP endpoint (nor plain HTTP in its place)"));
  EXPECT_THAT(Log(), HasSubstr("WEB_TLS_KEY \"" + world + "\""));
  EXPECT_THAT(problem, HasSubstr("WEB_TLS_KEY"));
  EXPECT_LT(
      metrics_test::ConnectLoopback(static_cast<uint16_t>(std::stoi(port)), std::chrono::milliseconds(500)),
      0);
}

TEST_F(TlsFilesTest, WithBothFilesTheEndpointSpeaksOnlyTls) {
  std::unique_ptr<HttpEndpoint> endpoint;
  uint16_t port = 0;
  for (int attempt = 0; attempt < 3 && !endpoint; ++attempt) {
    port = TakenPort().port();
    SetListen("\"HTTP_LISTEN\"=\"127.0.0.1:" + std::to_string(port) + "\"\r\n\"WEB_TLS_CERTIFICATE\"=\"" +
              one_.certificate + "\"\r\n\"WEB_TLS_KEY\"=\"" + one_.key + "\"");
    endpoint = Open();
  }
  ASSERT_NE(endpoint, nullptr) << errors_.str();
  EXPECT_TRUE(endpoint->Tls());
  std::optional<std::string> bytes;
  std::string problem;
  metrics_test::WhileServing([&] {
    bytes = metrics_test::TlsExchange(port, one_.certificate, "GET /metrics HTTP/1.1\r\n\r\n",
                                      std::chrono::seconds(3), &problem);
  });
  ASSERT_TRUE(bytes) << problem;
  std::optional<metrics_test::HttpReply> reply = metrics_test::ParseReply(*bytes);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "vendrake_clients 0\n");
  // A client that trusts another certificate does not get through.
  metrics_test::WhileServing([&] {
    bytes = metrics_test::TlsExchange(port, two_.certificate, "GET /metrics HTTP/1.1\r\n\r\n",
                                      std::chrono::seconds(3), &problem);
  });
  EXPECT_FALSE(bytes);
}

}  // namespace
}  // namespace vendrake::metrics
