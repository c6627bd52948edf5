/*
 * Turns a StateMap into printed text in the "state" directory and back, with show writing the form
 * that tryRead parses. Both functions check the name before building a path from it, and neither
 * touches the session's loaded state.
 */
#include "state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "support/files.h"
#include "qeth/util.h"
#include "support/printed.h"
#include "support/stream.h"
#include "state_internal.h"

namespace trevalo {

using namespace state_detail;

// ================================================================ files

StateMap readMapFromFile(const std::string& name) {
  checkSafeFileName(name);
  const std::string path = getFilePath("state", name);
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // Copied at once, because the calls below may overwrite errno.
    const int error = errno;
    if (error == ENOENT) {
      printLine("State file " + name + " does not already exist.");
      return {};
    }
    throw std::system_error(error, std::generic_category(), "reading " + path);
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "reading " + path);
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  std::string_view body = text;
  // Drops one line feed at most: of "fromList []\n\n" one stays in body and the parse fails. An
  // empty file fails too, unlike a missing one.
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  auto map = tryRead<StateMap>(body);
  if (!map) throw InternalError("Error parsing file: " + name);
  return std::move(*map);
}

void writeMapToFile(const std::string& name, const StateMap& map) {
  checkSafeFileName(name);
  const std::string path = getFilePath("state", name);
  write_file_atomically(path, getDirectoryPath("state"), show(map));
}

}  // namespace trevalo
