#include "host/census_readout.h"

#include <QDBusMetaType>

#include "census/running_apps.h"
#include "census/tcp_manager.h"
#include "host/byte_text.h"
#include "host/start_up.h"

namespace vendrake::dbus {

CensusSnapshot TakeCensusSnapshot() {
  CensusSnapshot snap;
  if (RunningApps* census = PeekRunningApps()) {
    for (const RunningApp& app : *census) {
      CensusAppRecord record{FromBytes(app.Name), app.NetCount(), {}};
      for (const Machine& m : app.Machines()) record.machines.append({FromBytes(m.IPAddress), m.AppCount});
      snap.applications.append(std::move(record));
    }
  }
  TCPManager* manager = PeekTCPManager();
  if (manager) {
    snap.localAddress = FromBytes(manager->LocalIP());
    snap.running = manager->IsRunning();
    snap.requestCountdown = manager->ReqCountdown();
  }
  for (int i = 0; i < 7; ++i)
    snap.counters.append(manager && manager->IsLoaded() ? FromBytes(manager->Counter(i))
                                                        : QStringLiteral("0"));
  return snap;
}

void RegisterCensusTypes() {
  qDBusRegisterMetaType<CensusMachineRecord>();
  qDBusRegisterMetaType<QList<CensusMachineRecord>>();
  qDBusRegisterMetaType<CensusAppRecord>();
  qDBusRegisterMetaType<QList<CensusAppRecord>>();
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
  pending_.setSingleShot(true);
  connect(&pending_, &QTimer::timeout, this, &ChangedThrottle::Fire);
}

void ChangedThrottle::Note() {
  if (pending_.isActive()) return;  // already gathered into the next signal
  qint64 since = sinceLast_.isValid() ? sinceLast_.elapsed() : kIntervalMs;
  if (since >= kIntervalMs)
    Fire();
  else
    pending_.start(static_cast<int>(kIntervalMs - since));
}

void ChangedThrottle::Fire() {
  sinceLast_.start();
  emit Emit();
}

}  // namespace vendrake::dbus
