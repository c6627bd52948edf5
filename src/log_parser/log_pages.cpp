#include "log_parser/log_pages.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include "database/owners.h"
#include "log_parser/bzip2_stream.h"
#include "log_parser/file_chunks.h"
#include "support/print_line.h"
#include "log_parser/report.h"
#include "page_messages.h"
#include "qeth/database.h"
#include "qeth/util.h"
#include "qeth/util_types.h"
#include "support/uri.h"

namespace trevalo {

namespace {

constexpr const char* kPlainSuffix = kLogDatabaseSuffix;
constexpr const char* kCompressedSuffix = kCompressedLogDatabaseSuffix;
constexpr size_t kCopyPiece = 32760;
// How long the copy waits for a page-load write of the live log to end.
constexpr int kBusyTimeoutMs = 10000;

// ------------------------------------------------------------------ list

struct LogEntry {
  std::string name;
  std::string number;  // decimal, no leading zeros (ascension numbers are unbounded)
  bool compressed = false;
};

std::string withoutLeadingZeros(const std::string& digits) {
  const size_t first = digits.find_first_not_of('0');
  return first == std::string::npos ? "0" : digits.substr(first);
}

bool numberBelow(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::optional<LogEntry> logEntry(const std::string& fileName) {
  static const std::string kLogNamePattern =
      std::string("^(.+)-([0-9]+)(") + kPlainSuffix + "|" + kCompressedSuffix + ")$";
  const auto matches = getAllMatchGroups(kLogNamePattern, fileName);
  if (matches.size() != 1 || matches[0].size() != 3) return std::nullopt;
  const auto& groups = matches[0];
  if (groups[2] != kPlainSuffix && groups[2] != kCompressedSuffix) return std::nullopt;
  return LogEntry{groups[0], withoutLeadingZeros(groups[1]), groups[2] == kCompressedSuffix};
}

std::string listPage() {
  std::vector<LogEntry> entries;
  for (const auto& entry : std::filesystem::directory_iterator(getDirectoryPath("sqlite3 log"))) {
    if (std::optional<LogEntry> log = logEntry(entry.path().filename().string())) entries.push_back(*log);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const LogEntry& a, const LogEntry& b) {
    if (a.name != b.name) return a.name < b.name;
    return numberBelow(b.number, a.number);
  });
  std::string page =
      "<html><body>Click on a log to parse it. Parsing a log takes several minutes, and the format and features are "
      "still being developed.<table>\n";
  for (size_t i = 0; i < entries.size();) {
    const std::string& name = entries[i].name;
    page += "<tr><td>" + htmlText(name) + "</td><td>";
    size_t j = i;
    for (; j < entries.size() && entries[j].name == name; ++j) {
      if (j > i) page += ", ";
      const LogEntry& e = entries[j];
      // Encoded, so that a name with blanks, non-ASCII letters, dots or
      // quotes comes back whole from the browser.
      const std::string link =
          "<a href=\"custom-logs?which=" + percentEncoded(e.name + "-" + e.number) + "\">" + e.number + "</a>";
      page += e.compressed ? "<small>" + link + "</small>" : link;
    }
    page += "</td></tr>\n";
    i = j;
  }
  return page + "</table></body></html>";
}

// ---------------------------------------------------------------- copies

// Creates or empties the scratch copy. What SQLite left beside an earlier
// copy goes first: a rollback journal of a copy that was stopped halfway
// would be taken for an interrupted write of the new copy and played back
// into it (or make SQLite refuse to read it), and a write-ahead log would
// be read as part of the new copy.
PieceWriter startScratchCopy(const std::string& scratch) {
  for (const char* suffix : kDatabaseSideFiles) std::filesystem::remove(scratch + suffix);
  return PieceWriter(scratch);
}

void decompressInto(const std::string& compressed, const std::string& scratch) {
  PieceWriter out = startScratchCopy(scratch);
  PieceReader in(compressed);
  Bzip2Decompressor decompressor(compressed);
  for (std::string piece = in.next(kCopyPiece); !piece.empty(); piece = in.next(kCopyPiece)) {
    decompressor.feed(piece, [&](std::string_view bytes) { out.write(bytes); });
  }
  decompressor.finish();
  out.close();
}

struct BackupFinisher {
  void operator()(sqlite3_backup* backup) const { sqlite3_backup_finish(backup); }
};

// Copies the plain log through SQLite's online backup: the log of the
// current ascension may be in the middle of a write, and SQLite's own
// locking gives a consistent copy without disturbing the process's locks.
// The copy holds the log's committed rows, also those still in its
// write-ahead log; the log is opened for writing so that SQLite can play
// back a journal left by a killed writer (a read-only handle refuses such a
// file). The copy is left in rollback mode: it carries the log's mode in its
// header, and a read-only handle of a copy in write-ahead log mode would
// leave a log and an index beside it.
void backupInto(const std::string& plain, const std::string& scratch) {
  startScratchCopy(scratch).close();
  Database source(plain, Database::Mode::ReadWrite);
  Database target(scratch);
  sqlite3_busy_timeout(source.handle(), kBusyTimeoutMs);
  sqlite3_busy_timeout(target.handle(), kBusyTimeoutMs);
  std::unique_ptr<sqlite3_backup, BackupFinisher> backup(
      sqlite3_backup_init(target.handle(), "main", source.handle(), "main"));
  if (!backup) throw SqliteError(sqlite3_errcode(target.handle()), sqlite3_errmsg(target.handle()));
  const int rc = sqlite3_backup_step(backup.get(), -1);
  if (rc != SQLITE_DONE) throw SqliteError(rc, std::string(sqlite3_errstr(rc)) + " (copying " + plain + ")");
  const int finished = sqlite3_backup_finish(backup.release());
  if (finished != SQLITE_OK) throw SqliteError(finished, sqlite3_errmsg(target.handle()));
  execDatabase(target, "PRAGMA journal_mode=DELETE", {});
}

std::string reportPage(const std::string& which) {
  const std::string compressed = getFilePath("sqlite3 log", which + kCompressedSuffix);
  if (pathExists(compressed)) {
    printLine("processing compressed " + compressed);
    decompressInto(compressed, kScratchLogCopy);
  } else {
    const std::string plain = getFilePath("sqlite3 log", which + kPlainSuffix);
    printLine("processing " + plain);
    backupInto(plain, kScratchLogCopy);
  }
  printLine("  parsing log");
  const std::vector<std::string> lines = write_log_report(kScratchLogCopy);
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text += lines[i];
  }
  PieceWriter report("parsed-log-" + which + ".html");
  report.write(text);
  report.close();
  printLine("log parsing done!");
  return text;
}

}  // namespace

std::string logs_page(const std::optional<std::string>& which) {
  // A chosen name with "/" could reach outside the log directory; one with
  // a NUL byte would name another file than the one it spells.
  if (!which || which->find_first_of(std::string("/\0", 2)) != std::string::npos) return listPage();
  return reportPage(*which);
}

}  // namespace trevalo
