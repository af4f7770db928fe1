/*
 * Reads the web page's three settings from the licenses key under HKEY_LOCAL_MACHINE, and adds a
 * line to problems for any switch that is not a number.
 */
#include "web/web_settings.h"

#include "support/config.h"
#include "support/registry.h"
#include "support/service_error.h"

namespace vendrake::web {

namespace {

// A switch: a dword, or text holding a number; 0 or missing is off.
bool ReadSwitch(std::string_view name, std::vector<std::string>& problems) {
  RegVariant value = GetRegValue(HKEY_LOCAL_MACHINE, kLicensesKey, name, RegVariant());
  if (std::holds_alternative<std::monostate>(value)) return false;
  try {
    // ToInt32 throws ServiceError on text that is not a number, and that value is reported and
    // read as off.
    return ToInt32(value) != 0;
  } catch (const ServiceError&) {
    problems.push_back(std::string(name) + " \"" + ToText(value) + "\": not a number; taken as 0 (off)");
    return false;
  }
}

}  // namespace

WebSettings ReadWebSettings(std::vector<std::string>& problems) {
  WebSettings settings;
  settings.page = ReadSwitch(kWebPageValue, problems);
  settings.showUsers = ReadSwitch(kWebShowUsersValue, problems);
  RegVariant file = GetRegValue(HKEY_LOCAL_MACHINE, kLicensesKey, kWebPasswordFileValue, RegVariant());
  // A value of any other type leaves passwordFile empty, so no authentication is asked for.
  if (std::holds_alternative<std::string>(file)) settings.passwordFile = std::get<std::string>(file);
  return settings;
}

}  // namespace vendrake::web
