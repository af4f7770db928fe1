#include "metrics/metrics_endpoint.h"

#include "support/journal.h"
#include "support/config.h"
#include "support/registry.h"
#include "support/trace.h"

namespace vendrake::metrics {

std::unique_ptr<HttpEndpoint> OpenMetricsEndpoint(HttpEndpoint::Scrape metrics, std::ostream& errors,
                                                  QObject* parent, std::string* problemOut) {
  RegVariant value = GetRegValue(HKEY_LOCAL_MACHINE, kLicensesKey, kMetricsListenValue, RegVariant());
  std::string text = ToText(value);
  std::string problem;
  std::optional<ListenAddress> address;
  if (std::holds_alternative<int32_t>(value)) {
    problem = "a dword, not the text address:port";
  } else {
    address = ParseListenAddress(text, problem);
  }
  std::unique_ptr<HttpEndpoint> endpoint;
  if (address) {
    endpoint = std::make_unique<HttpEndpoint>(std::move(metrics), parent);
    if (!endpoint->Listen(*address, problem)) endpoint.reset();
  }
  if (!problem.empty()) {
    std::string message = "METRICS_LISTEN \"" + text + "\": " + problem + "; no metrics endpoint";
    errors << "vendrake: " << message << std::endl;
    TraceWrite(level::kError, message);
    journal::Write(journal::kWarning, "setting-unreadable", message, {{"SETTING", "METRICS_LISTEN"}});
    if (problemOut != nullptr) *problemOut = message;
  }
  return endpoint;
}

}  // namespace vendrake::metrics
