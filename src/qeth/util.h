// Small operations every module uses: version constants, pattern matching,
// the MD5 session id, environment lookup, URI and query helpers, the data
// directories and SQLite access. The printed-value form is in printed.h.
//
// Thread-safety: the free functions are reentrant. A Database is touched by
// one thread at a time (its owner thread).
#pragma once

#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qeth/printed.h"
#include "qeth/util_types.h"
#include "support/uri.h"

namespace trevalo {

inline constexpr std::string_view versionNumber = "3.0-beta";
inline constexpr std::string_view versionString = "trevalo/3.0-beta";

// The capture groups of every non-overlapping match of a POSIX extended
// pattern (leftmost-longest with the POSIX group rules, case-sensitive, line
// feed ordinary, bytes 0-255 single characters; syntax in
// support/posix_regex.h), left to right. A group that took no part gives "".
// A match starts where the previous one ended; after an empty match the
// next search starts one character further. Linear in the text.
// THROWS InternalError for a malformed pattern.
std::vector<std::vector<std::string>> getAllMatchGroups(std::string_view pattern, std::string_view text);

// MD5 of the bytes, as 32 lower-case hexadecimal digits.
std::string md5Hex(std::string_view text);

// md5Hex of the single "PHPSESSID=([0-9a-z]+)" value of a Cookie text;
// nullopt when absent, or when there is not exactly one match.
std::optional<std::string> getSessionId(const std::optional<std::string>& cookie);

// The environment variable's value at the time of the call.
std::optional<std::string> getEnvironmentSetting(const std::string& name);

// The URI reference the text denotes.
// THROWS InternalError "Invalid URI: " + text when it is not one.
Uri makeUri(std::string_view text);

// The form-decoded query pairs in order; nullopt when the URI has no query.
std::optional<Params> getQueryParams(const Uri& uri);
// Decodes application/x-www-form-urlencoded text ("+" is a blank, %XX a byte).
Params decodeFormText(std::string_view text);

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

// ---------------------------------------------------------------- SQLite

// How long a statement waits for a lock held by another connection (the
// sqlite3 tool, a backup program) before it fails with "database is locked".
inline constexpr int kDatabaseBusyTimeoutMs = 5000;

// An open SQLite database; closes it when destroyed. One thread at a time.
class Database {
 public:
  // Opens (creating) the file at path, waiting for other connections' locks
  // up to kDatabaseBusyTimeoutMs. THROWS SqliteError.
  explicit Database(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

using DbParams = std::vector<std::optional<std::string>>;
using DbRow = std::vector<std::optional<std::string>>;

// Opens the database file getFilePath(kind, fileName); a new file is made
// owner-only (0600). THROWS what getFilePath throws, SqliteError.
std::unique_ptr<Database> openDatabase(const std::string& kind, const std::string& fileName);

// Runs one statement with parameters bound in order (nullopt as NULL) and
// returns every row; texts go in as UTF-8 of their bytes and come back
// decoded. On failure prints "db exception: " + printed failure and
// "  for query: " + sql, then rethrows (SqliteError, or InternalError
// "Unexpected database contents" for a REAL or BLOB column).
std::vector<DbRow> queryDatabase(Database& db, const std::string& sql, const DbParams& params);
// queryDatabase with the rows dropped.
void execDatabase(Database& db, const std::string& sql, const DbParams& params);

// Each character (a byte 0-255) as UTF-8, and back. fromUtf8 maps code
// points above 255 to their low byte and keeps a byte that does not start a
// complete UTF-8 sequence as it is.
std::string toUtf8(std::string_view bytes);
std::string fromUtf8(std::string_view utf8);

}  // namespace trevalo
