// A UDP socket in one host of a daemon test's sandbox LAN, from which the test speaks census
// datagrams as that host: a peer, a forger or a flooder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "census/protocol.h"
#include "daemon_env.h"
#include "sandbox_host.h"

namespace vendrake::host_test {

class CensusPeer {
 public:
  CensusPeer(const SandboxLan& lan, int host) {
    lan::EnterHost inside(lan.Name(), host);
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || !lan::SocketInSandboxHost(fd_)) std::abort();  // never speak on this machine's own network
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  }
  ~CensusPeer() { close(fd_); }
  CensusPeer(const CensusPeer&) = delete;
  CensusPeer& operator=(const CensusPeer&) = delete;

  // A census text, scrambled as a peer scrambles it, to the broadcast address or to one host.
  void Send(const std::string& text, const std::string& to = "255.255.255.255") { SendBytes(Crypt(text), to); }
  void SendBytes(const std::string& bytes, const std::string& to) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kCensusPort);
    inet_pton(AF_INET, to.c_str(), &address.sin_addr);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }

 private:
  int fd_ = -1;
};

}  // namespace vendrake::host_test
