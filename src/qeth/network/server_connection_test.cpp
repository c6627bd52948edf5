#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qeth/network.h"
#include "testing/captured_stdout.h"
#include "testing/descriptors.h"
#include "testing/fake_game_server.h"
#include "testing/test_ref.h"

namespace trevalo {
namespace {

using namespace std::chrono_literals;
using test_support::FakeGameServer;
using test_support::FakeReply;
using test_support::FakeRequest;
using test_support::Gate;

constexpr auto kWait = 10s;

using test_support::descriptorsBackTo;
using test_support::openDescriptors;

// The monotonic clock of the idle rule, moved by the test. It counts its
// readings so a test can wait until a reader has stamped its reply, and it
// can hold its next reading until the test opens a gate: the session reads
// it while holding its state, so the test can make things happen in between.
class FakeClock {
 public:
  SteadyClock fn() const {
    return [s = s_] {
      std::shared_ptr<Gate> hold;
      {
        std::lock_guard<std::mutex> lock(s->mu);
        hold = std::move(s->holdNext);
        s->holdNext.reset();
        if (hold) s->holding = true;
      }
      if (hold) {
        s->cv.notify_all();
        hold->wait(Gate::kMaxHold, {});
      }
      // Counted once the time is read, so a test that waits for the reading
      // and then moves the clock cannot change what was read.
      auto now = std::chrono::steady_clock::time_point(std::chrono::milliseconds(s->ms.load()));
      {
        std::lock_guard<std::mutex> lock(s->mu);
        ++s->reads;
      }
      s->cv.notify_all();
      return now;
    };
  }
  void advance(std::chrono::milliseconds d) const { s_->ms += d.count(); }
  bool waitForReads(int n) const {
    std::unique_lock<std::mutex> lock(s_->mu);
    return s_->cv.wait_for(lock, kWait, [&] { return s_->reads >= n; });
  }
  // The next reading waits until the gate opens.
  void holdNextReading(std::shared_ptr<Gate> gate) const {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->holdNext = std::move(gate);
  }
  // True once a reading is held.
  bool waitUntilHeld() const {
    std::unique_lock<std::mutex> lock(s_->mu);
    return s_->cv.wait_for(lock, kWait, [&] { return s_->holding; });
  }

 private:
  struct State {
    std::atomic<int64_t> ms{0};
    std::mutex mu;
    std::condition_variable cv;
    int reads = 0;                    // guarded by mu
    std::shared_ptr<Gate> holdNext;   // guarded by mu
    bool holding = false;             // guarded by mu
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// The connector of a test: connects like the real one, counts its attempts,
// keeps the descriptor of every connection it made, and refuses while told
// to. Attempts can be held until a gate opens, so that requests pile up
// behind them.
class TestConnector {
 public:
  Connector fn(NetTimeouts timeouts) const {
    return [s = s_, timeouts](const std::string& key) {
      std::shared_ptr<Gate> after;
      bool refuse;
      {
        std::lock_guard<std::mutex> lock(s->mu);
        ++s->attempts;
        s->attemptThreads.push_back(std::this_thread::get_id());
        refuse = s->refuse;
        after = s->after;
      }
      s->cv.notify_all();
      if (after) after->wait(Gate::kMaxHold, {});
      if (refuse) throw NetworkError("refused by the test");
      auto stream = openTCPConnection(key, timeouts);
      std::lock_guard<std::mutex> lock(s->mu);
      s->fds.push_back(stream->fd());
      return stream;
    };
  }
  // From now on every attempt fails, once the gate (when given) is open.
  void refuse(std::shared_ptr<Gate> after = nullptr) const {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->refuse = true;
    s_->after = std::move(after);
  }
  // From now on every attempt connects once the gate is open.
  void hold(std::shared_ptr<Gate> gate) const {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->refuse = false;
    s_->after = std::move(gate);
  }
  void accept() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->refuse = false;
    s_->after.reset();
  }
  int attempts() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->attempts;
  }
  bool attemptedOn(std::thread::id thread) const {
    std::lock_guard<std::mutex> lock(s_->mu);
    return std::find(s_->attemptThreads.begin(), s_->attemptThreads.end(), thread) != s_->attemptThreads.end();
  }
  bool waitForAttempts(int n) const {
    std::unique_lock<std::mutex> lock(s_->mu);
    return s_->cv.wait_for(lock, kWait, [&] { return s_->attempts >= n; });
  }
  // True once the server has ended the i-th connection made (its end has
  // reached this side); the descriptor must still be open.
  bool waitForServerEnd(size_t i) const {
    int fd;
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      if (i >= s_->fds.size()) return false;
      fd = s_->fds[i];
    }
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) == 1 &&
           (p.revents & (POLLRDHUP | POLLHUP)) != 0;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int attempts = 0;                   // guarded by mu
    bool refuse = false;          // guarded by mu
    std::shared_ptr<Gate> after;  // guarded by mu: attempts wait for it
    std::vector<int> fds;               // guarded by mu
    std::vector<std::thread::id> attemptThreads;  // guarded by mu: where each attempt ran
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

class ServerConnectionTest : public ::testing::Test {
 protected:
  ConnectionOptions options() const {
    ConnectionOptions o;
    o.clock = clock.fn();
    o.timeouts.connect = 5s;
    o.timeouts.io = 5s;
    return o;
  }
  RequestChannel open(ConnectionOptions o) { return openServerConnection(server.baseUrl(), std::move(o)); }
  RequestChannel open() { return open(options()); }

  Waitable<ServerReply> send(const RequestChannel& channel, const std::string& path, const OptParams& params = {}) {
    return sendTo(server, channel, path, params);
  }
  Waitable<ServerReply> sendTo(const FakeGameServer& to, const RequestChannel& channel, const std::string& path,
                               const OptParams& params = {}) {
    Uri uri = *Uri::parseAbsolute(to.baseUrl() + path.substr(1));
    auto [itemUri, request] = makeServerRequest("test-agent", std::nullopt, uri, params, true);
    auto slot = std::make_shared<OneShot<ServerReply>>();
    channel->push(RequestItem{itemUri, request, slot, ref.ref, {}});
    return slot->waitable();
  }

