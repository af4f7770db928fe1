#include <ctime>
#include <iostream>

#include "ctl/commands.h"
#include "ctl/error_text.h"
#include "ctl/status_format.h"
#include "vendrake/census.h"
#include "vendrake/error.h"
#include "vendrake/keyring.h"
#include "vendrake/limits.h"
#include "vendrake/metrics.h"
#include "vendrake/public.h"
#include "vendrake/sites.h"

namespace vendrake::ctl {

Bus OpenBus(const Options& options) {
  switch (options.bus) {
    case BusKind::kSystem:
      return Bus::System();
    case BusKind::kAddress:
      return Bus::AtAddress(options.address);
    case BusKind::kSession:
      break;
  }
  return Bus::Session();
}

int ShowStatus(const Options& options) {
  Bus bus = OpenBus(options);
  CensusSnapshot census = Snapshot(bus);
  CensusLimits limits = Limits(bus);
  SiteLinkState sites = Sites(bus);
  LanKeyringState keyring = Keyring(bus);
  std::cout << (options.json ? FormatJson(census, true, limits, sites, keyring)
                             : FormatTable(census, limits, sites, keyring));
  return 0;
}

int WatchCensus(const Options& options) {
  Bus bus = OpenBus(options);
  // Subscribe before the first read, so that no change between the two goes unseen.
  CensusWatch watch(bus);
  auto show = [&] {
    CensusSnapshot census = Snapshot(bus);
    CensusLimits limits = Limits(bus);
    SiteLinkState sites = Sites(bus);
    LanKeyringState keyring = Keyring(bus);
    if (options.json) {
      std::cout << FormatJson(census, false, limits, sites, keyring);
    } else {
      char stamp[16];
      std::time_t now = std::time(nullptr);
      std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::localtime(&now));
      std::cout << "--- " << stamp << '\n' << FormatTable(census, limits, sites, keyring) << '\n';
    }
    std::cout.flush();
  };
  show();
  for (;;) {
    switch (watch.Wait()) {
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
  std::cout << Metrics(OpenBus(options));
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
