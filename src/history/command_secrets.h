// Secrets that people pass on command lines, masked before the history keeps a command line: the
// history is kept for a year and shown to whoever may read it, while a password given to a
// program was meant for that program alone.
#pragma once

#include <string>
#include <string_view>

namespace vendrake::history {

// What stands in place of a masked secret, whatever its length.
inline constexpr std::string_view kMaskedSecret = "***";

// The command line with these masked:
// - the value of an option or key whose name speaks of a secret ("--password=...",
//   "password=...", "db.password:...", "?token=...&"), up to the next blank, "&" or ";";
// - the argument after such an option written alone ("--token VALUE", "--password VALUE");
// - the password of a URL ("scheme://user:PASSWORD@host");
// - the credentials after "Bearer" or "Basic" (an Authorization header);
// - the password of "user:password" after -u or --user.
// Names that speak of a secret hold, whatever their letter case: password, passwd, passphrase,
// secret, token, apikey or api-key or api_key, access-key or access_key, credential, or end in
// pass, pwd or auth; but not those that end in file, path, dir or env ("--token-file"), which say
// where a secret is.
std::string MaskSecrets(std::string_view command);

}  // namespace vendrake::history
