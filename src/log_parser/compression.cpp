#include "log_parser/compression.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>
#include <system_error>
#include <thread>

#include "database/owners.h"
#include "log_parser/bzip2_stream.h"
#include "log_parser/file_chunks.h"
#include "support/print_line.h"
#include "support/files.h"
#include "qeth/database.h"
#include "support/printed.h"
#include "qeth/util.h"
#include "qeth/util_types.h"

namespace trevalo {

namespace {

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

// Compares a stream of bytes, handed over in pieces, with a file read in
// pieces.
class FileComparison {
 public:
  explicit FileComparison(const std::string& path) : file_(path) {}

  void compare(std::string_view bytes) {
    while (!bytes.empty() && !different_) {
      if (offset_ == pending_.size()) {
        pending_ = file_.next(kFilePieceBytes);
        offset_ = 0;
        if (pending_.empty()) {
          different_ = true;  // the stream is longer than the file
          return;
        }
      }
      const size_t n = std::min(bytes.size(), pending_.size() - offset_);
      if (bytes.substr(0, n) != std::string_view(pending_).substr(offset_, n)) different_ = true;
      bytes.remove_prefix(n);
      offset_ += n;
    }
  }

  // Whether the stream so far holds the whole file and nothing else.
  bool equal() {
    if (different_) return false;
    return offset_ == pending_.size() && file_.next(kFilePieceBytes).empty();
  }

 private:
  PieceReader file_;
  std::string pending_;
  size_t offset_ = 0;
  bool different_ = false;
};

// One plain log of an earlier ascension, in the order of compression: by
// ascension, the detailed text log (kind 0) before the page-load log.
struct EarlierLog {
  int64_t ascension = 0;
  int kind = 0;
  std::string path;
  bool operator<(const EarlierLog& other) const {
    return std::tie(ascension, kind) < std::tie(other.ascension, other.kind);
  }
};

// The ascension number k of a file name that is exactly name "-" k suffix,
// k in decimal without leading zeros (as the logs are named).
std::optional<int64_t> ascensionOfName(std::string_view fileName, std::string_view name, std::string_view suffix) {
  if (fileName.size() <= name.size() + 1 + suffix.size()) return std::nullopt;
  if (!fileName.starts_with(name) || fileName[name.size()] != '-' || !fileName.ends_with(suffix)) return std::nullopt;
  const std::string_view digits = fileName.substr(name.size() + 1, fileName.size() - name.size() - 1 - suffix.size());
  if (digits.empty() || digits.size() > 18 || digits[0] == '0') return std::nullopt;
  int64_t k = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    k = k * 10 + (c - '0');
  }
  return k;
}

// The plain logs name-k+suffix in directory with 1 <= k < current.
// THROWS std::system_error when the directory cannot be listed.
std::vector<EarlierLog> earlierLogs(const std::string& directory, const std::string& name, std::string_view suffix,
                                    int kind, int64_t current) {
  std::vector<EarlierLog> logs;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string fileName = entry.path().filename().string();
    const std::optional<int64_t> k = ascensionOfName(fileName, name, suffix);
    if (k && *k < current) logs.push_back(EarlierLog{*k, kind, directory + fileName});
  }
  return logs;
}

void removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) throw std::system_error(errno, std::generic_category(), "cannot remove " + path);
}

// A page-load log, rather than a text log: a file that starts as an SQLite
// database does, or one that SQLite has left a journal or write-ahead log
// beside (a database whose first commit went only into its write-ahead log
// is still empty). A file that cannot be read is not taken for one: the
// compression's own read then tells why.
bool isDatabaseFile(const std::string& path) {
  static constexpr std::string_view kHeader{"SQLite format 3\0", 16};
  try {
    if (PieceReader(path).next(kHeader.size()) == kHeader) return true;
  } catch (const std::system_error&) {
    return false;
  }
  return pathExists(path + "-wal") || pathExists(path + "-journal");
}

// Whether a commit has reached the write-ahead log of the settled database
// at path: it holds more than its compressed copy.
bool writtenSinceSettled(const std::string& path) {
  struct stat wal {};
  return ::stat((path + "-wal").c_str(), &wal) == 0 && wal.st_size > 0;
}

// Removes what SQLite left beside a settled database, which holds nothing
// the file lacks: a journal that is not hot, an index of an empty log.
void removeSideFiles(const std::string& path) {
  for (const char* suffix : kDatabaseSideFiles) {
    const std::string side = path + suffix;
    if (::unlink(side.c_str()) != 0 && errno != ENOENT) {
      throw std::system_error(errno, std::generic_category(), "cannot remove " + side);
    }
  }
}

}  // namespace

