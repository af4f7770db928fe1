// The real datagram socket: one native UDP socket, read from the event loop through a
// QSocketNotifier. Linux hands a socket bound to a unicast address no broadcasts, so a socket that
// listens on a fixed port binds the wildcard address and keeps only what arrived on the interface of
// its local address; a socket bound to a port the system picks (the sending one) binds the local
// address itself, so that its datagrams leave from it.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "netmgr/datagram_socket.h"
#include "support/service_error.h"

namespace vendrake {
namespace {

constexpr const char* kSource = "UdpWinSock";

// The receive buffer asked for. An answer of up to 255 bytes costs the kernel about 1.3 KiB of
// buffer (a granted 400,000 bytes held 312 of them on the sandbox LAN), so a burst of answers from
// 2,000 peers needs about 2.6 MB; the kernel reports twice what it is given, for its bookkeeping.
// Where the system caps it, the socket keeps what was granted (ReceiveBufferBytes tells how much).
constexpr int kWantedReceiveBuffer = kWantedReceiveBufferBytes;

// The largest UDP datagram over IPv4.
constexpr size_t kMaxDatagram = 65535;

// Datagrams handed out per notifier activation before the event loop gets its turn again (the
// notifier fires again at once while more wait), so that ticks and calls are not starved.
constexpr int kDatagramsPerActivation = 256;

// The broadcast address and port the census uses: where a probe looks for the leaving address.
constexpr const char* kProbeHost = "255.255.255.255";
constexpr uint16_t kProbePort = 1500;

[[noreturn]] void Raise(int32_t number, std::string description) {
  throw ServiceError(number, kSource, std::move(description));
}

std::string ErrnoText(int error) { return std::strerror(error); }

std::string AddressText(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

std::optional<in_addr> ParseAddress(std::string_view text) {
  in_addr address{};
  std::string copy(text);
  if (inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
  return address;
}

// The interface that carries a local address; 0 when no interface of this machine has it.
unsigned InterfaceOf(in_addr address) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  unsigned index = 0;
  for (ifaddrs* it = list; it != nullptr && index == 0; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if (reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr != address.s_addr) continue;
    std::string name = it->ifa_name;
    name = name.substr(0, name.find(':'));  // an address label ("eth0:1") names its interface
    index = if_nametoindex(name.c_str());
  }
  freeifaddrs(list);
  return index;
}

// The address from which a datagram to host:port leaves this machine, as its receivers see it:
// a UDP socket connected there (which sends nothing) is given that source address by the routing.
std::optional<std::string> LeavingAddress(const std::string& host, uint16_t port) {
  auto destination = ParseAddress(host);
  if (!destination) return std::nullopt;
  int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return std::nullopt;
  int on = 1;
  setsockopt(probe, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr = *destination;
  sockaddr_in from{};
  socklen_t length = sizeof from;
  std::optional<std::string> result;
  if (connect(probe, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      getsockname(probe, reinterpret_cast<sockaddr*>(&from), &length) == 0 && from.sin_addr.s_addr != 0) {
    result = AddressText(from.sin_addr);
  }
  close(probe);
  return result;
}

// What one read of a batch returns per datagram.
struct Received {
  std::string_view data;
  in_addr from;
};

// Reads the waiting datagrams with one system call for many: under a burst of answers the cost
// per datagram is the system call's. Each datagram has a buffer for the largest one, so that every
// datagram is read whole; the buffers are mapped lazily and cost memory only where written.
class DatagramBatch {
 public:
  static constexpr int kSize = 32;

  // Reads what waits, up to kSize datagrams, and keeps those that arrived on interface
  // interfaceFilter (every one when 0). Returns how many were kept; adds those left out to
  // wrongInterface, and sets failed when the read failed for another reason than an empty queue.
  int Read(int fd, unsigned interfaceFilter, int& wrongInterface, bool& failed) {
    if (!buffers_) buffers_.reset(new char[kSize * kMaxDatagram]);
    for (;;) {
      for (int i = 0; i < kSize; ++i) {
        iovecs_[i] = {buffers_.get() + static_cast<size_t>(i) * kMaxDatagram, kMaxDatagram};
        messages_[i] = {};
        messages_[i].msg_hdr.msg_name = &senders_[i];
        messages_[i].msg_hdr.msg_namelen = sizeof senders_[i];
        messages_[i].msg_hdr.msg_iov = &iovecs_[i];
        messages_[i].msg_hdr.msg_iovlen = 1;
        messages_[i].msg_hdr.msg_control = controls_[i].bytes;
        messages_[i].msg_hdr.msg_controllen = sizeof controls_[i].bytes;
      }
      int got = recvmmsg(fd, messages_, kSize, MSG_DONTWAIT, nullptr);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) failed = true;
      if (got <= 0) return 0;  // EAGAIN: nothing waits; any other error ends this read as well
      int kept = 0;
      for (int i = 0; i < got; ++i) {
        // Datagrams that came in on another interface than the local address's are dropped.
        if (interfaceFilter != 0 && ArrivedOn(messages_[i].msg_hdr) != interfaceFilter) {
          ++wrongInterface;
          continue;
        }
        kept_[kept++] = {std::string_view(static_cast<char*>(iovecs_[i].iov_base), messages_[i].msg_len),
                         senders_[i].sin_addr};
      }
      if (kept > 0 || got < kSize) return kept;
    }
  }

  const Received& At(int i) const { return kept_[i]; }

 private:
  static unsigned ArrivedOn(msghdr& message) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        return static_cast<unsigned>(info.ipi_ifindex);
      }
    }
    return 0;
  }

