#include "daemon_env.h"

#include <sys/stat.h>
#include <unistd.h>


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
#include <stdexcept>

#include "host/census_readout.h"

namespace vendrake::host_test {
namespace {

const QString kService = QStringLiteral("com.orvane.Vendrake");

QString Script() { return QStringLiteral(VENDRAKE_SANDBOX_LAN_SCRIPT); }

// Runs the LAN script to its end; its standard output, trimmed.
QString RunScript(const QStringList& args, int* exitCode = nullptr) {
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p.start(Script(), args);
  p.waitForFinished(60000);
  if (exitCode) *exitCode = p.exitCode();
  return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
}

std::atomic<int> lastNumber{0};

}  // namespace

std::string DaemonTestsUnavailable() {
  if (geteuid() != 0) return "the daemon tests need root: they run the daemon in network namespaces";
  int code = 0;
  RunScript({QStringLiteral("check")}, &code);
  if (code != 0) return "network namespaces are not available here ('ip netns')";
  return {};
}

SandboxLan::SandboxLan(int hosts) {
  name_ = "vh" + std::to_string(getpid()) + "-" + std::to_string(++lastNumber);
  int code = 0;
  RunScript({QStringLiteral("up"), QString::fromStdString(name_), QString::number(hosts)}, &code);
  if (code != 0) throw std::runtime_error("cannot bring up sandbox LAN " + name_);
}

SandboxLan::~SandboxLan() { RunScript({QStringLiteral("down"), QString::fromStdString(name_)}); }

std::string SandboxLan::Address(int host) const {
  return RunScript({QStringLiteral("addr"), QString::fromStdString(name_), QString::number(host)})
      .toStdString();
}

QStringList SandboxLan::ExecIn(int host, const QStringList& program) const {
  return QStringList{QStringLiteral("exec"), QString::fromStdString(name_), QString::number(host)} + program;
}

Daemon::Daemon(const SandboxLan& lan, int host, Options options)
    : lan_(lan), host_(host), options_(std::move(options)), busAddress_(QString::fromStdString(bus_.Address())) {
  address_ = lan_.Address(host_);
  WriteRegistryFile(RegistryPath(), dir_.Path(), options_.licenseLines);
  process_.setProcessChannelMode(QProcess::MergedChannels);
}

Daemon::~Daemon() {
  if (Running()) {
    process_.kill();
    process_.waitForFinished(5000);
  }
}

bool Daemon::Start() {
  QString runtimeDir = QString::fromStdString(dir_.File("runtime"));
  mkdir(runtimeDir.toLocal8Bit().constData(), 0700);
  QStringList program{QStringLiteral("env"),
                      QStringLiteral("XDG_RUNTIME_DIR=") + runtimeDir,
                      QStringLiteral("QT_QPA_PLATFORM=offscreen"),
                      QStringLiteral("VENDRAKE_SECOND_MS=") + options_.secondMs,
                      QStringLiteral(VENDRAKE_DAEMON),
                      QStringLiteral("--address"),
                      busAddress_,
                      QStringLiteral("--registry"),
                      QString::fromStdString(RegistryPath())};
  program += options_.extraArguments;
  process_.start(Script(), lan_.ExecIn(host_, program));
  if (!process_.waitForStarted(10000)) return false;

  QDBusConnection watch = QDBusConnection::connectToBus(busAddress_, QStringLiteral("start-watch"));
  bool owned =
      WaitUntil([&] { return !Running() || watch.interface()->isServiceRegistered(kService).value(); });
  owned = owned && Running();
  QDBusConnection::disconnectFromBus(QStringLiteral("start-watch"));
  return owned;
}

bool Daemon::WaitForExit(int timeoutMs) {
  return WaitUntil([&] { return !Running(); }, timeoutMs);
}

QString Daemon::Output() {
  output_ += QString::fromLocal8Bit(process_.readAll());
  return output_;
}

long Daemon::RssKiB() const {
  std::ifstream status("/proc/" + std::to_string(Pid()) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 16, '\n');
  }
  return 0;
}

Client::Client(const QString& busAddress)
    : name_(QStringLiteral("client-%1").arg(++lastNumber)),
      bus_(QDBusConnection::connectToBus(busAddress, name_)) {
  dbus::RegisterCensusTypes();
}

