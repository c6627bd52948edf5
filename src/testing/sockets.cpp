/*
 * Makes connected or listening sockets for tests and moves whole messages through them.
 * Descriptors are put into FileDescriptor objects as they are made, so when a later step throws
 * through fail, the earlier ones are closed. For listeners the kernel picks the loopback port and
 * getsockname reads it back. exchange joins connectLocal, writeAll and readAll into one request
 * and its answer.
 */
#include "testing/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace trevalo::test_support {

namespace {

// Must come straight after the failed call, since another call in between could change errno.
[[noreturn]] void fail(const char* call) {
  throw std::runtime_error(std::string(call) + ": " + std::system_category().message(errno));
}

}  // namespace

SocketPair makeUnixPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) fail("socketpair");
  return SocketPair{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

SocketPair makeTcpPair() {
  FileDescriptor listener(::socket(AF_INET, SOCK_STREAM, 0));
  if (!listener) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  if (::listen(listener.get(), 1) != 0) fail("listen");
  socklen_t length = sizeof address;
  // Replaces the port 0 given to bind with the one the kernel chose, which connect needs below.
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
  FileDescriptor client(::socket(AF_INET, SOCK_STREAM, 0));
  if (!client) fail("socket");
  // The kernel completes the connection through the listen backlog, so connect returns before
  // accept is called and one thread can play both sides.
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
  FileDescriptor server(::accept(listener.get(), nullptr, nullptr));
  if (!server) fail("accept");
  // The accepted socket becomes near and the connecting one far. The listener closes on return,
  // which leaves the established connection alone.
  return SocketPair{std::move(server), std::move(client)};
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send may take only a part: if 4 of 10 bytes went out, the next round sends the remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string readAll(int fd) {
  std::string out;
  char piece[65536];
  for (;;) {
    ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n < 0 && errno == EINTR) continue;
    // The end of the stream, an error and an expired receive timeout all end here, and the caller
    // gets what had arrived without learning which it was.
    if (n <= 0) return out;
    out.append(piece, static_cast<size_t>(n));
  }
}

void setResetOnClose(int fd) {
  // Lingering switched on with a time of zero makes a TCP close drop unsent data and send a reset.
  linger option{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

FileDescriptor occupyLocalPort(uint16_t& port) {
  FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  if (::listen(socket.get(), 1) != 0) fail("listen");
  socklen_t length = sizeof address;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
  port = ntohs(address.sin_port);
  return socket;
}

uint16_t freeLocalPort() {
  uint16_t port = 0;
  // The returned descriptor is a temporary that closes at the end of this statement, so another
  // process can take the port before the caller uses it.
  occupyLocalPort(port);  // taken only for this moment
  return port;
}

FileDescriptor connectLocal(uint16_t port) {
  FileDescriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
  return client;
}

std::string exchange(uint16_t port, std::string_view request) {
  FileDescriptor client = connectLocal(port);
  // A server that never answers fails the test instead of hanging it.
  timeval limit{30, 0};
  ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (!writeAll(client.get(), request)) fail("send");
  // The sending side is not shut down, so the server must recognise the end of the request by
  // itself.
  return readAll(client.get());
}

}  // namespace trevalo::test_support
