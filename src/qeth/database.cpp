#include "qeth/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>

#include "qeth/util.h"
#include "qeth/util_types.h"

namespace trevalo {

// ------------------------------------------------------------------ SQLite

Database::Database(const std::string& path, Mode mode) {
  sqlite3* db = nullptr;
  const int flags = mode == Mode::ReadOnly    ? SQLITE_OPEN_READONLY
                    : mode == Mode::ReadWrite ? SQLITE_OPEN_READWRITE
                                              : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw SqliteError(rc, message + " (" + path + ")");
  }
  db_ = db;
  sqlite3_busy_timeout(db_, kDatabaseBusyTimeoutMs);
}

Database::~Database() { sqlite3_close_v2(db_); }

void StatementFinalizer::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

namespace {

// The one text a pragma answers with.
std::string pragmaAnswer(Database& db, const std::string& sql) {
  const std::vector<DbRow> rows = queryDatabase(db, sql, {});
  return rows.size() == 1 && rows[0].size() == 1 && rows[0][0] ? *rows[0][0] : "";
}

}  // namespace

std::unique_ptr<Database> openDatabase(const std::string& kind, const std::string& fileName) {
  std::string path = getFilePath(kind, fileName);
  // A new file is made owner-only before SQLite sees it (its journals and
  // write-ahead log copy the file's permissions): it holds the player's
  // state and page texts.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  auto db = std::make_unique<Database>(path);
  // A page-load row holds a whole game page: with bigger database pages
  // its text takes a quarter of the overflow pages, and so of the log's
  // writes. Only a new, empty file takes it; a file keeps the page size it
  // was made with.
  if (kind == "sqlite3 log") execDatabase(*db, "PRAGMA page_size=" + std::to_string(kLogPageSize), {});
  const bool writeAheadLog = pragmaAnswer(*db, "PRAGMA journal_mode=WAL") == "wal";
  execDatabase(*db, writeAheadLog ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL", {});
  return db;
}

void settleDatabaseFile(const std::string& path) {
  Database db(path, Database::Mode::ReadWrite);
  // The first read plays back a journal left by a killed writer.
  (void)queryDatabase(db, "SELECT count(*) FROM sqlite_master", {});
  // Leaving write-ahead log mode checkpoints the whole log into the file;
  // SQLite refuses it while another connection has the file open in that
  // mode, as that one could go on writing into the log.
  const std::string mode = pragmaAnswer(db, "PRAGMA journal_mode=DELETE");
  if (mode != "delete") throw SqliteError(SQLITE_ERROR, "cannot take " + path + " out of journal mode " + mode);
}

namespace {

[[noreturn]] void throwSqlite(sqlite3* db, int rc) { throw SqliteError(rc, sqlite3_errmsg(db)); }

// The high bit of each byte of a word.
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// True when every byte is below 0x80: the text is its own UTF-8 form. Read
// a word at a time: every page-load row's page text passes here whole.
bool isAscii(std::string_view bytes) {
  uint64_t seen = 0;
  size_t i = 0;
  for (; i + sizeof seen <= bytes.size(); i += sizeof seen) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + i, sizeof word);
    seen |= word;
  }
  for (; i < bytes.size(); ++i) seen |= static_cast<unsigned char>(bytes[i]);
  return (seen & kHighBits) == 0;
}

std::vector<DbRow> runQuery(Database& db, const std::string& sql, const DbTextViews& params) {
  sqlite3* handle = db.handle();
  sqlite3_stmt* raw = nullptr;
  if (sql.size() > static_cast<size_t>(INT_MAX)) throw InternalError("SQL text too long");
  // Texts are bound without a copy of SQLite's own (a page-load row carries
  // megabytes of state and page text): an ASCII text where it is in params,
  // any other in its UTF-8 form here. Declared before the statement, so both
  // outlive it; sized once, so no string moves after it is bound.
  std::vector<std::string> converted;
  converted.reserve(params.size());
  int rc = sqlite3_prepare_v2(handle, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement statement(raw);
  if (rc != SQLITE_OK) throwSqlite(handle, rc);
  std::vector<DbRow> rows;
  if (!statement) return rows;  // nothing but blanks or comments
  for (size_t i = 0; i < params.size(); ++i) {
    int index = static_cast<int>(i + 1);
    if (params[i]) {
      std::string_view text = *params[i];
      if (!isAscii(text)) text = converted.emplace_back(toUtf8(text));
      rc = sqlite3_bind_text64(statement.get(), index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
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

// runQuery, printing its failure.
std::vector<DbRow> reportedQuery(Database& db, const std::string& sql, const DbTextViews& params) {
  try {
    return runQuery(db, sql, params);
  } catch (...) {
    std::string lines = "db exception: " + showException(std::current_exception()) + "\n  for query: " + sql + "\n";
    std::fwrite(lines.data(), 1, lines.size(), stdout);
    std::fflush(stdout);
    throw;
  }
}

}  // namespace

std::vector<DbRow> queryDatabase(Database& db, const std::string& sql, const DbParams& params) {
  DbTextViews views;
  views.reserve(params.size());
  for (const auto& param : params) views.push_back(param ? DbTextView(*param) : std::nullopt);
  return reportedQuery(db, sql, views);
}

void execDatabase(Database& db, const std::string& sql, const DbParams& params) {
  (void)queryDatabase(db, sql, params);
}

void execDatabaseInPlace(Database& db, const std::string& sql, const DbTextViews& params) {
  (void)reportedQuery(db, sql, params);
}

// ------------------------------------------------------------------ UTF-8

std::string toUtf8(std::string_view bytes) {
  // Sized exactly once, and runs of eight ASCII bytes copied as one word: a
  // page-load row's page text passes here whole when one byte of it is not
  // ASCII.
  size_t high = 0;
  for (char ch : bytes) high += static_cast<unsigned char>(ch) >> 7;
  std::string out(bytes.size() + high, '\0');
  char* to = out.data();
  size_t i = 0;
  while (i < bytes.size()) {
    uint64_t word = 0;
    if (i + sizeof word <= bytes.size()) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & kHighBits) == 0) {
        std::memcpy(to, &word, sizeof word);
        to += sizeof word;
        i += sizeof word;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(bytes[i++]);
    if (c < 0x80) {
      *to++ = static_cast<char>(c);
    } else {
      *to++ = static_cast<char>(0xC0 | (c >> 6));
      *to++ = static_cast<char>(0x80 | (c & 0x3F));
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
    // The number of continuation bytes the lead byte announces; 0 for ASCII, a lone continuation
    // byte, and 0xF8 or above.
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
    // The mask keeps the payload of the lead byte, 0x1F, 0x0F or 0x07 for 1, 2 or 3 further bytes.
    // 0xC3 0xA9 gives 3 * 64 + 0x29 = 0xE9, while 0xE2 0x82 0xAC gives 0x20AC, of which 0xAC is
    // kept.
    uint32_t code = c & (0x3F >> extra);
    for (size_t k = 1; k <= extra; ++k) code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    out.push_back(static_cast<char>(code & 0xFF));
    i += extra + 1;
  }
  return out;
}

}  // namespace trevalo