  // The body of the reply, or "failed: " and the printed failure.
  static std::string outcome(const Waitable<ServerReply>& reply) {
    if (reply.wait_for(kWait) != std::future_status::ready) return "no reply in time";
    try {
      return reply.get().replyBody;
    } catch (...) {
      return "failed: " + showException(std::current_exception());
    }
  }

  // "connection:path" of every request the server received, in order.
  // The server answers as usual but holds its reply to path until the gate
  // opens.
  std::shared_ptr<Gate> holdReplyTo(const std::string& path) {
    auto gate = std::make_shared<Gate>();
    server.setScript([gate, path](const FakeRequest& r) {
      auto reply = FakeReply::ok("ok " + r.pathAndQuery());
      if (r.pathAndQuery() == path) reply.holdUntil = gate;
      return reply;
    });
    return gate;
  }

  std::vector<std::string> seen() const { return seenBy(server); }
  static std::vector<std::string> seenBy(const FakeGameServer& by) {
    std::vector<std::string> out;
    for (const auto& r : by.requests()) out.push_back(std::to_string(r.connection) + ":" + r.pathAndQuery());
    return out;
  }

  FakeGameServer server;
  FakeClock clock;
  test_support::TestRef ref = test_support::makeTestRef();
};

TEST_F(ServerConnectionTest, PipelinesInOrderOnOneConnection) {
  auto gate = std::make_shared<Gate>();
  server.setScript([gate](const FakeRequest& r) {
    auto reply = FakeReply::ok("ok " + r.pathAndQuery());
    if (r.indexOnConnection == 0) reply.holdUntil = gate;
    return reply;
  });
  auto channel = open();  // queued before the first connection is open
  std::vector<Waitable<ServerReply>> replies;
  for (int i = 1; i <= 5; ++i) replies.push_back(send(channel, "/p" + std::to_string(i)));
  // All five are written while the first reply is still held.
  ASSERT_TRUE(server.waitForRequests(5));
  gate->open();
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(outcome(replies[i - 1]), "ok /p" + std::to_string(i));
  EXPECT_EQ(seen(), (std::vector<std::string>{"0:/p1", "0:/p2", "0:/p3", "0:/p4", "0:/p5"}));

  const FakeRequest first = server.requests()[0];
  EXPECT_EQ(first.target, server.baseUrl() + "p1");  // absolute form
  EXPECT_EQ(first.header("Host"), server.hostPort());
  EXPECT_EQ(first.header("Connection"), std::nullopt);

  ServerReply reply = replies[0].get();
  EXPECT_EQ(reply.replyUri.toString(), server.baseUrl() + "p1");
  EXPECT_EQ(reply.replyCode, (std::array<int, 3>{2, 0, 0}));
  EXPECT_EQ(reply.replyHeaders, (HeaderPairs{{"Content-Length", "6"}}));
}

// A body far bigger than the socket takes at once, between small requests
// written together with it: every byte arrives, in order.
TEST_F(ServerConnectionTest, BigBodyGoesOutWholeBetweenSmallRequests) {
  TestConnector connector;
  auto connecting = std::make_shared<Gate>();
  connector.hold(connecting);
  ConnectionOptions o = options();
  o.connector = connector.fn(o.timeouts);
  auto channel = open(o);
  const Params big{{"field", std::string(16 << 20, 'x') + "end"}};
  const Params small{{"a", "1"}, {"b", "2"}};
  const std::vector<std::pair<std::string, OptParams>> requests{
      {"/get1", std::nullopt}, {"/big", big}, {"/small", small}, {"/get2", std::nullopt}};
  std::vector<Waitable<ServerReply>> replies;
  for (const auto& [path, params] : requests) replies.push_back(send(channel, path, params));
  ASSERT_TRUE(connector.waitForAttempts(1));
  connecting->open();
  for (size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(outcome(replies[i]), "ok " + requests[i].first);
  EXPECT_EQ(seen(), (std::vector<std::string>{"0:/get1", "0:/big", "0:/small", "0:/get2"}));
  auto bodyOf = [&](const std::string& path, const OptParams& params) {
    Uri uri = *Uri::parseAbsolute(server.baseUrl() + path.substr(1));
    return makeServerRequest("test-agent", std::nullopt, uri, params, true).second.body;
  };
  const auto received = server.requests();
  ASSERT_EQ(received.size(), 4u);
  EXPECT_TRUE(received[1].body == bodyOf("/big", big)) << received[1].body.size() << " bytes";
  EXPECT_EQ(received[2].body, bodyOf("/small", small));
  EXPECT_EQ(received[3].body, "");
}

TEST_F(ServerConnectionTest, EightiethReplyReplacesTheConnection) {
  auto gate = std::make_shared<Gate>();
  server.setScript([gate](const FakeRequest& r) {
    auto reply = FakeReply::ok("ok " + r.pathAndQuery());
    if (r.connection == 0 && r.indexOnConnection == 0) reply.holdUntil = gate;
    return reply;
  });
  auto channel = open();
  std::vector<Waitable<ServerReply>> replies;
  for (int i = 1; i <= 100; ++i) replies.push_back(send(channel, "/p" + std::to_string(i)));
  ASSERT_TRUE(server.waitForRequests(80));
  // Requests 81 to 100 are held back while the 80th reply is outstanding.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.requestCount(), 80u);
  gate->open();
  for (int i = 1; i <= 100; ++i) ASSERT_EQ(outcome(replies[i - 1]), "ok /p" + std::to_string(i));
  std::vector<std::string> expected;
  for (int i = 1; i <= 100; ++i) expected.push_back((i <= 80 ? "0:/p" : "1:/p") + std::to_string(i));
  EXPECT_EQ(seen(), expected);
  EXPECT_TRUE(server.waitForClosedConnections(1));  // the old connection is closed
}

TEST_F(ServerConnectionTest, ConnectionHeaderCases) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool replaced;
  } cases[] = {
      {"close", {{"Connection", "close"}}, true},
      {"lower-case name", {{"connection", "close"}}, true},
      {"Close", {{"Connection", "Close"}}, false},
      {"only the first counts", {{"Connection", "keep-alive"}, {"Connection", "close"}}, false},
      {"first is close", {{"Connection", "close"}, {"Connection", "keep-alive"}}, true},
  };
  for (const auto& c : cases) {
    FakeGameServer local([&c](const FakeRequest& r) {
      auto reply = FakeReply::ok("ok " + r.pathAndQuery());
      if (r.pathAndQuery() == "/first") reply.headers = c.headers;
      return reply;
    });
    ConnectionOptions o = options();
    auto channel = openServerConnection(local.baseUrl(), o);
    auto sendTo = [&](const std::string& path) {
      Uri uri = *Uri::parseAbsolute(local.baseUrl() + path.substr(1));
      auto [itemUri, request] = makeServerRequest("ua", std::nullopt, uri, std::nullopt, true);
      auto slot = std::make_shared<OneShot<ServerReply>>();
      channel->push(RequestItem{itemUri, request, slot, ref.ref, {}});
      return slot->waitable();
    };
    // Two requests written together: after a closing reply the second is
    // sent again on the new connection.
    auto first = sendTo("/first");
    auto second = sendTo("/second");
    EXPECT_EQ(outcome(first), "ok /first") << c.name;
    EXPECT_EQ(outcome(second), "ok /second") << c.name;
    size_t onNewConnection = 0;
    for (const auto& r : local.requests()) onNewConnection += r.connection == 1 && r.pathAndQuery() == "/second";
    EXPECT_EQ(onNewConnection, c.replaced ? 1u : 0u) << c.name;
    EXPECT_EQ(local.connectionCount(), c.replaced ? 2u : 1u) << c.name;
  }
}

TEST_F(ServerConnectionTest, CloseInTheMiddleOfThePipeline) {
  auto gate = std::make_shared<Gate>();
  server.setScript([gate](const FakeRequest& r) {
    auto reply = FakeReply::ok("ok " + r.pathAndQuery());
    if (r.connection == 0 && r.indexOnConnection == 0) reply.holdUntil = gate;
    if (r.connection == 0 && r.indexOnConnection == 1) reply.closeAfter = true;  // no header: just gone
    return reply;
  });
  auto channel = open();
  std::vector<Waitable<ServerReply>> replies;
  for (int i = 1; i <= 5; ++i) replies.push_back(send(channel, "/p" + std::to_string(i)));
  ASSERT_TRUE(server.waitForRequests(5));
  test_support::CapturedStdout capture;
  gate->open();
  EXPECT_EQ(outcome(replies[0]), "ok /p1");
  EXPECT_EQ(outcome(replies[1]), "ok /p2");
  // The third was written but its reply never came: it fails, and the ones
  // behind it go out again on a new connection.
  EXPECT_EQ(outcome(replies[2]).rfind("failed: ", 0), 0u);
  EXPECT_EQ(outcome(replies[3]), "ok /p4");
  EXPECT_EQ(outcome(replies[4]), "ok /p5");
  std::string printed = capture.take();
  EXPECT_NE(printed.find("log_http:HTTP head exception: "), std::string::npos) << printed;
  auto all = seen();
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()), (std::vector<std::string>{"1:/p4", "1:/p5"}));
}

