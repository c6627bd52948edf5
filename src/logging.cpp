#include "logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "qeth/util.h"
#include "support/stream.h"
#include "support/print_line.h"
#include "support/files.h"
#include "support/failures.h"

namespace trevalo {

namespace {

// Where the value that starts at begin ends: at the next delimiter. Lines
// often hold printed texts, so a backslash escape is read as one character:
// an escaped delimiter (\" \n \t \r) ends the value before its backslash,
// any other escape (\\, \233, ...) belongs to it. Either way the printed
// text stays whole.
size_t valueEnd(const std::string& line, size_t begin) {
  static const std::string kDelimiters = "&; \t\r\n\"'";
  static const std::string kEscapedDelimiters = "\"ntr";
  size_t end = begin;
  while (end < line.size() && kDelimiters.find(line[end]) == std::string::npos) {
    if (line[end] == '\\') {
      if (end + 1 < line.size() && kEscapedDelimiters.find(line[end + 1]) != std::string::npos) break;
      end = std::min(end + 2, line.size());
    } else {
      ++end;
    }
  }
  return end;
}

// The name before the "=" at eq: the run of characters back to the last
// delimiter (a backslash included, which starts a printed escape).
std::string_view nameBefore(const std::string& line, size_t eq) {
  static const std::string kNameDelimiters = "&?;= \t\r\n\"'(),/:<>\\";
  size_t begin = eq;
  while (begin > 0 && kNameDelimiters.find(line[begin - 1]) == std::string::npos) --begin;
  return std::string_view(line).substr(begin, eq - begin);
}

bool isSecretBeforeEquals(std::string_view name) {
  static constexpr std::string_view kSessionCookie = "PHPSESSID";
  const bool cookie = name.size() >= kSessionCookie.size() && name.substr(name.size() - kSessionCookie.size()) == kSessionCookie;
  return cookie || endsInSecretField(decodeFormComponent(name));
}

// Replaces the value after every "name=" whose name is a secret.
void hideFieldValues(std::string& line) {
  for (size_t eq = line.find('='); eq != std::string::npos; eq = line.find('=', eq + 1)) {
    if (!isSecretBeforeEquals(nameBefore(line, eq))) continue;
    const size_t begin = eq + 1;
    const size_t end = valueEnd(line, begin);
    if (end > begin) line.replace(begin, end - begin, kHiddenValue);
  }
}

// Where the printed text whose contents start at begin ends: its closing
// quote, or npos when it is not closed.
size_t printedTextEnd(const std::string& line, size_t begin) {
  size_t i = begin;
  while (i < line.size() && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
  return i < line.size() ? i : std::string::npos;
}

// Replaces the second text of every printed ("name","...") pair whose name
// is a secret.
void hidePrintedSecretPairs(std::string& line) {
  static const std::string kPairStart = "(\"";
  static const std::string kBetween = "\",\"";
  for (size_t pos = line.find(kPairStart); pos != std::string::npos; pos = line.find(kPairStart, pos + 1)) {
    const size_t nameBegin = pos + kPairStart.size();
    const size_t nameEnd = printedTextEnd(line, nameBegin);
    if (nameEnd == std::string::npos) return;
    if (line.compare(nameEnd, kBetween.size(), kBetween) != 0) continue;
    if (!isSecretField(std::string_view(line).substr(nameBegin, nameEnd - nameBegin), true)) continue;
    const size_t begin = nameEnd + kBetween.size();
    const size_t end = printedTextEnd(line, begin);
    if (end == std::string::npos) {
      // An unterminated text: hide everything after the name.
      line.replace(begin, line.size() - begin, kHiddenValue);
      return;
    }
    line.replace(begin, end - begin, kHiddenValue);
    pos = begin;
  }
}

// A negative depth gives no marks; cast directly to size_t it would become a huge length.
std::string depthMarks(int depth) { return std::string(depth > 0 ? static_cast<size_t>(depth) : 0, ':'); }

std::string padRight(std::string text, size_t width) {
  // Text longer than the width is kept whole, so the columns shift but nothing is lost.
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string fixed1(double value, int width) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%*.1f", width, value);
  return buffer;
}

}  // namespace

// ------------------------------------------------------------ write operations

namespace {

// Shared by both append functions, so a caller need not hide secrets itself. The newline is part
// of the text and goes out in the same writeAllToFile call.
std::string lineText(const std::string& line) { return hideSecrets(line) + "\n"; }

FileDescriptor openLogFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) throwErrno(errno, "cannot open " + path);
  return fd;
}

// What the writer puts around a queued text. The caller only reads the
// clock; the time stamp and the figures are written by the log writer, off
// the page's road.
struct LineFrame {
  enum class Kind { Whole, IntervalStart, IntervalEnd, Duration };
  Kind kind = Kind::Whole;
  WallTime time{};  // IntervalStart, IntervalEnd
  int depth = 0;    // IntervalStart, IntervalEnd
  double millis = 0;  // IntervalEnd, Duration
};

// The operation made by makeLogLineAction, a named type so that the log
// writer can recognise it and write it through its open files.
struct LogLineAction {
  std::string path;
  std::string text;  // the whole line, or what frame is put around
  LineFrame frame;
  // Put before text where frame is not Whole.
  StaticText fixed = "";
  // When set, a failing write is printed after this prefix, not thrown.
  const char* failurePrefix = nullptr;

