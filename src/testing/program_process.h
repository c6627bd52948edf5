// The built trevalo program run as a child process for tests: started in a
// directory of the test's with an environment of the test's, its standard
// output and error read line by line through a pipe.
//
// Thread-safety: one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/stream.h"

namespace trevalo::test_support {

class ProgramProcess {
 public:
  // Starts program in directory. The environment is this process's without
  // any TREVALO_* variable, with settings put over it (a value of nullopt
  // removes the variable). THROWS std::runtime_error when it cannot start.
  ProgramProcess(const std::string& program, const std::filesystem::path& directory,
                 const std::map<std::string, std::optional<std::string>>& settings);
  // Kills the program if it still runs and reaps it.
  ~ProgramProcess();
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  // Reads output until a line for which match is true, and returns it;
  // nullopt at the end of the output or after timeout.
  std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& match,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // A line that begins with prefix.
  std::optional<std::string> waitForLineStarting(const std::string& prefix,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads the output to its end (bounded by timeout), then reaps the
  // program; its exit status, or -1 when it did not end in time or ended by
  // a signal.
  int waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // False once the program has ended (it is reaped then).
  bool running();
  // The program's process id; -1 once it has been reaped.
  pid_t pid() const { return pid_; }
  // Every complete line read so far.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  // Reads more output; false at the end or after the deadline.
  bool readMore(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  std::optional<int> status_;  // once reaped
  FileDescriptor output_;
  std::string pending_;  // output after the last complete line
  std::vector<std::string> lines_;
  size_t scanned_ = 0;  // lines already offered to waitForLine
  bool ended_ = false;
};

}  // namespace trevalo::test_support
