#include "platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/stream.h"
#include "testing/temp_directory.h"

namespace trevalo {
namespace {

namespace fs = std::filesystem;

TEST(PlatformInit, IgnoresSigpipeAndReturnsTheActionsResult) {
  std::signal(SIGPIPE, SIG_DFL);
  bool ran = false;
  EXPECT_EQ(platform_init([&] {
              ran = true;
              return 7;
            }),
            7);
  EXPECT_TRUE(ran);
  EXPECT_EQ(std::signal(SIGPIPE, SIG_IGN), SIG_IGN);
  // A write to a socket whose peer has gone fails instead of ending the process.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  EXPECT_EQ(::write(fds[0], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[0]);
}

TEST(PlatformName, IsLinux) { EXPECT_EQ(platform_name(), "linux"); }

// An "xdg-open" first on PATH that writes its argument into a pipe the test
// reads: the launch is seen when it happens, without waiting for a time.
TEST(OpenBrowser, RunsXdgOpenOnTheLocalAddress) {
  test_support::TempDirectory dir("trevalo-browser");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // inherited by the shell on purpose
  FileDescriptor readEnd(fds[0]);
  FileDescriptor writeEnd(fds[1]);
  ::fcntl(readEnd.get(), F_SETFD, FD_CLOEXEC);
  fs::path stub = dir.path() / "xdg-open";
  std::ofstream(stub) << "#!/bin/sh\nprintf '%s|%s' \"$1\" \"$#\" >&" << writeEnd.get() << "\n";
  fs::permissions(stub, fs::perms::owner_all);
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path().string() + ":" + oldPath).c_str(), 1);
  open_browser(18481);
  ::setenv("PATH", oldPath.c_str(), 1);
  writeEnd.reset();
  // The stub's output, up to the end of the pipe (when the stub has ended).
  std::string out;
  for (;;) {
    pollfd p{readEnd.get(), POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 20000), 0) << "the stub never ran";
    char buffer[256];
    ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(out, "http://localhost:18481/|1");
}

}  // namespace
}  // namespace trevalo