TEST_F(ServerConnectionTest, RequestsBehindAClosingReplyGoOutBeforeLaterOnes) {
  // "/a" and "/b" are pipelined; "/c" is taken just as the server answers
  // "/a" and ends the connection: its routing holds the session at its
  // clock reading until that reply is delivered and the end has arrived.
  // "/c" is pushed from a thread of its own: whichever thread routes it
  // waits at that reading.
  struct Case {
    const char* name;
    FakeGameServer::Script script;
    std::vector<std::string> seen;
  } cases[] = {
      {"a closing reply with a request behind it",
       [](const FakeRequest& r) {
         auto reply = FakeReply::ok("ok " + r.pathAndQuery());
         if (r.connection == 0 && r.pathAndQuery() == "/a") reply.with("Connection", "close").closeAfter = true;
         return reply;
       },
       // "/b" was sent before "/c" was taken: it goes out first again.
       {"0:/a", "0:/b", "1:/b", "1:/c"}},
      {"both answered, then the server ends the connection",
       [](const FakeRequest& r) {
         auto reply = FakeReply::ok("ok " + r.pathAndQuery());
         reply.closeAfter = r.connection == 0 && r.pathAndQuery() == "/b";
         return reply;
       },
       {"0:/a", "0:/b", "1:/c"}},
  };
  for (const auto& c : cases) {
    auto gate = std::make_shared<Gate>();
    FakeGameServer local([&c, gate](const FakeRequest& r) {
      FakeReply reply = c.script(r);
      if (r.connection == 0 && r.pathAndQuery() == "/a") reply.holdUntil = gate;
      return reply;
    });
    FakeClock localClock;
    TestConnector connector;
    ConnectionOptions o = options();
    o.clock = localClock.fn();
    o.connector = connector.fn(o.timeouts);
    auto channel = openServerConnection(local.baseUrl(), o);
    auto a = sendTo(local, channel, "/a");
    auto b = sendTo(local, channel, "/b");
    ASSERT_TRUE(local.waitForRequests(2)) << c.name;
    auto dispatching = std::make_shared<Gate>();
    localClock.holdNextReading(dispatching);
    Waitable<ServerReply> later;
    std::jthread pusher([&] { later = sendTo(local, channel, "/c"); });
    ASSERT_TRUE(localClock.waitUntilHeld()) << c.name;
    gate->open();
    EXPECT_EQ(outcome(a), "ok /a") << c.name;
    ASSERT_TRUE(connector.waitForServerEnd(0)) << c.name;
    dispatching->open();
    pusher.join();
    EXPECT_EQ(outcome(b), "ok /b") << c.name;
    EXPECT_EQ(outcome(later), "ok /c") << c.name;
    EXPECT_EQ(seenBy(local), c.seen) << c.name;
  }
}

