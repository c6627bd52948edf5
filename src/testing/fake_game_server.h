// A scriptable HTTP/1.1 server on 127.0.0.1 (port chosen by the OS) that
// stands in for the game server, the upstream proxy and the update and data
// hosts in tests. It records every raw request with the connection it came
// on and answers each from the test's script, in order per connection:
// fixed replies, delays, replies written in pieces, replies held until the
// test opens a gate, closing after a reply or after N replies, chunked
// bodies, bodies without a length (read to close), raw bytes.
//
// Thread-safety: safe for concurrent use. The script runs on the server's
// connection threads (one at a time per connection). Every wait is bounded;
// the destructor stops all threads and closes every socket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trevalo::test_support {

using namespace std::chrono_literals;

// A gate that scripted replies wait on until the test opens it (at most
// kMaxHold, so a forgotten gate never hangs a test).
class Gate {
 public:
  static constexpr std::chrono::seconds kMaxHold{20};
  void open();
  bool isOpen() const;
  // True once open; false when the time ran out or stop() returned true.
  bool wait(std::chrono::milliseconds timeout, const std::function<bool()>& stop) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool open_ = false;  // guarded by mu_
};

// One request as received.
struct FakeRequest {
  size_t connection = 0;         // accept order of its connection, from 0
  size_t indexOnConnection = 0;  // from 0
  std::string raw;               // head and body as received
  std::string method;
  std::string target;  // as written: absolute form or origin form
  std::vector<std::pair<std::string, std::string>> headers;  // as received, values trimmed
  std::string body;

  // The value of the first header with that name, letter case ignored.
  std::optional<std::string> header(const std::string& name) const;
  // The path and query of the target (absolute form or origin form).
  std::string pathAndQuery() const;
  // The authority of an absolute-form target, else the Host header, else "".
  std::string host() const;
};

// How to answer one request.
struct FakeReply {
  enum class Framing {
    ContentLength,  // "Content-Length" added after the headers
    Chunked,        // "Transfer-Encoding: chunked", body in chunks of chunkSize
    ToClose,        // no length; the connection is closed after the body
    AsGiven,        // headers exactly as given; no header added
  };
  int code = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Framing framing = Framing::ContentLength;
  size_t chunkSize = 4;
  std::string trailer;  // chunked: trailer lines, each ending in CR LF
  std::string raw;      // when not empty: written instead of a built reply
  std::chrono::milliseconds delay{0};
  std::shared_ptr<Gate> holdUntil;  // reply written once the gate is open
  size_t pieces = 1;                // written in this many writes (with pauses)
  bool closeAfter = false;          // close the connection after this reply
  bool closeInstead = false;        // close the connection without answering

  static FakeReply ok(std::string body);
  static FakeReply status(int code, std::string reason, std::string body = "");
  static FakeReply rawBytes(std::string raw);
  FakeReply& with(std::string name, std::string value);
};

class FakeGameServer {
 public:
  using Script = std::function<FakeReply(const FakeRequest&)>;

  // Default script: 200 "OK" with the body "ok " + pathAndQuery().
  FakeGameServer();
  explicit FakeGameServer(Script script);
  ~FakeGameServer();
  FakeGameServer(const FakeGameServer&) = delete;
  FakeGameServer& operator=(const FakeGameServer&) = delete;

  void setScript(Script script);
  // Connections accepted from now on leave Nagle's algorithm on (no
  // TCP_NODELAY) and write each reply's head and body in two writes, one
  // reply at a time, as common web servers do: a body smaller than a segment
  // then waits until the client acknowledges the head. Off at first.
  void setNagleMode(bool on);
  // Every connection is closed after its n-th reply (0: never); that reply
  // carries "Connection: close".
  void closeAfterReplies(size_t n);

  uint16_t port() const { return port_; }
  std::string hostPort() const;  // "127.0.0.1:<port>"
  std::string baseUrl() const;   // "http://127.0.0.1:<port>/"
  std::string proxyKey() const;  // "proxy://127.0.0.1:<port>/"

  std::vector<FakeRequest> requests() const;
  size_t requestCount() const;
  size_t connectionCount() const;        // accepted so far
  size_t closedConnectionCount() const;  // finished (closed by either side)

  // Bounded waits; false when the time ran out.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout = 10s) const;
  bool waitForConnections(size_t n, std::chrono::milliseconds timeout = 10s) const;
  bool waitForClosedConnections(size_t n, std::chrono::milliseconds timeout = 10s) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace trevalo::test_support
