#include "host/service_host.h"

#include <malloc.h>

#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QPointer>
#include <QVariantMap>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include "dbus/byte_text.h"
#include "dbus/reply_budget.h"
#include "host/dbus_errors.h"
#include "host/dbus_names.h"
#include "host/introspection.h"
#include "host/object_limits.h"
#include "netmgr/network_manager.h"
#include "support/config.h"

namespace vendrake::host {
namespace {

const QString kConnectionProgId = QStringLiteral("Vendrake.Connection");
const QString kPublicProgId = QStringLiteral("Vendrake.Public");
const QString kConnectionClassId = QStringLiteral("{47E9EDA7-E918-45AA-83B2-BA4736DEC49D}");
const QString kPublicClassId = QStringLiteral("{B7F9726A-8CEC-448F-A379-71BD11629F5B}");

const QString kConnectionGroup = kRootPath + QStringLiteral("/Connection");
const QString kPublicGroup = kRootPath + QStringLiteral("/Public");

const QString kBusService = QStringLiteral("org.freedesktop.DBus");
const QString kBusPath = QStringLiteral("/org/freedesktop/DBus");
const QString kBusInterface = QStringLiteral("org.freedesktop.DBus");
// Where the bus library reports, on this side of the socket, that the connection has gone.
const QString kLocalPath = QStringLiteral("/org/freedesktop/DBus/Local");
const QString kLocalInterface = QStringLiteral("org.freedesktop.DBus.Local");

// How long the release of departed clients' objects may hold the loop at a go. A client that
// leaves with thousands of objects must not keep every other client waiting: other calls, datagrams
// and ticks run between the slices.
constexpr qint64 kReleaseSliceMs = 5;

// After a release of at least this many departed objects the freed memory goes back to the
// system; smaller ones are left to the allocator, which reuses them for the next clients.
constexpr int kTrimAfterReleases = 1024;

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
  // GetAll lists it. A property whose every read has a consequence is read only by name, so that a
  // tool listing all properties changes nothing.
  bool listed = true;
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
      for (const ReadOnlyProperty& property : properties)
        if (property.listed) values.insert(property.name, property.read());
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

// The error reply for what a call failed with: the system's errors as its own error replies.
QDBusMessage FailureReply(const QDBusMessage& call, std::exception_ptr failed) {
  try {
    std::rethrow_exception(failed);
  } catch (const ServiceError& e) {
    return ErrorReply(call, e);
  } catch (const std::exception& e) {
    return StandardErrorReply(call, QStringLiteral("Failed"), QString::fromLocal8Bit(e.what()));
  } catch (...) {
    return StandardErrorReply(call, QStringLiteral("Failed"), QStringLiteral("Unexpected failure"));
  }
}

}  // namespace

ServiceHost::ServiceHost(const QDBusConnection& bus, Service& service, QObject* parent)
    : QDBusVirtualObject(parent), bus_(bus), service_(service), changed_(this) {
  RegisterCensusTypes();
  // One match rule for the departures of all clients: the bus grants a connection only so many
  // rules (512 by default), so a rule per client would leave the objects of the later ones behind.
  bus_.connect(kBusService, kBusPath, kBusInterface, QStringLiteral("NameOwnerChanged"), this,
               SLOT(NameOwnerChanged(QString, QString, QString)));
  bus_.connect(QString(), kLocalPath, kLocalInterface, QStringLiteral("Disconnected"), this,
               SLOT(Disconnected()));
  releaseTimer_.setSingleShot(true);
  releaseTimer_.setInterval(0);
  connect(&releaseTimer_, &QTimer::timeout, this, &ServiceHost::ReleaseSlice);
  connect(&changed_, &ChangedThrottle::Emit, this, &ServiceHost::EmitChanged);
  // Watchers hear of every change of the census, whatever made it: a datagram, a round, a client.
  service_.AddCensusObserver(this);
}

ServiceHost::~ServiceHost() {
  service_.RemoveCensusObserver(this);
  bus_.disconnect(kBusService, kBusPath, kBusInterface, QStringLiteral("NameOwnerChanged"), this,
                  SLOT(NameOwnerChanged(QString, QString, QString)));
  bus_.disconnect(QString(), kLocalPath, kLocalInterface, QStringLiteral("Disconnected"), this,
                  SLOT(Disconnected()));
  if (registered_) bus_.unregisterObject(kRootPath, QDBusConnection::UnregisterTree);
}

bool ServiceHost::Register() {
  registered_ = bus_.registerVirtualObject(kRootPath, this, QDBusConnection::SubPath);
  return registered_;
}

void ServiceHost::ServeOnRoot(RootInterface interface) { rootInterfaces_.push_back(std::move(interface)); }

QString ServiceHost::RootXml() const {
  QString features;
  for (const RootInterface& served : rootInterfaces_) features += served.introspectionXml;
  return RootIntrospection(features);
}

void ServiceHost::OnCensusChanged(std::span<const CountChange> /*changes*/) { changed_.Note(); }

bool ServiceHost::IsIdle() const {
  const NetworkManager* manager = service_.NetworkIfAny();
  return objects_.empty() && !clients_.AnyWaiting() && service_.InstanceCount() == 0 &&
         (manager == nullptr || !manager->IsLoaded());
}

QString ServiceHost::introspect(const QString& path) const {
  if (path == kRootPath) return RootXml();
  auto it = objects_.find(path);
  if (it != objects_.end())
    return it->second->kind == Kind::kConnection ? ConnectionIntrospection() : PublicIntrospection();
  return QString();
}

bool ServiceHost::handleMessage(const QDBusMessage& message, const QDBusConnection&) {
  if (message.type() != QDBusMessage::MethodCallMessage) return false;
  const QString path = message.path();

  if (path == kRootPath) {
    if (Is(message, kServerInterface, "CreateObject") && !ClientIdentified(message)) {
      // Answered once the bus has said who the client is (AskWhoItIs).
      emit StateChanged();
      return true;
    }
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
    QDBusMessage reply = InvokeSafely(call, [&] { return InvokeObject(object, call); });
    // Answered later: Answered sends the reply and goes on with the calls held back meanwhile.
    if (reply.type() == QDBusMessage::InvalidMessage) return;
    Reply(call, reply);
    if (object->released || object->waiting.empty()) break;
    call = object->waiting.front();
    object->waiting.pop_front();
  }
  Idle(object);
}

QDBusMessage ServiceHost::AnswerLater(const HostedPtr& object, const QDBusMessage& call,
                                      const std::function<void(Answer)>& begin) {
  struct Pending {
    bool begun = false;  // begin has returned: an answer from now on is a later one
    std::optional<QDBusMessage> reply;
  };
  auto pending = std::make_shared<Pending>();
  // The host may be gone by the time the work ends (the daemon stopping): nobody is left to answer.
  QPointer<ServiceHost> self(this);
  begin([self, pending, object, call](std::exception_ptr failed, const QDBusMessage& reply) {
    QDBusMessage answer = failed ? FailureReply(call, failed) : reply;
    if (!pending->begun) {
      pending->reply = answer;
    } else if (self) {
      self->Answered(object, call, answer);
    }
  });
  pending->begun = true;
  return pending->reply ? *pending->reply : QDBusMessage();
}

void ServiceHost::Answered(const HostedPtr& object, const QDBusMessage& call, const QDBusMessage& reply) {
  Reply(call, reply);
  if (!object->released && !object->waiting.empty()) {
    QDBusMessage next = object->waiting.front();
    object->waiting.pop_front();
    Serve(object, next);
    return;
  }
  Idle(object);
}

void ServiceHost::Idle(const HostedPtr& object) {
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
  } catch (...) {
    return FailureReply(call, std::current_exception());
  }
}

