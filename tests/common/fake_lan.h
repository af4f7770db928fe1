// An in-memory LAN for the tests of the network manager, the status window and the service: the
// datagram sockets of several fake hosts joined by one broadcast medium. Datagrams travel as the
// bytes the manager sent (scrambled) and arrive through the event loop like real ones, so every
// message still passes Crypt and the parser. Error switches make sends, closes and links fail.
#pragma once

#include <QObject>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "netmgr/datagram_socket.h"

namespace vendrake::test_lan {

class FakeDatagramSocket;

class FakeLan {
 public:
  struct Datagram {
    std::string from;  // the sending host's address
    std::string bytes;
  };

  FakeLan() = default;
  FakeLan(const FakeLan&) = delete;
  FakeLan& operator=(const FakeLan&) = delete;
  ~FakeLan();

  // The socket controls of the host with address ip.
  DatagramSocketFactory HostSockets(std::string ip);

  // A datagram from a peer that runs no manager here: delivered to every open socket on port.
  void Inject(const std::string& from, const std::string& bytes, uint16_t port = 1500);
  // The same for a census text, scrambled on the way as a peer would.
  void InjectText(const std::string& from, const std::string& text);
  // A census text handed to every open socket on port 1500 at once, without the event loop: the
  // handling is done when the call returns.
  void DeliverNow(const std::string& from, const std::string& text);

  // Every datagram that left a socket, in order, and the descrambled texts one host sent
  // ("DUMMY" as it is, since it goes out unscrambled).
  const std::vector<Datagram>& Sent() const { return sent_; }
  std::vector<std::string> TextsFrom(const std::string& ip) const;
  void ClearSent() { sent_.clear(); }

  // Error switches: sends of a host fail with the send error; closing fails.
  std::set<std::string> failSendsFrom;
  // What a host sends does not come back to its own receiving socket, as when that socket's
  // receive buffer is full; its peers still get it.
  std::set<std::string> loseEchoOf;
  // Links that lose everything: what the first host sends never reaches the second.
  std::set<std::pair<std::string, std::string>> cutLinks;
  bool failClose = false;
  // The receive buffer a socket reports once bound (0: it tells nothing).
  int32_t receiveBufferBytes = 0;

  // Arrival events posted and not yet delivered.
  int Pending() const { return pending_; }
  // Runs the event loop until every datagram in flight has been handled (answers included).
  void Drain();

  // Open sockets of a host bound to port.
  int OpenSocketsOn(const std::string& ip, uint16_t port) const;

 private:
  friend class FakeDatagramSocket;
  void Deliver(const std::string& from, const std::string& bytes, const std::string& toHost, uint16_t port);

  std::vector<FakeDatagramSocket*> sockets_;
  std::vector<Datagram> sent_;
  uint16_t nextPort_ = 49152;
  int pending_ = 0;
};

class FakeDatagramSocket : public DatagramSocket {
 public:
  FakeDatagramSocket(FakeLan& lan, std::string host);
  ~FakeDatagramSocket() override;

  void Bind(uint16_t localPort, std::string_view localIp) override;
  void SendData(std::string_view data) override;
  std::string LocalIP() const override { return open_ ? host_ : std::string(); }
  uint16_t LocalPort() const override { return open_ ? localPort_ : 0; }
  bool IsOpen() const override { return open_; }
  int32_t ReceiveBufferBytes() const override { return open_ ? lan_.receiveBufferBytes : 0; }
  void Close() override;

 private:
  friend class FakeLan;
  void Arrive(const std::string& from, const std::string& bytes);

  FakeLan& lan_;
  std::string host_;
  bool open_ = false;
  uint16_t localPort_ = 0;
  std::deque<std::pair<std::string, std::string>> queue_;  // (from, bytes)
  QObject events_;                                         // arrival events die with the socket
};

}  // namespace vendrake::test_lan
