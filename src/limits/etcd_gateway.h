// etcd's JSON gateway (the v3 API as HTTP POSTs of JSON, keys and values in base64) through Qt
// Network, asynchronous on the service's thread: every call returns at once and its result comes
// back through the event loop. A call goes to the member that answered last; when that member
// cannot be reached (refused, timed out, TLS failure, no leader, a request that timed out inside
// the cluster) it is tried on the next, each member once.
#pragma once

#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <chrono>
#include <functional>
#include <vector>

#include "limits/coordinator_settings.h"

namespace vendrake {

class EtcdGateway final : public QObject {
 public:
  struct Result {
    bool reached = false;  // a member answered (body holds its answer, possibly an etcd error)
    QJsonObject body;
    QString error;  // why no member answered, or the etcd error's message
    int code = 0;   // etcd's error code (gRPC status), 0 when none
  };
  using Done = std::function<void(const Result&)>;
  using Line = std::function<void(const QJsonObject&)>;

  EtcdGateway(std::vector<CoordinatorEndpoint> endpoints, QSslConfiguration tls,
              std::chrono::milliseconds timeout, QObject* parent = nullptr);
  ~EtcdGateway() override;

  // POSTs body to path (e.g. "/v3/kv/txn") and calls done once, from the event loop.
  void Call(const QString& path, const QJsonObject& body, Done done);
  // Opens a stream (a watch): each JSON line it carries goes to line; ended is called once when it
  // ends for any reason (not after Abort). Only one stream at a time.
  void OpenStream(const QString& path, const QJsonObject& body, Line line, std::function<void()> ended);
  void AbortStream();
  bool StreamOpen() const { return stream_ != nullptr; }

  // The member calls go to first, as "http://host:port".
  QString Current() const;

 private:
  void Try(const QString& path, const QByteArray& body, Done done, size_t tried, QString errors);
  QNetworkRequest Request(size_t endpoint, const QString& path) const;

  std::vector<CoordinatorEndpoint> endpoints_;
  QSslConfiguration tls_;
  std::chrono::milliseconds timeout_;
  QNetworkAccessManager manager_;
  size_t current_ = 0;
  QNetworkReply* stream_ = nullptr;
};

// Base64 of a key or value, as the gateway carries them.
QString EtcdBytes(const QByteArray& raw);
QByteArray EtcdRaw(const QJsonValue& base64);
// The end of the range of every key that starts with prefix.
QByteArray EtcdPrefixEnd(QByteArray prefix);
// An int64 of the gateway's JSON (sent as a string), 0 when absent.
qint64 EtcdInt(const QJsonValue& value);

}  // namespace vendrake
