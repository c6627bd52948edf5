/*
 * Drives a LocalServer over real loopback connections and checks the bytes a browser receives,
 * what the handlers were given, and what the server prints or logs. A fixture runs the accept loop
 * on a thread of its own, waits until the server is past its data update, and stops and joins
 * everything at tear-down. Handlers and the hooks in ServerOptions run on the server's threads, so
 * the tests share state with them through mutexes, atomics, promises and shared pointers. The
 * environment variables and the working directory, which receives the text logs, belong to the
 * whole process and are set once before the first test.
 */
#include "trevalo_server/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "qeth/http_message.h"
#include "qeth/network.h"
#include "logging.h"
#include "qeth/util.h"
#include "support/printed.h"
#include "testing/captured_stdout.h"
#include "testing/descriptors.h"
#include "testing/sockets.h"
#include "testing/temp_directory.h"
#include "trevalo_server/responses.h"

namespace trevalo {
namespace {

using namespace std::chrono_literals;

// The game server every session of these tests points at: a closed port,
// so a session's connection holds no descriptor. Set before any thread runs:
// the environment is read by every request.
class ServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The text logs go to the working directory.
    previous_ = std::filesystem::current_path();
    // The old directory has been saved by now, so that TearDown can leave the temporary one again.
    // Relative log file names resolve here from now on, for the server and for the tests that read
    // the logs back.
    std::filesystem::current_path(directory_.path());
    std::string closed = "http://127.0.0.1:" + std::to_string(test_support::freeLocalPort()) + "/";
    ::setenv("TREVALO_SERVER", closed.c_str(), 1);
    ::unsetenv("TREVALO_USE_PROXY_SERVER");
    ::setenv("TREVALO_DIRECTORY", directory_.path().c_str(), 1);
  }
  void TearDown() override { std::filesystem::current_path(previous_); }

 private:
  test_support::TempDirectory directory_{"trevalo-server-test"};
  std::filesystem::path previous_;
};
// GoogleTest takes ownership of the environment, so nothing here deletes it. The constant exists
// to make the registration run during static initialisation, before any test starts.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

// Each entry in headers must bring its own line end, because the blank line that closes the head
// follows directly: "Cookie: a=b\r\n" gives a head ending in "Cookie: a=b\r\n\r\n".
std::string get(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n";
}

// The complete bytes expected on the connection. The body is added here to the rendered head, so
// the result can be compared with everything ask() returns.
std::string wire(const Response& response) { return renderResponse(response) + response.body; }

// What a handler saw of one request.
struct Seen {
  std::string handler;
  Uri uri;
  OptParams params;
  RefType ref;
  // The interval depth copied during the call. ref leads to a live counter that moves on when
  // intervals open and close, so reading it later would not show what the handler saw. The tests
  // expect 0 or 1, so -1 stands out as not recorded.
  int depth = -1;
};

// Records every call; answers with a bare response naming the handler.
class Recorder {
 public:
  // The handler keeps a plain pointer to this Recorder, which must therefore outlive the server.
  // The fixture sees to that: TearDown destroys the server while recorder_ is still a live member.
  RequestHandler handler(std::string name) {
    return [this, name](const Uri& uri, const OptParams& params, const RefType& ref) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(Seen{name, uri, params, ref, ref.intervalDepth().load()});
      }
      // The body names the handler and the URI it was given, so a test can check the routing from
      // the answer alone, for example "chat /favicon.ico".
      return make_bare_response(name + " " + uri.toString(), uri, {});
    };
  }
  // Returns a copy made under the lock, so a test can walk it while server threads still add to
  // the original. A call is recorded before its answer is returned, so a request whose answer has
  // been read is already in the list.
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// Holds one server and the thread that runs its accept loop. start() must come before ask(), and
// TearDown also cleans up after a test that left early through a failed ASSERT.
class ServerTest : public ::testing::Test {
 protected:
  // Starts the server on a free port; unless the data load is held by the
  // test's loadData, waits until it serves.
  void start(RequestHandler page, RequestHandler chat, ServerOptions options = {}) {
    // Any loadData counts as holding the load, even one that fails at once. start() then returns
    // without waiting, and the test must find its own signal that the server serves.
    bool holdsLoad = static_cast<bool>(options.loadData);
    // The promise is shared because a std::function must be copyable and a promise is not. The
    // options are also copied once for each attempt below.
    auto serving = std::make_shared<std::promise<void>>();
    Waitable<void> served = serving->get_future().share();
    auto userSetting = options.launchSetting;
    // The server asks for the launch setting once the data update has ended, so the call doubles
    // as the signal that requests are served. The promise can be set only once, so this relies on
    // one such call for each start(). Without a setting from the test the answer is "0", which
    // keeps a real browser from opening.
    options.launchSetting = [serving, userSetting]() -> std::optional<std::string> {
      serving->set_value();
      return userSetting ? userSetting() : std::optional<std::string>("0");
    };
    served_ = served;
    // Another process may take the free port before the server binds it:
    // then another one.
    for (int attempt = 0; !server_; ++attempt) {
      port_ = test_support::freeLocalPort();
      try {
        // The handlers and options are passed as copies, since a failed attempt needs them again.
        // server_ stays null when the constructor throws, and that keeps the loop going.
        server_ = std::make_unique<LocalServer>(page, chat, port_, options);
      } catch (const NetworkError& failure) {
        // Only a port that was taken in the meantime is worth another try. Attempts run from 0 to
        // 4, so the fifth such failure is passed on, and any other network failure is passed on at
        // once.
        if (attempt == 4 || failure.printed().find("Address already in use") == std::string::npos) throw;
      }
    }
    // An exception that left the thread's function would end the whole process, so it is kept in
    // loopFailure_. That member may be read only after loop_ has been joined, because nothing else
    // orders the two threads.
    loop_ = std::thread([this] {
      try {
        server_->acceptLoop();
      } catch (...) {
        loopFailure_ = std::current_exception();
      }
    });
    if (!holdsLoad) waitUntilServing();
  }
  // A failed ASSERT in a helper leaves just the helper: the test is marked as failed but its body
  // goes on.
  void waitUntilServing() { ASSERT_EQ(served_.wait_for(20s), std::future_status::ready); }
  // The order matters: stop() makes acceptLoop return, without which join() would wait for ever,
  // and the server may be destroyed only when the loop no longer uses it. With no server left this
  // does nothing, so a test may call it early and TearDown may call it again.
  void stopServer() {
    if (!server_) return;
    server_->stop();
    loop_.join();
    server_.reset();
  }
  void TearDown() override { stopServer(); }

