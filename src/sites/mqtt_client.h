// An MQTT connection over libmosquitto that lives on the Qt event loop of the service's one thread:
// the socket is watched by QSocketNotifiers and the library's reads, writes and keepalive work are
// driven from the loop and a timer; the library starts no thread of its own. One connection attempt
// per Connect: reconnecting, and waiting between attempts, is the caller's business.
#pragma once

#include <QSocketNotifier>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sites/site_settings.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace vendrake::sites {

class MqttClient {
 public:
  struct Options {
    std::string clientId;
    BrokerAddress broker;
    std::string username;
    std::string caFile;  // with broker.tls; empty: the system's trusted certificates
    int keepaliveSeconds = kDefaultKeepaliveSeconds;
    // The last will: an empty retained QoS 1 message on this topic (none when empty).
    std::string willTopic;
    // The largest message payload the owner takes. The broker is told at connect (MQTT 5's maximum
    // packet size, with room for the topic and the header) and leaves larger messages out; one
    // that comes all the same is handed on without its payload, so that it is never copied.
    size_t maxPayloadBytes = 64 * 1024;
  };

  // What the connection tells its owner, always on the loop's thread and never from inside a call
  // of the owner's own (Connect, Publish, Disconnect).
  struct Events {
    std::function<void()> connected;
    // The attempt failed, the broker refused it, or a live connection ended; reason says why in
    // words for the trace log and the status. The client is idle afterwards.
    std::function<void(const std::string& reason)> ended;
    // A message; when its payload is larger than maxPayloadBytes, payload is empty and size tells
    // how large it was.
    std::function<void(std::string_view topic, std::string_view payload, size_t size)> message;
    // The broker answered a publish of the owner's with a refusal (an ACL that does not let this
    // user write the topic); reason in words.
    std::function<void(const std::string& reason)> publishRefused;
  };

  explicit MqttClient(Events events);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Starts one attempt; the outcome comes as connected or ended. password may be empty. Returns
  // false with error set when the attempt cannot even start (an unreadable CA file); then no
  // event follows. password is overwritten with zeros before return.
  bool Connect(const Options& options, std::string& password, std::string& error);
  // A clean end: the DISCONNECT goes out (waiting at most a bounded moment for the socket to take
  // what is queued before it) and the socket closes. No ended event follows.
  void Disconnect();

  bool IsConnected() const { return connected_; }
  bool Publish(std::string_view topic, std::string_view payload, int qos, bool retain);
  bool Subscribe(std::string_view pattern, int qos);

 private:
  static void OnConnect(struct mosquitto*, void* self, int rc);
  static void OnDisconnect(struct mosquitto*, void* self, int rc);
  static void OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* message);
  static void OnPublish(struct mosquitto*, void* self, int mid, int reason,
                        const struct mqtt5__property* props);
  static void OnLog(struct mosquitto*, void* self, int level, const char* text);

  void Readable();
  void Writable();
  void Tick();
  // After every call into the library: watch the socket it now has, write when it wants to, and
  // report an end that the call brought.
  void AfterLoop(int rc);
  // After a publish or subscribe of the owner's: watch for the write, or report a lost connection
  // from the loop.
  void AfterOwnerCall();
  void WatchSocket();
  void StopWatching();
  void Close();
  std::string Reason(int rc) const;

  Events events_;
  struct mosquitto* mosq_ = nullptr;
  int watchedFd_ = -1;
  std::unique_ptr<QSocketNotifier> readNotifier_;
  std::unique_ptr<QSocketNotifier> writeNotifier_;
  QTimer tick_;
  bool connected_ = false;
  bool ending_ = false;       // the library reported the end of the connection
  std::string endReason_;     // why, when the library said (CONNACK refusal, TLS error)
  std::string lastLogError_;  // the library's last error log line (certificate checks)
  // What the library's callbacks brought during one call into it, handed on once the call has
  // returned, so that the owner may disconnect or destroy the client from its handlers.
  bool connectedPending_ = false;
  struct Pending {
    std::string topic;
    std::string payload;
    size_t size = 0;
  };
  std::vector<Pending> pendingMessages_;
  std::vector<std::string> pendingRefusals_;
  size_t maxPayload_ = 64 * 1024;
  // Raised by Disconnect and the destructor: handing on stops when the owner ended the client.
  uint64_t generation_ = 0;
};

}  // namespace vendrake::sites
