// The real socket control on the loopback interface only: binding, closing, errors and how
// datagrams are handed to onDatagram with their senders. Nothing here leaves the machine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <memory>
#include <string>
#include <vector>

#include "netmgr/datagram_socket.h"
#include "pump.h"
#include "support/service_error.h"

namespace vendrake {
namespace {

using lan::PumpUntil;

// Socket tests on the loopback interface, built on three helpers. FreePort picks a port, BindError
// turns a thrown ServiceError into its number, and LoopbackPair connects a receiver to a sender.
// Datagrams reach onDatagram only while the event loop runs. So each test sends first, then calls
// PumpUntil to wait for what it expects, then PumpPending to flush the rest before its final
// checks. main builds a QCoreApplication, which the pumping helpers run under.
constexpr const char* kLoopback = "127.0.0.1";

// A port free on the loopback interface right now.
uint16_t FreePort() {
  // Binding to port 0 makes the kernel pick an unused port, and getsockname reads which one it
  // chose. Closing the socket frees the port for the caller, but nothing reserves it.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Returns 0 when Bind succeeds, otherwise the error number. The description is written only on
// failure, and only when a pointer is given.
int32_t BindError(DatagramSocket& socket, uint16_t port, const std::string& address,
                  std::string* description = nullptr) {
  try {
    socket.Bind(port, address);
  } catch (const ServiceError& e) {
    if (description != nullptr) *description = e.description;
    return e.number;
  }
  return 0;
}

// A listening socket on a loopback port and a sender aimed at it.
struct LoopbackPair {
  // The member initialisers have already set port, receiver and sender before this body runs. The
  // handler captures this, so the pair must stay where it was built. The sender binds port 0 and
  // so gets an ephemeral port. Senders are recorded as addresses only, which is why tests compare
  // them with kLoopback alone.
  LoopbackPair() {
    receiver->Bind(port, kLoopback);
    sender->remoteHost = kLoopback;
    sender->remotePort = port;
    sender->Bind(0, kLoopback);
    receiver->onDatagram = [this](std::string_view bytes, std::string_view sender) {
      data.emplace_back(bytes);
      senders.emplace_back(sender);
    };
  }
  uint16_t port = FreePort();
  std::unique_ptr<DatagramSocket> receiver = CreateUdpSocket();
  std::unique_ptr<DatagramSocket> sender = CreateUdpSocket();
  std::vector<std::string> data;
  std::vector<std::string> senders;
};

TEST(UdpSocket, BoundSocketReportsItsAddressAndPortUntilClosed) {
  auto socket = CreateUdpSocket();
  EXPECT_FALSE(socket->IsOpen());
  socket->Bind(0, kLoopback);
  EXPECT_TRUE(socket->IsOpen());
  EXPECT_EQ(socket->LocalIP(), kLoopback);
  EXPECT_NE(socket->LocalPort(), 0);
  EXPECT_GT(socket->ReceiveBufferBytes(), 0);
  socket->Close();
  EXPECT_FALSE(socket->IsOpen());
  EXPECT_EQ(socket->LocalPort(), 0);
  EXPECT_EQ(socket->ReceiveBufferBytes(), 0);
  socket->Close();             // closing twice is harmless
  socket->Bind(0, kLoopback);  // and a closed socket binds afresh
  EXPECT_TRUE(socket->IsOpen());
}

TEST(UdpSocket, ListeningSocketGetsTheLargeReceiveBufferWherePermitted) {
  auto socket = CreateUdpSocket();
  socket->Bind(FreePort(), kLoopback);
  // Root may exceed the system's cap; the kernel reports twice what it was given.
  if (geteuid() == 0) {
    // 2 * 8 MiB = 16,777,216 bytes reported, so the socket asked for 8 MiB.
    EXPECT_EQ(socket->ReceiveBufferBytes(), 2 * 8 * 1024 * 1024);
  }
  // Without root the system's cap decides the size, so only a floor of 8192 bytes (twice 4096) is
  // checked.
  EXPECT_GE(socket->ReceiveBufferBytes(), 2 * 4096);
}

TEST(UdpSocket, WithoutLocalAddressLocalIPIsWhereDatagramsToTheRemoteHostLeaveFrom) {
  auto socket = CreateUdpSocket();
  socket->remoteHost = kLoopback;
  socket->remotePort = 9;
  socket->Bind(0, "");
  EXPECT_EQ(socket->LocalIP(), kLoopback);
}

TEST(UdpSocket, BindFailuresCarryTheSocketErrorNumbers) {
  struct Case {
    const char* address;
    int32_t number;
  };
  for (const Case& c :
       {Case{"not-an-address", sckerr::kInvalidArgument}, Case{"127.0.0.256", sckerr::kInvalidArgument},
        Case{"192.0.2.77", sckerr::kAddressNotAvailable}}) {
    // Each case runs with port 0 and with a concrete port, so the error must not depend on the
    // port.
    for (uint16_t port : {uint16_t{0}, FreePort()}) {
      auto socket = CreateUdpSocket();
      EXPECT_EQ(BindError(*socket, port, c.address), c.number) << c.address << " port " << port;
      EXPECT_FALSE(socket->IsOpen());
    }
  }
}

TEST(UdpSocket, BindingAnOpenSocketAgainFailsAndKeepsItOpen) {
  auto socket = CreateUdpSocket();
  socket->Bind(0, kLoopback);
  uint16_t port = socket->LocalPort();
  // A second Bind is refused with kWrongState and leaves the first binding and port in place.
  EXPECT_EQ(BindError(*socket, 0, kLoopback), sckerr::kWrongState);
  EXPECT_TRUE(socket->IsOpen());
  EXPECT_EQ(socket->LocalPort(), port);
}

TEST(UdpSocket, SecondListenerOnATakenPortFailsWithAddressInUse) {
  uint16_t port = FreePort();
  auto first = CreateUdpSocket();
  first->Bind(port, kLoopback);
  // An empty address binds every interface, so it collides with the loopback listener too.
  for (const char* address : {kLoopback, ""}) {
    auto second = CreateUdpSocket();
    std::string description;
    EXPECT_EQ(BindError(*second, port, address, &description), sckerr::kAddressInUse) << address;
    EXPECT_EQ(description, "Address in use");
    EXPECT_FALSE(second->IsOpen());
  }
}

TEST(UdpSocket, SendingWithoutABoundSocketOrAValidRemoteHostFails) {
  auto socket = CreateUdpSocket();
  socket->remoteHost = kLoopback;
  socket->remotePort = FreePort();
  try {
    // A closed socket fails with kNotConnected before the remote host is looked at. After binding,
    // the malformed host gives kInvalidArgument instead.
    socket->SendData("APP_REQ#");
    ADD_FAILURE() << "sent on a closed socket";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.number, sckerr::kNotConnected);
  }
  socket->Bind(0, kLoopback);
  socket->remoteHost = "nowhere";
  try {
    socket->SendData("APP_REQ#");
    ADD_FAILURE() << "sent to a malformed host";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.number, sckerr::kInvalidArgument);
  }
}

TEST(UdpSocket, EveryDatagramIsHandedOverOnceWholeWithItsSender) {
  LoopbackPair pair;
  // 65507 bytes is the largest UDP payload over IPv4: 65535 − 20 (IP header) − 8 (UDP header). The
  // empty datagram must also arrive as its own entry.
  const std::vector<std::string> sent = {"APP_REQ#", std::string("\0x\0", 3), std::string(255, '\xff'),
                                         std::string(65507, 'y'), ""};
  for (const std::string& datagram : sent) pair.sender->SendData(datagram);
  ASSERT_TRUE(PumpUntil([&] { return pair.data.size() >= sent.size(); }));
  EXPECT_EQ(pair.data, sent);
  EXPECT_EQ(pair.senders, std::vector<std::string>(sent.size(), kLoopback));
  // Pumping again after all have arrived shows any duplicate as a size above five.
  lan::PumpPending();
  EXPECT_EQ(pair.data.size(), sent.size()) << "a datagram was handed over twice";
}

TEST(UdpSocket, ADatagramArrivingWithoutAHandlerIsDroppedAndTheNextOneHandedOver) {
  LoopbackPair pair;
  auto handler = std::move(pair.receiver->onDatagram);
  // "first" is pumped while no handler is set, so it is dropped, not queued for the handler
  // restored below.
  pair.receiver->onDatagram = nullptr;
  pair.sender->SendData("first");
  lan::PumpPending();
  pair.receiver->onDatagram = std::move(handler);
  pair.sender->SendData("second");
  ASSERT_TRUE(PumpUntil([&] { return pair.data.size() == 1; }));
  lan::PumpPending();
  EXPECT_EQ(pair.data, std::vector<std::string>{"second"});
}

TEST(UdpSocket, HandlerMayCloseOrDestroyTheSocketInTheMiddleOfABurst) {
  for (bool destroy : {false, true}) {
    LoopbackPair pair;
    int calls = 0;
    pair.receiver->onDatagram = [&](std::string_view, std::string_view) {
      ++calls;
      if (destroy) {
        pair.receiver.reset();
      } else {
        pair.receiver->Close();
      }
    };
    // All five are queued before pumping. calls must stay at 1, so none of the remaining four may
    // be delivered once the handler has closed or destroyed the socket.
    for (int i = 0; i < 5; ++i) pair.sender->SendData("APP_RES#Calc|5|1");
    ASSERT_TRUE(PumpUntil([&] { return calls > 0; }));
    lan::PumpPending();
    EXPECT_EQ(calls, 1) << (destroy ? "destroyed" : "closed");
  }
}

}  // namespace
}  // namespace vendrake

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest runs first so it strips its own flags from argv before Qt sees them.
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
