// The four text logs of the working directory ("files-downloaded.txt",
// "timing-log.txt", "lua-log.txt", "http-log.txt"), the timed intervals and
// the wrappers that report a failing action. The page-load record of the
// ascension's pageloads table is page_load_log.h.
//
// Nothing here writes a file on the caller's thread or waits for a line: each
// line becomes a write operation (LogAction) on one of the reference's log
// channels, run later by the log writer. Secret form values (login_form.h),
// the whole body of a refused login and cookie values never reach a line or
// a page-load row in the clear.
//
// Thread-safety: every function may be called from any thread. A write
// operation is run by one thread at a time (the log writer).
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qeth/login_form.h"
#include "support/printed.h"
#include "qeth/util_types.h"
#include "support/print_line.h"

namespace trevalo {

inline constexpr const char* kFilesDownloadedLog = "files-downloaded.txt";
inline constexpr const char* kTimingLog = "timing-log.txt";
inline constexpr const char* kLuaLog = "lua-log.txt";
inline constexpr const char* kHttpLog = "http-log.txt";

// ------------------------------------------------------------ write operations

// Appends line and one line feed to the file at path (relative paths are
// taken from the working directory), creating it readable by its owner only.
// Password and cookie values in the line are hidden first.
// THROWS std::system_error when the file cannot be opened or written.
void appendLineToFile(const std::string& path, const std::string& line);

// A write operation that runs appendLineToFile(path, line).
LogAction makeLogLineAction(std::string path, std::string line);

// The text-log files of one log writer, each kept open from its first line
// until closeAll, so that the lines of a burst cost one open per file, and
// those held together one write per file. A file that was removed or
// replaced since it was opened is opened (and created) anew, as
// appendLineToFile would. Lines reach the file with each append, or with the
// next writeHeld. The writer closes the files whenever it has no line
// waiting, so an idle program holds none open.
// Thread-safety: one thread at a time; the log writer owns it.
class TextLogFiles {
 public:
  TextLogFiles();
  ~TextLogFiles();
  TextLogFiles(const TextLogFiles&) = delete;
  TextLogFiles& operator=(const TextLogFiles&) = delete;

  // What appendLineToFile(path, line) does, through the kept descriptor.
  // THROWS std::system_error when the file cannot be opened or written; the
  // next line opens it again.
  void append(const std::string& path, const std::string& line);

  // Keeps the line for writeHeld, which writes the kept lines of a file with
  // one look at the file and one write (a page makes some thirty lines in
  // four files). failurePrefix: what its failure is printed after.
  void hold(const std::string& path, const std::string& line, const char* failurePrefix);
  // Writes the lines held, each file's in the order held. When a file's
  // write fails, the lines not written yet go one by one, as append writes
  // them, and each failure is printed after its line's prefix, as if each
  // had been written alone. Never throws.
  void writeHeld();

  // Closes every kept file; the next line opens its file again.
  // REQUIRES: no line held.
  void closeAll();

