// The Prometheus text exposition of a metrics snapshot. Series exist only for what the snapshot
// holds, so an application that left the census leaves the metrics with it.
#pragma once

#include <string>
#include <string_view>

#include "metrics/metrics_snapshot.h"

namespace vendrake::metrics {

// The content type of RenderExposition's text.
inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

// Whether the text carries the process's own series (its start time). A text for node_exporter's
// textfile collector leaves them out: the exporter publishes its own process's under those names.
enum class ProcessSeries { kIncluded, kLeftOut };

std::string RenderExposition(const MetricsSnapshot& snapshot, ProcessSeries process = ProcessSeries::kIncluded);

// A census text as a label value: UTF-8 as it is; any other bytes (a peer's 8-bit name) read as
// Latin-1, as the D-Bus read-out shows them, so that every label is valid UTF-8.
std::string LabelText(std::string_view bytes);

}  // namespace vendrake::metrics