QDBusMessage ServiceHost::InvokeRoot(const QDBusMessage& call) {
  if (Is(call, kServerInterface, "CreateObject")) {
    if (call.signature() != QLatin1String("s")) return InvalidArgs(call, "s");
    return CreateObject(call);
  }
  if (Is(call, kCensusInterface, "Snapshot")) {
    if (!call.signature().isEmpty()) return InvalidArgs(call, "");
    CensusSnapshot snap = TakeCensusSnapshot(service_);
    // The census's bounds keep it below the budget; this holds whatever they are set to.
    if (qint64 bytes = SnapshotWireBytes(snap); bytes > dbus::ReplyBudgetBytes())
      return dbus::ReplyTooLarge(
          call, bytes,
          QStringLiteral("the census has grown larger than the bus carries: lower its bounds "
                         "(CENSUS_MAX_APPLICATIONS, CENSUS_MAX_MACHINE_RECORDS)"));
    QDBusMessage reply = call.createReply();
    reply << QVariant::fromValue(snap.applications) << snap.localAddress << snap.running
          << snap.requestCountdown << QVariant::fromValue(snap.counters);
    return reply;
  }
  for (const RootInterface& served : rootInterfaces_)
    if (call.interface() == served.name) return served.invoke(call);
  if (call.interface() == kPropertiesInterface) return PublicProperty(call, globalPublic_);
  if (Is(call, kIntrospectableInterface, "Introspect")) return call.createReply(RootXml());
  if (Is(call, kPeerInterface, "Ping")) return call.createReply();
  return UnknownMethod(call);
}