  // The framed line (REQUIRES: a frame other than Whole).
  std::string framedLine() const {
    std::string joined;
    if (*fixed.c_str() != '\0') joined = std::string(fixed.c_str()) + text;
    const std::string& label = joined.empty() ? text : joined;
    switch (frame.kind) {
      case LineFrame::Kind::IntervalStart:
        return intervalStartLine(frame.time, frame.depth, label);
      case LineFrame::Kind::IntervalEnd:
        return intervalEndLine(frame.time, frame.depth, label, frame.millis);
      case LineFrame::Kind::Duration:
        return durationLine(frame.millis, label);
      case LineFrame::Kind::Whole:
        break;
    }
    return label;
  }

  template <class Write>
  void writeWith(const Write& write) const {
    if (frame.kind == LineFrame::Kind::Whole) return write(path, text);
    write(path, framedLine());
  }

  template <class Write>
  void run(const Write& write) const {
    if (!failurePrefix) return writeWith(write);
    try {
      writeWith(write);
    } catch (...) {
      printFailure(failurePrefix, std::current_exception());
    }
  }
  void operator()() const { run(appendLineToFile); }
};

}  // namespace

void appendLineToFile(const std::string& path, const std::string& line) {
  const std::string text = lineText(line);
  FileDescriptor fd = openLogFile(path);
  writeAllToFile(fd.get(), text, path);
  // Closed here rather than by the owner, so that a failing close is reported.
  if (::close(fd.release()) != 0) throwErrno(errno, "cannot close " + path);
}

LogAction makeLogLineAction(std::string path, std::string line) {
  return LogLineAction{std::move(path), std::move(line), LineFrame{}};
}

// The device and inode identify the file that was opened, and append compares them with what the
// path names later.
struct TextLogFiles::OpenFile {
  FileDescriptor fd;
  dev_t device = 0;
  ino_t inode = 0;
};

struct TextLogFiles::Held {
  struct Line {
    std::string text;  // as it goes into the file: secrets hidden, a line feed after it
    const char* failurePrefix;
  };
  std::string path;
  std::vector<Line> lines;
};

// Defined here and not in the class, because destroying the kept files needs the complete OpenFile
// type.
TextLogFiles::TextLogFiles() = default;
TextLogFiles::~TextLogFiles() = default;

TextLogFiles::OpenFile& TextLogFiles::fileFor(const std::string& path) {
  std::unique_ptr<OpenFile>& file = files_[path];
  // The path names another file (or none) once the kept one was removed or
  // replaced: the line then goes to the file the path names now.
  struct stat named {};
  const bool same = file && ::stat(path.c_str(), &named) == 0 && named.st_dev == file->device &&
                    named.st_ino == file->inode;
  if (!same) {
    file.reset();
    auto opened = std::make_unique<OpenFile>();
    opened->fd = openLogFile(path);
    struct stat st {};
    if (::fstat(opened->fd.get(), &st) != 0) throwErrno(errno, "cannot stat " + path);
    opened->device = st.st_dev;
    opened->inode = st.st_ino;
    file = std::move(opened);
  }
  return *file;
}

