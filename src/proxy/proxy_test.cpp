/*
 * Sends page requests through handleRequest against a fake game and checks the answer, the
 * requests that reached the game, the logs and the database rows. Marker scripts append a tag to
 * the page text, so the body itself shows which stages of the road ran and in what order. Where
 * timing matters, a gate holds one reply, download or database operation while the test looks at
 * what has already happened. Rows and log lines are written behind the answer, so the tests wait
 * for them through the session before they read them.
 */
#include "proxy/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include "page_messages.h"
#include "proxy/login.h"
#include "qeth/api.h"
#include "qeth/database.h"
#include "proxy/request_operations.h"
#include "state.h"
#include "testing/pipeline_fixture.h"
#include "testing/stdout_lines.h"

namespace trevalo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test_support::FakeReply;
using test_support::fileLines;
using test_support::gamePage;
using test_support::StdoutLines;
using test_support::writeFile;

// The tags in the order in which they are appended. "[processed]" comes before "[intercepted]"
// because the intercept script submits the page itself and gets back text that the page script has
// already treated.
constexpr const char* kAllMarks = "[processed][intercepted][automated][printed]";

// The log pages of these tests name the log they were asked for.
std::string logPages(const std::optional<std::string>& which) { return "log page " + which.value_or("list"); }

// Adds to the pipeline fixture the call under test and short ways to see its effects. The game,
// the session and the state are shared by all requests of one test, so loops over cases must count
// from a "before" value or set the state anew.
class HandleRequestTest : public test_support::PipelineFixture {
 public:
  // Public because answeredWhileTheStatusHangs is a free function and builds a context of its own.
  const BackgroundThreads& threads() const { return threads_; }

 protected:
  // Each call builds a new ProxyContext and with it a new page-load backlog. A test whose pages
  // must share one backlog has to make one context and call handleRequest directly. There is no
  // data updater here, so no data check starts.
  Response handle(const std::string& target, const OptParams& body = std::nullopt) {
    return handleRequest(ProxyContext{nullptr, threads_, logPages, nullptr}, makeUri(target), body,
                         session_.requestRef());
  }
  // The game's requests for pages (not the API), as "METHOD path?query".
  std::vector<std::string> pagesAsked() {
    std::vector<std::string> pages;
    for (const auto& request : game_.pageRequests()) pages.push_back(request.method + " " + request.pathAndQuery());
    return pages;
  }
  // The logs are run before the file is read, so that the intervals of the requests just handled
  // are in the text.
  std::string timingLog() {
    session_.runLogs();
    std::string text;
    for (const auto& line : fileLines("timing-log.txt")) text += line + "\n";
    return text;
  }
  // Sets the value on a prepared reference, not through a page, so it adds nothing to
  // pagesAsked().
  void setCharacterSetting(const std::string& name, const std::string& value) {
    setState(prepare(), "character", name, value);
  }
};

// ---------------------------------------------------------------- the road

TEST_F(HandleRequestTest, APageTakesTheWholeRoad) {
  const Response response = handle("/main.php?x=1");
  EXPECT_EQ(response.code, (std::array<int, 3>{2, 0, 0}));
  EXPECT_EQ(response.body, gamePage("page /main.php?x=1") + kAllMarks);
  EXPECT_EQ(pagesAsked(), std::vector<std::string>{"GET /main.php?x=1"});
  const std::string timing = timingLog();
  // Each label is looked for by itself, so this proves that the intervals were logged, not their
  // order.
  for (const char* label : {"make ref for: /main.php?x=1", "run handler for: /main.php?x=1",
                            "intercepting: /main.php?x=1", "processing: /main.php", "automating: /main.php?x=1",
                            "run handle request for: /main.php?x=1", "printing: /main.php?x=1"}) {
    EXPECT_THAT(timing, HasSubstr(label));
  }
  // "make ref-2" marks a second load of the state. A page whose state was readable beforehand, and
  // which does not lead to the afterlife, needs just the first.
  EXPECT_THAT(timing, Not(HasSubstr("make ref-2 for: ")));
  EXPECT_EQ(session_.pageloads(1).size(), 1u);
}

