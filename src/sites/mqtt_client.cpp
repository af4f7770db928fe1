#include "sites/mqtt_client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace vendrake::sites {
namespace {

// How long a clean end waits at most for the socket to take the DISCONNECT and what is queued
// before it (the empty retained message of a stopping machine). Should the socket not take it in
// time, the broker sees the connection drop and publishes the same empty message as the last will.
constexpr int kFlushMs = 500;

// Room in a packet beside the payload: the fixed header, the topic (a machine's is under 100
// bytes; a longer one is not a machine's anyway), the packet id and MQTT 5's properties.
constexpr size_t kPacketOverhead = 1024;

// The library takes the properties of CONNECT only in its blocking connect, which would hold the
// service's thread for as long as a broker takes to answer or to time out. That call keeps the
// properties for every later connect of the client (the asynchronous one too) and checks the port
// only after keeping them: with port -1 it keeps them and goes no further, touching no network.
int StoreMaximumPacketSize(struct mosquitto* mosq, size_t maxPayloadBytes) {
  mosquitto_property* properties = nullptr;
  int rc = mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE,
                                        static_cast<uint32_t>(maxPayloadBytes + kPacketOverhead));
  if (rc == MOSQ_ERR_SUCCESS) {
    rc = mosquitto_connect_bind_v5(mosq, "localhost", -1, 60, nullptr, properties);
    // The refusal of the port is the expected outcome.
    if (rc == MOSQ_ERR_INVAL) rc = MOSQ_ERR_SUCCESS;
  }
  mosquitto_property_free_all(&properties);
  return rc;
}

// The broker's refusal of a connection in words. MQTT 5's reason codes are told as the older
// protocol's texts where one means the same, so that the log reads as it always did.
std::string ConnackText(int rc) {
  switch (rc) {
    case MQTT_RC_BAD_USERNAME_OR_PASSWORD:
    case MQTT_RC_NOT_AUTHORIZED:
      return mosquitto_connack_string(CONNACK_REFUSED_NOT_AUTHORIZED);
    case MQTT_RC_CLIENTID_NOT_VALID:
      return mosquitto_connack_string(CONNACK_REFUSED_IDENTIFIER_REJECTED);
    case MQTT_RC_SERVER_UNAVAILABLE:
    case MQTT_RC_SERVER_BUSY:
      return mosquitto_connack_string(CONNACK_REFUSED_SERVER_UNAVAILABLE);
    default:
      return rc >= 0x80 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc);
  }
}

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

MqttClient::MqttClient(Events events) : events_(std::move(events)) {
  InitLibrary();
  QObject::connect(&tick_, &QTimer::timeout, [this] { Tick(); });
}

MqttClient::~MqttClient() {
  ++generation_;
  Close();
}