 private:
  struct OpenFile;
  struct Held;
  // The kept descriptor of the file the path names now, opened when needed.
  // THROWS std::system_error when it cannot be opened.
  OpenFile& fileFor(const std::string& path);
  // Writes text (a line as it goes into the file) through the kept
  // descriptor; written as writeAllToFile counts it. A failure closes the
  // file, so the next line opens it again. THROWS std::system_error.
  void appendText(const std::string& path, std::string_view text, size_t* written = nullptr);
  std::map<std::string, std::unique_ptr<OpenFile>> files_;
  std::vector<Held> held_;  // in the order of each path's first line
};

// Runs action; a line from makeLogLineAction is written through files.
// THROWS what the action throws.
void runLogAction(TextLogFiles& files, const LogAction& action);

// The same for the actions of a batch: a line is held (TextLogFiles::hold;
// one without a prefix of its own fails after defaultPrefix), anything else
// runs after the lines held before it are written. The caller writes the
// lines left held at the end of the batch.
// THROWS what an action other than a line throws.
void runBatchedLogAction(TextLogFiles& files, const LogAction& action, const char* defaultPrefix);

// Puts the operation on the reference's logChannel (pushLazily: the lines of
// a page wake the log writer once, not once each). Never blocks.
void append_log_file_line(const RefType& ref, LogAction action);

// The form parameters of a request to uri as logs and page-load rows keep
// them: every secret value replaced by kHiddenValue ("response" too when uri
// names the login page), and for a login that is refused (ClearTextLogin)
// every name and value, since such a body may hold the password anywhere.
OptParams loggableParams(const Uri& uri, OptParams params);

// ------------------------------------------------------------ long values
// A form can be tens of megabytes: a line carries at most the first
// kLoggedValueBytes of each form name, form value and URI, so a big form
// costs the logs (and the memory that builds their lines) about a KiB.

inline constexpr size_t kLoggedValueBytes = 1024;

// text itself when it is at most kLoggedValueBytes long, else its first
// kLoggedValueBytes bytes followed by "... (N bytes)", N its whole length.
std::string shortenForLog(std::string_view text);
// The printed URI with its query's secrets hidden (hideQuerySecrets),
// shortened.
std::string loggedUri(const Uri& uri);
// The parameters of the "creating response for" line written for every page
// request: loggableParams(uri, params), printed as loggedParams(const
// OptParams&) prints them, made without a copy of any long value.
std::string loggedRequestParams(const Uri& uri, const OptParams& params);
// The printed parameters as text-log lines show them: secret fields hidden
// ("response" too, since a line without its request's URI may belong to a
// login), every name and value shortened.
std::string loggedParams(const Params& params);
// "Nothing", or "Just " and loggedParams.
std::string loggedParams(const OptParams& params);
// The parameters of a request to uri as loggableParams keeps them,
// shortened.
std::string loggedParams(const Uri& uri, const Params& params);
std::string loggedParams(const Uri& uri, const OptParams& params);

namespace logging_detail {
// Values are printed as they are, URIs and form parameters with their
// secrets hidden. Without the request's URI a text line may belong to a
// login, so "response" counts as a secret.
template <class T>
std::string logged(const T& value) {
  return show(value);
}
inline std::string logged(const Uri& value) { return loggedUri(value); }
inline std::string logged(const Params& value) { return loggedParams(value); }
inline std::string logged(const OptParams& value) { return loggedParams(value); }

void queueFilesDownloaded(const RefType& ref, const std::string& first, const std::string& second);
void queueTimeUrl(const RefType& ref, const std::string& label, const std::string& value);

}  // namespace logging_detail

// A text known when the program is built (a string literal): a line may keep
// the pointer and copy nothing.
class StaticText {
 public:
  consteval StaticText(const char* text) : text_(text) {}  // NOLINT(google-explicit-constructor)
  const char* c_str() const { return text_; }

 private:
  const char* text_;
};

// The label of a timed interval: a fixed part and a part known only at run
// time, read while the interval's call runs (each queued line keeps what it
// needs). A literal label costs its lines no copy, and a label of a fixed
// part and a name is not joined on the page's road.
struct LogLabel {
  consteval LogLabel(const char* literal) : fixed(literal) {}  // NOLINT(google-explicit-constructor)
  LogLabel(const std::string& text) : rest(text) {}            // NOLINT(google-explicit-constructor)
  LogLabel(StaticText fixedPart, std::string_view restPart) : fixed(fixedPart), rest(restPart) {}
  // The whole label.
  std::string text() const { return std::string(fixed.c_str()).append(rest); }

