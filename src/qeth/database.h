// SQLite access for the state and page-load databases: an owning handle,
// opening a file in a data directory, and the two statement runners every
// database access goes through. Kept apart from util.h so that users of the
// other small operations do not pull in SQLite.
//
// Thread-safety: the free functions are reentrant. A Database is touched by
// one thread at a time (its owner thread).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace trevalo {

// How long a statement waits for a lock held by another connection (the
// sqlite3 tool, a backup program, a report copying the log) before it fails
// with "database is locked".
inline constexpr int kDatabaseBusyTimeoutMs = 5000;

// What SQLite keeps beside a database file, named by appending these to its
// path: the write-ahead log, the log's shared index, the rollback journal.
inline constexpr std::array<const char*, 3> kDatabaseSideFiles = {"-wal", "-shm", "-journal"};

// An open SQLite database; closes it when destroyed. One thread at a time.
class Database {
 public:
  // ReadWrite and ReadOnly never create the file: opening a missing file
  // fails. ReadOnly never changes it, so it cannot play back a journal left
  // by a killed writer and refuses a file that has one.
  enum class Mode { ReadWriteCreate, ReadWrite, ReadOnly };
  // Opens the file at path (creating it in ReadWriteCreate), waiting for
  // other connections' locks up to kDatabaseBusyTimeoutMs. THROWS SqliteError.
  explicit Database(const std::string& path, Mode mode = Mode::ReadWriteCreate);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// The owner of a prepared statement: finalizes it when destroyed.
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const;
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

using DbParams = std::vector<std::optional<std::string>>;
using DbRow = std::vector<std::optional<std::string>>;
// Parameters bound where they lie (nullopt as NULL), for texts too big to
// copy into a DbParams: the bytes must outlive the call.
using DbTextView = std::optional<std::string_view>;
using DbTextViews = std::vector<DbTextView>;

// Opens the database file getFilePath(kind, fileName); a new file is made
// owner-only (0600). The file is put in write-ahead log mode, and the
// connection syncs only at checkpoints (synchronous=NORMAL): a commit costs
// no disk sync, survives a killed program, and a power failure can lose the
// last commits but never corrupts the file; readers of other connections
// never hold up a commit. Where the file system cannot keep a write-ahead
// log, the file stays in rollback mode and every commit is synced
// (synchronous=FULL), as only that keeps such a file whole.
// THROWS what getFilePath throws, SqliteError (also when another connection
// holds a lock on a file in rollback mode through the whole busy timeout).
// A new "sqlite3 log" file is made with pages of kLogPageSize bytes.
std::unique_ptr<Database> openDatabase(const std::string& kind, const std::string& fileName);
inline constexpr int kLogPageSize = 16384;

// Makes the existing database file at path hold exactly its committed data
// in its own bytes, needing nothing beside it: plays back a rollback journal
// left by a killed writer, moves every commit of its write-ahead log into
// the file and puts it in rollback mode, which removes the log and its
// index. THROWS SqliteError: the file is missing or not a database, or
// another connection still has it open in write-ahead log mode, or holds a
// lock on it through the busy timeout.
void settleDatabaseFile(const std::string& path);

// Runs one statement with parameters bound in order (nullopt as NULL) and
// returns every row; texts go in as UTF-8 of their bytes and come back
// decoded. On failure prints "db exception: " + printed failure and
// "  for query: " + sql, then rethrows (SqliteError, or InternalError
// "Unexpected database contents" for a REAL or BLOB column).
std::vector<DbRow> queryDatabase(Database& db, const std::string& sql, const DbParams& params);
// queryDatabase with the rows dropped.
void execDatabase(Database& db, const std::string& sql, const DbParams& params);
// execDatabase with the texts bound where they lie.
void execDatabaseInPlace(Database& db, const std::string& sql, const DbTextViews& params);

// Each character (a byte 0-255) as UTF-8, and back. fromUtf8 maps code
// points above 255 to their low byte and keeps a byte that does not start a
// complete UTF-8 sequence as it is.
std::string toUtf8(std::string_view bytes);
std::string fromUtf8(std::string_view utf8);

}  // namespace trevalo
