// A plain blocking HTTP/1.1 client for tests of the metrics endpoint, on loopback or from outside a
// sandbox host. Every socket has send and receive timeouts, so no client step can hang a test.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vendrake::test_http {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool closedByServer = false;  // the server ended the connection after its answer
};

// A connected TCP socket to address:port with receive and send timeouts, or -1.
int ConnectTcp(const std::string& address, uint16_t port, std::chrono::milliseconds timeout);
bool SendAll(int fd, const std::string& bytes);
// Reads until the server closes, an error, or the timeout; the bytes read so far.
std::string ReadToEnd(int fd, bool* closed = nullptr);
std::optional<HttpReply> ParseReply(const std::string& bytes);
// Sends request on a new connection and reads the whole answer; none when nothing parsable came.
std::optional<HttpReply> Exchange(const std::string& address, uint16_t port, const std::string& request,
                                  std::chrono::milliseconds timeout);

}  // namespace vendrake::test_http
