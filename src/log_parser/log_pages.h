// The pages of "/custom-logs": the list of every stored ascension log, and
// the HTML report of one of them, saved as "parsed-log-<name>.html" in the
// working directory.
//
// Thread-safety: one call at a time per process (it runs in the page turn):
// a report writes the scratch copy "temp-logparse-file.sqlite3" and the
// report file in the working directory. A log may be compressed at the same
// time (compression.h): a compressed copy only ever appears whole, and a
// plain log is copied through SQLite, so a live log is read consistently,
// with the commits still in its write-ahead log and without the pages of a
// write that a killed program left uncommitted.
#pragma once

#include <optional>
#include <string>

namespace trevalo {

inline constexpr const char* kScratchLogCopy = "temp-logparse-file.sqlite3";

// Without a chosen log base name (character name, "-", ascension number),
// or with one that holds "/" or a NUL byte: the list page, whose links carry
// each log base name percent-encoded (percentEncoded) (creates the log directory when
// missing; prints and writes nothing). With one: prints "processing
// compressed " + the .bz2 path or "processing " + the plain path, copies the
// log into the scratch copy (decompressing a .bz2 log, which is preferred),
// prints "  parsing log", renders the report, writes it to
// "parsed-log-" + which + ".html", prints "log parsing done!" and returns it.
// THROWS every failure: std::system_error or std::filesystem::filesystem_error
// for files and directories, SqliteError (for a missing plain log too),
// Bzip2Error for a damaged compressed log, what write_log_report throws.
std::string logs_page(const std::optional<std::string>& which);

}  // namespace trevalo
