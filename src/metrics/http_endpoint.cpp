#include "metrics/http_endpoint.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <QHostAddress>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <cctype>
#include <vector>

#include "metrics/exposition.h"
#include "metrics/worker_priority.h"

namespace vendrake::metrics {

namespace {

constexpr std::string_view kIndexPage =
    "<!DOCTYPE html>\n<html><head><title>Vendrake</title></head>\n"
    "<body><h1>Vendrake</h1><p><a href=\"/metrics\">Metrics</a></p></body></html>\n";

constexpr int kListenBacklog = 1024;

// The deadline timer of a connection is its child of this name.
constexpr const char* kDeadlineName = "deadline";

QTimer* DeadlineOf(QTcpSocket* socket) { return socket->findChild<QTimer*>(kDeadlineName); }

// The client's address as one key, an IPv4 client of a dual-stack socket under its IPv4 form.
std::string PeerOf(const QTcpSocket* socket) {
  QHostAddress address = socket->peerAddress();
  bool mapped = false;
  const quint32 v4 = address.toIPv4Address(&mapped);
  if (mapped) address = QHostAddress(v4);
  return address.toString().toStdString();
}

}  // namespace

// The listening socket. With a TLS configuration every connection is a QSslSocket that starts its
// handshake at once; it reaches the endpoint before the handshake is done, so that it holds a place
// and its request deadline from the start, and its request is read once it has been decrypted.
class HttpEndpoint::Server : public QTcpServer {
 public:
  std::optional<QSslConfiguration> tls;

 protected:
  void incomingConnection(qintptr descriptor) override {
    if (!tls) return QTcpServer::incomingConnection(descriptor);
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
      delete socket;
      return;
    }
    socket->setSslConfiguration(*tls);
    socket->startServerEncryption();
    addPendingConnection(socket);
  }
};

struct HttpEndpoint::Answer {
  int status = 200;
  std::string reason = "OK";
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  bool allowGet = false;  // a 405 names the one method there is
  std::vector<std::pair<std::string, std::string>> headers = {};

  // An answer whose body is its reason.
  static Answer Plain(int status, std::string_view reason) {
    return {status, std::string(reason), "text/plain; charset=utf-8", std::string(reason) + "\n", false};
  }
};

