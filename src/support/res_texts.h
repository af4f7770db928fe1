// The table of numbered resource texts and the reader of resource text files. Internal to CONFIG.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace vendrake {

class ResTexts {
 public:
  // Reads one resource file into the table. The name is tried as it is (relative to the current
  // directory); a name without "/" is then tried in resourceDir (ending with "/", or empty for
  // none), in "bin/" and in "../". A file found nowhere is skipped. A later definition of an id
  // replaces an earlier one.
  void AddFile(const std::string& fileName, const std::string& resourceDir);

  // Reads one line of a resource file (without its line end) into the table.
  void AddLine(std::string_view line);

  // The text of an id (letters compared without case), or null.
  const std::string* Find(std::string_view resId) const;

  size_t Count() const { return texts_.size(); }

 private:
  std::unordered_map<std::string, std::string> texts_;  // "#" + id, ASCII letters folded
};

}  // namespace vendrake
