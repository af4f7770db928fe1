/*
 * Wraps etcd's JSON gateway for single POST calls and one long-lived watch stream, all sent
 * through one QNetworkAccessManager. Call turns the body into compact JSON and hands it to Try,
 * which posts it to the member at current_. When the member gives a transport error, a non-JSON
 * answer or a member-trouble code, Try moves current_ to the next member and posts again, adding
 * each failure to one message until every member has been tried once. A member that answers
 * becomes current_, so later calls and streams start there. OpenStream splits the stream's bytes
 * into newline-ended JSON objects, and AbortStream works with the finished handler so that an
 * abort is not reported as an end.
 */
#include "limits/etcd_gateway.h"

#include <QJsonDocument>
#include <QNetworkReply>
#include <QUrl>
#include <memory>

namespace vendrake {

namespace {

// gRPC codes after which another member may do better: cancelled, unknown, deadline exceeded,
// resource exhausted, internal, unavailable (no leader, a member cut from the quorum).
bool MemberTrouble(int code) {
  // Any other code, 0 included, counts as the member's own answer: Try hands it to the caller and
  // does not try another member.
  return code == 1 || code == 2 || code == 4 || code == 8 || code == 13 || code == 14;
}

}  // namespace

// Latin-1 is enough in both directions because base64 text is plain ASCII.
QString EtcdBytes(const QByteArray& raw) { return QString::fromLatin1(raw.toBase64()); }
// An absent or non-string value gives an empty string, so the result is an empty array.
QByteArray EtcdRaw(const QJsonValue& base64) { return QByteArray::fromBase64(base64.toString().toLatin1()); }
qint64 EtcdInt(const QJsonValue& value) {
  // The gateway sends int64 fields as strings. A string that is not a number gives 0 from
  // toLongLong.
  if (value.isString()) return value.toString().toLongLong();
  // A plain JSON number is read through double. An absent value also gives 0.
  return static_cast<qint64>(value.toDouble());
}

// Example: "ab" becomes "ac", and "a\xFF" first drops its 0xFF byte and then becomes "b". The
// half-open range [prefix, end) therefore holds exactly the keys that start with prefix.
QByteArray EtcdPrefixEnd(QByteArray prefix) {
  while (!prefix.isEmpty()) {
    auto last = static_cast<unsigned char>(prefix.back());
    if (last < 0xFF) {
      prefix.back() = static_cast<char>(last + 1);
      return prefix;
    }
    prefix.chop(1);
  }
  // An empty or all-0xFF prefix has no greater key, so the range runs to the end of the keyspace.
  return QByteArray(1, '\0');  // every key
}

EtcdGateway::EtcdGateway(std::vector<CoordinatorEndpoint> endpoints, QSslConfiguration tls,
                         std::chrono::milliseconds timeout, QObject* parent)
    : QObject(parent),
      endpoints_(std::move(endpoints)),
      tls_(std::move(tls)),
      timeout_(timeout),
      manager_(this) {}

// Calls still under way end unanswered: their replies go with the manager, and must not call back
// into a gateway that is being taken apart.
EtcdGateway::~EtcdGateway() {
  for (QNetworkReply* reply : manager_.findChildren<QNetworkReply*>()) reply->disconnect(this);
}

QString EtcdGateway::Current() const {
  // current_ is always a valid index here, because it is only set to a member index or to a value
  // reduced modulo the member count.
  return endpoints_.empty() ? QString() : QString::fromStdString(endpoints_[current_].Url());
}

QNetworkRequest EtcdGateway::Request(size_t endpoint, const QString& path) const {
  QNetworkRequest request(QUrl(QString::fromStdString(endpoints_[endpoint].Url()) + path));
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  // The gateway is plain HTTP/1.1 JSON; HTTP/2 would be taken for gRPC by the member.
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  // Only members marked for TLS get the configured CA and client certificate.
  if (endpoints_[endpoint].tls) request.setSslConfiguration(tls_);
  return request;
}

// With no members, done runs before Call returns, with reached false. Otherwise the first try
// starts at current_ with nothing tried and no errors.
void EtcdGateway::Call(const QString& path, const QJsonObject& body, Done done) {
  if (endpoints_.empty()) {
    Result result;
    result.error = QStringLiteral("no etcd member is configured");
    done(result);
    return;
  }
  Try(path, QJsonDocument(body).toJson(QJsonDocument::Compact), std::move(done), 0, QString());
}

void EtcdGateway::Try(const QString& path, const QByteArray& body, Done done, size_t tried, QString errors) {
  // The member is captured now because current_ can change before this reply finishes, through
  // another call's answer. The retry has to move on from the member that was actually tried.
  const size_t endpoint = current_;
  QNetworkRequest request = Request(endpoint, path);
  // Qt's transfer timeout counts from the last byte that moved, not from the start of the request.
  request.setTransferTimeout(static_cast<int>(timeout_.count()));
  QNetworkReply* reply = manager_.post(request, body);
  connect(reply, &QNetworkReply::finished, this,
          [this, reply, path, body, done = std::move(done), tried, errors, endpoint]() mutable {
            // deleteLater is used rather than delete because the reply is still read below, inside
            // its own finished signal.
            reply->deleteLater();
            // An aborted or closed reply has nothing to read.
            const QByteArray data = reply->isOpen() ? reply->readAll() : QByteArray();
            QJsonParseError parseError{};
            QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
            Result result;
            QString trouble;
            // A JSON object counts as an answer even under an HTTP error status, because the
            // gateway sends etcd errors as JSON bodies that carry a code and a message.
            if (document.isObject()) {
              result.body = document.object();
              result.code = result.body.value(QStringLiteral("code")).toInt();
              // An error field with no code is counted as code 2, so it also moves the call on to
              // the next member.
              if (result.body.contains(QStringLiteral("error")) && result.code == 0) result.code = 2;
              result.error = result.body.value(QStringLiteral("message")).toString();
              if (MemberTrouble(result.code)) trouble = result.error;
            } else if (reply->error() != QNetworkReply::NoError) {
              trouble = reply->errorString();
            } else {
              trouble = QStringLiteral("the answer is not JSON");
            }
            // No trouble means the member answered, possibly with an etcd error outside
            // MemberTrouble. That member becomes current_ for later calls.
            if (trouble.isEmpty()) {
              result.reached = true;
              current_ = endpoint;
              done(result);
              return;
            }
            if (!errors.isEmpty()) errors += QStringLiteral("; ");
            errors += QString::fromStdString(endpoints_[endpoint].Url()) + QStringLiteral(": ") + trouble;
            // Example with three members and current_ at 1: tries 0, 1 and 2 go to members 1, 2
            // and 0. After the third failure, done gets all three messages joined by "; ".
            if (tried + 1 >= endpoints_.size()) {
              Result failed;
              failed.error = errors;
              done(failed);
              return;
            }
            // Rotating current_ also sends later calls past the failing member, even before any
            // member has answered.
            current_ = (endpoint + 1) % endpoints_.size();
            Try(path, body, std::move(done), tried + 1, errors);
          });
}

void EtcdGateway::OpenStream(const QString& path, const QJsonObject& body, Line line,
                             std::function<void()> ended) {
  // Only one stream runs at a time. The older stream is aborted first, and its finished handler
  // sees that stream_ has changed, so its ended is not called.
  AbortStream();
  // With no members, no stream opens and ended is never called.
  if (endpoints_.empty()) return;
  // A stream may stay quiet for as long as nothing changes: no transfer timeout.
  QNetworkReply* reply =
      manager_.post(Request(current_, path), QJsonDocument(body).toJson(QJsonDocument::Compact));
  stream_ = reply;
  // The buffer is shared across readyRead calls. It holds a partial line until that line's newline
  // arrives.
  auto buffer = std::make_shared<QByteArray>();
  connect(reply, &QNetworkReply::readyRead, this, [reply, buffer, line]() {
    buffer->append(reply->readAll());
    qsizetype end;
    while ((end = buffer->indexOf('\n')) >= 0) {
      // A line that is not a JSON object, such as an empty line, is dropped.
      QJsonDocument document = QJsonDocument::fromJson(buffer->left(end));
      buffer->remove(0, end + 1);
      if (document.isObject()) line(document.object());
    }
  });
  connect(reply, &QNetworkReply::finished, this, [this, reply, ended]() {
    reply->deleteLater();
    if (stream_ != reply) return;  // aborted
    stream_ = nullptr;
    // The member is gone or dropped the stream: the next stream starts at the next member.
    if (reply->error() != QNetworkReply::NoError) current_ = (current_ + 1) % endpoints_.size();
    // ended runs after stream_ is cleared, so it can open the next stream at once.
    ended();
  });
}

void EtcdGateway::AbortStream() {
  if (stream_ == nullptr) return;
  QNetworkReply* reply = stream_;
  // stream_ is cleared before abort() because abort can emit finished at once, and the handler
  // must then see this reply as aborted.
  stream_ = nullptr;
  reply->abort();
}

}  // namespace vendrake