// Only the exact text "no" turns the two scripts off. Another case, a leading space, an empty text
// or no value at all leaves them on, while the page script and the printer run either way.
TEST_F(HandleRequestTest, TheAutomationSettingDecidesAboutInterceptAndAutomate) {
  struct Case {
    std::optional<std::string> setting;
    std::string marks;
  };
  const Case cases[] = {
      {std::nullopt, kAllMarks},         {std::string("no"), "[processed][printed]"},
      {std::string("No"), kAllMarks},    {std::string(" no"), kAllMarks},
      {std::string("yes"), kAllMarks},   {std::string(""), kAllMarks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(absent)"));
    const RefType ref = prepare();
    if (c.setting) {
      setState(ref, "character", "run automation scripts", *c.setting);
    } else {
      // The session keeps its state from case to case, so "absent" is made by removing the value.
      unsetState(ref, "character", "run automation scripts");
    }
    EXPECT_EQ(handle("/main.php").body, gamePage("page /main.php") + c.marks);
  }
}

TEST_F(HandleRequestTest, AFormIsPostedAndTheInterceptScriptIsToldSo) {
  // The script submits the form itself, with the parameters it was told, and returns two values:
  // the text to show and the address of the page. The text begins with the request type and the
  // raw parameters, so the body reveals what the script saw.
  writeFile("scripts/intercept.lua",
            "return function(t) local p = submit_page('POST', t.requestpath, "
            "loadstring(parse_table_string(t.raw_input_params))()) return t.request_type .. ' ' .. "
            "t.raw_input_params .. ' ' .. p, '/form.php' end\n");
  const Response response = handle("/form.php?q=1", Params{{"a", "b c"}});
  // The query's parameters come before those of the body: q=1 from the address, then a from the
  // form. "[intercepted]" is missing because this script replaced the marking one.
  EXPECT_EQ(response.body, "POST [(\"q\",\"1\"),(\"a\",\"b c\")] " + gamePage("page /form.php") +
                               "[processed][automated][printed]");
  const auto pages = game_.pageRequests();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].method, "POST");
  // The script posted the merged list to the bare path, so q has moved from the query into the
  // body, and the space in "b c" is sent as "+".
  EXPECT_EQ(pages[0].body, "q=1&a=b+c");
  // Without body parameters (a GET, or a POST with an empty body) the script
  // is told "GET" and still sees the query's parameters.
  EXPECT_EQ(handle("/form.php?q=1").body,
            "GET [(\"q\",\"1\")] " + gamePage("page /form.php") + "[processed][automated][printed]");

  // Automation off: the road itself posts the body to the request URI.
  setCharacterSetting("run automation scripts", "no");
  // Without the intercept script nothing is merged: q stays in the address, which the page text
  // repeats, and the body holds a alone.
  EXPECT_EQ(handle("/form.php?q=1", Params{{"a", "b"}}).body, gamePage("page /form.php?q=1") + "[processed][printed]");
  // Two posts came from the script, one for each handled request while automation was on. Index 2
  // is therefore the post made by the road itself.
  ASSERT_EQ(game_.pageRequests().size(), 3u);
  EXPECT_EQ(game_.pageRequests()[2].method, "POST");
  EXPECT_EQ(game_.pageRequests()[2].body, "a=b");
}

TEST_F(HandleRequestTest, ARedirectedPageIsShownUnderItsFinalAddress) {
  setCharacterSetting("run automation scripts", "no");
  game_.setReply("/adventure.php", FakeReply::status(302, "Found").with("Location", "/fight.php?ireallymeanit=1"));
  // This printer discards the page and prints the addresses instead. The expected body shows that
  // t.path and t.query ("?" included) belong to the page reached after the redirect, while
  // t.requestpath remains the path the browser asked for.
  writeFile("scripts/printer.lua", "return function(t) return t.path .. t.query .. ' ' .. t.requestpath end\n");
  EXPECT_EQ(handle("/adventure.php").body, "/fight.php?ireallymeanit=1 /adventure.php");
  EXPECT_EQ(pagesAsked(), (std::vector<std::string>{"GET /adventure.php", "GET /fight.php?ireallymeanit=1"}));
}

// The state is readable before the page here, so the second load comes from where the redirect
// ends, /afterlife.php. Its label still carries the requested address, /ascend.php.
TEST_F(HandleRequestTest, TheAfterlifeReloadsTheState) {
  setCharacterSetting("run automation scripts", "no");
  game_.setReply("/ascend.php", FakeReply::status(302, "Found").with("Location", "/afterlife.php"));
  handle("/ascend.php");
  EXPECT_THAT(timingLog(), HasSubstr("make ref-2 for: /ascend.php"));
}

