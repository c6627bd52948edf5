// The local HTTP server the browser talks to: the listening socket on the
// loopback address, the long-lived queues and threads (log writer, discard
// reader, chat dispatcher, start-up data thread) and the accept loop that
// gives every browser connection a thread of its own (reused after its
// connection has ended).
//
// Page requests are handled strictly one at a time, process-wide, in the
// order in which their connections read them: each connection thread runs
// its own page request once every earlier one is done (a first-come turn),
// so a page is made by the thread that waits for it. Chat and favicon
// requests each get a thread of their own and never wait for the turn.
// Until the start-up data update has ended every connection gets the 503
// answer.
//
// Thread-safety: a LocalServer is made and driven by one thread (the one that
// runs acceptLoop); stop() may be called from any thread. The handlers are
// called from the server's threads: handleRequest one call at a time,
// handleChatRequest possibly many at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qeth/http_message.h"
#include "qeth/util_types.h"
#include "support/uri.h"

namespace trevalo {

// Answers one request: called with the repaired request URI, the form
// parameters of a non-empty body (handed over, so that a big form need not
// be copied) and the request's reference. May throw: the failure becomes
// the failure answer.
using RequestHandler = std::function<Response(const Uri&, OptParams, const RefType&)>;

// A browser whose request has not come whole this long after its connection
// was accepted is dropped, however it trickles its bytes.
inline constexpr std::chrono::milliseconds kBrowserReceiveTimeout{120000};
// A send to a browser that takes no byte for this long is given up, so a
// browser that never reads its answer cannot keep the answer in memory.
inline constexpr std::chrono::milliseconds kBrowserSendTimeout{120000};
// The pause after accept() fails for want of descriptors.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};

struct ServerOptions {
  // The start-up data update, run on the start-up data thread before the
  // data-loaded flag is set. Empty: nothing to load.
  std::function<void()> loadData;
  // Opens the browser on the port. Empty: open_browser (platform.h).
  std::function<void(int64_t)> openBrowser;
  // The value of TREVALO_LAUNCH_BROWSER. Empty: read from the environment
  // when the data update has ended.
  std::function<std::optional<std::string>()> launchSetting;
  std::chrono::milliseconds receiveTimeout = kBrowserReceiveTimeout;
  std::chrono::milliseconds sendTimeout = kBrowserSendTimeout;
  // Accepts one connection on the listening socket: the new descriptor, or
  // -1 with errno set. Empty: accept4 with SOCK_CLOEXEC.
  std::function<int(int listeningFd)> accept;
  // Waits before the next accept after a shortage of descriptors. Empty:
  // sleeps.
  std::function<void(std::chrono::milliseconds)> pause;
  // Starts one of the server's threads: the prefix of the line printed for
  // a failure that escapes body, and body. May throw when no thread can be
  // had. Empty: startThread (support/concurrency.h) for the long-lived threads, reused
  // threads (reused_threads.h) for connections and chat requests.
  std::function<void(std::string prefix, std::function<void()> body)> startThread;
};

// True unless the TREVALO_LAUNCH_BROWSER value is exactly "0".
bool shouldLaunchBrowser(const std::optional<std::string>& setting);

class LocalServer {
 public:
  // Starts the server up to its accept loop: the log writer, the discard
  // reader, the listening socket (127.0.0.1:port, address reuse, backlog
  // 128), the page turn, the chat dispatcher, the sessions and database
  // maps and the start-up data thread. port is the TREVALO_PORT value as
  // read: absent when it was not an integer.
  // THROWS UserError for an absent port or one outside 1..65535, NetworkError
  // when the socket cannot be created, bound or put to listening; the socket
  // is closed then.
  LocalServer(RequestHandler handleRequest, RequestHandler handleChatRequest, std::optional<int64_t> port,
              ServerOptions options = {});
  // Ends the accept loop and the server's own threads, waiting for them.
  // The process's server never gets here: it runs until the process ends.
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Accepts browser connections until the listening socket fails (THROWS
  // NetworkError then) or stop() is called (returns). Transient accept
  // failures are ridden out.
  void acceptLoop();
  // Makes acceptLoop return. Any thread.
  void stop();
  // For a server whose process ends next: the destructor then stops the
  // accept loop and wakes the workers to end, but waits for no thread, so
  // that no open connection holds the end back. The threads still running
  // keep what they use alive.
  void abandon();

  uint16_t port() const;

 private:
  void pauseAfterShortage();
  struct Rep;
  std::shared_ptr<Rep> rep_;
};

// The local server for the life of the process: LocalServer, then its accept
// loop. Returns only by throwing (the failures of both), at once: the
// server's threads are abandoned, not waited for.
[[noreturn]] void run_server(RequestHandler handleRequest, RequestHandler handleChatRequest,
                             std::optional<int64_t> port, ServerOptions options = {});

}  // namespace trevalo
