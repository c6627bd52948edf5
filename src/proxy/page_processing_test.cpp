/*
 * Drives processPage against a fake game and compares what comes out on different sides: the
 * PageResult the caller gets, the requests the game received, and the rows of the pageloads table.
 * A test usually gets a reference from prepare(), sets game replies and the process-page script,
 * and awaits the handle that processPage returns. The row is completed with a status fetched after
 * the page, so it can arrive later than the answer, and the tests read rows separately through
 * session_. One test calls ScriptParameters alone, and the last one bounds the waiting rows with a
 * PageLoadBacklog.
 */
#include "proxy/page_processing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "page_messages.h"
#include "proxy/request_operations.h"
#include "qeth/api.h"
#include "state.h"
#include "testing/pipeline_fixture.h"
#include "testing/stdout_lines.h"

namespace trevalo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using test_support::FakeReply;
using test_support::gamePage;
using test_support::StdoutLines;
using test_support::writeFile;

// The pageloads columns in table order.
enum Column { kIdx, kTime, kStatusBefore, kStatusAfter, kStateBefore, kStateAfter, kSessionId, kRequested,
              kParameters, kRetrieved, kPageText };

class PageProcessingTest : public test_support::PipelineFixture {
 protected:
  // Reads the turn count out of a recorded status text, so a test can tell the status before a
  // page from the one after it. The column must not be null, as the optional is dereferenced
  // unchecked.
  static int64_t turns(const std::optional<std::string>& status) { return parseApiInfo(*status).apiTurnsPlayed; }
};

TEST_F(PageProcessingTest, APageIsFetchedProcessedAndRecorded) {
  const RefType ref = prepare();
  setState(ref, "ascension", "note", "before");
  // The script changes both the state and the text, so the row can be checked for two different
  // states and for page text without the "[processed]" that the caller sees.
  writeFile("scripts/process-page.lua",
            "return function(t) set_state('ascension', 'note', 'after') return t.text .. '[processed]' end\n");
  Waitable<PageResult> page = processPage(threads_, ref, makeUri("/main.php?a=1"), std::nullopt);
  const PageResult first = page.get();
  EXPECT_EQ(first.kind, PageResult::Kind::Page);
  EXPECT_EQ(first.text, gamePage("page /main.php?a=1") + "[processed]");
  EXPECT_EQ(first.uri.toString(), gameUri("/main.php?a=1"));
  EXPECT_EQ(page.get().text, first.text);
  EXPECT_EQ(game_.pageRequests().size(), 1u);

  const auto rows = session_.pageloads(1);
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  EXPECT_EQ(row[kIdx], "1");
  EXPECT_THAT(*row[kTime], ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+ .+"));
  EXPECT_EQ(turns(row[kStatusBefore]), 100);
  EXPECT_EQ(turns(row[kStatusAfter]), 101);
  EXPECT_THAT(*row[kStateBefore], HasSubstr("(\"note\",\"before\")"));
  EXPECT_THAT(*row[kStateAfter], HasSubstr("(\"note\",\"after\")"));
  EXPECT_EQ(row[kSessionId], sessionId());
  EXPECT_EQ(row[kRequested], "/main.php?a=1");
  EXPECT_EQ(row[kParameters], std::nullopt);
  EXPECT_EQ(row[kRetrieved], gameUri("/main.php?a=1"));
  EXPECT_EQ(row[kPageText], gamePage("page /main.php?a=1"));
}

// The row shares the text the fetch handle keeps instead of a copy of its
// own: another waiter of the same handle still reads the page as fetched,
// whatever the script made of it, and the row has the raw bytes, a byte
// above 127 included.
TEST_F(PageProcessingTest, TheRowSharesTheFetchedTextWithTheFetchsOtherWaiters) {
  RefType ref = prepare();
  // The text is a little over 300 KB, and the lone byte 0xE9 is not valid UTF-8, so a conversion
  // on the way to the row would show. The space after it also ends the hex escape.
  const std::string fetched = gamePage("caf\xe9 " + std::string(300 * 1024, 'x'));
  game_.setReply("/big.php", FakeReply::ok(fetched));
  auto kept = std::make_shared<std::optional<Waitable<PageReply>>>();
  // The function is copied before it is replaced; the wrapper calls this copy and so does not call
  // itself.
  const FetchPageFn fetch = ref.processing().fetchPageFn;
  ref.processingStuff->fetchPageFn = [fetch, kept](const RefType& r, const Uri& uri, const OptParams& params) {
    *kept = fetch(r, uri, params);
    // The handle is copied out: one copy goes to processPage, the other stays in kept as a second
    // waiter on the same fetch.
    return **kept;
  };
  writeFile("scripts/process-page.lua", "return function(t) return 'changed' end\n");
  const PageResult page = processPage(threads_, ref, makeUri("/big.php"), std::nullopt).get();
  EXPECT_EQ(page.text, "changed");
  const auto rows = session_.pageloads(1);
  ASSERT_EQ(rows.size(), 1u);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both large texts.
  EXPECT_TRUE(rows[0][kPageText] == fetched);
  ASSERT_TRUE(kept->has_value());
  EXPECT_TRUE((*kept)->get().body == fetched);
}

TEST_F(PageProcessingTest, APostThatIsRedirectedGivesTheScriptAllParametersAndRecordsTheForm) {
  const RefType ref = prepare();
  game_.setReply("/form.php", FakeReply::status(302, "Found").with("Location", "/done.php?r=3"));
  writeFile("scripts/process-page.lua", "return function(t) return t.raw_input_params end\n");
  const PageResult page = processPage(threads_, ref, makeUri("/form.php?q=1"), Params{{"q", "2"}, {"f", "x"}}).get();
  EXPECT_EQ(page.kind, PageResult::Kind::Page);
  // The order is requested query (q=1), final address after the redirect (r=3), then form (q=2,
  // f=x). The repeated q is kept twice rather than merged.
  EXPECT_EQ(page.text, "[(\"q\",\"1\"),(\"r\",\"3\"),(\"q\",\"2\"),(\"f\",\"x\")]");
  EXPECT_EQ(page.uri.toString(), gameUri("/done.php?r=3"));

  const auto rows = session_.pageloads(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][kRequested], "/form.php?q=1");
  EXPECT_EQ(rows[0][kParameters], "[(\"q\",\"2\"),(\"f\",\"x\")]");
  EXPECT_EQ(rows[0][kRetrieved], gameUri("/done.php?r=3"));
  EXPECT_EQ(rows[0][kPageText], gamePage("page /done.php?r=3"));
}

