// A client of the service on a bus: its own connection, hence its own unique name. Its calls serve
// the caller's event loop while they wait, so a service in the same process answers them too.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <functional>
#include <vector>

#include "host/census_readout.h"

namespace vendrake::host_test {

class Client {
 public:
  explicit Client(const QString& busAddress);
  ~Client();

  QDBusMessage Call(const QString& path, const QString& interface, const QString& member,
                    const QVariantList& args = {});
  // The path of a created object; empty on an error reply (kept in LastError()).
  QString Create(const QString& progId);
  // Creates n objects of the class with many calls in flight at a time; the paths, fewer when a
  // creation failed (its error in LastError()).
  std::vector<QString> CreateMany(const QString& progId, int n);
  QString GetProperty(const QString& path, const QString& interface, const QString& name);
  // Creates a Connection, logs on with app and starts it; the object path, or empty.
  QString StartInstance(const QString& app);
  QString Release(const QString& path);  // "" when the release succeeded, else the error name

  // (Name, NetCount, [(IPAddress, AppCount)]) of the census read-out, as text:
  // "Editor=3[10.77.5.1:1,10.77.5.2:2]" for each application, joined by ";".
  QString CensusText();
  // The same sorted by application and by machine, machine records of count 0 left out: how two
  // peers that heard the same datagrams in another order compare.
  QString SortedCensusText();
  // The message counters by name.
  host::CensusCounters Counters();
  // The application's network-wide count in the census read-out; 0 when it has no record.
  int NetCount(const QString& app);

  // A call to the bus itself (org.freedesktop.DBus).
  QDBusMessage CallBus(const QString& interface, const QString& member, const QVariantList& args = {});
  // The unique name that owns the service's name; empty when none does.
  QString ServiceOwner();
  // The match rules that the bus holds for a connection, now and at most so far; -1 when the bus
  // keeps no statistics.
  int MatchRules(const QString& uniqueName, bool peak = false);

  QDBusConnection& Bus() { return bus_; }
  const QDBusMessage& LastError() const { return lastError_; }

 private:
  QString name_;
  QDBusConnection bus_;
  QDBusMessage lastError_;
};

inline const QString kRoot = QStringLiteral("/com/orvane/Vendrake");
inline const QString kServer = QStringLiteral("com.orvane.Vendrake.Server");
inline const QString kConnectionIface = QStringLiteral("com.orvane.Vendrake.Connection");
inline const QString kObjectIface = QStringLiteral("com.orvane.Vendrake.Object");
inline const QString kPublicIface = QStringLiteral("com.orvane.Vendrake.Public");
inline const QString kCensusIface = QStringLiteral("com.orvane.Vendrake.Census");

// Counts the bus signals it is connected to.
class SignalCounter : public QObject {
  Q_OBJECT

 public:
  int count = 0;

 public slots:
  void Count() { ++count; }
};

// Serves the event loop until done() holds or the deadline passes; returns done(). The deadline
// only bounds a failing run.
bool WaitUntil(const std::function<bool()>& done, int deadlineMs = 10000);

}  // namespace vendrake::host_test
