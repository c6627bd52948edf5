// Connected socket pairs for tests of stream and message code: a Unix
// socket pair, or a real TCP connection over 127.0.0.1 (port chosen by the
// OS), where resets and half-closes behave as with a browser.
//
// Thread-safety: the functions are safe for concurrent use.
#pragma once

#include <string>

#include "support/stream.h"

namespace trevalo::testing {

struct SocketPair {
  FileDescriptor near;  // the side under test
  FileDescriptor far;   // the side the test plays
};

// THROWS std::runtime_error when the system refuses.
SocketPair makeUnixPair();
SocketPair makeTcpPair();

// Writes all of data to fd; false on failure. Never raises SIGPIPE.
bool writeAll(int fd, std::string_view data);
// Reads from fd until the end of the stream or a failure.
std::string readAll(int fd);
// Makes the next close of fd send a reset instead of an orderly end.
void setResetOnClose(int fd);

}  // namespace trevalo::testing
