// The process set-up and browser launch of the server start: what the
// program asks of the operating system beyond files and sockets.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace trevalo {

// Ignores SIGPIPE for the whole process (a write to a connection whose peer
// has gone then fails with an ordinary error), then runs action and returns
// its result.
int platform_init(const std::function<int()>& action);

// "linux": the platform named in the User-Agent sent to the game server.
std::string_view platform_name();

// The address the player opens: "http://localhost:<port>/".
std::string browser_address(int64_t port);

// Starts "xdg-open " and browser_address(port) through "/bin/sh" "-c" with the
// standard streams inherited; does not wait for it and ignores its exit
// status (a thread of its own reaps it).
// THROWS std::system_error when the shell cannot be started.
void open_browser(int64_t port);

}  // namespace trevalo