// The status fails until a page has been loaded, so the first state load fails and the one after
// the page succeeds. The intercept script would have to run before the page, when there is no
// state, and is left out; the automate script runs after the second load.
TEST_F(HandleRequestTest, AStateUnreadableBeforeThePageIsLoadedAgainAndThePageAutomated) {
  game_.failStatusUntilNextPage();
  StdoutLines out;
  const Response response = handle("/main.php");
  EXPECT_THAT(out.text(), HasSubstr("loadstate exception: Error loading API, page returned: <html>The game is busy"));
  EXPECT_EQ(response.body, gamePage("page /main.php") + "[processed][automated][printed]");
  EXPECT_THAT(timingLog(), HasSubstr("make ref-2 for: /main.php"));
}

TEST_F(HandleRequestTest, ScriptErrorsOfTheRoadBecomeBoxesWithoutThePrinter) {
  // An intercept script must return the text and the address. With one value the road has no page
  // to show, so the box is put on the placeholder text and the game is not asked for any page.
  writeFile("scripts/intercept.lua", "return function(t) return 'only one' end\n");
  StdoutLines out;
  const std::string message = "Lua intercept call error, return values = [Just \"only one\"]";
  const Response intercepted = handle("/main.php");
  EXPECT_EQ(intercepted.body, add_error_message_to_page("intercept.lua error: " + message + "\n", "{ No page loaded. }"));
  EXPECT_THAT(out.text(), HasSubstr("intercept.lua error: " + message + "\n\n"));
  EXPECT_TRUE(game_.pageRequests().empty());

  test_support::writeMarkingScripts();
  writeFile("scripts/automate.lua", "return function(t) error('automation broke') end\n");
  // The session caches its loaded scripts, so files rewritten in the middle of a test take effect
  // once the cache is emptied.
  session_.requestRef().sessionData().luaScriptCache->set(nullptr);  // the new scripts count
  const Response automated = handle("/main.php");
  EXPECT_THAT(automated.body, HasSubstr("<pre style=\"color: red\">automate.lua error: error running code "
                                        "(scripts/automate.lua):\n"));
  // Just the first 40 characters are compared, because the box is inserted into the page and the
  // page's text need not stay in one piece.
  EXPECT_THAT(automated.body, HasSubstr(gamePage("page /main.php").substr(0, 40)));
  EXPECT_THAT(automated.body, HasSubstr("[processed][intercepted]"));
  // When automation fails, the page as it stood after the intercept script is kept and shown, and
  // the printer is skipped.
  EXPECT_THAT(automated.body, Not(HasSubstr("[printed]")));
  EXPECT_THAT(out.text(), HasSubstr("automate.lua error: error running code (scripts/automate.lua):\n"));
}

TEST_F(HandleRequestTest, AFailedFetchGoesToTheBrowserAsTheErrorPage) {
  setCharacterSetting("run automation scripts", "no");
  FakeReply broken;
  // The fake server closes the connection instead of replying, which makes the fetch itself fail.
  broken.closeInstead = true;
  game_.setReply("/broken.php", broken);
  StdoutLines out;
  const Response response = handle("/broken.php");
  // The failure is turned into a page within the road: handleRequest returns normally with status
  // 200, and the error is told in the body alone.
  EXPECT_EQ(response.code, (std::array<int, 3>{2, 0, 0}));
  EXPECT_THAT(response.body, ::testing::StartsWith("<pre style=\"color: red\">process-page.lua exception: "
                                                   "Network connection error while loading /broken.php"));
  EXPECT_THAT(response.body, ::testing::EndsWith("</pre>{ Trevalo page processing. }"));
}

