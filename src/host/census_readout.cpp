/*
 * Builds a snapshot of the census for a D-Bus reply, estimates its size on the wire, and throttles
 * a change signal. TakeCensusSnapshot copies each application with its machines, plus the network
 * manager's address, state and six counters. SnapshotWireBytes adds each text's wire size to fixed
 * amounts per record. The operators and RegisterCensusTypes give the records their D-Bus shape.
 * ChangedThrottle lets Emit fire at most once per kIntervalMs from Note, putting off a note that
 * comes too soon until the interval ends.
 */
#include "host/census_readout.h"

#include <QDBusMetaType>
#include <string>

#include "census/running_apps.h"
#include "dbus/byte_text.h"
#include "dbus/contract.h"
#include "dbus/reply_budget.h"
#include "netmgr/network_manager.h"
#include "service/service.h"

namespace vendrake::host {

CensusSnapshot TakeCensusSnapshot(const Service& service) {
  CensusSnapshot snap;
  // Without a census the application list stays empty; the address, state and counters below are
  // still filled in.
  if (const RunningApps* census = service.CensusIfAny()) {
    for (const RunningApp& app : *census) {
      // The machine list starts empty and is filled by the loop below.
      CensusAppRecord record{dbus::FromBytes(app.name), app.NetCount(), {}};
      for (const Machine& m : app.Machines())
        record.machines.append({dbus::FromBytes(m.ipAddress), m.appCount});
      snap.applications.append(std::move(record));
    }
  }
  const NetworkManager* manager = service.NetworkIfAny();
  if (manager) {
    snap.localAddress = dbus::FromBytes(manager->LocalIP());
    snap.running = manager->IsRunning();
    snap.requestCountdown = manager->RequestCountdown();
  }
  // An unloaded manager shows no counts: the window that showed them is gone.
  const NetworkCounters counters = manager && manager->IsLoaded() ? manager->Counters() : NetworkCounters{};
  // Every counter is inserted under its contract name, so all six keys are present even when they
  // are zero.
  auto put = [&](const char* name, int64_t value) {
    snap.counters.insert(QString::fromLatin1(name), static_cast<qlonglong>(value));
  };
  put(contract::kAppReqSent, counters.requestsSent);
  put(contract::kAppReqAnswered, counters.requestsAnswered);
  put(contract::kAppInfSent, counters.changesSent);
  put(contract::kAppReqReceived, counters.requestsReceived);
  put(contract::kAppResReceived, counters.answersReceived);
  put(contract::kAppInfReceived, counters.changesReceived);
  return snap;
}

qint64 SnapshotWireBytes(const CensusSnapshot& snapshot) {
  // A record's fields after its text with the padding before them, and the padding to the next
  // record's 8-byte boundary: (s i a(si)), (s i), {s x}.
  constexpr qint64 kApplicationFields = 3 + 4 + 4 + 4 + 7;
  constexpr qint64 kMachineFields = 3 + 4 + 4;
  constexpr qint64 kCounterFields = 7 + 8;
  // For example, one application on two machines adds WireBytes(name) + 22, plus 2 ×
  // (WireBytes(ip) + 11). The six counters always add their key sizes plus 6 × 15.
  qint64 bytes = 64 + dbus::WireBytes(snapshot.localAddress);
  for (const CensusAppRecord& app : snapshot.applications) {
    bytes += dbus::WireBytes(app.name) + kApplicationFields;
    for (const CensusMachineRecord& m : app.machines) bytes += dbus::WireBytes(m.ipAddress) + kMachineFields;
  }
  for (auto it = snapshot.counters.cbegin(); it != snapshot.counters.cend(); ++it)
    bytes += dbus::WireBytes(it.key()) + kCounterFields;
  return bytes;
}

void RegisterCensusTypes() {
  // Each record and its list are registered, so that the a(si) and a(sia(si)) arrays can be
  // marshalled from QVariant.
  qDBusRegisterMetaType<CensusMachineRecord>();
  qDBusRegisterMetaType<QList<CensusMachineRecord>>();
  qDBusRegisterMetaType<CensusAppRecord>();
  qDBusRegisterMetaType<QList<CensusAppRecord>>();
  qDBusRegisterMetaType<CensusCounters>();
}

QDBusArgument& operator<<(QDBusArgument& arg, const CensusMachineRecord& record) {
  arg.beginStructure();
  arg << record.ipAddress << record.appCount;
  arg.endStructure();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, CensusMachineRecord& record) {
  arg.beginStructure();
  arg >> record.ipAddress >> record.appCount;
  arg.endStructure();
  return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const CensusAppRecord& record) {
  arg.beginStructure();
  // Marshals as (sia(si)): name, net count, machines.
  arg << record.name << record.netCount << record.machines;
  arg.endStructure();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, CensusAppRecord& record) {
  arg.beginStructure();
  arg >> record.name >> record.netCount >> record.machines;
  arg.endStructure();
  return arg;
}

ChangedThrottle::ChangedThrottle(QObject* parent) : QObject(parent) {
  // Single-shot, so that one pending timer stands for every note gathered within an interval.
  pending_.setSingleShot(true);
  connect(&pending_, &QTimer::timeout, this, &ChangedThrottle::Fire);
}

void ChangedThrottle::Note() {
  if (pending_.isActive()) return;  // already gathered into the next signal
  // A timer never started counts as a full interval, so the first note fires at once.
  qint64 since = sinceLast_.isValid() ? sinceLast_.elapsed() : kIntervalMs;
  // A note 300 ms after the last signal waits the remaining kIntervalMs − 300 ms; a note at or
  // past the interval fires now.
  if (since >= kIntervalMs)
    Fire();
  else
    pending_.start(static_cast<int>(kIntervalMs - since));
}

void ChangedThrottle::Fire() {
  // Restarting before emitting measures the next interval from this signal, whether Note or the
  // timer fired it.
  sinceLast_.start();
  emit Emit();
}

}  // namespace vendrake::host
