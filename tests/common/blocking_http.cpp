/*
 * Implements the blocking test client. ConnectTcp opens an IPv4 TCP socket with both timeouts set,
 * SendAll writes the request, and ReadToEnd collects bytes until close, error or timeout.
 * ParseReply splits what arrived into status, lower-cased headers and body. Exchange chains these
 * steps on one fresh connection, closes it, and records whether the server had ended the
 * connection.
 */
#include "blocking_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace vendrake::test_http {

int ConnectTcp(const std::string& address, uint16_t port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{};
  // The timeout is split into seconds and microseconds: 1500 ms gives tv_sec 1 and tv_usec 500000.
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Only dotted IPv4 text is accepted; a host name fails inet_pton, and the socket is closed
  // before -1 is returned.
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of SIGPIPE
    // ending the test process.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string ReadToEnd(int fd, bool* closed) {
  std::string bytes;
  char buf[65536];
  if (closed != nullptr) *closed = false;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A zero from recv means the server shut down in order; a timeout or error leaves *closed
    // false but still returns the bytes gathered.
    if (n == 0 && closed != nullptr) *closed = true;
    if (n <= 0) return bytes;
    bytes.append(buf, static_cast<size_t>(n));
  }
}

std::optional<HttpReply> ParseReply(const std::string& bytes) {
  size_t headEnd = bytes.find("\r\n\r\n");
  // The reply needs the blank line that ends the head and this exact status-line prefix; the three
  // characters after it are the status, so "HTTP/1.1 404 Not Found" gives 404.
  if (headEnd == std::string::npos || bytes.compare(0, 9, "HTTP/1.1 ") != 0) return std::nullopt;
  HttpReply reply;
  reply.status = std::stoi(bytes.substr(9, 3));
  size_t pos = bytes.find("\r\n") + 2;
  while (pos < headEnd) {
    size_t end = bytes.find("\r\n", pos);
    std::string line = bytes.substr(pos, end - pos);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A header line without a colon becomes a name with an empty value; a repeated name keeps its
    // last value.
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers[name] = value;
    pos = end + 2;
  }
  // The body is every byte after the blank line, as read until the connection ended.
  reply.body = bytes.substr(headEnd + 4);
  return reply;
}

std::optional<HttpReply> Exchange(const std::string& address, uint16_t port, const std::string& request,
                                  std::chrono::milliseconds timeout) {
  int fd = ConnectTcp(address, port, timeout);
  if (fd < 0) return std::nullopt;
  SendAll(fd, request);
  bool closed = false;
  std::string bytes = ReadToEnd(fd, &closed);
  ::close(fd);
  std::optional<HttpReply> reply = ParseReply(bytes);
  if (reply) reply->closedByServer = closed;
  return reply;
}

}  // namespace vendrake::test_http
