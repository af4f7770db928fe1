// A deliberately small HTTP server for scrapes, on the service's one event loop: GET /metrics and
// GET / (a page with a link), one request per connection. The loop only takes a snapshot of what
// the text needs; the text itself is written on one worker thread that owns that snapshot, so a
// large census (tens of milliseconds of text) never holds up datagrams, ticks or D-Bus calls. It cannot hold
// the loop or the memory hostage: a handful of connections at a time (the rest are reset at once), a request
// of at most 16 KiB (a longer line or header gets its answer and is drained, never buffered), and a deadline
// per connection after which it is cut, whether the client is slow to ask or slow to read. When
// every place is taken, a new connection takes the place of one that idles: first one whose
// answer its client has had in full but that it keeps open, then one that has not asked yet,
// each time from the address that holds the most places and the oldest of those; only when all
// are being answered is the new one reset. One address holds a few places at most, and a new
// connection from it takes the place of its own idle ones, so idle clients cannot keep a scraper
// out, whether they come from its address or from others.
#pragma once

#include <QObject>
#include <QTcpServer>
#include <QThreadPool>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "metrics/listen_address.h"

class QTcpSocket;

namespace vendrake::metrics {

class HttpEndpoint : public QObject {
  Q_OBJECT

 public:
  struct Options {
    // Prometheus opens one connection per target and scrape; a few more leave room for a person's
    // curl and a second server, and nobody else.
    int maxConnections = 8;
    // Of these, one address holds at most this many: the rest stay free for other scrapers.
    int maxPerAddress = 4;
    // From the connection to a complete request.
    std::chrono::milliseconds requestDeadline{5000};
    // From the start of the answer to the client having read it all.
    std::chrono::milliseconds responseDeadline{10000};
    // The request line and header together; a scrape's is a few hundred bytes.
    int maxRequestBytes = 16 * 1024;
  };

  // Writes the exposition text; runs on the worker thread and may use only what it holds.
  using Render = std::function<std::string()>;
  // Called on the loop at each scrape of /metrics: takes what the text needs and returns the
  // work that writes it.
  using Scrape = std::function<Render()>;

  explicit HttpEndpoint(Scrape metrics, QObject* parent = nullptr);
  HttpEndpoint(Scrape metrics, Options options, QObject* parent = nullptr);
  ~HttpEndpoint() override;

  // Starts listening; false with problem set when the address cannot be bound.
  bool Listen(const ListenAddress& address, std::string& problem);
  uint16_t Port() const;

  // Connections open now, and since the start: served, and reset or cut because too many were open.
  int OpenConnections() const { return static_cast<int>(open_.size()); }
  uint64_t Served() const { return served_; }
  uint64_t Rejected() const { return rejected_; }

 private:
  struct Answer;

  void Accept();
  struct Connection;
  // Makes room for one more connection from peer: false when every open one that stands in its
  // way is being answered.
  bool MakeRoom(const std::string& peer);
  // Whether a connection holds its place with nothing left to do: its answer is out and
  // acknowledged by its client, which has not closed yet.
  static bool Idles(QTcpSocket* socket, const Connection& connection);
  void Read(QTcpSocket* socket);
  void Respond(QTcpSocket* socket, const Answer& answer);
  void FinishWriting(QTcpSocket* socket);
  // Closes a connection: at its end (the client closed after the answer), or cut (deadline, no
  // room, error), when whatever the kernel still holds for the client is thrown away with a reset.
  void Drop(QTcpSocket* socket, bool cut);
  // The answer to a request, or none for a scrape, whose answer comes from the worker.
  std::optional<Answer> Route(const std::string& requestLine);
  void StartScrape(QTcpSocket* socket);
  void FinishScrape(QTcpSocket* socket, uint64_t arrival, std::optional<std::string> text);

  Scrape metrics_;
  Options options_;
  QTcpServer server_;
  enum class Stage {
    kAsking,     // the request is still coming
    kWaiting,    // its text is being written on the worker
    kAnswering,  // the answer is going out
  };
  struct Connection {
    uint64_t arrival = 0;  // the order of arrival
    Stage stage = Stage::kAsking;
    std::string peer;  // the client's address
  };
  std::unordered_map<QTcpSocket*, Connection> open_;
  uint64_t arrivals_ = 0;
  uint64_t served_ = 0;
  uint64_t rejected_ = 0;
  // Declared last: destroyed first, after waiting for a text being written.
  QThreadPool worker_;
};

}  // namespace vendrake::metrics
