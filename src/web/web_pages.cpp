#include "web/web_pages.h"

#include <QCryptographicHash>
#include <QFile>
#include <fstream>
#include <iterator>

#include "metrics/worker_priority.h"
#include "support/config.h"
#include "web/history_render.h"
#include "web/page_diff.h"
#include "web/page_render.h"

namespace vendrake::web {

namespace {

using Reply = metrics::HttpEndpoint::Reply;

// The page's own scripts, styles and data only; nothing from elsewhere, nothing inline.
const std::vector<std::pair<std::string, std::string>>& PageHeaders() {
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
       "base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
  };
  return headers;
}

Reply Plain(int status, std::string reason, std::string body) {
  Reply reply;
  reply.status = status;
  reply.reason = std::move(reason);
  reply.contentType = "text/plain; charset=utf-8";
  reply.body = std::move(body);
  reply.headers = PageHeaders();
  return reply;
}

Reply Unauthorized() {
  Reply reply = Plain(401, "Unauthorized", "Unauthorized\n");
  reply.headers.emplace_back("WWW-Authenticate", "Basic realm=\"Vendrake\", charset=\"UTF-8\"");
  return reply;
}

// A file built into the daemon.
std::string Resource(const char* name) {
  QFile file(QString::fromLatin1(name));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll().toStdString();
}

// Chart.js is about 200 KiB; a file far larger is not the one installed with the package.
constexpr std::streamsize kMaxChartBytes = 4 * 1024 * 1024;

std::shared_ptr<const std::string> ReadChart(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::string text;
  text.resize(static_cast<size_t>(kMaxChartBytes) + 1);
  in.read(text.data(), kMaxChartBytes + 1);
  if (in.gcount() > kMaxChartBytes) return nullptr;
  text.resize(static_cast<size_t>(in.gcount()));
  return std::make_shared<const std::string>(std::move(text));
}

}  // namespace

WebPages::WebPages(WebSettings settings, Collect collect, metrics::HttpEndpoint& endpoint, QObject* parent)
    : WebPages(std::move(settings), std::move(collect), endpoint, Options(), parent) {}

WebPages::WebPages(WebSettings settings, Collect collect, metrics::HttpEndpoint& endpoint, Options options,
                   QObject* parent)
    : QObject(parent),
      settings_(std::move(settings)),
      collect_(std::move(collect)),
      endpoint_(endpoint),
      options_(std::move(options)) {
  worker_.setMaxThreadCount(1);
  if (!settings_.passwordFile.empty()) access_ = std::make_shared<Access>(settings_.passwordFile);
  script_ = Resource(":/web/vendrake.js");
  style_ = Resource(":/web/vendrake.css");
  look_.setInterval(options_.changeLook);
  connect(&look_, &QTimer::timeout, this, &WebPages::Look);
  endpoint_.SetPages([this](const Request& request) { return Answer(request); });
  endpoint_.OnStreamsChanged([this] {
    if (endpoint_.Streams() == 0) {
      // The next page to open starts from what it was served.
      look_.stop();
      lastParts_.reset();
      lastWhole_.reset();
      return;
    }
    changed_ = true;
    if (!look_.isActive()) look_.start();
  });
}

WebPages::~WebPages() {
  endpoint_.SetPages(nullptr);
  endpoint_.OnStreamsChanged(nullptr);
  worker_.waitForDone();
}

std::vector<std::string> WebPages::Problems() {
  return access_ ? access_->passwords.Problems() : std::vector<std::string>();
}

std::optional<Reply> WebPages::Authenticate(const Request& request) {
  std::string user, password;
  if (!ParseBasicAuthorization(request.authorization, user, password)) return Unauthorized();
  // Kept by its hash: the header holds the password all but in clear.
  std::string key =
      QCryptographicHash::hash(QByteArray::fromStdString(request.authorization), QCryptographicHash::Sha256)
          .toStdString();
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(access_->mutex);
    auto it = access_->authorized.find(key);
    if (it != access_->authorized.end()) {
      if (it->second > now) return std::nullopt;
      access_->authorized.erase(it);
    }
  }
  Reply check;
  check.deferred = [access = access_, user, password, key, lasts = options_.authorizedFor]() -> Reply {
    if (!access->passwords.Verify(user, password)) return Unauthorized();
    std::lock_guard lock(access->mutex);
    const auto now = std::chrono::steady_clock::now();
    // A handful of people and their browsers: a map far larger is somebody trying passwords that
    // happen to work, and starting over costs them nothing but a check.
    if (access->authorized.size() >= 1024)
      std::erase_if(access->authorized, [&](auto& e) { return e.second <= now; });
    if (access->authorized.size() >= 1024) access->authorized.clear();
    access->authorized[key] = now + lasts;
    Reply again;
    again.again = true;
    return again;
  };
  return check;
}

