// The file helpers every layer uses: the atomic replacement of a small
// file and the directory sync that makes a new name durable, the whole write
// to an open file, the whole read of one, and the check of a file name taken
// from outside. Failures carry the file's name and the system's reason.
//
// Thread-safety: every function may be called from any thread; two writers
// of one target leave one whole text (the last rename wins).
#pragma once

#include <string>
#include <string_view>

namespace trevalo {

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

// Writes all of bytes to the file open as fd, going on after interruptions
// and short writes; written, when given, counts the bytes that reached the
// file (set also when it throws). THROWS std::system_error ("cannot write "
// + path) for a write error.
void writeAllToFile(int fd, std::string_view bytes, const std::string& path, size_t* written = nullptr);

// The whole content of the file at path, read anew at every call.
// THROWS std::system_error when it cannot be opened or read, its what() the
// path, a colon and the reason (a missing file: ENOENT; a directory: EISDIR).
std::string readWholeFile(const std::string& path);

// Refuses a file name that could leave its directory.
// THROWS InternalError when name is empty or contains "/", a NUL byte or "..".
void checkSafeFileName(const std::string& name);

}  // namespace trevalo
