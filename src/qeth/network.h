// Connections to the game server: opening TCP connections (directly or to
// the upstream proxy named by TREVALO_USE_PROXY_SERVER), one-shot requests
// on a connection of their own, and the persistent pipelined connection of
// a game session with its request channel.
//
// Thread-safety: the free functions may run in any number of threads at
// once. A ServerConnection is safe for concurrent use: any thread may push.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qeth/http_lowlevel/game_server_side.h"
#include "qeth/http_message.h"
#include "qeth/util_types.h"
#include "support/concurrency.h"
#include "support/stream.h"

namespace trevalo {

// NetworkError, the failure of a connection: qeth/util_types.h.

// ------------------------------------------------------------ connecting

// Time limits of a connection; a silent server must not keep a request
// waiting for ever.
struct NetTimeouts {
  std::chrono::milliseconds connect{60000};
  // Longest wait for any byte of a reply (and for a write to make progress).
  std::chrono::milliseconds io{60000};
};

// Where a connection goes: the authority of a server key, a "Host" header
// or the proxy setting read into its parts, the port as a number (each but
// the host optional). (UriAuthority of uri.h is the same part of a URI as
// written, kept as text.)
struct ServerAuthority {
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string host;
  std::optional<uint16_t> port;
};

constexpr uint16_t kDefaultPort = 80;

// The authority written as text ("user:pw@host:port"); nullopt when it does
// not parse or names no host.
std::optional<ServerAuthority> parseServerAuthority(const std::string& text);

// The authority of a server key, an absolute URI such as
// "http://game.example:8080/": nullopt when the key is no absolute URI or
// names no usable host (an empty host, a port that is no port number).
std::optional<ServerAuthority> serverKeyAuthority(std::string_view serverKey);

// A new IPv4 TCP socket with SO_KEEPALIVE set. The caller owns it.
// THROWS NetworkError when the socket cannot be made (closed first).
FileDescriptor newTCPSocket();

// Connects to host:port (dotted IPv4, or a name that is looked up).
// THROWS UserError "openTCPConnection: host lookup failure for " + quoted
// host, or "... no addresses in host entry for " + quoted host; NetworkError
// when the connection fails or times out. The socket is closed on failure.
std::unique_ptr<BufferedStream> connectTCP(const std::string& host, uint16_t port, const NetTimeouts& timeouts = {});

// A connected stream to the host and port of a server key: an absolute URI
// such as "http://game.example/" or "proxy://127.0.0.1:3128/" (port 80
// when it names none). The caller owns the stream.
// THROWS NetworkError for a key that is not an absolute URI with a host
// (before any socket exists), and what connectTCP throws.
std::unique_ptr<BufferedStream> openTCPConnection(const std::string& serverKey, const NetTimeouts& timeouts = {});

// ------------------------------------------------------ one-shot requests

// The outcome of a one-shot request: the caller's tag, the body, the header
// pairs and the three digits of the status code.
struct OneShotReply {
  Uri tag;
  std::string body;
  HeaderPairs headers;
  std::array<int, 3> code{};
};

// Sends the request on a connection of its own (to its Host, or to the
// proxy of TREVALO_USE_PROXY_SERVER, read on every call), asking the server
// to close it, and reads the whole response. The connection is closed on
// every path. A failed exchange is returned as StreamError.
// THROWS NetworkError/UserError for a bad proxy setting or authority and
// for connection failures.
StreamResult<Response> requestViaOptionalProxy(const Request& request, const NetTimeouts& timeouts = {});

// requestViaOptionalProxy with the failure turned into an exception: prints
// "doHTTPreq: " <printed result> " while downloading " <request head, cookie
// values hidden> and THROWS UserError "doHTTPreq [" <printed result> "]".
// Any status code is a success. Passes requestViaOptionalProxy's throws on.
OneShotReply doHTTPreq(const Uri& tag, const Request& request, const NetTimeouts& timeouts = {});

// ------------------------------------------------ persistent connection

// What a request on the persistent connection gets back.
struct ServerReply {
  Uri replyUri;
  std::string replyBody;
  HeaderPairs replyHeaders;
  std::array<int, 3> replyCode{};
  Response replyResponse;  // the rest of the response; its body is in replyBody
};

// One request queued on a session's request channel.
struct RequestItem {
  Uri itemUri;  // absolute; carried back in the reply
  Request itemRequest;
  // Receives exactly one reply: the ServerReply, or the failure (set_exception)
  // that ended the write or the read of this request.
  std::shared_ptr<OneShot<ServerReply>> itemReplySlot;
  RefType itemRef;
  // Run by the connection's reader right after a reply went into
  // itemReplySlot, holding none of the connection's locks; must neither
  // block nor throw. Empty: nothing is run.
  std::function<void()> itemOnReply;
};

// Seams for tests: the connector opens a connection for a server key
// (default: openTCPConnection with the options' timeouts), the clock gives
// the monotonic time of the idle rule.
using Connector = std::function<std::unique_ptr<BufferedStream>(const std::string& serverKey)>;
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct ConnectionOptions {
  Connector connector;  // empty: openTCPConnection(key, timeouts)
  SteadyClock clock;    // empty: std::chrono::steady_clock::now
  NetTimeouts timeouts;
};

// Requests written on one connection at most; the one reaching it is the last.
constexpr int kMaxRequestsPerConnection = 80;
// A connection without a reply (or opening) for longer than this is replaced
// before the next request is written on it.
constexpr std::chrono::seconds kIdleLimit{60};

// The persistent, pipelined game-server connection of one session. Requests
// are written in push order without waiting for earlier replies, and their
// replies delivered in that order. Connections are replaced after their 80th
// reply, after a reply with "Connection: close" or without a length, after
// a failure, and before a request when idle past kIdleLimit or ended by the
// server; requests still waiting are then re-sent on the new connection,
// in order, ahead of every request not yet written.
// A request whose write or read failed gets that failure, never a re-send.
// When a connection cannot be opened, the requests waiting for it and those
// queued before the failure get that failure (one attempt for them all);
// later requests try again. No connect happens under the session's lock.
// Time limits (ConnectionOptions::timeouts) bound every connect and read.
class ServerConnection {
 public:
  struct Impl;
  explicit ServerConnection(std::shared_ptr<Impl> impl);
  // Stops the session's threads: requests still waiting get a failure, the
  // connections are closed; waits a bounded time for the threads to end.
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // Queues one request. Never blocks on the network; never throws. Exactly
  // one reply (or failure) reaches item.itemReplySlot. A request with a
  // small body, pushed while nothing is queued ahead of it and few bytes
  // wait for replies on the connection, is written by the calling thread
  // itself, with no hand-off; any other goes out from the session's own
  // threads, and so does every connect. Either way it is written after every
  // request pushed before it.
  void push(RequestItem item);

 private:
  std::shared_ptr<Impl> impl_;
};

// Starts the persistent connection for a server key (the game-server base
// URL, or "proxy://host:port/") and returns its request channel at once;
// the first connection is opened by a thread of its own. Never throws for
// network failures: they reach the replies.
RequestChannel openServerConnection(const std::string& serverKey);
RequestChannel openServerConnection(const std::string& serverKey, ConnectionOptions options);

}  // namespace trevalo
