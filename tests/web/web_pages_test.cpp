// The census page on a loopback endpoint: its routes and what they never serve, its event stream's
// pushes and bounds, and its access rules, with a stand-in for what the daemon collects.
#include "web/web_pages.h"

#include <crypt.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QTemporaryDir>
#include <fstream>
#include <thread>

#include "http_client.h"
#include "web/page_render.h"

namespace vendrake::web {
namespace {

using namespace std::chrono_literals;
using metrics_test::ConnectLoopback;
using metrics_test::Exchange;
using metrics_test::HttpReply;
using metrics_test::SendAll;
using metrics_test::Serve;
using metrics_test::WhileServing;

// The fixed metrics body. Every /metrics answer below is compared against it.
constexpr const char* kExposition = "vendrake_machines 2\n";

// Editor runs editors instances: editors − 1 on the first machine and one on the second. Census(3)
// gives 2 and 1, and Census(5) gives 4 and 1. The second application's name is script markup, to
// check escaping. Editor's cap is 4.
PageData Census(int32_t editors) {
  PageData data;
  data.figures.version = "9.9";
  data.figures.networkManagerRunning = true;
  data.figures.census = {{"Editor", editors, {{"10.0.0.2", editors - 1}, {"10.0.0.10", 1}}},
                         {"<script>alert(1)</script>", 1, {{"10.0.0.2", 1}}}};
  data.figures.limits = {{"Editor", 4, false, 2, 0, 0}};
  data.nowMs = 1'800'000'000'000;
  return data;
}

// The census with a thousand machines more, each running editors.
PageData ThousandMachines(int32_t editors) {
  PageData data = Census(editors);
  for (int i = 0; i < 1000; ++i)
    data.figures.census[0].machines.push_back(
        {"10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), editors});
  return data;
}

// Reads from fd until text has come or limit has passed; what came.
std::string ReadUntil(int fd, const std::string& text, std::chrono::milliseconds limit) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  // The text is searched for in everything read so far, so text split across two reads is still
  // found.
  while (got.find(text) == std::string::npos) {
    // The time left is recomputed on each round, so the whole wait never exceeds limit.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[65536];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Stops on a closed connection or a receive error. What came is returned even when it is
    // partial, so callers check its content themselves.
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

class WebPagesTest : public ::testing::Test {
 protected:
  // Builds the endpoint with the given options (Short by default) on a free loopback port and
  // records the port. The pages then read data_ through the lambda, so a check can change data_
  // and then call CensusChanged.
  void Start(WebSettings settings, metrics::HttpEndpoint::Options options = Short()) {
    settings_ = settings;
    endpoint_ = std::make_unique<metrics::HttpEndpoint>(
        [] { return [] { return std::string(kExposition); }; }, options);
    std::string problem;
    ASSERT_TRUE(endpoint_->Listen({"127.0.0.1", 0}, problem)) << problem;
    port_ = endpoint_->Port();
    WebPages::Options pageOptions;
    pageOptions.chartJsFile = dir_.filePath("chart.min.js").toStdString();
    pages_ = std::make_unique<WebPages>(
        settings, [this] { return data_; }, *endpoint_, pageOptions);
  }
  // Deadlines well under a second, so the checks that cut slow or silent clients finish quickly.
  static metrics::HttpEndpoint::Options Short() {
    metrics::HttpEndpoint::Options options;
    options.requestDeadline = 400ms;
    options.responseDeadline = 600ms;
    options.streamDeadline = 500ms;
    return options;
  }
  static WebSettings PageOn() {
    WebSettings settings;
    settings.page = true;
    return settings;
  }
  // Sends the request bytes exactly as given. This lets the Routes cases send malformed or hostile
  // paths and oversized headers.
  std::optional<HttpReply> Ask(const std::string& request) {
    std::optional<HttpReply> reply;
    WhileServing([&] { reply = Exchange(port_, request); });
    return reply;
  }
  std::optional<HttpReply> Get(const std::string& path, const std::string& extra = "") {
    return Ask("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n");
  }
  // Opens an event stream: the socket, with the stream's header read.
  int OpenStream(std::string* header = nullptr) {
    int fd = ConnectLoopback(port_);
    EXPECT_GE(fd, 0);
    std::string got;
    WhileServing([&] {
      SendAll(fd, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      got = ReadUntil(fd, "retry: 2000\n\n", 3s);
    });
    if (header != nullptr) *header = got;
    return fd;
  }
  // Serves in 20 ms slices until done holds. After limit it makes one last check, so a condition
  // met on the final slice still counts.
  bool Within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    for (auto waited = 0ms; waited < limit; waited += 20ms) {
      if (done()) return true;
      Serve(20ms);
    }
    return done();
  }

  QTemporaryDir dir_;
  WebSettings settings_;
  // The figures the pages show. A check changes this field and the next read of the lambda sees
  // the change.
  PageData data_ = Census(3);
  std::unique_ptr<metrics::HttpEndpoint> endpoint_;
  std::unique_ptr<WebPages> pages_;
  uint16_t port_ = 0;
};

TEST_F(WebPagesTest, ThePageIsTheCensusAsATableWithItsCapsAndScriptOfItsOwn) {
  Start(PageOn());
  std::optional<HttpReply> reply = Get("/");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(reply->headers["content-security-policy"].find("script-src 'self'"), std::string::npos);
  const std::string& page = reply->body;
  EXPECT_NE(page.find("<table id=\"census\">"), std::string::npos) << page;
  // Machines in the order of their addresses, with their counts; the network's total below.
  size_t two = page.find("<th scope=\"row\">10.0.0.2</th><td>1</td><td>2</td>");
  size_t ten = page.find("<th scope=\"row\">10.0.0.10</th><td></td><td>1</td>");
  EXPECT_NE(two, std::string::npos) << page;
  EXPECT_NE(ten, std::string::npos) << page;
  EXPECT_LT(two, ten);
  // The Network row totals each column: 1 of the escaped application and 3 Editors.
  EXPECT_NE(page.find("<th scope=\"row\">Network</th><td>1</td><td>3</td>"), std::string::npos) << page;
  // The meter shows Editor's 3 instances against its cap of 4.
  EXPECT_NE(page.find("<meter min=\"0\" max=\"4\" high=\"4\" value=\"3\">3 of 4</meter>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.find("<script src=\"/vendrake.js\" defer></script>"), std::string::npos);
  // No absolute http or https reference may appear, since the page loads only its own paths.
  EXPECT_EQ(page.find("http:"), std::string::npos) << "nothing is fetched from elsewhere";
  EXPECT_EQ(page.find("https:"), std::string::npos);
}

TEST_F(WebPagesTest, WhereStartsWaitAtACapTheCapsTableShowsTheLineAndTheDemand) {
  data_.figures.limits[0].line = true;
  data_.figures.limits[0].waiting = 2;
  // Calc's limit is default apart from its name and a cap of 1, so it has no line and nothing
  // waiting.
  data_.figures.limits.push_back({});
  data_.figures.limits.back().application = "Calc";
  data_.figures.limits.back().cap = 1;
  Start(PageOn());
  const std::string page = Get("/")->body;
  EXPECT_NE(page.find("<th scope=\"col\">Waiting here</th><th scope=\"col\">Demand</th>"), std::string::npos)
      << page;
  // Editor: 3 in use and 2 in line want 5 seats of 4; Calc, capped but with no line, none waiting.
  EXPECT_NE(page.find("<td>none</td><td>2</td><td>2</td><td>5</td></tr>"), std::string::npos) << page;
  EXPECT_NE(page.find("<th scope=\"row\">Calc</th><td>0</td><td>1</td>"), std::string::npos) << page;
  // Calc's row ends with zeros in the columns that follow, including Waiting here and Demand.
  EXPECT_NE(page.find("<td>0</td><td>0</td><td>0</td></tr>"), std::string::npos) << page;

  // Without a line anywhere the table is as it was.
  data_.figures.limits[0].line = false;
  // data_ is read on each request, so the next request sees the change without restarting
  // anything.
  data_.figures.limits[0].waiting = 0;
  EXPECT_EQ(Get("/")->body.find("Waiting here"), std::string::npos);
}

TEST_F(WebPagesTest, WithoutTheSettingTheEndpointAnswersAsItDidWithoutThePage) {
  Start(WebSettings{});
  // The same metrics body on an endpoint that has no pages attached. For every path, the status,
  // the headers and the body must match it exactly.
  auto plain =
      std::make_unique<metrics::HttpEndpoint>([] { return [] { return std::string(kExposition); }; });
  std::string problem;
  ASSERT_TRUE(plain->Listen({"127.0.0.1", 0}, problem));
  for (const char* path : {"/", "/events", "/vendrake.js", "/metrics", "/nothing"}) {
    std::optional<HttpReply> withPages = Get(path), without;
    WhileServing([&] {
      without = Exchange(plain->Port(), std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    });
    ASSERT_TRUE(withPages && without) << path;
    EXPECT_EQ(withPages->status, without->status) << path;
    EXPECT_EQ(withPages->headers, without->headers) << path;
    EXPECT_EQ(withPages->body, without->body) << path;
  }
}

struct RouteCase {
  std::string request;
  int status;
  std::string contentType;  // empty: not checked
};

class Routes : public WebPagesTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(Routes, ServeOnlyThePagesOwnPathsAndNoFile) {
  {
    // The scope closes the stream so the chart file is written out before it is served.
    std::ofstream chart(dir_.filePath("chart.min.js").toStdString());
    chart << "/* chart */";
  }
  Start(PageOn());
  std::optional<HttpReply> reply = Ask(GetParam().request);
  ASSERT_TRUE(reply) << GetParam().request;
  EXPECT_EQ(reply->status, GetParam().status) << GetParam().request;
  if (!GetParam().contentType.empty()) {
    EXPECT_EQ(reply->headers["content-type"], GetParam().contentType);
  }
  // A body containing "root:" would mean a system password file was served.
  EXPECT_EQ(reply->body.find("root:"), std::string::npos) << "a file of the system was served";
  // Every refused method must carry an Allow header naming GET only.
  if (reply->status == 405) {
    EXPECT_EQ(reply->headers["allow"], "GET");
  }
}

// A query string on a known path is ignored. Traversal, encoded dots, a double slash, the
// installed chart path, a subpath, the Qt resource form and an encoded NUL all get 404. A
// 20000-byte header gets 431.
INSTANTIATE_TEST_SUITE_P(
    Cases, Routes,
    ::testing::Values(RouteCase{"GET /vendrake.js HTTP/1.1\r\n\r\n", 200, "text/javascript; charset=utf-8"},
                      RouteCase{"GET /vendrake.css HTTP/1.1\r\n\r\n", 200, "text/css; charset=utf-8"},
                      RouteCase{"GET /chart.js HTTP/1.1\r\n\r\n", 200, "text/javascript; charset=utf-8"},
                      RouteCase{"GET /chart.js?file=/etc/passwd HTTP/1.1\r\n\r\n", 200, ""},
                      RouteCase{"GET /metrics HTTP/1.1\r\n\r\n", 200,
                                "text/plain; version=0.0.4; charset=utf-8"},
                      RouteCase{"GET /?x=1 HTTP/1.1\r\n\r\n", 200, "text/html; charset=utf-8"},
                      RouteCase{"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405, ""},
                      RouteCase{"DELETE /events HTTP/1.1\r\n\r\n", 405, ""},
                      RouteCase{"GET /../../../../etc/passwd HTTP/1.1\r\n\r\n", 404, ""},
                      RouteCase{"GET /vendrake.js/../../../etc/passwd HTTP/1.1\r\n\r\n", 404, ""},
                      RouteCase{"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n\r\n", 404, ""},
                      RouteCase{"GET //etc/passwd HTTP/1.1\r\n\r\n", 404, ""},
                      RouteCase{"GET /usr/share/javascript/chart.js/chart.min.js HTTP/1.1\r\n\r\n", 404, ""},
                      RouteCase{"GET /web/vendrake.js HTTP/1.1\r\n\r\n", 404, ""},
                      RouteCase{"GET :/web/vendrake.js HTTP/1.1\r\n\r\n", 404, ""},
                      RouteCase{"GET /vendrake.js%00 HTTP/1.1\r\n\r\n", 404, ""},
                      RouteCase{"GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", 431, ""}));

TEST_F(WebPagesTest, WithoutChartJsInstalledItsPathIsNotFoundAndThePageStillServes) {
  Start(PageOn());
  std::optional<HttpReply> chart = Get("/chart.js");
  ASSERT_TRUE(chart);
  EXPECT_EQ(chart->status, 404);
  EXPECT_EQ(Get("/")->status, 200);
}

TEST_F(WebPagesTest, TheHistoryAndItsCsvShowThePeriodAskedFor) {
  Start(PageOn());
  // Before any history source is set, the CSV answers 503 and the page says that no history is
  // kept.
  std::optional<HttpReply> none = Get("/history.csv");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 503) << "no history kept";
  EXPECT_NE(Get("/history")->body.find("keeps no usage history"), std::string::npos);

  std::vector<std::string> asked;
  // The source is called with the period name, and each call is recorded in asked.
  pages_->SetHistory([&](const std::string& period) {
    asked.push_back(period);
    HistoryView view;
    view.period = period;
    // One step starting at time 0, so the CSV's step start is the start of the Unix epoch.
    view.boundaries = {0, 3'600'000};
    view.applications = {{"Editor", 5, {4}, {0}}};
    return view;
  });
  std::optional<HttpReply> csv = Get("/history.csv?period=week");
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->status, 200);
  EXPECT_EQ(csv->headers["content-type"], "text/csv; charset=utf-8");
  // The download's file name carries the period that was asked for.
  EXPECT_EQ(csv->headers["content-disposition"], "attachment; filename=\"vendrake-week.csv\"");
  EXPECT_EQ(csv->body, "step_start,application,peak,cap,overdrafts\r\n1970-01-01T00:00:00Z,Editor,4,5,0\r\n");
  std::optional<HttpReply> page = Get("/history?period=/etc/passwd");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("data-cap=\"5\">Editor (cap 5)"), std::string::npos);
  // The unknown period reached the source as day, so the source only ever sees the accepted names.
  EXPECT_EQ(asked, (std::vector<std::string>{"week", "day"}));
}

TEST_F(WebPagesTest, WhoRunsWhatIsShownOnlyWhereTheSettingAllowsIt) {
  RunningInstance editor{"Editor", "ann", "editor --token=*** notes.txt", 1'800'000'000'000};
  for (bool show : {false, true}) {
    PageData data = Census(3);
    data.showUsers = show;
    data.running = {editor};
    // The live part is rendered directly, with no endpoint. The user and the command line must
    // appear exactly when showUsers is set.
    std::string live = RenderLive(data);
    EXPECT_EQ(live.find("ann") != std::string::npos, show) << live;
    EXPECT_EQ(live.find("notes.txt") != std::string::npos, show) << live;
  }
}

TEST_F(WebPagesTest, AChangeIsPushedToEveryOpenPageWithinASecondAndAnUnchangedCensusIsNot) {
  Start(PageOn());
  int first = OpenStream(), second = OpenStream();
  // The first look after a page opened sends what the census is now.
  std::string got;
  WhileServing([&] { got = ReadUntil(first, "\n\n", 2s); });
  // Nothing has changed: after a full look nothing more is pushed.
  ASSERT_TRUE(Within(2s, [&] { return pages_->Pushed() == 1; }));
  Serve(1200ms);
  EXPECT_EQ(pages_->Pushed(), 1u);

  data_ = Census(5);
  const auto changed = std::chrono::steady_clock::now();
  // Both streams must see the new Network total of 5 within one second of CensusChanged.
  pages_->CensusChanged();
  std::string a, b;
  WhileServing([&] {
    a = ReadUntil(first, "Network</th><td>1</td><td>5</td>", 2s);
    b = ReadUntil(second, "Network</th><td>1</td><td>5</td>", 2s);
  });
  EXPECT_LT(std::chrono::steady_clock::now() - changed, 1s);
  // The whole state first, then only the rows that changed.
  EXPECT_NE(a.find("event: census-rows\ndata: "), std::string::npos) << a;
  EXPECT_NE(a.find("<td>5</td>"), std::string::npos) << a;
  EXPECT_NE(b.find("<td>5</td>"), std::string::npos) << b;
  ::close(first);
  ::close(second);
  // Once both clients have closed, the endpoint must drop its streams.
  EXPECT_TRUE(Within(2s, [&] { return endpoint_->Streams() == 0; }));
}

// The text of an event's field ("id: " up to its line end), empty without it.
std::string Field(const std::string& event, const std::string& field) {
  // Needs a newline before the field, so a field on an event's first line is found only when the
  // caller prepends one. For "event: census\ndata: x\nid: 3\n\n" and "id: ", it skips five
  // characters past the newline and returns "3".
  size_t at = event.find("\n" + field);
  if (at == std::string::npos) return {};
  at += field.size() + 1;
  return event.substr(at, event.find('\n', at) - at);
}

TEST_F(WebPagesTest, AfterTheWholeStateOnlyTheRowsThatChangedArePushedAndANewPageStartsWhole) {
  Start(PageOn());
  int first = OpenStream();
  std::string whole;
  WhileServing([&] { whole = ReadUntil(first, "\n\n", 2s); });
  // rfind with position 0 is a starts-with check.
  ASSERT_EQ(whole.rfind("event: census\ndata: ", 0), 0u) << whole;
  const std::string wholeId = Field(whole, "id: ");
  ASSERT_FALSE(wholeId.empty()) << whole;

  data_ = Census(5);
  pages_->CensusChanged();
  std::string rows;
  WhileServing([&] { rows = ReadUntil(first, "\n\n", 2s); });
  // Against the state the page holds: the machine, the cap and the totals that changed, not the
  // machine that did not.
  ASSERT_EQ(rows.rfind("event: census-rows\ndata: {\"base\":\"" + wholeId + "\",", 0), 0u) << rows;
  EXPECT_NE(rows.find("[1,\"10.0.0.2\","), std::string::npos) << rows;
  EXPECT_NE(rows.find("Network</th><td>1</td><td>5</td>"), std::string::npos) << rows;
  EXPECT_EQ(rows.find("10.0.0.10"), std::string::npos) << rows;
  EXPECT_LT(rows.size(), whole.size());
  const std::string rowsId = Field(rows, "id: ");
  EXPECT_NE(rowsId, wholeId);

  // A page opened now (as one that missed events opens its stream again) starts from the whole
  // state as it is after the change, numbered as the rows' event, and never from rows.
  std::string second;
  const int late = OpenStream(&second);
  const std::string end = "id: " + rowsId + "\n\n";
  WhileServing([&] {
    // Reads in up to 20 rounds of 100 ms, until the event numbered like the rows event has ended.
    for (int i = 0; i < 20 && second.find(end) == std::string::npos; ++i)
      second += ReadUntil(late, end, 100ms);
  });
  const size_t event = second.find("event: ");
  ASSERT_NE(event, std::string::npos) << second;
  // 20 is the length of "event: census\ndata: ", so the late page's first event is a whole state.
  EXPECT_EQ(second.compare(event, 20, "event: census\ndata: "), 0) << second;
  EXPECT_NE(second.find("<th scope=\"row\">Network</th><td>1</td><td>5</td>"), std::string::npos) << second;
  EXPECT_NE(second.find(end), std::string::npos) << second;
  ::close(first);
  ::close(late);
}

TEST_F(WebPagesTest, APageThatFellBehindIsSentTheWholeStateNotRowsOfAStateItNeverHad) {
  metrics::HttpEndpoint::Options options = Short();
  options.streamDeadline = 10s;  // behind, but not cut: it reads again in time
  // A backlog far below one rows event of tens of KiB.
  options.streamBacklogBytes = 8 * 1024;
  Start(PageOn(), options);
  int slow = ConnectLoopback(port_);
  // A 32 KiB receive buffer makes the kernel's side fill quickly while the client reads nothing.
  int small = 32 * 1024;
  ::setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string got;
  WhileServing([&] {
    SendAll(slow, "GET /events HTTP/1.1\r\n\r\n");
    // Reads up to the first id, that is, the first whole state.
    got = ReadUntil(slow, "\nid: ", 3s);
  });
  // Every count of a thousand machines changes with each push: rows events of tens of KiB that
  // the page, reading nothing meanwhile, cannot take in as fast as they come.
  for (int32_t n = 10; n <= 16; ++n) {
    data_ = ThousandMachines(n);
    pages_->CensusChanged();
    Serve(300ms);
  }
  WhileServing([&] {
    // The text never comes, so each of the 30 rounds ends at its 100 ms limit or when the
    // connection closes.
    for (int i = 0; i < 30; ++i) got += ReadUntil(slow, "never comes", 100ms);
  });
  ::close(slow);

  // Each event as the page takes them: a rows event must apply to the state the page holds.
  std::vector<std::pair<std::string, std::string>> events;  // kind, id
  std::string lastBody;
  // The first search finds "event: " at the start. Later ones find "\nevent: ", and the newline is
  // then skipped.
  for (size_t at = got.find("event: "); at != std::string::npos; at = got.find("\nevent: ", at + 1)) {
    if (got[at] == '\n') ++at;
    const size_t end = got.find("\n\n", at);
    // An event without its closing blank line was cut short.
    ASSERT_NE(end, std::string::npos) << "an event cut short: " << got.size() << " bytes, ends "
                                      << got.substr(got.size() > 200 ? got.size() - 200 : 0);
    const std::string event = got.substr(at, end - at + 1);
    // The kind runs from after the 7 characters of "event: " to the line's end.
    const std::string kind = event.substr(7, event.find('\n') - 7);
    if (kind == "census-rows") {
      ASSERT_FALSE(events.empty());
      // The base starts after the 9 characters of {"base":".
      const std::string base = event.substr(event.find("{\"base\":\"") + 9);
      // A rows event must name the id of the event the page took just before it.
      EXPECT_EQ(base.substr(0, base.find('"')), events.back().second)
          << "rows taken against a state this page never had";
    }
    // The newline is prepended because Field finds a field only after a newline.
    events.emplace_back(kind, Field("\n" + event, "id: "));
    lastBody = event;
  }
  // It did miss updates on the way, and ends with the last census.
  EXPECT_LT(events.size(), pages_->Pushed()) << "the page never fell behind";
  std::string seen;
  for (auto& [kind, id] : events) seen += kind + " " + id + "; ";
  EXPECT_NE(lastBody.find("<td>16</td>"), std::string::npos)
      << seen << " pushed " << pages_->Pushed() << " streams " << endpoint_->Streams() << " bytes "
      << got.size();
}

TEST_F(WebPagesTest, PushStreamsAreBoundedPerAddressAndTheNewestStays) {
  metrics::HttpEndpoint::Options options = Short();
  // All clients come from loopback, so the per-address bound of 3 applies. Of 8 streams opened, 3
  // remain.
  options.maxStreams = 6;
  options.maxStreamsPerAddress = 3;
  Start(PageOn(), options);
  std::vector<int> streams;
  for (int i = 0; i < 8; ++i) streams.push_back(OpenStream());
  EXPECT_EQ(endpoint_->Streams(), 3);
  // The newest still hears the census; the oldest were cut.
  data_ = Census(7);
  pages_->CensusChanged();
  std::string newest, oldest;
  WhileServing([&] {
    newest = ReadUntil(streams.back(), "<td>7</td>", 2s);
    // The oldest stream is read for only 300 ms; nothing may come on it.
    oldest = ReadUntil(streams.front(), "<td>7</td>", 300ms);
  });
  EXPECT_NE(newest.find("<td>7</td>"), std::string::npos);
  EXPECT_EQ(oldest.find("<td>7</td>"), std::string::npos);
  // Ordinary requests have their own places.
  EXPECT_EQ(Get("/metrics")->status, 200);
  for (int fd : streams) ::close(fd);
}

TEST_F(WebPagesTest, AThousandIdlePushConnectionsHoldAFewPlacesAndThePageStillServes) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // Raises the soft file limit to 1200 when the hard limit allows it. This leaves room for 1000
  // client sockets plus the endpoint's own.
  if (files.rlim_cur < 1200 && files.rlim_max >= 1200) {
    files.rlim_cur = 1200;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < 1200) GTEST_SKIP() << "fewer than 1200 file descriptors";
  Start(PageOn());
  std::vector<int> fds;
  WhileServing([&] {
    for (int i = 0; i < 1000; ++i) {
      int fd = ConnectLoopback(port_);
      // A connection that fails is skipped, so fds holds only open sockets.
      if (fd < 0) continue;
      SendAll(fd, "GET /events HTTP/1.1\r\n\r\n");
      fds.push_back(fd);
    }
  });
  // Within 5 s the endpoint must hold no open ordinary connections and at most 4 streams.
  EXPECT_TRUE(Within(5s, [&] { return endpoint_->OpenConnections() == 0; }));
  EXPECT_LE(endpoint_->Streams(), 4);
  std::optional<HttpReply> page = Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  for (int fd : fds) ::close(fd);
  // Closing every client socket must bring the endpoint's streams down to 0.
  EXPECT_TRUE(Within(3s, [&] { return endpoint_->Streams() == 0; }));
}

TEST_F(WebPagesTest, AClientThatNeverReadsIsCutAndTheOthersGetTheLatestCensus) {
  Start(PageOn());
  int silent = ConnectLoopback(port_);
  // A 4096-byte receive buffer, so the silent client's side fills after a few events.
  int small = 4096;
  ::setsockopt(silent, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // The request is sent, but this socket is never read.
  WhileServing([&] { SendAll(silent, "GET /events HTTP/1.1\r\n\r\n"); });
  int reader = OpenStream();
  // A census of a thousand machines whose every count changes: events of about 30 KiB, rows and
  // all, pushed as fast as they change.
  std::string got;
  std::atomic<bool> stop{false};
  // Reads the second stream in 100 ms rounds and keeps only the latest chunk that came.
  std::thread drain([&] {
    while (!stop) {
      std::string chunk = ReadUntil(reader, "\n\n", 100ms);
      if (!chunk.empty()) got = chunk;
    }
  });
  // 50 changes, each served for 40 ms.
  for (int32_t n = 10; n < 60; ++n) {
    data_ = ThousandMachines(n);
    pages_->CensusChanged();
    Serve(40ms);
  }
  // The silent one was cut at its deadline; the reader keeps its place.
  EXPECT_TRUE(Within(3s, [&] { return endpoint_->Streams() == 1; }));
  data_ = Census(99);
  pages_->CensusChanged();
  EXPECT_TRUE(Within(2s, [&] { return got.find("<td>99</td>") != std::string::npos; }));
  // The drain thread is stopped and joined before the sockets close.
  stop = true;
  drain.join();
  ::close(silent);
  ::close(reader);
}

// ---- Access

// The Authorization header line for user:password.
std::string Basic(const std::string& credentials) {
  // The header line always carries the Basic scheme, whatever the credentials hold.
  return "Authorization: Basic " + QByteArray::fromStdString(credentials).toBase64().toStdString() + "\r\n";
}

class Access : public WebPagesTest {
 protected:
  void SetUp() override {
    crypt_data data{};
    // A SHA-512 crypt hash of the first user's password. The file also holds a comment, an
    // MD5-scheme line on its third line counting the comment, and a blank line.
    hash_ = ::crypt_r("open sesame", "$6$rounds=1000$testsalt$", &data);
    Write("# users of the page\nann:" + hash_ + "\nbob:$1$md5salt$oldhash\n\n");
  }
  void Write(const std::string& text) { std::ofstream(dir_.filePath("passwords").toStdString()) << text; }
  // The password file is set in every case. page chooses whether the census page is on as well.
  WebSettings Guarded(bool page = true) {
    WebSettings settings;
    settings.page = page;
    settings.passwordFile = dir_.filePath("passwords").toStdString();
    return settings;
  }
  std::string hash_;
};

struct AccessCase {
  std::string path;
  std::string authorization;  // the header line, or empty
  int status;
};

class Credentials : public Access, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(Credentials, AreCheckedForEveryPath) {
  Start(Guarded());
  std::optional<HttpReply> reply = Get(GetParam().path, GetParam().authorization);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, GetParam().status) << GetParam().path << " " << GetParam().authorization;
  // A refusal carries the Basic challenge with UTF-8 and never any census content.
  if (reply->status == 401) {
    EXPECT_EQ(reply->headers["www-authenticate"], "Basic realm=\"Vendrake\", charset=\"UTF-8\"");
    EXPECT_EQ(reply->body.find("Editor"), std::string::npos);
  }
}

// Refused cases: an extra character, an empty password, an unknown user, the MD5-scheme line's
// text as a password, no colon, text that is not base64, and another scheme.
INSTANTIATE_TEST_SUITE_P(Cases, Credentials,
                         ::testing::Values(AccessCase{"/", "", 401}, AccessCase{"/metrics", "", 401},
                                           AccessCase{"/events", "", 401}, AccessCase{"/nothing", "", 401},
                                           AccessCase{"/", Basic("ann:open sesame"), 200},
                                           AccessCase{"/metrics", Basic("ann:open sesame"), 200},
                                           AccessCase{"/nothing", Basic("ann:open sesame"), 404},
                                           AccessCase{"/", Basic("ann:open sesame!"), 401},
                                           AccessCase{"/", Basic("ann:"), 401},
                                           AccessCase{"/", Basic("nobody:x"), 401},
                                           AccessCase{"/", Basic("bob:oldhash"), 401},
                                           AccessCase{"/", Basic("ann"), 401},
                                           AccessCase{"/", "Authorization: Basic !!!notbase64\r\n", 401},
                                           AccessCase{"/", "Authorization: Bearer abc\r\n", 401}));

TEST_F(Access, ALineOfAnotherSchemeIsSaidAndSkipped) {
  Start(Guarded());
  // The MD5-scheme line is the only reported problem, and the report names its place in the file.
  std::vector<std::string> problems = pages_->Problems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("line 3"), std::string::npos) << problems[0];
}

TEST_F(Access, AChangedFileIsTakenWithoutARestartAndAMissingOneLetsNobodyIn) {
  Start(Guarded());
  crypt_data data{};
  std::string carl = ::crypt_r("pw", "$6$rounds=1000$other$", &data);
  // The file is rewritten after Start. The next request uses the new file: its user gets in and
  // the old user is refused.
  Write("carl:" + carl + "\n");
  EXPECT_EQ(Get("/", Basic("carl:pw"))->status, 200);
  EXPECT_EQ(Get("/", Basic("ann:open sesame"))->status, 401);
  // With the file removed, no credentials are accepted and a problem is recorded.
  ASSERT_EQ(::unlink(dir_.filePath("passwords").toStdString().c_str()), 0);
  EXPECT_EQ(Get("/", Basic("ann:open sesame!"))->status, 401);
  EXPECT_FALSE(pages_->Problems().empty());
}

TEST_F(Access, APasswordFileAloneGuardsTheMetricsAndLeavesThePageOff) {
  // The page is off, but the password file still guards the metrics.
  Start(Guarded(false));
  EXPECT_EQ(Get("/metrics")->status, 401);
  std::optional<HttpReply> index = Get("/", Basic("ann:open sesame"));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  // With the page off, the root path gives the endpoint's plain index with no census, and the
  // stream path is not found.
  EXPECT_EQ(index->body.find("census"), std::string::npos) << "the plain index page";
  EXPECT_EQ(Get("/events", Basic("ann:open sesame"))->status, 404);
}

}  // namespace
}  // namespace vendrake::web
