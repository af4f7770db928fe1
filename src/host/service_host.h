// The service on the bus: the root object with the server, the global Public object and the
// census read-out, and the objects that clients create below it. Every call of every client
// arrives through the one event loop, including the calls that come in while a connection waits
// for its peers at the network manager's start.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "host/bus_clients.h"
#include "host/census_readout.h"
#include "host/connection.h"
#include "host/public.h"
#include "service/service.h"

namespace vendrake::host {

class ServiceHost : public QDBusVirtualObject, private CensusObserver {
  Q_OBJECT

 public:
  // Serves the service on the bus; the service outlives the host.
  ServiceHost(const QDBusConnection& bus, Service& service, QObject* parent = nullptr);
  ~ServiceHost() override;

  // Serves the root path and every path below it. False when the path is already served.
  bool Register();

  // An interface that a feature of the service serves on the root object beside the host's own
  // (the history's): its <interface> element for the root's introspection data, and what answers
  // its calls, which never throws. An invalid message is no answer yet: the feature sends it later.
  // A feature may serve further members of the census interface (empty introspection data: the
  // host describes that interface whole); the host answers Snapshot before them.
  struct RootInterface {
    QString name;
    QString introspectionXml;
    std::function<QDBusMessage(const QDBusMessage&)> invoke;
  };
  void ServeOnRoot(RootInterface interface);

  QString introspect(const QString& path) const override;
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

  // Nothing holds the service: no created object, no creation waiting, no instance counted, the
  // network manager unloaded.
  bool IsIdle() const;
  // Objects that still have their path, those of departed clients not yet released among them.
  int ObjectCount() const { return static_cast<int>(objects_.size()); }
  // Releases every object at once, as if its owner had left (the daemon's orderly end).
  void ReleaseAll();

 signals:
  // A call, a release or a departure has been dealt with: whoever watches for idleness looks again.
  void StateChanged();
  // The connection to the bus is gone (the bus ended, or it dropped this service): no client can
  // reach the service any more.
  void BusLost();

 private slots:
  // Every change of a name's owner on the bus, heard through one match rule whatever the number of
  // clients: a unique name that loses its owner is a client that has left.
  void NameOwnerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);
  void Disconnected();

 private:
  enum class Kind { kConnection, kPublic };

  // A created object. It belongs to the unique bus name that created it. Calls to one object run
  // one after the other: a call that comes while another is answered later (a start waiting for
  // the network) is held back until that one has answered.
  struct Hosted {
    Kind kind = Kind::kPublic;
    QString path;
    QString owner;
    uint64_t serial = 0;  // order of creation, across both classes
    std::unique_ptr<host::Connection> connection;
    host::Public publicObject;
    bool busy = false;
    bool released = false;                             // the path is gone
    bool releaseDone = false;                          // the release step has run
    InstanceEnding ending = InstanceEnding::kRelease;  // why the path went, for the release step
    // Calls held back while another call of the object runs; a list, since nearly every object
    // never holds one back and an empty list costs nothing.
    std::list<QDBusMessage> waiting;
  };
  using HostedPtr = std::shared_ptr<Hosted>;

  // Runs first and then the calls held back meanwhile, until one is answered later.
  void Serve(const HostedPtr& object, const QDBusMessage& first);
  // How work answered later ends: with its reply, or with what it failed with.
  using Answer = std::function<void(std::exception_ptr failed, const QDBusMessage& reply)>;
  // Begins work that may end later and hands begin the Answer to call when it ends. Its reply when
  // it ended within begin; otherwise no message (the object stays busy), and Answered replies.
  QDBusMessage AnswerLater(const HostedPtr& object, const QDBusMessage& call,
                           const std::function<void(Answer)>& begin);
  // A call answered later has its reply: sent, and the object's held-back calls run.
  void Answered(const HostedPtr& object, const QDBusMessage& call, const QDBusMessage& reply);
  // No call of the object runs any more: a release that came meanwhile takes its step.
  void Idle(const HostedPtr& object);
  QDBusMessage InvokeRoot(const QDBusMessage& call);
  QString RootXml() const;
  QDBusMessage InvokeObject(const HostedPtr& object, const QDBusMessage& call);
  QDBusMessage InvokeSafely(const QDBusMessage& call, const std::function<QDBusMessage()>& invoke);
  QDBusMessage CreateObject(const QDBusMessage& call);
  // A creation runs once the bus has said who its client is; false when it has to wait for that.
  bool ClientIdentified(const QDBusMessage& creation);
  void AskWhoItIs(const QString& owner);
  void Admit(const QString& owner, std::optional<uint32_t> user);
  QDBusMessage PublicProperty(const QDBusMessage& call, const host::Public& object);
  QDBusMessage ConnectionProperty(const QDBusMessage& call, const host::Connection& connection);

  // Takes the path away; the release step runs now, or when the object's running call ends.
  void Release(const HostedPtr& object, InstanceEnding why);
  void RunReleaseStep(const HostedPtr& object);
  void OwnerLeft(const QString& owner);
  // Runs the release steps of departed clients' objects, a slice of the loop's time at a go.
  void ReleaseSlice();
  void Reply(const QDBusMessage& call, const QDBusMessage& reply);
  void EmitChanged();
  // The census changed: Changed goes out, at most a few times a second.
  void OnCensusChanged(std::span<const CountChange> changes) override;

  QDBusConnection bus_;
  Service& service_;
  BusClients clients_;
  std::map<QString, HostedPtr> objects_;
  std::deque<HostedPtr> departed_;  // objects of departed clients, oldest first, awaiting release
  QTimer releaseTimer_;
  int releasedSinceTrim_ = 0;
  int32_t lastConnectionNumber_ = 0;
  int32_t lastPublicNumber_ = 0;
  uint64_t lastSerial_ = 0;
  ChangedThrottle changed_;
  host::Public globalPublic_;
  std::vector<RootInterface> rootInterfaces_;
  bool registered_ = false;
};

}  // namespace vendrake::host
