#include "proxy/login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "proxy/request_operations.h"
#include "qeth/api.h"
#include "qeth/util.h"
#include "testing/pipeline_fixture.h"
#include "testing/stdout_lines.h"

namespace trevalo {
namespace {

using test_support::FakeReply;
using test_support::FakeRequest;
using test_support::gamePage;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::StdoutLines;

constexpr const char* kNewCookie = "PHPSESSID=fr3shc00kie; path=/";
constexpr const char* kCookieValue = "fr3shc00kie";

std::vector<std::pair<std::string, std::string>> headerPairs(const Response& response) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& header : response.headers) pairs.emplace_back(header.name.text(), header.value);
  return pairs;
}

// Fails the test when needles do not appear in text in this order.
void expectInOrder(const std::string& text, const std::vector<std::string>& needles) {
  size_t pos = 0;
  for (const auto& needle : needles) {
    const size_t found = text.find(needle, pos);
    ASSERT_NE(found, std::string::npos) << "missing after position " << pos << ": " << needle << "\nin:\n" << text;
    pos = found + needle.size();
  }
}

class LoginTest : public test_support::PipelineFixture {
 protected:
  LoginTest() { game_.setReply("/login.php", FakeReply::ok("Welcome back").with("Set-Cookie", kNewCookie)); }

  Response login(const Params& body, const std::string& target = "/login.php") {
    const RefType prepared = prepare();
    return handleLogin(session_.requestRef(), makeUri(target), prepared, body,
                       [this](const std::string& name, int64_t ascension) {
                         compressions_.push_back(name + "-" + std::to_string(ascension));
                         outputAtCompression_ = out_ ? out_->text() : "";
                       });
  }
  std::vector<FakeRequest> loginRequests() const {
    std::vector<FakeRequest> posts;
    for (const auto& request : game_.pageRequests()) {
      if (request.pathAndQuery().rfind("/login.php", 0) == 0) posts.push_back(request);
    }
    return posts;
  }
  // Every text-log line written so far.
  std::string textLogs() {
    session_.runLogs();
    std::string all;
    for (const char* log : {"files-downloaded.txt", "timing-log.txt", "lua-log.txt", "http-log.txt"}) {
      for (const auto& line : test_support::fileLines(log)) all += line + "\n";
    }
    return all;
  }

  std::vector<std::string> compressions_;
  std::string outputAtCompression_;
  StdoutLines* out_ = nullptr;
};