  // Makes a new connection for each request. An empty result means that the connection ended
  // without an answer.
  std::string ask(const std::string& request) { return test_support::exchange(port_, request); }

  Recorder recorder_;
  uint16_t port_ = 0;
  std::unique_ptr<LocalServer> server_;
  std::thread loop_;
  std::exception_ptr loopFailure_;
  Waitable<void> served_;
};

TEST_F(ServerTest, LivenessPathIsAnsweredOnTheSpot) {
  start(recorder_.handler("page"), recorder_.handler("chat"));
  // The path alone decides: neither a query nor the scheme and host of an absolute target keeps
  // the server from giving its liveness answer.
  for (std::string target : {"/trevalo-test", "/trevalo-test?x=1", "http://elsewhere.example/trevalo-test"}) {
    EXPECT_EQ(ask(get(target)), wire(aliveResponse())) << target;
  }
  // The server answers this path itself, so neither handler may have been called.
  EXPECT_TRUE(recorder_.seen().empty());
}

TEST_F(ServerTest, RequestsGoToTheirHandlerWithTheRepairedTarget) {
  start(recorder_.handler("page"), recorder_.handler("chat"));
  // Each case gives the target as sent, the handler that must get it and the URI that handler must
  // see. The repair drops scheme and host and folds leading slashes into one, while the query
  // stays. Matching is exact, so a trailing slash or a capital letter leads to the page handler.
  // "//trevalo-test" becomes the liveness path through the repair and still goes to the page
  // handler, while "///favicon.ico" does reach the chat handler.
  struct Case {
    std::string target;
    std::string handler;
    std::string uri;
  } cases[] = {
      {"/main.php", "page", "/main.php"},
      {"/trevalo-test/", "page", "/trevalo-test/"},
      {"/Trevalo-test", "page", "/Trevalo-test"},
      {"//trevalo-test", "page", "/trevalo-test"},
      {"/favicon.ico", "chat", "/favicon.ico"},
      {"///favicon.ico", "chat", "/favicon.ico"},
      {"/newchatmessages.php?lasttime=12", "chat", "/newchatmessages.php?lasttime=12"},
      {"/submitnewchat.php?graf=hi", "chat", "/submitnewchat.php?graf=hi"},
      {"/newchatmessages.php/", "page", "/newchatmessages.php/"},
      {"http://evil.example/fight.php?a=1", "page", "/fight.php?a=1"},
  };
  for (const auto& c : cases) {
    std::string answer = ask(get(c.target));
    EXPECT_EQ(answer, "HTTP/1.1 200 \r\n\r\n" + c.handler + " " + c.uri) << c.target;
  }
  auto seen = recorder_.seen();
  // One record for each case shows that every request reached exactly one handler call.
  ASSERT_EQ(seen.size(), std::size(cases));
  for (const auto& s : seen) {
    EXPECT_FALSE(s.uri.hasScheme());
    bool chat = s.handler == "chat";
    // Both sides are booleans: a page request must log to the main channel, a chat request to a
    // different one.
    EXPECT_EQ(s.ref.logChannel() == s.ref.mainLogChannel(), !chat) << s.uri.toString();
    EXPECT_EQ(s.depth, chat ? 0 : 1) << "page requests run inside the worker's interval";
    EXPECT_FALSE(s.ref.stateValid);
    EXPECT_FALSE(s.ref.processingStuff.has_value());
  }
}

TEST_F(ServerTest, CookieUserAgentAndBodyParameters) {
  start(recorder_.handler("page"), recorder_.handler("chat"));
  // The requests are sent one after another, so the i-th record belongs to the i-th case. In the
  // first body, 9 bytes end just after "x+y", and the plus sign becomes a space. Of two Cookie or
  // User-Agent lines the first one counts. An empty body gives no parameters at all rather than an
  // empty list, and a GET with a body has it read as a form too.
  struct Case {
    std::string request;
    OptParams params;
    std::optional<std::string> cookie;
    std::string userAgent;
  } cases[] = {
      {"POST /form.php HTTP/1.1\r\nContent-Length: 9\r\nCookie: PHPSESSID=ab\r\nCookie: second\r\n\r\na=1&b=x+y%21",
       Params{{"a", "1"}, {"b", "x y"}}, "PHPSESSID=ab", "trevalo/3.0-beta (linux)"},
      {"POST /main.php HTTP/1.1\r\nContent-Length: 0\r\nUser-Agent: Safari/1\r\nUser-Agent: x\r\n\r\n", std::nullopt,
       std::nullopt, "trevalo/3.0-beta (linux) Safari/1 NginxSafariBugWorkaround/1.0 (Faking Chrome/version)"},
      {"GET /main.php HTTP/1.1\r\nContent-Length: 3\r\n\r\nq=2", Params{{"q", "2"}}, std::nullopt,
       "trevalo/3.0-beta (linux)"},
  };
  for (const auto& c : cases) ask(c.request);
  auto seen = recorder_.seen();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (size_t i = 0; i < seen.size(); ++i) {
    // The body is cut at its length: "%21" is not part of it.
    OptParams expected = cases[i].params;
    EXPECT_EQ(seen[i].params, expected) << i;
    EXPECT_EQ(seen[i].ref.connection().cookie.text, cases[i].cookie) << i;
    // The id the request carries is the one its Cookie text names.
    EXPECT_EQ(seen[i].ref.connection().cookie.sessionId, getSessionId(cases[i].cookie)) << i;
    EXPECT_EQ(seen[i].ref.connection().userAgent, cases[i].userAgent) << i;
    // The server address comes from the environment, where ServerEnvironment has put the closed
    // port.
    EXPECT_EQ(seen[i].ref.connection().serverUri.toRawString(), std::string(std::getenv("TREVALO_SERVER")));
  }
}

