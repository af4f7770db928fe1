// The census and the service's own figures as Prometheus metrics, without HTTP.
#pragma once

#include <string>

#include "vendrake/bus.h"

namespace vendrake {

// The metrics in the Prometheus text exposition format (version 0.0.4), as the service's metrics
// endpoint serves them but for the process's start time; ready for a textfile collector. Throws
// Error.
std::string Metrics(const Bus& bus);

}  // namespace vendrake
