#include "host/census_readout.h"

#include <QDBusMetaType>
#include <cstdlib>
#include <string>

#include "census/running_apps.h"
#include "dbus/byte_text.h"
#include "netmgr/network_manager.h"
#include "dbus/contract.h"
#include "host/start_up.h"

namespace vendrake::dbus {
namespace {

struct CounterCaption {
  const char* name;
  int index;  // of the network manager's counter caption
};

constexpr CounterCaption kCounterCaptions[] = {
    {contract::kAppReqSent, 0},     {contract::kAppReqAnswered, 1}, {contract::kAppInfSent, 2},
    {contract::kAppReqReceived, 4}, {contract::kAppResReceived, 5}, {contract::kAppInfReceived, 6},
};

// A caption holds a whole number written by the window's counting (beyond 10^15 in exponent form).
qlonglong CountOf(const std::string& caption) {
  return static_cast<qlonglong>(std::strtod(caption.c_str(), nullptr));
}

}  // namespace

CensusSnapshot TakeCensusSnapshot() {
  CensusSnapshot snap;
  if (RunningApps* census = PeekRunningApps()) {
    for (const RunningApp& app : *census) {
      CensusAppRecord record{FromBytes(app.name), app.NetCount(), {}};
      for (const Machine& m : app.Machines()) record.machines.append({FromBytes(m.ipAddress), m.appCount});
      snap.applications.append(std::move(record));
    }
  }
  NetworkManager* manager = PeekNetworkManager();
  if (manager) {
    snap.localAddress = FromBytes(manager->LocalIP());
    snap.running = manager->IsRunning();
    snap.requestCountdown = manager->RequestCountdown();
  }
  // The window's counters are captions today; the fourth one shows the countdown, which the
  // snapshot carries on its own.
  const bool loaded = manager && manager->IsLoaded();
  for (const auto& [name, index] : kCounterCaptions)
    snap.counters.insert(QString::fromLatin1(name), loaded ? CountOf(manager->Counter(index)) : 0);
  return snap;
}

void RegisterCensusTypes() {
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
