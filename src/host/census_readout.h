// The census read-out on the bus: what the service's census and network manager hold, as one
// snapshot, and a Changed signal for watchers when the census changes. It looks without creating or
// changing anything.
#pragma once

#include <QDBusArgument>
#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>

namespace vendrake {
class Service;
}

namespace vendrake::host {

struct CensusMachineRecord {
  QString ipAddress;
  int appCount = 0;
};

struct CensusAppRecord {
  QString name;
  int netCount = 0;
  QList<CensusMachineRecord> machines;
};

// The message counters by their names on the bus (a{sx}).
using CensusCounters = QMap<QString, qlonglong>;

// (a(sia(si)) applications, s localAddress, b running, i requestCountdown, a{sx} counters)
struct CensusSnapshot {
  QList<CensusAppRecord> applications;  // in enumeration order
  QString localAddress;
  bool running = false;
  int requestCountdown = 0;
  CensusCounters counters;  // every name of the contract, also when the manager is not loaded
};

// The census as it stands. With no network manager yet, or one unloaded, the counters are 0.
CensusSnapshot TakeCensusSnapshot(const Service& service);

// What the snapshot takes in a reply at most, so that it can be measured against the bus's limit.
qint64 SnapshotWireBytes(const CensusSnapshot& snapshot);

// Makes the record types known to the bus marshalling; call once before the first snapshot is sent.
void RegisterCensusTypes();

QDBusArgument& operator<<(QDBusArgument& arg, const CensusMachineRecord& record);
const QDBusArgument& operator>>(const QDBusArgument& arg, CensusMachineRecord& record);
QDBusArgument& operator<<(QDBusArgument& arg, const CensusAppRecord& record);
const QDBusArgument& operator>>(const QDBusArgument& arg, CensusAppRecord& record);

// Emits at most one Changed per interval: the first change at once, later ones gathered into one
// signal at the end of the interval, so a burst of datagrams costs watchers a few signals a second.
class ChangedThrottle : public QObject {
  Q_OBJECT

 public:
  static constexpr int kIntervalMs = 250;  // at most 4 signals a second

  explicit ChangedThrottle(QObject* parent = nullptr);
  void Note();

 signals:
  void Emit();

 private:
  void Fire();
  QTimer pending_;
  QElapsedTimer sinceLast_;
};

}  // namespace vendrake::host

Q_DECLARE_METATYPE(vendrake::host::CensusMachineRecord)
Q_DECLARE_METATYPE(vendrake::host::CensusAppRecord)
Q_DECLARE_METATYPE(vendrake::host::CensusCounters)
