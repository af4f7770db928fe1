/*
 * Marshals each wire record as a D-Bus structure, field by field in the order of its signature,
 * with a matching extractor for each. RegisterHistoryWireTypes registers the records and their
 * lists with Qt D-Bus a single time, however often it is called.
 */
#include "history/dbus/history_wire.h"

#include <QDBusMetaType>

namespace vendrake::history {

QDBusArgument& operator<<(QDBusArgument& a, const WireStep& v) {
  a.beginStructure();
  // The order here, in the matching operator>>, and in the struct's signature comment must agree,
  // or every field after a mismatch is read as the wrong one.
  a << v.application << v.step << v.peak << v.average << v.inUseMs << v.seenMs;
  a.endStructure();
  return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, WireStep& v) {
  a.beginStructure();
  a >> v.application >> v.step >> v.peak >> v.average >> v.inUseMs >> v.seenMs;
  a.endStructure();
  return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const WirePeriod& v) {
  a.beginStructure();
  a << v.beginMs << v.endMs;
  a.endStructure();
  return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, WirePeriod& v) {
  a.beginStructure();
  a >> v.beginMs >> v.endMs;
  a.endStructure();
  return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const WireCap& v) {
  a.beginStructure();
  a << v.application << v.cap;
  a.endStructure();
  return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, WireCap& v) {
  a.beginStructure();
  a >> v.application >> v.cap;
  a.endStructure();
  return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const WireOverdraft& v) {
  a.beginStructure();
  a << v.application << v.cap << v.beginMs << v.endMs << v.peak;
  a.endStructure();
  return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, WireOverdraft& v) {
  a.beginStructure();
  a >> v.application >> v.cap >> v.beginMs >> v.endMs >> v.peak;
  a.endStructure();
  return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const WireInstance& v) {
  a.beginStructure();
  // Nine fields, the longest record: (siususxxs).
  a << v.application << v.handle << v.uid << v.user << v.pid << v.command << v.startMs << v.endMs << v.how;
  a.endStructure();
  return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, WireInstance& v) {
  a.beginStructure();
  a >> v.application >> v.handle >> v.uid >> v.user >> v.pid >> v.command >> v.startMs >> v.endMs >> v.how;
  a.endStructure();
  return a;
}

void RegisterHistoryWireTypes() {
  // A function-local static is initialised once, even across threads, so later calls register
  // nothing again.
  static const bool once = [] {
    qDBusRegisterMetaType<WireStep>();
    // Lists are registered too, so arrays of each record can be marshalled.
    qDBusRegisterMetaType<QList<WireStep>>();
    qDBusRegisterMetaType<WirePeriod>();
    qDBusRegisterMetaType<QList<WirePeriod>>();
    qDBusRegisterMetaType<WireCap>();
    qDBusRegisterMetaType<QList<WireCap>>();
    qDBusRegisterMetaType<WireOverdraft>();
    qDBusRegisterMetaType<QList<WireOverdraft>>();
    qDBusRegisterMetaType<WireInstance>();
    qDBusRegisterMetaType<QList<WireInstance>>();
    return true;
  }();
  (void)once;
}

}  // namespace vendrake::history
