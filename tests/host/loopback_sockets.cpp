/*
 * One simulated machine with an address and a list of live sockets, from which Sockets() hands out
 * socket-making functions for the code under test. Each socket registers with the machine when it
 * is built and deregisters when it is destroyed. A send records the datagram in the machine's sent
 * list, passed through Crypt unless it is the dummy datagram. It also hands the raw bytes to every
 * open socket of the same machine whose port equals RemotePort. Delivery only queues the bytes and
 * posts DataArrival on the Qt event loop, so a reader sees the data with GetData once the loop has
 * run.
 */
#include "loopback_sockets.h"

#include <QObject>
#include <QTimer>
#include <algorithm>
#include <deque>

#include "census/protocol.h"
#include "support/service_error.h"

namespace vendrake::host_test {

class LoopbackSocket : public DatagramSocket {
 public:
  // Holds a reference, so the machine must outlive each socket it makes.
  explicit LoopbackSocket(LoopbackMachine& machine) : machine_(machine) { machine_.sockets_.push_back(this); }
  ~LoopbackSocket() override {
    auto& all = machine_.sockets_;
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
  }

  void Bind(uint16_t localPort, std::string_view) override {
    // Binding a socket that is already open fails the same way as a port held elsewhere.
    if (open_) throw ServiceError(sckerr::kAddressInUse, "LoopbackSocket", "Address in use");
    if (localPort == kCensusPort && machine_.censusPortTaken)
      throw ServiceError(sckerr::kAddressInUse, "LoopbackSocket", "Address in use");
    // Port 0 draws the next free number: the first such bind gets 50000, the next 50001; numbers
    // are never reused.
    port_ = localPort ? localPort : machine_.nextPort_++;
    open_ = true;
  }

  void SendData(std::string_view data) override {
    if (!open_) throw ServiceError(sckerr::kNotConnected, "LoopbackSocket", "Not connected");
    machine_.sent.push_back(data == kDummyDatagram ? std::string(data) : Crypt(data));
    // The sender itself also receives the datagram when its own port equals RemotePort.
    for (LoopbackSocket* socket : machine_.sockets_)
      if (socket->open_ && socket->port_ == RemotePort) socket->Arrive(std::string(data));
  }

  std::string LocalIP() const override { return open_ ? machine_.ip_ : std::string(); }
  uint16_t LocalPort() const override { return open_ ? port_ : 0; }
  bool IsOpen() const override { return open_; }
  std::string RemoteHostIP() const override { return machine_.ip_; }
  // Yields one datagram per call, oldest first, and an empty string when none is queued.
  std::string GetData() override {
    if (queue_.empty()) return {};
    std::string bytes = std::move(queue_.front());
    queue_.pop_front();
    return bytes;
  }
  // Queued datagrams are dropped; arrival callbacks still pending then do nothing, because open_
  // is false.
  void Close() override {
    open_ = false;
    queue_.clear();
  }

 private:
  void Arrive(std::string bytes) {
    queue_.push_back(std::move(bytes));
    // Arrivals are events of the loop, like a real socket's; none outlives its socket.
    QTimer::singleShot(0, &events_, [this] {
      // Reports the size of the datagram at the front of the queue, which can be an earlier one
      // than the datagram that posted this callback.
      if (open_ && !queue_.empty() && DataArrival) DataArrival(static_cast<int32_t>(queue_.front().size()));
    });
  }

  LoopbackMachine& machine_;
  bool open_ = false;
  uint16_t port_ = 0;
  std::deque<std::string> queue_;
  // Serves as the context of the posted callbacks, so a callback still pending when the socket is
  // destroyed is discarded instead of running on a dead object.
  QObject events_;
};

DatagramSocketFactory LoopbackMachine::Sockets() {
  return [this]() -> std::unique_ptr<DatagramSocket> { return std::make_unique<LoopbackSocket>(*this); };
}

}  // namespace vendrake::host_test