Client::~Client() { QDBusConnection::disconnectFromBus(name_); }

QDBusMessage Client::Call(const QString& path, const QString& interface, const QString& member,
                          const QVariantList& args) {
  QDBusMessage call = QDBusMessage::createMethodCall(kService, path, interface, member);
  call.setArguments(args);
  QDBusMessage reply = bus_.call(call, QDBus::Block, 60000);
  if (reply.type() == QDBusMessage::ErrorMessage) lastError_ = reply;
  return reply;
}

QString Client::Create(const QString& progId) {
  QDBusMessage reply = Call(kRoot, kServer, QStringLiteral("CreateObject"), {progId});
  if (reply.type() != QDBusMessage::ReplyMessage) return {};
  return qdbus_cast<QDBusObjectPath>(reply.arguments().at(0)).path();
}

QString Client::GetProperty(const QString& path, const QString& interface, const QString& name) {
  QDBusMessage reply =
      Call(path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"), {interface, name});
  if (reply.type() != QDBusMessage::ReplyMessage) return QStringLiteral("<error %1>").arg(reply.errorName());
  return qdbus_cast<QDBusVariant>(reply.arguments().at(0)).variant().toString();
}

QString Client::StartInstance(const QString& app) {
  QString path = Create(QStringLiteral("Vendrake.Connection"));
  if (path.isEmpty()) return {};
  if (Call(path, kConnectionIface, QStringLiteral("Initialize"), {app}).type() != QDBusMessage::ReplyMessage)
    return {};
  if (Call(path, kConnectionIface, QStringLiteral("StartNetworkValidation")).type() !=
      QDBusMessage::ReplyMessage)
    return {};
  return path;
}

QString Client::Release(const QString& path) {
  QDBusMessage reply = Call(path, kObjectIface, QStringLiteral("Release"));
  return reply.type() == QDBusMessage::ReplyMessage ? QString() : reply.errorName();
}

QString Client::CensusText() {
  QDBusMessage reply = Call(kRoot, kCensusIface, QStringLiteral("Snapshot"));
  if (reply.type() != QDBusMessage::ReplyMessage) return QStringLiteral("<error %1>").arg(reply.errorName());
  auto apps = qdbus_cast<QList<dbus::CensusAppRecord>>(reply.arguments().at(0));
  QStringList parts;
  for (const auto& app : apps) {
    QStringList machines;
    for (const auto& m : app.machines) machines << QStringLiteral("%1:%2").arg(m.ipAddress).arg(m.appCount);
    parts << QStringLiteral("%1=%2[%3]").arg(app.name).arg(app.netCount).arg(machines.join(','));
  }
  return parts.join(';');
}

QString Client::SortedCensusText() {
  QDBusMessage reply = Call(kRoot, kCensusIface, QStringLiteral("Snapshot"));
  if (reply.type() != QDBusMessage::ReplyMessage) return QStringLiteral("<error %1>").arg(reply.errorName());
  auto apps = qdbus_cast<QList<dbus::CensusAppRecord>>(reply.arguments().at(0));
  QStringList parts;
  for (const auto& app : apps) {
    QStringList machines;
    for (const auto& m : app.machines)
      if (m.appCount != 0) machines << QStringLiteral("%1:%2").arg(m.ipAddress).arg(m.appCount);
    machines.sort();
    parts << QStringLiteral("%1=%2[%3]").arg(app.name).arg(app.netCount).arg(machines.join(','));
  }
  parts.sort();
  return parts.join(';');
}

dbus::CensusCounters Client::Counters() {
  QDBusMessage reply = Call(kRoot, kCensusIface, QStringLiteral("Snapshot"));
  if (reply.type() != QDBusMessage::ReplyMessage) return {};
  return qdbus_cast<dbus::CensusCounters>(reply.arguments().at(4));
}

bool WaitUntil(const std::function<bool()>& done, int deadlineMs) {
  QDeadlineTimer deadline(deadlineMs);
  bool finished = done();
  while (!finished && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);  // polls another process: nothing of ours to drive
    finished = done();
  }
  return finished;
}

}  // namespace vendrake::host_test