TEST_F(LoginTest, OnlyTheHashFormWithoutAnyPasswordValueIsForwarded) {
  struct Case {
    Params body;
    std::string target;
    bool forwarded;
  };
  const Case cases[] = {
      // The game's hash form, also on the login page written another way.
      {{{"loginname", "hero"}, {"password", ""}, {"challenge", "c1"}, {"response", "r1"}}, "/login.php", true},
      {{{"loginname", "hero"}, {"password", ""}, {"Password", ""}}, "/login.php?x=1", true},
      {{{"password", ""}, {"response", "r1"}}, "/x/../login.php", true},
      // Any password field with a value, wherever it stands, is refused: a
      // server may take the last of repeated fields, or read any spelling.
      {{{"password", ""}, {"password", "s3cret"}}, "/login.php", false},
      {{{"Password", "s3cret"}, {"password", ""}}, "/login.php", false},
      {{{"password", ""}, {"PASSWORD", "s3cret"}}, "/login.php", false},
      {{{"password", ""}, {"password[]", "s3cret"}}, "/login.php", false},
      {{{"password", ""}, {" password", "s3cret"}}, "/login.php", false},
      {{{"password", ""}}, "/login.php?password=s3cret", false},
      {{{"password", ""}}, "/login.php?pass%77ord=s3cret", false},
      {{}, "/login.php?loginname=hero&password=s3cret", false},
      {{{"loginname", "hero"}}, "/login.php", false},
      {{{"loginname", "hero"}, {"password", "s3cret"}}, "/login.php", false},
      {{{"password", "s3cret"}, {"password", ""}}, "/login.php", false},
      {{{"loginname", "hero"}}, "/login.php?password=", false},
      {{{"Password", ""}}, "/login.php", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.body.size()));
    const size_t postsBefore = loginRequests().size();
    StdoutLines out;
    const Response response = login(c.body, c.target);
    const std::string printed = out.text();
    EXPECT_THAT(printed, Not(HasSubstr("s3cret")));
    if (c.forwarded) {
      EXPECT_EQ(response.code, (std::array<int, 3>{3, 0, 2}));
      EXPECT_EQ(loginRequests().size(), postsBefore + 1);
      continue;
    }
    EXPECT_EQ(response.code, (std::array<int, 3>{2, 0, 0}));
    EXPECT_EQ(headerPairs(response), (std::vector<std::pair<std::string, std::string>>{
                                         {"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}}));
    EXPECT_EQ(response.body, kLoginRefusedText);
    EXPECT_EQ(loginRequests().size(), postsBefore);
    EXPECT_THAT(printed, Not(HasSubstr("Logging in")));
  }
  EXPECT_THAT(textLogs(), Not(HasSubstr("s3cret")));
}

TEST_F(LoginTest, AHashLoginRedirectsToTheGameWithItsCookie) {
  // A status kept from before the login, of another character.
  auto stale = std::make_shared<StatusSlot>();
  stale->status = makeStatusAnswer(
      "{\"status\":{\"name\":\"Other\",\"turnsplayed\":1,\"ascensions\":0,\"daysthisrun\":1,\"pwd\":\"x\"}}");
  session_.requestRef().sessionData().cachedStatus->set(stale);

  StdoutLines out;
  out_ = &out;
  const Params form = {{"loginname", "hero"}, {"password", ""}, {"challenge", "c1"}, {"response", "r1"}};
  const RefType prepared = prepare();
  const size_t requestsBefore = game_.server().requestCount();
  const Response response = handleLogin(session_.requestRef(), makeUri("/login.php"), prepared, form,
                                        [this](const std::string& name, int64_t ascension) {
                                          compressions_.push_back(name + "-" + std::to_string(ascension));
                                          outputAtCompression_ = out_->text();
                                        });
  const std::string printed = out.text();
  out_ = nullptr;

  EXPECT_EQ(response.code, (std::array<int, 3>{3, 0, 2}));
  EXPECT_EQ(headerPairs(response),
            (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/html; charset=UTF-8"},
                                                              {"Cache-Control", "no-cache"},
                                                              {"Set-Cookie", kNewCookie},
                                                              {"Location", "game.php"}}));
  EXPECT_EQ(response.body, "Welcome back");

  // The form went on a connection of its own, without the browser's cookie.
  const auto posts = loginRequests();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].body, "loginname=hero&password=&challenge=c1&response=r1");
  EXPECT_EQ(posts[0].header("Cookie"), std::nullopt);
  EXPECT_NE(posts[0].connection, game_.server().requests().back().connection);

  // Everything after it carries the whole new cookie.
  const auto all = game_.server().requests();
  ASSERT_GT(all.size(), requestsBefore + 1);
  for (size_t i = requestsBefore; i < all.size(); ++i) {
    if (all[i].pathAndQuery() == "/login.php") continue;
    SCOPED_TRACE(all[i].pathAndQuery());
    EXPECT_EQ(all[i].header("Cookie"), kNewCookie);
  }

  expectInOrder(printed, {
                             "Logging in...\n",
                             "posting login!\n",
                             "Login fetch \"/login.php\", gave \"/login.php\"\n",
                             "new_cookie: Just <hidden>\n",
                             "login.php getting state\n",
                             "New login: (Just \"" + md5Hex(kCookieValue) + "\"," + game_.baseUrl() + ",\"Hero\",5)\n",
                             "Logging in as Hero (ascension 5)\n",
                             "loaded settings: nothing\n",
                             "login.php redirect\n",
                         });
  EXPECT_THAT(printed.substr(printed.find("Logging in...")), Not(HasSubstr("Other")));
  EXPECT_THAT(printed, Not(HasSubstr(kCookieValue)));
  EXPECT_THAT(textLogs(), Not(HasSubstr(kCookieValue)));

  // The compression starts once, for the new character, after the settings.
  EXPECT_EQ(compressions_, std::vector<std::string>{"Hero-5"});
  EXPECT_THAT(outputAtCompression_, HasSubstr("loaded settings: "));
  EXPECT_THAT(outputAtCompression_, Not(HasSubstr("login.php redirect")));
  EXPECT_NE(session_.requestRef().sessionData().cachedStatus->get(), stale);
}