namespace {

// The value of a header of the request head (name without its colon, letter case ignored), empty
// when it is not there.
std::string HeaderValue(const std::string& head, std::string_view name) {
  size_t at = head.find('\n');
  while (at != std::string::npos && at + 1 < head.size()) {
    size_t start = at + 1;
    size_t end = head.find('\n', start);
    std::string_view line(head.data() + start, (end == std::string::npos ? head.size() : end) - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > name.size() && line[name.size()] == ':') {
      bool same = true;
      for (size_t i = 0; i < name.size() && same; ++i)
        same = std::tolower(static_cast<unsigned char>(line[i])) ==
               std::tolower(static_cast<unsigned char>(name[i]));
      if (same) {
        std::string_view value = line.substr(name.size() + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        return std::string(value);
      }
    }
    at = end;
  }
  return {};
}

}  // namespace

HttpEndpoint::HttpEndpoint(Scrape metrics, QObject* parent)
    : HttpEndpoint(std::move(metrics), Options(), parent) {}

HttpEndpoint::HttpEndpoint(Scrape metrics, Options options, QObject* parent)
    : QObject(parent), metrics_(std::move(metrics)), options_(options), server_(std::make_unique<Server>()) {
  // One text at a time: scrapes are few, and a second thread would only share the two cores.
  worker_.setMaxThreadCount(1);
  server_->setMaxPendingConnections(options_.maxConnections);
  // Connections wait in the kernel until the loop takes them; a burst larger than the queue
  // would make every later client wait a second for its SYN to be sent again.
  server_->setListenBacklogSize(kListenBacklog);
  connect(server_.get(), &QTcpServer::newConnection, this, &HttpEndpoint::Accept);
  catchUp_ = new QTimer(this);
  catchUp_->setInterval(std::chrono::milliseconds(100));
  connect(catchUp_, &QTimer::timeout, this, &HttpEndpoint::CatchUp);
  heartbeat_ = new QTimer(this);
  heartbeat_->setInterval(options_.streamHeartbeat);
  connect(heartbeat_, &QTimer::timeout, this, [this] {
    static const auto kComment = std::make_shared<const std::string>(":\n\n");
    for (auto& [socket, stream] : streams_) {
      if (stream.behind || StreamBusy(socket)) continue;  // its deadline runs already
      socket->write(kComment->data(), static_cast<qint64>(kComment->size()));
      if (QTimer* deadline = DeadlineOf(socket)) deadline->start(options_.streamDeadline);
    }
  });
}

HttpEndpoint::~HttpEndpoint() {
  server_->close();
  worker_.waitForDone();  // nothing may call back into an endpoint that is gone
  streamsChanged_ = nullptr;
  std::vector<QTcpSocket*> sockets;
  for (const auto& [socket, connection] : open_) sockets.push_back(socket);
  for (QTcpSocket* socket : sockets) Drop(socket, true);
  sockets.clear();
  for (const auto& [socket, stream] : streams_) sockets.push_back(socket);
  for (QTcpSocket* socket : sockets) DropStream(socket);
}

bool HttpEndpoint::Listen(const ListenAddress& address, std::string& problem) {
  QHostAddress host = address.host.empty() ? QHostAddress(QHostAddress::Any)
                                           : QHostAddress(QString::fromStdString(address.host));
  if (server_->listen(host, address.port)) return true;
  problem = server_->errorString().toStdString();
  return false;
}

void HttpEndpoint::UseTls(QSslConfiguration configuration) { server_->tls = std::move(configuration); }

bool HttpEndpoint::Tls() const { return server_->tls.has_value(); }

qint64 HttpEndpoint::Unwritten(QTcpSocket* socket) {
  qint64 bytes = socket->bytesToWrite();
  if (auto* tls = qobject_cast<QSslSocket*>(socket)) bytes += tls->encryptedBytesToWrite();
  return bytes;
}

uint16_t HttpEndpoint::Port() const { return server_->serverPort(); }

void HttpEndpoint::Accept() {
  while (QTcpSocket* socket = server_->nextPendingConnection()) {
    std::string peer = PeerOf(socket);
    if (!MakeRoom(peer)) {
      // Resetting costs nothing and holds nothing; a scraper tries again at its next interval.
      ++rejected_;
      socket->abort();
      socket->deleteLater();
      continue;
    }
    open_.emplace(socket, Connection{arrivals_++, Stage::kAsking, std::move(peer), false});
    // Qt stops taking bytes from the kernel at this size, so a flood of request bytes waits there.
    socket->setReadBufferSize(options_.maxRequestBytes);
    auto* deadline = new QTimer(socket);
    deadline->setObjectName(kDeadlineName);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, [this, socket] { Drop(socket, true); });
    deadline->start(options_.requestDeadline);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Read(socket); });
    if (auto* tls = qobject_cast<QSslSocket*>(socket)) {
      // On TLS, Qt says bytesWritten once it has encrypted them, before they have even left the
      // TLS library for its socket: only this says that they are with the kernel.
      connect(tls, &QSslSocket::encryptedBytesWritten, this, [this, socket] { FinishWriting(socket); });
    } else {
      connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { FinishWriting(socket); });
    }
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { Drop(socket, false); });
    // A client that closes its side after the request still gets the answer: Qt then closes the
    // connection once the answer is written and reports it as disconnected.
    connect(socket, &QTcpSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError error) {
      if (error != QAbstractSocket::RemoteHostClosedError) Drop(socket, true);
    });
    Read(socket);
  }
}