bool MqttClient::Connect(const Options& options, std::string& password, std::string& error) {
  struct Wipe {
    std::string& text;
    ~Wipe() {
      if (!text.empty()) ::explicit_bzero(text.data(), text.size());
      text.clear();
    }
  } wipe{password};

  ++generation_;
  Close();
  ending_ = false;
  endReason_.clear();
  lastLogError_.clear();
  connectedPending_ = false;
  pendingMessages_.clear();
  pendingRefusals_.clear();
  maxPayload_ = options.maxPayloadBytes;

  mosq_ = mosquitto_new(options.clientId.c_str(), true, this);
  if (mosq_ == nullptr) {
    error = "cannot create an MQTT client: " + std::string(std::strerror(errno));
    return false;
  }
  mosquitto_connect_callback_set(mosq_, &MqttClient::OnConnect);
  mosquitto_disconnect_callback_set(mosq_, &MqttClient::OnDisconnect);
  mosquitto_message_callback_set(mosq_, &MqttClient::OnMessage);
  mosquitto_publish_v5_callback_set(mosq_, &MqttClient::OnPublish);
  mosquitto_log_callback_set(mosq_, &MqttClient::OnLog);
  // MQTT 5, for the maximum packet size this client tells the broker, and for the broker's reason
  // when it refuses a publish.
  int rc = mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  if (rc == MOSQ_ERR_SUCCESS) rc = StoreMaximumPacketSize(mosq_, options.maxPayloadBytes);
  if (rc == MOSQ_ERR_SUCCESS && !options.username.empty()) {
    rc = mosquitto_username_pw_set(mosq_, options.username.c_str(),
                                   password.empty() ? nullptr : password.c_str());
  }
  if (rc == MOSQ_ERR_SUCCESS && !options.willTopic.empty()) {
    rc = mosquitto_will_set(mosq_, options.willTopic.c_str(), 0, nullptr, 1, true);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    error = std::string("MQTT client set-up failed: ") + mosquitto_strerror(rc);
    Close();
    return false;
  }
  if (options.broker.tls) {
    if (options.caFile.empty()) {
      rc = mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    } else {
      rc = mosquitto_tls_set(mosq_, options.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
      error = options.caFile.empty() ? std::string("TLS set-up failed: ") + mosquitto_strerror(rc)
                                     : "MQTT_CA_FILE " + options.caFile + " cannot be read";
      Close();
      return false;
    }
  }

  // The TCP connect and the TLS handshake go on from the event loop; only the name lookup of a
  // broker given by name waits, once per attempt (an address skips it).
  rc = mosquitto_connect_async(mosq_, options.broker.host.c_str(), options.broker.port,
                               options.keepaliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS) {
    // The attempt failed at once (no such host, connection refused on this machine): reported as
    // an end from the loop, like a failure that takes longer.
    ending_ = true;
    endReason_ = Reason(rc);
    uint64_t generation = generation_;
    QTimer::singleShot(0, &tick_, [this, generation] {
      if (generation == generation_) AfterLoop(MOSQ_ERR_SUCCESS);
    });
    return true;
  }
  // The keepalive wants a look every few seconds at least; a quarter of it is early enough to send
  // a ping in time and to notice a broker that stopped answering.
  tick_.start(std::max(250, options.keepaliveSeconds * 1000 / 4));
  WatchSocket();
  return true;
}

void MqttClient::Disconnect() {
  ++generation_;
  if (mosq_ != nullptr && connected_) {
    mosquitto_disconnect(mosq_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFlushMs);
    int fd = mosquitto_socket(mosq_);
    while (fd >= 0 && mosquitto_want_write(mosq_)) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      if (mosquitto_loop_write(mosq_, 1) != MOSQ_ERR_SUCCESS) break;
      fd = mosquitto_socket(mosq_);
    }
  }
  Close();
}

void MqttClient::Close() {
  StopWatching();
  tick_.stop();
  connected_ = false;
  if (mosq_ != nullptr) {
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
  }
}

bool MqttClient::Publish(std::string_view topic, std::string_view payload, int qos, bool retain) {
  if (mosq_ == nullptr || !connected_) return false;
  std::string name(topic);
  int rc = mosquitto_publish(mosq_, nullptr, name.c_str(), static_cast<int>(payload.size()),
                             payload.empty() ? nullptr : payload.data(), qos, retain);
  AfterOwnerCall();
  return rc == MOSQ_ERR_SUCCESS;
}

bool MqttClient::Subscribe(std::string_view pattern, int qos) {
  if (mosq_ == nullptr || !connected_) return false;
  std::string text(pattern);
  int rc = mosquitto_subscribe(mosq_, nullptr, text.c_str(), qos);
  AfterOwnerCall();
  return rc == MOSQ_ERR_SUCCESS;
}

void MqttClient::Readable() {
  if (mosq_ == nullptr) return;
  int rc = mosquitto_loop_read(mosq_, 1);
  // TLS may hold records it has already read off the socket; the socket will not say so again.
  while (rc == MOSQ_ERR_SUCCESS && mosq_ != nullptr) {
    auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(mosq_));
    if (ssl == nullptr || SSL_pending(ssl) <= 0) break;
    rc = mosquitto_loop_read(mosq_, 1);
  }
  AfterLoop(rc);
}

void MqttClient::Writable() {
  if (mosq_ == nullptr) return;
  AfterLoop(mosquitto_loop_write(mosq_, 1));
}

void MqttClient::Tick() {
  if (mosq_ == nullptr) return;
  AfterLoop(mosquitto_loop_misc(mosq_));
}

void MqttClient::AfterOwnerCall() {
  if (mosq_ == nullptr) return;
  if (mosquitto_socket(mosq_) >= 0) {
    WatchSocket();
    return;
  }
  // The write of a publish found the connection gone: the end is reported from the loop, not from
  // inside the owner's call.
  StopWatching();
  uint64_t generation = generation_;
  QTimer::singleShot(0, &tick_, [this, generation] {
    if (generation == generation_) AfterLoop(MOSQ_ERR_SUCCESS);
  });
}

