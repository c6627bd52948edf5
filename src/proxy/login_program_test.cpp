// The login through the trevalo program, against the fake game over real
// sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "proxy/login.h"
#include "qeth/util.h"
#include "testing/program_fixture.h"

namespace trevalo {
namespace {

using test_support::BrowserReply;
using test_support::FakeReply;
using test_support::gamePage;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kGameCookie = "PHPSESSID=n3wgamec00kie; path=/";
// The bare value, so that the secrecy checks also find it where it is printed without its name or
// attributes.
constexpr const char* kGameCookieValue = "n3wgamec00kie";
// The form that is let through: "password" is there but empty, and "response" carries the answer
// to the challenge.
constexpr const char* kHashForm = "loginname=hero&password=&challenge=c0ffee&response=5ecretha5h&secure=1";

class LoginProgramTest : public test_support::ProgramFixture {
 protected:
  // The default reply is a successful login. A test that needs another one replaces it before
  // posting.
  LoginProgramTest() { game_.setReply("/login.php", FakeReply::ok("Welcome").with("Set-Cookie", kGameCookie)); }

  // Counts by exact path and query, which leaves out the status and state requests that a login
  // also causes. A login under another spelling of the path would not be counted either.
  size_t loginPosts() const {
    size_t posts = 0;
    for (const auto& request : game_.pageRequests()) {
      if (request.method == "POST" && request.pathAndQuery() == "/login.php") ++posts;
    }
    return posts;
  }
  // Neither the game's cookie nor a password reached the output or a text log.
  void expectNoSecrets(const std::string& secret) {
    // Reads what has been written so far. A missing text proves something only after the output or
    // log in question has arrived, so callers wait for a later line first.
    const std::string output = process_->output();
    EXPECT_THAT(output, Not(HasSubstr(kGameCookieValue)));
    EXPECT_THAT(output, Not(HasSubstr(secret)));
    const std::string logs = textLogs();
    EXPECT_THAT(logs, Not(HasSubstr(kGameCookieValue)));
    EXPECT_THAT(logs, Not(HasSubstr(secret)));
  }
};

TEST_F(LoginProgramTest, AClearTextLoginIsRefused) {
  const BrowserReply reply = post("/login.php", "loginname=hero&password=pl4intextpw");
  // The trailing space belongs to the status line: the reason phrase is empty.
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 ");
  EXPECT_EQ(reply.headers, htmlHeaders());
  EXPECT_EQ(reply.body, kLoginRefusedText);
  EXPECT_EQ(loginPosts(), 0u);
  // The page worker's log lines of the request are written before the next
  // request's; that request's answer means they are there.
  get("/main.php");
  test_support::waitForFiles(dir_.path(), [&] { return textLogs().find("/main.php") != std::string::npos; });
  // Shows that the request itself was logged, so the missing password below is not just the result
  // of an empty log.
  EXPECT_THAT(textLogs(), HasSubstr("/login.php"));
  expectNoSecrets("pl4intextpw");
  EXPECT_THAT(process_->output(), Not(HasSubstr("Logging in...")));
}

TEST_F(LoginProgramTest, NoWayOfWritingAClearTextLoginReachesTheGame) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    HeaderPairs headers;
  };
  const HeaderPairs multipart = {{"Content-Type", "multipart/form-data; boundary=b"}};
  // Other spellings of the path, repeated, capitalised and array-style password fields, passwords
  // in the query, and bodies that are not URL-encoded forms. The multipart case has a trap: one
  // part holds "&password=&", so splitting the raw body at "&" would find an empty "password"
  // field and take it for the hash form, although the real password stands in another part.
  const Case cases[] = {
      {"POST", "/x/../login.php", "loginname=nobody&password=pl4intextpw", {}},
      {"POST", "/login.php/", "loginname=nobody&password=pl4intextpw", {}},
      {"POST", "/login.php;x", "loginname=nobody&password=pl4intextpw", {}},
      {"POST", "/%6cogin.php", "loginname=nobody&password=pl4intextpw", {}},
      {"POST", "/login.php", "loginname=nobody&password=&password=pl4intextpw", {}},
      {"POST", "/login.php", "loginname=nobody&Password=pl4intextpw&password=", {}},
      {"POST", "/login.php", "loginname=nobody&password=&password%5B%5D=pl4intextpw", {}},
      {"POST", "/login.php?password=pl4intextpw", "loginname=nobody&password=", {}},
      {"GET", "/login.php?loginname=hero&password=pl4intextpw", "", {}},
      {"POST", "/login.php",
       "--b\r\nContent-Disposition: form-data; name=\"loginname\"\r\n\r\nnobody\r\n--b\r\nContent-Disposition: "
       "form-data; name=\"password\"\r\n\r\npl4intextpw\r\n--b\r\nContent-Disposition: form-data; "
       "name=\"x\"\r\n\r\n&password=&\r\n--b--\r\n",
       multipart},
      {"POST", "/login.php", "{\"loginname\":\"nobody\",\"password\":\"pl4intextpw\"}",
       {{"Content-Type", "application/json"}}},
      {"POST", "/login.php", "{\"loginname\":\"nobody\",\"password\":\"pl4intextpw\"}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    // Counts every page request and not just loginPosts(), which would miss a login forwarded
    // under one of the altered paths.
    const size_t before = game_.pageRequests().size();
    const BrowserReply reply = test_support::browserRequest(port_, c.method, c.target, kCookie, c.body, c.headers);
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 ");
    EXPECT_EQ(reply.headers, htmlHeaders());
    EXPECT_EQ(reply.body, kLoginRefusedText);
    EXPECT_EQ(game_.pageRequests().size(), before);
  }
  get("/main.php");
  // The log is written after the answer, so the test waits for the later request's line before it
  // looks for missing text.
  test_support::waitForFiles(dir_.path(), [&] { return textLogs().find("/main.php") != std::string::npos; });
  expectNoSecrets("pl4intextpw");
  // Nothing of a refused login's body is logged, its login name neither.
  EXPECT_THAT(textLogs(), Not(HasSubstr("nobody")));
  EXPECT_THAT(process_->output(), Not(HasSubstr("Logging in...")));
}

TEST_F(LoginProgramTest, APostFromAnotherSiteIsRefusedAndForwardsNothing) {
  struct Case {
    std::string target;
    std::optional<std::string> origin;
    bool served;
  };
  const std::string port = std::to_string(port_);
  // Scheme, host and port must all fit. Another site, the literal "null" and the neighbouring port
  // are refused, also on a page other than the login. The three loopback names with the program's
  // own port are served, and so is a request without an "Origin".
  const Case cases[] = {
      {"/login.php", "http://evil.example", false},
      {"/login.php", "null", false},
      {"/login.php", "http://localhost:" + std::to_string(port_ + 1), false},
      {"/main.php", "http://evil.example", false},
      {"/login.php", "http://localhost:" + port, true},
      {"/login.php", "http://127.0.0.1:" + port, true},
      {"/login.php", "http://[::1]:" + port, true},
      {"/login.php", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.origin.value_or("(no Origin)"));
    const size_t before = game_.pageRequests().size();
    const size_t loginsBefore = loginPosts();
    HeaderPairs headers;
    if (c.origin) headers.emplace_back("Origin", *c.origin);
    // The same valid hash form in each case, so a refusal can come only from the "Origin".
    const BrowserReply reply = post(c.target, kHashForm, headers);
    if (c.served) {
      EXPECT_EQ(reply.statusLine, "HTTP/1.1 302 ");
      EXPECT_EQ(loginPosts(), loginsBefore + 1);
      continue;
    }
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 403 ");
    EXPECT_EQ(reply.headers, (HeaderPairs{{"Content-Type", "text/plain; charset=UTF-8"}, {"Cache-Control", "no-cache"}}));
    EXPECT_EQ(reply.body, kOtherOriginText);
    // No request at all may reach the game, whichever page was asked for.
    EXPECT_EQ(game_.pageRequests().size(), before);
  }
}

TEST_F(LoginProgramTest, AHashLoginIsForwardedAndRedirectsToTheGame) {
  const BrowserReply reply = post("/login.php", kHashForm);
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 302 ");
  // The order is fixed: the default headers, then those kept from the game, then "Location".
  EXPECT_EQ(reply.headers, (HeaderPairs{{"Content-Type", "text/html; charset=UTF-8"},
                                        {"Cache-Control", "no-cache"},
                                        {"Set-Cookie", kGameCookie},
                                        {"Location", "game.php"}}));
  EXPECT_EQ(reply.body, "Welcome");
  ASSERT_EQ(loginPosts(), 1u);
  // The form must arrive byte for byte, since the game checks the response in it, and without a
  // "Cookie" header.
  for (const auto& request : game_.pageRequests()) {
    if (request.pathAndQuery() != "/login.php") continue;
    EXPECT_EQ(request.body, kHashForm);
    EXPECT_EQ(request.header("Cookie"), std::nullopt);
  }
  // Output may lag behind the answer. This line is printed after the two checked next, so once it
  // is there they are too.
  EXPECT_TRUE(process_->waitForOutput("login.php redirect"));
  EXPECT_THAT(process_->output(), HasSubstr("Logging in as Hero (ascension 5)\n"));
  EXPECT_THAT(process_->output(), HasSubstr("new_cookie: Just <hidden>\n"));

  // The browser comes back with the game's cookie.
  const std::string cookie = std::string(kGameCookie).substr(0, std::string(kGameCookie).find(';'));
  // Cutting at ";" leaves "PHPSESSID=n3wgamec00kie", which is what a browser sends back. The
  // suffixes show that the page passed through the scripts in the usual order.
  EXPECT_EQ(get("/game.php", cookie).body, gamePage("page /game.php") + "[processed][intercepted][automated][printed]");
  EXPECT_EQ(game_.pageRequests().back().header("Cookie"), cookie);
  expectNoSecrets(kGameCookieValue);
}

TEST_F(LoginProgramTest, ALoginCompressesTheLogOfAnEarlierAscension) {
  const std::filesystem::path raw = dir_.path() / "base" / "logs" / "raw";
  std::filesystem::create_directories(raw);
  {
    // The inner block closes the database before the login, so the program finds a finished file
    // that nobody holds open.
    Database earlier((raw / "Hero-4.ascension-log.sqlite3").string());
    execDatabase(earlier, "CREATE TABLE pageloads(idx INTEGER PRIMARY KEY, pagetext TEXT)", {});
    execDatabase(earlier, "INSERT INTO pageloads(pagetext) VALUES('an earlier run')", {});
  }
  EXPECT_EQ(post("/login.php", kHashForm).statusLine, "HTTP/1.1 302 ");
  // Compression runs in the background after the redirect. The test waits for both halves, the new
  // archive and the removal of the raw file, as the first can be seen before the second.
  EXPECT_TRUE(test_support::waitForFiles(raw, [&] {
    return std::filesystem::exists(raw / "Hero-4.ascension-log.sqlite3.bz2") &&
           !std::filesystem::exists(raw / "Hero-4.ascension-log.sqlite3");
  }));
  EXPECT_TRUE(process_->waitForOutput("compression ok, removing file "));
  // The character is in ascension 5, so 4 counts as earlier and is compressed, while the log of
  // the current run stays as it is.
  EXPECT_FALSE(std::filesystem::exists(raw / "Hero-5.ascension-log.sqlite3.bz2"));
}

TEST_F(LoginProgramTest, ALoginWithoutACookieShowsTheGamesPage) {
  // Replaces the fixture's reply with one that sets no cookie, which is how a rejected login is
  // recognised.
  game_.setReply("/login.php", FakeReply::ok("Wrong password"));
  const BrowserReply reply = post("/login.php", kHashForm);
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 ");
  EXPECT_EQ(reply.headers, htmlHeaders());
  // The game's page goes through the printer script only, with none of the other suffixes of a
  // normal page.
  EXPECT_EQ(reply.body, "Wrong password[printed]");
  EXPECT_TRUE(process_->waitForOutput("Error: No cookie from logging in!"));
  EXPECT_THAT(process_->output(), HasSubstr("new_cookie: Nothing\n"));
}

TEST_F(LoginProgramTest, ALoginWhoseStateCannotBeLoadedKeepsTheCookieButNotTheRedirect) {
  // Makes the status unreadable, so the login itself succeeds and the load after it fails.
  game_.setStatusReply(FakeReply::ok("<html>The game is busy</html>"));
  const BrowserReply reply = post("/login.php", kHashForm);
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 302 ");
  // The cookie is kept, so the browser is logged in although there is no "Location" to follow.
  EXPECT_EQ(reply.headers, (HeaderPairs{{"Content-Type", "text/html; charset=UTF-8"},
                                        {"Cache-Control", "no-cache"},
                                        {"Set-Cookie", kGameCookie}}));
  // The last line printed for this failure; waiting for it means the explanation before it has
  // arrived as well.
  EXPECT_TRUE(process_->waitForOutput("Login error: "));
  EXPECT_THAT(process_->output(), HasSubstr("Error: Failed to read state. This can happen if you try to log in"));
  EXPECT_THAT(process_->output(), Not(HasSubstr("login.php redirect")));
  expectNoSecrets(kGameCookieValue);
}

}  // namespace
}  // namespace trevalo
