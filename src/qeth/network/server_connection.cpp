// The persistent, pipelined game-server connection of one session.
//
// Threads: a push routes its request itself when nothing is queued ahead of
// it; otherwise one dispatcher per session takes the queued requests and
// writes them on the current connection. One reader per connection reads the
// replies in the order the requests were written and delivers each to its
// slot. All sends happen under the session's state lock (mu_), so the order
// of the send counter, of the pending channel and of the bytes on the wire
// is the same.
//
// A push goes straight to the connection (routes under mu_ on its own
// thread, saving the hand-off to the dispatcher) only when all of these hold:
// - the state lock is free (try_lock): a push never waits for another
//   thread's write, such as that of a big form;
// - no request is queued ahead of it (ahead_ == 0): ahead_ counts requests
//   from before they go on the request channel until the dispatcher has
//   routed them, under mu_, so an inline push never overtakes one;
// - its body and the bytes already written on the current connection and
//   not yet answered stay within kInlineBytes. A reply is read only after
//   the server has taken its request, so unanswered bytes bound what sits in
//   the socket; the server's receive window and our send buffer take that
//   much even while the server reads nothing, and the write does not wait.
//   (A big form, or a server that has stopped reading, leaves the writing
//   to the dispatcher, under mu_ and the socket's send timeout as before.)
// An inline push that finds a new connection is needed leaves the connect
// to the dispatcher (a marker on the request channel): a push never waits
// for a connect.
//
// Lock order: mu_, then threads_mu_ or the channels' and reply slots' own
// locks. A push takes mu_ only by try_lock, holding nothing else.
//
// Requests that cannot be written at once wait in one session queue (held_)
// in the order in which they must go out: while a connection is being
// opened, while the current one has written its kMaxRequestsPerConnection,
// and while the server has ended the current one with replies still
// outstanding (its reader is about to replace it, and what stays unanswered
// there was sent earlier, so it goes out first). A reader that replaces its
// connection puts the requests still waiting on it at the front of held_.
//
// Connections are opened without the state lock, one at a time (opening_),
// by the thread that found one is needed. When an open fails, the requests
// waiting for it and every request queued before the failure get that
// failure; requests queued later try again.
//
// A connection that the dispatcher replaced (idle, or ended by the server
// with nothing outstanding) is "retired": it gets a stop marker behind its
// outstanding requests; its reader answers them without touching the
// session's state (which now describes the new connection) and closes the
// connection when it reaches the marker. When a retired connection fails,
// its waiting requests go to the session's current connection.
//
// Every read on a connection is acknowledged at once: servers that write a
// reply's head and body apart, with Nagle's algorithm on, hold the body
// until the head is acknowledged, and the kernel delays that acknowledgement
// on a connection that also sends (about 40 ms per reply).
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

#include "logging.h"
#include "qeth/network.h"
#include "support/stream.h"