  StaticText fixed = "";
  std::string_view rest;
};

namespace logging_detail {

// What an interval remembers between its start line and its end line.
struct IntervalStart {
  WallTime start;
  int depth = 0;
};
// Reads the clock and the depth, queues the start line, raises the depth.
IntervalStart beginInterval(const RefType& ref, const LogLabel& label);
// Lowers the depth, reads the clock, queues the end line.
void endInterval(const RefType& ref, const IntervalStart& started, const LogLabel& label);

// Queues the guarded "lua-log.txt" line for an action from start to end.
void queueLuaLine(const RefType& ref, std::string text, WallTime start, WallTime end);
}  // namespace logging_detail

// ------------------------------------------------------------------ the lines

// Queues the "files-downloaded.txt" line: show(a), two blanks, show(b).
// URIs and form parameters (Params, OptParams) are printed shortened, with
// their secrets hidden (loggedUri, loggedParams).
template <class A, class B>
void log_file_retrieval(const RefType& ref, const A& a, const B& b) {
  logging_detail::queueFilesDownloaded(ref, logging_detail::logged(a), logging_detail::logged(b));
}
// The line of a request: its URI, and its parameters as loggableParams
// keeps them.
void log_file_retrieval(const RefType& ref, const Uri& uri, const OptParams& params);

// Queues the "timing-log.txt" line label + ": " + show(value), URIs and form
// parameters printed as log_file_retrieval prints them.
template <class T>
void log_time_url(const RefType& ref, const std::string& label, const T& value) {
  logging_detail::queueTimeUrl(ref, label, logging_detail::logged(value));
}

// Runs action() between a start line and an end line in "timing-log.txt",
// marked with one ":" per interval of the reference already open, and
// returns its result. When the action throws, prints
// "log:" + label + " exception: " + the printed failure and rethrows it
// unchanged; the depth then stays raised and no end line is written.
template <class F>
auto log_time_interval(const RefType& ref, const LogLabel& label, F action) -> decltype(action()) {
  const logging_detail::IntervalStart started = logging_detail::beginInterval(ref, label);
  try {
    if constexpr (std::is_void_v<decltype(action())>) {
      action();
      logging_detail::endInterval(ref, started, label);
    } else {
      decltype(auto) result = action();
      logging_detail::endInterval(ref, started, label);
      return result;
    }
  } catch (...) {
    printFailure("log:" + label.text() + " exception: ", std::current_exception());
    throw;
  }
}

// Runs action(), then queues the "lua-log.txt" line "[%8.1fms] text" with
// its duration, and returns its result. A throwing action writes no line.
// The queued operation reports its own failure ("lua_log_line error:").
template <class F>
auto lua_log_line(const RefType& ref, std::string text, F action) -> decltype(action()) {
  const WallTime start = std::chrono::system_clock::now();
  if constexpr (std::is_void_v<decltype(action())>) {
    action();
    logging_detail::queueLuaLine(ref, std::move(text), start, std::chrono::system_clock::now());
  } else {
    decltype(auto) result = action();
    logging_detail::queueLuaLine(ref, std::move(text), start, std::chrono::system_clock::now());
    return result;
  }
}

// Queues on mainLogChannel the "http-log.txt" line "[%8.1fms] text" with the
// duration from start to end.
void http_log_line(const RefType& ref, const std::string& text, WallTime start, WallTime end);

// Runs action() and returns its result. When it throws, prints
// "log_http:" + label + " exception: " + the printed failure and rethrows.
// level and ref are not used. Writes no log line.
template <class F>
auto log_http(const RefType& ref, int level, const std::string& label, F action) -> decltype(action()) {
  (void)ref;
  (void)level;
  try {
    return action();
  } catch (...) {
    printFailure("log_http:" + label + " exception: ", std::current_exception());
    throw;
  }
}

// log_http with the level 10.
template <class F>
auto log_http_default(const RefType& ref, const std::string& label, F action) -> decltype(action()) {
  return log_http(ref, 10, label, std::move(action));
}

// ----------------------------------------------------------- line formatting
// Pure; exposed so the exact forms can be checked.

// (end - start) in milliseconds.
double millisBetween(WallTime start, WallTime end);
// "[%8.1fms] %s"
std::string durationLine(double millis, const std::string& text);
// "  [%-35s %s>] %s" with the UTC time stamp and depth colons.
std::string intervalStartLine(WallTime start, int depth, const std::string& label);
// "  [%-35s %s<] %s (%7.1fms)"
std::string intervalEndLine(WallTime end, int depth, const std::string& label, double millis);
// The line with secret and cookie values replaced by kHiddenValue: the value
// after "name=" up to the next '&', ';', blank or quote where the name ends
// in a secret field name (endsInSecretField, percent-encoded names decoded)
// or in "PHPSESSID", and the second text of a printed pair whose first is a
// secret field name (isSecretField, "response" included).
std::string hideSecrets(const std::string& line);

}  // namespace trevalo
