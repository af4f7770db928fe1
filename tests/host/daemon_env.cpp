/*
 * Drives the sandbox LAN shell script as a subprocess for every LAN operation (check, sweep, up,
 * down, addr, attach, exec) and builds the per-host daemon and load-client helpers on top of it.
 * SandboxLan names each LAN after the process id and a process-wide counter, and takes the LAN
 * down in its destructor. Daemon writes a registry file into its temporary directory when it is
 * constructed. Start then launches the daemon through the script's exec inside that host, points
 * it at a private bus, and waits on a separate bus connection until the service name is owned.
 * Holders launches test-client processes at once and gathers their standard output until each one
 * reports ready.
 */
#include "daemon_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "host/census_readout.h"
#include "proc_status.h"

namespace vendrake::host_test {
namespace {

// Start polls for this bus name: the daemon counts as up once the name is registered on its
// private bus.
const QString kService = QStringLiteral("com.orvane.Vendrake");

// The LAN script's path, fixed at build time by a preprocessor definition.
QString Script() { return QStringLiteral(VENDRAKE_SANDBOX_LAN_SCRIPT); }

// Runs the LAN script to its end; its standard output, trimmed.
QString RunScript(const QStringList& args, int* exitCode = nullptr) {
  QProcess p;
  // Standard error passes straight through to this process, so the script's diagnostics appear in
  // the test output. Standard output is kept for the caller because it carries results such as
  // addresses.
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p.start(Script(), args);
  // Waits up to 60 seconds. The result of the wait is not checked, so callers judge success by the
  // exit code alone.
  p.waitForFinished(60000);
  if (exitCode) *exitCode = p.exitCode();
  return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
}

// Process-wide counter that makes each LAN name unique within this process. It is atomic, so LANs
// made on different threads never share a number.
std::atomic<int> lastNumber{0};

}  // namespace

std::string DaemonTestsUnavailable() {
  // Checked before any script runs, because making network namespaces needs root.
  if (geteuid() != 0) return "the daemon tests need root: they run the daemon in network namespaces";
  int code = 0;
  // The check subcommand answers by exit code alone; its output is discarded.
  RunScript({QStringLiteral("check")}, &code);
  if (code != 0) return "network namespaces are not available here ('ip netns')";
  // An empty string means the tests can run.
  return {};
}

SandboxLan::SandboxLan(int hosts, int subnet) {
  // The first LAN of a test process clears away those of earlier test processes that were killed
  // before they could take theirs down.
  static std::once_flag swept;
  // call_once runs the sweep once per process, even when LANs are made on several threads, and
  // always before the first LAN comes up.
  std::call_once(swept, [] { RunScript({QStringLiteral("sweep")}); });
  // For example, process 4242's third LAN is named vh4242-3. The pid keeps names apart between
  // concurrent test processes, and the counter keeps them apart within one.
  name_ = "vh" + std::to_string(getpid()) + "-" + std::to_string(++lastNumber);
  int code = 0;
  QStringList args{QStringLiteral("up"), QString::fromStdString(name_), QString::number(hosts)};
  // Subnet 0 leaves the choice to the script; any other number is passed on explicitly.
  if (subnet != 0) args << QStringLiteral("--subnet") << QString::number(subnet);
  RunScript(args, &code);
  // A throwing constructor leaves no object, so the destructor's down never runs for a LAN that
  // failed to come up.
  if (code != 0) throw std::runtime_error("cannot bring up sandbox LAN " + name_);
}

// The script's exit code for down is not checked.
SandboxLan::~SandboxLan() { RunScript({QStringLiteral("down"), QString::fromStdString(name_)}); }

std::string SandboxLan::Address(int host) const {
  // Runs the script on every call; nothing is cached here.
  return RunScript({QStringLiteral("addr"), QString::fromStdString(name_), QString::number(host)})
      .toStdString();
}

std::string SandboxLan::Attach(int host, const SandboxLan& other, int number) const {
  int code = 0;
  std::string address = RunScript({QStringLiteral("attach"), QString::fromStdString(name_), QString::number(host),
                                   QString::fromStdString(other.name_), QString::number(number)},
                                  &code)
                            .toStdString();
  // Failure throws instead of returning an empty address, and the message names both LANs.
  if (code != 0) throw std::runtime_error("cannot attach host " + std::to_string(host) + " of " + name_ + " to " +
                                          other.name_);
  return address;
}

QStringList SandboxLan::ExecIn(int host, const QStringList& program) const {
  // Builds only the argument list for the script's exec subcommand. The caller starts the script
  // with it, which runs program inside the host's namespace.
  return QStringList{QStringLiteral("exec"), QString::fromStdString(name_), QString::number(host)} + program;
}

// Initialisation follows declaration order: options_ comes before bus_, and bus_ before
// busAddress_. So the bus is built from the moved-in options, and its address is read after the
// bus exists.
Daemon::Daemon(const SandboxLan& lan, int host, Options options)
    : lan_(lan),
      host_(host),
      options_(std::move(options)),
      bus_(options_.busPolicy, options_.busLimits),
      busAddress_(QString::fromStdString(bus_.Address())) {
  // Looked up once and kept, so Address() on the daemon runs no further script.
  address_ = lan_.Address(host_);
  // The registry file must exist before Start passes its path to the daemon. It is given the
  // directory dir_ holds, the same one LogPath() reads from.
  WriteRegistryFile(RegistryPath(), dir_.Path(), options_.licenseLines, options_.orvaneLines);
}

Daemon::~Daemon() {
  // Only a daemon that is still running is killed. The wait of up to 5 seconds reaps it before
  // process_ is destroyed.
  if (Running()) {
    process_.kill();
    process_.waitForFinished(5000);
  }
}

bool Daemon::Start() {
  QString runtimeDir = QString::fromStdString(dir_.File("runtime"));
  // XDG_RUNTIME_DIR is created with mode 0700. mkdir's result is ignored, so an existing directory
  // does not stop a second Start.
  mkdir(runtimeDir.toLocal8Bit().constData(), 0700);
  // When a wrapper is given it comes first and wraps env and the daemon; when it is empty, the
  // list starts with env.
  QStringList program = options_.wrapper;
  program += {QStringLiteral("env"),
              QStringLiteral("XDG_RUNTIME_DIR=") + runtimeDir,
              QStringLiteral("QT_QPA_PLATFORM=offscreen"),
              QStringLiteral("VENDRAKE_SECOND_MS=") + options_.secondMs,
              QStringLiteral(VENDRAKE_DAEMON),
              QStringLiteral("--address"),
              busAddress_,
              QStringLiteral("--registry"),
              QString::fromStdString(RegistryPath())};
  program += options_.extraArguments;
  // The script's exec runs the whole list inside host_, so process_ tracks the script process.
  process_.start(Script(), lan_.ExecIn(host_, program));
  // Only the launch is awaited here, for up to 10 seconds.
  if (!process_.waitForStarted(10000)) return false;

  // A separate named connection does the watching, so the test's client connections are untouched;
  // it is removed by the same name afterwards.
  QDBusConnection watch = QDBusConnection::connectToBus(busAddress_, QStringLiteral("start-watch"));
  // Stops early when the process exits, so a daemon that dies at startup is reported without
  // waiting for the name.
  bool owned =
      WaitUntil([&] { return !Running() || watch.interface()->isServiceRegistered(kService).value(); });
  // Checked again because the wait may have ended on the process exiting rather than on the name
  // appearing.
  owned = owned && Running();
  QDBusConnection::disconnectFromBus(QStringLiteral("start-watch"));
  return owned;
}

bool Daemon::WaitForExit(int timeoutMs) {
  // Polls Running() until it turns false or timeoutMs passes; it sends no signal.
  return WaitUntil([&] { return !Running(); }, timeoutMs);
}

QString Daemon::Output() {
  // readAll drains QProcess's buffer, so output_ accumulates and each call returns everything
  // gathered so far.
  output_ += QString::fromLocal8Bit(process_.readAllStandardOutput());
  // Standard error follows all of standard output; the two are not interleaved in the order they
  // were written.
  return output_ + ErrorOutput();
}

QString Daemon::ErrorOutput() {
  errors_ += QString::fromLocal8Bit(process_.readAllStandardError());
  return errors_;
}

// Reads the VmRSS field of the process's /proc status file.
long Daemon::RssKiB() const { return ProcStatusKiB("/proc/" + std::to_string(Pid()) + "/status", "VmRSS"); }

Holders::Holders(const QString& busAddress, int processes, int instancesEach, int connectionsEach) {
  for (int i = 0; i < processes; ++i) {
    auto p = std::make_unique<QProcess>();
    p->start(QStringLiteral(VENDRAKE_TEST_CLIENT),
             {busAddress, QStringLiteral("Load%1").arg(i % 5), QString::number(instancesEach),
              QString::number(connectionsEach)});
    processes_.push_back(std::move(p));
    // One empty buffer per process keeps output_ index-aligned with processes_.
    output_.emplace_back();
  }
}

Holders::~Holders() { KillAll(); }

bool Holders::AllReady(int deadlineMs) {
  bool failed = false;
  // Each poll drains every process's standard output into its buffer, then looks for the word
  // ready.
  bool ready = WaitUntil(
      [&] {
        bool all = true;
        for (size_t i = 0; i < processes_.size(); ++i) {
          output_[i] += processes_[i]->readAllStandardOutput();
          // Processes that are ready are skipped, so one that printed ready and then exited does
          // not count as failed.
          if (output_[i].contains("ready")) continue;
          all = false;
          // A process that stopped before printing ready marks the wait failed, and failed stays
          // set across polls.
          failed = failed || processes_[i]->state() == QProcess::NotRunning;
        }
        // The first failure ends the wait early instead of waiting out the deadline.
        return all || failed;
      },
      deadlineMs);
  // True only when every process printed ready in time and none stopped first.
  return ready && !failed;
}

QString Holders::Output() const {
  QString all;
  // Buffers are joined in process order; only what AllReady has already drained is included.
  for (const QByteArray& out : output_) all += QString::fromLocal8Bit(out);
  return all;
}

void Holders::KillAll() {
  for (auto& p : processes_)
    if (p->state() != QProcess::NotRunning) kill(static_cast<pid_t>(p->processId()), SIGKILL);
  // A second pass then waits up to 10 seconds for each process.
  for (auto& p : processes_) p->waitForFinished(10000);
}

}  // namespace vendrake::host_test
