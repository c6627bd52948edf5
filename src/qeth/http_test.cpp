#include "qeth/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "qeth/api.h"
#include "qeth/network.h"
#include "qeth/util.h"
#include "testing/captured_stdout.h"
#include "testing/fake_game_server.h"
#include "testing/temp_directory.h"
#include "testing/test_ref.h"

namespace trevalo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test_support::FakeGameServer;
using test_support::FakeReply;
using test_support::FakeRequest;

const std::string kStatusPath = statusApiPath();

Uri uri(const std::string& text) { return makeUri(text); }

// Flattens the headers in their order, one "name: value" line each, so that a single string match
// can check order, presence and absence.
std::string headerText(const std::vector<Header>& headers) {
  std::string out;
  for (const auto& h : headers) out += h.name.text() + ": " + h.value + "\n";
  return out;
}

// The program's page operations over the real session connection, without
// any script: fetches do not reset the status, and the status is read from
// the session's slot the way the server's status operation does.
void installPipedPages(RefType& ref) {
  ProcessingRefStuff ops;
  ops.requestFn = pipedRequest;
  ops.fetchPageFn = [](const RefType& r, const Uri& u, const OptParams& p) { return pipedRequest(r, u, p, false); };
  ops.processPageFn = [](const RefType& r, const Uri& u, const OptParams& p) {
    PageReply reply = pipedRequest(r, u, p, false).get();
    OneShot<PageResult> slot;
    slot.set_value(PageResult{PageResult::Kind::Page, reply.body, reply.uri});
    return slot.waitable();
  };
  ops.getStatusFn = [](const RefType& r) { return slotStatus(r, r.sessionData().cachedStatus->get()); };
  ref.processingStuff = ops;
}

