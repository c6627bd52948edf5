// The built trevalo program serving pages for tests and benchmarks: started
// (as a ProgramProcess) in a scratch working directory against a game
// server, with TREVALO_LAUNCH_BROWSER=0; plus a browser's single request to
// it, and a wait for files that another process writes.
//
// Thread-safety: a TrevaloProcess is used by one thread at a time. The free
// functions are safe for concurrent use. Ports and plain connections:
// sockets.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/program_process.h"

namespace trevalo::test_support {

// The path of the trevalo program beside the running test executable.
std::filesystem::path trevaloProgramPath();

// Writes a fresh "last_update" stamp into directory/cache/data, so the
// program finds its game data current and downloads nothing.
void markGameDataFresh(const std::filesystem::path& directory);

// What the browser got: the status line, the headers in order, the body.
struct BrowserReply {
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int code() const;
  std::optional<std::string> header(const std::string& name) const;
};

// Sends one request as a browser does (one request per connection) and
// reads the answer to its end (the server closes the connection).
// THROWS std::runtime_error when no connection can be made or no answer
// comes within the time limit.
BrowserReply browserRequest(uint16_t port, const std::string& method, const std::string& target,
                            const std::optional<std::string>& cookie, const std::string& body = "",
                            std::chrono::milliseconds timeout = std::chrono::seconds(30));
// The same with more header lines after the cookie; a "Content-Type" among
// them replaces the form type a body is otherwise sent with.
BrowserReply browserRequest(uint16_t port, const std::string& method, const std::string& target,
                            const std::optional<std::string>& cookie, const std::string& body,
                            const std::vector<std::pair<std::string, std::string>>& extraHeaders,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Waits until check() holds, checking again whenever a file in directory
// changes (and at least every 50 ms), at most timeout.
bool waitForFiles(const std::filesystem::path& directory, const std::function<bool()>& check,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

class TrevaloProcess {
 public:
  struct Options {
    std::filesystem::path workingDirectory;
    std::filesystem::path trevaloDirectory;  // TREVALO_DIRECTORY
    std::string gameBaseUrl;                 // TREVALO_SERVER
    uint16_t port = 0;                       // TREVALO_PORT
    std::map<std::string, std::string> settings = {};  // further variables
  };

  // Starts the program and waits until it serves pages (not the 503
  // answer of the data load). THROWS std::runtime_error when it does not.
  explicit TrevaloProcess(Options options);
  // The program is killed (it never ends by itself) and reaped.
  ~TrevaloProcess() = default;
  TrevaloProcess(const TrevaloProcess&) = delete;
  TrevaloProcess& operator=(const TrevaloProcess&) = delete;

  uint16_t port() const { return options_.port; }
  // The program's process id, for looking at it in /proc.
  pid_t pid() const { return program_.pid(); }
  // The lines the program wrote to standard output and error so far.
  std::string output();
  // Waits for an output line that contains needle and was not looked at by
  // an earlier wait.
  bool waitForOutput(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  void waitUntilServing();

  Options options_;
  ProgramProcess program_;
};

}  // namespace trevalo::test_support
