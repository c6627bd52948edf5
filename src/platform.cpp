/*
 * Prepares the process for the server and launches the player's browser through POSIX calls, with
 * browser_address supplying the address that open_browser hands to xdg-open.
 */
#include "platform.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "support/concurrency.h"
#include "support/failures.h"

extern char** environ;

namespace trevalo {

int platform_init(const std::function<int()>& action) {
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) throwErrno(errno, "cannot ignore SIGPIPE");
  return action();
}

std::string_view platform_name() { return "linux"; }

std::string browser_address(int64_t port) { return "http://localhost:" + std::to_string(port) + "/"; }

void open_browser(int64_t port) {
  std::string command = "xdg-open " + browser_address(port);
  std::string shell = "/bin/sh";
  std::string flag = "-c";
  // posix_spawn wants writable strings and a closing null pointer, hence the named strings instead
  // of literals.
  std::vector<char*> argv{shell.data(), flag.data(), command.data(), nullptr};
  pid_t pid = 0;
  int error = ::posix_spawn(&pid, shell.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns its error number instead of setting errno.
  if (error != 0) throwErrno(error, "cannot start /bin/sh for: " + command);
  // Nobody waits for the browser; reaping the shell keeps it from staying
  // behind as a zombie.
  startThread("open_browser: ", [pid] {
    // A signal can interrupt waitpid; stopping then would leave the shell unreaped.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
}

}  // namespace trevalo
