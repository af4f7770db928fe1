/*
 * Turns the daemon's command line into DaemonOptions. Qt's parser reads the five options plus help
 * and version, and any parse error or positional argument ends the process with exit code 2
 * through Usage. At most one bus option may be given; with none, the session bus that the struct
 * defaults to stays in place.
 */
#include "app/options.h"

#include <QCommandLineParser>
#include <cstdio>
#include <cstdlib>

namespace vendrake {
namespace {

// Never returns: it prints the message and a hint about --help, then exits with 2, the code for a
// usage mistake.
[[noreturn]] void Usage(const QString& message) {
  std::fprintf(stderr, "vendrake: %s\nTry 'vendrake --help'.\n", qPrintable(message));
  std::exit(2);
}

}  // namespace

DaemonOptions ParseDaemonOptions(const QStringList& arguments) {
  QCommandLineParser parser;
  parser.setApplicationDescription(
      "Vendrake keeps the census of running client application instances on this network.\n"
      "Clients log on over D-Bus (com.orvane.Vendrake); the daemon exchanges the counts with its\n"
      "peers by UDP broadcast on port 1500 and ends by itself when no client holds it.");
  parser.addHelpOption();
  parser.addVersionOption();
  QCommandLineOption session("session", "Serve on the session bus (the default).");
  QCommandLineOption system("system", "Serve on the system bus.");
  QCommandLineOption address("address", "Serve on the bus at ADDRESS.", "ADDRESS");
  QCommandLineOption registry(
      "registry", "Read settings from FILE (else $VENDRAKE_REGISTRY, else /etc/vendrake/vendrake.reg).",
      "FILE");
  QCommandLineOption stay("stay", "Keep running when no client holds the service.");
  parser.addOptions({session, system, address, registry, stay});
  // parse, unlike process, leaves errors to the caller, so a bad option gets this daemon's message
  // and exit code 2.
  if (!parser.parse(arguments)) Usage(parser.errorText());
  // Both calls end the process, so the checks below only run for a real start.
  if (parser.isSet("help")) parser.showHelp(0);
  if (parser.isSet("version")) parser.showVersion();
  if (!parser.positionalArguments().isEmpty())
    Usage(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));

  DaemonOptions options;
  // Counts the bus options given. For example, --system with --address X gives 2 and is refused,
  // so at most one of the assignments below takes effect.
  int buses = int(parser.isSet(session)) + int(parser.isSet(system)) + int(parser.isSet(address));
  if (buses > 1) Usage(QStringLiteral("choose one of --session, --system and --address"));
  if (parser.isSet(system)) options.bus = BusKind::kSystem;
  if (parser.isSet(address)) {
    options.bus = BusKind::kAddress;
    options.address = parser.value(address);
  }
  if (parser.isSet(registry)) options.registry = parser.value(registry);
  options.stay = parser.isSet(stay);
  return options;
}

}  // namespace vendrake