std::optional<Reply> WebPages::Answer(const Request& request) {
  if (access_) {
    if (std::optional<Reply> refused = Authenticate(request)) return refused;
  }
  if (!settings_.page) return std::nullopt;  // a password file alone guards the metrics
  const std::string& path = request.path;
  const bool own = path == "/" || path == "/events" || path == "/vendrake.js" || path == "/vendrake.css" ||
                   path == "/chart.js" || path == "/history" || path == "/history.csv";
  if (!own) return std::nullopt;  // /metrics and 404 as the endpoint has them
  if (request.method != "GET") {
    Reply reply = Plain(405, "Method Not Allowed", "Only GET\n");
    reply.headers.emplace_back("Allow", "GET");
    return reply;
  }
  if (path == "/") {
    Reply reply;
    reply.deferred = [data = collect_()] {
      Reply page;
      page.body = RenderPage(data);
      page.headers = PageHeaders();
      return page;
    };
    return reply;
  }
  if (path == "/history" || path == "/history.csv") {
    HistoryView view;
    view.period = PeriodOf(request.query);
    if (history_) {
      view = history_(view.period);
    } else {
      view.fault = "This service keeps no usage history (HistoryFile is not set).";
    }
    Reply reply;
    reply.deferred = [view = std::move(view), csv = path == "/history.csv", version = VersionString()]() {
      Reply page;
      page.headers = PageHeaders();
      if (!csv) {
        page.body = RenderHistoryPage(view, version);
        return page;
      }
      if (!view.fault.empty()) return Plain(503, "Service Unavailable", view.fault + "\n");
      page.contentType = "text/csv; charset=utf-8";
      page.body = RenderHistoryCsv(view);
      page.headers.emplace_back("Content-Disposition",
                                "attachment; filename=\"vendrake-" + view.period + ".csv\"");
      return page;
    };
    return reply;
  }
  if (path == "/events") {
    Reply reply;
    reply.stream = true;
    reply.contentType = "text/event-stream; charset=utf-8";
    reply.headers = PageHeaders();
    reply.headers.pop_back();  // the endpoint says no-store for every stream
    // A page that lost its stream asks again after two seconds.
    reply.body = "retry: 2000\n\n";
    // A new stream starts from the whole state; the events after it carry only the rows that change.
    if (lastWhole_) reply.body += *lastWhole_;
    return reply;
  }
  if (path == "/vendrake.js" || path == "/vendrake.css") {
    const bool script = path == "/vendrake.js";
    Reply reply;
    reply.contentType = script ? "text/javascript; charset=utf-8" : "text/css; charset=utf-8";
    reply.body = script ? script_ : style_;
    reply.headers = PageHeaders();
    reply.headers.back() = {"Cache-Control", "no-cache"};
    return reply;
  }
  // /chart.js: read once from its fixed place, on the worker.
  Reply reply;
  reply.deferred = [files = files_, file = options_.chartJsFile] {
    std::shared_ptr<const std::string> chart;
    {
      std::lock_guard lock(files->mutex);
      if (!files->chart) files->chart = ReadChart(file);
      chart = files->chart;
    }
    if (!chart) return Plain(404, "Not Found", "Chart.js is not installed (Debian's libjs-chart.js)\n");
    Reply script;
    script.contentType = "text/javascript; charset=utf-8";
    script.body = *chart;
    script.headers = PageHeaders();
    script.headers.back() = {"Cache-Control", "max-age=86400"};
    return script;
  };
  return reply;
}

void WebPages::Look() {
  if (rendering_ || endpoint_.Streams() == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (!changed_ && now - lastLook_ < options_.fullLook) return;
  changed_ = false;
  lastLook_ = now;
  rendering_ = true;
  const uint64_t id = ++states_;
  worker_.start([this, data = collect_(), previous = lastParts_, base = lastState_, id] {
    metrics::LowerThisThreadForWriting();
    auto parts = std::make_shared<const LiveParts>(RenderLiveParts(data));
    const bool same = previous && parts->html == previous->html;
    std::shared_ptr<const std::string> whole, rows;
    if (!same) {
      whole = std::make_shared<const std::string>(CensusEvent(parts->html, id));
      if (previous) {
        if (std::optional<std::string> changes = RowChanges(*previous, *parts, base))
          rows = std::make_shared<const std::string>(CensusRowsEvent(*changes, id));
      }
    }
    QMetaObject::invokeMethod(
        this,
        [this, parts = std::move(parts), whole = std::move(whole), rows = std::move(rows), previous,
         id]() mutable {
          rendering_ = false;
          if (endpoint_.Streams() == 0) return;
          // Where the streams were all closed and opened again while this was written, what they
          // hold is not the state the rows were taken against: they are sent the whole state.
          if (lastParts_ != previous) {
            rows.reset();
            if (!whole) whole = std::make_shared<const std::string>(CensusEvent(parts->html, id));
          }
          if (!whole) return;  // nothing has changed
          lastParts_ = std::move(parts);
          lastWhole_ = whole;
          lastState_ = id;
          ++pushed_;
          // A page that missed an update is sent the whole state when it has taken the one before.
          endpoint_.Push(rows ? rows : whole, whole);
        },
        Qt::QueuedConnection);
  });
}

}  // namespace vendrake::web
