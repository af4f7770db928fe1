/*
 * A test client for the service's D-Bus interface, for tests that may host the service in the same
 * process. Each Client opens its own named connection to a given bus address. Every call goes
 * through CallAndServe, which runs this thread's event loop until the reply arrives, so that a
 * service on the same thread can answer. Replies are turned into paths, strings or counts, and any
 * error reply is kept in lastError_. WaitUntil polls a condition while events keep being served.
 */
#include "bus_client.h"

#include <QCoreApplication>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <memory>

#include "host/census_readout.h"

namespace vendrake::host_test {
namespace {

// The well-known name that every service call is addressed to.
const QString kService = QStringLiteral("com.orvane.Vendrake");

// Gives each connection a distinct name, "client-1", "client-2" and so on; reusing a name would
// hand back the already open connection.
std::atomic<int> lastClientNumber{0};

// This is the bus's own timeout for each call. The local timer waits one second more, so the bus's
// NoReply error normally arrives first.
constexpr int kCallTimeoutMs = 60000;

// Sends a call and serves this thread's events until its reply comes: a service in this very
// process answers on this thread. The wait has a timer of its own, so that a reply that never
// comes fails the test after the timeout instead of hanging it (the bus library's own wait
// for the GUI thread has been seen to miss its timeout).
QDBusMessage CallAndServe(QDBusConnection& bus, const QDBusMessage& call) {
  // The call is sent asynchronously, so that this thread stays free to serve the request if the
  // service runs here.
  QDBusPendingCall pending = bus.asyncCall(call, kCallTimeoutMs);
  if (!pending.isFinished()) {
    QDBusPendingCallWatcher watcher(pending);
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(kCallTimeoutMs + 1000);
    // The call is checked again because it may have finished while the watcher and timer were
    // being set up. User input stays queued while the loop runs.
    if (!pending.isFinished()) loop.exec(QEventLoop::ExcludeUserInputEvents);
  }
  // The local timer fired first, so a NoReply error is made up here and callers handle it like any
  // failed call.
  if (!pending.isFinished())
    return call.createErrorReply(QDBusError::NoReply, QStringLiteral("no reply within the test's timeout"));
  return pending.reply();
}

}  // namespace

Client::Client(const QString& busAddress)
    : name_(QStringLiteral("client-%1").arg(++lastClientNumber)),
      bus_(QDBusConnection::connectToBus(busAddress, name_)) {
  // Registers the census types that Snapshot replies are later cast to.
  host::RegisterCensusTypes();
}

// Closes only this client's named connection.
Client::~Client() { QDBusConnection::disconnectFromBus(name_); }

QDBusMessage Client::Call(const QString& path, const QString& interface, const QString& member,
                          const QVariantList& args) {
  QDBusMessage call = QDBusMessage::createMethodCall(kService, path, interface, member);
  call.setArguments(args);
  QDBusMessage reply = CallAndServe(bus_, call);
  // lastError_ is set only by failures and is never cleared by a success, so it holds the latest
  // failure.
  if (reply.type() == QDBusMessage::ErrorMessage) lastError_ = reply;
  return reply;
}

// Returns the new object's path, or an empty string if the call failed.
QString Client::Create(const QString& progId) {
  QDBusMessage reply = Call(kRoot, kServer, QStringLiteral("CreateObject"), {progId});
  if (reply.type() != QDBusMessage::ReplyMessage) return {};
  return qdbus_cast<QDBusObjectPath>(reply.arguments().at(0)).path();
}

// Calls are sent in rounds of up to 64 and each round is awaited as a whole. For example, n = 150
// gives rounds of 64, 64 and 22. Paths come back in the order the calls were sent. At the first
// error reply, the paths gathered so far are returned, so the result can be shorter than n.
std::vector<QString> Client::CreateMany(const QString& progId, int n) {
  constexpr int kInFlight = 64;  // well below the bus's bound on calls awaiting a reply (128)
  std::vector<QString> paths;
  while (static_cast<int>(paths.size()) < n) {
    std::vector<QDBusPendingCall> calls;
    // The bound counts paths already gathered plus calls queued this round, so the last round
    // sends only what is still missing.
    for (int i = 0; i < kInFlight && static_cast<int>(paths.size() + calls.size()) < n; ++i) {
      QDBusMessage create =
          QDBusMessage::createMethodCall(kService, kRoot, kServer, QStringLiteral("CreateObject"));
      create << progId;
      calls.push_back(bus_.asyncCall(create, 60000));
    }
    // Every call ends, with its answer or with the timeout's error, and its watcher then posts an
    // event that wakes this loop: waiting for events is bounded.
    size_t finished = 0;
    // The watchers are kept alive until every call has finished, since the lambda counts into the
    // local finished by reference.
    std::vector<std::unique_ptr<QDBusPendingCallWatcher>> watchers;
    for (const QDBusPendingCall& call : calls) {
      watchers.push_back(std::make_unique<QDBusPendingCallWatcher>(call));
      QObject::connect(watchers.back().get(), &QDBusPendingCallWatcher::finished, [&] { ++finished; });
    }
    while (finished < calls.size()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // Replies are read in sending order, so a failure stops before any later reply is used.
    for (const QDBusPendingCall& call : calls) {
      QDBusMessage reply = call.reply();
      if (reply.type() != QDBusMessage::ReplyMessage) {
        lastError_ = reply;
        return paths;
      }
      paths.push_back(qdbus_cast<QDBusObjectPath>(reply.arguments().at(0)).path());
    }
  }
  return paths;
}

// Reads one property through the standard Properties interface. On failure it returns "<error
// name>" text, so tests can compare strings either way.
QString Client::GetProperty(const QString& path, const QString& interface, const QString& name) {
  QDBusMessage reply =
      Call(path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"), {interface, name});
  if (reply.type() != QDBusMessage::ReplyMessage) return QStringLiteral("<error %1>").arg(reply.errorName());
  return qdbus_cast<QDBusVariant>(reply.arguments().at(0)).variant().toString();
}

// An instance is a Connection object that is created, initialized with the application name and
// then validated, in that order. An empty path means one of the three steps failed, and an object
// created before that step is left in place.
QString Client::StartInstance(const QString& app) {
  QString path = Create(QStringLiteral("Vendrake.Connection"));
  if (path.isEmpty()) return {};
  if (Call(path, kConnectionIface, QStringLiteral("Initialize"), {app}).type() != QDBusMessage::ReplyMessage)
    return {};
  if (Call(path, kConnectionIface, QStringLiteral("StartNetworkValidation")).type() !=
      QDBusMessage::ReplyMessage)
    return {};
  return path;
}

// Returns an empty string on success, or the error name.
QString Client::Release(const QString& path) {
  QDBusMessage reply = Call(path, kObjectIface, QStringLiteral("Release"));
  return reply.type() == QDBusMessage::ReplyMessage ? QString() : reply.errorName();
}

// Formats the census as "name=net[ip:count,...]", joined with ';' in reply order, with zero counts
// included.
QString Client::CensusText() {
  QDBusMessage reply = Call(kRoot, kCensusIface, QStringLiteral("Snapshot"));
  if (reply.type() != QDBusMessage::ReplyMessage) return QStringLiteral("<error %1>").arg(reply.errorName());
  auto apps = qdbus_cast<QList<host::CensusAppRecord>>(reply.arguments().at(0));
  QStringList parts;
  for (const auto& app : apps) {
    QStringList machines;
    for (const auto& m : app.machines) machines << QStringLiteral("%1:%2").arg(m.ipAddress).arg(m.appCount);
    parts << QStringLiteral("%1=%2[%3]").arg(app.name).arg(app.netCount).arg(machines.join(','));
  }
  return parts.join(';');
}

// Drops zero counts and sorts machines and applications, so the text does not depend on reply
// order. For example, "Draw=1[b:1];Calc=3[a:3,c:0]" becomes "Calc=3[a:3];Draw=1[b:1]".
QString Client::SortedCensusText() {
  QDBusMessage reply = Call(kRoot, kCensusIface, QStringLiteral("Snapshot"));
  if (reply.type() != QDBusMessage::ReplyMessage) return QStringLiteral("<error %1>").arg(reply.errorName());
  auto apps = qdbus_cast<QList<host::CensusAppRecord>>(reply.arguments().at(0));
  QStringList parts;
  for (const auto& app : apps) {
    QStringList machines;
    for (const auto& m : app.machines)
      if (m.appCount != 0) machines << QStringLiteral("%1:%2").arg(m.ipAddress).arg(m.appCount);
    machines.sort();
    parts << QStringLiteral("%1=%2[%3]").arg(app.name).arg(app.netCount).arg(machines.join(','));
  }
  parts.sort();
  return parts.join(';');
}

// The counters are the fifth argument of Snapshot; a failed call gives default counters.
host::CensusCounters Client::Counters() {
  QDBusMessage reply = Call(kRoot, kCensusIface, QStringLiteral("Snapshot"));
  if (reply.type() != QDBusMessage::ReplyMessage) return {};
  return qdbus_cast<host::CensusCounters>(reply.arguments().at(4));
}

// Returns 0 both for an application missing from the census and for a failed call.
int Client::NetCount(const QString& app) {
  QDBusMessage reply = Call(kRoot, kCensusIface, QStringLiteral("Snapshot"));
  if (reply.type() != QDBusMessage::ReplyMessage) return 0;
  for (const auto& record : qdbus_cast<QList<host::CensusAppRecord>>(reply.arguments().at(0)))
    if (record.name == app) return record.netCount;
  return 0;
}

// Calls the bus daemon itself rather than the service.
QDBusMessage Client::CallBus(const QString& interface, const QString& member, const QVariantList& args) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"), interface, member);
  call.setArguments(args);
  return CallAndServe(bus_, call);
}

// Returns the unique name that currently owns the service name, or an empty string if it is
// unowned or the call fails.
QString Client::ServiceOwner() {
  QDBusMessage reply =
      CallBus(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"), {kService});
  return reply.type() == QDBusMessage::ReplyMessage ? reply.arguments().value(0).toString() : QString();
}

// Returns -1 when the daemon's debug statistics are unavailable or the requested key is missing;
// peak selects the high-water count instead of the current one.
int Client::MatchRules(const QString& uniqueName, bool peak) {
  QDBusMessage reply = CallBus(QStringLiteral("org.freedesktop.DBus.Debug.Stats"),
                               QStringLiteral("GetConnectionStats"), {uniqueName});
  if (reply.type() != QDBusMessage::ReplyMessage) return -1;
  QVariantMap stats = qdbus_cast<QVariantMap>(reply.arguments().value(0));
  QVariant rules = stats.value(peak ? QStringLiteral("PeakMatchRules") : QStringLiteral("MatchRules"));
  return rules.isValid() ? rules.toInt() : -1;
}

// Checks once before waiting, so a condition that is already true returns at once, even with a
// deadline of 0. Otherwise each round serves events for up to 20 ms, sleeps 10 ms and checks again
// until the deadline passes. The last check's result is returned.
bool WaitUntil(const std::function<bool()>& done, int deadlineMs) {
  QDeadlineTimer deadline(deadlineMs);
  bool finished = done();
  while (!finished && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);  // polls another process: nothing of ours to drive
    finished = done();
  }
  return finished;
}

}  // namespace vendrake::host_test
