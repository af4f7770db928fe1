// The census page's endpoint over HTTPS, with a throwaway self-signed certificate and a real TLS
// client: the page, the metrics and the event stream encrypted, basic authentication inside TLS,
// an answer larger than the socket's buffers whole, and a client speaking plain HTTP to it cut.
#include <crypt.h>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QTemporaryDir>
#include <fstream>

#include "http_client.h"
#include "metrics/tls_files.h"
#include "tls_client.h"
#include "web/web_pages.h"

namespace vendrake::web {
namespace {

using namespace std::chrono_literals;
using metrics_test::Exchange;
using metrics_test::HttpReply;
using metrics_test::TlsExchange;
using metrics_test::WhileServing;

// Builds an Authorization header line ending in CRLF, so it can be appended directly to a
// request's other headers. The user:password text is base64-encoded through Qt.
std::string Basic(const std::string& userAndPassword) {
  return "Authorization: Basic " + QByteArray::fromStdString(userAndPassword).toBase64().toStdString() +
         "\r\n";
}

// Each test gets a fresh temporary directory holding the certificate and key, plus any chart or
// password file the test writes there. SetUp must run before Start, because Start reads files_.
class Https : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without an openssl command no certificate can be made, so the test is skipped rather than
    // failed.
    if (!metrics_test::HaveOpenSsl())
      GTEST_SKIP() << "no openssl command (Debian's openssl) to make a certificate";
    std::optional<metrics_test::SelfSigned> files =
        metrics_test::MakeSelfSigned(dir_.path().toStdString(), "web");
    ASSERT_TRUE(files);
    files_ = *files;
    data_.figures.version = "9.9";
    data_.figures.networkManagerRunning = true;
    // One application with three instances spread over two machines, two on the first and one on
    // the second.
    data_.figures.census = {{"Editor", 3, {{"10.0.0.2", 2}, {"10.0.0.10", 1}}}};
    data_.nowMs = 1'800'000'000'000;
  }
  // Loads the TLS configuration from the generated files and builds an endpoint that always serves
  // the same metrics body. It switches the endpoint to TLS before listening, and listens on port 0
  // so the system picks a free port. The pages read data_ through the lambda, so the figures are
  // taken when asked for.
  void Start(WebSettings settings) {
    std::string problem;
    std::optional<QSslConfiguration> tls =
        metrics::LoadTlsConfiguration(files_.certificate, files_.key, problem);
    ASSERT_TRUE(tls) << problem;
    metrics::HttpEndpoint::Options options;
    options.requestDeadline = 2s;
    endpoint_ = std::make_unique<metrics::HttpEndpoint>(
        [] { return [] { return std::string("vendrake_machines 2\n"); }; }, options);
    endpoint_->UseTls(*tls);
    ASSERT_TRUE(endpoint_->Listen({"127.0.0.1", 0}, problem)) << problem;
    WebPages::Options pageOptions;
    pageOptions.changeLook = 50ms;
    // The chart file exists only when a test writes it, as the large-answer check does.
    pageOptions.chartJsFile = dir_.filePath("chart.min.js").toStdString();
    pages_ = std::make_unique<WebPages>(
        settings, [this] { return data_; }, *endpoint_, pageOptions);
  }
  // The answer over TLS, parsed; none when the handshake failed.
  std::optional<HttpReply> Get(const std::string& path, const std::string& extra = "",
                               const std::string& until = {}) {
    // A failed handshake records its problem and yields no reply. Callers then stop at their
    // ASSERT_TRUE. The optional until text lets a read end on an open event stream once that text
    // has come.
    std::optional<std::string> bytes;
    std::string problem;
    WhileServing([&] {
      bytes = TlsExchange(endpoint_->Port(), files_.certificate,
                          "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n", 3s, &problem,
                          until);
    });
    EXPECT_TRUE(bytes) << problem;
    if (!bytes) return std::nullopt;
    // Bytes that do not parse as HTTP count as a failure too, and the first 300 bytes are shown to
    // help find the cause.
    std::optional<HttpReply> reply = metrics_test::ParseReply(*bytes);
    EXPECT_TRUE(reply) << "not an HTTP answer: " << bytes->substr(0, 300);
    return reply;
  }
  static WebSettings Page() {
    WebSettings settings;
    settings.page = true;
    return settings;
  }

