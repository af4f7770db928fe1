// HTTPS for the endpoint tests: a throwaway self-signed certificate made by Debian's openssl
// command, and a blocking TLS client (Qt's QSslSocket) that trusts only that certificate, run on
// a thread of its own while the test's thread serves the endpoint's loop.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "blocking_http.h"

namespace vendrake::metrics_test {

struct SelfSigned {
  std::string certificate;  // PEM files
  std::string key;
};

// A certificate for 127.0.0.1 and its key (EC P-256, mode 0600) made in dir under the name prefix;
// none when the openssl command fails.
std::optional<SelfSigned> MakeSelfSigned(const std::string& dir, const std::string& prefix);

// Whether the openssl command is there.
bool HaveOpenSsl();

// Sends request over TLS to 127.0.0.1:port, checking the server's certificate against the one in
// certificateFile, and reads until the server closes, the timeout, or until text has come (when
// given): the bytes, or none when the handshake failed (with why in problem).
std::optional<std::string> TlsExchange(uint16_t port, const std::string& certificateFile,
                                       const std::string& request, std::chrono::milliseconds timeout,
                                       std::string* problem = nullptr, const std::string& until = {});

}  // namespace vendrake::metrics_test
