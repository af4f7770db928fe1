// The blocking HTTP client on loopback for the endpoint tests, run on a thread of its own while the
// test's thread serves the event loop the endpoint lives on.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "blocking_http.h"

namespace vendrake::metrics_test {

using test_http::HttpReply;
using test_http::ParseReply;
using test_http::ReadToEnd;
using test_http::SendAll;

// A connected TCP socket to 127.0.0.1:port, or -1.
int ConnectLoopback(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Sends request on a new connection and reads the whole answer.
std::optional<HttpReply> Exchange(uint16_t port, const std::string& request);

// Runs work on another thread while serving this thread's event loop; fails the test when work
// takes longer than limit.
void WhileServing(const std::function<void()>& work,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));
// Serves the event loop for a while.
void Serve(std::chrono::milliseconds duration);

}  // namespace vendrake::metrics_test
