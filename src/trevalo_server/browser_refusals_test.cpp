#include "trevalo_server/browser_refusals.h"

#include <gtest/gtest.h>

#include "qeth/util.h"
#include "trevalo_server/responses.h"

namespace trevalo {
namespace {

TEST(BrowserRefusalsTest, OnlyTheProxysOwnOriginsAreOwn) {
  struct Case {
    const char* origin;
    uint16_t port;
    bool own;
  };
  const Case cases[] = {
      {"http://localhost:18481", 18481, true},
      {"http://127.0.0.1:18481", 18481, true},
      {"http://[::1]:18481", 18481, true},
      {"HTTP://LocalHost:18481", 18481, true},
      {"http://localhost", 80, true},
      {"http://localhost:80", 80, true},
      {"http://localhost", 18481, false},
      {"http://localhost:18482", 18481, false},
      {"https://localhost:18481", 18481, false},
      {"http://localhost:18481.evil.example", 18481, false},
      {"http://evil.example", 18481, false},
      {"http://localhost:18481/", 18481, false},
      {"null", 18481, false},
      {"", 18481, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(isOwnOrigin(c.origin, c.port), c.own);
  }
}

TEST(BrowserRefusalsTest, AnotherSitesPostAndALoginBodyThatIsNoFormAreRefused) {
  enum class Answer { GoesOn, Forbidden, LoginRefused };
  struct Case {
    const char* name;
    HttpMethod::Kind method;
    const char* target;
    Headers headers;
    std::string body;
    Answer answer;
  };
  const Header form{HeaderName::Known::ContentType, "application/x-www-form-urlencoded"};
  const Header evil{HeaderName::custom("Origin"), "http://evil.example"};
  const Header own{HeaderName::custom("Origin"), "http://localhost:18481"};
  using K = HttpMethod::Kind;
  const Case cases[] = {
      {"own origin", K::POST, "/login.php", {own, form}, "password=", Answer::GoesOn},
      {"no origin", K::POST, "/login.php", {form}, "password=", Answer::GoesOn},
      {"other origin", K::POST, "/login.php", {evil, form}, "password=", Answer::Forbidden},
      {"other origin, any page", K::POST, "/main.php", {evil, form}, "a=1", Answer::Forbidden},
      {"other origin, lower-case name", K::POST, "/main.php", {{HeaderName::custom("origin"), "null"}}, "",
       Answer::Forbidden},
      {"a second origin", K::POST, "/main.php", {own, evil}, "a=1", Answer::Forbidden},
      {"other origin, a GET", K::GET, "/main.php", {evil}, "", Answer::GoesOn},
      {"form with charset", K::POST, "/login.php",
       {{HeaderName::Known::ContentType, "Application/X-WWW-Form-Urlencoded ; charset=UTF-8"}}, "password=",
       Answer::GoesOn},
      {"multipart", K::POST, "/login.php",
       {{HeaderName::Known::ContentType, "multipart/form-data; boundary=b"}},
       "--b\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nsecret\r\n--b--", Answer::LoginRefused},
      {"json", K::POST, "/x/../login.php", {{HeaderName::Known::ContentType, "application/json"}},
       "{\"password\":\"secret\"}", Answer::LoginRefused},
      {"undeclared", K::POST, "/%6cogin.php", {}, "password=secret", Answer::LoginRefused},
      {"empty body", K::POST, "/login.php", {{HeaderName::Known::ContentType, "text/plain"}}, "", Answer::GoesOn},
      {"json elsewhere", K::POST, "/api.php", {{HeaderName::Known::ContentType, "application/json"}}, "{}",
       Answer::GoesOn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    request.method.kind = c.method;
    request.uri = makeUri(c.target);
    request.headers = c.headers;
    request.body = c.body;
    const std::optional<Response> refusal = refusalOf(request, request.uri, 18481);
    switch (c.answer) {
      case Answer::GoesOn:
        EXPECT_FALSE(refusal);
        break;
      case Answer::Forbidden:
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->code, (std::array<int, 3>{4, 0, 3}));
        EXPECT_EQ(refusal->headers, plainTextHeaders());
        EXPECT_EQ(refusal->body, kOtherOriginText);
        EXPECT_EQ(refusal->body.find('\n'), std::string::npos);
        break;
      case Answer::LoginRefused:
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->code, (std::array<int, 3>{2, 0, 0}));
        EXPECT_EQ(refusal->body, kLoginRefusedText);
        break;
    }
  }
}

}  // namespace
}  // namespace trevalo
