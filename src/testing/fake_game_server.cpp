#include "testing/fake_game_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <thread>

namespace trevalo::test_support {

// ------------------------------------------------------------------ Gate

void Gate::open() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

bool Gate::isOpen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

bool Gate::wait(std::chrono::milliseconds timeout, const std::function<bool()>& stop) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  while (!open_) {
    if (stop && stop()) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    cv_.wait_for(lock, 10ms);
  }
  return true;
}

// ----------------------------------------------------------- FakeRequest

namespace {

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(const std::string& text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

}  // namespace

std::optional<std::string> FakeRequest::header(const std::string& name) const {
  std::string wanted = lower(name);
  for (const auto& [n, v] : headers) {
    if (lower(n) == wanted) return v;
  }
  return std::nullopt;
}

std::string FakeRequest::pathAndQuery() const {
  size_t scheme = target.find("://");
  if (scheme == std::string::npos || target.rfind('/', 0) == 0) return target;
  size_t path = target.find('/', scheme + 3);
  return path == std::string::npos ? "/" : target.substr(path);
}

std::string FakeRequest::host() const {
  size_t scheme = target.find("://");
  if (scheme != std::string::npos && target.rfind('/', 0) != 0) {
    size_t path = target.find('/', scheme + 3);
    return target.substr(scheme + 3, path == std::string::npos ? std::string::npos : path - scheme - 3);
  }
  return header("Host").value_or("");
}

// ------------------------------------------------------------- FakeReply

FakeReply FakeReply::ok(std::string body) {
  FakeReply reply;
  reply.body = std::move(body);
  return reply;
}

FakeReply FakeReply::status(int code, std::string reason, std::string body) {
  FakeReply reply;
  reply.code = code;
  reply.reason = std::move(reason);
  reply.body = std::move(body);
  return reply;
}

FakeReply FakeReply::rawBytes(std::string raw) {
  FakeReply reply;
  reply.raw = std::move(raw);
  return reply;
}

FakeReply& FakeReply::with(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

namespace {

// A reply's bytes: the head (up to and including the empty line) and the
// body as framed. Raw bytes are all head.
struct ReplyBytes {
  std::string head;
  std::string body;
};

ReplyBytes buildReply(const FakeReply& reply) {
  if (!reply.raw.empty()) return {reply.raw, ""};
  ReplyBytes out;
  out.head = "HTTP/1.1 " + std::to_string(reply.code) + " " + reply.reason + "\r\n";
  for (const auto& [n, v] : reply.headers) out.head += n + ": " + v + "\r\n";
  switch (reply.framing) {
    case FakeReply::Framing::ContentLength:
      out.head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
      out.body = reply.body;
      break;
    case FakeReply::Framing::Chunked: {
      out.head += "Transfer-Encoding: chunked\r\n\r\n";
      size_t step = std::max<size_t>(1, reply.chunkSize);
      for (size_t i = 0; i < reply.body.size(); i += step) {
        std::string piece = reply.body.substr(i, step);
        char size[32];
        std::snprintf(size, sizeof size, "%zx", piece.size());
        out.body += std::string(size) + "\r\n" + piece + "\r\n";
      }
      out.body += "0\r\n" + reply.trailer + "\r\n";
      break;
    }
    case FakeReply::Framing::ToClose:
    case FakeReply::Framing::AsGiven:
      out.head += "\r\n";
      out.body = reply.body;
      break;
  }
  return out;
}

bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- server

struct FakeGameServer::Impl {
  struct Conn {
    size_t index = 0;
    int fd = -1;
    bool nagle = false;  // constant after accept: see setNagleMode
    std::mutex mu;
    std::condition_variable cv;
    std::deque<FakeRequest> queue;  // guarded by mu: read, not yet answered
    bool readEnded = false;         // guarded by mu
    std::atomic<int> finished{0};  // threads of this connection that have ended
    std::thread reader;
    std::thread writer;
  };

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // notified on every new request or connection change
  Script script_;                       // guarded by mu_
  size_t closeAfter_ = 0;               // guarded by mu_
  bool nagle_ = false;                  // guarded by mu_
  std::vector<FakeRequest> requests_;   // guarded by mu_
  std::vector<std::unique_ptr<Conn>> conns_;  // guarded by mu_: not yet reaped
  size_t accepted_ = 0;                 // guarded by mu_
  size_t closed_ = 0;                   // guarded by mu_
  std::atomic<bool> stopping_{false};
  int listenFd_ = -1;
  std::thread acceptor_;

  // Joins and closes the connections whose threads have both ended, so long
  // runs (benchmarks) do not pile up descriptors and threads.
  void reap() {
    std::vector<std::unique_ptr<Conn>> done;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = std::partition(conns_.begin(), conns_.end(), [](const auto& c) { return c->finished < 2; });
      for (auto i = it; i != conns_.end(); ++i) done.push_back(std::move(*i));
      conns_.erase(it, conns_.end());
    }
    for (auto& c : done) {
      c->reader.join();
      c->writer.join();
      ::close(c->fd);
    }
  }

  void acceptLoop() {
    while (!stopping_) {
      reap();
      pollfd p{listenFd_, POLLIN, 0};
      int r = ::poll(&p, 1, 20);
      if (r <= 0) continue;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) {
        ::close(fd);
        break;
      }
      if (!nagle_) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      auto conn = std::make_unique<Conn>();
      conn->index = accepted_++;
      conn->fd = fd;
      conn->nagle = nagle_;
      Conn* c = conn.get();
      conns_.push_back(std::move(conn));
      c->reader = std::thread([this, c] { readLoop(*c); });
      c->writer = std::thread([this, c] { writeLoop(*c); });
      cv_.notify_all();
    }
  }

  // Parses requests out of the connection's bytes and queues them in order.
  void readLoop(Conn& c) {
    std::string buf;
    size_t count = 0;
    char chunk[65536];
    bool ended = false;
    while (!ended && !stopping_) {
      // Take every complete request in the buffer.
      for (;;) {
        size_t start = 0;
        while (start < buf.size() && (buf[start] == '\r' || buf[start] == '\n')) ++start;
        size_t headEnd = buf.find("\r\n\r\n", start);
        size_t sepLen = 4;
        size_t bareEnd = buf.find("\n\n", start);
        if (bareEnd != std::string::npos && (headEnd == std::string::npos || bareEnd < headEnd)) {
          headEnd = bareEnd;
          sepLen = 2;
        }
        if (headEnd == std::string::npos) break;
        FakeRequest req;
        std::string head = buf.substr(start, headEnd - start);
        size_t lineEnd = head.find('\n');
        std::string first = trim(head.substr(0, lineEnd));
        size_t sp1 = first.find(' ');
        size_t sp2 = first.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
        req.method = first.substr(0, sp1);
        if (sp1 != std::string::npos) req.target = first.substr(sp1 + 1, sp2 == std::string::npos ? sp2 : sp2 - sp1 - 1);
        size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 1;
        while (pos < head.size()) {
          size_t e = head.find('\n', pos);
          std::string line = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
          pos = e == std::string::npos ? head.size() : e + 1;
          size_t colon = line.find(':');
          if (colon == std::string::npos) continue;
          req.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
        }
        size_t bodyStart = headEnd + sepLen;
        size_t length = 0;
        if (auto cl = req.header("Content-Length")) length = std::strtoul(cl->c_str(), nullptr, 10);
        if (buf.size() < bodyStart + length) break;
        req.body = buf.substr(bodyStart, length);
        req.raw = buf.substr(start, bodyStart + length - start);
        buf.erase(0, bodyStart + length);
        req.connection = c.index;
        req.indexOnConnection = count++;
        {
          std::lock_guard<std::mutex> lock(mu_);
          requests_.push_back(req);
        }
        cv_.notify_all();
        {
          std::lock_guard<std::mutex> lock(c.mu);
          c.queue.push_back(std::move(req));
        }
        c.cv.notify_all();
      }
      ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ended = true;
      else buf.append(chunk, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> lock(c.mu);
      c.readEnded = true;
    }
    c.cv.notify_all();
    ++c.finished;
  }

  bool pause(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      if (stopping_) return false;
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(5ms, d));
    }
    return !stopping_;
  }

