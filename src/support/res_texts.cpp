#include "support/res_texts.h"

#include "support/keyed_collection.h"
#include "support/read_file.h"

namespace vendrake {

namespace {

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

void ResTexts::AddFile(const std::string& fileName, const std::string& resourceDir) {
  std::string content;
  if (!ReadRegularFile(fileName, content)) {
    if (fileName.find('/') != std::string::npos) return;
    bool found = (!resourceDir.empty() && ReadRegularFile(resourceDir + fileName, content)) ||
                 ReadRegularFile("bin/" + fileName, content) || ReadRegularFile("../" + fileName, content);
    if (!found) return;
  }
  // A line ends with CR LF or with CR alone; a line feed alone stays inside the line.
  std::string_view rest = content;
  while (!rest.empty()) {
    size_t cr = rest.find('\r');
    AddLine(rest.substr(0, cr));
    if (cr == std::string_view::npos) break;
    rest.remove_prefix(cr + 1);
    if (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
  }
}

void ResTexts::AddLine(std::string_view raw) {
  // Every TAB becomes two spaces, then the line is trimmed of spaces.
  std::string line;
  line.reserve(raw.size());
  for (char c : raw) {
    if (c == '\t') {
      line += "  ";
    } else {
      line.push_back(c);
    }
  }
  std::string_view prepared = TrimSpaces(line);
  if (prepared.substr(0, 2) == "//") return;  // a comment
  size_t semicolon = prepared.find(';');
  if (semicolon == std::string_view::npos) return;
  texts_["#" + FoldKey(TrimSpaces(prepared.substr(0, semicolon)))] =
      std::string(TrimSpaces(prepared.substr(semicolon + 1)));
}

const std::string* ResTexts::Find(std::string_view resId) const {
  auto it = texts_.find("#" + FoldKey(resId));
  return it == texts_.end() ? nullptr : &it->second;
}

}  // namespace vendrake
