// Socket controls of one machine alone on its network: what it broadcasts comes back to its own
// receiving socket through the event loop, as the scrambled bytes it sent. No real socket is made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "netmgr/datagram_socket.h"

namespace vendrake::host_test {

class LoopbackMachine {
 public:
  explicit LoopbackMachine(std::string ip) : ip_(std::move(ip)) {}

  DatagramSocketFactory Sockets();

  // Binding port 1500 fails as when another program holds it (socket error 10048).
  bool censusPortTaken = false;
  // Descrambled texts of every datagram sent, in order ("DUMMY" as it is).
  std::vector<std::string> sent;

  const std::string& Ip() const { return ip_; }

 private:
  friend class LoopbackSocket;
  std::string ip_;
  std::vector<class LoopbackSocket*> sockets_;
  uint16_t nextPort_ = 50000;
};

}  // namespace vendrake::host_test