bool HttpEndpoint::Idles(QTcpSocket* socket, const Connection& connection) {
  if (connection.stage != Stage::kAnswering || Unwritten(socket) > 0 || socket->socketDescriptor() < 0)
    return false;
  // What the kernel still holds of the answer, sent or not, until the client acknowledges it.
  int unacknowledged = 0;
  if (::ioctl(static_cast<int>(socket->socketDescriptor()), SIOCOUTQ, &unacknowledged) != 0) return false;
  return unacknowledged == 0;
}

bool HttpEndpoint::MakeRoom(const std::string& peer) {
  std::unordered_map<std::string, int> held;
  for (const auto& [socket, connection] : open_) ++held[connection.peer];
  // An address at its share makes room among its own connections; below it, among everyone's.
  const bool atShare = held[peer] >= options_.maxPerAddress;
  if (!atShare && static_cast<int>(open_.size()) < options_.maxConnections) return true;

  // The victim: one that idles after its answer before one that has not asked yet; then from the
  // address that holds the most places; then the oldest.
  QTcpSocket* victim = nullptr;
  bool victimAnswered = false;
  int victimHeld = 0;
  uint64_t victimArrival = UINT64_MAX;
  for (const auto& [socket, connection] : open_) {
    if (atShare && connection.peer != peer) continue;
    const bool answered = Idles(socket, connection);
    if (!answered && connection.stage != Stage::kAsking) continue;
    const int byPeer = held[connection.peer];
    const bool better = victim == nullptr || (answered != victimAnswered ? answered
                                              : byPeer != victimHeld     ? byPeer > victimHeld
                                                                     : connection.arrival < victimArrival);
    if (!better) continue;
    victim = socket;
    victimAnswered = answered;
    victimHeld = byPeer;
    victimArrival = connection.arrival;
  }
  if (victim == nullptr) return false;
  // A client that has its whole answer loses nothing when its connection ends in the ordinary way;
  // one that has not asked yet is reset and asks again.
  if (!victimAnswered) ++rejected_;
  Drop(victim, !victimAnswered);
  return true;
}

void HttpEndpoint::Read(QTcpSocket* socket) {
  if (streams_.count(socket) != 0) {
    // A stream's client has nothing more to say: whatever it sends is dropped.
    while (socket->bytesAvailable() > 0) socket->skip(socket->bytesAvailable());
    return;
  }
  auto it = open_.find(socket);
  if (it == open_.end() || it->second.stage == Stage::kWaiting) return;
  if (it->second.stage == Stage::kAnswering) {
    // After the answer, whatever the client still sends is read and dropped, so that closing does
    // not reset the connection before the client has read the answer.
    while (socket->bytesAvailable() > 0) socket->skip(socket->bytesAvailable());
    return;
  }
  QByteArray head = socket->peek(options_.maxRequestBytes);
  qsizetype lineEnd = head.indexOf('\n');
  if (lineEnd < 0) {
    if (head.size() >= options_.maxRequestBytes) Respond(socket, Answer::Plain(414, "URI Too Long"));
    return;
  }
  qsizetype headEnd = head.indexOf("\r\n\r\n");
  if (headEnd < 0) headEnd = head.indexOf("\n\n");
  if (headEnd < 0) {
    if (head.size() >= options_.maxRequestBytes)
      Respond(socket, Answer::Plain(431, "Request Header Fields Too Large"));
    return;
  }
  std::string line = head.left(lineEnd).toStdString();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const std::string whole = head.left(headEnd).toStdString();
  if (std::optional<Answer> answer = Route(line, whole, socket)) {
    Respond(socket, *answer);
  } else if (auto it = open_.find(socket); it != open_.end() && it->second.stage == Stage::kAsking) {
    StartScrape(socket);
  }
}

