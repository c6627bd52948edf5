// Connected socket pairs for tests of stream and message code: a Unix
// socket pair, or a real TCP connection over 127.0.0.1 (port chosen by the
// OS), where resets and half-closes behave as with a browser.
//
// Thread-safety: the functions are safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/stream.h"

namespace trevalo::test_support {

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

// A port on 127.0.0.1 that was free a moment ago (the OS chose it for a
// socket that is closed again), for programs that must be given a port.
uint16_t freeLocalPort();
// A socket listening on a port of 127.0.0.1 chosen by the OS, which it
// keeps taken while it lives; the port is stored in port.
FileDescriptor occupyLocalPort(uint16_t& port);
// A TCP connection to 127.0.0.1:port. THROWS std::runtime_error.
FileDescriptor connectLocal(uint16_t port);
// Connects to 127.0.0.1:port, sends request, reads until the server closes
// (or stays silent for 30 seconds).
std::string exchange(uint16_t port, std::string_view request);

}  // namespace trevalo::test_support
