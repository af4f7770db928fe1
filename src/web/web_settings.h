// The census page's settings in the registry file (Software\Orvane\Licenses), read when the daemon
// starts. Without WEB_PAGE the HTTP endpoint is what it was: /metrics and its index page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vendrake::web {

inline constexpr std::string_view kWebPageValue = "WEB_PAGE";
inline constexpr std::string_view kWebShowUsersValue = "WEB_SHOW_USERS";
inline constexpr std::string_view kWebPasswordFileValue = "WEB_PASSWORD_FILE";

struct WebSettings {
  bool page = false;       // WEB_PAGE 1: the census page at /
  bool showUsers = false;  // WEB_SHOW_USERS 1: this machine's instances with their users and commands
  // WEB_PASSWORD_FILE: every request needs HTTP basic authentication against this file.
  std::string passwordFile;
};

// What the registry file says; a value that cannot be read leaves its default (off) and a line in
// problems.
WebSettings ReadWebSettings(std::vector<std::string>& problems);

}  // namespace vendrake::web
