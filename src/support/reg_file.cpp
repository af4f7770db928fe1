/*
 * Parses the text of a registry export into a table of keys, each keyed by its full path with
 * ASCII letters folded and holding values keyed by folded name. Parse removes a byte-order mark (a
 * UTF-16LE file is first decoded to UTF-8), accepts the file only when its first line is one of
 * the two known headers, creates the five root keys, and then hands every line to RegFileParser.
 * The parser keeps the current section and a hex list that may still be waiting for continuation
 * lines. Find builds the same folded path from a root handle and a subkey, so lookups ignore
 * letter case.
 */
#include "support/reg_file.h"

#include <array>
#include <optional>

#include "support/keyed_collection.h"
#include "support/registry.h"

namespace vendrake {

namespace {

// One accepted root: its handle, as Find receives it, and the long and short names a section
// header may use.
struct RootName {
  uint32_t handle;
  std::string_view name;
  std::string_view shortName;
};

// Only these roots exist. A section naming any other root is ignored, and Find returns none for
// any other handle.
constexpr std::array<RootName, 5> kRoots{{
    {0x80000000u, "HKEY_CLASSES_ROOT", "HKCR"},
    {0x80000001u, "HKEY_CURRENT_USER", "HKCU"},
    {0x80000002u, "HKEY_LOCAL_MACHINE", "HKLM"},
    {0x80000003u, "HKEY_USERS", "HKU"},
    {0x80000005u, "HKEY_CURRENT_CONFIG", "HKCC"},
}};

// Only spaces and tabs count as blank; Parse has already cut the carriage return from each line.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Case-insensitive prefix test, so "DWORD:" and "Hex(" match as well.
bool StartsFolded(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsFoldedKey(s.substr(0, prefix.size()), prefix);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1 to maxDigits hexadecimal digits and nothing else.
std::optional<uint32_t> ParseHex(std::string_view s, size_t maxDigits) {
  // At most eight digits keeps the value within 32 bits: "ffffffff" gives 0xFFFFFFFF, and nine
  // digits are refused instead of wrapping.
  if (s.empty() || s.size() > maxDigits) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

// Encodes without checking; the callers only pass code points up to U+10FFFF. For example, U+00E9
// gives C3 A9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-16LE to UTF-8, the byte form texts take on this system. An odd last byte is dropped and an
// unpaired surrogate becomes U+FFFD.
std::string Utf16LeToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() / 2);
  auto unit = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
  };
  // Example: the bytes 3D D8 00 DE form the units D83D and DE00, giving 0x10000 + (0x3D << 10) +
  // 0x200 = U+1F600. The check i + 3 < size makes sure the low unit is complete.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      uint32_t lo = unit(i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    AppendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
  }
  return out;
}

// A quoted text starting at s[0] == '"', with the escapes \\ and \" (any other backslash stays as
// written). Returns the position after the closing quote.
std::optional<size_t> ParseQuoted(std::string_view s, std::string& out) {
  // Example: "a\"b\q" yields a"b\q. A missing closing quote gives none, and out may already hold
  // part of the text.
  size_t i = 1;
  for (;;) {
    size_t stop = s.find_first_of("\"\\", i);
    if (stop == std::string_view::npos) return std::nullopt;
    out.append(s.substr(i, stop - i));
    if (s[stop] == '"') return stop + 1;
    if (stop + 1 < s.size() && (s[stop + 1] == '\\' || s[stop + 1] == '"')) {
      out.push_back(s[stop + 1]);
      i = stop + 2;
    } else {
      out.push_back('\\');
      i = stop + 1;
    }
  }
}

// A comma-separated list of bytes in hex ("01,a0,ff"), possibly ending with a backslash that
// continues it on the next line.
bool ParseHexList(std::string_view list, std::string& bytes, bool& more) {
  // Example: "01, a0,\" appends 01 A0 and sets more. An empty list succeeds with no bytes. An
  // empty token such as ",," or a three-digit byte fails the whole line.
  list = Trim(list);
  more = !list.empty() && list.back() == '\\';
  if (more) list = Trim(list.substr(0, list.size() - 1));
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view token = Trim(list.substr(0, comma));
    auto byte = ParseHex(token, 2);
    if (!byte) return false;
    bytes.push_back(static_cast<char>(*byte));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);  // a trailing comma leaves the list empty
  }
  return true;
}

