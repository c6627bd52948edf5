/*
 * Starts a program with posix_spawn, collects its standard output and error through one pipe, and
 * reaps it. readMore alone reads the pipe: it cuts the bytes into lines_, keeps an unfinished rest
 * in pending_ and sets ended_ at the end of the stream. waitForLine and waitForExit loop over it
 * with a fixed deadline. Reaping sets pid_ to -1, so the destructor never signals a process id
 * that the system may have given to another process.
 */
#include "testing/program_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace trevalo::test_support {

ProgramProcess::ProgramProcess(const std::string& program, const std::filesystem::path& directory,
                               const std::map<std::string, std::optional<std::string>>& settings) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    size_t eq = text.find('=');
    // A TREVALO_ variable of the test process thus reaches the program only if settings names it.
    if (eq == std::string::npos || text.rfind("TREVALO_", 0) == 0) continue;
    env[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [name, value] : settings) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> envTexts;
  for (const auto& [name, value] : env) envTexts.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only after envTexts is complete: growing the vector moves its strings, and
  // a short string keeps its characters inside the object, so earlier pointers would dangle.
  for (auto& text : envTexts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string path = program;
  std::vector<char*> argv{path.data(), nullptr};

  int fds[2];
  // With O_CLOEXEC the child loses both original descriptors at exec; the copies that dup2 makes
  // on 1 and 2 do not carry the flag and stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  output_.reset(fds[0]);
  // Closed when the constructor ends. If this process kept a write end open, the pipe would never
  // report its end.
  FileDescriptor writeEnd(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
  // Takes effect in the child before exec, so a relative program path is looked up from directory.
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  int error = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    pid_ = -1;
    // posix_spawn returns the error number, so the message uses that and not errno.
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));
  }
}

ProgramProcess::~ProgramProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// True can also mean that a signal interrupted the call and nothing was read, so callers loop.
// After false, ended_ tells the end of the output from a passed deadline.
bool ProgramProcess::readMore(std::chrono::steady_clock::time_point deadline) {
  if (ended_) return false;
  // Rounded up: a short wait (a take of what has arrived) still looks at
  // the pipe once instead of rounding down to no wait and no read at all.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{output_.get(), POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(left.count()));
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return false;
  char buffer[4096];
  ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {
    ended_ = true;
    // A last line without a newline still counts: "ab\ncd" followed by the end gives "ab" and
    // "cd".
    if (!pending_.empty()) lines_.push_back(std::move(pending_));
    pending_.clear();
    return false;
  }
  pending_.append(buffer, static_cast<size_t>(n));
  for (size_t lf; (lf = pending_.find('\n')) != std::string::npos;) {
    lines_.push_back(pending_.substr(0, lf));
    pending_.erase(0, lf + 1);
  }
  return true;
}

std::optional<std::string> ProgramProcess::waitForLine(const std::function<bool(const std::string&)>& match,
                                                       std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // scanned_ lives on between calls, so each line is offered once: lines passed over by one wait
    // are not seen by the next, and a returned line is stepped past.
    for (; scanned_ < lines_.size(); ++scanned_) {
      if (match(lines_[scanned_])) return lines_[scanned_++];
    }
    if (!readMore(deadline)) {
      // readMore can add the unfinished last line and still return false, so what it left is
      // scanned before giving up.
      for (; scanned_ < lines_.size(); ++scanned_) {
        if (match(lines_[scanned_])) return lines_[scanned_++];
      }
      return std::nullopt;
    }
  }
}

std::optional<std::string> ProgramProcess::waitForLineStarting(const std::string& prefix,
                                                               std::chrono::milliseconds timeout) {
  return waitForLine([&](const std::string& line) { return line.rfind(prefix, 0) == 0; }, timeout);
}

bool ProgramProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t done = ::waitpid(pid_, &status, WNOHANG);
  // With WNOHANG, waitpid gives 0 while the child still runs.
  if (done != pid_) return true;
  pid_ = -1;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return false;
}

int ProgramProcess::waitForExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The output must be drained even if nobody wants it: a program blocked on a full pipe would
  // never exit.
  while (readMore(deadline)) {
  }
  if (!ended_) return -1;
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // If running() reaped the program earlier, the status it stored is returned here.
  return status_.value_or(-1);
}

}  // namespace trevalo::test_support
