/*
 * Implements the in-memory LAN. Each FakeDatagramSocket registers itself with its FakeLan.
 * SendData records the datagram and hands it to Deliver, which picks the open sockets on the
 * target port that the error switches let through. Arrive queues the datagram and posts one event
 * to the socket's own QObject. pending_ is shared by the lan and its sockets and counts datagrams
 * queued but not yet handled, so Drain can run the event loop until it reaches zero.
 */
#include "fake_lan.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <algorithm>
#include <memory>

#include "census/protocol.h"
#include "support/service_error.h"

namespace vendrake::test_lan {

namespace {
constexpr int32_t kInvalidOperation = 40020;  // bound twice without closing
[[noreturn]] void Fail(int32_t number, const char* description) {
  throw ServiceError(number, "Winsock", description);
}
}  // namespace

FakeLan::~FakeLan() {
  // Sockets still alive report themselves closed once their lan is gone.
  for (FakeDatagramSocket* socket : sockets_) socket->open_ = false;
}

DatagramSocketFactory FakeLan::HostSockets(std::string ip) {
  // Each call of the returned factory makes a new socket for the captured host ip, tied to this
  // lan.
  return [this, ip]() -> std::unique_ptr<DatagramSocket> {
    return std::make_unique<FakeDatagramSocket>(*this, ip);
  };
}

void FakeLan::Inject(const std::string& from, const std::string& bytes, uint16_t port) {
  // Sent to the broadcast address, so every host's open socket on port gets it, subject to the
  // lose and cut switches.
  Deliver(from, bytes, std::string(kBroadcastAddress), port);
}

void FakeLan::InjectText(const std::string& from, const std::string& text) { Inject(from, Crypt(text)); }

void FakeLan::DeliverNow(const std::string& from, const std::string& text) {
  const std::string bytes = Crypt(text);
  // A copy: a handler may close or open sockets.
  const std::vector<FakeDatagramSocket*> sockets = sockets_;
  // Unlike Deliver, this ignores loseEchoOf and cutLinks and calls the handlers directly without
  // queueing, so pending_ is left unchanged.
  for (FakeDatagramSocket* socket : sockets)
    if (socket->open_ && socket->localPort_ == kCensusPort && socket->onDatagram)
      socket->onDatagram(bytes, from);
}

std::vector<std::string> FakeLan::TextsFrom(const std::string& ip) const {
  std::vector<std::string> texts;
  for (const Datagram& d : sent_) {
    if (d.from != ip) continue;
    // The dummy is matched as sent because it goes out unscrambled; every other datagram is passed
    // through Crypt again to give its text.
    texts.push_back(d.bytes == kDummyDatagram ? d.bytes : Crypt(d.bytes));
  }
  return texts;
}

void FakeLan::Drain() {
  // The cap of 100000 rounds ends the wait even if handlers keep sending answers that keep
  // pending_ above zero.
  for (int round = 0; pending_ > 0 && round < 100000; ++round) QCoreApplication::processEvents();
}

int FakeLan::OpenSocketsOn(const std::string& ip, uint16_t port) const {
  return static_cast<int>(std::count_if(sockets_.begin(), sockets_.end(), [&](const FakeDatagramSocket* s) {
    return s->open_ && s->host_ == ip && s->localPort_ == port;
  }));
}

void FakeLan::Deliver(const std::string& from, const std::string& bytes, const std::string& toHost,
                      uint16_t port) {
  const bool broadcast = toHost == kBroadcastAddress;
  for (FakeDatagramSocket* socket : sockets_) {
    if (!socket->open_ || socket->localPort_ != port) continue;
    if (!broadcast && socket->host_ != toHost) continue;
    // loseEchoOf drops only the copy that comes back to the sender's own sockets; a cutLinks pair
    // is (sender, receiving host).
    if (socket->host_ == from && loseEchoOf.count(from)) continue;
    if (cutLinks.count({from, socket->host_})) continue;
    socket->Arrive(from, bytes);
  }
}

FakeDatagramSocket::FakeDatagramSocket(FakeLan& lan, std::string host) : lan_(lan), host_(std::move(host)) {
  // Registration lets Deliver and OpenSocketsOn find this socket.
  lan_.sockets_.push_back(this);
}

FakeDatagramSocket::~FakeDatagramSocket() {
  // Arrival events still queued die with events_.
  lan_.pending_ -= static_cast<int>(queue_.size());
  lan_.sockets_.erase(std::find(lan_.sockets_.begin(), lan_.sockets_.end(), this));
}

void FakeDatagramSocket::Bind(uint16_t localPort, std::string_view localIp) {
  // The checks run in order: already open, then a local address other than this host, then a port
  // that an open socket of the same host holds.
  if (open_) Fail(kInvalidOperation, "Invalid operation at current state");
  if (!localIp.empty() && localIp != host_) Fail(sckerr::kAddressNotAvailable, "Address not available");
  if (localPort != 0 && lan_.OpenSocketsOn(host_, localPort) > 0)
    Fail(sckerr::kAddressInUse, "Address in use");
  // Port 0 takes the next free number from one counter shared by all hosts, starting at 49152.
  localPort_ = localPort != 0 ? localPort : lan_.nextPort_++;
  open_ = true;
}

void FakeDatagramSocket::SendData(std::string_view data) {
  if (!open_) Fail(sckerr::kNotConnected, "Socket is not connected");
  // A failed send throws before recording, so it never appears in Sent().
  if (lan_.failSendsFrom.count(host_)) Fail(sckerr::kSendFailed, "Send failed");
  std::string bytes(data);
  lan_.sent_.push_back({host_, bytes});
  // The socket's remoteHost and remotePort choose the destination; the broadcast address reaches
  // every host.
  lan_.Deliver(host_, bytes, remoteHost, remotePort);
}

void FakeDatagramSocket::Close() {
  // When failClose is set, the throw comes before any change, so the socket stays open with its
  // queue.
  if (lan_.failClose) Fail(sckerr::kNotConnected, "Close failed");
  open_ = false;
  localPort_ = 0;
  // Dropped arrivals leave the count; their posted events then find the queue empty.
  lan_.pending_ -= static_cast<int>(queue_.size());
  queue_.clear();
}

void FakeDatagramSocket::Arrive(const std::string& from, const std::string& bytes) {
  queue_.emplace_back(from, bytes);
  ++lan_.pending_;
  // Handed over from the event loop, as the real socket does; one without a handler drops it.
  QMetaObject::invokeMethod(
      &events_,
      [this] {
        // Close can empty the queue while events are still posted, so an event with nothing left
        // to handle returns; each event otherwise takes one datagram.
        if (queue_.empty()) return;
        auto [sender, datagram] = std::move(queue_.front());
        queue_.pop_front();
        --lan_.pending_;
        // The datagram is taken off the queue and counted as handled even when no handler is set.
        if (onDatagram) onDatagram(datagram, sender);
      },
      Qt::QueuedConnection);
}

}  // namespace vendrake::test_lan
