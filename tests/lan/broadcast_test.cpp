// The sandbox LAN carries limited broadcasts like a real one: a datagram to 255.255.255.255:1500
// from host 1 reaches every host of the LAN, host 1 included, with host 1's address as sender.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sandbox_host.h"

namespace vendrake::lan {
namespace {

constexpr uint16_t kCensusPort = 1500;

// Closes its descriptor when destroyed; -1 means it holds none.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

void BindPort(int fd, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
}

// Waits up to five seconds for one datagram; empty payload and sender when none came.
void ReceiveOne(int fd, std::string& payload, std::string& sender) {
  pollfd waiting{fd, POLLIN, 0};
  payload.clear();
  sender.clear();
  // After five seconds without a datagram both outputs stay empty, so the expectations below show
  // what never arrived.
  if (poll(&waiting, 1, 5000) != 1) return;
  char buffer[2048];
  sockaddr_in from{};
  socklen_t length = sizeof from;
  ssize_t size = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
  if (size < 0) return;
  payload.assign(buffer, static_cast<size_t>(size));
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  sender = text;
}

TEST(SandboxLan, BroadcastFromHostOneReachesEveryHostItselfIncluded) {
  const std::string lan = std::getenv("VENDRAKE_LAN");
  std::vector<Socket> receivers(3);
  // Receivers are bound before the broadcast goes out; each binds port 1500 on its own host, so
  // the three binds do not clash.
  for (int host = 1; host <= 3; ++host) {
    EnterHost inside(lan, host);
    receivers[host - 1].fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(receivers[host - 1].fd, 0);
    BindPort(receivers[host - 1].fd, kCensusPort);
  }

  Socket sender;
  {
    // Made inside host 1, so the broadcast leaves from host 1's address.
    EnterHost inside(lan, 1);
    sender.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  ASSERT_TRUE(SocketInSandboxHost(sender.fd)) << "refusing to broadcast outside the sandbox LAN";
  int on = 1;
  // Without SO_BROADCAST the kernel refuses a send to 255.255.255.255.
  ASSERT_EQ(setsockopt(sender.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kCensusPort);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  const std::string hello = "APP_REQ#";
  ASSERT_EQ(sendto(sender.fd, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(hello.size()));

  // The sender every receiver must report, host 1's own receiver included.
  const std::string hostOne = HostAddress(lan, 1);
  ASSERT_FALSE(hostOne.empty());
  for (int host = 1; host <= 3; ++host) {
    std::string payload, sender;
    ReceiveOne(receivers[host - 1].fd, payload, sender);
    EXPECT_EQ(payload, hello) << "host " << host;
    EXPECT_EQ(sender, hostOne) << "host " << host;
  }
}

}  // namespace
}  // namespace vendrake::lan
