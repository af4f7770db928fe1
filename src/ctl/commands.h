// The commands of vendrakectl; each returns the program's exit status and throws Error
// for a failure of the bus or the service.
#pragma once

#include "ctl/options.h"
#include "vendrake/bus.h"

namespace vendrake::ctl {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
// run: the service refused the start at the application's cap; try again later (sysexits'
// EX_TEMPFAIL).
inline constexpr int kExitStartRefused = 75;
inline constexpr int kExitCannotExecute = 127;

// Connects to the bus the options name.
Bus OpenBus(const Options& options);

int RunInstance(const Options& options);
int ShowStatus(const Options& options);
int WatchCensus(const Options& options);
int ShowServiceVersion(const Options& options);
int ShowIdentification(const Options& options);
int ShowReport(const Options& options);
int ShowWho(const Options& options);
int ShowMetrics(const Options& options);

}  // namespace vendrake::ctl