TEST_F(ServerConnectionTest, BrokenRepliesFailOnlyTheirRequest) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string expected;  // outcome of the broken request; "" for "failed: ..."
    bool replaced;
  };
  FakeReply noLength = FakeReply::ok("to the end");
  noLength.framing = FakeReply::Framing::ToClose;
  FakeReply chunked = FakeReply::ok("in small pieces");
  chunked.framing = FakeReply::Framing::Chunked;
  chunked.trailer = "X-Trailer: 1\r\n";
  FakeReply pieces = FakeReply::ok("written in pieces");
  pieces.pieces = 7;
  Case cases[] = {
      {"no length: read to the end", noLength, "to the end", true},
      {"short body", FakeReply::rawBytes("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), "", true},
      {"garbage status line", FakeReply::rawBytes("nonsense\r\n\r\n"), "", true},
      {"417 on the pipeline", FakeReply::rawBytes("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n"), "",
       true},
      {"100 then the reply", FakeReply::rawBytes("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"),
       "hi", false},
      {"chunked", chunked, "in small pieces", false},
      {"partial writes", pieces, "written in pieces", false},
  };
  for (auto& c : cases) {
    FakeGameServer local([&c](const FakeRequest& r) {
      if (r.pathAndQuery() == "/broken") {
        FakeReply reply = c.reply;
        if (!reply.raw.empty()) reply.closeAfter = true;  // a broken stream is not read further
        if (reply.raw.find(" 100 ") != std::string::npos) reply.closeAfter = false;
        return reply;
      }
      return FakeReply::ok("ok " + r.pathAndQuery());
    });
    auto channel = openServerConnection(local.baseUrl(), options());
    auto sendTo = [&](const std::string& path, const OptParams& params) {
      Uri uri = *Uri::parseAbsolute(local.baseUrl() + path.substr(1));
      auto [itemUri, request] = makeServerRequest("ua", std::nullopt, uri, params, true);
      auto slot = std::make_shared<OneShot<ServerReply>>();
      channel->push(RequestItem{itemUri, request, slot, ref.ref, {}});
      return slot->waitable();
    };
    test_support::CapturedStdout capture;
    auto broken = sendTo("/broken", Params{{"a", "1"}});
    auto after = sendTo("/after", std::nullopt);
    std::string brokenOutcome = outcome(broken);
    std::string afterOutcome = outcome(after);
    capture.take();
    if (c.expected.empty()) {
      EXPECT_EQ(brokenOutcome.rfind("failed: ", 0), 0u) << c.name << ": " << brokenOutcome;
    } else {
      EXPECT_EQ(brokenOutcome, c.expected) << c.name;
    }
    EXPECT_EQ(afterOutcome, "ok /after") << c.name;
    auto requests = local.requests();
    size_t afterOnNew = 0;
    for (const auto& r : requests) afterOnNew += r.connection == 1 && r.pathAndQuery() == "/after";
    EXPECT_EQ(afterOnNew, c.replaced ? 1u : 0u) << c.name;
    EXPECT_EQ(local.connectionCount(), c.replaced ? 2u : 1u) << c.name;
    // The body went out once, with the head.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().body, "a=1") << c.name;
    EXPECT_EQ(requests.front().raw.find("a=1"), requests.front().raw.size() - 3) << c.name;
  }
}

TEST_F(ServerConnectionTest, ServerEndingConnectionsBetweenRequestsCostsNoRequest) {
  // At its keep-alive limit the server says "Connection: close".
  server.closeAfterReplies(3);
  auto channel = open();
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(outcome(send(channel, "/k" + std::to_string(i))), "ok /k" + std::to_string(i));
  EXPECT_EQ(server.connectionCount(), 4u);

  // A server that drops an idle connection without a word: the next request
  // is not written on the dead connection.
  server.closeAfterReplies(0);
  server.setScript([](const FakeRequest& r) {
    auto reply = FakeReply::ok("ok " + r.pathAndQuery());
    reply.closeAfter = r.pathAndQuery() == "/dropped-after";
    return reply;
  });
  EXPECT_EQ(outcome(send(channel, "/dropped-after")), "ok /dropped-after");
  ASSERT_TRUE(server.waitForClosedConnections(4));
  EXPECT_EQ(outcome(send(channel, "/next")), "ok /next");
  EXPECT_EQ(server.requests().back().connection, 4u);
}

TEST_F(ServerConnectionTest, IdleRuleWithInjectedClock) {
  // Clock readings: the opening, each dispatch, and each reply's stamp.
  auto channel = open();
  EXPECT_EQ(outcome(send(channel, "/a")), "ok /a");
  ASSERT_TRUE(clock.waitForReads(3));
  clock.advance(kIdleLimit);  // exactly 60 s after the last reply: same connection
  EXPECT_EQ(outcome(send(channel, "/b")), "ok /b");
  ASSERT_TRUE(clock.waitForReads(5));
  clock.advance(kIdleLimit + 1ms);  // later: a new connection first
  EXPECT_EQ(outcome(send(channel, "/c")), "ok /c");
  EXPECT_EQ(seen(), (std::vector<std::string>{"0:/a", "0:/b", "1:/c"}));
  // The replaced connection had nothing outstanding: it is closed at once.
  EXPECT_TRUE(server.waitForClosedConnections(1));
}

TEST_F(ServerConnectionTest, IdleReplacementKeepsOutstandingReplies) {
  auto gate = holdReplyTo("/slow");
  auto channel = open();
  auto slow = send(channel, "/slow");
  ASSERT_TRUE(server.waitForRequests(1));
  // Sending refreshes nothing: 61 s without a reply makes the connection idle.
  clock.advance(61s);
  auto next = send(channel, "/next");
  EXPECT_EQ(outcome(next), "ok /next");
  EXPECT_EQ(server.closedConnectionCount(), 0u);
  gate->open();
  EXPECT_EQ(outcome(slow), "ok /slow");  // still delivered by the old reader
  EXPECT_TRUE(server.waitForClosedConnections(1));  // and then the old connection closes
  // The new connection's state was not disturbed by the old reader.
  EXPECT_EQ(outcome(send(channel, "/third")), "ok /third");
  EXPECT_EQ(seen(), (std::vector<std::string>{"0:/slow", "1:/next", "1:/third"}));
}

TEST_F(ServerConnectionTest, RepliesKeepComingWhileAConnectionIsOpened) {
  auto gate = holdReplyTo("/slow1");
  TestConnector connector;
  ConnectionOptions o = options();
  o.connector = connector.fn(o.timeouts);
  auto channel = open(o);
  auto slow1 = send(channel, "/slow1");
  auto slow2 = send(channel, "/slow2");
  ASSERT_TRUE(server.waitForRequests(2));
  // An idle replacement whose connect the test holds.
  clock.advance(kIdleLimit + 1s);
  auto connecting = std::make_shared<Gate>();
  connector.hold(connecting);
  auto next = send(channel, "/next");
  ASSERT_TRUE(connector.waitForAttempts(2));
  // Meanwhile the old connection's reader delivers its replies one after
  // another: the connect holds no lock that the reader needs.
  gate->open();
  EXPECT_EQ(outcome(slow1), "ok /slow1");
  EXPECT_EQ(outcome(slow2), "ok /slow2");
  connecting->open();
  EXPECT_EQ(outcome(next), "ok /next");
  EXPECT_EQ(seen(), (std::vector<std::string>{"0:/slow1", "0:/slow2", "1:/next"}));
}

TEST_F(ServerConnectionTest, LateReplyOfAnIdleReplacedConnectionDoesNotRefreshTheNewOne) {
  auto gate = holdReplyTo("/slow");
  auto channel = open();
  auto slow = send(channel, "/slow");
  ASSERT_TRUE(server.waitForRequests(1));
  clock.advance(61s);
  EXPECT_EQ(outcome(send(channel, "/next")), "ok /next");  // opens connection 1 at 61 s
  // Readings: opening, two dispatches, the new opening, the reply of /next.
  ASSERT_TRUE(clock.waitForReads(5));
  clock.advance(59s);
  gate->open();
  EXPECT_EQ(outcome(slow), "ok /slow");
  ASSERT_TRUE(server.waitForClosedConnections(1));  // the old reader is done
  // Connection 1 last heard from its server at 61 s; the old connection's
  // reply at 120 s is not its own, so at 122 s it is idle.
  clock.advance(2s);
  EXPECT_EQ(outcome(send(channel, "/third")), "ok /third");
  EXPECT_EQ(seen(), (std::vector<std::string>{"0:/slow", "1:/next", "2:/third"}));
}

TEST_F(ServerConnectionTest, RetiredConnectionFailingHandsItsRequestsOn) {
  auto gate = std::make_shared<Gate>();
  server.setScript([gate](const FakeRequest& r) {
    auto reply = FakeReply::ok("ok " + r.pathAndQuery());
    if (r.connection == 0 && r.pathAndQuery() == "/o1") {
      reply.holdUntil = gate;
      reply.closeAfter = true;
    }
    return reply;
  });
  auto channel = open();
  auto o1 = send(channel, "/o1");
  auto o2 = send(channel, "/o2");
  auto o3 = send(channel, "/o3");
  ASSERT_TRUE(server.waitForRequests(3));
  clock.advance(61s);
  EXPECT_EQ(outcome(send(channel, "/n")), "ok /n");  // on a new connection; the old one is retired
  test_support::CapturedStdout capture;
  gate->open();
  EXPECT_EQ(outcome(o1), "ok /o1");
  EXPECT_EQ(outcome(o2).rfind("failed: ", 0), 0u);  // written, never answered
  EXPECT_EQ(outcome(o3), "ok /o3");                 // behind it: sent again on the current connection
  capture.take();
  EXPECT_EQ(outcome(send(channel, "/m")), "ok /m");
  auto all = seen();
  EXPECT_EQ(std::vector<std::string>(all.begin() + 3, all.end()),
            (std::vector<std::string>{"1:/n", "1:/o3", "1:/m"}));
}

TEST_F(ServerConnectionTest, OpenFailuresReachTheWaitingRequestsAndAreRetried) {
  auto refuse = std::make_shared<std::atomic<bool>>(true);
  auto opens = std::make_shared<std::atomic<int>>(0);
  ConnectionOptions o = options();
  NetTimeouts timeouts = o.timeouts;
  o.connector = [refuse, opens, timeouts](const std::string& key) {
    ++*opens;
    if (*refuse) throw NetworkError("refused by the test");
    return openTCPConnection(key, timeouts);
  };
  auto channel = open(o);
  auto a = send(channel, "/a");
  auto b = send(channel, "/b");
  EXPECT_EQ(outcome(a), "failed: refused by the test");
  EXPECT_EQ(outcome(b), "failed: refused by the test");
  *refuse = false;
  EXPECT_EQ(outcome(send(channel, "/c")), "ok /c");

  // A failed replacement: the requests waiting on the replaced connection
  // get its failure; the next request connects again.
  auto gate = std::make_shared<Gate>();
  server.setScript([gate](const FakeRequest& r) {
    auto reply = FakeReply::ok("ok " + r.pathAndQuery());
    if (r.pathAndQuery() == "/d") {
      reply.holdUntil = gate;
      reply.with("Connection", "close");
    }
    return reply;
  });
  auto d = send(channel, "/d");
  auto e = send(channel, "/e");
  ASSERT_TRUE(server.waitForRequests(3));
  *refuse = true;
  gate->open();
  EXPECT_EQ(outcome(d), "ok /d");
  EXPECT_EQ(outcome(e), "failed: refused by the test");
  *refuse = false;
  EXPECT_EQ(outcome(send(channel, "/f")), "ok /f");
}

TEST_F(ServerConnectionTest, FailedOpenFailsWhatWasQueuedForItWithOneAttempt) {
  // A session whose connects are refused, once `refusal` opens, from the
  // point where its next connection must be opened.
  struct Session {
    FakeGameServer server;
    FakeClock clock;
    TestConnector connector;
    std::shared_ptr<Gate> refusal = std::make_shared<Gate>();
    ConnectionOptions options;
    RequestChannel channel;
    std::vector<Waitable<ServerReply>> waiting;  // already waiting for that connection
    void open() { channel = openServerConnection(server.baseUrl(), options); }
  };
  struct Case {
    const char* name;
    std::function<void(Session&)> prepare;
    int attempts;  // connects made up to and with the refused one
  } cases[] = {
      {"the first connection",
       [](Session& s) {
         s.connector.refuse(s.refusal);
         s.open();
       },
       1},
      {"an idle replacement",
       [this](Session& s) {
         s.open();
         EXPECT_EQ(outcome(sendTo(s.server, s.channel, "/warm")), "ok /warm");
         EXPECT_TRUE(s.clock.waitForReads(3));  // opening, dispatch, and the reply's stamp
         s.clock.advance(kIdleLimit + 1s);
         s.connector.refuse(s.refusal);
       },
       2},
      {"a connection the server ended",
       [this](Session& s) {
         s.server.setScript([](const FakeRequest& r) {
           auto reply = FakeReply::ok("ok " + r.pathAndQuery());
           reply.closeAfter = true;
           return reply;
         });
         s.open();
         EXPECT_EQ(outcome(sendTo(s.server, s.channel, "/warm")), "ok /warm");
         EXPECT_TRUE(s.connector.waitForServerEnd(0));
         s.connector.refuse(s.refusal);
       },
       2},
      {"the replacement after a closing reply",
       [this](Session& s) {
         auto gate = std::make_shared<Gate>();
         s.server.setScript([gate](const FakeRequest& r) {
           auto reply = FakeReply::ok("ok " + r.pathAndQuery());
           if (r.pathAndQuery() == "/warm") reply.with("Connection", "close").holdUntil = gate;
           return reply;
         });
         s.open();
         auto warm = sendTo(s.server, s.channel, "/warm");
         s.waiting.push_back(sendTo(s.server, s.channel, "/behind"));
         EXPECT_TRUE(s.server.waitForRequests(2));
         s.connector.refuse(s.refusal);
         gate->open();
         EXPECT_EQ(outcome(warm), "ok /warm");
         EXPECT_TRUE(s.connector.waitForAttempts(2));  // the reader is connecting
       },
       2},
  };
  for (const auto& c : cases) {
    Session s;
    s.options = options();
    s.options.clock = s.clock.fn();
    s.options.connector = s.connector.fn(s.options.timeouts);
    c.prepare(s);
    test_support::CapturedStdout capture;
    for (int i = 1; i <= 5; ++i) s.waiting.push_back(sendTo(s.server, s.channel, "/q" + std::to_string(i)));
    s.refusal->open();
    for (const auto& reply : s.waiting) EXPECT_EQ(outcome(reply), "failed: refused by the test") << c.name;
    capture.take();
    EXPECT_EQ(s.connector.attempts(), c.attempts) << c.name;
    // The failure was for what was queued then: a later request connects again.
    s.connector.accept();
    EXPECT_EQ(outcome(sendTo(s.server, s.channel, "/later")), "ok /later") << c.name;
    EXPECT_EQ(s.connector.attempts(), c.attempts + 1) << c.name;
  }
}

TEST_F(ServerConnectionTest, WriteFailureFailsThatRequestAndResendsTheRest) {
  // The first connection's far end is played by the test, so its sending
  // side can be shut without the far end noticing; later connections go to
  // the fake server.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  FileDescriptor far(pair[1]);
  auto nearFd = std::make_shared<std::atomic<int>>(pair[0]);
  ConnectionOptions o = options();
  NetTimeouts timeouts = o.timeouts;
  o.connector = [nearFd, timeouts](const std::string& key) {
    int fd = nearFd->exchange(-1);
    if (fd >= 0) return std::make_unique<BufferedStream>(FileDescriptor(fd));
    return openTCPConnection(key, timeouts);
  };
  auto channel = open(o);
  auto first = send(channel, "/1");
  auto second = send(channel, "/2");
  std::string received;
  char buf[4096];
  while (received.find("/2 HTTP/1.1") == std::string::npos || received.rfind("\r\n\r\n") < received.find("/2 HTTP")) {
    ssize_t n = ::read(far.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    received.append(buf, static_cast<size_t>(n));
  }
  const std::string replies = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n2";
  ASSERT_EQ(::write(far.get(), replies.data(), replies.size()), static_cast<ssize_t>(replies.size()));
  EXPECT_EQ(outcome(first), "1");
  EXPECT_EQ(outcome(second), "2");

  ::shutdown(pair[0], SHUT_WR);  // from here on, every write on it fails
  auto third = send(channel, "/3");
  auto fourth = send(channel, "/4");
  auto fifth = send(channel, "/5");
  EXPECT_EQ(outcome(third).rfind("failed: writing a request", 0), 0u) << outcome(third);
  EXPECT_EQ(outcome(fourth), "ok /4");
  EXPECT_EQ(outcome(fifth), "ok /5");
  EXPECT_EQ(seen(), (std::vector<std::string>{"0:/4", "0:/5"}));
}

// A push that finds the connection idle past the limit needs a new one: it
// leaves the connect to the session's threads and returns at once. While
// that connect is under way the dispatcher has a big form waiting on the
// request channel; the small requests pushed after it must not pass it.
TEST_F(ServerConnectionTest, InlinePushNeedingAConnectionWaitsForNoConnectAndPassesNothing) {
  TestConnector connector;
  ConnectionOptions o = options();
  o.connector = connector.fn(o.timeouts);
  auto channel = open(o);
  EXPECT_EQ(outcome(send(channel, "/warm")), "ok /warm");
  ASSERT_TRUE(clock.waitForReads(3));  // opening, routing, and the reply's stamp
  clock.advance(kIdleLimit + 1s);
  auto connecting = std::make_shared<Gate>();
  connector.hold(connecting);
  const Params big{{"form", std::string(256 * 1024, 'x')}};
  const std::vector<std::pair<std::string, OptParams>> requests{
      {"/a", std::nullopt}, {"/big", big}, {"/c", std::nullopt}, {"/d", std::nullopt}};
  std::vector<Waitable<ServerReply>> replies;
  replies.push_back(send(channel, "/a"));  // finds the idle connection
  ASSERT_TRUE(connector.waitForAttempts(2));
  for (size_t i = 1; i < requests.size(); ++i) replies.push_back(send(channel, requests[i].first, requests[i].second));
  EXPECT_FALSE(connector.attemptedOn(std::this_thread::get_id()));
  connecting->open();
  for (size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(outcome(replies[i]), "ok " + requests[i].first);
  EXPECT_EQ(seen(), (std::vector<std::string>{"0:/warm", "1:/a", "1:/big", "1:/c", "1:/d"}));
}

// Threads pushing at once, small requests (written by their pushers) mixed
// with big forms (written by the dispatcher): each thread's requests go out
// in its own order, each reply reaches its own request, and the replies come
// back in the one order in which the server received the requests.
TEST_F(ServerConnectionTest, ThreadsPushingAtOnceKeepOneOrder) {
  constexpr int kThreads = 6;
  constexpr int kEach = 60;
  const Params big{{"form", std::string(40 * 1024, 'x')}};
  auto channel = open();
  ASSERT_EQ(outcome(send(channel, "/warm")), "ok /warm");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> delivered;  // guarded by mu: paths in the order their replies came
  std::vector<std::vector<std::pair<std::string, Waitable<ServerReply>>>> replies(kThreads);
  {
    std::latch start(kThreads);
    std::vector<std::jthread> pushers;
    for (int t = 0; t < kThreads; ++t) {
      pushers.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kEach; ++i) {
          const std::string path = "/t" + std::to_string(t) + "-" + std::to_string(i);
          const OptParams params = i % 7 == 3 ? OptParams(big) : std::nullopt;
          auto [itemUri, request] =
              makeServerRequest("test-agent", std::nullopt, *Uri::parseAbsolute(server.baseUrl() + path.substr(1)),
                                params, true);
          auto slot = std::make_shared<OneShot<ServerReply>>();
          auto onReply = [&mu, &cv, &delivered, path] {
            {
              std::lock_guard<std::mutex> lock(mu);
              delivered.push_back(path);
            }
            cv.notify_all();
          };
          channel->push(RequestItem{itemUri, request, slot, ref.ref, onReply});
          replies[t].emplace_back(path, slot->waitable());
        }
      });
    }
  }
  for (const auto& ofThread : replies) {
    for (const auto& [path, reply] : ofThread) ASSERT_EQ(outcome(reply), "ok " + path);
  }
  std::vector<std::string> wire;
  for (const auto& r : server.requests()) wire.push_back(r.pathAndQuery());
  ASSERT_EQ(wire.size(), 1u + kThreads * kEach);
  wire.erase(wire.begin());  // "/warm"
  for (int t = 0; t < kThreads; ++t) {
    const std::string prefix = "/t" + std::to_string(t) + "-";
    std::vector<std::string> ofThread;
    for (const auto& path : wire) {
      if (path.rfind(prefix, 0) == 0) ofThread.push_back(path);
    }
    std::vector<std::string> pushed;
    for (const auto& entry : replies[t]) pushed.push_back(entry.first);
    EXPECT_EQ(ofThread, pushed) << "thread " << t;
  }
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return delivered.size() == wire.size(); }));
  EXPECT_EQ(delivered, wire);
}

