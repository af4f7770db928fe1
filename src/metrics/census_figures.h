// The census and this machine's own counts, as a metrics snapshot carries them: copied on the
// event loop at a scrape, so that the text can be written elsewhere.
#pragma once

#include <vector>

#include "census/local_counts.h"
#include "census/running_apps.h"
#include "metrics/metrics_snapshot.h"

namespace vendrake::metrics {

// Every application of the census with its network count and its count per machine, in census
// order. The network count is the sum of the machines' counts (the census's own net count only
// where it has no machine record yet, from a summary).
std::vector<ApplicationInstances> CensusInstances(const RunningApps& census);

// Every application with instances filed at this machine, in the order they were first filed.
std::vector<LocalInstances> LocalInstancesOf(const LocalCounts& local);

}  // namespace vendrake::metrics
