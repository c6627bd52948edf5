#include "trevalo_server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "logging.h"
#include "platform.h"
#include "qeth/http_lowlevel.h"
#include "qeth/network.h"
#include "support/printed.h"
#include "qeth/util.h"
#include "support/reused_threads.h"
#include "trevalo_server/connection.h"
#include "database/owners.h"
#include "trevalo_server/responses.h"
#include "support/print_line.h"
#include "support/failures.h"
#include "support/stream.h"

namespace trevalo {

namespace {

constexpr int kBacklog = 128;

// How long text-log lines gather before the log writer writes them: the
// lines of a page then cost the writer one or two wake-ups, not one each.
constexpr std::chrono::milliseconds kLogGather{20};
// How long a server that is given up (its process ends) waits at most for
// the log writer to write the lines still queued.
constexpr std::chrono::seconds kAbandonedLogWait{2};

// Step 5 of the start: socket, address reuse, bind to 127.0.0.1, listen.
// The port is checked at the bind step, as an unusable value is only found
// out there; the socket is closed on every failure.
FileDescriptor listenOn(const std::optional<int64_t>& port) {
  FileDescriptor socket = newTCPSocket();
  int one = 1;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    throw NetworkError("setsockopt SO_REUSEADDR: " + errnoText(errno));
  }
  if (!port) throw UserError("TREVALO_PORT value missing: it is not an integer");
  if (*port < 1 || *port > 65535) {
    throw UserError("TREVALO_PORT value " + std::to_string(*port) + " is outside the port range 1..65535");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(*port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw NetworkError("bind 127.0.0.1:" + std::to_string(*port) + ": " + errnoText(errno));
  }
  if (::listen(socket.get(), kBacklog) != 0) throw NetworkError("listen: " + errnoText(errno));
  return socket;
}

// accept() failures that concern one connection, not the listening socket:
// the connection went before it was taken, or Linux passed on a pending
// network error of the new connection.
bool isTransientAcceptFailure(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

// Out of descriptors or buffers: another try may work once some are freed.
bool isShortageFailure(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// "120 s", or "300 ms" for a limit that is no whole number of seconds.
std::string durationText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

}  // namespace

bool shouldLaunchBrowser(const std::optional<std::string>& setting) { return !(setting && *setting == "0"); }

// ------------------------------------------------------------------ Rep

// Every field but the counters below is set in the constructor before any
// thread that reads it starts, and constant afterwards (the queues, maps and
// atomics provide their own synchronization).
struct LocalServer::Rep {
  RequestHandler handleRequest;
  RequestHandler handleChatRequest;
  ServerOptions options;
  int64_t port = 0;

  LogChannel logQueue = std::make_shared<Channel<LogAction>>();
  LogChannel discardQueue = std::make_shared<Channel<LogAction>>();
  std::shared_ptr<std::atomic<int>> intervalDepth = std::make_shared<std::atomic<int>>(0);
  RefType serverRef;
  FileDescriptor listening;
  // Held by the connection thread whose page request is being handled.
  FifoTurn pageTurn;
  RequestQueue chatQueue = std::make_shared<Channel<std::optional<QueuedRequest>>>();
  std::shared_ptr<DatabaseOwners> owners;
  std::shared_ptr<SessionsMap> sessions;
  std::atomic<bool> dataLoaded{false};
  std::atomic<bool> stopping{false};
  bool abandoned = false;  // touched only by the thread that drives the server

  // Threads still running, so that a server that is taken down (tests) can
  // wait for them: the long-lived workers and the short-lived ones apart.
  std::mutex threadsMu;
  std::condition_variable threadsCv;
  int workers = 0;     // guarded by threadsMu
  int transients = 0;  // guarded by threadsMu
  // The short-lived threads (a browser connection, a chat request) are
  // reused: a connection then starts no thread once the threads are warm.
  // A body that waits for another never waits for a free thread.
  BackgroundThreads reusedThreads;
  // Set once the log writer has written every line queued before its stop.
  OneShot<void> logWriterDone;

  // Starts body through the one catching thread entry, counted.
  void spawn(std::shared_ptr<Rep> self, bool worker, std::string prefix, std::function<void()> body) {
    {
      std::lock_guard<std::mutex> lock(threadsMu);
      ++(worker ? workers : transients);
    }
    auto counted = [self, worker, body = std::move(body)] {
      struct Done {
        Rep& rep;
        bool worker;
        ~Done() {
          std::lock_guard<std::mutex> lock(rep.threadsMu);
          --(worker ? rep.workers : rep.transients);
          rep.threadsCv.notify_all();
        }
      } done{*self, worker};
      body();
    };
    try {
      if (options.startThread) {
        options.startThread(std::move(prefix), std::move(counted));
      } else if (worker) {
        startThread(std::move(prefix), std::move(counted));
      } else {
        reusedThreads.run(std::move(prefix), std::move(counted));
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(threadsMu);
      --(worker ? workers : transients);
      threadsCv.notify_all();
      throw;
    }
  }

  void waitForThreads(bool worker) {
    std::unique_lock<std::mutex> lock(threadsMu);
    threadsCv.wait(lock, [&] { return (worker ? workers : transients) == 0; });
  }

  // ---------------------------------------------------------- the threads

  // Lines are queued without waking the writer for each (pushLazily): it
  // wakes when the queue stops being empty, lets the lines of the page
  // gather for kLogGather and writes them all, in queue order. The empty
  // action that stops it is pushed with push(), which wakes it at once, so
  // every line queued before the stop is written.
  void logWriter(const LogChannel& queue) {
    TextLogFiles files;
    for (;;) {
      std::deque<LogAction> batch = queue->takeBatch(kLogGather);
      for (LogAction& action : batch) {
        if (!action) {
          if (!stopping) continue;
          files.writeHeld();
          logWriterDone.set_value();
          return;
        }
        try {
          runBatchedLogAction(files, action, "writelog error: ");
        } catch (...) {
          printFailure("writelog error: ", std::current_exception());
        }
      }
      // Each file's lines of the batch go in one write.
      files.writeHeld();
      // Nothing waiting: no log file stays open while the program idles.
      if (queue->size() == 0) files.closeAll();
    }
  }

  void discardReader() {
    for (;;) {
      for (const LogAction& action : discardQueue->takeBatch(kLogGather)) {
        if (!action && stopping) return;
      }
    }
  }

  // Runs one page request on the calling connection thread while it holds
  // the page turn: page requests are handled one at a time, process-wide,
  // in the order in which their connections asked, and the thread that
  // waits for the answer makes it, with no hand-off to another thread.
  void servePage(QueuedRequest& item) {
    FifoTurn::Held turn(pageTurn);
    item.intervalDepth->store(0);
    try {
      const std::string uriText = loggedUri(item.uri);
      logging_detail::queueFilesDownloaded(serverRef, logging_detail::logged("proxy:" + uriText),
                                           loggedRequestParams(item.uri, item.params));
      log_time_url(serverRef, "request", item.uri);
      const std::string label = "creating response for: " + uriText + " | " + loggedParams(item.uri, item.params);
      Response response =
          log_time_interval(serverRef, label, [&] { return handleRequest(item.uri, std::move(item.params), item.ref); });
      item.result->set_value(std::move(response));
    } catch (...) {
      item.result->set_exception(std::current_exception());
    }
  }

  void chatDispatcher(const std::shared_ptr<Rep>& self) {
    for (;;) {
      std::optional<QueuedRequest> item = chatQueue->pop();
      if (!item) {
        if (stopping) return;
        continue;
      }
      // Without a thread the request fails with the failure answer instead
      // of leaving its connection waiting, and the dispatcher stays for the
      // next one.
      std::shared_ptr<OneShot<Response>> result = item->result;
      fillInBackground<Response>(
          [&](std::string prefix, std::function<void()> body) { spawn(self, false, std::move(prefix), std::move(body)); },
          "proxyError Some: ", std::move(result),
          [self, item = std::move(*item)] { return self->handleChatRequest(item.uri, item.params, item.ref); });
    }
  }

  void startupData() {
    try {
      if (options.loadData) options.loadData();
    } catch (...) {
      printFailure("Failed to load data files: ", std::current_exception());
    }
    dataLoaded = true;
    try {
      auto setting = options.launchSetting ? options.launchSetting() : getEnvironmentSetting("TREVALO_LAUNCH_BROWSER");
      if (shouldLaunchBrowser(setting)) {
        if (options.openBrowser) {
          options.openBrowser(port);
        } else {
          open_browser(port);
        }
      }
    } catch (...) {
      printFailure("Failed to open the browser: ", std::current_exception());
    }
  }

  void connectionThread(BufferedStream& connection, bool loaded) {
    if (!loaded) {
      try {
        (void)receiveHTTP(connection);
        sendResponse(connection, loadingDataResponse());
      } catch (...) {
      }
      closeConnection(connection);
      return;
    }
    try {
      handleConnection(connection, ServerContext{sessions, [this](QueuedRequest& item) { servePage(item); }, chatQueue,
                                                logQueue, discardQueue, intervalDepth, static_cast<uint16_t>(port)});
    } catch (...) {
      auto failure = std::current_exception();
      printFailure(isIoFailure(failure) ? "proxyError IO: " : "proxyError Some: ", failure);
    }
  }

  int acceptOne() {
    if (options.accept) return options.accept(listening.get());
    return ::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC);
  }
};

// ---------------------------------------------------------- LocalServer

LocalServer::LocalServer(RequestHandler handleRequest, RequestHandler handleChatRequest, std::optional<int64_t> port,
                         ServerOptions options)
    : rep_(std::make_shared<Rep>()) {
  Rep& rep = *rep_;
  rep.handleRequest = std::move(handleRequest);
  rep.handleChatRequest = std::move(handleChatRequest);
  rep.options = std::move(options);

  rep.spawn(rep_, true, "proxyError Some: ", [&rep] { rep.logWriter(rep.logQueue); });
  rep.spawn(rep_, true, "proxyError Some: ", [&rep] { rep.discardReader(); });
  rep.serverRef.logStuff.logChannel = rep.logQueue;
  rep.serverRef.logStuff.mainLogChannel = rep.logQueue;
  rep.serverRef.otherStuff.intervalDepth = rep.intervalDepth;
  try {
    rep.listening = listenOn(port);
  } catch (...) {
    rep.stopping = true;
    rep.logQueue->push(LogAction{});
    rep.discardQueue->push(LogAction{});
    rep.waitForThreads(true);
    throw;
  }
  rep.port = *port;
  std::shared_ptr<Rep> self = rep_;
  rep.spawn(rep_, true, "proxyError Some: ", [self] { self->chatDispatcher(self); });
  rep.owners = std::make_shared<DatabaseOwners>();
  rep.sessions = std::make_shared<SessionsMap>(rep.owners);
  rep.spawn(rep_, false, "Failed to load data files: ", [&rep] { rep.startupData(); });
}

LocalServer::~LocalServer() {
  stop();
  // Connections (with the pages they run) and chat requests first: they
  // write log lines. Then the workers, each woken by an empty item.
  if (!rep_->abandoned) rep_->waitForThreads(false);
  rep_->chatQueue->push(std::nullopt);
  rep_->logQueue->push(LogAction{});
  rep_->discardQueue->push(LogAction{});
  if (!rep_->abandoned) {
    rep_->waitForThreads(true);
  } else {
    // The process ends right after: the lines still queued are written
    // first, unless the writer is stuck (a full disk) for long.
    (void)rep_->logWriterDone.waitable().wait_for(kAbandonedLogWait);
  }
}

void LocalServer::abandon() { rep_->abandoned = true; }

void LocalServer::stop() {
  rep_->stopping = true;
  // Wakes the accept loop; the descriptor itself stays until the end.
  ::shutdown(rep_->listening.get(), SHUT_RDWR);
}

uint16_t LocalServer::port() const { return static_cast<uint16_t>(rep_->port); }

void LocalServer::pauseAfterShortage() {
  if (rep_->options.pause) {
    rep_->options.pause(kAcceptRetryPause);
  } else {
    std::this_thread::sleep_for(kAcceptRetryPause);
  }
}

void LocalServer::acceptLoop() {
  Rep& rep = *rep_;
  for (;;) {
    int fd = rep.acceptOne();
    if (rep.stopping) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      int error = errno;
      if (isTransientAcceptFailure(error)) continue;
      if (isShortageFailure(error)) {
        pauseAfterShortage();
        continue;
      }
      throw NetworkError("accept: " + errnoText(error));
    }
    auto connection = std::make_shared<BufferedStream>(FileDescriptor(fd));
    // A browser that stops sending, or never reads its answer, must not hold
    // its thread for ever; the drain before closing has its own, shorter
    // limit.
    connection->setReceiveDeadline(std::chrono::steady_clock::now() + rep.options.receiveTimeout,
                                   "no request from the browser within " + durationText(rep.options.receiveTimeout));
    const timeval sendTimeout = timevalOf(rep.options.sendTimeout);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    bool loaded = rep.dataLoaded;
    try {
      rep.spawn(rep_, false, "proxyError Some: ",
                [self = rep_, connection, loaded] { self->connectionThread(*connection, loaded); });
    } catch (...) {
      // No thread to be had: this connection is dropped (closed when the
      // last owner goes), the loop goes on after a pause.
      printFailure("proxyError Some: ", std::current_exception());
      pauseAfterShortage();
    }
  }
}

[[noreturn]] void run_server(RequestHandler handleRequest, RequestHandler handleChatRequest,
                             std::optional<int64_t> port, ServerOptions options) {
  LocalServer server(std::move(handleRequest), std::move(handleChatRequest), port, std::move(options));
  try {
    server.acceptLoop();
  } catch (...) {
    // The failure is told and the process ends at once: a browser that
    // keeps its connection open must not hold that back.
    server.abandon();
    throw;
  }
  throw InternalError("the accept loop ended");
}

}  // namespace trevalo