// A server that has stopped taking bytes: no push waits for the socket or
// for a write of another thread.
// - A big form is written by the dispatcher, which blocks in its write
//   under the session's lock; a request pushed meanwhile goes round it.
// - Small forms are written by their pusher until the bytes without a reply
//   reach the bound; the rest go to the dispatcher, which blocks in its write.
// The pushes run on a thread of their own, so a push caught in a write fails
// the test instead of hanging it: the far end is read once they have all
// returned or the wait has run out.
TEST_F(ServerConnectionTest, PushesNeverWaitForAServerThatStopsReading) {
  struct Push {
    std::string path;
    size_t formBytes;
    int readsBefore;  // pushed once the clock has been read this often (0: at once)
  };
  struct Case {
    const char* name;
    std::vector<Push> pushes;
  };
  std::vector<Push> smallForms;
  for (int i = 0; i < kMaxRequestsPerConnection - 1; ++i) smallForms.push_back({"/f" + std::to_string(i), 8 * 1024, 0});
  const Case cases[] = {
      // Readings: the opening, the routing and the reply of "/warm", then
      // the dispatcher routing "/big" under the session's lock.
      {"a big form in its write", {{"/big", 4 << 20, 0}, {"/after", 10, 4}}},
      {"small forms past the bound", smallForms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    FileDescriptor far(pair[1]);
    const timeval sendLimit{30, 0};  // longer than the wait below
    ASSERT_EQ(::setsockopt(pair[0], SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit), 0);
    const timeval readLimit{10, 0};  // bytes that never come end the reading of the far end
    ASSERT_EQ(::setsockopt(pair[1], SOL_SOCKET, SO_RCVTIMEO, &readLimit, sizeof readLimit), 0);
    auto nearFd = std::make_shared<std::atomic<int>>(pair[0]);
    FakeClock localClock;
    ConnectionOptions o = options();
    o.clock = localClock.fn();
    o.connector = [nearFd](const std::string&) {
      int fd = nearFd->exchange(-1);
      if (fd < 0) throw NetworkError("only one connection in this test");
      return std::make_unique<BufferedStream>(FileDescriptor(fd));
    };
    auto channel = open(o);
    auto readUntil = [&](std::string& into, size_t bytes) {
      std::vector<char> buf(1 << 16);
      while (into.size() < bytes) {
        ssize_t n = ::read(far.get(), buf.data(), buf.size());
        if (n <= 0) return;
        into.append(buf.data(), static_cast<size_t>(n));
      }
    };
    auto requestFor = [&](const std::string& path, const OptParams& params) {
      return makeServerRequest("test-agent", std::nullopt, *Uri::parseAbsolute(server.baseUrl() + path.substr(1)),
                               params, true);
    };
    const std::string okReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    {
      auto warm = send(channel, "/warm");
      std::string received;
      readUntil(received, renderRequest(requestFor("/warm", std::nullopt).second).size());
      ASSERT_EQ(::write(far.get(), okReply.data(), okReply.size()), static_cast<ssize_t>(okReply.size()));
      ASSERT_EQ(outcome(warm), "ok");
      ASSERT_TRUE(localClock.waitForReads(3));
    }

    std::vector<std::pair<std::pair<Uri, Request>, std::shared_ptr<OneShot<ServerReply>>>> items;
    std::vector<Waitable<ServerReply>> replies;
    std::vector<std::string> paths;
    size_t bytes = 0;
    for (const Push& push : c.pushes) {
      paths.push_back(push.path);
      items.emplace_back(requestFor(push.path, Params{{"form", std::string(push.formBytes, 'x')}}),
                         std::make_shared<OneShot<ServerReply>>());
      const Request& request = items.back().first.second;
      bytes += renderRequest(request).size() + request.body.size();
      replies.push_back(items.back().second->waitable());
    }
    auto pushed = std::make_shared<OneShot<void>>();
    std::jthread pusher([&] {
      for (size_t i = 0; i < items.size(); ++i) {
        if (c.pushes[i].readsBefore > 0) {
          EXPECT_TRUE(localClock.waitForReads(c.pushes[i].readsBefore));
        }
        auto& [request, slot] = items[i];
        channel->push(RequestItem{request.first, request.second, slot, ref.ref, {}});
      }
      pushed->set_value();
    });
    EXPECT_EQ(pushed->waitable().wait_for(kWait), std::future_status::ready) << "a push waited for the socket";
    // Now the server reads again, and answers once it has every request: a
    // reply before its request would be a reply nobody asked for.
    std::string received;
    readUntil(received, bytes);
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(::write(far.get(), okReply.data(), okReply.size()), static_cast<ssize_t>(okReply.size()));
    }
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(outcome(replies[i]), "ok") << paths[i];
    pusher.join();
    std::vector<std::string> wire;
    for (size_t at = received.find("POST "); at != std::string::npos; at = received.find("POST ", at + 1)) {
      const size_t end = received.find(" HTTP/1.1\r\n", at);
      ASSERT_NE(end, std::string::npos);
      const std::string target = received.substr(at + 5, end - at - 5);
      wire.push_back(target.substr(target.rfind('/')));
    }
    EXPECT_EQ(wire, paths);
  }
}