bool ServiceHost::ClientIdentified(const QDBusMessage& creation) {
  const QString owner = creation.service();
  BusClients::Client* client = clients_.Find(owner);
  if (client != nullptr && client->identified) return true;
  if (client == nullptr) {
    client = &clients_.Add(owner);
    AskWhoItIs(owner);
  }
  client->waiting.push_back(creation);
  return false;
}

void ServiceHost::AskWhoItIs(const QString& owner) {
  // The per-user bound needs the client's Unix user. The answer also tells a client that left
  // before its first creation was seen: the bus then knows no such name.
  QDBusMessage ask = QDBusMessage::createMethodCall(kBusService, kBusPath, kBusInterface,
                                                    QStringLiteral("GetConnectionUnixUser"));
  ask << owner;
  auto* answer = new QDBusPendingCallWatcher(bus_.asyncCall(ask), this);
  connect(answer, &QDBusPendingCallWatcher::finished, this, [this, owner](QDBusPendingCallWatcher* w) {
    QDBusPendingReply<uint> reply = *w;
    w->deleteLater();
    if (reply.isError() &&
        reply.error().name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")) {
      OwnerLeft(owner);
      return;
    }
    // A bus that cannot tell the user (no Unix credentials) leaves only the per-connection bound.
    Admit(owner, reply.isValid() ? std::optional<uint32_t>(reply.value()) : std::nullopt);
  });
}

void ServiceHost::Admit(const QString& owner, std::optional<uint32_t> user) {
  BusClients::Client* client = clients_.Find(owner);
  if (client == nullptr) return;  // it has left meanwhile
  clients_.Identify(*client, user);
  std::vector<QDBusMessage> waiting = std::move(client->waiting);
  client->waiting.clear();
  for (const QDBusMessage& creation : waiting)
    Reply(creation, InvokeSafely(creation, [&] { return InvokeRoot(creation); }));
  emit StateChanged();
}

