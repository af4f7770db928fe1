#include "metrics/http_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QTimer>
#include <atomic>
#include <thread>
#include <vector>

#include "http_client.h"

namespace vendrake::metrics {
namespace {

using namespace std::chrono_literals;
using metrics_test::ConnectLoopback;
using metrics_test::Exchange;
using metrics_test::HttpReply;
using metrics_test::ReadToEnd;
using metrics_test::SendAll;
using metrics_test::Serve;
using metrics_test::WhileServing;

constexpr std::string_view kScrape = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n";

// An endpoint on a loopback port of the system's choice, with short deadlines so that the tests
// of slow clients take a second, not ten.
class HttpEndpointTest : public ::testing::Test {
 protected:
  void Start(HttpEndpoint::Options options = Short()) {
    endpoint_ = std::make_unique<HttpEndpoint>(
        [this] {
          ++scrapes_;
          return [body = body_] { return body; };
        },
        options);
    std::string problem;
    ASSERT_TRUE(endpoint_->Listen({"127.0.0.1", 0}, problem)) << problem;
    port_ = endpoint_->Port();
  }
  static HttpEndpoint::Options Short() {
    HttpEndpoint::Options options;
    options.requestDeadline = 400ms;
    options.responseDeadline = 600ms;
    return options;
  }
  std::optional<HttpReply> Ask(const std::string& request) {
    std::optional<HttpReply> reply;
    WhileServing([&] { reply = Exchange(port_, request); });
    return reply;
  }
  // Serves the loop until no connection is open, for at most limit.
  bool AllClosedWithin(std::chrono::milliseconds limit) {
    for (auto waited = 0ms; waited < limit; waited += 50ms) {
      if (endpoint_->OpenConnections() == 0) return true;
      Serve(50ms);
    }
    return endpoint_->OpenConnections() == 0;
  }

  std::string body_ = "vendrake_machines 3\n";
  std::atomic<int> scrapes_{0};
  std::unique_ptr<HttpEndpoint> endpoint_;
  uint16_t port_ = 0;
};

TEST_F(HttpEndpointTest, AScrapeGetsTheExpositionWithItsTypeAndLengthAndTheConnectionEnds) {
  Start();
  std::optional<HttpReply> reply = Ask(std::string(kScrape));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(reply->headers["content-length"], std::to_string(body_.size()));
  EXPECT_EQ(reply->headers["connection"], "close");
  EXPECT_EQ(reply->body, body_);
  EXPECT_TRUE(reply->closedByServer);
  EXPECT_EQ(scrapes_, 1);
  EXPECT_TRUE(AllClosedWithin(1s));
}

TEST_F(HttpEndpointTest, TheRootPageLinksToTheMetrics) {
  Start();
  std::optional<HttpReply> reply = Ask("GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(reply->body.find("<a href=\"/metrics\">"), std::string::npos);
  EXPECT_EQ(scrapes_, 0);
}

struct RequestCase {
  const char* request;
  int status;
};

class Requests : public HttpEndpointTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(Requests, GetTheStatusTheirPathAndMethodCallFor) {
  Start();
  std::optional<HttpReply> reply = Ask(GetParam().request);
  ASSERT_TRUE(reply) << GetParam().request;
  EXPECT_EQ(reply->status, GetParam().status) << GetParam().request;
  EXPECT_EQ(reply->headers["content-length"], std::to_string(reply->body.size()));
  if (reply->status == 405) {
    EXPECT_EQ(reply->headers["allow"], "GET");
  }
  EXPECT_EQ(scrapes_, reply->status == 200 ? 1 : 0) << "the exposition is built only for a scrape";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Requests,
    ::testing::Values(
        RequestCase{"GET /metrics?x=1 HTTP/1.1\r\n\r\n", 200}, RequestCase{"GET /metrics HTTP/1.0\n\n", 200},
        RequestCase{"GET /metrics/ HTTP/1.1\r\n\r\n", 404},
        RequestCase{"GET /etc/passwd HTTP/1.1\r\n\r\n", 404},
        RequestCase{"GET http://127.0.0.1/metrics HTTP/1.1\r\n\r\n", 404},
        RequestCase{"POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 405},
        RequestCase{"HEAD /metrics HTTP/1.1\r\n\r\n", 405}, RequestCase{"DELETE / HTTP/1.1\r\n\r\n", 405},
        RequestCase{"PUT /nowhere HTTP/1.1\r\n\r\n", 404}, RequestCase{"GET /metrics\r\n\r\n", 400},
        RequestCase{"GET /metrics HTTP/2.0\r\n\r\n", 400}, RequestCase{"GET  /metrics HTTP/1.1\r\n\r\n", 400},
        RequestCase{"\x16\x03\x01\x02\x01\x01\xfc\x03\x03\r\n\r\n", 400}));

TEST_F(HttpEndpointTest, ARequestLineOfOneMebibyteIsAnsweredWithoutBeingKept) {
  Start();
  std::optional<HttpReply> reply;
  WhileServing([&] {
    int fd = ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    // The whole mebibyte goes out: the endpoint drains what it does not keep.
    EXPECT_TRUE(SendAll(fd, "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n\r\n"));
    reply = metrics_test::ParseReply(ReadToEnd(fd));
    ::close(fd);
  });
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 414);
  EXPECT_EQ(scrapes_, 0);
  EXPECT_TRUE(AllClosedWithin(2s));
  ASSERT_TRUE(Ask(std::string(kScrape)));
}

TEST_F(HttpEndpointTest, AnEndlessHeaderIsCutAtItsLimit) {
  Start();
  std::optional<HttpReply> reply;
  WhileServing([&] {
    int fd = ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    std::string request = "GET /metrics HTTP/1.1\r\n";
    for (int i = 0; i < 2000; ++i) request += "X-Filler-" + std::to_string(i) + ": yes\r\n";
    SendAll(fd, request);
    reply = metrics_test::ParseReply(ReadToEnd(fd));
    ::close(fd);
  });
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 431);
}

