#include <unistd.h>

#include <chrono>
#include <ctime>
#include <iostream>

#include "ctl/commands.h"
#include "ctl/error_text.h"
#include "ctl/status_format.h"
#include "ctl/terminal_text.h"
#include "vendrake/census.h"
#include "vendrake/error.h"
#include "vendrake/keyring.h"
#include "vendrake/limits.h"
#include "vendrake/metrics.h"
#include "vendrake/public.h"
#include "vendrake/settings.h"
#include "vendrake/sites.h"

namespace vendrake::ctl {

Bus OpenBus(const Options& options) {
  Bus bus = [&] {
    try {
      switch (options.bus) {
        case BusKind::kSystem:
          return Bus::System();
        case BusKind::kAddress:
          return Bus::AtAddress(options.address);
        case BusKind::kSession:
          return Bus::Session();
        case BusKind::kFind:
          break;
      }
      return Bus::Find();
    } catch (Error& e) {
      // The bus itself cannot be reached: the other one may be where the service is.
      if (options.bus == BusKind::kSession) e.Description += "; try --system for the system bus";
      if (options.bus == BusKind::kSystem) e.Description += "; try --session for the session bus";
      throw;
    }
  }();
  // Errors about reaching the service name this bus, and the other one as a hint.
  std::string name = bus.Name();
  std::string hint = name == "the system bus"    ? "--session for the session bus"
                     : name == "the session bus" ? "--system for the system bus"
                                                 : "--system or --session";
  SetBusForErrors(name, hint);
  return bus;
}

int ShowStatus(const Options& options) {
  Bus bus = OpenBus(options);
  CensusSnapshot census = Snapshot(bus);
  CensusLimits limits = Limits(bus);
  SiteLinkState sites = Sites(bus);
  WaitingSettings waiting = PendingSettings(bus);
  LanKeyringState keyring = Keyring(bus);
  std::cout << (options.json ? FormatJson(census, true, limits, sites, waiting, keyring)
                             : FormatTable(census, limits, sites, waiting, keyring));
  // The line at this machine, where starts at the cap wait for a seat.
  if (!options.json && limits.Action == "queue") std::cout << FormatLine(WaitingStarts(bus));
  return 0;
}

namespace {

constexpr std::chrono::milliseconds kLinkLook{1000};

// What of the link a watch shows again when it changes: its state, why, and the other sites'
// machines (not the time in the state, which moves every second).
std::string LinkState(const SiteLinkState& sites) {
  return sites.State + '\n' + sites.Error + '\n' + std::to_string(sites.RemoteMachines) + '\n' +
         std::to_string(sites.StaleMachines);
}

}  // namespace

int WatchCensus(const Options& options) {
  Bus bus = OpenBus(options);
  // Subscribe before the first read, so that no change between the two goes unseen.
  CensusWatch watch(bus);
  // On a terminal the table is drawn again in place; into a file or a pipe each one is appended.
  const bool inPlace = !options.json && isatty(STDOUT_FILENO) == 1;
  std::string shownLink;
  auto show = [&] {
    CensusSnapshot census = Snapshot(bus);
    CensusLimits limits = Limits(bus);
    SiteLinkState sites = Sites(bus);
    WaitingSettings waiting = PendingSettings(bus);
    LanKeyringState keyring = Keyring(bus);
    shownLink = LinkState(sites);
    if (options.json) {
      std::cout << FormatJson(census, false, limits, sites, waiting, keyring);
    } else {
      char stamp[16];
      std::time_t now = std::time(nullptr);
      std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::localtime(&now));
      // Home, then clear to the end of the screen: no blank flash between two tables.
      if (inPlace) std::cout << "\x1b[H";
      std::cout << "--- " << stamp << '\n' << FormatTable(census, limits, sites, waiting, keyring) << '\n';
      if (inPlace) std::cout << "\x1b[J";
    }
    std::cout.flush();
  };
  if (inPlace) std::cout << "\x1b[H\x1b[2J";
  show();
  for (;;) {
    // The link to other sites changes without a census change: it is looked at every second.
    CensusWatch::Event event = watch.Wait(kLinkLook);
    if (event == CensusWatch::Event::kTimeout) {
      try {
        if (LinkState(Sites(bus)) != shownLink) event = CensusWatch::Event::kChanged;
      } catch (const Error&) {
      }
    }
    switch (event) {
      case CensusWatch::Event::kChanged:
      case CensusWatch::Event::kServiceBack:
        try {
          show();
        } catch (const Error& e) {
          // The service may have ended by itself in between: wait for it to come back.
          std::cerr << "vendrakectl: " << DescribeError(e) << '\n';
        }
        break;
      case CensusWatch::Event::kServiceGone:
        std::cerr << "vendrakectl: the service left the bus; waiting for it to come back\n";
        break;
      case CensusWatch::Event::kTimeout:
        break;
    }
  }
}

int ShowMetrics(const Options& options) {
  // Written to a file for node_exporter the text goes byte for byte; on a terminal its label
  // values, which come from the LAN, are shown escaped.
  const std::string text = Metrics(OpenBus(options));
  std::cout << (::isatty(STDOUT_FILENO) ? TerminalSafeLines(text) : text);
  return 0;
}

int ShowServiceVersion(const Options& options) {
  std::cout << Public(OpenBus(options)).GetVersion() << '\n';
  return 0;
}

int ShowIdentification(const Options& options) {
  std::cout << Public(OpenBus(options)).Identify() << '\n';
  return 0;
}

}  // namespace vendrake::ctl
