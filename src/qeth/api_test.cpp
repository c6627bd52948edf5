/*
 * Checks the JSON API readers at three depths: texts handed straight to the parsing helpers, a
 * reference with fake status pages behind it, and a requestFn that returns a chosen body and
 * records what was asked. Tables pair an input with its value or its expected failure. The type of
 * failure matters: malformed status fields raise InternalError, unreadable item names or string
 * counts UserError, and an answer that is not strict JSON ConnectionException.
 */
#include "qeth/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "qeth/util.h"
#include "testing/captured_stdout.h"
#include "testing/failures.h"
#include "testing/test_ref.h"

namespace trevalo {
namespace {

using ::testing::HasSubstr;
using test_support::internalErrorOf;

// A text that does not parse is reported and replaced by a default Json, so the test continues
// instead of dereferencing an empty optional.
Json parsed(const std::string& text) {
  auto value = Json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json{};
}

TEST(ApiNumbers, MemberReadingRules) {
  struct Case {
    std::string member;  // JSON text of the member "v", or "" for none
    std::optional<int64_t> expected;
  };
  // Rounding works on the decimal digits, not on a double: 2.5000000000000000001 has a non-zero
  // digit after the 5, so it goes up to 3, while a double would hold 2.5 and give 2. For 15e-1 the
  // digits are 15 and the scale -1; the dropped 5 is an exact half and 1 is odd, giving 2.
  // 9223372036854775807.5 rounds up to 2^63, one past the limit. The huge exponent stops growing
  // once past 10^12, so reading it cannot overflow. Strings may have a leading blank but no
  // trailing one and no fraction.
  const Case cases[] = {
      {"12", 12},
      {"1234.5", 1234},
      {"1235.5", 1236},
      {"2.5", 2},
      {"3.5", 4},
      {"-2.5", -2},
      {"-3.5", -4},
      {"2.5000000000000000001", 3},
      {"0.49999999999999999999", 0},
      {"1e2", 100},
      {"15e-1", 2},
      {"1e-400", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"9223372036854775807.5", std::nullopt},
      {"1e30", std::nullopt},
      {"1e999999999999999999999", std::nullopt},
      {"\"12\"", 12},
      {"\" 12\"", 12},
      {"\"-7\"", -7},
      {"\"12a\"", std::nullopt},
      {"\"12 \"", std::nullopt},
      {"\"1.5\"", std::nullopt},
      {"\"99999999999999999999\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"null", 0},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
      {"{}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The member text is pasted in as it stands, so string rows bring their own quotes; an empty
    // row leaves the member out altogether.
    const Json obj = parsed(c.member.empty() ? "{}" : "{\"v\":" + c.member + "}");
    if (c.expected) {
      EXPECT_EQ(readApiNumber(obj, "v"), *c.expected) << c.member;
    } else {
      // A missing member, a wrong type and a value out of range share one message, which names
      // only the member.
      EXPECT_EQ(internalErrorOf([&] { readApiNumber(obj, "v"); }), "Error parsing API number v") << c.member;
    }
  }
}

TEST(ApiInfo, FieldsOfTheStatus) {
  // Mixes the accepted number forms: 1234.5 is a half and goes to the even 1234, the string "12"
  // is read as 12 and then raised by one, and null counts as 0.
  const ApiInfo info = parseApiInfo(
      R"({"status":{"name":"Hero","turnsplayed":1234.5,"ascensions":"12","daysthisrun":null,"pwd":"abc"}})");
  EXPECT_EQ(info.apiName, "Hero");
  EXPECT_EQ(info.apiTurnsPlayed, 1234);
  EXPECT_EQ(info.apiAscension, 13);
  EXPECT_EQ(info.apiDaysThisRun, 0);
  EXPECT_EQ(info.apiPwd, "abc");
  EXPECT_EQ(parseApiInfo(R"({"status":{"name":"a","turnsplayed":1,"ascensions":0,"daysthisrun":2,"pwd":""}})")
                .apiAscension,
            1);
}

TEST(ApiInfo, MalformedStatusNamesTheField) {
  // The largest 64-bit ascensions value parses, but leaves no room for the added one, so it is
  // refused with the message of an unreadable number.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"status":{"name":7,"turnsplayed":1,"ascensions":0,"daysthisrun":2,"pwd":"p"}})", "Error parsing API text name"},
      {R"({"status":{"name":"a","turnsplayed":1,"ascensions":0,"daysthisrun":2}})", "Error parsing API text pwd"},
      {R"({"status":{"name":"a","turnsplayed":1,"ascensions":9223372036854775807,"daysthisrun":2,"pwd":"p"}})",
       "Error parsing API number ascensions"},
      {R"({"status":{"name":"a","turnsplayed":false,"ascensions":0,"daysthisrun":2,"pwd":"p"}})",
       "Error parsing API number turnsplayed"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(internalErrorOf([&] { parseApiInfo(text); }), message) << text;
  }
  EXPECT_THAT(internalErrorOf([] { parseApiInfo(R"({"inventory":{}})"); }), HasSubstr("status"));
  EXPECT_THAT(internalErrorOf([] { parseApiInfo("not json"); }), HasSubstr("API status"));
}

// The summary is read once, when the answer is made; every reader then
// takes it from the answer, and a malformed status fails each reader alike.
TEST(ApiInfo, ReadOncePerStatusAnswer) {
  const std::string text = R"({"status":{"name":"Hero","turnsplayed":5,"ascensions":2,"daysthisrun":4,"pwd":"p"}})";
  const auto answer = makeStatusAnswer(text);
  EXPECT_EQ(answer->text, text);
  ASSERT_TRUE(answer->summary);
  EXPECT_EQ(answer->summary->apiAscension, 3);

  // A reference whose slot holds an answer with a summary of its own: the
  // readers never go back to the text.
  auto t = test_support::makeTestRef();
  test_support::installFakePages(t.ref, "{}");
  // The copy's summary now disagrees with its text, which still says Hero, so the name returned
  // shows which of the two was read.
  auto kept = std::make_shared<StatusAnswer>(*answer);
  kept->summary->apiName = "from the summary";
  t.ref.processingStuff->getStatusFn = [kept](const RefType&) -> StatusAction { return [kept] { return kept; }; };
  EXPECT_EQ(getApiInfo(t.ref).apiName, "from the summary");
  EXPECT_EQ(runGetStatus(t.ref), text);

  // Making the answer does not throw: the failure is stored in it, and statusSummary rethrows it.
  const auto malformed = makeStatusAnswer(R"({"status":{"name":7}})");
  EXPECT_FALSE(malformed->summary);
  t.ref.processingStuff->getStatusFn = [malformed](const RefType&) -> StatusAction {
    return [malformed] { return malformed; };
  };
  // Two rounds, because raising the stored failure once must not use it up.
  for (int reader = 0; reader < 2; ++reader) {
    EXPECT_EQ(internalErrorOf([&] { getApiInfo(t.ref); }), "Error parsing API text name");
  }
}

TEST(ApiStrictJson, FirstCharacterAndTrailingText) {
  struct Case {
    std::string text;
    bool allowArray;
    bool accepted;
  };
  // A leading blank fails the first-character test before any parsing, while a trailing newline is
  // allowed. The last two rows pass that test or fail it by their first character alone, even
  // though arrays are allowed.
  const Case cases[] = {
      {"{}", false, true},      {"{}\n", false, true}, {" {}", false, false}, {"{} x", false, false},
      {"{}{}", false, false},   {"[1]", false, false}, {"[1]", true, true},   {"", true, false},
      {"{\"a\":", true, false}, {"\n[1]", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseStrictJson(c.text, c.allowArray).has_value(), c.accepted) << c.text;
  }
}

// A reference whose requestFn answers every request with body from finalPath
// and records what was asked.
struct ApiFixture {
  test_support::TestRef t = test_support::makeTestRef();
  std::vector<std::string> asked;
  std::vector<bool> resets;

  // The lambda captures this, so the fixture must stay in place while the reference is used. An
  // empty finalPath leaves the reply on the requested URI. A second call changes the reply but
  // keeps the recorded requests.
  void answer(std::string body, std::string finalPath = "") {
    test_support::installFakePages(t.ref, "{}");
    auto& ops = *t.ref.processingStuff;
    ops.requestFn = [this, body, finalPath](const RefType&, const Uri& uri, const OptParams&, bool reset) {
      asked.push_back(uri.toString());
      resets.push_back(reset);
      Uri final = uri;
      if (!finalPath.empty()) final = *Uri::parseReference(finalPath);
      std::promise<PageReply> p;
      // Fulfilled before the future is shared, so waiting for this reply returns at once.
      p.set_value(PageReply{body, final, {}});
      return p.get_future().share();
    };
  }
};

TEST(ApiRequests, StatusIsReturnedUnchangedWithoutReset) {
  ApiFixture f;
  // The trailing newline would be lost if the text were rebuilt from the parsed value.
  const std::string body = "{\"status\":{}}\n";
  f.answer(body);
  EXPECT_EQ(getStatus(f.t.ref), body);
  ASSERT_EQ(f.asked.size(), 1u);
  EXPECT_EQ(f.asked[0], "/api.php?what=status,inventory&for=trevalo+3.0-beta+by+Pellam&format=json");
  EXPECT_FALSE(f.resets[0]);
}

// An answer that is not strict JSON is printed in its frame and raised. Only
// the "status" member of an answer is built, but the whole answer is
// checked: a fault in the inventory alone still makes it no status at all.
TEST(ApiRequests, NonJsonStatusIsPrintedAndRaised) {
  // The first text fails on its leading blank; the second has a complete "status" but breaks off
  // inside the inventory.
  const std::string answers[] = {
      " {\"status\":{}}",
      R"({"status":{"name":"a","turnsplayed":1,"ascensions":0,"daysthisrun":2,"pwd":"p"},"inventory":{"1":2,"3":})",
  };
  for (const std::string& body : answers) {
    ApiFixture f;
    f.answer(body);
    test_support::CapturedStdout capture;
    try {
      getStatus(f.t.ref);
      ADD_FAILURE() << "no failure: " << body;
    } catch (const ConnectionException& e) {
      EXPECT_EQ(e.kind(), ConnectionException::Kind::ApiPage);
      EXPECT_EQ(e.printed(), "Error loading API, page returned: " + body);
    }
    EXPECT_EQ(capture.take(), "API status,inventory returned:\n  ===\n\n" + body + "\n\n  ===\n\n\n");
    // The same text without a request gives InternalError, since the printed frame and the ApiPage
    // failure belong to answers read from the game.
    EXPECT_THAT(internalErrorOf([&] { parseApiInfo(body); }), HasSubstr("not a JSON object")) << body;
  }
}

TEST(ApiRequests, StatusAnsweredByTheLoginPage) {
  ApiFixture f;
  f.answer("<html>", "/login.php");
  try {
    getStatus(f.t.ref);
    ADD_FAILURE() << "no failure";
  } catch (const ConnectionException& e) {
    // The final path decides here: judged by its body, "<html>" would have raised the ApiPage kind
    // instead.
    EXPECT_EQ(e.kind(), ConnectionException::Kind::NotLoggedIn);
  }
}

TEST(ApiRequests, ItemAnswers) {
  ApiFixture f;
  f.answer("[1,2]");
  // An item answer may be an array at the top, which a status answer may not.
  EXPECT_EQ(getItemInfoObj(25, f.t.ref), parsed("[1,2]"));
  EXPECT_EQ(f.asked.at(0), "/api.php?what=item&for=trevalo+3.0-beta+by+Pellam&format=json&id=25");
  EXPECT_FALSE(f.resets.at(0));

  f.answer("oops");
  test_support::CapturedStdout capture;
  EXPECT_THROW(getItemInfoObj(25, f.t.ref), ConnectionException);
  EXPECT_EQ(capture.take(), "API item returned:\n  ===\n\noops\n\n  ===\n\n\n");
}

TEST(ApiInventory, CountsInTextOrder) {
  auto t = test_support::makeTestRef();
  test_support::installFakePages(t.ref, R"({"status":{},"inventory":{"3":"4","1":2,"7":2.5,"8":3.5}})");
  using Pairs = std::vector<std::pair<int64_t, int64_t>>;
  // The order is that of the text, not of the ids; 2.5 and 3.5 go to their even neighbours 2 and
  // 4.
  EXPECT_EQ(getInventoryCounts(t.ref), (Pairs{{3, 4}, {1, 2}, {7, 2}, {8, 4}}));
  EXPECT_EQ(getCharStatusObj(t.ref), parsed("{}"));
}

TEST(ApiInventory, MalformedInventories) {
  struct Case {
    std::string status;
    bool userError;  // else InternalError
  };
  // Names and string counts go through read_e and raise UserError, also when too large. A number
  // that does not fit, a count of another type, or an inventory that is missing or no object
  // raises InternalError.
  const Case cases[] = {
      {R"({"status":{},"inventory":{"x":1}})", true},
      {R"({"status":{},"inventory":{"1":"2a"}})", true},
      {R"({"status":{},"inventory":{"1":"99999999999999999999"}})", true},
      {R"({"status":{},"inventory":{"99999999999999999999":1}})", true},
      {R"({"status":{},"inventory":{"1":true}})", false},
      {R"({"status":{},"inventory":{"1":1e30}})", false},
      {R"({"status":{},"inventory":[]})", false},
      {R"({"status":{}})", false},
  };
  for (const auto& c : cases) {
    // A new reference per row, so no status from an earlier row can answer.
    auto t = test_support::makeTestRef();
    test_support::installFakePages(t.ref, c.status);
    if (c.userError) {
      EXPECT_THROW(getInventoryCounts(t.ref), UserError) << c.status;
    } else {
      EXPECT_THROW(getInventoryCounts(t.ref), InternalError) << c.status;
    }
  }
}

}  // namespace
}  // namespace trevalo
