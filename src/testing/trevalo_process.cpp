#include "testing/trevalo_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "hardcoded_game_stuff/game_data_update.h"
#include "qeth/util.h"
#include "testing/sockets.h"

namespace trevalo::test_support {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string text) {
  // tolower is undefined for negative values other than EOF, which a plain char above 127 can be;
  // hence the unsigned char cast.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

BrowserReply parseReply(const std::string& raw) {
  BrowserReply reply;
  const size_t headEnd = raw.find("\r\n\r\n");
  // Reading also stops on a timeout or a reset, so raw may be empty or cut short; without the
  // blank line that ends the head there is nothing to parse.
  if (headEnd == std::string::npos) throw std::runtime_error("no complete answer head: " + raw.substr(0, 200));
  const std::string head = raw.substr(0, headEnd);
  // The body is everything after the blank line as it came: chunked encoding is not decoded and
  // Content-Length is not compared.
  reply.body = raw.substr(headEnd + 4);
  size_t pos = head.find("\r\n");
  reply.statusLine = head.substr(0, pos);
  // pos stands on the line break before the next header. For "HTTP/1.1 200 OK", "A: b", "C: d" it
  // is 15, so the first header starts at 17; the next break is at 21 and the second header starts
  // at 23. No break follows that one, so it runs to the end of head and the loop stops.
  while (pos != std::string::npos) {
    const size_t start = pos + 2;
    pos = head.find("\r\n", start);
    const std::string line = head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  return reply;
}

}  // namespace

// In "HTTP/1.1 503 Busy" the code fills positions 9 to 11, so a line needs at least 12 characters.
// A shorter or empty status line gives 0.
int BrowserReply::code() const { return statusLine.size() >= 12 ? std::stoi(statusLine.substr(9, 3)) : 0; }

// Names are compared without regard to case, as HTTP requires; of repeated headers the first one
// is returned.
std::optional<std::string> BrowserReply::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (lower(n) == lower(name)) return v;
  }
  return std::nullopt;
}

std::filesystem::path trevaloProgramPath() {
  // /proc/self/exe is the running test binary, so the program has to lie in the same directory as
  // the test, whatever the working directory is.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "trevalo";
}

void markGameDataFresh(const std::filesystem::path& directory) {
  std::filesystem::create_directories(directory / "cache" / "data");
  const auto path = directory / "cache" / "data" / "last_update";
  // Written an hour ago, as a player's program finds its data: a marker
  // just written is read again before every page until it has settled.
  const auto written = std::chrono::system_clock::now() - std::chrono::hours(1);
  std::ofstream(path) << show_update_stamp(std::string(versionString), written);
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
}

BrowserReply browserRequest(uint16_t port, const std::string& method, const std::string& target,
                            const std::optional<std::string>& cookie, const std::string& body,
                            std::chrono::milliseconds timeout) {
  return browserRequest(port, method, target, cookie, body, {}, timeout);
}

BrowserReply browserRequest(uint16_t port, const std::string& method, const std::string& target,
                            const std::optional<std::string>& cookie, const std::string& body,
                            const std::vector<std::pair<std::string, std::string>>& extraHeaders,
                            std::chrono::milliseconds timeout) {
  const FileDescriptor connection = connectLocal(port);
  const int fd = connection.get();
  timeval limit{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0\r\n";
  if (cookie) request += "Cookie: " + *cookie + "\r\n";
  bool typed = false;
  for (const auto& [name, value] : extraHeaders) {
    request += name + ": " + value + "\r\n";
    typed = typed || lower(name) == "content-type";
  }
  if (!body.empty()) {
    if (!typed) request += "Content-Type: application/x-www-form-urlencoded\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  const bool sent = writeAll(fd, request);
  const std::string raw = sent ? readAll(fd) : std::string();
  if (!sent) throw std::runtime_error("the request could not be sent");
  return parseReply(raw);
}

bool waitForFiles(const std::filesystem::path& directory, const std::function<bool()>& check,
                  std::chrono::milliseconds timeout) {
  // inotify can only watch a directory that exists.
  std::filesystem::create_directories(directory);
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd >= 0) ::inotify_add_watch(fd, directory.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO);
  const auto deadline = Clock::now() + timeout;
  // The first check comes after the watch is set, so a change made between the two still leaves an
  // event to wake the loop.
  bool done = check();
  while (!done && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // The 50 ms limit has check run again even without an event, for instance when the change is
    // in a subdirectory, which the watch does not cover.
    if (fd >= 0 && ::poll(&p, 1, 50) > 0) {
      char events[4096];
      // Draws off the pending events, whose content does not matter; the descriptor is
      // non-blocking, so read fails once none are left and the loop ends.
      while (::read(fd, events, sizeof events) > 0) {
      }
    }
    done = check();
  }
  if (fd >= 0) ::close(fd);
  return done;
}

// --------------------------------------------------------------- process

namespace {

std::map<std::string, std::optional<std::string>> environmentOf(const TrevaloProcess::Options& options) {
  std::map<std::string, std::optional<std::string>> settings(options.settings.begin(), options.settings.end());
  settings["TREVALO_PORT"] = std::to_string(options.port);
  settings["TREVALO_SERVER"] = options.gameBaseUrl;
  settings["TREVALO_DIRECTORY"] = options.trevaloDirectory.string();
  settings["TREVALO_LAUNCH_BROWSER"] = "0";
  return settings;
}

}  // namespace

TrevaloProcess::TrevaloProcess(Options options)
    : options_(std::move(options)), program_(trevaloProgramPath().string(), options_.workingDirectory, environmentOf(options_)) {
  waitUntilServing();
}

std::string TrevaloProcess::output() {
  // Takes in what has arrived without waiting for more.
  program_.waitForLine([](const std::string&) { return false; }, std::chrono::milliseconds(1));
  std::string text;
  // lines() holds complete lines only, so a last line without its line break is not part of the
  // text yet.
  for (const auto& line : program_.lines()) text += line + "\n";
  return text;
}

bool TrevaloProcess::waitForOutput(const std::string& needle, std::chrono::milliseconds timeout) {
  // The needle is looked for in one line at a time; text that spans a line break is not found.
  return program_
      .waitForLine([&](const std::string& line) { return line.find(needle) != std::string::npos; }, timeout)
      .has_value();
}

void TrevaloProcess::waitUntilServing() {
  // The program says when it listens but answers 503 while its data load
  // runs: it is asked until it answers the liveness path.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  std::string lastAnswer = "none";
  // Only a 200 returns from inside the loop. The deadline, the end of the program and a
  // "mainError: " line lead to the exception below. The deadline is checked between requests, so a
  // slow one can run past it.
  while (Clock::now() < deadline && program_.running()) {
    try {
      const BrowserReply reply = browserRequest(options_.port, "GET", "/trevalo-test", std::nullopt);
      if (reply.code() == 200) return;
      lastAnswer = reply.statusLine;
    } catch (const std::runtime_error& e) {
      lastAnswer = e.what();  // not listening yet
    }
    // A program that failed says so; otherwise ask again shortly.
    if (program_.waitForLineStarting("mainError: ", std::chrono::milliseconds(5))) break;
  }
  // The message carries the last answer or connection error and the child's output, since a test
  // has little else to tell why the start failed.
  throw std::runtime_error("trevalo did not start serving on port " + std::to_string(options_.port) + " (" +
                           (program_.running() ? "still running" : "ended") + ", last answer: " + lastAnswer +
                           "); it printed: " + output());
}

}  // namespace trevalo::test_support
