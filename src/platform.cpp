#include "platform.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/channel.h"

extern char** environ;

namespace trevalo {

namespace {

[[noreturn]] void throwErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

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

  void write(std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        throwErrno(errno, "cannot write " + path_);
      }
      done += static_cast<size_t>(n);
    }
  }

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

// Makes the rename itself durable. A failure here is not an error of the
// write: the new content is already in place.
void syncDirectory(const std::string& directory) {
  int fd = ::open(withSlash(directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

void write_file_atomically(const std::string& target, const std::string& directory, const std::string& text,
                           FinalLineFeed lineFeed) {
  TemporaryFile temporary(directory);
  temporary.write(text);
  if (lineFeed == FinalLineFeed::Add) temporary.write("\n");
  temporary.syncAndClose();
  temporary.renameTo(target);
  syncDirectory(directory);
}

int platform_init(const std::function<int()>& action) {
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) throwErrno(errno, "cannot ignore SIGPIPE");
  return action();
}

std::string_view platform_name() { return "linux"; }

void open_browser(int64_t port) {
  std::string command = "xdg-open http://localhost:" + std::to_string(port) + "/";
  std::string shell = "/bin/sh";
  std::string flag = "-c";
  std::vector<char*> argv{shell.data(), flag.data(), command.data(), nullptr};
  pid_t pid = 0;
  int error = ::posix_spawn(&pid, shell.c_str(), nullptr, nullptr, argv.data(), environ);
  if (error != 0) throwErrno(error, "cannot start /bin/sh for: " + command);
  // Nobody waits for the browser; reaping the shell keeps it from staying
  // behind as a zombie.
  startThread("open_browser: ", [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
}

}  // namespace trevalo