TEST_F(LoginTest, TheGamesOwnLocationStaysBeforeGamePhp) {
  game_.setReply("/login.php",
                 FakeReply::ok("moved").with("Set-Cookie", kNewCookie).with("Location", "/main.php?first=1"));
  const Response response = login({{"password", ""}});
  EXPECT_EQ(headerPairs(response),
            (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/html; charset=UTF-8"},
                                                              {"Cache-Control", "no-cache"},
                                                              {"Set-Cookie", kNewCookie},
                                                              {"Location", "/main.php?first=1"},
                                                              {"Location", "game.php"}}));
}

TEST_F(LoginTest, WithoutACookieTheGamesPageIsPrinted) {
  game_.setReply("/login.php", FakeReply::ok("Bad password").with("Location", "/login.php?bad=1"));
  StdoutLines out;
  const Response response = login({{"password", ""}, {"response", "wrong"}});
  EXPECT_EQ(response.code, (std::array<int, 3>{2, 0, 0}));
  EXPECT_EQ(headerPairs(response),
            (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/html; charset=UTF-8"},
                                                              {"Cache-Control", "no-cache"},
                                                              {"Location", "/login.php?bad=1"}}));
  EXPECT_EQ(response.body, "Bad password[printed]");
  expectInOrder(out.text(),
                {"new_cookie: Nothing\n", "Error: No cookie from logging in!\n",
                 "  headers: [(\"Location\",\"/login.php?bad=1\")]\n", "  url: " + game_.baseUrl() + "login.php\n"});
  EXPECT_THAT(out.text(), Not(HasSubstr("login.php redirect")));
  EXPECT_TRUE(compressions_.empty());
}

TEST_F(LoginTest, AFailedStateLoadStillHandsOverTheCookie) {
  game_.setStatusReply(FakeReply::ok("<html>The game is busy</html>"));
  StdoutLines out;
  const Response response = login({{"password", ""}});
  EXPECT_EQ(response.code, (std::array<int, 3>{3, 0, 2}));
  EXPECT_EQ(
      headerPairs(response),
      (std::vector<std::pair<std::string, std::string>>{
          {"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}, {"Set-Cookie", kNewCookie}}));
  EXPECT_EQ(response.body, "Welcome back");
  const std::string printed = out.text();
  expectInOrder(printed, {"new_cookie: Just <hidden>\n", "loadstate exception: ",
                          "Error: Failed to read state. This can happen if you try to log in for the first time in a "
                          "day while in combat, in a choice adventure or in valhalla.\n",
                          "Login error: "});
  EXPECT_THAT(printed, Not(HasSubstr("login.php redirect")));
  EXPECT_THAT(printed, Not(HasSubstr(kCookieValue)));
  EXPECT_TRUE(compressions_.empty());
}

TEST_F(LoginTest, AFailedForwardIsRaised) {
  FakeReply broken;
  broken.closeInstead = true;
  game_.setReply("/login.php", broken);
  EXPECT_ANY_THROW(login({{"password", ""}}));
  EXPECT_TRUE(compressions_.empty());
}

}  // namespace
}  // namespace trevalo
