// What the daemon tests stand on: a sandbox LAN of their own (hosts in network namespaces, so that
// no census datagram reaches this machine's network), a private dbus-daemon per host, the daemon
// `vendrake` started inside a host, and clients that call it over the bus.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QVariantList>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/census_readout.h"
#include "private_bus.h"
#include "trace_lines.h"

namespace vendrake::host_test {

// Why daemon tests cannot run here ("" when they can): they need root and `ip netns`.
std::string DaemonTestsUnavailable();

// A sandbox LAN of n hosts, brought up for the test and torn down after it.
class SandboxLan {
 public:
  explicit SandboxLan(int hosts);
  ~SandboxLan();
  SandboxLan(const SandboxLan&) = delete;
  SandboxLan& operator=(const SandboxLan&) = delete;

  const std::string& Name() const { return name_; }
  std::string Address(int host) const;
  // The command line that runs program in host i.
  QStringList ExecIn(int host, const QStringList& program) const;

 private:
  std::string name_;
};

// The daemon of one host, its bus, its registry file and its log directory. The bus listens on a
// socket file, which a daemon in any network namespace reaches.
class Daemon {
 public:
  struct Options {
    std::vector<std::string> licenseLines = {"\"LOG_LEVEL\"=dword:00000004"};
    QStringList extraArguments;  // e.g. --stay
    QString secondMs = QStringLiteral("1000");
  };

  Daemon(const SandboxLan& lan, int host, Options options);
  ~Daemon();

  // Starts the daemon and waits until it owns its name; false (with the output at hand) if not.
  bool Start();
  // Waits for the daemon to end by itself; false when it still runs after timeoutMs.
  bool WaitForExit(int timeoutMs);
  bool Running() const { return process_.state() != QProcess::NotRunning; }
  qint64 Pid() const { return process_.processId(); }
  int ExitCode() const { return process_.exitCode(); }
  QString Output();
  // The daemon's resident memory in KiB (0 when it is gone).
  long RssKiB() const;

  const QString& BusAddress() const { return busAddress_; }
  std::string LogPath() const { return dir_.File("Vendrake_LOG.txt"); }
  std::vector<std::string> Log() const { return ReadTraceEntries(LogPath()); }
  std::string RegistryPath() const { return dir_.File("vendrake.reg"); }
  const std::string& Address() const { return address_; }
  const TempDir& Dir() const { return dir_; }

 private:
  const SandboxLan& lan_;
  int host_;
  Options options_;
  TempDir dir_;
  test::PrivateBus bus_;
  QString busAddress_;
  std::string address_;
  QProcess process_;
  QString output_;
};

// A client of the daemon: its own connection to the bus, hence its own unique name.
class Client {
 public:
  explicit Client(const QString& busAddress);
  ~Client();

  QDBusMessage Call(const QString& path, const QString& interface, const QString& member,
                    const QVariantList& args = {});
  // The path of a created object; empty on an error reply (kept in LastError()).
  QString Create(const QString& progId);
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
  dbus::CensusCounters Counters();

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