TEST_F(HandleRequestTest, ALogoutStoresTheSettingsFirstWhenTheStateIsReadable) {
  struct Case {
    const char* target;
    bool stores;
  };
  // The path must match exactly. A query makes no difference, but a trailing slash or a capital
  // letter makes it an ordinary page that stores nothing.
  const Case cases[] = {{"/logout.php", true}, {"/logout.php?x=1", true}, {"/logout.php/", false},
                        {"/Logout.php", false}};
  setCharacterSetting("run automation scripts", "no");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const size_t before = game_.pageRequests().size();
    StdoutLines out;
    handle(c.target);
    const auto pages = pagesAsked();
    // The game's list grows over all cases, so the requests of this case are those past the
    // earlier count.
    const std::vector<std::string> asked(pages.begin() + static_cast<std::ptrdiff_t>(before), pages.end());
    if (c.stores) {
      // The order is what counts: the action bar is fetched and posted back with the settings
      // before the logout goes out.
      ASSERT_EQ(asked.size(), 3u);
      EXPECT_EQ(asked[0], "GET /actionbar.php?action=fetch&for=trevalo+3.0-beta+by+Pellam&format=json");
      EXPECT_EQ(asked[1], "POST /actionbar.php");
      EXPECT_EQ(asked[2], std::string("GET ") + c.target);
      EXPECT_THAT(out.text(), HasSubstr("stored settings on server (" + std::to_string(game_.actionBar().size()) +
                                        " bytes.)\n"));
    } else {
      EXPECT_EQ(asked, std::vector<std::string>{std::string("GET ") + c.target});
      EXPECT_THAT(out.text(), Not(HasSubstr("stored settings on server")));
    }
  }
}

// The action bar cannot be parsed, so storing the settings throws. The exception leaves
// handleRequest before the logout is sent, and the player stays logged in with the settings not
// yet stored.
TEST_F(HandleRequestTest, ALogoutWhoseStoreFailsIsNotSentToTheGame) {
  game_.setActionBar("not json");
  StdoutLines out;
  EXPECT_THROW(handle("/logout.php"), InternalError);
  EXPECT_THAT(out.text(), HasSubstr("log:run handler for: /logout.php exception: "));
  for (const auto& page : pagesAsked()) EXPECT_THAT(page, Not(HasSubstr("logout")));
}

// An unreadable state is not a failed store: there is nothing to store, so the step is skipped and
// the logout goes through as the one page request.
TEST_F(HandleRequestTest, ALogoutWithAnUnreadableStateStoresNothing) {
  game_.failStatusUntilNextPage();
  StdoutLines out;
  handle("/logout.php");
  EXPECT_THAT(out.text(), Not(HasSubstr("stored settings on server")));
  EXPECT_EQ(pagesAsked(), std::vector<std::string>{"GET /logout.php"});
}

TEST_F(HandleRequestTest, AfterTheFirstPageAPageWaitsForNoStatusRequest) {
  handle("/first.php");
  // The status after the first page is in its slot.
  getSessionStatus(prepare())();
  // Counted once the first page's status has arrived, so that any increase from here on belongs to
  // the second page.
  const size_t statusBefore = game_.statusRequests();
  auto gate = std::make_shared<test_support::Gate>();
  FakeReply held = FakeReply::ok(game_.statusText());
  held.holdUntil = gate;
  game_.setStatusReply(held);

  // Every status request from now on is held, and still the page comes.
  EXPECT_EQ(handle("/second.php").body, gamePage("page /second.php") + kAllMarks);
  const auto pages = pagesAsked();
  EXPECT_EQ(pages.back(), "GET /second.php");
  EXPECT_EQ(pages.size(), 2u);
  // The row of the second page needs the status after it, which is still held. Waiting for two
  // rows before the gate opens would not end well, so the gate comes first.
  gate->open();
  // The second page caused one status request, queued behind it.
  EXPECT_EQ(session_.pageloads(2).size(), 2u);
  // One request and not two: the status fetched after the first page also serves as the status
  // before the second.
  EXPECT_EQ(game_.statusRequests(), statusBefore + 1);
}

