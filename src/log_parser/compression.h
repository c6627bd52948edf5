// The compression of a character's earlier ascension logs after a login:
// each plain file of an earlier ascension (page-load log, detailed text log)
// is compressed with bzip2 into a copy beside it, the copy is read back and
// compared with the plain file, and only then is the plain file removed. The
// work is paced (a pause after every piece), so a big log takes minutes in
// the background.
//
// The compressed copy appears only whole: it is written to a temporary file
// in the same directory, synced and renamed into place, and the directory
// is synced. A run stopped at any moment (even by SIGKILL) leaves every log
// readable in full, plain or compressed, and the next run finishes its job:
// a copy that already exists is checked against the plain file, which is
// removed when they agree.
//
// Thread-safety: a LogCompression is safe for concurrent use; it lets one run
// work at a time, and a second run waits for the first. Lock order: its lock
// is taken with no other lock held, and no other lock is taken under it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/concurrency.h"

namespace trevalo {

// Output pieces of the compressor, and the pieces files are read in.
inline constexpr size_t kCompressedPieceBytes = 16376;
inline constexpr size_t kFilePieceBytes = 32760;
inline constexpr std::chrono::microseconds kCompressionPause{100000};

// What is done after each piece: normally a sleep of kCompressionPause.
using CompressionPause = std::function<void()>;
CompressionPause sleepingPause(std::chrono::microseconds length = kCompressionPause);

// Asks source for pieces until it has none left (nullopt), running pause
// after each piece, and returns them joined. THROWS what source and pause
// throw.
std::string throttle_chunks(const std::function<std::optional<std::string>()>& source,
                            const CompressionPause& pause);

// One per process, made at server start and passed to every login.
class LogCompression {
 public:
  // pause runs on the run's thread with the run's lock held.
  explicit LogCompression(CompressionPause pause = sleepingPause());
  LogCompression(const LogCompression&) = delete;
  LogCompression& operator=(const LogCompression&) = delete;

  // For k = 1 .. current - 1: compress_log_file on the detailed text log
  // name-k-detailed.txt (creating its directory) and on the page-load log
  // name-k.ascension-log.sqlite3, each when it exists. Nothing for a name
  // holding "/". Waits for a run in progress first.
  // THROWS the first failure met (std::system_error for files and
  // directories, Bzip2Error, SqliteError for a page-load log SQLite cannot
  // settle); the rest of the run is then not done.
  void compress_earlier_logs(const std::string& name, int64_t current);

  // Compresses the file at path p into p + ".bz2" and removes p once the
  // copy reads back equal. A page-load log (an SQLite database) is first
  // settled by SQLite (settleDatabaseFile), so that its bytes hold exactly
  // its committed rows; what SQLite kept beside it ("-wal", "-shm",
  // "-journal") is removed just before p. A log that another connection
  // still has open in write-ahead log mode is not touched: the SqliteError
  // ends the run. Prints "compressing ", "compressed " and
  // "compression ok, removing file " each followed by p. When the copy
  // differs: prints "Error: compressed file is different from the
  // original." and keeps both. When p + ".bz2" exists already: removes p
  // (with the "compression ok" line) if the copy reads back equal, else
  // prints "Error: " + the quoted copy path + " already exists." and keeps
  // both. A commit that reaches the log's write-ahead log meanwhile counts
  // as a difference. Waits for a run in progress first. THROWS as above.
  void compress_log_file(const std::string& p);

 private:
  void compressLocked(const std::string& p);  // REQUIRES: mu_ held
  // Whether the compressed file z holds exactly the bytes of p.
  // THROWS Bzip2Error when z is damaged; std::system_error.
  bool readsBackEqual(const std::string& z, const std::string& p) const;

  const CompressionPause pause_;  // constant after construction
  std::mutex mu_;                 // held for a whole run
};

// Runs compression->compress_earlier_logs(name, current) on a thread of its
// own and returns at once. A failure is printed as one line,
// "Error: log compression failed: " + the printed failure. The returned
// waitable is set when the run has ended (also after a failure); the login
// does not wait for it.
Waitable<void> start_compress_earlier_logs(std::shared_ptr<LogCompression> compression, std::string name,
                                           int64_t current);

}  // namespace trevalo