// With no page text there is nothing to process or record: the fetch's exception becomes the error
// page's text, and the address becomes "/error" instead of a game address.
TEST_F(PageProcessingTest, AFailedFetchIsAnErrorPageUnderErrorWithoutARow) {
  const RefType ref = prepare();
  FakeReply broken;
  broken.closeInstead = true;
  game_.setReply("/broken.php", broken);
  StdoutLines out;
  const PageResult page = processPage(threads_, ref, makeUri("/broken.php?x=1"), std::nullopt).get();
  EXPECT_EQ(page.kind, PageResult::Kind::ErrorPage);
  EXPECT_EQ(page.uri.toString(), "/error");
  // The message names the path without its query, while the two printed lines checked below put
  // the full "/broken.php?x=1" in front of it.
  const std::string failure =
      "Network connection error while loading /broken.php (exception: reading a line: end of file)";
  EXPECT_EQ(page.text, add_error_message_to_page("process-page.lua exception: " + failure,
                                                 "{ Trevalo page processing. }"));
  EXPECT_THAT(page.text, StartsWith("<pre style=\"color: red\">process-page.lua exception: "));
  const std::string printed = out.text();
  EXPECT_THAT(printed, HasSubstr("log:fetchpage: /broken.php?x=1 exception: " + failure + "\n"));
  EXPECT_THAT(printed, HasSubstr("Exception while processing page[/broken.php?x=1]: " + failure + "\n"));

  // The next page's row is the only one.
  processPage(threads_, ref, makeUri("/main.php"), std::nullopt).get();
  const auto rows = session_.pageloads(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][kRequested], "/main.php");
}

// Unlike a failed fetch, a failed script leaves a fetched page to show, so the result is an
// ErrorPage that keeps the game's address and the fetched text, and its row is still written.
TEST_F(PageProcessingTest, AScriptErrorShowsTheUnprocessedPageWithABoxAndIsRecorded) {
  const RefType ref = prepare();
  writeFile("scripts/process-page.lua", "return function(t) error('no good') end\n");
  StdoutLines out;
  const PageResult page = processPage(threads_, ref, makeUri("/main.php"), std::nullopt).get();
  EXPECT_EQ(page.kind, PageResult::Kind::ErrorPage);
  EXPECT_EQ(page.uri.toString(), gameUri("/main.php"));
  EXPECT_THAT(page.text, HasSubstr("<pre style=\"color: red\">process-page.lua error: error running code "
                                   "(scripts/process-page.lua):\n"));
  EXPECT_THAT(page.text, HasSubstr("no good"));
  EXPECT_THAT(page.text, HasSubstr("page /main.php"));
  EXPECT_THAT(out.text(), HasSubstr("Error processing page[/main.php]: error running code"));

  const auto rows = session_.pageloads(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][kPageText], gamePage("page /main.php"));
}

TEST_F(PageProcessingTest, AnUnreadableStateStillProcessesThePageButRecordsNothing) {
  RefType unreadable = prepare();
  unreadable.stateValid = false;
  const PageResult page = processPage(threads_, unreadable, makeUri("/first.php"), std::nullopt).get();
  EXPECT_EQ(page.kind, PageResult::Kind::Page);
  EXPECT_EQ(page.text, gamePage("page /first.php") + "[processed]");

  processPage(threads_, prepare(), makeUri("/second.php"), std::nullopt).get();
  const auto rows = session_.pageloads(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][kRequested], "/second.php");
}