  QTemporaryDir dir_;
  metrics_test::SelfSigned files_;
  PageData data_;
  std::unique_ptr<metrics::HttpEndpoint> endpoint_;
  std::unique_ptr<WebPages> pages_;
};

TEST_F(Https, ThePageTheMetricsAndTheEventStreamGoEncrypted) {
  Start(Page());
  std::optional<HttpReply> page = Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<th scope=\"row\">10.0.0.10</th>"), std::string::npos) << page->body;
  std::optional<HttpReply> metrics = Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->body, "vendrake_machines 2\n");
  // The stream stays open: read until the census has been pushed on it.
  std::optional<HttpReply> events = Get("/events", "", "event: census");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 200);
  EXPECT_EQ(events->headers["content-type"], "text/event-stream; charset=utf-8");
  // The stream's opening carries a retry of 2000 milliseconds ahead of any event.
  EXPECT_NE(events->body.find("retry: 2000"), std::string::npos);
  EXPECT_NE(events->body.find("event: census"), std::string::npos) << events->body;
}

TEST_F(Https, BasicAuthenticationIsCheckedInsideTls) {
  crypt_data data{};
  // crypt_r with a "$6$" salt and 1000 rounds hashes the password with SHA-512 crypt. The password
  // file line is then the user, a colon and that hash.
  std::string hash = ::crypt_r("open sesame", "$6$rounds=1000$testsalt$", &data);
  std::ofstream(dir_.filePath("passwords").toStdString()) << "ann:" << hash << "\n";
  WebSettings settings = Page();
  settings.passwordFile = dir_.filePath("passwords").toStdString();
  Start(settings);
  // No header, or a wrong password, is refused even for the metrics path. The right password opens
  // both the page and the metrics.
  EXPECT_EQ(Get("/")->status, 401);
  EXPECT_EQ(Get("/metrics", Basic("ann:wrong"))->status, 401);
  EXPECT_EQ(Get("/", Basic("ann:open sesame"))->status, 200);
  std::optional<HttpReply> metrics = Get("/metrics", Basic("ann:open sesame"));
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->body, "vendrake_machines 2\n");
}

// Qt hands encrypted bytes to the kernel after it says they were written: an answer far larger
// than the socket's buffers must still arrive whole before the endpoint ends its side.
TEST_F(Https, AnAnswerLargerThanTheSocketBuffersArrivesWhole) {
  // A 3 MiB body of 'x', with a letter every 997 bytes. A lost, repeated or shifted chunk
  // therefore changes the body, not just its length.
  std::string chart(3 * 1024 * 1024, 'x');
  for (size_t i = 0; i < chart.size(); i += 997) chart[i] = static_cast<char>('a' + i % 26);
  std::ofstream(dir_.filePath("chart.min.js").toStdString(), std::ios::binary) << chart;
  Start(Page());
  std::optional<HttpReply> reply = Get("/chart.js");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body.size(), chart.size());
  // The bodies are compared with EXPECT_TRUE rather than EXPECT_EQ, so a failure does not print
  // both 3 MiB strings.
  EXPECT_TRUE(reply->body == chart);
}

TEST_F(Https, PlainHttpToTheTlsPortGetsNoAnswerAndTlsGoesOn) {
  Start(Page());
  std::optional<HttpReply> plain;
  WhileServing(
      [&] { plain = Exchange(endpoint_->Port(), "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); });
  // Counts as passing when there is no reply at all, or a reply whose status parsed as 0. Any real
  // status means plain HTTP was answered.
  EXPECT_FALSE(plain && plain->status != 0) << "a plain answer: " << plain->status << " " << plain->body;
  // The plain connection must have been closed, so that none stays open.
  EXPECT_EQ(endpoint_->OpenConnections(), 0);
  // After the plain client is cut, a TLS request on the same port still gets its answer.
  EXPECT_EQ(Get("/metrics")->status, 200);
}

}  // namespace
}  // namespace vendrake::web