TEST_F(ServerTest, RequestsOfOneCookieShareTheirSession) {
  start(recorder_.handler("page"), recorder_.handler("chat"));
  ask(get("/a.php", "Cookie: PHPSESSID=one\r\n"));
  ask(get("/newchatmessages.php", "Cookie: x=1; PHPSESSID=one\r\n"));
  ask(get("/b.php", "Cookie: PHPSESSID=two\r\n"));
  ask(get("/c.php"));
  ask(get("/d.php", "Cookie: nothing\r\n"));
  auto seen = recorder_.seen();
  ASSERT_EQ(seen.size(), 5u);
  // Comparing loadedState tells sessions apart. Requests 0 and 1 name the same PHPSESSID, through
  // different handlers and with another cookie in front, and must share one. Requests 3 and 4 name
  // none, the one for want of a Cookie line and the other for want of the right name, and share a
  // session as well.
  auto state = [&](size_t i) { return seen[i].ref.sessionData().loadedState; };
  EXPECT_EQ(state(0), state(1));
  EXPECT_NE(state(0), state(2));
  EXPECT_NE(state(0), state(3));
  EXPECT_EQ(state(3), state(4));
}

TEST_F(ServerTest, FailedHandlingGetsTheFailureAnswerAndTheNextRequestStartsAtDepthZero) {
  std::mutex mu;
  std::vector<int> depths;
  // Records the depth before it may fail, so the failing calls leave their value too. The lock is
  // confined to the inner block and is released before the throw.
  auto page = [&](const Uri& uri, const OptParams&, const RefType& ref) -> Response {
    {
      std::lock_guard<std::mutex> lock(mu);
      depths.push_back(ref.intervalDepth().load());
    }
    if (uri.path == "/fail.php") {
      ++ref.intervalDepth();  // an interval the failure leaves open
      throw InternalError("page went wrong");
    }
    return make_html_response("fine", uri, {});
  };
  auto chat = [](const Uri&, const OptParams&, const RefType&) -> Response { throw UserError("chat went wrong"); };
  start(page, chat);
  // The expected answer is built from an equal exception, so status, headers and text are all
  // compared, not just the status.
  EXPECT_EQ(ask(get("/fail.php")), wire(failureResponse(std::make_exception_ptr(InternalError("page went wrong")))));
  EXPECT_EQ(ask(get("/fail.php")).substr(0, 13), "HTTP/1.1 500 ");
  // An empty Uri is enough here, because the bytes of this answer do not depend on the URI it was
  // made for.
  EXPECT_EQ(ask(get("/ok.php")), wire(make_html_response("fine", Uri{}, {})));
  EXPECT_EQ(ask(get("/newchatmessages.php")),
            "HTTP/1.1 500 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
            "Error:\n\nuser error (chat went wrong)");
  std::lock_guard<std::mutex> lock(mu);
  // Two failing page requests and one good one. Each must see just the worker's own interval, so
  // the increment left behind by /fail.php must not reach the next request, which would then
  // report a higher number. The chat handler records nothing here.
  EXPECT_EQ(depths, (std::vector<int>{1, 1, 1}));
}

TEST_F(ServerTest, AChatPollIsAnsweredWhileAPageRequestIsInTheWorker) {
  std::promise<void> enter;
  auto entered = enter.get_future().share();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> active{0};
  std::atomic<int> mostActive{0};
  std::atomic<int> calls{0};
  // The first call reports that it has the page turn and then blocks until the test releases it.
  // Later calls pass straight through, so the second request can finish only after the first has
  // given up its turn.
  auto page = [&](const Uri& uri, const OptParams&, const RefType&) {
    int now = ++active;
    mostActive = std::max(mostActive.load(), now);
    if (++calls == 1) {
      enter.set_value();
      released.wait();
    }
    --active;
    return make_bare_response("page " + uri.path, uri, {});
  };
  start(page, recorder_.handler("chat"));
  auto slow = std::async(std::launch::async, [&] { return ask(get("/slow.php")); });
  auto second = std::async(std::launch::async, [&] {
    // Holds the second page request back until the first is inside its handler. Otherwise the
    // second could win the turn and become the call that blocks.
    entered.wait();
    return ask(get("/second.php"));
  });
  ASSERT_EQ(entered.wait_for(20s), std::future_status::ready);
  // The first page is still blocked at this point, as release is set further down. A chat or
  // favicon request that waited for the page turn would never be answered.
  EXPECT_EQ(ask(get("/newchatmessages.php?lasttime=1")), "HTTP/1.1 200 \r\n\r\nchat /newchatmessages.php?lasttime=1");
  EXPECT_EQ(ask(get("/favicon.ico")), "HTTP/1.1 200 \r\n\r\nchat /favicon.ico");
  release.set_value();
  EXPECT_EQ(slow.get(), "HTTP/1.1 200 \r\n\r\npage /slow.php");
  EXPECT_EQ(second.get(), "HTTP/1.1 200 \r\n\r\npage /second.php");
  EXPECT_EQ(mostActive.load(), 1) << "page requests never overlap";
}

TEST_F(ServerTest, ChatRequestsOneAfterAnotherReuseTheirThreads) {
  std::mutex mu;
  // Kernel thread ids: a library thread id may come back for a new thread.
  std::set<pid_t> threads;
  auto chat = [&](const Uri& uri, const OptParams&, const RefType&) {
    // The lock covers the set, since successive chat requests may run on different threads.
    std::lock_guard<std::mutex> lock(mu);
    threads.insert(::gettid());
    return make_bare_response("chat " + uri.path, uri, {});
  };
  start(recorder_.handler("page"), chat);
  constexpr int kRequests = 20;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(ask(get("/favicon.ico")), "HTTP/1.1 200 \r\n\r\nchat /favicon.ico");
  }
  std::lock_guard<std::mutex> lock(mu);
  // A new thread for each request would give 20 different ids, and fewer than 10 are allowed. The
  // bound is loose because a thread may not yet be free again when the next request arrives, so a
  // few more than one are normal.
  EXPECT_LT(threads.size(), static_cast<size_t>(kRequests / 2)) << "a thread of its own for every request";
}

TEST_F(ServerTest, ConnectionsThatAllWaitForEachOtherAreAllServed) {
  // Every chat request waits until all have come: each must have a thread
  // of its own however many wait, as must their browser connections.
  constexpr int kRequests = 12;
  std::latch together(kRequests);
  auto chat = [&](const Uri& uri, const OptParams&, const RefType&) {
    // The latch opens at the twelfth arrival. With a limit of 11 threads the count would stay at 1
    // and none of the requests would be answered.
    together.arrive_and_wait();
    return make_bare_response("chat " + uri.path, uri, {});
  };
  start(recorder_.handler("page"), chat);
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < kRequests; ++i) {
    answers.push_back(std::async(std::launch::async, [&] { return ask(get("/favicon.ico")); }));
  }
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(answer.get(), "HTTP/1.1 200 \r\n\r\nchat /favicon.ico");
  }
}