  // Answers the connection's requests in order, then closes it. Plain
  // replies to requests that arrived together go out in one write, except
  // in the Nagle mode, where each reply's head and body are written apart.
  void writeLoop(Conn& c) {
    size_t answered = 0;
    std::string out;
    auto flush = [&] {
      bool ok = out.empty() || sendAll(c.fd, out.data(), out.size());
      out.clear();
      return ok;
    };
    try {
      for (;;) {
        FakeRequest req;
        {
          std::unique_lock<std::mutex> lock(c.mu);
          if (c.queue.empty()) {
            lock.unlock();
            if (!flush()) break;
            lock.lock();
          }
          while (c.queue.empty() && !c.readEnded && !stopping_) c.cv.wait_for(lock, 20ms);
          if (c.queue.empty() || stopping_) break;
          req = std::move(c.queue.front());
          c.queue.pop_front();
        }
        Script s;
        size_t limit;
        {
          std::lock_guard<std::mutex> lock(mu_);
          s = script_;
          limit = closeAfter_;
        }
        FakeReply reply = s ? s(req) : FakeReply::ok("ok " + req.pathAndQuery());
        // Like a real server at its keep-alive limit, the last reply says so.
        if (limit != 0 && answered + 1 >= limit && reply.raw.empty()) reply.headers.emplace_back("Connection", "close");
        bool special =
            reply.delay.count() > 0 || reply.holdUntil || reply.pieces > 1 || reply.closeInstead || c.nagle;
        if (special && !flush()) break;
        if (reply.delay.count() > 0 && !pause(reply.delay)) break;
        if (reply.holdUntil && !reply.holdUntil->wait(Gate::kMaxHold, [this] { return stopping_.load(); })) {
          if (stopping_) break;
        }
        if (reply.closeInstead) break;
        ReplyBytes built = buildReply(reply);
        if (c.nagle && reply.pieces <= 1) {
          if (!sendAll(c.fd, built.head.data(), built.head.size()) ||
              !sendAll(c.fd, built.body.data(), built.body.size())) {
            break;
          }
        } else if (reply.pieces > 1) {
          const std::string bytes = built.head + built.body;
          size_t pieces = std::min(reply.pieces, std::max<size_t>(1, bytes.size()));
          size_t step = (bytes.size() + pieces - 1) / pieces;
          bool ok = true;
          for (size_t i = 0; ok && i < bytes.size(); i += step) {
            ok = sendAll(c.fd, bytes.data() + i, std::min(step, bytes.size() - i));
            if (i + step < bytes.size()) pause(2ms);
          }
          if (!ok) break;
        } else {
          out += built.head;
          out += built.body;
        }
        ++answered;
        if (reply.closeAfter || reply.framing == FakeReply::Framing::ToClose) break;
        if (auto connection = req.header("Connection"); connection && lower(*connection) == "close") break;
        if (limit != 0 && answered >= limit) break;
      }
      flush();
    } catch (...) {
      std::fprintf(stderr, "fake game server: script failed\n");
    }
    ::shutdown(c.fd, SHUT_RDWR);
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++closed_;
    }
    cv_.notify_all();
    ++c.finished;
  }

  template <class Pred>
  bool waitFor(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, pred);
  }
};

