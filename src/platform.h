// Operating-system services the rest of the program uses through one door:
// replacing a small file atomically, and the process set-up and browser
// launch of the server start.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <string>

namespace trevalo {

// Whether a written file gets one line feed after its text.
enum class FinalLineFeed { Add, Omit };

// Replaces the file at target with text (followed by one line feed unless
// lineFeed is Omit), so that a reader sees either the old content or the new
// one, never a part.
// The text goes into a new file "temp-file<N>.tmp" in directory (created
// exclusively, readable by its owner only), which is synced to disk and then
// renamed onto target. directory must be target's own directory, so the
// rename stays on one file system.
// Temporary files of this kind that an earlier process left in directory
// (unchanged for ten minutes and not being written) are removed first.
// THROWS std::system_error for any failed step; the target is then unchanged
// and the temporary file removed.
void write_file_atomically(const std::string& target, const std::string& directory, const std::string& text,
                           FinalLineFeed lineFeed = FinalLineFeed::Add);

}  // namespace trevalo