TEST_F(ServerTest, PageRequestsThatComeTogetherAreHandledOneAtATimeAndAllAnswered) {
  constexpr int kRequests = 12;
  std::atomic<int> active{0};
  std::atomic<int> mostActive{0};
  std::atomic<int> handled{0};
  auto page = [&](const Uri& uri, const OptParams&, const RefType&) -> Response {
    int now = ++active;
    mostActive = std::max(mostActive.load(), now);
    // Gives other threads a chance to run while active is raised, so that two overlapping pages
    // would be more likely to show in mostActive.
    std::this_thread::yield();
    --active;
    // The count runs from 1 to 12, so calls 3, 6, 9 and 12 fail, which makes 4 failures. Which
    // requests these are depends on the order of arrival, so the test counts the 500 answers
    // instead of expecting them for certain paths. active has been lowered by now, so a failure
    // does not distort it.
    if (++handled % 3 == 0) throw InternalError("every third page fails");
    return make_bare_response("page " + uri.path, uri, {});
  };
  start(page, recorder_.handler("chat"));
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < kRequests; ++i) {
    // i is captured by value, because the loop variable changes and ends while the requests are
    // still under way.
    answers.push_back(std::async(std::launch::async, [this, i] { return ask(get("/p" + std::to_string(i) + ".php")); }));
  }
  int failed = 0;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(answers[i].wait_for(20s), std::future_status::ready);
    std::string answer = answers[i].get();
    if (answer.starts_with("HTTP/1.1 500 ")) {
      ++failed;
      continue;
    }
    EXPECT_EQ(answer, "HTTP/1.1 200 \r\n\r\npage /p" + std::to_string(i) + ".php");
  }
  EXPECT_EQ(failed, kRequests / 3) << "a failed page lets the next one have its turn";
  EXPECT_EQ(mostActive.load(), 1) << "page requests never overlap";
}

TEST_F(ServerTest, EveryRequestGets503WhileTheDataLoads) {
  std::promise<void> loadMayEnd;
  auto loadEnds = loadMayEnd.get_future().share();
  ServerOptions options;
  // Keeps the data update from ending until the test sets the promise, so the server stays in its
  // loading state for as long as the test needs.
  options.loadData = [loadEnds] { loadEnds.wait(); };
  start(recorder_.handler("page"), recorder_.handler("chat"), std::move(options));
  const std::string loading = wire(loadingDataResponse());
  // The malformed requests get the same 503 as the good ones, and so does the liveness path, which
  // would otherwise have an answer of its own.
  for (std::string request : {get("/main.php"), get("/trevalo-test"), get("/newchatmessages.php"),
                              std::string("garbage\r\n\r\n"), std::string("POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n")}) {
    EXPECT_EQ(ask(request), loading) << request;
  }
  // Accepted while loading, its request finished after the load ended: 503.
  FileDescriptor early = test_support::connectLocal(port_);
  ASSERT_TRUE(test_support::writeAll(early.get(), "GET /main.php HTTP/1.1\r\n"));
  EXPECT_EQ(ask(get("/main.php")), loading);  // accepted after it, so early's flag was read first
  loadMayEnd.set_value();
  waitUntilServing();
  // Completes the request that was begun during loading. The data is there by now, but the state
  // at the time of the connection decides, so the answer is still 503.
  ASSERT_TRUE(test_support::writeAll(early.get(), "\r\n"));
  EXPECT_EQ(test_support::readAll(early.get()), loading);
  EXPECT_TRUE(recorder_.seen().empty());
  // A connection made after the load has ended gets the normal answer, so the 503 belongs to the
  // earlier connection and not to the server.
  EXPECT_EQ(ask(get("/trevalo-test")), wire(aliveResponse()));
}

