#include "host/service_host.h"

#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QVariantMap>
#include <exception>
#include <functional>
#include <vector>

#include "census/tcp_manager.h"
#include "host/byte_text.h"
#include "host/dbus_errors.h"
#include "host/dbus_names.h"
#include "host/introspection.h"
#include "host/start_up.h"
#include "support/config.h"

namespace vendrake::dbus {
namespace {

const QString kConnectionProgId = QStringLiteral("Vendrake.Connection");
const QString kPublicProgId = QStringLiteral("Vendrake.Public");
const QString kConnectionClassId = QStringLiteral("{47E9EDA7-E918-45AA-83B2-BA4736DEC49D}");
const QString kPublicClassId = QStringLiteral("{B7F9726A-8CEC-448F-A379-71BD11629F5B}");

const QString kConnectionGroup = kRootPath + QStringLiteral("/Connection");
const QString kPublicGroup = kRootPath + QStringLiteral("/Public");

// The call is member of interface; a call without an interface names the member alone.
bool Is(const QDBusMessage& call, const QString& interface, const char* member) {
  return call.member() == QLatin1String(member) &&
         (call.interface().isEmpty() || call.interface() == interface);
}

QDBusMessage InvalidArgs(const QDBusMessage& call, const char* expected) {
  return StandardErrorReply(call, QStringLiteral("InvalidArgs"),
                            QStringLiteral("%1 takes arguments of type '%2', not '%3'")
                                .arg(call.member(), QLatin1String(expected), call.signature()));
}

QDBusMessage UnknownMethod(const QDBusMessage& call) {
  return StandardErrorReply(
      call, QStringLiteral("UnknownMethod"),
      QStringLiteral("No method %1.%2 on %3").arg(call.interface(), call.member(), call.path()));
}

QDBusMessage VariantReply(const QDBusMessage& call, const QString& value) {
  return call.createReply(QVariant::fromValue(QDBusVariant(value)));
}

QDBusMessage PropertyError(const QDBusMessage& call, const QString& interface, const QString& name,
                           bool known) {
  if (known)
    return StandardErrorReply(call, QStringLiteral("PropertyReadOnly"),
                              QStringLiteral("Property %1.%2 is read-only").arg(interface, name));
  return StandardErrorReply(call, QStringLiteral("UnknownProperty"),
                            QStringLiteral("No property %1.%2").arg(interface, name));
}

// A property of an interface that offers nothing to set; read only when a call asks for it.
struct ReadOnlyProperty {
  QString name;
  std::function<QString()> read;
};

// org.freedesktop.DBus.Properties of an object whose interface owner holds only read-only properties.
QDBusMessage ReadOnlyProperties(const QDBusMessage& call, const QString& owner,
                                const std::vector<ReadOnlyProperty>& properties) {
  const QVariantList args = call.arguments();
  auto find = [&](const QString& name) -> const ReadOnlyProperty* {
    for (const ReadOnlyProperty& property : properties)
      if (property.name == name) return &property;
    return nullptr;
  };
  if (call.member() == QLatin1String("Get")) {
    if (call.signature() != QLatin1String("ss")) return InvalidArgs(call, "ss");
    QString interface = args.at(0).toString(), name = args.at(1).toString();
    const ReadOnlyProperty* property = interface == owner || interface.isEmpty() ? find(name) : nullptr;
    if (property) return VariantReply(call, property->read());
    return PropertyError(call, interface, name, false);
  }
  if (call.member() == QLatin1String("GetAll")) {
    if (call.signature() != QLatin1String("s")) return InvalidArgs(call, "s");
    QVariantMap values;
    if (args.at(0).toString() == owner)
      for (const ReadOnlyProperty& property : properties) values.insert(property.name, property.read());
    return call.createReply(values);
  }
  if (call.member() == QLatin1String("Set")) {
    if (call.signature() != QLatin1String("ssv")) return InvalidArgs(call, "ssv");
    QString interface = args.at(0).toString(), name = args.at(1).toString();
    return PropertyError(call, interface, name, interface == owner && find(name) != nullptr);
  }
  return UnknownMethod(call);
}

// Which class a ProgID or a class identifier in braces names; letter case does not matter.
bool ResolveClass(const QString& id, bool* isConnection) {
  if (id.compare(kConnectionProgId, Qt::CaseInsensitive) == 0 ||
      id.compare(kConnectionClassId, Qt::CaseInsensitive) == 0) {
    *isConnection = true;
    return true;
  }
  if (id.compare(kPublicProgId, Qt::CaseInsensitive) == 0 ||
      id.compare(kPublicClassId, Qt::CaseInsensitive) == 0) {
    *isConnection = false;
    return true;
  }
  return false;
}

}  // namespace

ServiceHost::ServiceHost(const QDBusConnection& bus, QObject* parent)
    : QDBusVirtualObject(parent), bus_(bus), changed_(this) {
  RegisterCensusTypes();
  watcher_.setConnection(bus_);
  watcher_.setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
  connect(&watcher_, &QDBusServiceWatcher::serviceUnregistered, this, &ServiceHost::OwnerLeft);
  connect(&changed_, &ChangedThrottle::Emit, this, &ServiceHost::EmitChanged);
  // Datagrams and ticks change the census too: watchers hear of those from the manager itself.
  auto watchManager = [this](TCPManager& manager) {
    connect(&manager, &TCPManager::Changed, &changed_, &ChangedThrottle::Note);
  };
  SetTCPManagerCreatedHook(watchManager);
  if (TCPManager* manager = PeekTCPManager()) watchManager(*manager);
}

ServiceHost::~ServiceHost() {
  SetTCPManagerCreatedHook(nullptr);
  if (registered_) bus_.unregisterObject(kRootPath, QDBusConnection::UnregisterTree);
}

bool ServiceHost::Register() {
  registered_ = bus_.registerVirtualObject(kRootPath, this, QDBusConnection::SubPath);
  return registered_;
}

bool ServiceHost::IsIdle() const {
  TCPManager* manager = PeekTCPManager();
  return objects_.empty() && InstanceCount() == 0 && (manager == nullptr || !manager->IsLoaded());
}

QString ServiceHost::introspect(const QString& path) const {
  if (path == kRootPath) return RootIntrospection();
  auto it = objects_.find(path);
  if (it != objects_.end())
    return it->second->kind == Kind::kConnection ? ConnectionIntrospection() : PublicIntrospection();
  return QString();
}

bool ServiceHost::handleMessage(const QDBusMessage& message, const QDBusConnection&) {
  if (message.type() != QDBusMessage::MethodCallMessage) return false;
  const QString path = message.path();

  if (path == kRootPath) {
    Reply(message, InvokeSafely(message, [&] { return InvokeRoot(message); }));
    emit StateChanged();
    return true;
  }

  auto it = objects_.find(path);
  if (it == objects_.end()) {
    if ((path == kConnectionGroup || path == kPublicGroup) &&
        Is(message, kIntrospectableInterface, "Introspect")) {
      QStringList children;
      for (const auto& [objectPath, object] : objects_)
        if (objectPath.startsWith(path + '/')) children << objectPath.mid(path.size() + 1);
      Reply(message, message.createReply(GroupIntrospection(children)));
    } else {
      Reply(message, StandardErrorReply(message, QStringLiteral("UnknownObject"),
                                        QStringLiteral("No object at path %1").arg(path)));
    }
    return true;
  }

  HostedPtr object = it->second;
  if (message.service() != object->owner) {
    Reply(message, StandardErrorReply(message, QStringLiteral("AccessDenied"),
                                      QStringLiteral("The object %1 belongs to another client").arg(path)));
    return true;
  }
  if (object->busy) {
    object->waiting.push_back(message);
    return true;
  }
  Serve(object, message);
  return true;
}

void ServiceHost::Serve(const HostedPtr& object, const QDBusMessage& first) {
  object->busy = true;
  QDBusMessage call = first;
  for (;;) {
    // The call may wait in the network manager's start; calls of other clients run meanwhile.
    Reply(call, InvokeSafely(call, [&] { return InvokeObject(object, call); }));
    changed_.Note();
    if (object->released || object->waiting.empty()) break;
    call = object->waiting.front();
    object->waiting.pop_front();
  }
  object->busy = false;
  if (object->released) {
    for (const QDBusMessage& late : object->waiting)
      Reply(late, StandardErrorReply(late, QStringLiteral("UnknownObject"),
                                     QStringLiteral("The object %1 has been released").arg(object->path)));
    object->waiting.clear();
    if (!object->releaseDone) RunReleaseStep(object);
  }
  emit StateChanged();
}

QDBusMessage ServiceHost::InvokeSafely(const QDBusMessage& call,
                                       const std::function<QDBusMessage()>& invoke) {
  // Nothing thrown may leave a bus handler: the system's errors become its error replies.
  try {
    return invoke();
  } catch (const VbError& e) {
    return ErrorReply(call, e);
  } catch (const std::exception& e) {
    return StandardErrorReply(call, QStringLiteral("Failed"), QString::fromLocal8Bit(e.what()));
  } catch (...) {
    return StandardErrorReply(call, QStringLiteral("Failed"), QStringLiteral("Unexpected failure"));
  }
}

QDBusMessage ServiceHost::InvokeRoot(const QDBusMessage& call) {
  if (Is(call, kServerInterface, "CreateObject")) {
    if (call.signature() != QLatin1String("s")) return InvalidArgs(call, "s");
    return CreateObject(call);
  }
  if (Is(call, kCensusInterface, "Snapshot")) {
    if (!call.signature().isEmpty()) return InvalidArgs(call, "");
    CensusSnapshot snap = TakeCensusSnapshot();
    QDBusMessage reply = call.createReply();
    reply << QVariant::fromValue(snap.applications) << snap.localAddress << snap.running
          << snap.requestCountdown << QVariant::fromValue(snap.counters);
    return reply;
  }
  if (call.interface() == kPropertiesInterface) return PublicProperty(call, globalPublic_);
  if (Is(call, kIntrospectableInterface, "Introspect")) return call.createReply(RootIntrospection());
  if (Is(call, kPeerInterface, "Ping")) return call.createReply();
  return UnknownMethod(call);
}

QDBusMessage ServiceHost::CreateObject(const QDBusMessage& call) {
  const QString id = call.arguments().at(0).toString();
  bool isConnection = false;
  if (!ResolveClass(id, &isConnection))
    throw VbError(kClassNotRegistered, std::string(kAppTitle), "Class not registered");

  auto object = std::make_shared<Hosted>();
  object->owner = call.service();
  if (isConnection) {
    object->kind = Kind::kConnection;
    // The creation step runs before the client gets the object; its errors fail the creation.
    object->connection = std::make_unique<vendrake::Connection>();
    object->path = kConnectionPathPrefix + QString::number(++lastConnectionNumber_);
  } else {
    object->kind = Kind::kPublic;
    object->path = kPublicPathPrefix + QString::number(++lastPublicNumber_);
  }
  objects_[object->path] = object;
  WatchOwner(object->owner);
  return call.createReply(QVariant::fromValue(QDBusObjectPath(object->path)));
}

QDBusMessage ServiceHost::InvokeObject(const HostedPtr& object, const QDBusMessage& call) {
  if (Is(call, kObjectInterface, "Release")) {
    if (!call.signature().isEmpty()) return InvalidArgs(call, "");
    Release(object);
    RunReleaseStep(object);
    return call.createReply();
  }
  if (Is(call, kIntrospectableInterface, "Introspect"))
    return call.createReply(object->kind == Kind::kConnection ? ConnectionIntrospection()
                                                              : PublicIntrospection());
  if (Is(call, kPeerInterface, "Ping")) return call.createReply();

  if (object->kind == Kind::kPublic) {
    if (call.interface() == kPropertiesInterface) return PublicProperty(call, object->publicObject);
    return UnknownMethod(call);
  }

  vendrake::Connection& connection = *object->connection;
  if (call.interface() == kPropertiesInterface) return ConnectionProperty(call, connection);
  if (Is(call, kConnectionInterface, "Initialize")) {
    if (call.signature() != QLatin1String("s")) return InvalidArgs(call, "s");
    connection.Initialize(ToBytes(call.arguments().at(0).toString()));
    return call.createReply();
  }
  if (Is(call, kConnectionInterface, "StartNetworkValidation")) {
    if (!call.signature().isEmpty()) return InvalidArgs(call, "");
    connection.StartNetworkValidation();
    return call.createReply();
  }
  if (Is(call, kConnectionInterface, "Terminate")) {
    if (!call.signature().isEmpty()) return InvalidArgs(call, "");
    connection.Terminate();
    return call.createReply();
  }
  return UnknownMethod(call);
}

QDBusMessage ServiceHost::PublicProperty(const QDBusMessage& call, const vendrake::Public& object) {
  return ReadOnlyProperties(call, kPublicInterface,
                            {{QStringLiteral("GetVersion"), [&] { return FromBytes(object.GetVersion()); }},
                             {QStringLiteral("Identify"), [&] { return FromBytes(object.Identify()); }}});
}

QDBusMessage ServiceHost::ConnectionProperty(const QDBusMessage& call,
                                             const vendrake::Connection& connection) {
  return ReadOnlyProperties(call, kConnectionInterface,
                            {{QStringLiteral("LicenseApplicationName"),
                              [&] { return FromBytes(connection.LicenseApplicationName()); }}});
}

void ServiceHost::Release(const HostedPtr& object) {
  object->released = true;
  objects_.erase(object->path);
}

void ServiceHost::RunReleaseStep(const HostedPtr& object) {
  if (object->releaseDone) return;
  object->releaseDone = true;
  if (object->connection) object->connection->Release();
  changed_.Note();
}

void ServiceHost::ReleaseAll() {
  std::vector<HostedPtr> all;
  for (const auto& [path, object] : objects_) all.push_back(object);
  for (const HostedPtr& object : all) {
    Release(object);
    if (!object->busy) RunReleaseStep(object);
  }
  emit StateChanged();
}

void ServiceHost::WatchOwner(const QString& owner) {
  if (owner.isEmpty() || watchedOwners_.contains(owner)) return;
  watchedOwners_.insert(owner);
  watcher_.addWatchedService(owner);
  // The owner may have left before the watch was in place; the bus answers this question only
  // after it has set up the watch, so one of the two tells.
  QDBusPendingCall pending = bus_.interface()->asyncCall(QStringLiteral("NameHasOwner"), owner);
  auto* check = new QDBusPendingCallWatcher(pending, this);
  connect(check, &QDBusPendingCallWatcher::finished, this, [this, owner](QDBusPendingCallWatcher* w) {
    QDBusPendingReply<bool> reply = *w;
    w->deleteLater();
    if (reply.isValid() && !reply.value()) OwnerLeft(owner);
  });
}

void ServiceHost::OwnerLeft(const QString& owner) {
  if (!watchedOwners_.contains(owner)) return;
  watchedOwners_.remove(owner);
  watcher_.removeWatchedService(owner);
  // Everything the client still held is released at once, as by Release.
  std::vector<HostedPtr> held;
  for (const auto& [path, object] : objects_)
    if (object->owner == owner) held.push_back(object);
  for (const HostedPtr& object : held) {
    Release(object);
    if (!object->busy) RunReleaseStep(object);
  }
  emit StateChanged();
}

void ServiceHost::Reply(const QDBusMessage& call, const QDBusMessage& reply) {
  if (call.isReplyRequired()) bus_.send(reply);
}

void ServiceHost::EmitChanged() {
  bus_.send(QDBusMessage::createSignal(kRootPath, kCensusInterface, QStringLiteral("Changed")));
}

}  // namespace vendrake::dbus
