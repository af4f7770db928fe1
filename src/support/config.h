// Settings, the version text and the numbered resource texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vendrake {

// The program's title.
inline constexpr std::string_view kAppTitle = "Vendrake";

// Registry keys under HKEY_LOCAL_MACHINE and the values read there.
inline constexpr std::string_view kLicensesKey = "Software\\Orvane\\Licenses";
inline constexpr std::string_view kOrvaneKey = "Software\\Orvane";
inline constexpr std::string_view kLogLevelValue = "LOG_LEVEL";
inline constexpr std::string_view kLocalIpValue = "LOCAL_IP_ADDRESS";
inline constexpr std::string_view kDisplayMonitorValue = "DISPLAY_LICENSEMONITOR";
inline constexpr std::string_view kCensusMaxApplicationsValue = "CENSUS_MAX_APPLICATIONS";
inline constexpr std::string_view kCensusMaxMachinesPerAppValue = "CENSUS_MAX_MACHINES_PER_APP";
inline constexpr std::string_view kCensusMaxMachineRecordsValue = "CENSUS_MAX_MACHINE_RECORDS";
inline constexpr std::string_view kCensusMaxCountValue = "CENSUS_MAX_COUNT";
inline constexpr std::string_view kAllowedPeersValue = "ALLOWED_PEERS";
inline constexpr std::string_view kLogFilesDirValue = "LogFilesDir";
inline constexpr std::string_view kResourceDirValue = "ResourceDir";

// The trace log's file name.
inline constexpr std::string_view kLogFileName = "Vendrake_LOG.txt";

// Resource text ids.
inline constexpr std::string_view kResNumberLine = "1";

// major "." minor (two digits at least) "." revision (two digits at least): 3.61.02 for this build.
std::string VersionString();
std::string VersionString(int32_t major, int32_t minor, int32_t revision);

// The text of an id, or "**ResID=" + id + "?***" when there is none. The table is read once, at
// the first lookup, from COMMON_RES.TXT and then Vendrake_RES.TXT.
std::string GetResText(std::string_view resId);
// The text with backslash-n turned into CR LF and {0}, {1}, ... filled with the params.
std::string FormatResText(std::string_view resId, const std::vector<std::string>& params);

// Forgets the resource table so that the next lookup reads the files again. Tests only.
void ResetResTextsForTesting();

}  // namespace vendrake