  struct Control {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(in_pktinfo))];
  };
  std::unique_ptr<char[]> buffers_;
  iovec iovecs_[kSize];
  mmsghdr messages_[kSize];
  sockaddr_in senders_[kSize];
  Control controls_[kSize];
  Received kept_[kSize];
};

class UdpSocket final : public DatagramSocket {
 public:
  UdpSocket() : alive_(std::make_shared<bool>(true)) {}
  ~UdpSocket() override {
    *alive_ = false;
    Close();
  }

  void Bind(uint16_t localPort, std::string_view localIp) override {
    if (fd_ >= 0) Raise(sckerr::kWrongState, "Socket is already bound");
    in_addr local{};
    unsigned interfaceIndex = 0;
    if (!localIp.empty()) {
      auto parsed = ParseAddress(localIp);
      if (!parsed) Raise(sckerr::kInvalidArgument, "Invalid address '" + std::string(localIp) + "'");
      local = *parsed;
      interfaceIndex = InterfaceOf(local);
      if (interfaceIndex == 0) Raise(sckerr::kAddressNotAvailable, "Address not available");
    }

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Raise(sckerr::kWrongState, "Cannot create a socket: " + ErrnoText(errno));
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    // A larger buffer only where permitted; otherwise what the system allows.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kWantedReceiveBuffer, sizeof kWantedReceiveBuffer) != 0) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kWantedReceiveBuffer, sizeof kWantedReceiveBuffer);
    }