// A scratch working directory for the text logs, and no upstream proxy.
class HttpTest : public ::testing::Test {
 protected:
  // The variable is cleared so that a proxy set in the developer's shell cannot divert the
  // requests. The old directory must be read before the change, or there is nothing to go back to.
  void SetUp() override {
    unsetenv("TREVALO_USE_PROXY_SERVER");
    previousDir_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  // Runs while dir_ still exists, so the process has left the scratch directory before that member
  // is destroyed. Some tests set the proxy variable themselves, hence the second unsetenv.
  void TearDown() override {
    unsetenv("TREVALO_USE_PROXY_SERVER");
    std::filesystem::current_path(previousDir_);
  }

  // A reference of a session on the fake game server.
  test_support::TestRef sessionOn(FakeGameServer& game, std::optional<std::string> cookie = "PHPSESSID=abc123") {
    test_support::TestRef t = test_support::makeTestRef();
    t.ref.otherStuff.connection.serverUri = *Uri::parseAbsolute(game.baseUrl());
    t.ref.otherStuff.connection.cookie = requestCookie(std::move(cookie));
    t.ref.otherStuff.connection.requestChannel = openServerConnection(game.baseUrl());
    installPipedPages(t.ref);
    return t;
  }

  // A log that was never written reads as an empty string, so a missing file shows up as a failed
  // match in the caller.
  std::string readLog(const std::string& name) {
    std::ifstream in(dir_.path() / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path previousDir_;
  test_support::TempDirectory dir_{"trevalo-http-test"};
};

// --------------------------------------------------------------- pipedRequest

TEST_F(HttpTest, PipedGetReturnsPageAndLogsTheRequestTime) {
  FakeGameServer game;
  auto t = sessionOn(game);
  const WallTime before = t.ref.sessionData().lastRequestTime->get();

  PageReply reply = pipedRequest(t.ref, uri("/main.php?x=1"), std::nullopt, false).get();

  EXPECT_EQ(reply.body, "ok /main.php?x=1");
  EXPECT_EQ(reply.uri.toString(), game.baseUrl() + "main.php?x=1");
  auto seen = game.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The request line carries the absolute URI, not just the path, even on a direct connection.
  // baseUrl() ends in a slash, so the expected text adds the path without one.
  EXPECT_EQ(seen[0].target, game.baseUrl() + "main.php?x=1");
  EXPECT_EQ(seen[0].header("Cookie"), "PHPSESSID=abc123");
  EXPECT_EQ(seen[0].header("User-Agent"), "trevalo/3.0-beta (linux)");
  EXPECT_GE(t.ref.sessionData().lastRequestTime->get(), before);

  // Must come before readLog, which looks only at what is already in the file.
  t.runLogs();
  std::string log = readLog("http-log.txt");
  // The expression has to match the whole file: one line, one decimal, no minus sign, and no
  // parameter list after the path of a GET.
  EXPECT_THAT(log, ::testing::MatchesRegex("\\[ *[0-9]+\\.[0-9]ms\\] /main\\.php\\?x=1\n"));
}

TEST_F(HttpTest, PipedPostSendsTheFormAndHidesThePasswordInTheLog) {
  FakeGameServer game;
  auto t = sessionOn(game);

  PageReply reply =
      pipedRequest(t.ref, uri("/account.php"), Params{{"user name", "bob"}, {"password", "s&cret"}}, false).get();

  EXPECT_EQ(reply.body, "ok /account.php");
  auto seen = game.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "user+name=bob&password=s%26cret");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");

  t.runLogs();
  std::string log = readLog("http-log.txt");
  EXPECT_THAT(log, HasSubstr("ms] /account.php [(\"user name\",\"bob\"),(\"password\",\"<hidden>\")]\n"));
  EXPECT_THAT(log, Not(HasSubstr("cret")));
}

TEST_F(HttpTest, RelativeRedirectIsFollowedOnTheSessionConnectionWithTheOldCookie) {
  FakeGameServer game([](const FakeRequest& r) {
    if (r.pathAndQuery() == "/a.php") {
      return FakeReply::status(302, "Found")
          .with("Set-Cookie", "PHPSESSID=new777; path=/")
          .with("X-Dropped", "1")
          .with("Location", "/b.php");
    }
    return FakeReply::ok("page b").with("X-Kept", "2");
  });
  auto t = sessionOn(game);

  test_support::CapturedStdout capture;
  PageReply reply = pipedRequest(t.ref, uri("/a.php"), std::nullopt, false).get();
  std::string out = capture.take();

  EXPECT_EQ(reply.body, "page b");
  EXPECT_EQ(reply.uri.path, "/b.php");
  EXPECT_THAT(headerText(reply.headers),
              ::testing::StartsWith("Set-Cookie: PHPSESSID=new777; path=/\nLocation: /b.php\n"));
  EXPECT_THAT(headerText(reply.headers), HasSubstr("X-Kept: 2\n"));
  EXPECT_THAT(headerText(reply.headers), Not(HasSubstr("X-Dropped")));
  EXPECT_THAT(out, HasSubstr("set-cookie_pipe: PHPSESSID=<hidden>\n"));
  EXPECT_THAT(out, Not(HasSubstr("new777")));

  auto seen = game.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].connection, seen[0].connection);
  EXPECT_EQ(seen[1].header("Cookie"), "PHPSESSID=abc123");  // the new cookie is not kept
}

TEST_F(HttpTest, AbsoluteRedirectsCarryTheNewCookieOnlyToTheGameServer) {
  FakeGameServer elsewhere;
  FakeGameServer game;
  // Set after construction because the script needs game.baseUrl(), which exists only once the
  // server does.
  game.setScript([&](const FakeRequest& r) {
    if (r.pathAndQuery() == "/to-game.php") {
      return FakeReply::status(302, "Found")
          .with("Set-Cookie", "PHPSESSID=fresh1")
          .with("Location", game.baseUrl() + "landed.php");
    }
    if (r.pathAndQuery() == "/to-elsewhere.php") {
      return FakeReply::status(302, "Found").with("Location", elsewhere.baseUrl() + "outside.php");
    }
    return FakeReply::ok("ok " + r.pathAndQuery());
  });
  auto t = sessionOn(game);

  PageReply toGame = pipedRequest(t.ref, uri("/to-game.php"), std::nullopt, false).get();
  EXPECT_EQ(toGame.body, "ok /landed.php");
  EXPECT_EQ(toGame.uri.toString(), game.baseUrl() + "landed.php");
  auto seen = game.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[1].connection, seen[0].connection);  // a connection of its own
  EXPECT_EQ(seen[1].header("Cookie"), "PHPSESSID=fresh1");
  EXPECT_EQ(seen[1].header("Connection"), "close");

  PageReply outside = pipedRequest(t.ref, uri("/to-elsewhere.php"), std::nullopt, false).get();
  EXPECT_EQ(outside.body, "ok /outside.php");
  auto away = elsewhere.requests();
  ASSERT_EQ(away.size(), 1u);
  // The session has a cookie, but the redirect leads to another server, so it must not travel
  // along.
  EXPECT_EQ(away[0].header("Cookie"), std::nullopt);

  // An absolute URI of another host asked for directly goes without the
  // cookie too, even on the session's connection.
  pipedRequest(t.ref, uri("http://other.test/page.php"), std::nullopt, false).get();
  seen = game.requests();
  // Two requests from the first redirect, one for /to-elsewhere.php, whose target went to the
  // other server, and this one, which makes index 3 the direct request.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].target, "http://other.test/page.php");
  EXPECT_EQ(seen[3].header("Cookie"), std::nullopt);
}