void MqttClient::AfterLoop(int rc) {
  if (mosq_ == nullptr) return;
  int fd = mosquitto_socket(mosq_);
  // Without a socket there is no connection, whatever the call returned: the end is reported once.
  if (fd < 0 && !ending_) {
    ending_ = true;
    endReason_ = rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN ? Reason(rc) : "connection closed";
  }
  if (fd < 0 || ending_) {
    StopWatching();
  } else {
    WatchSocket();
  }

  uint64_t generation = generation_;
  if (connectedPending_) {
    connectedPending_ = false;
    connected_ = true;
    if (events_.connected) events_.connected();
    if (generation != generation_) return;
  }
  while (!pendingMessages_.empty()) {
    auto messages = std::move(pendingMessages_);
    pendingMessages_.clear();
    for (const Pending& m : messages) {
      if (events_.message) events_.message(m.topic, m.payload, m.size);
      if (generation != generation_) return;
    }
  }
  while (!pendingRefusals_.empty()) {
    auto refusals = std::move(pendingRefusals_);
    pendingRefusals_.clear();
    for (const std::string& reason : refusals) {
      if (events_.publishRefused) events_.publishRefused(reason);
      if (generation != generation_) return;
    }
  }
  if (ending_) {
    std::string reason = endReason_.empty() ? "connection closed" : endReason_;
    Close();
    ending_ = false;
    if (events_.ended) events_.ended(reason);
  }
}

void MqttClient::WatchSocket() {
  int fd = mosq_ == nullptr ? -1 : mosquitto_socket(mosq_);
  if (fd != watchedFd_) {
    StopWatching();
    if (fd < 0) return;
    watchedFd_ = fd;
    readNotifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(readNotifier_.get(), &QSocketNotifier::activated, [this] { Readable(); });
    writeNotifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    QObject::connect(writeNotifier_.get(), &QSocketNotifier::activated, [this] { Writable(); });
  }
  if (writeNotifier_) writeNotifier_->setEnabled(mosquitto_want_write(mosq_));
}

void MqttClient::StopWatching() {
  if (readNotifier_) readNotifier_->setEnabled(false);
  if (writeNotifier_) writeNotifier_->setEnabled(false);
  readNotifier_.reset();
  writeNotifier_.reset();
  watchedFd_ = -1;
}

std::string MqttClient::Reason(int rc) const {
  if (!endReason_.empty()) return endReason_;
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  if (rc == MOSQ_ERR_TLS && !lastLogError_.empty()) return "TLS: " + lastLogError_;
  if (rc == MOSQ_ERR_KEEPALIVE) return "the broker did not answer within the keepalive";
  return mosquitto_strerror(rc);
}

void MqttClient::OnConnect(struct mosquitto*, void* self, int rc) {
  auto* client = static_cast<MqttClient*>(self);
  if (rc == 0) {
    client->connectedPending_ = true;
    return;
  }
  // The broker answered and refused: its reason (a bad user name or password, not authorised).
  client->ending_ = true;
  client->endReason_ = std::string("refused by the broker: ") + ConnackText(rc);
}

void MqttClient::OnDisconnect(struct mosquitto*, void* self, int rc) {
  auto* client = static_cast<MqttClient*>(self);
  if (client->ending_) return;
  client->ending_ = true;
  if (rc == MOSQ_ERR_KEEPALIVE) {
    client->endReason_ = "the broker did not answer within the keepalive";
  } else if (rc == MOSQ_ERR_TLS && !client->lastLogError_.empty()) {
    client->endReason_ = "TLS: " + client->lastLogError_;
  } else if (rc == MOSQ_ERR_CONN_LOST) {
    client->endReason_ = "the broker closed the connection";
  } else if (rc != 0) {
    client->endReason_ = mosquitto_strerror(rc);
  }
}

void MqttClient::OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* message) {
  auto* client = static_cast<MqttClient*>(self);
  Pending pending;
  pending.topic = message->topic == nullptr ? std::string() : std::string(message->topic);
  pending.size = message->payloadlen > 0 ? static_cast<size_t>(message->payloadlen) : 0;
  // An oversized payload is not copied: the owner hears only of its size.
  if (message->payload != nullptr && pending.size > 0 && pending.size <= client->maxPayload_) {
    pending.payload.assign(static_cast<const char*>(message->payload), pending.size);
  }
  client->pendingMessages_.push_back(std::move(pending));
}

void MqttClient::OnPublish(struct mosquitto*, void* self, int, int reason, const struct mqtt5__property*) {
  // Reason codes from 0x80 on are refusals (MQTT 5); below are successes.
  if (reason < 0x80) return;
  static_cast<MqttClient*>(self)->pendingRefusals_.push_back(mosquitto_reason_string(reason));
}

void MqttClient::OnLog(struct mosquitto*, void* self, int level, const char* text) {
  if ((level & MOSQ_LOG_ERR) != 0 && text != nullptr) static_cast<MqttClient*>(self)->lastLogError_ = text;
}

}  // namespace vendrake::sites
