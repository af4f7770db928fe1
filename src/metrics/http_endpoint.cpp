#include "metrics/http_endpoint.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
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

struct HttpEndpoint::Answer {
  int status = 200;
  std::string_view reason = "OK";
  std::string_view contentType = "text/plain; charset=utf-8";
  std::string body;
  bool allowGet = false;  // a 405 names the one method there is

  // An answer whose body is its reason.
  static Answer Plain(int status, std::string_view reason) {
    return {status, reason, "text/plain; charset=utf-8", std::string(reason) + "\n", false};
  }
};

HttpEndpoint::HttpEndpoint(Scrape metrics, QObject* parent)
    : HttpEndpoint(std::move(metrics), Options(), parent) {}

HttpEndpoint::HttpEndpoint(Scrape metrics, Options options, QObject* parent)
    : QObject(parent), metrics_(std::move(metrics)), options_(options) {
  // One text at a time: scrapes are few, and a second thread would only share the two cores.
  worker_.setMaxThreadCount(1);
  server_.setMaxPendingConnections(options_.maxConnections);
  // Connections wait in the kernel until the loop takes them; a burst larger than the queue
  // would make every later client wait a second for its SYN to be sent again.
  server_.setListenBacklogSize(kListenBacklog);
  connect(&server_, &QTcpServer::newConnection, this, &HttpEndpoint::Accept);
}

HttpEndpoint::~HttpEndpoint() {
  server_.close();
  worker_.waitForDone();  // nothing may call back into an endpoint that is gone
  std::vector<QTcpSocket*> sockets;
  for (const auto& [socket, connection] : open_) sockets.push_back(socket);
  for (QTcpSocket* socket : sockets) Drop(socket, true);
}

bool HttpEndpoint::Listen(const ListenAddress& address, std::string& problem) {
  QHostAddress host = address.host.empty() ? QHostAddress(QHostAddress::Any)
                                           : QHostAddress(QString::fromStdString(address.host));
  if (server_.listen(host, address.port)) return true;
  problem = server_.errorString().toStdString();
  return false;
}

uint16_t HttpEndpoint::Port() const { return server_.serverPort(); }

void HttpEndpoint::Accept() {
  while (QTcpSocket* socket = server_.nextPendingConnection()) {
    std::string peer = PeerOf(socket);
    if (!MakeRoom(peer)) {
      // Resetting costs nothing and holds nothing; a scraper tries again at its next interval.
      ++rejected_;
      socket->abort();
      socket->deleteLater();
      continue;
    }
    open_.emplace(socket, Connection{arrivals_++, Stage::kAsking, std::move(peer)});
    // Qt stops taking bytes from the kernel at this size, so a flood of request bytes waits there.
    socket->setReadBufferSize(options_.maxRequestBytes);
    auto* deadline = new QTimer(socket);
    deadline->setObjectName(kDeadlineName);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, [this, socket] { Drop(socket, true); });
    deadline->start(options_.requestDeadline);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Read(socket); });
    connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { FinishWriting(socket); });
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
  if (connection.stage != Stage::kAnswering || socket->bytesToWrite() > 0 || socket->socketDescriptor() < 0)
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
  if (std::optional<Answer> answer = Route(line)) {
    Respond(socket, *answer);
  } else {
    StartScrape(socket);
  }
}

std::optional<HttpEndpoint::Answer> HttpEndpoint::Route(const std::string& requestLine) {
  // method SP target SP HTTP/1.x
  size_t first = requestLine.find(' ');
  size_t second = first == std::string::npos ? std::string::npos : requestLine.find(' ', first + 1);
  if (second == std::string::npos || requestLine.compare(second + 1, 7, "HTTP/1.") != 0 ||
      requestLine.find(' ', second + 1) != std::string::npos)
    return Answer::Plain(400, "Bad Request");
  std::string method = requestLine.substr(0, first);
  std::string target = requestLine.substr(first + 1, second - first - 1);
  std::string path = target.substr(0, target.find('?'));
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
  Respond(socket, {200, "OK", kExpositionContentType, std::move(*text), false});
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
  text += "Connection: close\r\n\r\n";
  text += body;
  if (QTimer* deadline = DeadlineOf(socket)) deadline->start(options_.responseDeadline);
  socket->write(text.data(), static_cast<qint64>(text.size()));
  socket->flush();
  Read(socket);  // drops what came with the request
  FinishWriting(socket);
}

void HttpEndpoint::FinishWriting(QTcpSocket* socket) {
  auto it = open_.find(socket);
  if (it == open_.end() || it->second.stage != Stage::kAnswering || socket->bytesToWrite() > 0) return;
  // All of the answer is with the kernel: end the sending side and wait for the client to close
  // (or the deadline), reading and dropping what it still sends.
  if (socket->socketDescriptor() >= 0) ::shutdown(static_cast<int>(socket->socketDescriptor()), SHUT_WR);
}

void HttpEndpoint::Drop(QTcpSocket* socket, bool cut) {
  if (open_.erase(socket) == 0) return;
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

}  // namespace vendrake::metrics
