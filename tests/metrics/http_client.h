// A plain blocking HTTP client for the endpoint tests, run on a thread of its own while the test's
// thread serves the event loop the endpoint lives on. Every socket has send and receive timeouts,
// so no client step can hang a test.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace vendrake::metrics_test {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool closedByServer = false;  // the server ended the connection after its answer
};

// A connected TCP socket to 127.0.0.1:port, or -1.
int ConnectLoopback(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5));
bool SendAll(int fd, const std::string& bytes);
// Reads until the server closes, an error, or the timeout; the bytes read so far.
std::string ReadToEnd(int fd, bool* closed = nullptr);
std::optional<HttpReply> ParseReply(const std::string& bytes);

// Sends request on a new connection and reads the whole answer.
std::optional<HttpReply> Exchange(uint16_t port, const std::string& request);

// Runs work on another thread while serving this thread's event loop; fails the test when work
// takes longer than limit.
void WhileServing(const std::function<void()>& work,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));
// Serves the event loop for a while.
void Serve(std::chrono::milliseconds duration);

}  // namespace vendrake::metrics_test
