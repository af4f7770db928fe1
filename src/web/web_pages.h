// The census page on the daemon's HTTP endpoint: its fixed paths, its event stream and the checks
// of who may ask. The page and its events are written on a worker thread from data the loop
// collects in one go; the census's changes are pushed to open pages within a second, in one
// shared event, and only when what the page shows has changed.
//
// Paths: / (the page), /events (Server-Sent Events), /history and /history.csv (the history's
// peaks), /vendrake.js, /vendrake.css (built into the daemon), /chart.js (Debian's Chart.js from
// its installed file). No path of a request is ever made
// into a file name. Where a password file is set, every request of the endpoint, /metrics too,
// needs HTTP basic authentication; a checked header is kept (as its hash) for a few minutes so that
// the slow hash is not computed for every request of an open page.
#pragma once

#include <QObject>
#include <QThreadPool>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "metrics/http_endpoint.h"
#include "web/page_data.h"
#include "web/page_render.h"
#include "web/password_file.h"
#include "web/web_settings.h"

namespace vendrake::web {

// Where Debian's libjs-chart.js installs Chart.js.
inline constexpr const char* kChartJsFile = "/usr/share/javascript/chart.js/chart.min.js";

class WebPages : public QObject {
  Q_OBJECT

 public:
  using Request = metrics::HttpEndpoint::Request;
  using Reply = metrics::HttpEndpoint::Reply;
  // Called on the loop: what the page shows now.
  using Collect = std::function<PageData()>;
  // Called on the loop: the history's figures over a period ("day", "week", "month").
  using History = std::function<HistoryView(const std::string& period)>;

  struct Options {
    // How often the loop looks whether a change is to be pushed, and how long at most an unchanged
    // census waits to be looked at again (the caps and the link change without the census).
    std::chrono::milliseconds changeLook{250};
    std::chrono::milliseconds fullLook{1000};
    // How long a checked Authorization header is taken without checking it again.
    std::chrono::seconds authorizedFor{300};
    std::string chartJsFile = kChartJsFile;
  };

  // Answers on endpoint (which it must outlive not: the endpoint's handler is cleared with it).
  WebPages(WebSettings settings, Collect collect, metrics::HttpEndpoint& endpoint, Options options,
           QObject* parent = nullptr);
  WebPages(WebSettings settings, Collect collect, metrics::HttpEndpoint& endpoint, QObject* parent = nullptr);
  ~WebPages() override;

  // Where the service keeps a usage history: the history page and its CSV show it.
  void SetHistory(History history) { history_ = std::move(history); }

  // The census has changed: open pages hear of it at the next look.
  void CensusChanged() { changed_ = true; }

  // The endpoint's handler of every request.
  std::optional<Reply> Answer(const Request& request);

  // Events pushed since the start (an unchanged census pushes none).
  uint64_t Pushed() const { return pushed_; }

  // What is wrong with the password file, where one is set.
  std::vector<std::string> Problems();

 private:
  void Look();
  // Whether the header was checked lately; otherwise none, or a reply that checks it on the worker.
  std::optional<Reply> Authenticate(const Request& request);

  WebSettings settings_;
  Collect collect_;
  History history_;
  metrics::HttpEndpoint& endpoint_;
  Options options_;
  // Shared with work on the endpoint's worker, which may end after this object.
  struct Access {
    explicit Access(std::string file) : passwords(std::move(file)) {}
    PasswordFile passwords;
    // Checked headers, by their hash, with when they stop being taken (steady clock).
    std::mutex mutex;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> authorized;
  };
  std::shared_ptr<Access> access_;
  struct Files {
    std::mutex mutex;
    std::shared_ptr<const std::string> chart;  // read once
  };
  std::shared_ptr<Files> files_ = std::make_shared<Files>();

  QTimer look_;
  bool changed_ = true;
  bool rendering_ = false;
  std::chrono::steady_clock::time_point lastLook_{};
  // What the open pages were sent last: its rows (the next update is taken against them), the
  // whole state as a new stream starts with it, and its number.
  std::shared_ptr<const LiveParts> lastParts_;
  std::shared_ptr<const std::string> lastWhole_;
  uint64_t lastState_ = 0;
  uint64_t states_ = 0;
  uint64_t pushed_ = 0;
  std::string script_, style_;
  // Declared last: destroyed first, after waiting for what it renders.
  QThreadPool worker_;
};

}  // namespace vendrake::web