TEST_F(HttpTest, RedirectChainsStopAfterTwentyHops) {
  FakeGameServer game([](const FakeRequest& r) {
    // The path carries the counter: "/hop0" gives 0 and is answered with "/hop1", so the chain
    // never ends by itself.
    int n = std::stoi(r.pathAndQuery().substr(std::string("/hop").size()));
    return FakeReply::status(302, "Found").with("Location", "/hop" + std::to_string(n + 1));
  });
  auto t = sessionOn(game);

  try {
    pipedRequest(t.ref, uri("/hop0"), std::nullopt, false).get();
    FAIL() << "expected too many redirects";
  } catch (const InternalError& e) {
    EXPECT_THAT(e.message(), HasSubstr("Too many redirects"));
    // Requests run from /hop0 to /hop20, which is 21 in all. The message names /hop20, the last
    // one asked for, although its reply already pointed to /hop21.
    EXPECT_THAT(e.message(), HasSubstr("/hop20"));
  }
  EXPECT_EQ(game.requestCount(), 21u);  // the first request and twenty redirects
}

TEST_F(HttpTest, MalformedRedirects) {
  FakeGameServer game([](const FakeRequest& r) {
    if (r.pathAndQuery() == "/blank.php") return FakeReply::status(302, "Found").with("Location", "/a b.php");
    if (r.pathAndQuery() == "/nowhere.php") return FakeReply::status(302, "Found");
    if (r.pathAndQuery() == "/bad.php") return FakeReply::status(302, "Found").with("Location", "/%zz");
    return FakeReply::ok("ok " + r.pathAndQuery());
  });
  auto t = sessionOn(game);

  test_support::CapturedStdout capture;
  PageReply mended = pipedRequest(t.ref, uri("/blank.php"), std::nullopt, false).get();
  std::string out = capture.take();
  EXPECT_EQ(mended.body, "ok /a+b.php");
  EXPECT_THAT(out, HasSubstr("parseuriref fail: \"/a b.php\"\n"));

  try {
    pipedRequest(t.ref, uri("/nowhere.php"), std::nullopt, false).get();
    FAIL() << "expected a failure";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Error parsing redirect: No location header");
  }
  EXPECT_THROW(pipedRequest(t.ref, uri("/bad.php"), std::nullopt, false).get(), UserError);
}

TEST_F(HttpTest, FailedReplyBecomesHttpRequestException) {
  FakeGameServer game([](const FakeRequest&) {
    FakeReply reply;
    reply.closeInstead = true;
    return reply;
  });
  auto t = sessionOn(game);

  try {
    pipedRequest(t.ref, uri("/broken.php?q=1"), std::nullopt, false).get();
    FAIL() << "expected a failure";
  } catch (const ConnectionException& e) {
    EXPECT_EQ(e.kind(), ConnectionException::Kind::HttpRequest);
    // The message gives the path only: "(exception: " follows "/broken.php" directly, without
    // "?q=1".
    EXPECT_THAT(e.printed(), ::testing::StartsWith("Network connection error while loading /broken.php (exception: "));
  }
}