CompressionPause sleepingPause(std::chrono::microseconds length) {
  return [length] { std::this_thread::sleep_for(length); };
}

std::string throttle_chunks(const std::function<std::optional<std::string>()>& source,
                            const CompressionPause& pause) {
  std::string all;
  while (std::optional<std::string> piece = source()) {
    all += *piece;
    pause();
  }
  return all;
}

LogCompression::LogCompression(CompressionPause pause) : pause_(std::move(pause)) {}

void LogCompression::compress_earlier_logs(const std::string& name, int64_t current) {
  std::lock_guard<std::mutex> lock(mu_);
  // Such a name could reach files outside the log directories.
  if (name.find('/') != std::string::npos) return;
  if (current <= 1) return;
  // The directories are listed rather than every earlier number tried: an
  // ascension count can be huge, the logs present are few.
  std::vector<EarlierLog> logs = earlierLogs(getDirectoryPath("detailed log"), name, "-detailed.txt", 0, current);
  std::vector<EarlierLog> pageLoads =
      earlierLogs(getDirectoryPath("sqlite3 log"), name, kLogDatabaseSuffix, 1, current);
  logs.insert(logs.end(), pageLoads.begin(), pageLoads.end());
  std::sort(logs.begin(), logs.end());
  for (const EarlierLog& log : logs) {
    if (pathExists(log.path)) compressLocked(log.path);
  }
}

void LogCompression::compress_log_file(const std::string& p) {
  std::lock_guard<std::mutex> lock(mu_);
  compressLocked(p);
}

void LogCompression::compressLocked(const std::string& p) {
  const std::string z = p + ".bz2";
  // The bytes compressed and compared must be the log's committed rows and
  // nothing else: a write-ahead log may hold commits the file has not got
  // yet, a journal left by a killed writer undoes pages it never committed.
  const bool database = isDatabaseFile(p);
  if (database) settleDatabaseFile(p);
  if (pathExists(z)) {
    // Left by a run that was stopped before it removed p: the copy is whole
    // (it appears only by the rename), so when it agrees the job is done.
    bool equal = false;
    try {
      equal = readsBackEqual(z, p);
    } catch (const Bzip2Error&) {
      equal = false;
    }
    if (!equal) {
      printLine("Error: " + showText(z) + " already exists.");
      return;
    }
  } else {
    printLine("compressing " + p);
    PieceReader plain(p);
    Bzip2Compressor compressor([&plain] { return plain.next(kFilePieceBytes); });
    const std::string compressed =
        throttle_chunks([&compressor] { return compressor.nextPiece(kCompressedPieceBytes); }, pause_);
    write_file_atomically(z, directoryOf(p), compressed, FinalLineFeed::Omit);
    printLine("compressed " + p);
    if (!readsBackEqual(z, p)) {
      printLine("Error: compressed file is different from the original.");
      return;
    }
  }
  if (database && writtenSinceSettled(p)) {
    printLine("Error: compressed file is different from the original.");
    return;
  }
  // The copy's name must be on disk before the plain file's goes: a copy
  // left by an earlier run may not have been synced into its directory.
  sync_directory(directoryOf(p));
  printLine("compression ok, removing file " + p);
  // The side files go first: without the file beside them they would stay
  // for ever, and a journal would be played into a new file of that name.
  if (database) removeSideFiles(p);
  removeFile(p);
}

bool LogCompression::readsBackEqual(const std::string& z, const std::string& p) const {
  PieceReader compressedFile(z);
  const std::string compressed = throttle_chunks(
      [&compressedFile]() -> std::optional<std::string> {
        std::string piece = compressedFile.next(kFilePieceBytes);
        if (piece.empty()) return std::nullopt;
        return piece;
      },
      pause_);
  FileComparison comparison(p);
  Bzip2Decompressor decompressor(z);
  decompressor.feed(compressed, [&comparison](std::string_view bytes) { comparison.compare(bytes); });
  decompressor.finish();
  return comparison.equal();
}

Waitable<void> start_compress_earlier_logs(std::shared_ptr<LogCompression> compression, std::string name,
                                           int64_t current) {
  auto done = std::make_shared<OneShot<void>>();
  Waitable<void> ended = done->waitable();
  startThread("Error: log compression failed: ", [compression, name = std::move(name), current, done] {
    // The run's end is told on every way out, also when printing its
    // failure fails in turn.
    struct TellEnd {
      std::shared_ptr<OneShot<void>> slot;
      ~TellEnd() { slot->set_value(); }
    } tellEnd{done};
    try {
      compression->compress_earlier_logs(name, current);
    } catch (...) {
      printLine("Error: log compression failed: " + showException(std::current_exception()));
    }
  });
  return ended;
}

}  // namespace trevalo
