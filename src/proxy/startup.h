// The program's start: the process set-up, the start lines, the port from
// TREVALO_PORT, the check of TREVALO_SERVER, and the local server run for
// the life of the process, with the lines printed once it listens, after the
// start-up data update, and when it has failed.
//
// Thread-safety: runProgram runs once, on the process's first thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "trevalo_server/server.h"

namespace trevalo {

// The port when TREVALO_PORT is unset.
inline constexpr int64_t kDefaultLocalPort = 18481;

// The port from the TREVALO_PORT value as read: kDefaultLocalPort when
// unset, the integer the whole value prints, or absent for any other value
// (the empty one included); the server refuses an absent port when it binds.
std::optional<int64_t> portFromSetting(const std::optional<std::string>& setting);

// The lines printed before the server starts: "Starting..." when
// "scripts/process-page.lua" exists below workingDirectory, else the two
// warning lines; then, for each of the five script files that is missing
// there, one line naming it and what fails without it.
std::vector<std::string> startLines(const std::filesystem::path& workingDirectory);

// Refuses a TREVALO_SERVER value (as read; unset means the default server)
// that the game could not be reached at: one that is no absolute URL, not
// an http URL, or names no usable host.
// THROWS UserError naming the value, the reason and the expected form.
void checkServerSetting(const std::optional<std::string>& setting);

// The line printed once the server listens on port:
// "Trevalo is serving on http://localhost:<port>/".
std::string servingLine(int64_t port);

// The line printed after the start-up data update: "Game data loaded." when
// every game-data cache file is there below workingDirectory, else a line
// naming the missing ones and saying that the scripts' data functions fail.
std::string gameDataLine(const std::filesystem::path& workingDirectory);

// The two handlers the program runs the server with.
struct ProgramHandlers {
  RequestHandler handleRequest;
  RequestHandler handleChatRequest;
};

// Everything after the process set-up: line-buffered standard output, the
// start lines, the port, then the TREVALO_SERVER check and run_server with
// the handlers under a handler that catches every failure and prints
// "mainError: " and the failure, then "Done! (main finished)". The start-up
// data thread prints servingLine before options.loadData and gameDataLine
// after it. Returns the exit status: 1, as it only returns once the server
// has failed or the settings were refused.
int runProgram(const ProgramHandlers& handlers, ServerOptions options);

// The whole program: platform_init, the program's handlers, the start-up
// data update of the game data cache, runProgram; then the process ends at
// once with runProgram's status, whatever threads still run.
[[noreturn]] void programMain();

}  // namespace trevalo