TEST_F(HttpTest, ResetDropsTheKeptStatusAndQueuesTheRefreshBehindThePage) {
  FakeGameServer game([](const FakeRequest& r) {
    if (r.pathAndQuery() == kStatusPath) return FakeReply::ok("{\"fresh\":1}");
    return FakeReply::ok("page");
  });
  auto t = sessionOn(game);
  auto oldSlot = t.ref.sessionData().cachedStatus->get();
  oldSlot->status = makeStatusAnswer("{\"old\":1}");

  PageReply reply = pipedRequest(t.ref, uri("/main.php"), std::nullopt, true).get();
  EXPECT_EQ(reply.body, "page");
  EXPECT_NE(t.ref.sessionData().cachedStatus->get(), oldSlot);
  // The reply names the slot its request put in, which gets the status after it.
  EXPECT_EQ(reply.statusSlot, t.ref.sessionData().cachedStatus->get());

  ASSERT_TRUE(game.waitForRequests(2));
  // The slot takes the status sent behind the page instead of fetching again.
  EXPECT_EQ(runGetStatus(t.ref), "{\"fresh\":1}");
  auto seen = game.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].pathAndQuery(), "/main.php");
  EXPECT_EQ(seen[1].pathAndQuery(), kStatusPath);
}

// A request's completion (its log line, its time, the redirect it follows)
// runs in the thread that waits for it, or, when its reply is in before any
// waiter, on one of the given threads: never on a thread of its own.
TEST_F(HttpTest, PipedRequestOnFinishesRequestsAndRefreshesOnlyOnTheGivenThreads) {
  FakeGameServer game([](const FakeRequest& r) {
    if (r.pathAndQuery() == kStatusPath) return FakeReply::ok("{\"fresh\":1}");
    if (r.pathAndQuery() == "/a.php") return FakeReply::status(302, "Found").with("Location", "/b.php");
    return FakeReply::ok("page b");
  });
  auto t = sessionOn(game);
  std::mutex mu;
  std::vector<std::string> started;  // guarded by mu
  ThreadStarter start = [&](std::string prefix, std::function<void()> body) {
    {
      std::lock_guard<std::mutex> lock(mu);
      started.push_back(prefix);
    }
    startThread(std::move(prefix), std::move(body));
  };

  // A page and the redirect it followed: a completion each.
  EXPECT_EQ(pipedRequestOn(t.ref, uri("/a.php"), std::nullopt, false, start).get().body, "page b");
  // A page that drops the status: its refresh queued behind it.
  EXPECT_EQ(pipedRequestOn(t.ref, uri("/main.php"), std::nullopt, true, start).get().body, "page b");
  ASSERT_TRUE(game.waitForRequests(4));
  EXPECT_EQ(runGetStatus(t.ref), "{\"fresh\":1}");
  EXPECT_EQ(game.requests()[3].pathAndQuery(), kStatusPath);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_LE(started.size(), 4u);
  for (const auto& prefix : started) EXPECT_EQ(prefix, "httpreq completion error: ");
}

