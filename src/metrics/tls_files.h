// The certificate and key with which the HTTP endpoint speaks HTTPS, read from the files that
// WEB_TLS_CERTIFICATE and WEB_TLS_KEY name. They are read once, when the daemon starts; what is
// wrong with them is said in one line, and the endpoint then does not listen at all rather than
// serve in plain HTTP what was meant to go encrypted.
#pragma once

#include <QSslConfiguration>
#include <optional>
#include <string>
#include <string_view>

namespace vendrake::metrics {

inline constexpr std::string_view kWebTlsCertificateValue = "WEB_TLS_CERTIFICATE";
inline constexpr std::string_view kWebTlsKeyValue = "WEB_TLS_KEY";

// The server side of TLS from a PEM certificate file (the server's certificate first, then any
// intermediate ones) and a PEM private key file that is not encrypted (RSA, EC, Ed25519: what
// OpenSSL reads). The key must match the certificate, and must not be readable or writable by
// others than its owner and group: none, with problem set, otherwise.
std::optional<QSslConfiguration> LoadTlsConfiguration(const std::string& certificateFile,
                                                      const std::string& keyFile, std::string& problem);

}  // namespace vendrake::metrics
