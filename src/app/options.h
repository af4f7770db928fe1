// The daemon's command line.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace vendrake {

enum class BusKind { kSession, kSystem, kAddress };

struct DaemonOptions {
  BusKind bus = BusKind::kSession;
  QString address;                  // with kAddress
  std::optional<QString> registry;  // --registry FILE
  bool stay = false;                // no exit when idle
};

// Parses the arguments; --help and --version print and exit, a mistake prints a message and exits 2.
DaemonOptions ParseDaemonOptions(const QStringList& arguments);

}  // namespace vendrake