// The second page is asked for while every status reply is held: its
// answer must come all the same, and its row once the status after it does.
// With setsValue, the page's script sets a value, which is committed by the
// time the answer is.
void answeredWhileTheStatusHangs(HandleRequestTest& test, test_support::FakeGame& game, test_support::PipelineSession& session,
                                 bool setsValue) {
  // Both scripts replace the marking one and add no tag, which is why "[processed]" is missing
  // from the body expected below.
  const char* script = setsValue
                           ? "return function(t) set_state('ascension', 'seen', t.requestpath) return t.text end\n"
                           : "return function(t) return t.text end\n";
  writeFile("scripts/process-page.lua", script);
  // One context for both pages, as the program makes one at its start.
  const ProxyContext context{nullptr, test.threads()};
  handleRequest(context, makeUri("/first.php"), std::nullopt, session.requestRef());
  // The first page's row must be stored before the replies are held, so that the one row found
  // queued later can be only the second page's.
  ASSERT_EQ(session.pageloads(1).size(), 1u);

  auto gate = std::make_shared<test_support::Gate>();
  FakeReply held = FakeReply::ok(game.statusText());
  held.holdUntil = gate;
  game.setStatusReply(held);
  // The request runs on another thread so that an answer that hangs shows up as a failed check
  // after ten seconds and does not block the test.
  std::future<Response> answer = std::async(std::launch::async, [&] {
    return handleRequest(context, makeUri("/second.php"), std::nullopt, session.requestRef());
  });
  const bool answered = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // The gate has to open before the assertion leaves the function: the destructor of a future from
  // std::async waits for its task, which would still be stuck behind the held status.
  if (!answered) gate->open();
  ASSERT_TRUE(answered) << "the answer waited for the status after its page";
  EXPECT_EQ(answer.get().body, gamePage("page /second.php") + "[intercepted][automated][printed]");
  if (setsValue) {
    // Read while the gate is still closed, so the value was committed without any help from the
    // status reply.
    EXPECT_EQ(session.stateRows("SELECT value FROM ascension_5 WHERE name = 'seen'"),
              (std::vector<DbRow>{{"/second.php"}}));
  }
  // The answer is out, but its row still waits for the status after the page. It is stored once
  // the gate opens.
  EXPECT_EQ(session.pageloadsQueued(), 1u);
  gate->open();
  EXPECT_EQ(session.pageloads(2).size(), 2u);
}

TEST_F(HandleRequestTest, APageIsAnsweredWhileTheStatusAfterItHangs) {
  answeredWhileTheStatusHangs(*this, game_, session_, false);
}

TEST_F(HandleRequestTest, APageThatSetsAValueIsAnsweredOnceItIsCommittedWhileTheStatusHangs) {
  answeredWhileTheStatusHangs(*this, game_, session_, true);
}

// ---------------------------------------------------------- a full disk

// The file may not grow past its present size: a write that needs another
// page is refused "database or disk is full", as on a full disk.
constexpr const char* kFillFile = "PRAGMA max_page_count=1";

TEST_F(HandleRequestTest, StateValuesAFullDiskRefusedAreToldOnTheirOwnPageOnce) {
  // Three values of 100000 characters each cannot fit into the file at its present size, so each
  // write needs new database pages and is refused.
  writeFile("scripts/process-page.lua",
            "return function(t)\n"
            "  if t.requestpath == '/fill.php' then\n"
            "    for i = 1, 3 do set_state('ascension', 'big' .. i, string.rep('x', 100000)) end\n"
            "  end\n"
            "  return t.text\n"
            "end\n");
  const std::string marks = "[intercepted][automated][printed]";
  handle("/main.php");  // the state file has its tables now
  // SQLite keeps this limit per connection and does not lower it below the file's present size, so
  // 1 means "no growth from here".
  session_.stateRows(kFillFile);
  // The three refusals are gathered into one message with a count. It is on this very page because
  // the request waits for its own state writes to be settled before lost writes are told.
  EXPECT_EQ(handle("/fill.php").body,
            add_error_message_to_page(
                "Trevalo could not save 3 state values to character-Hero.state.sqlite3: database or disk is full",
                gamePage("page /fill.php") + marks));
  // Telling a loss uses it up, so the next page is shown without a box.
  EXPECT_EQ(handle("/main.php").body, gamePage("page /main.php") + marks);
}