// A reply that nobody waits for yet is finished as it comes, on a given
// thread: its log line is queued and its handle filled without a wait.
TEST_F(HttpTest, AReplyNobodyWaitsForIsFinishedWhenItArrives) {
  FakeGameServer game([](const FakeRequest&) { return FakeReply::ok("page"); });
  auto t = sessionOn(game);
  auto finished = std::make_shared<std::promise<void>>();
  ThreadStarter start = [finished](std::string prefix, std::function<void()> body) {
    startThread(std::move(prefix), [finished, body = std::move(body)] {
      body();
      finished->set_value();
    });
  };
  Waitable<PageReply> reply = pipedRequestOn(t.ref, uri("/main.php"), std::nullopt, false, start);
  ASSERT_EQ(finished->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  t.runLogs();
  EXPECT_NE(readLog("http-log.txt").find("ms] /main.php"), std::string::npos);
  EXPECT_EQ(reply.get().body, "page");
  EXPECT_EQ(reply.get().body, "page");
  EXPECT_EQ(game.requests().size(), 1u);
}

// Without a thread to be had, the waiters finish their requests themselves.
TEST_F(HttpTest, PipedRequestOnFillsTheHandleWhenNoThreadStarts) {
  FakeGameServer game([](const FakeRequest& r) {
    return FakeReply::ok(r.pathAndQuery() == kStatusPath ? "{\"fresh\":1}" : "page");
  });
  auto t = sessionOn(game);
  ThreadStarter refuse = [](std::string, std::function<void()>) {
    throw std::system_error(EAGAIN, std::generic_category(), "no thread");
  };

  Waitable<PageReply> reply = pipedRequestOn(t.ref, uri("/main.php"), std::nullopt, true, refuse);
  ASSERT_TRUE(game.waitForRequests(2));
  EXPECT_EQ(reply.get().body, "page");
  EXPECT_EQ(runGetStatus(t.ref), "{\"fresh\":1}");
}

TEST_F(HttpTest, HttpLogMeasuresFromTheLaterOfThePreviousReplyAndTheStart) {
  FakeGameServer game;
  auto t = sessionOn(game);
  using std::chrono::hours;

  // A reply long before the request does not count; a reply "after" its
  // start (the request waited behind it) is where the measure begins, so
  // a previous reply put an hour ahead shows up as an hour less.
  for (hours offset : {hours(-1), hours(1)}) {
    // Set anew in each round, because a finished request overwrites the time.
    t.ref.sessionData().lastRequestTime->set(std::chrono::system_clock::now() + offset);
    pipedRequest(t.ref, uri("/main.php"), std::nullopt, false).get();
  }

  t.runLogs();
  std::istringstream log(readLog("http-log.txt"));
  std::vector<double> millis;
  // For a line such as "[  12.3ms] /main.php", substr(1) drops the bracket, and stod skips the
  // blanks and stops at "ms", giving 12.3. Negative values parse as well.
  for (std::string line; std::getline(log, line);) millis.push_back(std::stod(line.substr(1)));
  ASSERT_EQ(millis.size(), 2u);
  EXPECT_GE(millis[0], 0.0);
  EXPECT_LT(millis[0], 60000.0);
  // An hour is 3600000 ms, so the second value lies near -3600000. The bound leaves 100 seconds
  // for a slow machine, and the first value gets a minute.
  EXPECT_LT(millis[1], -3500000.0);
}

// ---------------------------------------------------------- page operations

TEST_F(HttpTest, RawPagesCheckWhereTheGameAnswered) {
  FakeGameServer game([](const FakeRequest& r) {
    std::string p = r.pathAndQuery();
    if (p == "/out.php") return FakeReply::status(302, "Found").with("Location", "/login.php?notloggedin=1");
    if (p == "/down.php") return FakeReply::status(302, "Found").with("Location", "/maint.php");
    if (p == "/moved.php" || p == "/post.php") return FakeReply::status(302, "Found").with("Location", "/other.php");
    if (p == "/form.php") return FakeReply::status(302, "Found").with("Location", "/login.php");
    if (p == "/search.php?q=1") return FakeReply::status(302, "Found").with("Location", "/search.php?q=2");
    return FakeReply::ok("ok " + p);
  });
  auto t = sessionOn(game);

  EXPECT_EQ(rawGetPage("/inv.php?which=2", t.ref), "ok /inv.php?which=2");
  EXPECT_EQ(rawGetPage("/search.php?q=1", t.ref), "ok /search.php?q=2");  // only paths are compared
  EXPECT_EQ(rawGetApiPage("/api.php?what=item", t.ref), "ok /api.php?what=item");

  struct Case {
    std::string path;
    ConnectionException::Kind kind;
  };
  for (const Case& c : {Case{"/out.php", ConnectionException::Kind::NotLoggedIn},
                        Case{"/down.php", ConnectionException::Kind::NotLoggedIn},
                        Case{"/moved.php", ConnectionException::Kind::UrlMismatch}}) {
    for (auto get : {rawGetPage, rawGetApiPage}) {
      test_support::CapturedStdout capture;
      try {
        get(c.path, t.ref);
        ADD_FAILURE() << c.path << " did not fail";
      } catch (const ConnectionException& e) {
        EXPECT_EQ(e.kind(), c.kind) << c.path;
      }
      std::string out = capture.take();
      if (c.kind == ConnectionException::Kind::UrlMismatch) {
        EXPECT_THAT(out, HasSubstr("got uri: " + game.baseUrl() + "other.php when raw-getting /moved.php\n"));
      }
    }
  }

  test_support::CapturedStdout capture;
  try {
    rawPostPage("/form.php", Params{{"a", "1"}}, t.ref);
    ADD_FAILURE() << "post to a logged-out session did not fail";
  } catch (const ConnectionException& e) {
    EXPECT_EQ(e.kind(), ConnectionException::Kind::UrlMismatch);  // no logged-out test for posts
    EXPECT_EQ(e.printed(), "Error loading URL: /form.php, received: " + game.baseUrl() + "login.php");
  }
  EXPECT_THAT(capture.take(), HasSubstr("got uri: /login.php when posting /form.php\n"));
  EXPECT_EQ(rawPostPage("/ok.php", Params{{"a", "1"}}, t.ref), "ok /ok.php");
}

// ------------------------------------------------------- single requests

TEST_F(HttpTest, LoginGoesThroughTheUpstreamProxyAndKeepsCookieAndLocation) {
  FakeGameServer proxy([](const FakeRequest& r) {
    if (r.pathAndQuery() == "/login.php") {
      return FakeReply::status(302, "Found")
          .with("Set-Cookie", "PHPSESSID=sess42; path=/")
          .with("X-Dropped", "1")
          .with("Location", "game.php");
    }
    return FakeReply::ok("the game").with("Content-Type", "text/html").with("Set-Cookie", "appserver=a1");
  });
  setenv("TREVALO_USE_PROXY_SERVER", proxy.hostPort().c_str(), 1);
  auto t = test_support::makeTestRef();

  test_support::CapturedStdout capture;
  PageReply reply = postLogin(uri("/login.php"), Params{{"loginname", "bob"}, {"password", ""}}, t.ref, "UA/1",
                              *Uri::parseAbsolute("http://qeth.test"));
  std::string out = capture.take();

  EXPECT_EQ(reply.body, "the game");
  EXPECT_EQ(reply.uri.toString(), "http://qeth.test/game.php");
  EXPECT_EQ(headerText(reply.headers), "Set-Cookie: PHPSESSID=sess42; path=/\nSet-Cookie: appserver=a1\n");
  EXPECT_THAT(out, HasSubstr("posting login!\n"));
  EXPECT_THAT(out, HasSubstr("set-cookie_single: PHPSESSID=<hidden>\n"));
  EXPECT_THAT(out, Not(HasSubstr("sess42")));

  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "http://qeth.test/login.php");
  EXPECT_EQ(seen[0].header("Cookie"), std::nullopt);
  EXPECT_EQ(seen[0].body, "loginname=bob&password=");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, "http://qeth.test/game.php");
  EXPECT_EQ(seen[1].header("Cookie"), "PHPSESSID=sess42");
  EXPECT_EQ(seen[1].header("User-Agent"), "UA/1");
}

