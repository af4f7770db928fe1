/*
 * Turns the service's observer events into calls on the history recorder, describing each instance
 * by its client's user, process and command line. The constructor hands the adaptor a way to name
 * callers on the bus, then subscribes the recorder to census changes and this object to service
 * events; the destructor removes both subscriptions in reverse order. Whatever the service was not
 * told about a client, its uid or pid, is asked of the bus while the client is still connected.
 * Start waits become wait records with a text outcome.
 */
#include "history/dbus/history_feature.h"

#include <QDBusConnectionInterface>
#include <QDBusReply>

#include "history/process_identity.h"

namespace vendrake::history {

namespace {

// Maps each InstanceEnding to the InstanceEnd of the same name.
InstanceEnd EndOf(InstanceEnding ending) {
  switch (ending) {
    case InstanceEnding::kTerminate:
      return InstanceEnd::kTerminate;
    case InstanceEnding::kRelease:
      return InstanceEnd::kRelease;
    case InstanceEnding::kClientLeft:
      return InstanceEnd::kClientLeft;
    case InstanceEnding::kServiceStopped:
      return InstanceEnd::kServiceStopped;
  }
  // Reached only for a value outside the listed enumerators; such an ending is recorded as a
  // terminate.
  return InstanceEnd::kTerminate;
}

}  // namespace

HistoryFeature::HistoryFeature(Service& service, HistoryRuntime& runtime, QDBusConnection bus)
    : service_(service), runtime_(runtime), bus_(std::move(bus)) {
  // Callers of the history are known by the bus its clients are on.
  runtime_.adaptor().IdentifyCallers(Readers::On(bus_));
  // The recorder hears census changes directly; this object only relays service and instance
  // events.
  service_.AddCensusObserver(&runtime_.recorder());
  service_.AddServiceObserver(this);
}

// Undoes the constructor's two subscriptions in reverse order.
HistoryFeature::~HistoryFeature() {
  service_.RemoveServiceObserver(this);
  service_.RemoveCensusObserver(&runtime_.recorder());
}

void HistoryFeature::OnServiceStarted() { runtime_.OnServiceStarted(); }

void HistoryFeature::OnServiceStopped() { runtime_.recorder().OnServiceStopped(); }

void HistoryFeature::OnInstanceStarted(const InstanceInfo& instance) {
  runtime_.recorder().OnInstanceStarted(Describe(instance, bus_));
}

void HistoryFeature::OnInstanceProcess(const InstanceInfo& instance) {
  // Without a known pid nothing is passed on; the command line is read from that pid at this
  // moment.
  if (instance.client.pid) runtime_.recorder().OnInstanceProcess(instance.handle, *instance.client.pid, CommandLine(*instance.client.pid));
}

void HistoryFeature::OnInstanceEnded(const InstanceInfo& instance) {
  runtime_.recorder().OnInstanceEnded(instance.handle, EndOf(instance.ending));
}

void HistoryFeature::OnStartWait(const StartWait& wait) {
  WaitRecord record;
  record.application = wait.application;
  // Without a network manager the record's machine keeps its default.
  if (const NetworkManager* network = service_.NetworkIfAny()) record.machine = network->LocalIP();
  std::optional<uint32_t> uid = wait.client.uid;
  // The bus is asked only when the service has no uid and the client has a unique name; an invalid
  // reply leaves the uid unknown, so uid and user keep their defaults.
  if (!uid && !wait.client.uniqueName.empty()) {
    QDBusReply<uint> reply = bus_.interface()->serviceUid(QString::fromStdString(wait.client.uniqueName));
    if (reply.isValid()) uid = reply.value();
  }
  if (uid) {
    record.uid = *uid;
    record.user = UserName(*uid);
  }
  record.waitedMs = wait.waitedMs;
  // No default branch: a step outside these leaves the outcome at its default.
  switch (wait.step) {
    case WaitStep::kRefused:
      record.outcome = "refused";
      break;
    case WaitStep::kQueued:
      record.outcome = "queued";
      break;
    case WaitStep::kAdmitted:
      record.outcome = "admitted";
      break;
    case WaitStep::kTimedOut:
      record.outcome = "timed-out";
      break;
    case WaitStep::kLeft:
      record.outcome = "left";
      break;
  }
  runtime_.recorder().OnStartWait(std::move(record));
}

InstanceRecord HistoryFeature::Describe(const InstanceInfo& instance, const QDBusConnection& bus) {
  InstanceRecord record;
  record.application = instance.application;
  record.handle = instance.handle;
  // A refiled instance carries its earlier start; otherwise startMs stays 0 and the recorder
  // stamps the current time.
  if (instance.refiled) {
    record.refiled = true;
    record.startMs = instance.startedAtMs;
  }
  const QString client = QString::fromStdString(instance.client.uniqueName);
  // An empty unique name means no bus queries at all, so only what the service was told describes
  // the client.
  QDBusConnectionInterface* daemon = client.isEmpty() ? nullptr : bus.interface();
  // The bus knows the ids of a client that is still connected; one that has left is described by
  // what the service was told.
  std::optional<uint32_t> uid = instance.client.uid;
  if (!uid && daemon != nullptr) {
    QDBusReply<uint> reply = daemon->serviceUid(client);
    if (reply.isValid()) uid = reply.value();
  }
  std::optional<uint32_t> pid = instance.client.pid;
  if (!pid && daemon != nullptr) {
    QDBusReply<uint> reply = daemon->servicePid(client);
    if (reply.isValid()) pid = reply.value();
  }
  if (uid) {
    record.uid = *uid;
    record.user = UserName(*uid);
  }
  if (pid) {
    record.pid = *pid;
    record.command = CommandLine(*pid);
  }
  return record;
}

}  // namespace vendrake::history
