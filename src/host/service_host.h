// The service on the bus: the root object with the server, the global Public object and the
// census read-out, and the objects that clients create below it. Every call of every client
// arrives through the one event loop, including the calls that come in while a connection waits
// for its peers at the network manager's start.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVirtualObject>
#include <QSet>
#include <QString>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>

#include "host/census_readout.h"
#include "host/connection.h"
#include "host/public.h"

namespace vendrake::dbus {

class ServiceHost : public QDBusVirtualObject {
  Q_OBJECT

 public:
  explicit ServiceHost(const QDBusConnection& bus, QObject* parent = nullptr);
  ~ServiceHost() override;

  // Serves the root path and every path below it. False when the path is already served.
  bool Register();

  QString introspect(const QString& path) const override;
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

  // Nothing holds the service: no created object, no instance counted, the network manager unloaded.
  bool IsIdle() const;
  int ObjectCount() const { return static_cast<int>(objects_.size()); }
  // Releases every object as if its owner had left (the daemon's orderly end).
  void ReleaseAll();

 signals:
  // A call, a release or a departure has been dealt with: whoever watches for idleness looks again.
  void StateChanged();

 private:
  enum class Kind { kConnection, kPublic };

  // A created object. It belongs to the unique bus name that created it. Calls to one object run
  // one after the other: a call that comes while another waits inside the network manager's
  // start is held back until that one has answered.
  struct Hosted {
    Kind kind = Kind::kPublic;
    QString path;
    QString owner;
    std::unique_ptr<vendrake::Connection> connection;
    vendrake::Public publicObject;
    bool busy = false;
    bool released = false;     // the path is gone
    bool releaseDone = false;  // the release step has run
    std::deque<QDBusMessage> waiting;
  };
  using HostedPtr = std::shared_ptr<Hosted>;

  void Serve(const HostedPtr& object, const QDBusMessage& first);
  QDBusMessage InvokeRoot(const QDBusMessage& call);
  QDBusMessage InvokeObject(const HostedPtr& object, const QDBusMessage& call);
  QDBusMessage InvokeSafely(const QDBusMessage& call, const std::function<QDBusMessage()>& invoke);
  QDBusMessage CreateObject(const QDBusMessage& call);
  QDBusMessage PublicProperty(const QDBusMessage& call, const vendrake::Public& object);
  QDBusMessage ConnectionProperty(const QDBusMessage& call, const vendrake::Connection& connection);

  // Takes the path away; the release step runs now, or when the object's running call ends.
  void Release(const HostedPtr& object);
  void RunReleaseStep(const HostedPtr& object);
  void WatchOwner(const QString& owner);
  void OwnerLeft(const QString& owner);
  void Reply(const QDBusMessage& call, const QDBusMessage& reply);
  void EmitChanged();

  QDBusConnection bus_;
  QDBusServiceWatcher watcher_;
  QSet<QString> watchedOwners_;
  std::map<QString, HostedPtr> objects_;
  int32_t lastConnectionNumber_ = 0;
  int32_t lastPublicNumber_ = 0;
  ChangedThrottle changed_;
  vendrake::Public globalPublic_;
  bool registered_ = false;
};

}  // namespace vendrake::dbus
