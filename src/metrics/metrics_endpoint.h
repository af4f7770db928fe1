// The metrics endpoint as the daemon opens it: at the address that HTTP_LISTEN or METRICS_LISTEN gives, or
// not at all. A value that cannot be read or bound is said on standard error and in the trace log at level 1;
// the census runs on without metrics.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "metrics/http_endpoint.h"

namespace vendrake::metrics {

// Reads HTTP_LISTEN, or METRICS_LISTEN where it is missing or empty (Software\Orvane\Licenses), and listens
// there; null when it is missing, empty or unusable. What is wrong is also left in problem, when given, for a
// trace log that opens later.
std::unique_ptr<HttpEndpoint> OpenMetricsEndpoint(HttpEndpoint::Scrape metrics, std::ostream& errors,
                                                  QObject* parent = nullptr, std::string* problem = nullptr);

}  // namespace vendrake::metrics