void TextLogFiles::append(const std::string& path, const std::string& line) { appendText(path, lineText(line)); }

void TextLogFiles::appendText(const std::string& path, std::string_view text, size_t* written) {
  try {
    writeAllToFile(fileFor(path).fd.get(), text, path, written);
  } catch (...) {
    files_.erase(path);
    throw;
  }
}

void TextLogFiles::hold(const std::string& path, const std::string& line, const char* failurePrefix) {
  auto held = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.path == path; });
  if (held == held_.end()) held = held_.insert(held_.end(), Held{path, {}});
  held->lines.push_back(Held::Line{lineText(line), failurePrefix});
}

void TextLogFiles::writeHeld() {
  std::vector<Held> held = std::exchange(held_, {});
  for (Held& file : held) {
    // How much of the joined lines reached the file before a failure.
    size_t written = 0;
    std::exception_ptr failure;
    try {
      size_t size = 0;
      for (const auto& line : file.lines) size += line.text.size();
      std::string joined;
      joined.reserve(size);
      for (const auto& line : file.lines) joined += line.text;
      appendText(file.path, joined, &written);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    size_t end = 0;
    for (auto& line : file.lines) {
      const size_t begin = end;
      end += line.text.size();
      if (end <= written) continue;  // in the file
      try {
        // A line cut short by the failure is not written again.
        if (begin < written) std::rethrow_exception(failure);
        appendText(file.path, line.text);
      } catch (...) {
        printFailure(line.failurePrefix, std::current_exception());
      }
    }
  }
}

void TextLogFiles::closeAll() { files_.clear(); }

void runLogAction(TextLogFiles& files, const LogAction& action) {
  // target gives null when the action holds another type. The line's own failure prefix still
  // applies, because the write goes through run.
  if (const auto* line = action.target<LogLineAction>()) {
    line->run([&files](const std::string& path, const std::string& text) { files.append(path, text); });
  } else {
    action();
  }
}

void runBatchedLogAction(TextLogFiles& files, const LogAction& action, const char* defaultPrefix) {
  if (const auto* line = action.target<LogLineAction>()) {
    const char* prefix = line->failurePrefix ? line->failurePrefix : defaultPrefix;
    try {
      line->writeWith([&](const std::string& path, const std::string& text) { files.hold(path, text, prefix); });
    } catch (...) {
      printFailure(prefix, std::current_exception());
    }
    return;
  }
  files.writeHeld();
  action();
}

void append_log_file_line(const RefType& ref, LogAction action) { ref.logChannel()->pushLazily(std::move(action)); }

OptParams loggableParams(const Uri& uri, OptParams params) {
  if (!params) return std::nullopt;
  if (loginKind(uri, params) == LoginKind::ClearTextLogin) return Params(params->size(), std::pair<std::string, std::string>(kHiddenValue, kHiddenValue));
  return hideSecretFields(std::move(*params), isLoginPage(uri));
}

void log_file_retrieval(const RefType& ref, const Uri& uri, const OptParams& params) {
  logging_detail::queueFilesDownloaded(ref, loggedUri(uri), loggedParams(uri, params));
}

// ------------------------------------------------------------ long values

namespace {

// The fields as a line shows them, made in one pass so that no long value
// is ever copied whole: each name and value shortened, the value hidden
// where secret(name) says so.
template <class Secret>
Params shownFields(const Params& params, Secret secret) {
  Params shown;
  shown.reserve(params.size());
  for (const auto& [name, value] : params) {
    shown.emplace_back(shortenForLog(name), secret(name) ? std::string(kHiddenValue) : shortenForLog(value));
  }
  return shown;
}

bool secretOnAnyPage(const std::string& name) { return isSecretField(name, true); }

// loggableParams, shortened: every field hidden for a refused login.
Params loggedFields(const Uri& uri, const Params& params) {
  if (loginKind(uri, params) == LoginKind::ClearTextLogin) {
    return Params(params.size(), std::pair<std::string, std::string>(kHiddenValue, kHiddenValue));
  }
  return shownFields(params, [login = isLoginPage(uri)](const std::string& name) { return isSecretField(name, login); });
}

}  // namespace

std::string shortenForLog(std::string_view text) {
  if (text.size() <= kLoggedValueBytes) return std::string(text);
  return std::string(text.substr(0, kLoggedValueBytes)) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string loggedUri(const Uri& uri) { return shortenForLog(hideQuerySecrets(uri).toString()); }

std::string loggedParams(const Params& params) { return show(shownFields(params, secretOnAnyPage)); }

std::string loggedParams(const OptParams& params) {
  return show(params ? OptParams(shownFields(*params, secretOnAnyPage)) : std::nullopt);
}

std::string loggedParams(const Uri& uri, const Params& params) { return show(loggedFields(uri, params)); }

std::string loggedParams(const Uri& uri, const OptParams& params) {
  return show(params ? OptParams(loggedFields(uri, *params)) : std::nullopt);
}

std::string loggedRequestParams(const Uri& uri, const OptParams& params) {
  if (!params) return show(OptParams());
  // What loggableParams keeps is hidden again as on a login page, which
  // hides a superset of its fields.
  if (loginKind(uri, params) == LoginKind::ClearTextLogin) return loggedParams(uri, params);
  return loggedParams(params);
}

namespace logging_detail {

void queueFilesDownloaded(const RefType& ref, const std::string& first, const std::string& second) {
  append_log_file_line(ref, makeLogLineAction(kFilesDownloadedLog, first + "  " + second));
}

void queueTimeUrl(const RefType& ref, const std::string& label, const std::string& value) {
  append_log_file_line(ref, makeLogLineAction(kTimingLog, label + ": " + value));
}

IntervalStart beginInterval(const RefType& ref, const LogLabel& label) {
  IntervalStart started;
  started.start = std::chrono::system_clock::now();
  started.depth = ref.intervalDepth().load();
  append_log_file_line(ref, LogLineAction{kTimingLog, std::string(label.rest),
                                          {LineFrame::Kind::IntervalStart, started.start, started.depth, 0},
                                          label.fixed});
  ref.intervalDepth().fetch_add(1);
  return started;
}

void endInterval(const RefType& ref, const IntervalStart& started, const LogLabel& label) {
  ref.intervalDepth().fetch_sub(1);
  const WallTime end = std::chrono::system_clock::now();
  append_log_file_line(ref, LogLineAction{kTimingLog, std::string(label.rest),
                                          {LineFrame::Kind::IntervalEnd, end, started.depth,
                                           millisBetween(started.start, end)},
                                          label.fixed});
}

void queueLuaLine(const RefType& ref, std::string text, WallTime start, WallTime end) {
  append_log_file_line(ref, LogLineAction{kLuaLog, std::move(text),
                                          {LineFrame::Kind::Duration, {}, 0, millisBetween(start, end)}, "",
                                          "lua_log_line error:"});
}

}  // namespace logging_detail

void http_log_line(const RefType& ref, const std::string& text, WallTime start, WallTime end) {
  ref.mainLogChannel()->pushLazily(
      LogLineAction{kHttpLog, text, {LineFrame::Kind::Duration, {}, 0, millisBetween(start, end)}});
}

// ----------------------------------------------------------- line formatting

double millisBetween(WallTime start, WallTime end) {
  // Keeps fractions of a millisecond. The result is negative if the wall clock was set back in
  // between.
  return std::chrono::duration<double, std::milli>(end - start).count();
}

std::string durationLine(double millis, const std::string& text) {
  // The padding lines up the texts: 12.34 becomes "[    12.3ms] ".
  return "[" + fixed1(millis, 8) + "ms] " + text;
}

std::string intervalStartLine(WallTime start, int depth, const std::string& label) {
  return "  [" + padRight(showUtcTime(start), 35) + " " + depthMarks(depth) + ">] " + label;
}

std::string intervalEndLine(WallTime end, int depth, const std::string& label, double millis) {
  return "  [" + padRight(showUtcTime(end), 35) + " " + depthMarks(depth) + "<] " + label + " (" +
         fixed1(millis, 7) + "ms)";
}

std::string hideSecrets(const std::string& line) {
  std::string out = line;
  hideFieldValues(out);
  hidePrintedSecretPairs(out);
  return out;
}

}  // namespace trevalo