namespace trevalo {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// How long the destructor of a ServerConnection waits for its threads.
constexpr std::chrono::seconds kStopWait{5};

// A push writes its request itself only while its body and the connection's
// unanswered bytes stay within this (see the top of this file). Page and
// status requests are a few hundred bytes to a few KB; a big form goes
// through the dispatcher.
constexpr size_t kInlineBytes = 32 * 1024;

struct SendOutcome {
  std::exception_ptr failure;  // set: counting or writing failed
  bool written = false;        // counter <= kMaxRequestsPerConnection
  bool last = false;           // counter == kMaxRequestsPerConnection
};

struct Pending {
  SendOutcome outcome;
  RequestItem item;
  size_t bytes = 0;  // written on the connection: head and body
};

// A request counted on a connection and not written yet.
struct Unflushed {
  Pending entry;
  std::string head;  // the request's head; its body is written from the item
};

struct Conn {
  std::unique_ptr<BufferedStream> stream;  // read only by the reader; closed by it
  int fd = -1;                             // written by senders under the state lock
  SteadyTime openedAt;
  std::atomic<int> counter{0};
  // In send order; an empty entry is the stop marker of a retired connection.
  Channel<std::optional<Pending>> pending;
  // Requests counted but not written yet; written together (one system call
  // for a batch of small requests) before the state lock is released, and
  // only then put on pending, so an entry's outcome is known when its reader
  // sees it. Their bodies are written from the items themselves: a big form
  // is not copied into a send buffer that would outlive the write. Empty
  // whenever the state lock is free. Guarded by the state lock.
  std::vector<Unflushed> unflushed;
  // The server has ended it while replies were outstanding: it takes no more
  // requests, and its reader replaces it. Guarded by the state lock.
  bool endedByServer = false;
  // Bytes written whose reply has not been read yet. Guarded by the state lock.
  size_t unanswered = 0;
};

// A request as queued on the request channel, numbered in push order (from 1)
// so that an open failure reaches exactly the requests queued before it.
struct Queued {
  uint64_t number = 0;
  RequestItem item;
  // No request: a push that routed its own request found that a connection
  // must be opened (opening_ is set) and leaves the connect to the dispatcher.
  bool opensConnection = false;
};

using Failures = std::vector<std::pair<RequestItem, std::exception_ptr>>;

void failAll(Failures& failures) {
  for (auto& [item, failure] : failures) {
    if (item.itemReplySlot) item.itemReplySlot->set_exception(failure);
  }
  failures.clear();
}

void addPiece(std::vector<iovec>& pieces, const std::string& bytes) {
  if (!bytes.empty()) pieces.push_back(iovec{const_cast<char*>(bytes.data()), bytes.size()});
}

// Writes the pieces in order, all of them in one system call when the socket
// takes them at once.
void writeAll(int fd, std::vector<iovec>& pieces) {
  const int error = sendPieces(fd, pieces);
  if (error == EAGAIN || error == EWOULDBLOCK) throw NetworkError("writing a request: timed out");
  if (error != 0) throw NetworkError(std::string("writing a request: ") + std::strerror(error));
}

void fail(const RequestItem& item, std::exception_ptr failure) {
  if (item.itemReplySlot) item.itemReplySlot->set_exception(std::move(failure));
}

// True when the server has ended the connection (or, with nothing
// outstanding, sent something nobody asked for): writing a request on it
// would only make that request fail. Servers close idle connections well
// before the idle limit. Replies still buffered on an ended connection are
// read by its reader as usual.
bool peerHasClosed(int fd, bool nothingOutstanding) {
  if (fd < 0) return true;
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 || (nothingOutstanding && (p.revents & POLLIN) != 0);
}

std::exception_ptr closedFailure() {
  return std::make_exception_ptr(NetworkError("game-server connection closed: the session has stopped"));
}

bool asksToClose(const HeaderPairs& headers) {
  for (const auto& [name, value] : headers) {
    if (name == "Connection") return value == "close";
  }
  return false;
}

}  // namespace

struct ServerConnection::Impl : std::enable_shared_from_this<Impl> {
  std::string key_;
  Connector connector_;
  SteadyClock clock_;

  Channel<std::optional<Queued>> requests_;  // an empty entry stops the dispatcher
  std::atomic<uint64_t> pushed_{0};           // requests numbered so far
  std::atomic<bool> stopping_{false};
  // Requests put on requests_ and not yet routed by the dispatcher: raised
  // before the push onto the channel, lowered under mu_ once routed.
  std::atomic<uint64_t> ahead_{0};

  // The session's state lock. Held while requests are written, never while a
  // connection is opened. Taken while it is held: only the channels' and
  // reply slots' own locks, and threads_mu (lock order: mu, then threads_mu).
  std::mutex mu_;
  std::shared_ptr<Conn> current_;  // guarded by mu_; null: none usable (being opened, or to be opened)
  bool opening_ = true;            // guarded by mu_: an open is under way (current_ is null); the first starts at once
  SteadyTime stamp_;               // guarded by mu_
  int outstanding_ = 0;            // guarded by mu_
  std::exception_ptr openFailure_;  // guarded by mu_: the last failed open
  uint64_t failedThrough_ = 0;      // guarded by mu_: requests numbered up to this got openFailure_
  std::vector<std::weak_ptr<Conn>> live_;  // guarded by mu_: connections not yet closed
  // Requests waiting to be written, in the order they go out (see the top of
  // this file). Each request waits here only, not on every connection in
  // turn, so a long queue costs no re-queueing.
  std::deque<RequestItem> held_;  // guarded by mu_

  std::mutex threads_mu_;
  std::condition_variable threads_cv_;
  std::vector<std::thread::id> threadIds_;  // guarded by threads_mu_: running threads of this session