// Either spelling maps to the folded long name, so [HKLM\x] and [HKEY_LOCAL_MACHINE\x] open the
// same key.
std::string FoldedRoot(std::string_view rootPart) {
  for (const RootName& r : kRoots)
    if (EqualsFoldedKey(rootPart, r.name) || EqualsFoldedKey(rootPart, r.shortName)) return FoldKey(r.name);
  return {};
}

// The folded full path of a section name, or empty for an unknown root.
std::string KeyPath(std::string_view path) {
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  // Example: "HKLM\Software\Orvane\" becomes "hkey_local_machine\software\orvane". A bare root
  // gives the root alone.
  size_t slash = path.find('\\');
  std::string root = FoldedRoot(path.substr(0, slash));
  if (root.empty() || slash == std::string_view::npos) return root;
  return root + FoldKey(path.substr(slash));
}

}  // namespace

std::string_view RegRootName(uint32_t root) {
  for (const RootName& r : kRoots)
    if (r.handle == root) return r.name;
  return {};
}

// Holds the state between lines. While current_ is null (before any section, or after a bad or
// removing one), value lines are skipped.
class RegFileParser {
 public:
  RegFileParser(RegFile& file, bool unicodeData) : file_(file), unicodeData_(unicodeData) {}

  void Line(std::string_view raw) {
    std::string_view line = Trim(raw);
    // A line that does not continue the pending hex list drops that value, and the line is then
    // read as an ordinary line.
    if (pending_) {
      if (Continue(line)) return;
      pending_.reset();  // cut short: the value is dropped and this line read on its own
    }
    if (line.empty() || line.front() == ';') return;
    if (line.front() == '[') return Section(line);
    if (current_ != nullptr) Value(line);
  }

  // A hex list still waiting for its continuation at the end of the file is incomplete.
  void Finish() { pending_.reset(); }

 private:
  struct Pending {
    std::string name;
    int32_t type;
    std::string bytes;
  };

  // current_ is cleared first, so a header without a closing bracket, with an unknown root, or
  // that removes keys leaves the following values without a key.
  void Section(std::string_view line) {
    current_ = nullptr;
    if (line.back() != ']') return;
    std::string_view inner = line.substr(1, line.size() - 2);
    bool remove = !inner.empty() && inner.front() == '-';
    std::string path = KeyPath(remove ? inner.substr(1) : inner);
    if (path.empty()) return;
    auto& keys = file_.keys_;
    if (remove) {
      keys.erase(path);
      // The trailing backslash keeps [-HKLM\a] from removing a sibling such as HKLM\ab while it
      // removes every descendant of HKLM\a.
      std::string prefix = path + '\\';
      auto it = keys.lower_bound(prefix);
      while (it != keys.end() && it->first.compare(0, prefix.size(), prefix) == 0) it = keys.erase(it);
      return;
    }
    // Opening a key creates its parents, as in the registry itself.
    for (size_t p = path.find('\\'); p != std::string::npos; p = path.find('\\', p + 1))
      if (keys.find(std::string_view(path).substr(0, p)) == keys.end()) keys.try_emplace(path.substr(0, p));
    // The pointer is used only until the next header; Section clears it before it erases or
    // inserts anything.
    current_ = &keys[path];
  }

