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
// out, whether they come from its address or from others. Where the census page is on, its paths
// are answered by the page's handler, and its event streams are held apart from the places above,
// within bounds of their own: see Request, Reply and Push. With UseTls it speaks HTTPS only: the
// handshake runs within the request's deadline and place, and a client that does not speak TLS is
// cut when its handshake fails.
#pragma once

#include <QObject>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QThreadPool>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "metrics/listen_address.h"

class QTcpSocket;
class QTimer;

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
    // Event streams of the page, held apart from the places above: a wall screen or two per
    // person, and a new one from an address at its share takes the place of that address's oldest.
    int maxStreams = 32;
    int maxStreamsPerAddress = 4;
    // A stream whose client has not taken an event for this long is cut; one that is behind is
    // sent only the latest event once it has read the one before, so it holds one event at most.
    std::chrono::milliseconds streamDeadline{15000};
    // A stream whose client has not acknowledged this much is behind, even where the kernel would
    // take more: nothing more is written to it until it has read what it has.
    int streamBacklogBytes = 256 * 1024;
    // A comment line on every stream this often, so that a client gone without a word is found.
    std::chrono::milliseconds streamHeartbeat{10000};
  };

  // A request as the page's handler sees it. The path is the target before '?' as it was sent, not
  // decoded: a handler compares it with its own fixed paths and never makes a file name of it.
  struct Request {
    std::string method;
    std::string path;
    std::string query;          // after '?', empty without one
    std::string authorization;  // the Authorization header's value, empty without one
    std::string peer;           // the client's address
  };
  struct Reply {
    int status = 200;
    std::string reason = "OK";
    std::string contentType = "text/html; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // beyond type, length and connection
    // When set, runs on the worker thread and its reply is sent instead (a large page, a password
    // to check); it may use only what it holds.
    std::function<Reply()> deferred;
    // An event stream: the header and body go out, the connection stays open and Push writes to it.
    bool stream = false;
    // From deferred work only: the request is handed to the handler once more, on the loop (the
    // work has changed its answer: a password has been checked). Once per connection.
    bool again = false;
  };
  // Called on the loop for every request that is read whole: the answer, or none to leave the
  // request to the endpoint (/metrics, the plain index page, 404 and 405 as without a handler).
  using Pages = std::function<std::optional<Reply>(const Request&)>;

  // Writes the exposition text; runs on the worker thread and may use only what it holds.
  using Render = std::function<std::string()>;
  // Called on the loop at each scrape of /metrics: takes what the text needs and returns the
  // work that writes it.
  using Scrape = std::function<Render()>;

  explicit HttpEndpoint(Scrape metrics, QObject* parent = nullptr);
  HttpEndpoint(Scrape metrics, Options options, QObject* parent = nullptr);
  ~HttpEndpoint() override;

  // The page's handler; without one the endpoint serves exactly /metrics and its index page.
  void SetPages(Pages pages) { pages_ = std::move(pages); }
  // Writes an event (whole "data:" lines and the blank line after them) to every stream; a stream
  // still writing the one before gets this one when it is done, in place of any that came between.
  // Where the event only carries what changed since the one before, `whole` is the whole state:
  // a stream that missed events gets that instead, as it could not apply the change.
  void Push(std::shared_ptr<const std::string> event, std::shared_ptr<const std::string> whole = nullptr);
  int Streams() const { return static_cast<int>(streams_.size()); }
  // Called on the loop when a stream opens or ends.
  void OnStreamsChanged(std::function<void()> changed) { streamsChanged_ = std::move(changed); }

  // Every connection from now on speaks TLS with this configuration (its certificate and key);
  // called before Listen.
  void UseTls(QSslConfiguration configuration);
  bool Tls() const;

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
  std::optional<Answer> Route(const std::string& requestLine, const std::string& head, QTcpSocket* socket);
  void StartScrape(QTcpSocket* socket);
  void FinishScrape(QTcpSocket* socket, uint64_t arrival, std::optional<std::string> text);
  void StartDeferred(QTcpSocket* socket, std::function<Reply()> deferred);
  void FinishDeferred(QTcpSocket* socket, uint64_t arrival, std::optional<Reply> reply);
  // Sends a page's reply; a stream's connection leaves the places for the streams'.
  void Send(QTcpSocket* socket, Reply reply);
  void StartStream(QTcpSocket* socket, const Reply& reply);
  // Makes room for one more stream from peer, cutting the oldest of the address at its share or
  // of the address holding the most.
  void MakeStreamRoom(const std::string& peer);
  void WriteStream(QTcpSocket* socket);
  // What Qt still holds to write to the socket: the answer's bytes, and on a TLS connection also
  // what has been encrypted but not yet handed to the kernel.
  static qint64 Unwritten(QTcpSocket* socket);
  // Whether a stream still has this much to hand its client: in Qt's buffer, or unacknowledged.
  bool StreamBusy(QTcpSocket* socket) const;
  // Writes the latest event to streams that were behind and have caught up.
  void CatchUp();
  void DropStream(QTcpSocket* socket);

  Scrape metrics_;
  Options options_;
  class Server;
  std::unique_ptr<Server> server_;
  enum class Stage {
    kAsking,     // the request is still coming
    kWaiting,    // its text is being written on the worker
    kAnswering,  // the answer is going out
  };
  struct Connection {
    uint64_t arrival = 0;  // the order of arrival
    Stage stage = Stage::kAsking;
    std::string peer;    // the client's address
    bool again = false;  // its request has been handed to the page's handler a second time
  };
  std::unordered_map<QTcpSocket*, Connection> open_;
  Pages pages_;
  struct Stream {
    uint64_t arrival = 0;
    std::string peer;
    bool behind = false;  // an event came while the one before was still being written
  };
  std::unordered_map<QTcpSocket*, Stream> streams_;
  std::shared_ptr<const std::string> latest_;       // the last event pushed
  std::shared_ptr<const std::string> latestWhole_;  // what a stream that missed events is sent
  std::function<void()> streamsChanged_;
  QTimer* heartbeat_ = nullptr;
  QTimer* catchUp_ = nullptr;
  uint64_t arrivals_ = 0;
  uint64_t served_ = 0;
  uint64_t rejected_ = 0;
  // Declared last: destroyed first, after waiting for a text being written.
  QThreadPool worker_;
};

}  // namespace vendrake::metrics
