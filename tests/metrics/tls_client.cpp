#include "tls_client.h"

#include <sys/stat.h>

#include <QElapsedTimer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <cstdlib>

namespace vendrake::metrics_test {

bool HaveOpenSsl() { return std::system("openssl version >/dev/null 2>&1") == 0; }

std::optional<SelfSigned> MakeSelfSigned(const std::string& dir, const std::string& prefix) {
  SelfSigned files{dir + "/" + prefix + "-cert.pem", dir + "/" + prefix + "-key.pem"};
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      files.key + "' -out '" + files.certificate + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  ::chmod(files.key.c_str(), 0600);
  return files;
}

std::optional<std::string> TlsExchange(uint16_t port, const std::string& certificateFile,
                                       const std::string& request, std::chrono::milliseconds timeout,
                                       std::string* problem, const std::string& until) {
  QSslSocket socket;
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  configuration.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(certificateFile)));
  configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
  socket.setSslConfiguration(configuration);
  socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
  const int ms = static_cast<int>(timeout.count());
  if (!socket.waitForEncrypted(ms)) {
    if (problem != nullptr) *problem = socket.errorString().toStdString();
    return std::nullopt;
  }
  socket.write(request.data(), static_cast<qint64>(request.size()));
  socket.flush();
  std::string got;
  QElapsedTimer elapsed;
  elapsed.start();
  while (elapsed.elapsed() < ms) {
    got += socket.readAll().toStdString();
    if (!until.empty() && got.find(until) != std::string::npos) break;
    if (socket.state() != QAbstractSocket::ConnectedState) break;
    socket.waitForReadyRead(static_cast<int>(std::max<qint64>(1, ms - elapsed.elapsed())));
  }
  got += socket.readAll().toStdString();
  socket.abort();
  return got;
}

}  // namespace vendrake::metrics_test