TEST_F(HttpEndpointTest, IdleConnectionsAreCutAtTheDeadline) {
  HttpEndpoint::Options options = Short();
  options.maxPerAddress = options.maxConnections;  // all five from loopback keep their places
  Start(options);
  std::vector<int> fds;
  WhileServing([&] {
    for (int i = 0; i < 5; ++i) fds.push_back(ConnectLoopback(port_));
    SendAll(fds[0], "GET /metr");  // half a request, then silence
  });
  Serve(100ms);
  EXPECT_EQ(endpoint_->OpenConnections(), 5);
  EXPECT_TRUE(AllClosedWithin(2s));
  WhileServing([&] {
    for (int fd : fds) {
      bool closed = false;
      EXPECT_EQ(ReadToEnd(fd, &closed), "");
      ::close(fd);
    }
  });
}

TEST_F(HttpEndpointTest, AThousandIdleConnectionsHoldAHandfulOfPlacesAndAScrapeStillGetsIn) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 1200 && files.rlim_max >= 1200) {
    files.rlim_cur = 1200;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < 1200) GTEST_SKIP() << "fewer than 1200 file descriptors";
  HttpEndpoint::Options options = Short();
  options.requestDeadline = 5s;  // long enough that only the limit of places can free them
  Start(options);
  std::vector<int> fds;
  int peak = 0;
  WhileServing([&] {
    for (int i = 0; i < 1000; ++i) {
      int fd = ConnectLoopback(port_);
      if (fd >= 0) fds.push_back(fd);
    }
  });
  Serve(200ms);
  peak = endpoint_->OpenConnections();
  EXPECT_LE(peak, options.maxConnections);
  EXPECT_GE(endpoint_->Rejected(), 1000u - static_cast<unsigned>(options.maxConnections));
  // The scrape takes the place of the oldest idle connection.
  std::optional<HttpReply> reply = Ask(std::string(kScrape));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(AllClosedWithin(2s));
}

