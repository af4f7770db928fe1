// A client process for the daemon tests: opens CONNECTIONS connections (default 1) to the bus at
// ADDRESS, starts COUNT instances of APP on the daemon over each, prints "ready", and holds them
// until its standard input closes or it is killed. Ending either way leaves the instances to the
// daemon, which releases them when the client's connections leave the bus.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

const QString kService = QStringLiteral("com.orvane.Vendrake");

bool Ok(const QDBusMessage& reply) {
  if (reply.type() == QDBusMessage::ReplyMessage) return true;
  std::printf("error %s %s\n", qPrintable(reply.errorName()), qPrintable(reply.errorMessage()));
  std::fflush(stdout);
  return false;
}

QDBusMessage Call(QDBusConnection& bus, const QString& path, const QString& interface, const QString& member,
                  const QVariantList& args = {}) {
  QDBusMessage call = QDBusMessage::createMethodCall(kService, path, interface, member);
  call.setArguments(args);
  return bus.call(call, QDBus::Block, 60000);
}

// Starts count instances of appName over bus, printing the path of each; false on an error.
bool StartInstances(QDBusConnection& bus, const QString& appName, int count) {
  const QString iface = QStringLiteral("com.orvane.Vendrake.Connection");
  for (int i = 0; i < count; ++i) {
    QDBusMessage created =
        Call(bus, QStringLiteral("/com/orvane/Vendrake"), QStringLiteral("com.orvane.Vendrake.Server"),
             QStringLiteral("CreateObject"), {QStringLiteral("Vendrake.Connection")});
    if (!Ok(created)) return false;
    QString path = qdbus_cast<QDBusObjectPath>(created.arguments().at(0)).path();
    if (!Ok(Call(bus, path, iface, QStringLiteral("Initialize"), {appName}))) return false;
    if (!Ok(Call(bus, path, iface, QStringLiteral("StartNetworkValidation")))) return false;
    std::printf("%s\n", qPrintable(path));
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: host_test_client ADDRESS APP COUNT [CONNECTIONS]\n");
    return 2;
  }
  const QString address = QString::fromLocal8Bit(argv[1]);
  const QString appName = QString::fromLocal8Bit(argv[2]);
  const int count = std::atoi(argv[3]);
  const int connections = argc == 5 ? std::atoi(argv[4]) : 1;
  for (int c = 0; c < connections; ++c) {
    QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("client-%1").arg(c));
    if (!bus.isConnected()) {
      std::printf("error connecting: %s\n", qPrintable(bus.lastError().message()));
      return 1;
    }
    if (!StartInstances(bus, appName, count)) return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