  // Starts a thread of this session and keeps count of it, so that stopping
  // can wait for the threads to end.
  void spawn(std::string prefix, std::function<void()> body) {
    auto started = std::make_shared<OneShot<void>>();
    startThread(std::move(prefix), [self = shared_from_this(), body = std::move(body), started] {
      {
        std::lock_guard<std::mutex> lock(self->threads_mu_);
        self->threadIds_.push_back(std::this_thread::get_id());
      }
      started->set_value();
      struct Done {
        Impl* impl;
        ~Done() {
          std::lock_guard<std::mutex> lock(impl->threads_mu_);
          std::erase(impl->threadIds_, std::this_thread::get_id());
          impl->threads_cv_.notify_all();
        }
      } done{self.get()};
      body();
    });
    started->waitable().wait_for(kStopWait);
  }

  bool isOwnThread() {
    std::lock_guard<std::mutex> lock(threads_mu_);
    return std::find(threadIds_.begin(), threadIds_.end(), std::this_thread::get_id()) != threadIds_.end();
  }

  // Waits (bounded) until every thread of the session has ended; a thread of
  // the session itself does not wait for itself.
  void waitForThreads() {
    std::unique_lock<std::mutex> lock(threads_mu_);
    auto self = std::this_thread::get_id();
    threads_cv_.wait_for(lock, kStopWait, [&] {
      return threadIds_.empty() || (threadIds_.size() == 1 && threadIds_.front() == self);
    });
  }

  // Counts the request on the connection and adds it to what flushLocked
  // writes. REQUIRES: mu held. Never throws: a failure goes into the outcome.
  static void sendOnConnection(Conn& conn, RequestItem item) {
    SendOutcome outcome;
    std::string head;
    try {
      int n = ++conn.counter;
      outcome.written = n <= kMaxRequestsPerConnection;
      outcome.last = n == kMaxRequestsPerConnection;
      if (outcome.written) head = renderRequest(item.itemRequest);
    } catch (...) {
      outcome = SendOutcome{std::current_exception()};
    }
    conn.unflushed.push_back(Unflushed{Pending{std::move(outcome), std::move(item)}, std::move(head)});
  }

  // Writes the requests added since the last flush, then hands them to the
  // reader; when the write fails every one of them carries the failure.
  // REQUIRES: mu held. Never throws.
  static void flushLocked(Conn& conn) {
    if (conn.unflushed.empty()) return;
    std::exception_ptr failure;
    try {
      // Taken once every request is added: the items no longer move.
      std::vector<iovec> pieces;
      pieces.reserve(2 * conn.unflushed.size());
      for (const auto& [entry, head] : conn.unflushed) {
        if (!entry.outcome.written) continue;
        addPiece(pieces, head);
        addPiece(pieces, entry.item.itemRequest.body);
      }
      writeAll(conn.fd, pieces);
    } catch (...) {
      failure = std::current_exception();
    }
    for (auto& [entry, head] : conn.unflushed) {
      if (failure && entry.outcome.written) entry.outcome = SendOutcome{failure};
      if (!entry.outcome.failure && entry.outcome.written) {
        entry.bytes = head.size() + entry.item.itemRequest.body.size();
        conn.unanswered += entry.bytes;
      }
      conn.pending.push(std::move(entry));
    }
    conn.unflushed.clear();
  }

  // Retired: no more requests; the reader closes it after what is outstanding.
  // REQUIRES: mu held.
  static void retire(Conn& conn) { conn.pending.push(std::nullopt); }

  // Sends what is held, in order, while the current connection has room.
  // REQUIRES: mu held.
  void pumpLocked() {
    while (current_ && !held_.empty() && current_->counter.load() < kMaxRequestsPerConnection) {
      sendOnConnection(*current_, std::move(held_.front()));
      held_.pop_front();
      ++outstanding_;
    }
  }

  // Writes what is held on the current connection when it can take requests.
  // Otherwise they stay held: while a connection is being opened, while the
  // current one is full or ended by the server with replies outstanding.
  // When a new connection is needed (none, or the current one idle too long
  // or ended with nothing outstanding) it retires the current one, sets
  // opening_ and returns true: the caller must then run openConnection once
  // it has released the lock. now: the clock reading of this dispatch.
  // REQUIRES: mu held.
  bool routeHeldLocked(SteadyTime now) {
    if (opening_ || held_.empty()) return false;
    if (current_) {
      Conn& conn = *current_;
      if (conn.endedByServer) return false;
      bool idle = now - stamp_ > kIdleLimit;
      // (A connection already written to in this locked section was checked.)
      bool ended = conn.unflushed.empty() && peerHasClosed(conn.fd, outstanding_ == 0);
      if (ended && outstanding_ > 0) {
        // Its reader meets the end and hands back what stays unanswered.
        conn.endedByServer = true;
        return false;
      }
      if (!idle && !ended) {
        pumpLocked();
        return false;
      }
      flushLocked(conn);
      retire(conn);
      current_.reset();
    }
    opening_ = true;
    return true;
  }

