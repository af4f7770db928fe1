// The UDP socket of the network manager: exactly the operations the manager uses. A received
// datagram is handed over whole, with its sender. The real one runs over a native socket and a
// QSocketNotifier; tests put a fake in its place that still hands every datagram through Crypt and
// the parser.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vendrake {

// The receive buffer the census socket asks for: a burst of answers from 2,000 peers fits.
inline constexpr int32_t kWantedReceiveBufferBytes = 8 * 1024 * 1024;

// Socket error numbers as the socket reports them.
namespace sckerr {
inline constexpr int32_t kAddressInUse = 10048;         // the port is taken
inline constexpr int32_t kAddressNotAvailable = 10049;  // the local address is not this machine's
inline constexpr int32_t kInvalidArgument = 10014;      // a malformed address
inline constexpr int32_t kNotConnected = 10057;         // not bound / closed
inline constexpr int32_t kSendFailed = 40006;           // the send itself failed
inline constexpr int32_t kWrongState = 40020;           // bound twice, or an operation the state forbids
}  // namespace sckerr

class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;

  // Where SendData goes.
  std::string remoteHost;
  uint16_t remotePort = 0;

  // Binds to localPort (0: the system picks) on localIp (empty: the system picks). Fails with a
  // ServiceError carrying a socket error number.
  virtual void Bind(uint16_t localPort, std::string_view localIp) = 0;
  // Sends data as one datagram to remoteHost:remotePort.
  virtual void SendData(std::string_view data) = 0;
  virtual std::string LocalIP() const = 0;
  virtual uint16_t LocalPort() const = 0;
  virtual bool IsOpen() const = 0;
  virtual void Close() = 0;
  // The receive buffer the system granted at Bind, in bytes (0 when closed or unknown), so that
  // the manager can trace how large a burst of answers it holds.
  virtual int32_t ReceiveBufferBytes() const { return 0; }

  // Called once for every datagram that arrives, with its bytes and the address it came from
  // (dotted decimal). Both are valid for the call only. The handler may close or destroy the
  // socket.
  std::function<void(std::string_view bytes, std::string_view sender)> onDatagram;

  // What the socket drops itself, before any handler: a datagram that came in on another
  // interface than the bound address's, and a read that failed.
  enum class Drop { kWrongInterface, kReceiveError };
  std::function<void(Drop)> onDropped;
};

using DatagramSocketFactory = std::function<std::unique_ptr<DatagramSocket>()>;

// The real socket over the host's network stack.
std::unique_ptr<DatagramSocket> CreateUdpSocket();

}  // namespace vendrake
