// The real socket control between the hosts of sandbox LANs: port 1500 is not shared, a machine
// hears its own broadcasts from the address LocalIP reports, bursts of answers are held, and a
// configured local address confines a host with two interfaces to the LAN of that address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "netmgr/datagram_socket.h"
#include "pump.h"
#include "sandbox_host.h"
#include "support/service_error.h"

namespace vendrake::lan {
namespace {

constexpr uint16_t kCensusPort = 1500;
constexpr uint16_t kMarkerPort = 1501;

// What a listening socket has been handed, datagram by datagram.
struct Heard {
  std::vector<std::string> data;
  std::vector<std::string> senders;
};

// A socket made in host I of LAN: listening on the census port, or sending broadcasts to it.
std::unique_ptr<DatagramSocket> Listener(const std::string& lan, int host, const std::string& localIp,
                                         Heard& heard) {
  EnterHost inside(lan, host);
  auto socket = CreateUdpSocket();
  socket->Bind(kCensusPort, localIp);
  socket->onDatagram = [&heard](std::string_view bytes, std::string_view sender) {
    heard.data.emplace_back(bytes);
    heard.senders.emplace_back(sender);
  };
  return socket;
}

std::unique_ptr<DatagramSocket> Broadcaster(const std::string& lan, int host, const std::string& localIp) {
  EnterHost inside(lan, host);
  if (!InSandboxHost()) throw std::runtime_error("not inside a sandbox host");
  auto socket = CreateUdpSocket();
  socket->remoteHost = "255.255.255.255";
  socket->remotePort = kCensusPort;
  socket->Bind(0, localIp);
  return socket;
}

// A bare socket on the marker port of a host, and a broadcast to it: a datagram that follows
// others from the same sender over the same link, to know those have been delivered.
struct Marker {
  Marker(const std::string& lan, int host) {
    EnterHost inside(lan, host);
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kMarkerPort);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~Marker() { close(fd); }
  bool Arrived() {
    pollfd waiting{fd, POLLIN, 0};
    return poll(&waiting, 1, 5000) == 1;
  }
  int fd = -1;
};

void SendMarker(DatagramSocket& from) {
  from.remotePort = kMarkerPort;
  from.SendData("marker");
  from.remotePort = kCensusPort;
}

TEST(SingleLan, SecondListenerOnTheCensusPortFailsWithAddressInUse) {
  Heard heard;
  auto first = Listener(Lan(), 1, "", heard);
  for (const std::string& address : {std::string(), HostAddress(Lan(), 1)}) {
    EnterHost inside(Lan(), 1);
    auto second = CreateUdpSocket();
    try {
      second->Bind(kCensusPort, address);
      ADD_FAILURE() << "port 1500 bound twice on '" << address << "'";
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.number, sckerr::kAddressInUse);
      EXPECT_EQ(e.description, "Address in use");
    }
  }
}

TEST(SingleLan, OwnBroadcastComesBackFromTheAddressLocalIPReports) {
  Heard own, peer;
  auto sender = Broadcaster(Lan(), 1, "");
  EXPECT_EQ(sender->LocalIP(), HostAddress(Lan(), 1));
  auto listener = Listener(Lan(), 1, "", own);
  auto other = Listener(Lan(), 2, "", peer);
  EXPECT_EQ(listener->LocalIP(), sender->LocalIP());

  sender->SendData("APP_REQ_SUMMARY#");
  ASSERT_TRUE(PumpUntil([&] { return own.data.size() == 1 && peer.data.size() == 1; }));
  EXPECT_EQ(own.data[0], "APP_REQ_SUMMARY#");
  EXPECT_EQ(own.senders[0], sender->LocalIP());
  EXPECT_EQ(peer.senders[0], sender->LocalIP());
}

TEST(SingleLan, BurstOfAnswersFromTwoThousandPeersIsHeld) {
  Heard heard;
  auto listener = Listener(Lan(), 2, HostAddress(Lan(), 2), heard);
  auto one = Broadcaster(Lan(), 1, "");
  auto three = Broadcaster(Lan(), 3, "");
  // The longest answer that can be scrambled, 1,000 from each side, before the loop reads any.
  const std::string answer = "APP_RES#" + std::string(247, 'x');
  for (int i = 0; i < 1000; ++i) {
    one->SendData(answer);
    three->SendData(answer);
  }
  EXPECT_TRUE(PumpUntil([&] { return heard.data.size() == 2000; }))
      << heard.data.size() << " of 2000 held; receive buffer " << listener->ReceiveBufferBytes() << " bytes";
}

// Host 1 of the first LAN is attached to the second one (VENDRAKE_LAN2) as eth1.
TEST(TwoLans, ConfiguredAddressHearsOnlyTheLanOfThatAddress) {
  const std::string first = Lan(), second = Lan("VENDRAKE_LAN2");
  const std::string configured = HostAddress(first, 1, "eth1");
  ASSERT_FALSE(configured.empty());
  Heard heard;
  auto listener = Listener(first, 1, configured, heard);
  EXPECT_EQ(listener->LocalIP(), configured);

  // From the other interface's LAN: dropped. The marker behind it on the same link shows that it
  // has been delivered to host 1 before the second LAN speaks.
  Marker marker(first, 1);
  auto neighbour = Broadcaster(first, 2, "");
  neighbour->SendData("APP_INF#Calc|5|1");
  SendMarker(*neighbour);
  ASSERT_TRUE(marker.Arrived());

  auto peer = Broadcaster(second, 2, "");
  peer->SendData("APP_INF#Calc|5|2");
  ASSERT_TRUE(PumpUntil([&] { return !heard.data.empty(); }));
  PumpPending();
  EXPECT_EQ(heard.data, std::vector<std::string>{"APP_INF#Calc|5|2"});
  EXPECT_EQ(heard.senders, std::vector<std::string>{HostAddress(second, 2)});
}

TEST(TwoLans, ConfiguredAddressBroadcastsOnTheLanOfThatAddressOnly) {
  const std::string first = Lan(), second = Lan("VENDRAKE_LAN2");
  const std::string configured = HostAddress(first, 1, "eth1");
  Heard own, peer, neighbour;
  auto listener = Listener(first, 1, configured, own);
  auto onSecond = Listener(second, 2, "", peer);
  auto onFirst = Listener(first, 2, "", neighbour);
  auto sender = Broadcaster(first, 1, configured);
  EXPECT_EQ(sender->LocalIP(), configured);

  sender->SendData("APP_REQ#");
  ASSERT_TRUE(PumpUntil([&] { return own.data.size() == 1 && peer.data.size() == 1; }));
  EXPECT_EQ(own.senders[0], configured);
  EXPECT_EQ(peer.senders[0], configured);

  // Host 1's default route is on the first LAN: a marker from there follows the same way a stray
  // census broadcast would have taken.
  Marker marker(first, 2);
  auto plain = Broadcaster(first, 1, "");
  SendMarker(*plain);
  ASSERT_TRUE(marker.Arrived());
  PumpPending();
  EXPECT_TRUE(neighbour.data.empty());
}

}  // namespace
}  // namespace vendrake::lan
