// The records of the History interface as they cross the bus (com.orvane.Vendrake.History.xml).
#pragma once

#include <QDBusArgument>
#include <QList>
#include <QMetaType>
#include <QString>

namespace vendrake::history {

// D-Bus signature (siidxx): application as a string, step and peak as 32-bit ints, average as a
// double, and the two millisecond spans as 64-bit ints.
struct WireStep {  // (siidxx)
  QString application;
  qint32 step = 0;
  qint32 peak = 0;
  double average = 0;
  qint64 inUseMs = 0;
  qint64 seenMs = 0;
};

// A span of time, begin and end in milliseconds.
struct WirePeriod {  // (xx)
  qint64 beginMs = 0;
  qint64 endMs = 0;
};

struct WireCap {  // (si)
  QString application;
  qint32 cap = 0;
};

// An application's cap with the span it was exceeded and the peak reached in it.
struct WireOverdraft {  // (sixxi)
  QString application;
  qint32 cap = 0;
  qint64 beginMs = 0;
  qint64 endMs = 0;
  qint32 peak = 0;
};

// Handle is signed (i) while uid and pid are unsigned (u); how is text.
struct WireInstance {  // (siususxxs)
  QString application;
  qint32 handle = 0;
  quint32 uid = 0;
  QString user;
  quint32 pid = 0;
  QString command;
  qint64 startMs = 0;
  qint64 endMs = 0;
  QString how;
};

QDBusArgument& operator<<(QDBusArgument& a, const WireStep& v);
const QDBusArgument& operator>>(const QDBusArgument& a, WireStep& v);
QDBusArgument& operator<<(QDBusArgument& a, const WirePeriod& v);
const QDBusArgument& operator>>(const QDBusArgument& a, WirePeriod& v);
QDBusArgument& operator<<(QDBusArgument& a, const WireCap& v);
const QDBusArgument& operator>>(const QDBusArgument& a, WireCap& v);
QDBusArgument& operator<<(QDBusArgument& a, const WireOverdraft& v);
const QDBusArgument& operator>>(const QDBusArgument& a, WireOverdraft& v);
QDBusArgument& operator<<(QDBusArgument& a, const WireInstance& v);
const QDBusArgument& operator>>(const QDBusArgument& a, WireInstance& v);

// Makes the records known to Qt D-Bus; safe to call more than once.
void RegisterHistoryWireTypes();

}  // namespace vendrake::history

// These declarations sit at global scope, as the macro requires, and let the records travel in
// QVariant and QDBusArgument.
Q_DECLARE_METATYPE(vendrake::history::WireStep)
Q_DECLARE_METATYPE(vendrake::history::WirePeriod)
Q_DECLARE_METATYPE(vendrake::history::WireCap)
Q_DECLARE_METATYPE(vendrake::history::WireOverdraft)
Q_DECLARE_METATYPE(vendrake::history::WireInstance)
