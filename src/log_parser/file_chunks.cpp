/*
 * Wraps POSIX open, read, write and close so that a file is handled in pieces through a descriptor
 * the object holds, with failed system calls turned into exceptions that name the path.
 */
#include "log_parser/file_chunks.h"
#include "support/files.h"
#include "support/failures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace trevalo {

PieceReader::PieceReader(const std::string& path) : path_(path) {
  fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd_) throwErrno(errno, "cannot open " + path);
}

std::string PieceReader::next(size_t maxBytes) {
  std::string piece(maxBytes, '\0');
  size_t filled = 0;
  while (filled < maxBytes) {
    ssize_t n = ::read(fd_.get(), piece.data() + filled, maxBytes - filled);
    if (n < 0) {
      // A signal that arrives before a byte is read leaves filled as it is, so the same read is
      // tried again.
      if (errno == EINTR) continue;
      throwErrno(errno, "cannot read " + path_);
    }
    // A short read only goes round the loop again, so a piece below maxBytes means that the file
    // ended.
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  piece.resize(filled);
  return piece;
}

PieceWriter::PieceWriter(const std::string& path) : path_(path) {
  fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd_) throwErrno(errno, "cannot open " + path + " for writing");
}

void PieceWriter::write(std::string_view bytes) { writeAllToFile(fd_.get(), bytes, path_); }

void PieceWriter::close() {
  if (::close(fd_.release()) != 0) throwErrno(errno, "cannot close " + path_);
}

bool pathExists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throwErrno(errno, "cannot look at " + path);
}

}  // namespace trevalo