TEST_F(ServerConnectionTest, SilentServerTimesOut) {
  auto gate = holdReplyTo("/silent");
  ConnectionOptions o = options();
  o.timeouts.io = 200ms;
  auto channel = open(o);
  test_support::CapturedStdout capture;
  auto silent = send(channel, "/silent");
  auto behind = send(channel, "/behind");
  EXPECT_EQ(outcome(silent).rfind("failed: ", 0), 0u);
  EXPECT_EQ(outcome(behind), "ok /behind");
  capture.take();
  gate->open();
}

TEST_F(ServerConnectionTest, UpstreamProxyGetsAbsoluteTargets) {
  auto channel = openServerConnection(server.proxyKey(), options());
  Uri uri = *Uri::parseAbsolute("http://game.example/main.php?x=1");
  auto [itemUri, request] = makeServerRequest("ua", std::string("PHPSESSID=s"), uri, std::nullopt, true);
  auto slot = std::make_shared<OneShot<ServerReply>>();
  channel->push(RequestItem{itemUri, request, slot, ref.ref, {}});
  EXPECT_EQ(outcome(slot->waitable()), "ok /main.php?x=1");
  auto received = server.requests().at(0);
  EXPECT_EQ(received.target, "http://game.example/main.php?x=1");
  EXPECT_EQ(received.host(), "game.example");
  EXPECT_EQ(received.header("Cookie"), "PHPSESSID=s");
}

