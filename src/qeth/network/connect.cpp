// Opening TCP connections: sockets, name lookup, connecting with a time
// limit, and the time limits that keep a silent server from blocking reads
// and writes for ever.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "qeth/network.h"
#include "support/printed.h"
#include "support/failures.h"
#include "support/stream.h"

namespace trevalo {

namespace {

// Accepts decimal digits only, so a sign, a blank or an empty text gives nullopt.
std::optional<uint16_t> parsePort(const std::string& text) {
  // Five digits keep the value at 99999 or less, so the sum below cannot overflow before the range
  // check.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;  // nothing can be reached on port 0
  return static_cast<uint16_t>(value);
}

// Relies on userInfo ending in "@" and port starting with ":", and cuts both off: "user:pw@",
// "host" and ":8080" become user "user", password "pw", host "host" and port 8080.
std::optional<ServerAuthority> fromUriAuthority(const UriAuthority& authority) {
  ServerAuthority out;
  if (!authority.userInfo.empty()) {
    std::string info = authority.userInfo.substr(0, authority.userInfo.size() - 1);  // without "@"
    size_t colon = info.find(':');
    // Without a colon the whole text is the user and the password stays absent. The first colon
    // splits, so "a:b:c" gives the password "b:c".
    out.user = info.substr(0, colon);
    if (colon != std::string::npos) out.password = info.substr(colon + 1);
  }
  out.host = authority.host;
  if (out.host.empty()) return std::nullopt;
  // A lone ":" counts as no port; anything longer must be a valid port or the whole authority is
  // refused.
  if (authority.port.size() > 1) {
    out.port = parsePort(authority.port.substr(1));
    if (!out.port) return std::nullopt;
  }
  return out;
}

// Takes a dotted address as it is, without a lookup; a name yields the first IPv4 address found,
// and later entries are not tried.
in_addr resolve(const std::string& host) {
  in_addr address{};
  if (::inet_pton(AF_INET, host.c_str(), &address) == 1) return address;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  // Frees the list on return and on throw; a null pointer after a failed lookup is left alone.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
#ifdef EAI_NODATA
  // A name that exists without addresses is no lookup failure: with rc at 0 and an empty list the
  // loop finds nothing, and the last throw reports it.
  if (rc == EAI_NODATA) rc = 0;
#endif
  if (rc != 0) throw UserError("openTCPConnection: host lookup failure for " + showText(host));
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addr) {
      return reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr;
    }
  }
  throw UserError("openTCPConnection: no addresses in host entry for " + showText(host));
}

// Makes the socket non-blocking while connecting, so that poll can bound the wait, and restores
// the flags on success because the time limits set by connectTCP need a blocking socket. After a
// throw the flags stay changed; the caller closes the socket.
void connectWithin(int fd, const sockaddr_in& target, std::chrono::milliseconds limit, const std::string& where) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
  // EINPROGRESS and EINTR both mean that the attempt goes on in the background, so they lead to
  // the wait below.
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
    throw NetworkError("openTCPConnection: cannot connect to " + where + ": " + errnoText(errno));
  }
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) throw NetworkError("openTCPConnection: connecting to " + where + " timed out");
    if (ready < 0) throw NetworkError("openTCPConnection: cannot connect to " + where + ": " + errnoText(errno));
    // A writable socket only shows that the attempt has ended; SO_ERROR tells whether it
    // succeeded.
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
    if (error != 0) throw NetworkError("openTCPConnection: cannot connect to " + where + ": " + errnoText(error));
  }
  ::fcntl(fd, F_SETFL, flags);
}

}  // namespace

// Puts the text into a made-up URI to reuse its parser. Text that brings more than an authority
// shows up in the other parts: "host/path" gives the path "/path/" and is refused.
std::optional<ServerAuthority> parseServerAuthority(const std::string& text) {
  auto uri = Uri::parseAbsolute("x://" + text + "/");
  if (!uri || !uri->authority || uri->path != "/" || !uri->query.empty() || !uri->fragment.empty()) {
    return std::nullopt;
  }
  return fromUriAuthority(*uri->authority);
}

FileDescriptor newTCPSocket() {
  protoent entry{};
  protoent* found = nullptr;
  char buffer[1024];
  // Used when the system's protocol table has no entry for "tcp".
  int protocol = IPPROTO_TCP;
  if (::getprotobyname_r("tcp", &entry, buffer, sizeof buffer, &found) == 0 && found) protocol = found->p_proto;
  // SOCK_CLOEXEC keeps the connection from being inherited by programs the process starts.
  FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, protocol));
  if (!socket) throw NetworkError("newTCPSocket: " + errnoText(errno));
  int one = 1;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) {
    throw NetworkError("newTCPSocket: setting KeepAlive: " + errnoText(errno));  // the socket closes here
  }
  return socket;
}

// The socket exists before the name is looked up; its FileDescriptor closes it when resolve or
// connectWithin throws.
std::unique_ptr<BufferedStream> connectTCP(const std::string& host, uint16_t port, const NetTimeouts& timeouts) {
  FileDescriptor socket = newTCPSocket();
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr = resolve(host);
  connectWithin(socket.get(), target, timeouts.connect, host + ":" + std::to_string(port));
  int one = 1;
  // Pipelined requests are small writes; waiting for acknowledgements
  // between them would cost a round trip each.
  ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // These limits hold for a single read or write on the socket, so a reply that keeps arriving in
  // pieces may take longer in total.
  timeval io = timevalOf(timeouts.io);
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &io, sizeof io);
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &io, sizeof io);
  return std::make_unique<BufferedStream>(std::move(socket));
}

std::optional<ServerAuthority> serverKeyAuthority(std::string_view serverKey) {
  auto uri = Uri::parseAbsolute(serverKey);
  if (!uri || !uri->authority) return std::nullopt;
  return fromUriAuthority(*uri->authority);
}

std::unique_ptr<BufferedStream> openTCPConnection(const std::string& serverKey, const NetTimeouts& timeouts) {
  // Checked apart from the authority only to give its own message; a key that parses but has no
  // host or a bad port fails below.
  if (!Uri::parseAbsolute(serverKey)) {
    throw NetworkError("openTCPConnection: server key is not an absolute URI: " + showText(serverKey));
  }
  std::optional<ServerAuthority> authority = serverKeyAuthority(serverKey);
  if (!authority) throw NetworkError("openTCPConnection: server key names no usable host: " + showText(serverKey));
  return connectTCP(authority->host, authority->port.value_or(kDefaultPort), timeouts);
}

}  // namespace trevalo
