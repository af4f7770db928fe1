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

#include "bus_client.h"
#include "host/census_readout.h"
#include "private_bus.h"
#include "trace_lines.h"

namespace vendrake::host_test {

// Why daemon tests cannot run here ("" when they can): they need root and `ip netns`.
std::string DaemonTestsUnavailable();

// A sandbox LAN of n hosts, brought up for the test and torn down after it. Its subnet is
// 10.77.subnet.0/24 (0: one the LAN script derives from the name); LANs that are joined by Attach
// need subnets of their own.
class SandboxLan {
 public:
  explicit SandboxLan(int hosts, int subnet = 0);
  ~SandboxLan();
  SandboxLan(const SandboxLan&) = delete;
  SandboxLan& operator=(const SandboxLan&) = delete;

  const std::string& Name() const { return name_; }
  std::string Address(int host) const;
  // The command line that runs program in host i.
  QStringList ExecIn(int host, const QStringList& program) const;
  // Gives host i a further interface on LAN other, as host number there; its address on other.
  std::string Attach(int host, const SandboxLan& other, int number) const;

 private:
  std::string name_;
};

// The daemon of one host, its bus, its registry file and its log directory. The bus listens on a
// socket file, which a daemon in any network namespace reaches.
class Daemon {
 public:
  struct Options {
    std::vector<std::string> licenseLines = {"\"LOG_LEVEL\"=dword:00000004"};
    std::vector<std::string> orvaneLines;  // further values of Software\Orvane
    QStringList extraArguments;  // e.g. --stay
    QString secondMs = QStringLiteral("1000");
    test::PrivateBus::Limits busLimits;  // limits of the host's bus beyond dbus-daemon's own
    // A bus policy file as on the system bus, which every local user may reach; empty: a bus of
    // this process's user alone.
    std::string busPolicy;
    // A command that runs the daemon's command line inside the host (e.g. a private mount
    // namespace); empty: the daemon runs as it is.
    QStringList wrapper;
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
  // Everything the daemon wrote, standard output and standard error; and standard error alone.
  QString Output();
  QString ErrorOutput();
  // The daemon's resident memory in KiB (0 when it is gone).
  long RssKiB() const;

  const QString& BusAddress() const { return busAddress_; }
  test::PrivateBus& Bus() { return bus_; }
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
  QString errors_;
};

// Client processes (host_test_client) that each hold instances of the daemon on a bus until they
// are killed: process i starts instancesEach instances of "Load" + (i mod 5) over each of its
// connectionsEach connections to the bus.
class Holders {
 public:
  Holders(const QString& busAddress, int processes, int instancesEach, int connectionsEach = 1);
  ~Holders();
  Holders(const Holders&) = delete;
  Holders& operator=(const Holders&) = delete;

  // Waits until every process holds its instances; false when one failed or the deadline passed.
  bool AllReady(int deadlineMs = 120000);
  // What the processes printed (their errors among it).
  QString Output() const;
  // Kills every process at once, as a crash would, and waits until they are gone.
  void KillAll();

 private:
  std::vector<std::unique_ptr<QProcess>> processes_;
  std::vector<QByteArray> output_;
};

}  // namespace vendrake::host_test