std::optional<HttpEndpoint::Answer> HttpEndpoint::Route(const std::string& requestLine,
                                                        const std::string& head, QTcpSocket* socket) {
  // method SP target SP HTTP/1.x
  size_t first = requestLine.find(' ');
  size_t second = first == std::string::npos ? std::string::npos : requestLine.find(' ', first + 1);
  if (second == std::string::npos || requestLine.compare(second + 1, 7, "HTTP/1.") != 0 ||
      requestLine.find(' ', second + 1) != std::string::npos)
    return Answer::Plain(400, "Bad Request");
  std::string method = requestLine.substr(0, first);
  std::string target = requestLine.substr(first + 1, second - first - 1);
  std::string path = target.substr(0, target.find('?'));
  if (pages_) {
    size_t mark = target.find('?');
    Request request{method, path, mark == std::string::npos ? std::string() : target.substr(mark + 1),
                    HeaderValue(head, "Authorization"), open_.at(socket).peer};
    std::optional<Reply> reply;
    try {
      reply = pages_(request);
    } catch (...) {
      return Answer::Plain(500, "Internal Server Error");
    }
    if (reply) {
      // Answered here: a reply whose body is written on the worker, or a stream, is sent by Send;
      // the returned answer of none tells Read that the connection is being served.
      Send(socket, std::move(*reply));
      return std::nullopt;
    }
  }
  if (path != "/metrics" && path != "/")
    return Answer{404, "Not Found", "text/plain; charset=utf-8", "Not found; try /metrics\n", false};
  if (method != "GET")
    return Answer{405, "Method Not Allowed", "text/plain; charset=utf-8", "Only GET\n", true};
  if (path == "/") return Answer{200, "OK", "text/html; charset=utf-8", std::string(kIndexPage), false};
  return std::nullopt;
}

void HttpEndpoint::StartScrape(QTcpSocket* socket) {
  Connection& connection = open_.at(socket);
  connection.stage = Stage::kWaiting;
  // The request stays in Qt's buffer, which this makes full: Qt then stops reading, so a client
  // that closes its side after the request is not taken for gone before its answer is out.
  socket->setReadBufferSize(1);
  Render render;
  try {
    render = metrics_();
  } catch (...) {
    return Respond(socket, Answer::Plain(500, "Internal Server Error"));
  }
  uint64_t arrival = connection.arrival;
  worker_.start([this, socket, arrival, render = std::move(render)] {
    LowerThisThreadForWriting();
    std::optional<std::string> text;
    try {
      text = render();
    } catch (...) {
      // Answered with 500 below.
    }
    QMetaObject::invokeMethod(
        this,
        [this, socket, arrival, text = std::move(text)]() mutable {
          FinishScrape(socket, arrival, std::move(text));
        },
        Qt::QueuedConnection);
  });
}

void HttpEndpoint::FinishScrape(QTcpSocket* socket, uint64_t arrival, std::optional<std::string> text) {
  // The connection may have been cut meanwhile, and its address taken by a new one.
  auto it = open_.find(socket);
  if (it == open_.end() || it->second.arrival != arrival) return;
  if (!text) return Respond(socket, Answer::Plain(500, "Internal Server Error"));
  Respond(socket, {200, "OK", std::string(kExpositionContentType), std::move(*text), false});
}

void HttpEndpoint::Respond(QTcpSocket* socket, const Answer& answer) {
  open_.at(socket).stage = Stage::kAnswering;
  socket->setReadBufferSize(options_.maxRequestBytes);
  if (answer.status == 200) ++served_;
  const std::string& body = answer.body;
  std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " " + std::string(answer.reason) + "\r\n";
  text += "Content-Type: " + std::string(answer.contentType) + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (answer.allowGet) text += "Allow: GET\r\n";
  for (const auto& [name, value] : answer.headers) text += name + ": " + value + "\r\n";
  text += "Connection: close\r\n\r\n";
  text += body;
  if (QTimer* deadline = DeadlineOf(socket)) deadline->start(options_.responseDeadline);
  socket->write(text.data(), static_cast<qint64>(text.size()));
  socket->flush();
  Read(socket);  // drops what came with the request
  FinishWriting(socket);
}

