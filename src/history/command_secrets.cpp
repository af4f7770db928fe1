#include "history/command_secrets.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace vendrake::history {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// A character of an option's or a key's name.
bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return lower;
}

// Whether a name (an option without its dashes, a key, the last part of a dotted key) speaks of a
// secret.
bool NamesASecret(std::string_view name) {
  std::string lower = Lower(name);
  while (!lower.empty() && lower.front() == '-') lower.erase(lower.begin());
  // The last part of a compound name: "db.pass", "mysql_pwd"; "--token-file" names where a secret
  // is kept, not the secret.
  const size_t split = lower.find_last_of(".-_");
  const std::string last = split == std::string::npos ? lower : lower.substr(split + 1);
  if (last == "file" || last == "path" || last == "dir" || last == "env") return false;
  if (last == "pass" || last == "pwd" || last == "auth") return true;
  static constexpr std::array<std::string_view, 11> kParts = {
      "password", "passwd",  "passphrase", "secret",     "token",     "apikey",
      "api-key",  "api_key", "access-key", "access_key", "credential"};
  for (std::string_view part : kParts)
    if (lower.find(part) != std::string::npos) return true;
  return false;
}

// Where the value that starts at from ends: at a blank, or where a URL's query or a list goes on.
size_t ValueEnd(std::string_view text, size_t from) {
  size_t end = from;
  while (end < text.size() && !IsBlank(text[end]) && text[end] != '&' && text[end] != ';') ++end;
  return end;
}

size_t WordEnd(std::string_view text, size_t from) {
  size_t end = from;
  while (end < text.size() && !IsBlank(text[end])) ++end;
  return end;
}

}  // namespace

std::string MaskSecrets(std::string_view command) {
  std::string out;
  out.reserve(command.size());
  size_t i = 0;
  // The next word is a secret: the one after an option that names one, or after Bearer or Basic.
  bool nextIsSecret = false;
  // The next word is user:password (curl's -u and --user).
  bool nextIsUserAndPassword = false;
  while (i < command.size()) {
    if (IsBlank(command[i])) {
      out.push_back(command[i++]);
      continue;
    }
    const size_t wordEnd = WordEnd(command, i);
    std::string_view word = command.substr(i, wordEnd - i);
    if (nextIsUserAndPassword) {
      nextIsUserAndPassword = false;
      const size_t colon = word.find(':');
      if (word.front() != '-' && colon != std::string_view::npos) {
        out.append(word.substr(0, colon + 1));
        out.append(kMaskedSecret);
        i = wordEnd;
        continue;
      }
    }
    if (nextIsSecret) {
      nextIsSecret = false;
      // "--password --verbose": the option had no value after all.
      if (word.front() != '-') {
        out.append(kMaskedSecret);
        i = wordEnd;
        continue;
      }
    }
    const std::string lowerWord = Lower(word);
    if (word == "-u" || word == "--user") {
      out.append(word);
      i = wordEnd;
      nextIsUserAndPassword = true;
      continue;
    }
    if (lowerWord == "bearer" || lowerWord == "basic") {
      out.append(word);
      i = wordEnd;
      nextIsSecret = true;
      continue;
    }
    if (word.size() > 2 && word.front() == '-' && NamesASecret(word) &&
        std::all_of(word.begin(), word.end(), IsNameChar)) {
      out.append(word);
      i = wordEnd;
      nextIsSecret = true;
      continue;
    }
    // Within the word: each name=VALUE or name:VALUE whose name speaks of a secret, and each URL's
    // user:PASSWORD@.
    size_t k = i;
    while (k < wordEnd) {
      const char c = command[k];
      if ((c == '=' || c == ':') && k > i) {
        size_t nameStart = k;
        while (nameStart > i && IsNameChar(command[nameStart - 1])) --nameStart;
        std::string_view name = command.substr(nameStart, k - nameStart);
        // "scheme://": the part after it is a URL's authority, not a value.
        const bool url = c == ':' && command.substr(k, 3) == "://";
        if (!url && !name.empty() && NamesASecret(name)) {
          out.push_back(c);
          const size_t end = ValueEnd(command.substr(0, wordEnd), k + 1);
          if (end > k + 1) out.append(kMaskedSecret);
          k = end;
          continue;
        }
        if (url) {
          // scheme://user:password@host: the password is what lies between the first ':' and
          // the last '@' of the authority.
          const size_t authority = k + 3;
          size_t authorityEnd = authority;
          while (authorityEnd < wordEnd && command[authorityEnd] != '/' && command[authorityEnd] != '?' &&
                 command[authorityEnd] != '#')
            ++authorityEnd;
          std::string_view auth = command.substr(authority, authorityEnd - authority);
          const size_t at = auth.rfind('@');
          const size_t colon = at == std::string_view::npos ? std::string_view::npos : auth.find(':');
          out.append("://");
          if (colon != std::string_view::npos && colon < at) {
            out.append(auth.substr(0, colon + 1));
            out.append(kMaskedSecret);
            out.append(auth.substr(at));
          } else {
            out.append(auth);
          }
          k = authorityEnd;
          continue;
        }
      }
      out.push_back(c);
      ++k;
    }
    i = wordEnd;
  }
  return out;
}

}  // namespace vendrake::history