  // Opens a connection for the session and writes what is held on it; when
  // the open fails, the held requests and those queued so far get the
  // failure. Run by the thread that set opening_, without the state lock.
  // Never throws.
  void openConnection() {
    std::shared_ptr<Conn> fresh;
    std::exception_ptr failure;
    try {
      fresh = std::make_shared<Conn>();
      fresh->openedAt = clock_();
      fresh->stream = connector_(key_);
      // A page's status request goes out while the page's reply arrives,
      // which makes the kernel delay its acknowledgements; a server that
      // uses Nagle's algorithm would hold each reply's body that long.
      fresh->stream->acknowledgeEveryRead();
      fresh->fd = fresh->stream->fd();
    } catch (...) {
      failure = std::current_exception();
    }
    Failures failed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      opening_ = false;
      if (stopping_) failure = closedFailure();
      if (!failure) {
        try {
          spawn("connectionReader error: ", [self = shared_from_this(), fresh] { self->readerLoop(fresh); });
        } catch (...) {
          failure = std::current_exception();
        }
      }
      if (!failure) {
        std::erase_if(live_, [](const auto& weak) { return weak.expired(); });
        live_.push_back(fresh);
        current_ = fresh;
        stamp_ = fresh->openedAt;
        outstanding_ = 0;
        pumpLocked();
        flushLocked(*fresh);
      } else {
        failOpenLocked(failure, failed);
      }
    }
    failAll(failed);
  }

  // The open under way failed: the held requests and those queued so far
  // get the failure. REQUIRES: mu held; opening_ cleared.
  void failOpenLocked(const std::exception_ptr& failure, Failures& failed) {
    openFailure_ = failure;
    failedThrough_ = pushed_.load();
    for (auto& item : held_) failed.emplace_back(std::move(item), failure);
    held_.clear();
  }

  // An open that was needed cannot even be started. Never throws.
  void failOpening(const std::exception_ptr& failure) {
    Failures failed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      opening_ = false;
      failOpenLocked(failure, failed);
    }
    failAll(failed);
  }

  void drainAndFail() {
    while (auto next = requests_.tryPop()) {
      if (*next) fail((*next)->item, closedFailure());
    }
  }

  // Routes one request, in push order: it fails at once when the session
  // stops or when it was queued before the last open failed; otherwise it is
  // held and what is held goes out when the connection can take it. Sets
  // mustOpen when the caller must run openConnection (or have it run) after
  // releasing the lock. REQUIRES: mu held. Never throws.
  void routeLocked(Queued queued, Failures& failed, bool& mustOpen) {
    if (stopping_) {
      failed.emplace_back(std::move(queued.item), closedFailure());
    } else if (queued.number <= failedThrough_) {
      // Queued before that open failed: it was waiting for it too.
      failed.emplace_back(std::move(queued.item), openFailure_);
    } else {
      auto slot = queued.item.itemReplySlot;
      try {
        SteadyTime now = clock_();
        held_.push_back(std::move(queued.item));
        mustOpen = routeHeldLocked(now) || mustOpen;
      } catch (...) {
        // The caller must survive anything; the item gets the failure.
        if (slot) slot->set_exception(std::current_exception());
      }
    }
  }

  // Routes the request on the pushing thread when that keeps push order and
  // cannot wait on the network (see the top of this file). Returns false,
  // with item untouched, when the request must go through the dispatcher.
  // Never throws.
  bool pushInline(RequestItem& item) {
    std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
    if (!lock.owns_lock() || ahead_.load() != 0) return false;
    const size_t unanswered = current_ ? current_->unanswered : 0;
    if (unanswered + item.itemRequest.body.size() > kInlineBytes) return false;
    Failures failed;
    bool mustOpen = false;
    routeLocked(Queued{++pushed_, std::move(item)}, failed, mustOpen);
    if (current_) flushLocked(*current_);
    lock.unlock();
    failAll(failed);
    if (mustOpen) {
      try {
        requests_.push(Queued{0, RequestItem{}, true});
      } catch (...) {
        // No memory for the marker: the open is not made, so what waits for
        // it must not wait for ever.
        failOpening(std::current_exception());
      }
    }
    return true;
  }

  // Takes the requests in channel order; those already queued together are
  // written together.
  void dispatcherLoop() {
    bool stopSeen = false;
    while (!stopSeen) {
      std::optional<Queued> first = requests_.pop();
      if (!first) break;
      std::vector<Queued> batch;
      batch.push_back(std::move(*first));
      while (batch.size() < kMaxRequestsPerConnection) {
        auto more = requests_.tryPop();
        if (!more) break;
        if (!*more) {
          stopSeen = true;
          break;
        }
        batch.push_back(std::move(**more));
      }
      Failures failed;
      bool mustOpen = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        uint64_t routed = 0;
        for (auto& queued : batch) {
          if (queued.opensConnection) {
            mustOpen = true;
            continue;
          }
          routeLocked(std::move(queued), failed, mustOpen);
          ++routed;
        }
        if (current_) flushLocked(*current_);
        // Only now may a push route its own request: these went first.
        ahead_ -= routed;
      }
      failAll(failed);
      if (mustOpen) openConnection();
    }
    drainAndFail();
  }

  // Reads one reply for an item that was written on conn.
  // Sets readToClose when the reply was read up to the end of the connection.
  static void readReply(Conn& conn, const RequestItem& item, ServerReply& reply, bool& readToClose) {
    const RefType& ref = item.itemRef;
    HeadBudget budget;  // one for all heads of the reply
    auto head = log_http(ref, 10, "HTTP head",
                         [&] { return parseResponseHead(readResponseHeadLines(*conn.stream, budget)); });
    auto result = log_http(ref, 10, "HTTP body", [&] {
      return switchResponseFramed(*conn.stream, false, true, head, item.itemRequest, budget, readToClose);
    });
    if (auto* error = std::get_if<StreamError>(&result)) {
      throw NetworkError("reading the response: " + error->printed());
    }
    Response& response = std::get<Response>(result);
    reply.replyUri = item.itemUri;
    // The body is moved, not copied: a page is held once.
    reply.replyBody = std::move(response.body);
    reply.replyHeaders = headerPairs(response.headers);
    reply.replyCode = response.code;
    reply.replyResponse = std::move(response);
  }

  // Answers the connection's requests until it is replaced or retired.
  // Returns true when the caller must run openConnection.
  bool serveReplies(const std::shared_ptr<Conn>& conn) {
    for (;;) {
      std::optional<Pending> entry = conn->pending.pop();
      if (!entry) return false;  // retired and every reply delivered
      std::vector<RequestItem> waiting;
      bool replace = false;
      if (entry->outcome.failure) {
        fail(entry->item, entry->outcome.failure);
        replace = true;
      } else if (!entry->outcome.written) {
        // Never written here; it goes out on the next connection.
        waiting.push_back(std::move(entry->item));
        replace = true;
      } else {
        ServerReply reply;
        bool readToClose = false;
        std::exception_ptr failure;
        try {
          readReply(*conn, entry->item, reply, readToClose);
        } catch (...) {
          failure = std::current_exception();
        }
        // Answered or failed, it is never written again: a big form's body
        // goes before its reply is handed on.
        std::string().swap(entry->item.itemRequest.body);
        bool closeAsked = !failure && asksToClose(reply.replyHeaders);
        // The reply is delivered before the state is touched.
        if (failure) {
          fail(entry->item, failure);
        } else if (entry->item.itemReplySlot) {
          entry->item.itemReplySlot->set_value(std::move(reply));
          if (entry->item.itemOnReply) entry->item.itemOnReply();
        }
        replace = failure || entry->outcome.last || readToClose || closeAsked;
      }

      Failures failed;
      bool mustOpen = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        conn->unanswered -= entry->bytes;
        bool isCurrent = current_ == conn;
        if (!replace && isCurrent) {
          stamp_ = clock_();
          --outstanding_;
          // Every reply of a connection the server ended is in: replace it now.
          replace = conn->endedByServer && outstanding_ == 0;
        }
        if (!replace) continue;
        while (auto more = conn->pending.tryPop()) {
          if (*more) waiting.push_back(std::move((*more)->item));
        }
        mustOpen = replaceLocked(isCurrent, std::move(waiting), failed);
      }
      failAll(failed);
      return mustOpen;
    }
  }

  // Closes the connection's socket; the lock keeps stop() from shutting
  // down a descriptor number that has been reused.
  void closeConn(Conn& conn) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!conn.stream) return;
    conn.stream->shutdownBoth();
    conn.stream.reset();
    conn.fd = -1;
  }

  void readerLoop(const std::shared_ptr<Conn>& conn) {
    bool mustOpen = false;
    try {
      mustOpen = serveReplies(conn);
    } catch (...) {
      // Nothing may be left waiting, whatever went wrong here.
      auto failure = std::current_exception();
      Failures failed;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (current_) flushLocked(*current_);
        while (auto more = conn->pending.tryPop()) {
          if (*more) failed.emplace_back(std::move((*more)->item), failure);
        }
        if (current_ == conn) {
          current_.reset();
          for (auto& item : held_) failed.emplace_back(std::move(item), failure);
          held_.clear();
        }
      }
      failAll(failed);
    }
    closeConn(*conn);
    // The replacement is opened once the old connection is closed.
    if (mustOpen) openConnection();
  }

  // The connection is done; its waiting requests go out again, in order,
  // ahead of every request held. The current connection is replaced at once;
  // a retired one only hands its requests on. Returns true when the caller
  // must run openConnection after releasing the lock. REQUIRES: mu held.
  bool replaceLocked(bool isCurrent, std::vector<RequestItem> waiting, Failures& failed) {
    if (stopping_) {
      for (auto& item : waiting) failed.emplace_back(std::move(item), closedFailure());
      for (auto& item : held_) failed.emplace_back(std::move(item), closedFailure());
      held_.clear();
      if (isCurrent) current_.reset();
      return false;
    }
    bool handsOn = !waiting.empty();
    held_.insert(held_.begin(), std::make_move_iterator(waiting.begin()), std::make_move_iterator(waiting.end()));
    if (!isCurrent) {
      bool mustOpen = handsOn && routeHeldLocked(clock_());
      if (current_) flushLocked(*current_);
      return mustOpen;
    }
    current_.reset();
    outstanding_ = 0;
    opening_ = true;
    return true;
  }

  void stop() {
    stopping_ = true;
    requests_.push(std::nullopt);
    Failures failed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& item : held_) failed.emplace_back(std::move(item), closedFailure());
      held_.clear();
      for (auto& weak : live_) {
        if (auto conn = weak.lock()) {
          conn->pending.push(std::nullopt);
          // Wakes a reader blocked on a reply; the stream stays owned by it.
          if (conn->stream) conn->stream->shutdownBoth();
        }
      }
    }
    failAll(failed);
  }
};