void HttpEndpoint::FinishWriting(QTcpSocket* socket) {
  if (streams_.count(socket) != 0) return WriteStream(socket);
  auto it = open_.find(socket);
  if (it == open_.end() || it->second.stage != Stage::kAnswering || Unwritten(socket) > 0) return;
  // All of the answer is with the kernel: end the sending side and wait for the client to close
  // (or the deadline), reading and dropping what it still sends.
  if (socket->socketDescriptor() >= 0) ::shutdown(static_cast<int>(socket->socketDescriptor()), SHUT_WR);
}

void HttpEndpoint::Drop(QTcpSocket* socket, bool cut) {
  if (open_.erase(socket) == 0) {
    if (streams_.count(socket) != 0) DropStream(socket);
    return;
  }
  socket->disconnect(this);
  if (cut && socket->socketDescriptor() >= 0) {
    // Without this the kernel would go on trying to hand a client that reads nothing the rest of
    // a large answer, long after the service has let go of it.
    linger reset{1, 0};
    ::setsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  socket->abort();
  socket->deleteLater();
}

void HttpEndpoint::Send(QTcpSocket* socket, Reply reply) {
  if (reply.deferred) return StartDeferred(socket, std::move(reply.deferred));
  if (reply.stream) return StartStream(socket, reply);
  Respond(socket, {reply.status, std::move(reply.reason), std::move(reply.contentType), std::move(reply.body),
                   false, std::move(reply.headers)});
}

void HttpEndpoint::StartDeferred(QTcpSocket* socket, std::function<Reply()> deferred) {
  Connection& connection = open_.at(socket);
  connection.stage = Stage::kWaiting;
  socket->setReadBufferSize(1);  // as for a scrape: the client's early close waits for the answer
  uint64_t arrival = connection.arrival;
  worker_.start([this, socket, arrival, deferred = std::move(deferred)] {
    LowerThisThreadForWriting();
    std::optional<Reply> reply;
    try {
      reply = deferred();
    } catch (...) {
      // Answered with 500 below.
    }
    QMetaObject::invokeMethod(
        this,
        [this, socket, arrival, reply = std::move(reply)]() mutable {
          FinishDeferred(socket, arrival, std::move(reply));
        },
        Qt::QueuedConnection);
  });
}

void HttpEndpoint::FinishDeferred(QTcpSocket* socket, uint64_t arrival, std::optional<Reply> reply) {
  auto it = open_.find(socket);
  if (it == open_.end() || it->second.arrival != arrival) return;
  if (!reply || reply->deferred || (reply->again && it->second.again))
    return Respond(socket, Answer::Plain(500, "Internal Server Error"));
  if (reply->again) {
    // The request is still in the socket's buffer, only looked at so far: it is read once more.
    it->second.again = true;
    it->second.stage = Stage::kAsking;
    socket->setReadBufferSize(options_.maxRequestBytes);
    return Read(socket);
  }
  Send(socket, std::move(*reply));
}

void HttpEndpoint::StartStream(QTcpSocket* socket, const Reply& reply) {
  Connection connection = open_.at(socket);
  MakeStreamRoom(connection.peer);
  open_.erase(socket);
  streams_.emplace(socket, Stream{connection.arrival, connection.peer, false});
  ++served_;
  socket->setReadBufferSize(options_.maxRequestBytes);
  std::string text =
      "HTTP/1.1 200 OK\r\nContent-Type: " + reply.contentType + "\r\nCache-Control: no-store\r\n";
  for (const auto& [name, value] : reply.headers) text += name + ": " + value + "\r\n";
  text += "Connection: close\r\n\r\n";
  text += reply.body;
  socket->write(text.data(), static_cast<qint64>(text.size()));
  if (QTimer* deadline = DeadlineOf(socket)) deadline->start(options_.streamDeadline);
  Read(socket);  // drops what came with the request
  if (!heartbeat_->isActive()) heartbeat_->start();
  if (streamsChanged_) streamsChanged_();
}

void HttpEndpoint::MakeStreamRoom(const std::string& peer) {
  std::unordered_map<std::string, int> held;
  for (const auto& [socket, stream] : streams_) ++held[stream.peer];
  const bool atShare = held[peer] >= options_.maxStreamsPerAddress;
  if (!atShare && static_cast<int>(streams_.size()) < options_.maxStreams) return;
  QTcpSocket* victim = nullptr;
  int victimHeld = 0;
  uint64_t victimArrival = UINT64_MAX;
  for (const auto& [socket, stream] : streams_) {
    if (atShare && stream.peer != peer) continue;
    const int byPeer = held[stream.peer];
    if (victim == nullptr || byPeer > victimHeld ||
        (byPeer == victimHeld && stream.arrival < victimArrival)) {
      victim = socket;
      victimHeld = byPeer;
      victimArrival = stream.arrival;
    }
  }
  if (victim != nullptr) {
    ++rejected_;
    DropStream(victim);
  }
}

bool HttpEndpoint::StreamBusy(QTcpSocket* socket) const {
  if (Unwritten(socket) > 0) return true;
  int unacknowledged = 0;
  if (socket->socketDescriptor() < 0 ||
      ::ioctl(static_cast<int>(socket->socketDescriptor()), SIOCOUTQ, &unacknowledged) != 0)
    return false;
  return unacknowledged > options_.streamBacklogBytes;
}

void HttpEndpoint::Push(std::shared_ptr<const std::string> event, std::shared_ptr<const std::string> whole) {
  latest_ = std::move(event);
  latestWhole_ = whole ? std::move(whole) : latest_;
  for (auto& [socket, stream] : streams_) {
    QTimer* deadline = DeadlineOf(socket);
    if (stream.behind || StreamBusy(socket)) {
      // Still taking the one before: it gets the latest when it has, or is cut at its deadline.
      if (!stream.behind && deadline != nullptr) deadline->start(options_.streamDeadline);
      stream.behind = true;
      if (!catchUp_->isActive()) catchUp_->start();
      continue;
    }
    socket->write(latest_->data(), static_cast<qint64>(latest_->size()));
    if (deadline != nullptr) deadline->start(options_.streamDeadline);
  }
}

void HttpEndpoint::CatchUp() {
  bool anyBehind = false;
  for (auto& [socket, stream] : streams_) {
    if (!stream.behind) continue;
    if (StreamBusy(socket) || !latestWhole_) {
      anyBehind = true;
      continue;
    }
    stream.behind = false;
    socket->write(latestWhole_->data(), static_cast<qint64>(latestWhole_->size()));
    if (QTimer* deadline = DeadlineOf(socket)) deadline->start(options_.streamDeadline);
  }
  if (!anyBehind) catchUp_->stop();
}

void HttpEndpoint::WriteStream(QTcpSocket* socket) {
  auto it = streams_.find(socket);
  if (it == streams_.end() || Unwritten(socket) > 0 || it->second.behind) return;
  // All of it is with the kernel; a client that then takes none of it is found when the next
  // event finds it behind.
  if (QTimer* deadline = DeadlineOf(socket)) deadline->stop();
}

void HttpEndpoint::DropStream(QTcpSocket* socket) {
  if (streams_.erase(socket) == 0) return;
  socket->disconnect(this);
  if (socket->socketDescriptor() >= 0) {
    // What the kernel still holds for a client that does not read is thrown away with a reset.
    linger reset{1, 0};
    ::setsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  socket->abort();
  socket->deleteLater();
  if (streams_.empty()) {
    heartbeat_->stop();
    catchUp_->stop();
    latest_.reset();
    latestWhole_.reset();
  }
  if (streamsChanged_) streamsChanged_();
}

}  // namespace vendrake::metrics
