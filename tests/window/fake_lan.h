// A socket layer without a network for the network manager under test: datagrams are handed to
// the manager's receiving socket as the real one would (scrambled, with a sender address), and
// what the manager sends is kept for inspection.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "netmgr/network_manager.h"
#include "netmgr/datagram_socket.h"

namespace vendrake::testing {

class FakeDatagramSocket : public DatagramSocket {
 public:
  FakeDatagramSocket(std::string machineAddress, std::vector<FakeDatagramSocket*>* registry)
      : machineAddress_(std::move(machineAddress)), registry_(registry) {
    registry_->push_back(this);
  }
  ~FakeDatagramSocket() override { std::erase(*registry_, this); }

  void Bind(uint16_t localPort, std::string_view localIp) override {
    port_ = localPort == 0 ? 49152 : localPort;
    if (!localIp.empty()) machineAddress_ = std::string(localIp);
    open_ = true;
  }
  void SendData(std::string_view data) override { sent.emplace_back(data); }
  std::string LocalIP() const override { return machineAddress_; }
  uint16_t LocalPort() const override { return port_; }
  bool IsOpen() const override { return open_; }
  std::string RemoteHostIP() const override { return lastSender_; }
  std::string GetData() override {
    if (inbox.empty()) return {};
    auto [sender, data] = std::move(inbox.front());
    inbox.pop_front();
    lastSender_ = std::move(sender);
    return data;
  }
  void Close() override { open_ = false; }

  std::deque<std::pair<std::string, std::string>> inbox;  // (sender, scrambled datagram)
  std::vector<std::string> sent;

 private:
  std::string machineAddress_;
  std::vector<FakeDatagramSocket*>* registry_;
  std::string lastSender_;
  uint16_t port_ = 0;
  bool open_ = false;
};

// Every socket the manager makes, the newest last; the receiving one is bound to port 1500.
class FakeLan {
 public:
  explicit FakeLan(std::string machineAddress = "10.0.0.5") : machineAddress_(std::move(machineAddress)) {}

  DatagramSocketFactory Factory() {
    return [this] {
      return std::unique_ptr<DatagramSocket>(std::make_unique<FakeDatagramSocket>(machineAddress_, &sockets_));
    };
  }

  FakeDatagramSocket* Receiver() const {
    for (auto it = sockets_.rbegin(); it != sockets_.rend(); ++it)
      if ((*it)->IsOpen() && (*it)->LocalPort() == 1500) return *it;
    return nullptr;
  }

  // A datagram with this text arrives from sender, as the socket's data-arrival event.
  void Deliver(NetworkManager& manager, const std::string& sender, std::string_view text) {
    FakeDatagramSocket* receiver = Receiver();
    std::string datagram = NetworkManager::Crypt(text);
    const auto size = static_cast<int32_t>(datagram.size());
    receiver->inbox.emplace_back(sender, std::move(datagram));
    if (receiver->DataArrival)
      receiver->DataArrival(size);
    else
      manager.OnReadable(size);
  }

 private:
  std::string machineAddress_;
  std::vector<FakeDatagramSocket*> sockets_;  // the live ones, owned by the manager
};

}  // namespace vendrake::testing