TEST_F(HttpTest, SingleRequestSendsTheCookieOnlyToTheGameServer) {
  // Plays two sites behind one proxy, told apart by host: qeth.test sends the client to
  // other.test, which sends it back to qeth.test.
  FakeGameServer proxy([](const FakeRequest& r) {
    if (r.host() == "qeth.test" && r.pathAndQuery() == "/start.php") {
      return FakeReply::status(301, "Moved").with("Location", "http://other.test/away.php");
    }
    if (r.host() == "other.test") return FakeReply::status(302, "Found").with("Location", "http://qeth.test:80/back.php");
    return FakeReply::ok("home");
  });
  setenv("TREVALO_USE_PROXY_SERVER", proxy.hostPort().c_str(), 1);

  PageReply reply = gameServerRequest(uri("/start.php"), std::nullopt,
                                      ConnectionData{"PHPSESSID=abc", "UA/1", *Uri::parseAbsolute("http://qeth.test/")});
  EXPECT_EQ(reply.body, "home");
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("Cookie"), "PHPSESSID=abc");
  EXPECT_EQ(seen[1].target, "http://other.test/away.php");
  // The cookie is decided anew for each hop: left out here, then sent again once the chain is back
  // on the game server.
  EXPECT_EQ(seen[1].header("Cookie"), std::nullopt);
  EXPECT_EQ(seen[2].header("Cookie"), "PHPSESSID=abc");  // port 80 named or not: the game server
}