TEST_F(ServerTest, AFailedDataUpdateStillLetsTheServerServeAndTheBrowserOpens) {
  ServerOptions options;
  options.loadData = [] { throw InternalError("no data today"); };
  auto opened = std::make_shared<std::promise<int64_t>>();
  options.openBrowser = [opened](int64_t port) { opened->set_value(port); };
  // An unset value means that the browser is to be opened. The openBrowser hook takes that call,
  // so the test sees the port and no real browser starts.
  options.launchSetting = [] { return std::optional<std::string>(); };
  // Capturing begins before start(), because the data thread may print its failure at any moment
  // after that.
  test_support::CapturedStdout capture;
  start(recorder_.handler("page"), recorder_.handler("chat"), std::move(options));
  auto port = opened->get_future();
  // start() does not wait when loadData is given, so the attempt to open the browser serves as the
  // signal that the failed update is over.
  ASSERT_EQ(port.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(port.get(), port_);
  EXPECT_EQ(ask(get("/trevalo-test")), wire(aliveResponse()));
  std::string out = capture.take();
  EXPECT_NE(out.find("Failed to load data files: InternalError \"no data today\"\n"), std::string::npos) << out;
}

TEST_F(ServerTest, AFailedBrowserLaunchIsPrintedAndIgnored) {
  ServerOptions options;
  auto tried = std::make_shared<std::promise<void>>();
  options.openBrowser = [tried](int64_t) {
    // Set before the throw, so the test learns that the launch was tried even though it fails.
    tried->set_value();
    throw UserError("no browser here");
  };
  options.launchSetting = [] { return std::optional<std::string>("no"); };
  test_support::CapturedStdout capture;
  start(recorder_.handler("page"), recorder_.handler("chat"), std::move(options));
  ASSERT_EQ(tried->get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(ask(get("/x.php")), "HTTP/1.1 200 \r\n\r\npage /x.php");
  stopServer();  // the data thread has ended: its line is out
  std::string out = capture.take();
  EXPECT_NE(out.find("Failed to open the browser: user error (no browser here)\n"), std::string::npos) << out;
}

TEST(LaunchSetting, OnlyExactlyZeroStopsTheBrowser) {
  // The value is compared as text, neither trimmed nor read as a number: " 0" and "00" still open
  // the browser, and so do an empty value and an unset one.
  struct Case {
    std::optional<std::string> value;
    bool launch;
  } cases[] = {{std::nullopt, true}, {"0", false}, {"00", true}, {" 0", true}, {"false", true}, {"", true}, {"no", true}};
  for (const auto& c : cases) EXPECT_EQ(shouldLaunchBrowser(c.value), c.launch) << c.value.value_or("(unset)");
}

TEST_F(ServerTest, AFailingLogWriteIsPrintedAndLaterLinesAreStillWritten) {
  auto later = std::make_shared<std::promise<void>>();
  auto page = [later](const Uri& uri, const OptParams&, const RefType& ref) {
    // Actions pushed to the channel run on the log writer, in the order queued. The first one
    // fails there, and the second can run only if the writer has survived. Once it has run, the
    // line about the first failure has been printed.
    ref.logChannel()->push([] { throw UserError("disk full"); });
    ref.logChannel()->push([later] { later->set_value(); });
    return make_bare_response("", uri, {});
  };
  start(page, recorder_.handler("chat"));
  test_support::CapturedStdout capture;
  ask(get("/main.php"));
  ASSERT_EQ(later->get_future().wait_for(20s), std::future_status::ready);
  std::string out = capture.take();
  EXPECT_NE(out.find("writelog error: user error (disk full)\n"), std::string::npos) << out;
}

TEST_F(ServerTest, ThePageWorkerLogsEveryPageRequestBeforeItsHandlerRuns) {
  auto written = std::make_shared<std::promise<void>>();
  auto page = [written](const Uri& uri, const OptParams&, const RefType& ref) -> Response {
    // This mark is queued from inside the last handler. The lines checked below for that request
    // are queued before its handler starts, so they are in their files once the mark has run.
    if (uri.path == "/last.php") ref.logChannel()->push([written] { written->set_value(); });
    if (uri.path == "/fail.php") throw InternalError("page went wrong");
    return make_bare_response("", uri, {});
  };
  start(page, recorder_.handler("chat"));
  test_support::CapturedStdout capture;
  // The body is exactly 21 bytes long: 15 for the password field, 1 for the ampersand and 5 for
  // "x=1+2". The plus sign is logged as a space.
  ask("POST /fail.php HTTP/1.1\r\nContent-Length: 21\r\n\r\npassword=secret&x=1+2");
  ask(get("/newchatmessages.php?chat=1"));
  ask(get("/last.php?x=1"));
  ASSERT_EQ(written->get_future().wait_for(20s), std::future_status::ready);
  std::string out = capture.take();
  // Other tests log to the same files in the shared working directory, so the checks search for
  // lines with this test's own paths instead of comparing whole files.
  auto read = [](const char* name) {
    std::ifstream in(name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string files = read("files-downloaded.txt");
  std::string timing = read("timing-log.txt");
  EXPECT_NE(files.find("\"proxy:/last.php?x=1\"  Nothing\n"), std::string::npos) << files;
  EXPECT_NE(files.find("\"proxy:/fail.php\"  Just [(\"password\",\"<hidden>\"),(\"x\",\"1 2\")]\n"), std::string::npos)
      << files;
  EXPECT_NE(timing.find("request: /last.php?x=1\n"), std::string::npos) << timing;
  EXPECT_NE(timing.find("creating response for: /last.php?x=1 | Nothing"), std::string::npos) << timing;
  EXPECT_EQ(files.find("chat=1"), std::string::npos) << "no such lines for chat requests";
  EXPECT_EQ(timing.find("chat=1"), std::string::npos);
  // The failure line names the request, its password hidden.
  EXPECT_NE(out.find("log:creating response for: /fail.php | Just [(\"password\",\"<hidden>\"),(\"x\",\"1 2\")] "
                     "exception: InternalError \"page went wrong\"\n"),
            std::string::npos)
      << out;
  // The password must not appear in any of the three places: the printed output, the list of
  // requests and the timing log.
  EXPECT_EQ((out + files + timing).find("secret"), std::string::npos);
}

TEST(ServerOptions, BrowsersGetTwoMinutesForTheirRequestAndForEachPieceOfTheAnswer) {
  EXPECT_EQ(ServerOptions{}.receiveTimeout, 120s);
  EXPECT_EQ(ServerOptions{}.sendTimeout, 120s);
}

TEST_F(ServerTest, UnreadableOrUnfinishedRequestsGetRecverrorAndNoAnswer) {
  ServerOptions options;
  options.receiveTimeout = 300ms;
  start(recorder_.handler("page"), recorder_.handler("chat"), std::move(options));
  test_support::CapturedStdout capture;
  struct Case {
    std::string request;
    std::string printed;
  } cases[] = {
      {"garbage\r\n\r\n", "recverror ErrorParse"},
      {"POST /a.php HTTP/1.1\r\nContent-Length: nope\r\n\r\n", "recverror ErrorParse"},
      // Silent browsers, in the head and in the body: the receive time limit.
      {"GET /main.php HTTP/1.1\r\n", "recverror ErrorMisc \"no request from the browser within 300 ms\"\n"},
      {"POST /a.php HTTP/1.1\r\nContent-Length: 10\r\n\r\nab",
       "recverror ErrorMisc \"no request from the browser within 300 ms\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.request), "") << c.request;
  // Stopping waits for the server's threads, so their messages have all been printed when the
  // output is read. Seeing a connection end would not prove that.
  stopServer();
  std::string out = capture.take();
  size_t at = 0;
  for (const auto& c : cases) {
    at = out.find(c.printed, at);
    EXPECT_NE(at, std::string::npos) << c.printed << " in " << out;
  }
  EXPECT_TRUE(recorder_.seen().empty());
}

TEST_F(ServerTest, TheAcceptLoopRidesOutTransientFailures) {
  // These are handed out before the first real accept. The first three concern a single call or
  // connection and are retried at once, while EMFILE and ENFILE mean that descriptors have run out
  // and call for a pause.
  auto failures = std::make_shared<std::deque<int>>(std::deque<int>{EINTR, ECONNABORTED, EPROTO, EMFILE, ENFILE});
  auto pauses = std::make_shared<std::vector<std::chrono::milliseconds>>();
  auto mu = std::make_shared<std::mutex>();
  ServerOptions options;
  options.accept = [failures, mu](int fd) {
    {
      std::lock_guard<std::mutex> lock(*mu);
      if (!failures->empty()) {
        errno = failures->front();
        failures->pop_front();
        return -1;
      }
    }
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  };
  // Records the pause instead of sleeping, which keeps the test fast and lets it check the length
  // that was asked for.
  options.pause = [pauses, mu](std::chrono::milliseconds pause) {
    std::lock_guard<std::mutex> lock(*mu);
    pauses->push_back(pause);
  };
  start(recorder_.handler("page"), recorder_.handler("chat"), std::move(options));
  // An answer proves that the loop got past all five failures, since the hook reaches the real
  // accept4 only when the queue is empty.
  EXPECT_EQ(ask(get("/trevalo-test")), wire(aliveResponse()));
  std::lock_guard<std::mutex> lock(*mu);
  EXPECT_TRUE(failures->empty());
  EXPECT_EQ(*pauses, (std::vector<std::chrono::milliseconds>{100ms, 100ms}));
}

TEST_F(ServerTest, TheAcceptLoopEndsOnAFailureOfTheListeningSocket) {
  ServerOptions options;
  options.accept = [](int) {
    errno = EBADF;
    return -1;
  };
  start(recorder_.handler("page"), recorder_.handler("chat"), std::move(options));
  // The loop ends by itself here, without stop(). Joining it first makes it right to read
  // loopFailure_ from this thread.
  loop_.join();
  ASSERT_TRUE(loopFailure_);
  EXPECT_EQ(showException(loopFailure_), "accept: Bad file descriptor");
  // stopServer() joins loop_ whenever there is a server, and joining a thread twice throws. An
  // empty thread gives TearDown something to join.
  loop_ = std::thread([] {});
}

// Thread starts that fail on demand: the n-th start after arming fails
// (counting from 1), every other one starts the thread.
struct FailingThreadStarts {
  std::mutex mu;
  int countdown = 0;  // guarded by mu; 0: disarmed
  // Counts thread starts of every kind, so it should be armed when the next starts are known.
  void failStart(int n) {
    std::lock_guard<std::mutex> lock(mu);
    countdown = n;
  }
  std::function<void(std::string, std::function<void()>)> starter() {
    return [this](std::string prefix, std::function<void()> body) {
      {
        std::lock_guard<std::mutex> lock(mu);
        // After failStart(2) the first start lowers the count to 1 and goes ahead, and the second
        // lowers it to 0 and throws. At 0 the first condition is false, so later starts work again
        // without any reset.
        if (countdown > 0 && --countdown == 0) {
          throw std::system_error(EAGAIN, std::generic_category(), "no thread to be had");
        }
      }
      // Called after the lock has been released, so the mutex covers the count alone and not the
      // start of a thread.
      startThread(std::move(prefix), std::move(body));
    };
  }
};

TEST_F(ServerTest, AThreadThatCannotStartCostsOnlyItsOwnRequest) {
  FailingThreadStarts starts;
  ServerOptions options;
  options.startThread = starts.starter();
  options.pause = [](std::chrono::milliseconds) {};
  start(recorder_.handler("page"), recorder_.handler("chat"), std::move(options));
  const std::string noThread =
      wire(failureResponse(std::make_exception_ptr(std::system_error(EAGAIN, std::generic_category(), "no thread to be had"))));
  struct Case {
    const char* what;
    int failingStart;  // 1: the connection's thread, 2: the chat request's
    std::string answer;
  } cases[] = {
      {"no connection thread: the connection is dropped", 1, ""},
      {"no chat thread: the failure answer", 2, noThread},
  };
  for (const auto& c : cases) {
    // Armed only now that start() has returned: the long-lived threads begun by the constructor do
    // not use up the count, and the next start is the one for the connection below.
    starts.failStart(c.failingStart);
    EXPECT_EQ(ask(get("/newchatmessages.php")), c.answer) << c.what;
    // The server goes on: the next chat request and page request are served.
    EXPECT_EQ(ask(get("/newchatmessages.php")), "HTTP/1.1 200 \r\n\r\nchat /newchatmessages.php") << c.what;
    EXPECT_EQ(ask(get("/main.php")), "HTTP/1.1 200 \r\n\r\npage /main.php") << c.what;
  }
}

TEST(ServerPort, UnusablePortsFailAtTheBindStepAndCloseTheSocket) {
  auto handler = [](const Uri&, const OptParams&, const RefType&) { return Response{}; };
  uint16_t takenPort = 0;
  // Must stay open for the whole test, since the last case needs the port to be in use at every
  // round.
  FileDescriptor taken = test_support::occupyLocalPort(takenPort);
  // The range is checked on the full 64-bit value. Cut to 16 bits, 65536 would become 0, which
  // asks the system for a port of its choice instead of failing. The message for a missing value
  // differs from the one for a value out of range.
  struct Case {
    std::optional<int64_t> port;
    std::string failure;
  } cases[] = {
      {std::nullopt, "user error (TREVALO_PORT value missing: it is not an integer)"},
      {0, "user error (TREVALO_PORT value 0 is outside the port range 1..65535)"},
      {-1, "user error (TREVALO_PORT value -1 is outside the port range 1..65535)"},
      {65536, "user error (TREVALO_PORT value 65536 is outside the port range 1..65535)"},
      {takenPort, "bind 127.0.0.1:" + std::to_string(takenPort) + ": Address already in use"},
  };
  // Threads of earlier tests may still be closing a descriptor or two, so
  // the count only shows a leak when each case runs often: a socket kept
  // open by every failure would add kRounds descriptors per case.
  constexpr int kRounds = 20;
  int descriptors = test_support::openDescriptors();
  for (const auto& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      try {
        LocalServer server(handler, handler, c.port);
        ADD_FAILURE() << "no failure for " << c.failure;
      } catch (...) {
        EXPECT_EQ(showException(std::current_exception()), c.failure);
      }
    }
  }
  EXPECT_LT(test_support::openDescriptors() - descriptors, kRounds);
}

TEST_F(ServerTest, ManyConnectionsHalfClosedEarlyLeaveNothingBehind) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto page = [released](const Uri& uri, const OptParams&, const RefType&) {
    released.wait();
    return make_bare_response("page " + uri.path, uri, {});
  };
  start(page, recorder_.handler("chat"));
  // The session's game-server connection is refused, so it holds none.
  int descriptors = test_support::openDescriptors();
  release.set_value();

  constexpr int kConnections = 200;
  std::vector<FileDescriptor> clients;
  for (int i = 0; i < kConnections; ++i) clients.push_back(test_support::connectLocal(port_));
  // Odd ones wait for their answer; of the even ones, half send their
  // request and reset the connection, half leave in the middle of the head.
  for (int i = 0; i < kConnections; ++i) {
    std::string request = get("/p" + std::to_string(i) + ".php", "Cookie: PHPSESSID=many\r\n");
    // Of the 200 connections the 100 odd ones send a whole request and read the answer. Numbers 0,
    // 4, 8 and so on send a whole request and then reset, and 2, 6, 10 and so on stop halfway
    // through it, which makes 50 of each.
    if (i % 4 == 2) request.resize(request.size() / 2);
    ASSERT_TRUE(test_support::writeAll(clients[i].get(), request));
  }
  for (int i = 0; i < kConnections; i += 2) {
    // With this option the close sends a reset instead of an orderly end, so the server meets an
    // error on the connection and not merely the end of its input.
    if (i % 4 == 0) test_support::setResetOnClose(clients[i].get());
    clients[i].reset();
  }
  for (int i = 1; i < kConnections; i += 2) {
    EXPECT_EQ(test_support::readAll(clients[i].get()), "HTTP/1.1 200 \r\n\r\npage /p" + std::to_string(i) + ".php") << i;
  }
  clients.clear();
  // All the connections use one session and the page turn. This answer shows that neither was left
  // occupied by a browser that went away.
  EXPECT_EQ(ask(get("/after.php", "Cookie: PHPSESSID=many\r\n")), "HTTP/1.1 200 \r\n\r\npage /after.php");
  // The count to return to was taken before the first connection, so the descriptors of all 200
  // must have been closed again.
  EXPECT_TRUE(test_support::descriptorsAtMost(descriptors));
}

TEST_F(ServerTest, ConnectIsAnsweredWithTheFailureAnswerAndNothingIsForwarded) {
  start(recorder_.handler("page"), recorder_.handler("chat"));
  const std::string refused = wire(failureResponse(
      std::make_exception_ptr(UserError("Trevalo does not tunnel: CONNECT example.com:443 is refused"))));
  EXPECT_EQ(ask("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n"), refused);
  // The refusal comes from the server itself and concerns this connection alone: the page request
  // below is served as usual.
  EXPECT_TRUE(recorder_.seen().empty()) << "no handler sees it";
  EXPECT_EQ(ask(get("/main.php")), "HTTP/1.1 200 \r\n\r\npage /main.php");
}

// Sends request one byte at a time, a pause of pace between bytes, until
// it is all sent or the server ends the connection. Whether it ended it.
bool trickle(int fd, const std::string& request, std::chrono::milliseconds pace) {
  for (char byte : request) {
    if (!test_support::writeAll(fd, std::string_view(&byte, 1))) return true;
    pollfd ended{fd, POLLIN, 0};
    // The poll is also the pause between bytes. The server sends nothing before the request is
    // whole, so a readable socket here means that the connection has ended.
    if (::poll(&ended, 1, static_cast<int>(pace.count())) > 0) return true;
  }
  return false;
}

TEST_F(ServerTest, ATrickledRequestIsCutAtTheLimitOfTheWholeRequest) {
  ServerOptions options;
  options.receiveTimeout = 500ms;
  start(recorder_.handler("page"), recorder_.handler("chat"), std::move(options));
  test_support::CapturedStdout out;
  // A byte every 50 ms keeps every single read far below the limit; the
  // whole request would take ten seconds.
  FileDescriptor browser = test_support::connectLocal(port_);
  // The request comes to 216 bytes, or 10.8 seconds at this pace, while the limit of 500 ms is
  // reached after about ten bytes. A limit that started anew with each byte would never be
  // reached.
  const std::string request = get("/slow.php", "X-Padding: " + std::string(160, 'p') + "\r\n");
  ASSERT_GT(request.size(), 200u);
  EXPECT_TRUE(trickle(browser.get(), request, 50ms)) << "the server waited for all of it";
  EXPECT_EQ(test_support::readAll(browser.get()), "");
  EXPECT_TRUE(recorder_.seen().empty());
  EXPECT_NE(out.take().find("recverror ErrorMisc \"no request from the browser within 500 ms\"\n"), std::string::npos);
}

// Starts threads through startThread and counts the ends of connection
// (and chat) threads, so a test can wait for one to end. Shared with the
// threads, which end after the test's body.
struct ConnectionEnds : std::enable_shared_from_this<ConnectionEnds> {
  std::mutex mu;
  std::condition_variable changed;
  int ended = 0;  // guarded by mu
  std::function<void(std::string, std::function<void()>)> starter() {
    // shared_from_this() needs an object already owned by a shared_ptr, hence the make_shared in
    // the test. The copy held by each thread keeps the mutex and the count alive until that thread
    // is done.
    return [self = shared_from_this()](std::string prefix, std::function<void()> body) {
      // The prefix given for printed failures is what marks these threads. If the server used
      // another text, nothing would be counted and waitForEnds() would run into its limit.
      const bool connection = prefix == "proxyError Some: ";
      startThread(std::move(prefix), [self, connection, body = std::move(body)] {
        // The end is counted when body returns. An exception passes through to startThread
        // uncounted, so a count stands for a thread whose work came to a normal end.
        body();
        if (!connection) return;
        // Raising the count under the mutex keeps the waiting test from missing the change between
        // its check and its sleep.
        std::lock_guard<std::mutex> lock(self->mu);
        ++self->ended;
        self->changed.notify_all();
      });
    };
  }
  // True as soon as count ends have been reached, also when that happened before the call, because
  // the condition is checked before any waiting. False when the limit passes first.
  bool waitForEnds(int count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, limit, [&] { return ended >= count; });
  }
};

TEST_F(ServerTest, AnAnswerTheBrowserNeverReadsIsGivenUpAfterTheSendLimit) {
  // 32 MiB is far more than the socket buffers normally take, so the send has to stall while the
  // browser reads nothing. The text is shared so that the copies of the handler do not each carry
  // it.
  const auto big = std::make_shared<const std::string>(32 << 20, 'b');
  auto page = [big](const Uri& uri, const OptParams&, const RefType&) { return make_bare_response(*big, uri, {}); };
  auto ends = std::make_shared<ConnectionEnds>();
  ServerOptions options;
  options.sendTimeout = 300ms;
  options.startThread = ends->starter();
  start(page, recorder_.handler("chat"), std::move(options));
  FileDescriptor browser = test_support::connectLocal(port_);
  ASSERT_TRUE(test_support::writeAll(browser.get(), get("/big.php")));
  // The browser reads nothing: the connection's thread must end by itself.
  ASSERT_TRUE(ends->waitForEnds(1, 20s)) << "the send waits for the browser for ever";
  // What was already in the buffers can still be read. Getting less than the body alone, even with
  // the head included, shows that the sending stopped partway.
  EXPECT_LT(test_support::readAll(browser.get()).size(), big->size()) << "the answer was cut";
}

TEST_F(ServerTest, TextLogLinesShortenLongFormValuesAndUris) {
  auto written = std::make_shared<std::promise<void>>();
  // The mark goes with a later request: every line of the long request,
  // the end of its interval included, is queued before it.
  auto page = [written](const Uri& uri, const OptParams&, const RefType& ref) {
    if (uri.path == "/mark") ref.logChannel()->push([written] { written->set_value(); });
    return make_bare_response("", uri, {});
  };
  start(page, recorder_.handler("chat"));
  const std::string query(3000, 'q');
  const std::string value(5000, 'v');
  const std::string form = "big=" + value + "&password=secret&small=1";
  ask("POST /long.php?" + query + " HTTP/1.1\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
  ask("GET /mark HTTP/1.1\r\n\r\n");
  ASSERT_EQ(written->get_future().wait_for(20s), std::future_status::ready);
  const std::string uri = "/long.php?" + query;
  // Text beyond 1024 bytes is cut there and followed by its full size. The URI has 10 bytes of
  // path and question mark plus 3000 of query, so it ends in "... (3010 bytes)". Each form value
  // is cut in the same way by itself, and short ones stay whole.
  const std::string shortUri = uri.substr(0, 1024) + "... (" + std::to_string(uri.size()) + " bytes)";
  const std::string shortForm = "[(\"big\",\"" + value.substr(0, 1024) +
                                "... (5000 bytes)\"),(\"password\",\"<hidden>\"),(\"small\",\"1\")]";
  auto read = [](const char* name) {
    std::ifstream in(name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string files = read("files-downloaded.txt");
  const std::string timing = read("timing-log.txt");
  EXPECT_NE(files.find(showText("proxy:" + shortUri) + "  Just " + shortForm + "\n"), std::string::npos) << files;
  EXPECT_NE(timing.find("request: " + shortUri + "\n"), std::string::npos) << timing;
  // The same description is logged when the interval opens, marked ">]", and when it closes,
  // marked "<]" and followed by a bracket. Both lines must carry the shortened text.
  EXPECT_NE(timing.find(">] creating response for: " + shortUri + " | Just " + shortForm + "\n"), std::string::npos)
      << timing;
  EXPECT_NE(timing.find("<] creating response for: " + shortUri + " | Just " + shortForm + " ("), std::string::npos)
      << timing;
  // A run of 1025 equal letters could come only from a value that was written beyond the limit, in
  // whichever line it stood.
  EXPECT_EQ((files + timing).find(std::string(1025, 'v')), std::string::npos);
  EXPECT_EQ((files + timing).find(std::string(1025, 'q')), std::string::npos);
}

// A request's lines reach the writer without a wake-up each; by the time
// the server is gone, stopped or given up, every one of them is in its file,
// in the order queued.
TEST_F(ServerTest, EveryTextLogLineQueuedBeforeTheEndIsWrittenInOrder) {
  for (bool abandoned : {false, true}) {
    const std::string file = abandoned ? "abandoned-log.txt" : "stopped-log.txt";
    // The whole file is compared below, so lines left by an earlier run of the same test would
    // make it fail.
    std::filesystem::remove(file);
    auto page = [file](const Uri& uri, const OptParams&, const RefType& ref) {
      for (int i = 0; i < 500; ++i) append_log_file_line(ref, makeLogLineAction(file, std::to_string(i)));
      return make_bare_response("", uri, {});
    };
    // start() can be used again in the second round because stopServer() has joined the loop and
    // left server_ empty.
    start(page, recorder_.handler("chat"));
    ask(get("/lines.php"));
    if (abandoned) server_->abandon();
    // The file is read only after this returns. After abandon() the destructor waits for no
    // thread, and the 500 lines must be complete all the same.
    stopServer();
    std::ifstream in(file);
    std::string expected;
    for (int i = 0; i < 500; ++i) expected += std::to_string(i) + "\n";
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), expected) << file;
  }
}

TEST(RunServer, AFailedAcceptLoopEndsAtOnceWhileABrowserKeepsItsConnectionOpen) {
  auto handler = [](const Uri& uri, const OptParams&, const RefType&) { return make_bare_response("", uri, {}); };
  auto listening = std::make_shared<std::promise<void>>();
  auto accepts = std::make_shared<std::atomic<int>>(0);
  ServerOptions options;
  // With the usual limit the silent connection would end by itself after two minutes. An hour
  // makes sure that it is still open when the accept loop fails.
  options.receiveTimeout = 1h;  // the browser below stays silent
  options.launchSetting = [listening] {
    listening->set_value();
    return std::optional<std::string>("0");
  };
  // The first connection is taken; then the listening socket fails.
  options.accept = [accepts](int fd) {
    if (accepts->fetch_add(1) == 0) return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    errno = EBADF;
    return -1;
  };
  const uint16_t port = test_support::freeLocalPort();
  auto failed = std::async(std::launch::async, [&]() -> std::string {
    try {
      // Returns only by throwing, so the result of this lambda always comes from the catch block.
      run_server(handler, handler, port, options);
    } catch (...) {
      return showException(std::current_exception());
    }
  });
  ASSERT_EQ(listening->get_future().wait_for(20s), std::future_status::ready);
  // The loop is waiting in its first, real accept. This connection lets it go on to the second
  // call, which fails.
  FileDescriptor browser = test_support::connectLocal(port);
  // The outcome is noted before the browser closes its connection. Afterwards even a server that
  // had waited for the connection would end, and the difference would no longer show.
  const bool ended = failed.wait_for(20s) == std::future_status::ready;
  browser.reset();  // lets the server end even when it waits for its connections
  EXPECT_TRUE(ended) << "the failed server waited for its open connection";
  EXPECT_EQ(failed.get(), "accept: Bad file descriptor");
}

}  // namespace
}  // namespace trevalo