FakeGameServer::FakeGameServer() : FakeGameServer(Script{}) {}

FakeGameServer::FakeGameServer(Script script) : impl_(std::make_unique<Impl>()) {
  impl_->script_ = std::move(script);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("fake game server: socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 512) != 0) {
    ::close(fd);
    throw std::runtime_error("fake game server: bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  impl_->listenFd_ = fd;
  impl_->acceptor_ = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

FakeGameServer::~FakeGameServer() {
  impl_->stopping_ = true;
  if (impl_->acceptor_.joinable()) impl_->acceptor_.join();
  ::close(impl_->listenFd_);
  std::vector<Impl::Conn*> conns;
  {
    std::lock_guard<std::mutex> lock(impl_->mu_);
    for (auto& c : impl_->conns_) conns.push_back(c.get());
  }
  for (auto* c : conns) {
    ::shutdown(c->fd, SHUT_RDWR);
    c->cv.notify_all();
  }
  for (auto* c : conns) {
    if (c->reader.joinable()) c->reader.join();
    if (c->writer.joinable()) c->writer.join();
    ::close(c->fd);
  }
}

void FakeGameServer::setScript(Script script) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->script_ = std::move(script);
}

void FakeGameServer::setNagleMode(bool on) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->nagle_ = on;
}

void FakeGameServer::closeAfterReplies(size_t n) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->closeAfter_ = n;
}

std::string FakeGameServer::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
std::string FakeGameServer::baseUrl() const { return "http://" + hostPort() + "/"; }
std::string FakeGameServer::proxyKey() const { return "proxy://" + hostPort() + "/"; }

std::vector<FakeRequest> FakeGameServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->requests_;
}

size_t FakeGameServer::requestCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->requests_.size();
}

size_t FakeGameServer::connectionCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->accepted_;
}

size_t FakeGameServer::closedConnectionCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->closed_;
}

bool FakeGameServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  return impl_->waitFor(timeout, [&] { return impl_->requests_.size() >= n; });
}

bool FakeGameServer::waitForConnections(size_t n, std::chrono::milliseconds timeout) const {
  return impl_->waitFor(timeout, [&] { return impl_->accepted_ >= n; });
}

bool FakeGameServer::waitForClosedConnections(size_t n, std::chrono::milliseconds timeout) const {
  return impl_->waitFor(timeout, [&] { return impl_->closed_ >= n; });
}

}  // namespace trevalo::test_support
