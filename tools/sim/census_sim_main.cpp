// census_sim: one seeded run of the census simulator, its figures printed.
//
//   census_sim [--machines N] [--loss PCT] [--duplicate PCT] [--delay MS] [--jitter MS]
//              [--applications N] [--instances N] [--observers N] [--warm S] [--cycles N]
//              [--changes N] [--deaths] [--settled] [--threads N] [--seed N]
//
// --settled starts from a LAN whose machines have all joined (large LANs); otherwise every
// machine starts within the first 10 s and the start storm settles during --warm.
//
// The same options and seed give the same run. Exit code 1 when an invariant was violated,
// 2 for a bad option.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/lan_sim.h"

int main(int argc, char** argv) {
  vendrake::sim::Options options;
  double warm = 120;
  double cycles = 10;
  int changes = 0;
  bool deaths = false;
  bool settled = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "census_sim: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--machines")
      options.machines = std::atoi(value());
    else if (arg == "--loss")
      options.loss = std::atof(value()) / 100;
    else if (arg == "--duplicate")
      options.duplicate = std::atof(value()) / 100;
    else if (arg == "--delay")
      options.delayMs = std::atoi(value());
    else if (arg == "--jitter")
      options.jitterMs = std::atoi(value());
    else if (arg == "--applications")
      options.applications = std::atoi(value());
    else if (arg == "--instances")
      options.instances = std::atoi(value());
    else if (arg == "--observers")
      options.observers = std::atoi(value());
    else if (arg == "--warm")
      warm = std::atof(value());
    else if (arg == "--cycles")
      cycles = std::atof(value());
    else if (arg == "--changes")
      changes = std::atoi(value());
    else if (arg == "--deaths")
      deaths = true;
    else if (arg == "--settled")
      settled = true;
    else if (arg == "--threads")
      options.threads = std::atoi(value());
    else if (arg == "--seed")
      options.seed = std::strtoull(value(), nullptr, 10);
    else {
      std::fprintf(stderr, "census_sim: unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  if (options.machines < 2 || options.applications < 1 || options.loss < 0 || options.loss >= 1) {
    std::fprintf(stderr, "census_sim: at least 2 machines, 1 application, loss below 100 %%\n");
    return 2;
  }
  vendrake::sim::LanSim sim(options);
  if (settled)
    sim.StartSettled(warm);
  else
    sim.Start(warm);
  sim.Measure(cycles);
  if (changes > 0) sim.Changes(changes);
  if (deaths) sim.Deaths();
  std::fputs(vendrake::sim::Describe(options, sim.Result()).c_str(), stdout);
  return sim.Result().violations.empty() ? 0 : 1;
}