TEST_F(HandleRequestTest, APageLoadRowAFullDiskRefusedIsToldOnTheNextPageOnce) {
  const std::string logFile = "Hero-5.ascension-log.sqlite3";
  handle("/main.php");
  // The first row has to be stored before the limit is set, or it would be refused as well.
  ASSERT_EQ(session_.pageloads(1).size(), 1u);
  // The log is full, and its owner held until the big page has been
  // answered, so that its row is refused only after that.
  std::promise<void> gate;
  // The operation occupies the owner of the log database, so the big page's row queues behind it.
  // The shared future makes the lambda copyable.
  session_.owners().openLogDatabase(
      logFile, DbOperation(DbTransaction::Own, [opened = gate.get_future().share()](Database& db) {
        execDatabase(db, kFillFile, {});
        // The wait is bounded, so the owner is not held longer than 20 seconds even if the gate is
        // not opened.
        opened.wait_for(std::chrono::seconds(20));
      }));
  const std::string bigPage = gamePage(std::string(100000, 'x'));
  game_.setReply("/big.php", FakeReply::ok(bigPage));
  // No box yet: the row has not been tried at this point, and answers do not wait for page-load
  // rows.
  EXPECT_EQ(handle("/big.php").body, bigPage + kAllMarks);
  gate.set_value();
  // Two page loads have been settled but one row exists, since the big one was refused. Waiting
  // here also makes sure that the loss is recorded before the next page is asked for.
  EXPECT_EQ(session_.pageloads(2).size(), 1u);
  // Growth is allowed again, so the rows of the following pages are stored and the one loss
  // remains the only thing to tell.
  session_.owners().openLogDatabase(logFile, DbOperation(DbTransaction::Own, [](Database& db) {
                                      execDatabase(db, "PRAGMA max_page_count=1000000", {});
                                    }));
  EXPECT_EQ(handle("/next.php").body,
            add_error_message_to_page(
                "Trevalo could not save 1 page-load row to " + logFile + ": database or disk is full",
                gamePage("page /next.php") + kAllMarks));
  EXPECT_EQ(handle("/last.php").body, gamePage("page /last.php") + kAllMarks);
  // Four pages were loaded, and the big one has no row.
  EXPECT_EQ(session_.pageloads(4).size(), 3u);
}

// Pages that a script loads asynchronously overlap on the connection; each
// status request still goes out right behind its own page, and each row
// records the status right before and right after its page.
TEST_F(HandleRequestTest, RowsOfOverlappingPagesRecordTheStatusesAroundTheirOwnPage) {
  // The three asynchronous pages are submitted first and the requested page after them, all before
  // any result is collected. Calling a, b and c afterwards fetches their results.
  writeFile("scripts/intercept.lua",
            "return function(t)\n"
            "  local a = async_submit_page('GET', '/a.php')\n"
            "  local b = async_submit_page('GET', '/b.php')\n"
            "  local c = async_submit_page('GET', '/c.php')\n"
            "  local page, uri = submit_page('GET', t.requestpath)\n"
            "  a() b() c()\n"
            "  return page, uri\n"
            "end\n");
  handle("/main.php");
  const std::vector<DbRow> rows = session_.pageloads(4);
  ASSERT_EQ(rows.size(), 4u);
  std::map<std::string, std::pair<int64_t, int64_t>> turns;  // requested path: before, after
  for (const DbRow& row : rows) {
    // idx, time, statusbefore, statusafter, statebefore, stateafter, sessionid, requestedurl, ...
    turns[*row[7]] = {parseApiInfo(*row[2]).apiTurnsPlayed, parseApiInfo(*row[3]).apiTurnsPlayed};
  }
  // The game counts every page as a turn, in the order the pages reached it.
  const int64_t start = turns["/a.php"].first;
  // Each page counts as one turn, so one page's "after" is the next one's "before". With start =
  // 10, the rows must read 10 to 11, 11 to 12, 12 to 13 and, for /main.php, 13 to 14.
  const std::pair<int64_t, int64_t> want[] = {{start, start + 1}, {start + 1, start + 2}, {start + 2, start + 3},
                                              {start + 3, start + 4}};
  EXPECT_EQ(turns["/a.php"], want[0]);
  EXPECT_EQ(turns["/b.php"], want[1]);
  EXPECT_EQ(turns["/c.php"], want[2]);
  EXPECT_EQ(turns["/main.php"], want[3]);
  // On the wire, each page's status request right behind it.
  std::vector<std::string> order;
  // The query is cut off, so that the status requests compare equal by path.
  for (const auto& request : game_.server().requests()) {
    const std::string path = request.pathAndQuery();
    order.push_back(path.substr(0, path.find('?')));
  }
  // Four pages with one status request each make the last eight entries; what precedes them
  // belongs to the state load. The check also keeps end() - 8 inside the vector.
  ASSERT_GE(order.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(order.end() - 8, order.end()),
            (std::vector<std::string>{"/a.php", "/api.php", "/b.php", "/api.php", "/c.php", "/api.php", "/main.php",
                                      "/api.php"}));
}

