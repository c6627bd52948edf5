// Small operations every module uses: version constants, pattern matching,
// the MD5 session id, environment lookup, URI and query helpers and the data
// directories. The printed-value form is in printed.h, SQLite access in
// database.h.
//
// Thread-safety: the free functions are reentrant.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/printed.h"
#include "qeth/util_types.h"
#include "support/uri.h"

namespace trevalo {

inline constexpr std::string_view versionNumber = "3.0-beta";
inline constexpr std::string_view versionString = "trevalo/3.0-beta";

// The game API's paths, with the client tag "for=trevalo+" version
// "+by+Pellam&format=json":
// "/api.php?what=status,inventory&" tag, the status every page fetch asks for
// behind its page;
std::string statusApiPath();
// "/api.php?what=item&" tag "&id=" itemId.
std::string itemApiPath(int64_t itemId);

// The capture groups of every non-overlapping match of a POSIX extended
// pattern (leftmost-longest with the POSIX group rules, case-sensitive, line
// feed ordinary, bytes 0-255 single characters; syntax in
// support/posix_regex.h), left to right. A group that took no part gives "".
// A match starts where the previous one ended; after an empty match the
// next search starts one character further. Linear in the text.
// THROWS InternalError for a malformed pattern.
std::vector<std::vector<std::string>> getAllMatchGroups(std::string_view pattern, std::string_view text);

// The text with the letters A to Z in lower case; every other byte as it is.
std::string asciiLowerCase(std::string_view text);

// MD5 of the bytes, as 32 lower-case hexadecimal digits.
std::string md5Hex(std::string_view text);

// md5Hex of the single "PHPSESSID=([0-9a-z]+)" value of a Cookie text;
// nullopt when absent, or when there is not exactly one match.
std::optional<std::string> getSessionId(const std::optional<std::string>& cookie);

// The Cookie text with its session id (getSessionId) worked out now.
RequestCookie requestCookie(std::optional<std::string> cookie);

// The environment variable's value at the time of the call.
std::optional<std::string> getEnvironmentSetting(const std::string& name);

// The URI reference the text denotes.
// THROWS InternalError "Invalid URI: " + text when it is not one.
Uri makeUri(std::string_view text);

// The form-decoded query pairs in order; nullopt when the URI has no query.
std::optional<Params> getQueryParams(const Uri& uri);
// Decodes application/x-www-form-urlencoded text ("+" is a blank, %XX a byte).
Params decodeFormText(std::string_view text);
// One name or value of such text: "+" is a blank, %XX a byte.
std::string decodeFormComponent(std::string_view text);

// The reference's stateValid.
bool canReadState(const RefType& ref);

// ------------------------------------------------------ data directories

// The kind's directory below the base directory (TREVALO_DIRECTORY, else
// HOME + "/.trevalo"), ending in "/", created with its missing parents
// (owner-only, 0700) at every call. Kinds: "detailed log", "sqlite3 log", "state".
// THROWS InternalError "Invalid directory path type: " + kind for any other;
// std::system_error when the directory cannot be created.
std::string getDirectoryPath(const std::string& kind);
// getDirectoryPath(kind) followed by the file name.
std::string getFilePath(const std::string& kind, const std::string& fileName);

}  // namespace trevalo