QDBusMessage ServiceHost::CreateObject(const QDBusMessage& call) {
  const QString id = call.arguments().at(0).toString();
  bool isConnection = false;
  if (!ResolveClass(id, &isConnection))
    throw ServiceError(kClassNotRegistered, std::string(kAppTitle), "Class not registered");
  if (std::optional<QString> refusal = clients_.Refusal(call.service(), ReadObjectLimits()))
    return StandardErrorReply(call, QStringLiteral("LimitsExceeded"), *refusal);

  auto object = std::make_shared<Hosted>();
  object->owner = call.service();
  object->serial = ++lastSerial_;
  if (isConnection) {
    object->kind = Kind::kConnection;
    // The creation step runs before the client gets the object; its errors fail the creation.
    ClientIdentity client;
    client.uniqueName = object->owner.toStdString();
    if (const BusClients::Client* known = clients_.Find(object->owner)) client.uid = known->user;
    object->connection = std::make_unique<host::Connection>(service_, std::move(client));
    object->path = kConnectionPathPrefix + QString::number(++lastConnectionNumber_);
  } else {
    object->kind = Kind::kPublic;
    object->path = kPublicPathPrefix + QString::number(++lastPublicNumber_);
  }
  objects_[object->path] = object;
  clients_.Hold(object->owner, object->serial, object->path);
  return call.createReply(QVariant::fromValue(QDBusObjectPath(object->path)));
}