// ------------------------------------------------------------ the dispatch

TEST_F(HandleRequestTest, LocalPagesAndTheLoginAreDispatchedByTheirExactPath) {
  struct Case {
    const char* target;
    OptParams body;
    const char* answer;  // of the handler that must run; nullptr: the page road
  };
  // The answers identify the handlers: those that check the password field refuse without a valid
  // one, the log pages name the log asked for, and the login refuses a plain password. A login
  // page without any login fields takes the page road like other pages.
  const Case cases[] = {
      {"/custom-clear-lua-script-cache", std::nullopt, "Invalid pwd field"},
      {"/custom-load-settings", std::nullopt, "Invalid pwd field"},
      {"/custom-logs", std::nullopt, "log page list"},
      {"/custom-logs?which=1", std::nullopt, "log page 1"},
      {"/custom-settings", Params{{"pwd", "x"}}, "Invalid pwd field"},
      {"/custom-store-settings", std::nullopt, "Invalid pwd field"},
      {"/trevalo-automation-script", std::nullopt, "Invalid pwd field"},
      {"/login.php", Params{{"loginname", "hero"}, {"password", "x"}}, kLoginRefusedText},
      {"/login.php", std::nullopt, nullptr},
      {"/custom-logs/", std::nullopt, nullptr},
      {"/Custom-Logs", std::nullopt, nullptr},
      {"/login-denied", std::nullopt, nullptr},
      {"/error", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const size_t before = game_.pageRequests().size();
    if (c.answer) {
      const Response response = handle(c.target, c.body);
      EXPECT_EQ(response.body, c.answer);
      EXPECT_EQ(response.headers.size(), 2u);
      // A local page or a refused login must not cause a page request to the game.
      EXPECT_EQ(game_.pageRequests().size(), before);
    } else {
      EXPECT_EQ(handle(c.target, c.body).body, gamePage(std::string("page ") + c.target) + kAllMarks);
      EXPECT_EQ(game_.pageRequests().size(), before + 1);
    }
  }
}

TEST_F(HandleRequestTest, EveryWayOfNamingTheLoginPageLeadsToTheLogin) {
  // The form that may be forwarded: the password field is empty and the response stands in its
  // place.
  const Params hashForm = {{"loginname", "hero"}, {"password", ""}, {"challenge", "c1"}, {"response", "r3sp0nse"}};
  struct Case {
    const char* target;
    OptParams body;
    bool forwarded;  // else refused
  };
  // The refused cases vary the spelling of the path, repeat or rename the password field, or move
  // it into the query. The last two show that an unusual path alone is no reason to refuse: with
  // the hash form it is forwarded.
  const Case cases[] = {
      {"/x/../login.php", Params{{"loginname", "nobody"}, {"password", "s3cret"}}, false},
      {"/login.php/", Params{{"password", "s3cret"}}, false},
      {"/login.php;x", Params{{"password", "s3cret"}}, false},
      {"/%6cogin.php", Params{{"password", "s3cret"}}, false},
      {"/login.php", Params{{"password", ""}, {"password", "s3cret"}}, false},
      {"/login.php", Params{{"loginname", "nobody"}, {"Password", "s3cret"}, {"password", ""}}, false},
      {"/login.php", Params{{"password", ""}, {"password[]", "s3cret"}}, false},
      {"/login.php?password=s3cret", Params{{"password", ""}}, false},
      {"/login.php?loginname=hero&password=s3cret", std::nullopt, false},
      {"/login.php", Params{{"{\"loginname\":\"nobody\",\"password\":\"s3cret\"}", ""}}, false},
      {"/%6cogin.php", hashForm, true},
      {"/login.php/", hashForm, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + std::string(" ") + (c.body ? show(*c.body) : "Nothing"));
    const size_t before = game_.pageRequests().size();
    const Response response = handle(c.target, c.body);
    const auto pages = game_.pageRequests();
    if (c.forwarded) {
      ASSERT_EQ(pages.size(), before + 1);
      EXPECT_EQ(pages.back().method, "POST");
      EXPECT_EQ(pages.back().body, "loginname=hero&password=&challenge=c1&response=r3sp0nse");
      continue;
    }
    EXPECT_EQ(response.body, kLoginRefusedText);
    EXPECT_EQ(pages.size(), before);
  }
  // Nothing of a refused login's body, and no hash response, is logged.
  session_.runLogs();
  std::string logs;
  for (const char* log : {"files-downloaded.txt", "timing-log.txt", "lua-log.txt", "http-log.txt"}) {
    for (const auto& line : fileLines(log)) logs += line + "\n";
  }
  // Shows that the logs were really written and read; on empty text the checks for absent words
  // would pass without proving anything.
  EXPECT_THAT(logs, HasSubstr("login.php"));
  for (const char* secret : {"s3cret", "nobody", "r3sp0nse"}) EXPECT_THAT(logs, Not(HasSubstr(secret)));
}

TEST_F(HandleRequestTest, EveryRequestStartsADataCheckThatItDoesNotWaitFor) {
  // Shared with the check's thread, which may outlive the test.
  struct Downloads {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;          // guarded by mu
    bool timedOut = false;  // guarded by mu: a check held past the gate's limit
    test_support::Gate gate;
  };
  // The download function holds a share of this, so the mutex and the gate stay alive for a check
  // that is still running when the test returns.
  auto downloads = std::make_shared<Downloads>();
  GameDataOptions options;
  options.printLine = [](const std::string&) {};
  options.download = [downloads](const Uri&) -> std::string {
    {
      std::lock_guard<std::mutex> lock(downloads->mu);
      ++downloads->count;
    }
    downloads->cv.notify_all();
    // False means that the 20 seconds ran out before the gate opened. That is recorded, because an
    // answer that came after it would not prove that the request did not wait.
    if (!downloads->gate.wait(std::chrono::seconds(20), nullptr)) {
      std::lock_guard<std::mutex> lock(downloads->mu);
      downloads->timedOut = true;
    }
    throw InternalError("no data in this test");
  };
  auto updater = std::make_shared<GameDataUpdater>(options);
  // The check is held in its first download while the page is answered.
  const Response response =
      handleRequest(ProxyContext{updater, threads_}, makeUri("/main.php"), std::nullopt, session_.requestRef());
  EXPECT_EQ(response.body, gamePage("page /main.php") + kAllMarks);
  {
    std::unique_lock<std::mutex> lock(downloads->mu);
    // The check runs on its own thread and may not have reached its download when the answer is
    // back, so its start is awaited here.
    EXPECT_TRUE(downloads->cv.wait_for(lock, std::chrono::seconds(20), [&] { return downloads->count >= 1; }));
    // The gate is still closed at this point. With no timeout recorded, the page was answered
    // while the download was held.
    EXPECT_FALSE(downloads->timedOut);
  }
  downloads->gate.open();
}

TEST_F(HandleRequestTest, ADataCheckThatCannotReadItsMarkerIsStillReported) {
  // Shared with the check's thread, which may outlive the test.
  struct Printed {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;  // guarded by mu
  };
  auto printed = std::make_shared<Printed>();
  GameDataOptions options;
  options.printLine = [printed](const std::string& line) {
    {
      std::lock_guard<std::mutex> lock(printed->mu);
      printed->lines.push_back(line);
    }
    printed->cv.notify_all();
  };
  options.download = [](const Uri&) -> std::string { throw InternalError("no data in this test"); };
  // A directory where the marker file should be: the markers cannot be read.
  std::filesystem::create_directories("cache/data/last_update");
  // A marker that cannot be read counts as a rebuild that may be due, so the request still starts
  // a thread, and the check on that thread reports the problem.
  auto updater = std::make_shared<GameDataUpdater>(options);
  const Response response =
      handleRequest(ProxyContext{updater, threads_}, makeUri("/main.php"), std::nullopt, session_.requestRef());
  EXPECT_EQ(response.body, gamePage("page /main.php") + kAllMarks);
  std::unique_lock<std::mutex> lock(printed->mu);
  // The report may come after the answer, so it is awaited. An assertion is needed here because
  // front() on an empty vector is undefined.
  ASSERT_TRUE(printed->cv.wait_for(lock, std::chrono::seconds(20), [&] { return !printed->lines.empty(); }));
  EXPECT_THAT(printed->lines.front(), ::testing::StartsWith("Failed to update data files: "));
}

}  // namespace
}  // namespace trevalo