  // "@" names the default value, which has an empty name. A value line in any form other than
  // those below is ignored.
  void Value(std::string_view line) {
    std::string name;
    size_t pos;
    if (line.front() == '@') {
      pos = 1;
    } else if (line.front() == '"') {
      auto end = ParseQuoted(line, name);
      if (!end) return;
      pos = *end;
    } else {
      return;
    }
    std::string_view rest = Trim(line.substr(pos));
    if (rest.empty() || rest.front() != '=') return;
    rest = Trim(rest.substr(1));
    // "-" removes the value, whatever case its name was written in.
    if (rest == "-") {
      current_->values.erase(FoldKey(name));
    } else if (!rest.empty() && rest.front() == '"') {
      std::string text;
      auto end = ParseQuoted(rest, text);
      // Text after the closing quote rejects the line. The stored data ends with a NUL byte.
      if (!end || !Trim(rest.substr(*end)).empty()) return;
      text.push_back('\0');
      Set(name, REG_SZ, std::move(text));
    } else if (StartsFolded(rest, "dword:")) {
      auto v = ParseHex(rest.substr(6), 8);
      if (!v) return;
      std::string data(4, '\0');
      // Little-endian: dword:0000012c is stored as 2C 01 00 00.
      for (int i = 0; i < 4; ++i) data[i] = static_cast<char>((*v >> (8 * i)) & 0xFF);
      Set(name, REG_DWORD, std::move(data));
    } else if (StartsFolded(rest, "hex")) {
      rest.remove_prefix(3);
      int32_t type = REG_BINARY;
      // hex(N) gives type N; plain "hex:" is REG_BINARY.
      if (!rest.empty() && rest.front() == '(') {
        size_t close = rest.find(')');
        if (close == std::string_view::npos) return;
        auto t = ParseHex(rest.substr(1, close - 1), 8);
        if (!t) return;
        type = static_cast<int32_t>(*t);
        rest.remove_prefix(close + 1);
      }
      if (rest.empty() || rest.front() != ':') return;
      Pending p{std::move(name), type, {}};
      bool more = false;
      if (!ParseHexList(rest.substr(1), p.bytes, more)) return;
      if (more) {
        pending_ = std::move(p);
      } else {
        Commit(p);
      }
    }
  }

  // An empty line or a malformed list ends the continuation (false). Otherwise the bytes are
  // added, and the value is committed once no backslash follows.
  bool Continue(std::string_view line) {
    if (line.empty()) return false;
    bool more = false;
    std::string bytes;
    if (!ParseHexList(line, bytes, more)) return false;
    pending_->bytes += bytes;
    if (!more) {
      Commit(*pending_);
      pending_.reset();
    }
    return true;
  }

  void Commit(Pending& p) {
    // A string in hex form is stored as the editor wrote it: UTF-16LE in a version 5 file.
    if (p.type == REG_SZ && unicodeData_) p.bytes = Utf16LeToUtf8(p.bytes);
    Set(p.name, p.type, std::move(p.bytes));
  }

  // A later value with the same folded name replaces the earlier one and keeps the spelling
  // written last.
  void Set(std::string_view name, int32_t type, std::string data) {
    current_->values[FoldKey(name)] = RegValueData{type, std::move(data), std::string(name)};
  }

  RegFile& file_;
  bool unicodeData_;
  RegKey* current_ = nullptr;
  std::optional<Pending> pending_;
};

RegFile RegFile::Parse(std::string_view bytes) {
  RegFile file;
  std::string decoded;
  // A FF FE mark means the whole file is UTF-16LE; a UTF-8 mark is simply skipped.
  if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
    decoded = Utf16LeToUtf8(bytes.substr(2));
    bytes = decoded;
  } else if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    bytes.remove_prefix(3);
  }

  std::optional<RegFileParser> parser;
  while (!bytes.empty()) {
    size_t eol = bytes.find('\n');
    std::string_view line = bytes.substr(0, eol);
    bytes.remove_prefix(eol == std::string_view::npos ? bytes.size() : eol + 1);
    // Lines may end in LF or CR LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (parser) {
      parser->Line(line);
      continue;
    }
    // The first line names the format; a file without it is not a registry file.
    line = Trim(line);
    // The very first line must be the header once trimmed, so a file that starts with a blank line
    // is rejected.
    bool unicode = line == "Windows Registry Editor Version 5.00";
    // Returns a fresh RegFile, not the partly built one, and understood_ is never set.
    if (!unicode && line != "REGEDIT4") return RegFile();
    file.understood_ = true;
    // The roots exist even in a file without sections, so Find of a bare root succeeds.
    for (const RootName& r : kRoots) file.keys_.try_emplace(FoldKey(r.name));
    parser.emplace(file, unicode);
  }
  // A hex list still waiting for continuation at end of file is discarded.
  if (parser) parser->Finish();
  return file;
}

const RegKey* RegFile::Find(uint32_t root, std::string_view subKey) const {
  std::string_view rootName = RegRootName(root);
  if (rootName.empty()) return nullptr;
  while (!subKey.empty() && subKey.back() == '\\') subKey.remove_suffix(1);
  std::string path = FoldKey(rootName);
  if (!subKey.empty()) {
    path.push_back('\\');
    path += FoldKey(subKey);
  }
  auto it = keys_.find(path);
  return it == keys_.end() ? nullptr : &it->second;
}

}  // namespace vendrake