    // A fixed port listens for broadcasts: the wildcard address, filtered by interface below.
    const bool listens = localPort != 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(localPort);
    address.sin_addr.s_addr = listens ? htonl(INADDR_ANY) : local.s_addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      int error = errno;
      close(fd);
      if (error == EADDRINUSE) Raise(sckerr::kAddressInUse, "Address in use");
      if (error == EADDRNOTAVAIL) Raise(sckerr::kAddressNotAvailable, "Address not available");
      Raise(sckerr::kInvalidArgument, "Cannot bind: " + ErrnoText(error));
    }

    fd_ = fd;
    interfaceFilter_ = listens ? interfaceIndex : 0;
    if (!localIp.empty()) {
      localIp_ = std::string(localIp);
    } else {
      localIp_ = LeavingAddressOrAny();
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
    localPort_ = ntohs(bound.sin_port);
    int granted = 0;
    length = sizeof granted;
    getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &granted, &length);
    receiveBuffer_ = granted;

    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { OnReadable(); });
  }

  void SendData(std::string_view data) override {
    if (fd_ < 0) Raise(sckerr::kNotConnected, "Socket is not bound");
    auto host = ParseAddress(remoteHost);
    if (!host) Raise(sckerr::kInvalidArgument, "Invalid remote host '" + remoteHost + "'");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(remotePort);
    to.sin_addr = *host;
    ssize_t sent;
    do {
      sent = sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) Raise(sckerr::kSendFailed, "Send failed: " + ErrnoText(errno));
  }

  // The bound address; while closed, the address broadcasts would leave from now.
  std::string LocalIP() const override { return fd_ >= 0 ? localIp_ : LeavingAddressOrAny(); }
  uint16_t LocalPort() const override { return fd_ >= 0 ? localPort_ : 0; }
  bool IsOpen() const override { return fd_ >= 0; }
  int32_t ReceiveBufferBytes() const override { return fd_ >= 0 ? receiveBuffer_ : 0; }

  void Close() override {
    if (notifier_ != nullptr) {
      notifier_->setEnabled(false);
      // A handler may close the socket from inside the notifier's own signal.
      if (inActivation_) {
        notifier_.release()->deleteLater();
      } else {
        notifier_.reset();
      }
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    head_ = count_ = 0;
    localPort_ = 0;
    receiveBuffer_ = 0;
  }

 private:
  std::string LeavingAddressOrAny() const {
    const std::string& host = remoteHost.empty() ? std::string(kProbeHost) : remoteHost;
    uint16_t port = remotePort == 0 ? kProbePort : remotePort;
    // Without a route there is no leaving address; the wildcard says so and the send will fail.
    return LeavingAddress(host, port).value_or("0.0.0.0");
  }

  // Reads the datagrams waiting now (up to a batch) into the batch; false when none waits.
  bool ReadBatch() {
    head_ = count_ = 0;
    if (fd_ < 0) return false;
    int wrongInterface = 0;
    bool failed = false;
    count_ = batch_.Read(fd_, interfaceFilter_, wrongInterface, failed);
    if (onDropped) {
      for (int i = 0; i < wrongInterface; ++i) onDropped(Drop::kWrongInterface);
      if (failed) onDropped(Drop::kReceiveError);
    }
    return count_ > 0;
  }

  // A burst comes from few senders: the last one's text is kept.
  const std::string& SenderText(in_addr from) {
    if (from.s_addr != lastSender_.s_addr || lastSenderText_.empty()) {
      lastSender_ = from;
      lastSenderText_ = AddressText(from);
    }
    return lastSenderText_;
  }

  // Every waiting datagram is handed to onDatagram with its sender. The handler may close, rebind
  // or destroy this socket. After a share of datagrams the event loop gets its turn (the notifier
  // fires again while more wait); a batch already read is always handed out whole, since the
  // notifier would not fire for it.
  void OnReadable() {
    std::shared_ptr<bool> alive = alive_;
    // A handler that runs the event loop itself must not be called again from inside.
    notifier_->setEnabled(false);
    inActivation_ = true;
    for (int handed = 0;; ++handed) {
      if (head_ == count_ && (handed >= kDatagramsPerActivation || !ReadBatch())) break;
      const Received& next = batch_.At(head_++);
      if (onDatagram) onDatagram(next.data, SenderText(next.from));
      if (!*alive) return;
    }
    inActivation_ = false;
    if (notifier_ != nullptr) notifier_->setEnabled(true);
  }

  int fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::shared_ptr<bool> alive_;
  std::string localIp_;
  uint16_t localPort_ = 0;
  unsigned interfaceFilter_ = 0;  // 0: every interface counts
  int32_t receiveBuffer_ = 0;
  DatagramBatch batch_;
  int head_ = 0;   // the next datagram of the batch to hand out
  int count_ = 0;  // datagrams in the batch
  in_addr lastSender_{};
  std::string lastSenderText_;
  bool inActivation_ = false;
};

}  // namespace

std::unique_ptr<DatagramSocket> CreateUdpSocket() { return std::make_unique<UdpSocket>(); }

}  // namespace vendrake
