#include "metrics/metrics_endpoint.h"

#include "support/config.h"
#include "support/journal.h"
#include "support/registry.h"
#include "support/trace.h"

namespace vendrake::metrics {

std::unique_ptr<HttpEndpoint> OpenMetricsEndpoint(HttpEndpoint::Scrape metrics, std::ostream& errors,
                                                  QObject* parent, std::string* problemOut) {
  std::string_view name = kHttpListenValue;
  RegVariant value = GetRegValue(HKEY_LOCAL_MACHINE, kLicensesKey, name, RegVariant());
  if (std::holds_alternative<std::monostate>(value) ||
      ToText(value).find_first_not_of(" \t") == std::string::npos) {
    name = kMetricsListenValue;
    value = GetRegValue(HKEY_LOCAL_MACHINE, kLicensesKey, name, RegVariant());
  }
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
    std::string message = std::string(name) + " \"" + text + "\": " + problem + "; no metrics endpoint";
    errors << "vendrake: " << message << std::endl;
    TraceWrite(level::kError, message);
    journal::Write(journal::kWarning, "setting-unreadable", message, {{"SETTING", std::string(name)}});
    if (problemOut != nullptr) *problemOut = message;
  }
  return endpoint;
}

}  // namespace vendrake::metrics
