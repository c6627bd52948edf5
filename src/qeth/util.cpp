#include "qeth/util.h"

#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "support/posix_regex.h"

namespace trevalo {

// ---------------------------------------------------------------- patterns

std::vector<std::vector<std::string>> getAllMatchGroups(std::string_view pattern, std::string_view text) {
  std::optional<PosixRegex> compiled;
  try {
    compiled.emplace(pattern);
  } catch (const std::invalid_argument& e) {
    throw InternalError("Invalid regular expression " + showText(pattern) + ": " + e.what());
  }
  PosixRegex& re = *compiled;
  std::vector<std::vector<std::string>> result;
  size_t start = 0;
  while (start <= text.size()) {
    std::optional<std::vector<PosixRegex::Span>> spans;
    try {
      spans = re.search(text, start);
    } catch (const std::invalid_argument& e) {
      throw InternalError("Invalid regular expression " + showText(pattern) + ": " + e.what());
    }
    if (!spans) break;
    std::vector<std::string> groups;
    groups.reserve(re.groupCount());
    for (size_t g = 1; g < spans->size(); ++g) {
      const auto& span = (*spans)[g];
      groups.emplace_back(span.matched ? text.substr(span.begin, span.end - span.begin) : std::string_view());
    }
    result.push_back(std::move(groups));
    const auto& whole = (*spans)[0];
    // An empty match would be found again at the same place.
    start = whole.end == whole.begin ? whole.end + 1 : whole.end;
  }
  return result;
}

// ------------------------------------------------------- digests, sessions

std::string md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    throw InternalError("MD5 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::optional<std::string> getSessionId(const std::optional<std::string>& cookie) {
  if (!cookie) return std::nullopt;
  auto matches = getAllMatchGroups("PHPSESSID=([0-9a-z]+)", *cookie);
  if (matches.size() != 1) return std::nullopt;
  return md5Hex(matches[0][0]);
}

std::optional<std::string> getEnvironmentSetting(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

// -------------------------------------------------------------------- URIs

Uri makeUri(std::string_view text) {
  auto uri = Uri::parseReference(text);
  if (!uri) throw InternalError("Invalid URI: " + std::string(text));
  return std::move(*uri);
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string formDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}
}  // namespace

Params decodeFormText(std::string_view text) {
  Params params;
  if (text.empty()) return params;
  size_t start = 0;
  while (true) {
    size_t amp = text.find('&', start);
    std::string_view piece = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      params.emplace_back(formDecode(piece), std::string());
    } else {
      params.emplace_back(formDecode(piece.substr(0, eq)), formDecode(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return params;
}

std::optional<Params> getQueryParams(const Uri& uri) {
  if (uri.query.empty()) return std::nullopt;
  return decodeFormText(std::string_view(uri.query).substr(1));
}

bool canReadState(const RefType& ref) { return ref.stateValid; }

// ------------------------------------------------------- data directories

namespace {

std::string baseDirectory() {
  std::string base;
  if (auto dir = getEnvironmentSetting("TREVALO_DIRECTORY")) {
    base = *dir;
  } else if (auto home = getEnvironmentSetting("HOME")) {
    base = *home + "/.trevalo";
  } else {
    throw std::system_error(ENOENT, std::generic_category(), "HOME is not set");
  }
  if (base.empty() || base.back() != '/') base.push_back('/');
  return base;
}

// Creates the directory and every missing parent, owner-only: the state and
// the logs below it are private to the player.
void makeDirectories(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    throw std::system_error(err, std::generic_category(), "cannot create directory " + prefix);
  }
}

}  // namespace

std::string getDirectoryPath(const std::string& kind) {
  std::string sub;
  if (kind == "detailed log") sub = "logs/detailed/";
  else if (kind == "sqlite3 log") sub = "logs/raw/";
  else if (kind == "state") sub = "state/";
  else throw InternalError("Invalid directory path type: " + kind);
  std::string path = baseDirectory() + sub;
  makeDirectories(path);
  return path;
}

std::string getFilePath(const std::string& kind, const std::string& fileName) {
  return getDirectoryPath(kind) + fileName;
}

// ------------------------------------------------------------------ SQLite

Database::Database(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw SqliteError(rc, message + " (" + path + ")");
  }
  db_ = db;
  sqlite3_busy_timeout(db_, kDatabaseBusyTimeoutMs);
}

Database::~Database() { sqlite3_close_v2(db_); }

std::unique_ptr<Database> openDatabase(const std::string& kind, const std::string& fileName) {
  std::string path = getFilePath(kind, fileName);
  // A new file is made owner-only before SQLite sees it (its journals copy
  // the file's permissions): it holds the player's state and page texts.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  return std::make_unique<Database>(path);
}

namespace {

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

[[noreturn]] void throwSqlite(sqlite3* db, int rc) { throw SqliteError(rc, sqlite3_errmsg(db)); }

std::vector<DbRow> runQuery(Database& db, const std::string& sql, const DbParams& params) {
  sqlite3* handle = db.handle();
  sqlite3_stmt* raw = nullptr;
  if (sql.size() > static_cast<size_t>(INT_MAX)) throw InternalError("SQL text too long");
  int rc = sqlite3_prepare_v2(handle, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement statement(raw);
  if (rc != SQLITE_OK) throwSqlite(handle, rc);
  std::vector<DbRow> rows;
  if (!statement) return rows;  // nothing but blanks or comments
  for (size_t i = 0; i < params.size(); ++i) {
    int index = static_cast<int>(i + 1);
    if (params[i]) {
      std::string utf8 = toUtf8(*params[i]);
      rc = sqlite3_bind_text64(statement.get(), index, utf8.data(), utf8.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      rc = sqlite3_bind_null(statement.get(), index);
    }
    if (rc != SQLITE_OK) throwSqlite(handle, rc);
  }
  while (true) {
    rc = sqlite3_step(statement.get());
    if (rc == SQLITE_DONE) return rows;
    if (rc != SQLITE_ROW) throwSqlite(handle, rc);
    int columns = sqlite3_column_count(statement.get());
    DbRow row;
    row.reserve(static_cast<size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      switch (sqlite3_column_type(statement.get(), c)) {
        case SQLITE_TEXT: {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), c));
          int bytes = sqlite3_column_bytes(statement.get(), c);
          row.emplace_back(fromUtf8(std::string_view(text ? text : "", static_cast<size_t>(bytes))));
          break;
        }
        case SQLITE_INTEGER:
          row.emplace_back(std::to_string(sqlite3_column_int64(statement.get(), c)));
          break;
        case SQLITE_NULL:
          row.emplace_back(std::nullopt);
          break;
        default:
          throw InternalError("Unexpected database contents");
      }
    }
    rows.push_back(std::move(row));
  }
}

}  // namespace

std::vector<DbRow> queryDatabase(Database& db, const std::string& sql, const DbParams& params) {
  try {
    return runQuery(db, sql, params);
  } catch (...) {
    std::string lines = "db exception: " + showException(std::current_exception()) + "\n  for query: " + sql + "\n";
    std::fwrite(lines.data(), 1, lines.size(), stdout);
    std::fflush(stdout);
    throw;
  }
}

void execDatabase(Database& db, const std::string& sql, const DbParams& params) {
  (void)queryDatabase(db, sql, params);
}

// ------------------------------------------------------------------ UTF-8

std::string toUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string fromUtf8(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    auto c = static_cast<unsigned char>(utf8[i]);
    size_t extra = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 && c < 0xF0 ? 2 : c >= 0xC0 && c < 0xE0 ? 1 : 0;
    bool complete = extra > 0 && i + extra < utf8.size();
    for (size_t k = 1; complete && k <= extra; ++k) {
      if ((static_cast<unsigned char>(utf8[i + k]) & 0xC0) != 0x80) complete = false;
    }
    if (!complete) {
      // Not UTF-8 (ASCII, or a stray byte written by someone else): keep the byte.
      out.push_back(utf8[i]);
      ++i;
      continue;
    }
    uint32_t code = c & (0x3F >> extra);
    for (size_t k = 1; k <= extra; ++k) code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    out.push_back(static_cast<char>(code & 0xFF));
    i += extra + 1;
  }
  return out;
}

}  // namespace trevalo