ServerConnection::ServerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ServerConnection::~ServerConnection() {
  if (impl_->isOwnThread()) {
    // The last reference went with a request item on one of the session's
    // own threads, which may hold the state lock: stop from a thread of
    // its own instead.
    try {
      startThread("ServerConnection stop error: ", [impl = impl_] { impl->stop(); });
    } catch (...) {
      // No thread to be had: the session's threads stay blocked, but nothing
      // waits on them and no lock is taken here.
    }
    return;
  }
  impl_->stop();
  impl_->waitForThreads();
}

void ServerConnection::push(RequestItem item) {
  if (impl_->stopping_) {
    fail(item, closedFailure());
    return;
  }
  if (impl_->pushInline(item)) return;
  uint64_t number = ++impl_->pushed_;
  ++impl_->ahead_;
  impl_->requests_.push(Queued{number, std::move(item)});
  if (impl_->stopping_) impl_->drainAndFail();
}

RequestChannel openServerConnection(const std::string& serverKey) {
  return openServerConnection(serverKey, ConnectionOptions{});
}

RequestChannel openServerConnection(const std::string& serverKey, ConnectionOptions options) {
  auto impl = std::make_shared<ServerConnection::Impl>();
  impl->key_ = serverKey;
  NetTimeouts timeouts = options.timeouts;
  impl->connector_ = options.connector ? std::move(options.connector)
                                      : Connector([timeouts](const std::string& key) {
                                          return openTCPConnection(key, timeouts);
                                        });
  impl->clock_ = options.clock ? std::move(options.clock) : SteadyClock([] { return std::chrono::steady_clock::now(); });
  impl->spawn("openServerConnection error: ", [impl = impl.get()] { impl->openConnection(); });
  impl->spawn("connectionDispatcher error: ", [impl = impl.get()] { impl->dispatcherLoop(); });
  return std::make_shared<ServerConnection>(impl);
}

}  // namespace trevalo
