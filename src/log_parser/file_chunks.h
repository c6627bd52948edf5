// Plain files read and written piece by piece, for the log copies and the
// compression: no file is held in memory whole unless the caller wants it.
//
// Thread-safety: one thread at a time per object.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/stream.h"

namespace trevalo {

// A file open for reading.
class PieceReader {
 public:
  // THROWS std::system_error (naming the path) when it cannot be opened.
  explicit PieceReader(const std::string& path);
  // The next at most maxBytes bytes; "" at the end of the file.
  // THROWS std::system_error for a read error.
  std::string next(size_t maxBytes);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  FileDescriptor fd_;
};

// A file created (owner-only) or emptied, open for writing.
class PieceWriter {
 public:
  // THROWS std::system_error when it cannot be opened.
  explicit PieceWriter(const std::string& path);
  // THROWS std::system_error for a write error.
  void write(std::string_view bytes);
  // Closes the file. THROWS std::system_error when closing fails.
  void close();

 private:
  std::string path_;
  FileDescriptor fd_;
};

// Whether something (any kind of entry) exists at path.
// THROWS std::system_error when that cannot be told (other than ENOENT).
bool pathExists(const std::string& path);

}  // namespace trevalo