TEST_F(PageProcessingTest, AFailedStatusAfterThePageIsPrintedByTheLoggingThread) {
  const RefType ref = prepare();
  // Set after prepare(), so the reference already exists when the status turns into text that is
  // not API data; the page succeeds and just the status after it fails.
  game_.setStatusReply(FakeReply::ok("<html>maintenance</html>"));
  StdoutLines out;
  const PageResult page = processPage(threads_, ref, makeUri("/main.php"), std::nullopt).get();
  EXPECT_EQ(page.kind, PageResult::Kind::Page);
  EXPECT_TRUE(out.waitFor("processpage logging error: Error loading API, page returned: <html>maintenance</html>\n"));
  EXPECT_EQ(session_.pageloadsQueued(), 0u);
}

TEST_F(PageProcessingTest, PagesThatScriptsLoadTakeThePageRoadToo) {
  const RefType ref = prepare();
  // The asynchronous POST is started before the GET but awaited after it, so the game receives
  // /b.php first while the script returns /a.php first. GET fields move into the query, as in
  // "/a.php?x=1"; POST fields stay in the body, as in "k=v".
  const std::string text = test_support::textOf(test_support::runSnippet(
      ref, "automate",
      "local later = async_submit_page('POST', '/b.php', {{key='k', value='v'}})\n"
      "local page, uri = submit_page('GET', '/a.php', {{key='x', value='1'}})\n"
      "local page2, uri2 = later()\n"
      "return page .. ' ' .. uri .. ' ' .. page2 .. ' ' .. uri2"));
  EXPECT_EQ(text, gamePage("page /a.php?x=1") + "[processed] " + gameUri("/a.php?x=1") + " " + gamePage("page /b.php") +
                      "[processed] " + gameUri("/b.php"));
  const auto pages = game_.pageRequests();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].method + " " + pages[0].pathAndQuery() + " " + pages[0].body, "POST /b.php k=v");
  EXPECT_EQ(pages[1].method + " " + pages[1].pathAndQuery(), "GET /a.php?x=1");
  const auto rows = session_.pageloads(2);
  ASSERT_EQ(rows.size(), 2u);
  std::vector<std::string> recorded = {*rows[0][kRequested], *rows[1][kRequested]};
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(recorded, (std::vector<std::string>{"/a.php?x=1", "/b.php"}));
}

TEST_F(PageProcessingTest, ScriptParametersComeQueryFirstThenRetrievedThenForm) {
  auto seen = [](const std::string& requested, const std::string& retrieved, const OptParams& form) {
    Params all;
    ScriptParameters(makeUri(requested), makeUri(retrieved), form).groups().forEach([&](const auto& pair) {
      all.push_back(pair);
    });
    return all;
  };
  // Three groups are joined without merging: x=1 and y=2 from the requested query, x=3 from the
  // retrieved address, x=4 from the form.
  EXPECT_EQ(seen("/a.php?x=1&y=2", "http://h/b.php?x=3", Params{{"x", "4"}}),
            (Params{{"x", "1"}, {"y", "2"}, {"x", "3"}, {"x", "4"}}));
  EXPECT_EQ(seen("/a.php", "/b.php", std::nullopt), Params{});
}

// While the game holds the statuses back, rows pile up; past the bound a
// new page load waits for them, says so once, and goes on when they are
// written: no row is dropped, and no answer waited for its own row.
TEST_F(PageProcessingTest, PageLoadsWaitWhileTooManyRowsWait) {
  const RefType ref = prepare();
  // A bound of one row makes the first page fill the backlog; the byte bound stays at its normal
  // maximum, so the row count is what makes the second load wait.
  auto backlog = std::make_shared<PageLoadBacklog>(1, PageLoadBacklog::kMaxBytes);
  auto gate = std::make_shared<test_support::Gate>();
  FakeReply held = FakeReply::ok(game_.statusText());
  held.holdUntil = gate;
  game_.setStatusReply(held);

  StdoutLines out;
  // The answer comes while its row waits for the status after it.
  EXPECT_EQ(processPage(threads_, ref, makeUri("/a.php"), std::nullopt, backlog).get().kind, PageResult::Kind::Page);
  // The row of /a.php is not in the session's queue yet, since its closing status is held; it
  // counts against the backlog all the same.
  EXPECT_EQ(session_.pageloadsQueued(), 0u);
  // processPage itself may block on the full backlog, so it runs on another thread; on this one,
  // gate->open() would never be reached.
  std::future<PageResult> second = std::async(std::launch::async, [&] {
    return processPage(threads_, ref, makeUri("/b.php"), std::nullopt, backlog).get();
  });
  // The next load waits for the backlog before anything is fetched.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(game_.pageRequests().size(), 1u);
  gate->open();
  EXPECT_EQ(second.get().kind, PageResult::Kind::Page);
  EXPECT_EQ(session_.pageloads(2).size(), 2u);
  EXPECT_TRUE(backlog->waitUntilEmpty(std::chrono::seconds(20)));
  const std::string text = out.text();
  const std::string told = "Page loads wait for the page-load log: 1 rows";
  EXPECT_NE(text.find(told), std::string::npos) << text;
  // First and last occurrence at the same position mean the notice was printed exactly once.
  EXPECT_EQ(text.find(told), text.rfind(told)) << text;
}

}  // namespace
}  // namespace trevalo