TEST_F(ServerConnectionTest, StoppingAnswersEveryRequestAndLeavesNothingOpen) {
  int before = openDescriptors();
  {
    auto channel = open();
    std::vector<Waitable<ServerReply>> replies;
    for (int i = 0; i < 200; ++i) replies.push_back(send(channel, "/p" + std::to_string(i)));
    for (auto& r : replies) ASSERT_EQ(outcome(r).rfind("ok /p", 0), 0u);
    auto gate = std::make_shared<Gate>();
    server.setScript([gate](const FakeRequest&) {
      auto reply = FakeReply::ok("late");
      reply.holdUntil = gate;
      return reply;
    });
    auto held = send(channel, "/held");
    ASSERT_TRUE(server.waitForRequests(201));
    channel.reset();  // the session goes away with a request outstanding
    EXPECT_EQ(outcome(held).rfind("failed: ", 0), 0u);
    gate->open();
  }
  EXPECT_TRUE(server.waitForClosedConnections(server.connectionCount()));
  EXPECT_TRUE(descriptorsBackTo(before));
}

// A server with Nagle's algorithm on that writes a reply's head and body
// apart holds the body until the head is acknowledged. If the kernel delays
// that acknowledgement (about 40 ms: it does on a connection that sends
// while replies arrive), nearly every exchange takes that much longer;
// without it an exchange on the loopback takes well under a millisecond.
// The allowance absorbs a rare scheduling pause on a busy machine.
TEST_F(ServerConnectionTest, NaglingServerCostsNoDelayedAcknowledgement) {
  constexpr int kExchanges = 40;
  constexpr auto kStall = 30ms;
  struct Case {
    const char* name;
    size_t pageBytes;
    size_t statusBytes;  // 0: the page alone
  };
  const Case cases[] = {
      {"a page alone", 20 * 1024, 0},
      {"a page with the status request right behind it", 20 * 1024, 15 * 1024},
      {"a small page with the status request right behind it", 2 * 1024, 1024},
  };
  server.setNagleMode(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string page(c.pageBytes, 'p');
    const std::string status(c.statusBytes, 's');
    server.setScript([&](const FakeRequest& r) { return FakeReply::ok(r.pathAndQuery() == "/api.php" ? status : page); });
    auto channel = open();
    int stalled = 0;
    for (int i = 0; i < kExchanges; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto pageReply = send(channel, "/page.php");
      std::optional<Waitable<ServerReply>> statusReply;
      if (c.statusBytes > 0) statusReply = send(channel, "/api.php");
      ASSERT_EQ(outcome(pageReply), page);
      if (statusReply) {
        ASSERT_EQ(outcome(*statusReply), status);
      }
      if (std::chrono::steady_clock::now() - start > kStall) ++stalled;
    }
    EXPECT_LE(stalled, kExchanges / 10) << stalled << " of " << kExchanges << " exchanges took over 30 ms";
  }
}

}  // namespace
}  // namespace trevalo
