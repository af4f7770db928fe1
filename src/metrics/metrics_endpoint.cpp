/*
 * Opens the endpoint at the address named in the registry, preferring HTTP_LISTEN and falling back
 * to METRICS_LISTEN. The text is parsed, a TLS configuration is loaded when a certificate or key
 * is named, and the endpoint is created and bound. Any failure is written to errors, the trace and
 * the journal, and copied into problemOut. The function then returns null. A missing or blank
 * value also gives null, but nothing is reported.
 */
#include "metrics/metrics_endpoint.h"

#include "metrics/tls_files.h"
#include "support/config.h"
#include "support/journal.h"
#include "support/registry.h"
#include "support/trace.h"

namespace vendrake::metrics {

std::unique_ptr<HttpEndpoint> OpenMetricsEndpoint(HttpEndpoint::Scrape metrics, std::ostream& errors,
                                                  QObject* parent, std::string* problemOut) {
  std::string_view name = kHttpListenValue;
  RegVariant value = GetRegValue(HKEY_LOCAL_MACHINE, kLicensesKey, name, RegVariant());
  // A value of only blanks counts as missing. name follows whichever value was read, so that
  // messages name the setting actually used.
  if (std::holds_alternative<std::monostate>(value) ||
      ToText(value).find_first_not_of(" \t") == std::string::npos) {
    name = kMetricsListenValue;
    value = GetRegValue(HKEY_LOCAL_MACHINE, kLicensesKey, name, RegVariant());
  }
  std::string text = ToText(value);
  std::string problem;
  std::optional<ListenAddress> address;
  // A dword is refused outright rather than parsed as text.
  if (std::holds_alternative<int32_t>(value)) {
    problem = "a dword, not the text address:port";
  } else {
    address = ParseListenAddress(text, problem);
  }
  std::unique_ptr<HttpEndpoint> endpoint;
  std::optional<QSslConfiguration> tls;
  if (address) {
    // HTTPS where a certificate or a key is named. One that cannot be used keeps the endpoint shut:
    // serving in plain HTTP what was meant to go encrypted, passwords included, is no way out.
    std::string certificate =
        ToText(GetRegValue(HKEY_LOCAL_MACHINE, kLicensesKey, kWebTlsCertificateValue, RegVariant()));
    std::string key = ToText(GetRegValue(HKEY_LOCAL_MACHINE, kLicensesKey, kWebTlsKeyValue, RegVariant()));
    // Naming either file alone is enough to require TLS; whether both are needed is left to
    // LoadTlsConfiguration.
    if (!certificate.empty() || !key.empty()) {
      std::string tlsProblem;
      tls = LoadTlsConfiguration(certificate, key, tlsProblem);
      if (!tls) {
        std::string message = tlsProblem + "; no HTTP endpoint (nor plain HTTP in its place)";
        errors << "vendrake: " << message << std::endl;
        TraceWrite(level::kError, message);
        // The SETTING field names the key value when tlsProblem begins with its name (a prefix
        // test through rfind at 0), and the certificate otherwise.
        journal::Write(
            journal::kWarning, "setting-unreadable", message,
            {{"SETTING", std::string(tlsProblem.rfind(kWebTlsKeyValue, 0) == 0 ? kWebTlsKeyValue
                                                                               : kWebTlsCertificateValue)}});
        if (problemOut != nullptr) *problemOut = message;
        return nullptr;
      }
    }
  }
  if (address) {
    endpoint = std::make_unique<HttpEndpoint>(std::move(metrics), parent);
    // UseTls must come before Listen so that every connection speaks TLS.
    if (tls) endpoint->UseTls(*tls);
    // Listen fills problem when the address cannot be bound; the endpoint is dropped so null is
    // returned, and the report below covers it.
    if (!endpoint->Listen(*address, problem)) endpoint.reset();
  }
  // problem is empty when the value was missing or blank, so only real faults are reported.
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