QDBusMessage ServiceHost::InvokeObject(const HostedPtr& object, const QDBusMessage& call) {
  if (Is(call, kObjectInterface, "Release")) {
    if (!call.signature().isEmpty()) return InvalidArgs(call, "");
    Release(object, InstanceEnding::kRelease);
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

  host::Connection& connection = *object->connection;
  if (call.interface() == kPropertiesInterface) return ConnectionProperty(call, connection);
  if (Is(call, kConnectionInterface, "Initialize")) {
    if (call.signature() != QLatin1String("s")) return InvalidArgs(call, "s");
    connection.Initialize(dbus::ToBytes(call.arguments().at(0).toString()));
    return call.createReply();
  }
  if (Is(call, kConnectionInterface, "StartNetworkValidation")) {
    if (!call.signature().isEmpty()) return InvalidArgs(call, "");
    return AnswerLater(object, call, [&](Answer answer) {
      connection.StartNetworkValidation(
          [answer, call](std::exception_ptr failed) { answer(failed, call.createReply()); });
    });
  }
  if (Is(call, kConnectionInterface, "StartWaiting")) {
    if (call.signature() != QLatin1String("i")) return InvalidArgs(call, "i");
    const int seconds = call.arguments().at(0).toInt();
    std::optional<int32_t> wait;
    if (seconds >= 0) wait = seconds;
    return AnswerLater(object, call, [&](Answer answer) {
      connection.StartWaiting(
          wait, [answer, call](std::exception_ptr failed) { answer(failed, call.createReply()); });
    });
  }
  if (Is(call, kConnectionInterface, "Refile")) {
    if (call.signature() != QLatin1String("x")) return InvalidArgs(call, "x");
    const qlonglong startedAtMs = call.arguments().at(0).toLongLong();
    return AnswerLater(object, call, [&](Answer answer) {
      connection.Refile(startedAtMs, [answer, call](std::exception_ptr failed, bool kept) {
        answer(failed, call.createReply(QVariant(kept)));
      });
    });
  }
  if (Is(call, kConnectionInterface, "RunsProcess")) {
    if (call.signature() != QLatin1String("u")) return InvalidArgs(call, "u");
    QDBusReply<uint> caller = bus_.interface()->servicePid(object->owner);
    connection.RunsProcess(call.arguments().at(0).toUInt(), caller.isValid() ? caller.value() : 0);
    return call.createReply();
  }
  if (Is(call, kConnectionInterface, "Terminate")) {
    if (!call.signature().isEmpty()) return InvalidArgs(call, "");
    connection.Terminate();
    return call.createReply();
  }
  return UnknownMethod(call);
}

QDBusMessage ServiceHost::PublicProperty(const QDBusMessage& call, const host::Public& object) {
  return ReadOnlyProperties(
      call, kPublicInterface,
      {{QStringLiteral("GetVersion"), [&] { return dbus::FromBytes(object.GetVersion()); }},
       // Every read draws the next value of the process's one sequence.
       {QStringLiteral("Identify"), [&] { return dbus::FromBytes(object.Identify()); },
        /*listed=*/false}});
}

QDBusMessage ServiceHost::ConnectionProperty(const QDBusMessage& call, const host::Connection& connection) {
  return ReadOnlyProperties(call, kConnectionInterface,
                            {{QStringLiteral("LicenseApplicationName"),
                              [&] { return dbus::FromBytes(connection.LicenseApplicationName()); }}});
}

void ServiceHost::Release(const HostedPtr& object, InstanceEnding why) {
  object->released = true;
  object->ending = why;
  objects_.erase(object->path);
  clients_.Drop(object->owner, object->serial);
}

void ServiceHost::RunReleaseStep(const HostedPtr& object) {
  if (object->releaseDone) return;
  object->releaseDone = true;
  // A started connection's end changes the census, and the watchers hear of it from there.
  if (object->connection) object->connection->Release(object->ending);
}

void ServiceHost::ReleaseAll() {
  departed_.clear();
  for (BusClients::Client& client : clients_.RemoveAll())
    for (const QDBusMessage& creation : client.waiting)
      Reply(creation, StandardErrorReply(creation, QStringLiteral("Failed"),
                                         QStringLiteral("The service is stopping")));
  std::vector<HostedPtr> all;
  for (const auto& [path, object] : objects_) all.push_back(object);
  for (const HostedPtr& object : all) {
    Release(object, InstanceEnding::kServiceStopped);
    if (!object->busy) {
      RunReleaseStep(object);
    } else if (object->connection) {
      // A start waiting for a seat ends here; its answer runs the release step.
      object->connection->AbandonStart();
    }
  }
  emit StateChanged();
}

void ServiceHost::NameOwnerChanged(const QString& name, const QString& oldOwner, const QString& newOwner) {
  // A unique name never changes hands: losing its owner means the client left the bus.
  if (newOwner.isEmpty() && name == oldOwner && name.startsWith(QLatin1Char(':'))) OwnerLeft(name);
}

void ServiceHost::Disconnected() { emit BusLost(); }

void ServiceHost::OwnerLeft(const QString& owner) {
  if (clients_.Find(owner) == nullptr) return;
  // Creations still waiting go unanswered: nobody is there to hear.
  BusClients::Client gone = clients_.Remove(owner);
  if (gone.held.empty()) {
    emit StateChanged();
    return;
  }
  // Everything the client still held is released as by Release, in slices of the loop's time.
  for (const auto& [serial, path] : gone.held) {
    auto it = objects_.find(path);
    if (it != objects_.end()) departed_.push_back(it->second);
  }
  if (!releaseTimer_.isActive()) releaseTimer_.start();
}

void ServiceHost::ReleaseSlice() {
  QElapsedTimer spent;
  spent.start();
  while (!departed_.empty()) {
    HostedPtr object = std::move(departed_.front());
    departed_.pop_front();
    if (object->released) continue;
    Release(object, InstanceEnding::kClientLeft);
    if (!object->busy) {
      RunReleaseStep(object);
    } else if (object->connection) {
      // Nobody waits for a start whose client has left: a wait for a seat leaves the line, and its
      // answer runs the release step.
      object->connection->AbandonStart();
    }
    ++releasedSinceTrim_;
    if (spent.elapsed() >= kReleaseSliceMs) break;
  }
  if (!departed_.empty()) {
    releaseTimer_.start();
  } else if (releasedSinceTrim_ >= kTrimAfterReleases) {
    // Departures have freed thousands of objects: their memory goes back to the system instead of
    // staying with the service for the rest of its run.
    releasedSinceTrim_ = 0;
    malloc_trim(0);
  }
  emit StateChanged();
}

void ServiceHost::Reply(const QDBusMessage& call, const QDBusMessage& reply) {
  // No reply yet: a feature answers the call later, from where it finishes it.
  if (reply.type() == QDBusMessage::InvalidMessage) return;
  if (call.isReplyRequired()) bus_.send(reply);
}

void ServiceHost::EmitChanged() {
  bus_.send(QDBusMessage::createSignal(kRootPath, kCensusInterface, QStringLiteral("Changed")));
}

}  // namespace vendrake::host
