#include "support/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string_view>
#include <system_error>

#include "support/failures.h"
#include "support/printed.h"
#include "support/stream.h"

namespace trevalo {

namespace {

// How many taken names are skipped before giving up; only reached when the
// directory is full of leftovers.
constexpr long kMaxTemporaryNameTries = 100000;

std::string withSlash(const std::string& directory) {
  if (directory.empty()) return "./";
  return directory.back() == '/' ? directory : directory + "/";
}

// A temporary file that is removed unless it was renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& directory) {
    const std::string base = withSlash(directory);
    long number = static_cast<long>(::getpid());
    for (long tries = 0; tries < kMaxTemporaryNameTries; ++tries, ++number) {
      std::string candidate = base + "temp-file" + std::to_string(number) + ".tmp";
      int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_ = fd;
        path_ = std::move(candidate);
        // Held until the file is closed: it tells the removal of leftovers
        // that this one is being written.
        (void)::flock(fd_, LOCK_EX | LOCK_NB);
        return;
      }
      if (errno != EEXIST) throwErrno(errno, "cannot create a temporary file in " + directory);
    }
    throwErrno(EEXIST, "no free temporary file name in " + directory);
  }
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  void write(std::string_view text) { writeAllToFile(fd_, text, path_); }

  // Syncs and closes; the data is on disk before the rename can show it.
  void syncAndClose() {
    if (::fsync(fd_) != 0) throwErrno(errno, "cannot sync " + path_);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throwErrno(errno, "cannot close " + path_);
  }

  void renameTo(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      throwErrno(errno, "cannot rename " + path_ + " to " + target);
    }
    path_.clear();  // nothing left to remove
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// A temporary file that an earlier process left behind when it died in the
// middle of a write: named from the template, unchanged for this long, and
// not locked by a writer.
constexpr auto kLeftoverAge = std::chrono::minutes(10);

bool isTemporaryName(std::string_view name) {
  constexpr std::string_view kPrefix = "temp-file", kSuffix = ".tmp";
  if (name.size() <= kPrefix.size() + kSuffix.size() || name.substr(0, kPrefix.size()) != kPrefix ||
      name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return false;
  }
  for (char c : name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

struct CloseDirectory {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Removes the leftovers in directory. A write in progress holds its file's
// lock from its creation to its close, and a file younger than
// kLeftoverAge is never taken, so no live write loses its file. Failures
// are ignored: a leftover that stays costs disk space, nothing else.
void removeLeftoverTemporaryFiles(const std::string& directory) {
  std::unique_ptr<DIR, CloseDirectory> dir(::opendir(directory.c_str()));
  if (!dir) return;
  const auto now = std::chrono::system_clock::now();
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!isTemporaryName(entry->d_name)) continue;
    const std::string path = directory + entry->d_name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    const bool old =
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        now - std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                  std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))) >
            kLeftoverAge;
    // Unlinked while locked, so no writer can be holding it meanwhile.
    if (old && ::flock(fd, LOCK_EX | LOCK_NB) == 0) (void)::unlink(path.c_str());
    ::close(fd);
  }
}

}  // namespace

void sync_directory(const std::string& directory) {
  FileDescriptor fd(::open(withSlash(directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throwErrno(errno, "cannot open the directory " + directory + " to sync it");
  if (::fsync(fd.get()) != 0) throwErrno(errno, "cannot sync the directory " + directory);
}

void write_file_atomically(const std::string& target, const std::string& directory, const std::string& text,
                           FinalLineFeed lineFeed) {
  removeLeftoverTemporaryFiles(withSlash(directory));
  TemporaryFile temporary(directory);
  temporary.write(text);
  if (lineFeed == FinalLineFeed::Add) temporary.write("\n");
  temporary.syncAndClose();
  temporary.renameTo(target);
  // Makes the rename itself durable. A failure here is not an error of the
  // write: the new content is already in place.
  try {
    sync_directory(directory);
  } catch (const std::system_error&) {
  }
}

void writeAllToFile(int fd, std::string_view bytes, const std::string& path, size_t* written) {
  if (written) *written = 0;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "cannot write " + path);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    if (written) *written += static_cast<size_t>(n);
  }
}

std::string readWholeFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throwErrno(errno, path);
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    // A directory opens like a file and fails here, with EISDIR.
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, path);
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

void checkSafeFileName(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
      name.find("..") != std::string::npos) {
    throw InternalError("Refusing the file name " + showText(name) +
                        ": it is empty or holds \"/\", a NUL byte or \"..\"");
  }
}

}  // namespace trevalo