TEST_F(HttpTest, SingleRequestRedirectFailures) {
  FakeGameServer game([](const FakeRequest& r) {
    // A 304 is treated like the other 3xx replies, so without a Location it is an error and not an
    // empty page.
    if (r.pathAndQuery() == "/cached.php") return FakeReply::status(304, "Not Modified");
    return FakeReply::status(302, "Found").with("Location", "/loop.php");
  });
  ConnectionData data{std::nullopt, "UA/1", *Uri::parseAbsolute(game.baseUrl())};

  try {
    gameServerRequest(uri("/cached.php"), std::nullopt, data);
    ADD_FAILURE() << "304 without Location did not fail";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Error parsing redirect: No location header");
  }
  try {
    gameServerRequest(uri("/loop.php"), std::nullopt, data);
    ADD_FAILURE() << "endless redirects did not fail";
  } catch (const InternalError& e) {
    EXPECT_THAT(e.message(), HasSubstr("Too many redirects"));
  }
  // One request for /cached.php, then /loop.php once plus its twenty redirects.
  EXPECT_EQ(game.requestCount(), 1u + 21u);
}

TEST_F(HttpTest, SingleRequestRetriesALocationWithBlanksAsPlus) {
  FakeGameServer game([](const FakeRequest& r) {
    if (r.pathAndQuery() == "/blank.php") return FakeReply::status(302, "Found").with("Location", "/a b.php");
    if (r.pathAndQuery() == "/bad.php") return FakeReply::status(302, "Found").with("Location", "/%zz");
    return FakeReply::ok("ok " + r.pathAndQuery());
  });
  ConnectionData data{std::nullopt, "UA/1", *Uri::parseAbsolute(game.baseUrl())};

  test_support::CapturedStdout capture;
  PageReply mended = gameServerRequest(uri("/blank.php"), std::nullopt, data);
  std::string out = capture.take();
  EXPECT_EQ(mended.body, "ok /a+b.php");
  EXPECT_EQ(out, "parseuriref fail: \"/a b.php\"\n");

  test_support::CapturedStdout capture2;
  EXPECT_THROW(gameServerRequest(uri("/bad.php"), std::nullopt, data), UserError);
  EXPECT_EQ(capture2.take(), "parseuriref fail: \"/%zz\"\n");  // and nothing else
}

TEST_F(HttpTest, FetchUrlReturnsAnyBodyAndFollowsNothing) {
  FakeGameServer host([](const FakeRequest& r) {
    if (r.pathAndQuery() == "/missing.txt") return FakeReply::status(404, "Not Found", "no such file");
    return FakeReply::status(302, "Found", "moved body").with("Location", "/elsewhere.txt");
  });
  Uri base = *Uri::parseAbsolute(host.baseUrl());

  EXPECT_EQ(fetchUrl("trevalo/3.0-beta", uri("/missing.txt").resolvedAgainst(base)), "no such file");
  // The body of the 302 itself is returned; the count of two requests below confirms that
  // /elsewhere.txt was never asked for.
  EXPECT_EQ(fetchUrl("trevalo/3.0-beta", uri("/data.txt").resolvedAgainst(base)), "moved body");
  auto seen = host.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("User-Agent"), "trevalo/3.0-beta");
  EXPECT_EQ(seen[0].header("Cookie"), std::nullopt);
}

TEST(HideCookieValues, ReplacesEveryValueAndKeepsNames) {
  struct Case {
    std::string in, out;
  };
  // Each part between semicolons keeps the text up to "=" and loses the rest. A first part without
  // "=" is hidden entirely, since it may be a value, while a later one such as HttpOnly stays.
  // Empty input stays empty.
  for (const Case& c : {Case{"PHPSESSID=abc", "PHPSESSID=<hidden>"},
                        Case{"PHPSESSID=abc; path=/; HttpOnly", "PHPSESSID=<hidden>; path=<hidden>; HttpOnly"},
                        Case{"bare", "<hidden>"}, Case{"a=", "a=<hidden>"}, Case{"", ""}}) {
    EXPECT_EQ(hideCookieValues(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace trevalo