// A client of loopback that comes from source (any 127.x address), or -1.
int ConnectFrom(const char* source, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct IdleCase {
  const char* source;   // where the idle clients come from; the scrapes come from 127.0.0.1
  const char* request;  // what each sends before it idles, never reading nor closing
};

class IdleClients : public HttpEndpointTest, public ::testing::WithParamInterface<IdleCase> {};

// A hundred clients that hold their connections open, answered or not, from the scraper's own
// address or another: every scrape still gets through, and they take no more than their places.
TEST_P(IdleClients, HoldNoPlaceAScrapeNeeds) {
  HttpEndpoint::Options options = Short();
  // As long as in service: only the sharing of places can free them within the test.
  options.requestDeadline = 10s;
  options.responseDeadline = 10s;
  Start(options);
  std::vector<int> idle;
  WhileServing([&] {
    for (int i = 0; i < 100; ++i) {
      int fd = ConnectFrom(GetParam().source, port_);
      ASSERT_GE(fd, 0) << "cannot connect from " << GetParam().source;
      idle.push_back(fd);
      if (*GetParam().request != '\0') SendAll(fd, GetParam().request);
    }
  });
  Serve(300ms);  // the answers are out, and their clients' kernels have acknowledged them
  EXPECT_LE(endpoint_->OpenConnections(), options.maxConnections);

  int served = 0;
  for (int scrape = 0; scrape < 20; ++scrape) {
    std::optional<HttpReply> reply = Ask(std::string(kScrape));
    if (reply && reply->status == 200 && reply->body == body_) ++served;
  }
  EXPECT_EQ(served, 20);
  Serve(100ms);
  // What stays open is the idle clients', and one address holds no more than its share.
  EXPECT_LE(endpoint_->OpenConnections(), options.maxPerAddress);
  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(AllClosedWithin(2s));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IdleClients,
    ::testing::Values(IdleCase{"127.0.0.1", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
                      IdleCase{"127.0.0.1", "GET /metrics HTTP/1.1\r\n\r\n"},
                      IdleCase{"127.0.0.1", ""}, IdleCase{"127.0.0.2", "GET / HTTP/1.1\r\n\r\n"},
                      IdleCase{"127.0.0.3", "GET /nowhere HTTP/1.1\r\n\r\n"}, IdleCase{"127.0.0.4", "GET /me"}));

TEST_F(HttpEndpointTest, AClientThatReadsNothingIsCutAtTheDeadline) {
  body_ = std::string(16 << 20, 'x');  // far more than the socket buffers hold
  HttpEndpoint::Options options = Short();
  // The text of 16 MiB may take a while on a busy machine, and the check that the answer is still
  // going out must come before the deadline even when the loop is slow to run.
  options.requestDeadline = 5s;
  options.responseDeadline = 2s;
  Start(options);
  int fd = -1;
  WhileServing([&] {
    fd = ConnectLoopback(port_);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    SendAll(fd, std::string(kScrape));
  });
  for (auto waited = 0ms; endpoint_->Served() == 0 && waited < 5s; waited += 20ms) Serve(20ms);
  ASSERT_EQ(endpoint_->Served(), 1u) << "no answer started";
  EXPECT_EQ(endpoint_->OpenConnections(), 1) << "still writing to the client";
  EXPECT_TRUE(AllClosedWithin(5s));
  // Meanwhile and afterwards the endpoint serves others.
  body_ = "vendrake_machines 1\n";
  std::optional<HttpReply> reply = Ask(std::string(kScrape));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, body_);
  WhileServing([&] {
    bool closed = false;
    std::string got = ReadToEnd(fd, &closed);
    EXPECT_LT(got.size(), static_cast<size_t>(16 << 20)) << "the client was not cut";
    ::close(fd);
  });
}

TEST_F(HttpEndpointTest, AClientThatClosesItsSideAfterTheRequestStillGetsTheAnswer) {
  Start();
  std::optional<HttpReply> reply;
  WhileServing([&] {
    int fd = ConnectLoopback(port_);
    SendAll(fd, std::string(kScrape));
    ::shutdown(fd, SHUT_WR);
    reply = metrics_test::ParseReply(ReadToEnd(fd));
    ::close(fd);
  });
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, body_);
}

TEST_F(HttpEndpointTest, ScrapesAtTheSameTimeAreAllServed) {
  Start();
  std::vector<std::optional<HttpReply>> replies(4);
  WhileServing([&] {
    std::vector<std::thread> clients;
    for (auto& reply : replies) clients.emplace_back([&] { reply = Exchange(port_, std::string(kScrape)); });
    for (auto& client : clients) client.join();
  });
  for (const auto& reply : replies) {
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
  EXPECT_EQ(endpoint_->Served(), 4u);
}

TEST_F(HttpEndpointTest, TheLoopRunsOnWhileTheTextIsWritten) {
  HttpEndpoint slow([] {
    return [] {
      std::this_thread::sleep_for(300ms);
      return std::string("vendrake_clients 0\n");
    };
  });
  std::string problem;
  ASSERT_TRUE(slow.Listen({"127.0.0.1", 0}, problem)) << problem;
  int ticks = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
  tick.start(10);
  std::optional<HttpReply> reply;
  WhileServing([&] { reply = Exchange(slow.Port(), std::string(kScrape)); });
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "vendrake_clients 0\n");
  EXPECT_GE(ticks, 10) << "the loop stood still while the text was written";
}

TEST_F(HttpEndpointTest, AConnectionCutWhileItsTextIsWrittenIsLeftAlone) {
  HttpEndpoint::Options options = Short();
  options.requestDeadline = 100ms;
  auto slow = std::make_unique<HttpEndpoint>(
      [] {
        return [] {
          std::this_thread::sleep_for(300ms);
          return std::string("late\n");
        };
      },
      options);
  std::string problem;
  ASSERT_TRUE(slow->Listen({"127.0.0.1", 0}, problem)) << problem;
  std::optional<HttpReply> reply;
  WhileServing([&] { reply = Exchange(slow->Port(), std::string(kScrape)); });
  EXPECT_FALSE(reply) << "answered after the deadline";
  EXPECT_EQ(slow->OpenConnections(), 0);
  // A second scrape is still written, and the endpoint can go while it is.
  WhileServing([&] {
    int fd = ConnectLoopback(slow->Port());
    SendAll(fd, std::string(kScrape));
    ::close(fd);
  });
  Serve(20ms);
  slow.reset();
}

TEST_F(HttpEndpointTest, AnAddressInUseCannotBeListenedOn) {
  Start();
  HttpEndpoint second([] { return [] { return std::string(); }; });
  std::string problem;
  EXPECT_FALSE(second.Listen({"127.0.0.1", port_}, problem));
  EXPECT_FALSE(problem.empty());
}

}  // namespace
}  // namespace vendrake::metrics
