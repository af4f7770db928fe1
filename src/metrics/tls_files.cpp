#include "metrics/tls_files.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

namespace vendrake::metrics {

namespace {

// A certificate chain or a key is a few KiB; a file far larger is not one.
constexpr std::streamsize kMaxFileBytes = 1024 * 1024;

// The file's text, or none with problem set. The key file is also held to its mode: a key that
// every user of the machine can read is as good as published.
std::optional<std::string> ReadPem(const std::string& path, std::string_view what, bool secret,
                                   std::string& problem) {
  const std::string named = std::string(what) + " \"" + path + "\": ";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    problem = named + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    problem = named + "not a regular file";
    return std::nullopt;
  }
  if (secret && (st.st_mode & (S_IROTH | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    problem = named + "readable or writable by every user (mode " + mode +
              "); make it readable only by its owner and group (chmod o-rwx)";
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    problem = named + std::strerror(errno);
    return std::nullopt;
  }
  std::string text(static_cast<size_t>(kMaxFileBytes) + 1, '\0');
  in.read(text.data(), kMaxFileBytes + 1);
  if (in.gcount() > kMaxFileBytes) {
    problem = named + "larger than 1 MiB";
    return std::nullopt;
  }
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

// OpenSSL's reason for the last failure, or fallback.
std::string OpenSslReason(const char* fallback) {
  unsigned long error = ERR_get_error();
  ERR_clear_error();
  if (error == 0) return fallback;
  char text[256];
  ERR_error_string_n(error, text, sizeof text);
  return text;
}

// Never asks for a pass phrase (the daemon has no terminal): an encrypted key is refused.
int NoPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

std::optional<QSslConfiguration> LoadTlsConfiguration(const std::string& certificateFile,
                                                      const std::string& keyFile, std::string& problem) {
  if (certificateFile.empty() || keyFile.empty()) {
    problem = std::string(certificateFile.empty() ? kWebTlsCertificateValue : kWebTlsKeyValue) +
              " is missing: HTTPS needs both a certificate and its key";
    return std::nullopt;
  }
  if (!QSslSocket::supportsSsl()) {
    problem =
        "Qt finds no TLS library (" + QSslSocket::sslLibraryVersionString().toStdString() + "): no HTTPS";
    return std::nullopt;
  }
  std::optional<std::string> certificateText =
      ReadPem(certificateFile, kWebTlsCertificateValue, false, problem);
  if (!certificateText) return std::nullopt;
  std::optional<std::string> keyText = ReadPem(keyFile, kWebTlsKeyValue, true, problem);
  if (!keyText) return std::nullopt;

  QList<QSslCertificate> chain =
      QSslCertificate::fromData(QByteArray::fromStdString(*certificateText), QSsl::Pem);
  if (chain.isEmpty() || chain.front().isNull()) {
    problem = std::string(kWebTlsCertificateValue) + " \"" + certificateFile + "\": no PEM certificate in it";
    return std::nullopt;
  }

  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
      BIO_new_mem_buf(keyText->data(), static_cast<int>(keyText->size())), BIO_free);
  EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, NoPassphrase, nullptr) : nullptr;
  // The text held the key in clear: it goes now, not with the heap block later.
  OPENSSL_cleanse(keyText->data(), keyText->size());
  if (key == nullptr) {
    problem = std::string(kWebTlsKeyValue) + " \"" + keyFile + "\": no unencrypted PEM private key in it (" +
              OpenSslReason("unreadable") + ")";
    return std::nullopt;
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
      BIO_new_mem_buf(certificateText->data(), static_cast<int>(certificateText->size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> leaf(
      certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  if (!leaf || X509_check_private_key(leaf.get(), key) != 1) {
    ERR_clear_error();
    EVP_PKEY_free(key);
    problem = std::string(kWebTlsKeyValue) + " \"" + keyFile + "\" is not the key of the certificate in " +
              std::string(kWebTlsCertificateValue) + " \"" + certificateFile + "\"";
    return std::nullopt;
  }
  // Qt takes the key as OpenSSL holds it, whatever its kind, and frees it with the QSslKey.
  QSslKey privateKey(static_cast<Qt::HANDLE>(key), QSsl::PrivateKey);
  if (privateKey.isNull()) {
    problem = std::string(kWebTlsKeyValue) + " \"" + keyFile + "\": Qt cannot use this kind of key";
    return std::nullopt;
  }

  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  configuration.setLocalCertificateChain(chain);
  configuration.setPrivateKey(privateKey);
  // Browsers and scrapers are not asked for certificates of their own.
  configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
  configuration.setProtocol(QSsl::TlsV1_2OrLater);
  return configuration;
}

}  // namespace vendrake::metrics
