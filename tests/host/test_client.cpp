// A client process for the daemon tests: starts COUNT instances of APP on the daemon of the bus
// at ADDRESS, prints "ready", and holds them until its standard input closes or it is killed.
// Ending either way leaves the instances to the daemon, which releases them when the client
// leaves the bus.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <cstdio>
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

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  if (argc != 4) {
    std::fprintf(stderr, "usage: host_test_client ADDRESS APP COUNT\n");
    return 2;
  }
  QDBusConnection bus =
      QDBusConnection::connectToBus(QString::fromLocal8Bit(argv[1]), QStringLiteral("client"));
  const QString appName = QString::fromLocal8Bit(argv[2]);
  const int count = std::atoi(argv[3]);
  for (int i = 0; i < count; ++i) {
    QDBusMessage created =
        Call(bus, QStringLiteral("/com/orvane/Vendrake"), QStringLiteral("com.orvane.Vendrake.Server"),
             QStringLiteral("CreateObject"), {QStringLiteral("Vendrake.Connection")});
    if (!Ok(created)) return 1;
    QString path = qdbus_cast<QDBusObjectPath>(created.arguments().at(0)).path();
    const QString iface = QStringLiteral("com.orvane.Vendrake.Connection");
    if (!Ok(Call(bus, path, iface, QStringLiteral("Initialize"), {appName}))) return 1;
    if (!Ok(Call(bus, path, iface, QStringLiteral("StartNetworkValidation")))) return 1;
    std::printf("%s\n", qPrintable(path));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
