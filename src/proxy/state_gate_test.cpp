/*
 * Runs stateGate and pagePasswordCheck against the fake game of the pipeline fixture. request()
 * builds a context whose state is readable or not as the test chooses, and handler() counts its
 * runs. The gate tests tell the outcomes apart by that count, the requests the game received, the
 * printed text and the response body. The password test calls the check directly on the merged
 * query and body parameters.
 */
#include "proxy/state_gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "page_messages.h"
#include "proxy/request_operations.h"
#include "testing/pipeline_fixture.h"
#include "testing/stdout_lines.h"

namespace trevalo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test_support::FakeReply;
using test_support::gamePage;
using test_support::StdoutLines;

constexpr const char* kWarning =
    "Error: Can't read state! Don't log in for the first time in a day while in a fight or choice noncombat, and "
    "don't log in while in valhalla!\n";

class StateGateTest : public test_support::PipelineFixture {
 protected:
  // The request as the dispatch hands it over, with the state readable or not.
  RequestContext request(const std::string& target, bool readable, const OptParams& body = std::nullopt) {
    RequestContext r;
    r.requestRef = session_.requestRef();
    r.prepared = loadState(r.requestRef, operations_);
    // Overwritten after loadState, which fills the whole reference, and before pageFetch copies
    // r.prepared, so the gate and the fetch see the same flag.
    r.prepared.stateValid = readable;
    r.requestUri = makeUri(target);
    r.bodyParams = body;
    r.queryParams = getQueryParams(r.requestUri).value_or(Params{});
    // Captures copies, because r is a local that this function returns; get() makes the fetch wait
    // for the finished page.
    r.pageFetch = [prepared = r.prepared, uri = r.requestUri, body](const RequestContext&) {
      return prepared.processing().processPageFn(prepared, uri, body).get();
    };
    return r;
  }
  PageHandler handler() {
    return [this] {
      ++handlerRuns_;
      return Response{};
    };
  }
  int handlerRuns_ = 0;
};

TEST_F(StateGateTest, AReadableStateRunsTheHandler) {
  StdoutLines out;
  stateGate(handler(), request("/custom-settings", true));
  EXPECT_EQ(handlerRuns_, 1);
  EXPECT_TRUE(game_.pageRequests().empty());
  EXPECT_THAT(out.text(), Not(HasSubstr("Can't read state")));
}

TEST_F(StateGateTest, TheLoginAlwaysPasses) {
  StdoutLines out;
  // The state is unreadable here, so the path alone lets the handler run.
  stateGate(handler(), request("/login.php", false, Params{{"password", ""}}));
  EXPECT_EQ(handlerRuns_, 1);
  EXPECT_THAT(out.text(), Not(HasSubstr("Can't read state")));
}

TEST_F(StateGateTest, AnUnreadableStateShowsTheGamesAnswerInstead) {
  StdoutLines out;
  const Response response = stateGate(handler(), request("/custom-settings?pwd=1", false, Params{{"a", "b"}}));
  EXPECT_EQ(handlerRuns_, 0);
  EXPECT_THAT(out.text(), HasSubstr(kWarning));
  // The fake page echoes path and query; the two suffixes show that processing and then the
  // printer ran on it.
  EXPECT_EQ(response.body, gamePage("page /custom-settings?pwd=1") + "[processed][printed]");
  ASSERT_EQ(game_.pageRequests().size(), 1u);
  // The body parameters make the fetch a POST, and the query still travels in the target.
  EXPECT_EQ(game_.pageRequests()[0].method, "POST");
  EXPECT_EQ(game_.pageRequests()[0].pathAndQuery(), "/custom-settings?pwd=1");
}

TEST_F(StateGateTest, AFightOrChoiceAnswerGetsTheRedBoxAndNoPrinter) {
  for (const char* page : {"/fight.php", "/choice.php"}) {
    SCOPED_TRACE(page);
    // The redirect makes the fetch end on a path other than the requested /custom-logs, which is
    // what selects the red box.
    game_.setReply("/custom-logs", FakeReply::status(302, "Found").with("Location", page));
    StdoutLines out;
    const Response response = stateGate(handler(), request("/custom-logs", false));
    EXPECT_EQ(response.body, add_error_message_to_page("Error: trevalo can't read state!",
                                                       gamePage(std::string("page ") + page) + "[processed]"));
    EXPECT_EQ(response.headers.size(), 2u);
  }
  EXPECT_EQ(handlerRuns_, 0);
}

TEST_F(StateGateTest, AFailedFetchIsAnsweredUnchanged) {
  FakeReply broken;
  broken.closeInstead = true;
  game_.setReply("/custom-logs", broken);
  StdoutLines out;
  const Response response = stateGate(handler(), request("/custom-logs", false));
  // The error text arrives as the page body, without the mark the printer would have added.
  EXPECT_THAT(response.body, HasSubstr("process-page.lua exception: "));
  EXPECT_THAT(response.body, Not(HasSubstr("[printed]")));
}

TEST_F(StateGateTest, ThePasswordCheckComparesTheFirstPwdWithTheFormToken) {
  struct Case {
    std::string target;
    OptParams body;
    bool passes;
  };
  // The first two rows show that a query "pwd" comes before one in the body, and the next two that
  // the first of two in the query counts. A body "pwd" is used when the query has none. Both the
  // name and the value are case-sensitive.
  const Case cases[] = {
      {"/p?pwd=formtoken", Params{{"pwd", "wrong"}}, true},
      {"/p?pwd=wrong", Params{{"pwd", "formtoken"}}, false},
      {"/p?pwd=formtoken&pwd=wrong", std::nullopt, true},
      {"/p?pwd=wrong&pwd=formtoken", std::nullopt, false},
      {"/p", Params{{"pwd", "formtoken"}}, true},
      {"/p?pwd=", std::nullopt, false},
      {"/p?pwd=FORMTOKEN", std::nullopt, false},
      {"/p?PWD=formtoken", std::nullopt, false},
      {"/p", std::nullopt, false},
  };
  const RefType prepared = prepare();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(pagePasswordCheck(allParameters(makeUri(c.target), c.body), prepared), c.passes);
  }
  game_.setCharacter("Hero", 4, 2, "");
  // The checks above left a status in the old slot, and getApiInfo would go on reading it. A new
  // slot makes the next check ask the game for the character just set.
  prepared.sessionData().cachedStatus->set(std::make_shared<StatusSlot>());
  EXPECT_TRUE(pagePasswordCheck(allParameters(makeUri("/p?pwd="), std::nullopt), prepared));
}

}  // namespace
}  // namespace trevalo
