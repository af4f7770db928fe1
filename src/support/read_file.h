// Whole-file reads for the support modules' own files (registry file, resource texts).
#pragma once

#include <string>

namespace vendrake {

// The whole content of a regular file. False when the path cannot be opened or is not a regular
// file (a directory, a FIFO: those never hold the service up); a read error ends the content
// where it happened.
bool ReadRegularFile(const std::string& path, std::string& content);

}  // namespace vendrake
