// Operating-system services the rest of the program uses through one door:
// replacing a small file atomically, and the process set-up and browser
// launch of the server start.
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

// Syncs the directory, so that the names made in it (by a rename) are on
// disk. THROWS std::system_error when it cannot be opened or synced.
void sync_directory(const std::string& directory);

// Whether a written file gets one line feed after its text.
enum class FinalLineFeed { Add, Omit };

// Replaces the file at target with text (followed by one line feed unless
// lineFeed is Omit), so that a reader sees either the old content or the new
// one, never a part.
// The text goes into a new file "temp-file<N>.tmp" in directory (created
// exclusively, readable by its owner only), which is synced to disk and then
// renamed onto target; the directory is then synced, as far as it can be
// (callers that must know the new name is on disk call sync_directory).
// directory must be target's own directory, so the rename stays on one file
// system.
// Temporary files of this kind that an earlier process left in directory
// (unchanged for ten minutes and not being written) are removed first.
// THROWS std::system_error for any failed step; the target is then unchanged
// and the temporary file removed.
void write_file_atomically(const std::string& target, const std::string& directory, const std::string& text,
                           FinalLineFeed lineFeed = FinalLineFeed::Add);

}  // namespace trevalo
