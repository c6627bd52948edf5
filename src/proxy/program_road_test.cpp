// The trevalo program as the player runs it: started as a process in a
// scratch working directory with five scripts, against the fake game, and
// asked over real sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "page_messages.h"
#include "qeth/util.h"
#include "testing/fake_game.h"
#include "testing/lua_scripts.h"
#include "testing/pipeline_session.h"
#include "testing/program_fixture.h"
#include "testing/temp_directory.h"
#include "testing/sockets.h"
#include "testing/trevalo_process.h"

namespace trevalo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test_support::BrowserReply;
using test_support::FakeReply;
using test_support::gamePage;
using test_support::writeFile;

// The order of the marks is the order of the steps: process-page marks the page while the
// intercept script loads it, then intercept, automate and printer add theirs. A skipped step shows
// as a missing mark.
constexpr const char* kAllMarks = "[processed][intercepted][automated][printed]";

class ProgramRoadTest : public test_support::ProgramFixture {
 protected:
  // There is one log file per ascension, here ascension 5 of the character Hero, but one state
  // file per character, in which the ascension's values have a table of their own, ascension_5.
  std::filesystem::path logFile() const { return dir_.path() / "base" / "logs" / "raw" / "Hero-5.ascension-log.sqlite3"; }
  std::filesystem::path stateFile() const { return dir_.path() / "base" / "state" / "character-Hero.state.sqlite3"; }

  // The rows of sql on a database file of the program, once check accepts
  // them (the program writes them a moment after its answer). Read through
  // SQLite beside the program: the file keeps a write-ahead log, whose
  // commits the file's bytes alone lack, and a reader there holds up none of
  // the program's commits.
  std::vector<DbRow> rowsOnceThere(const std::filesystem::path& file, const std::string& sql,
                                   const std::function<bool(const std::vector<DbRow>&)>& check) {
    // Kept outside the lambda, so the last read is returned even when check never accepted it; a
    // caller that indexes the rows relies on its check or tests the size first.
    std::vector<DbRow> rows;
    const bool found = test_support::waitForFiles(file.parent_path(), [&] {
      try {
        // Opened anew for each try. Read-only mode does not create a missing file, so a try before
        // the program has made the file throws and is repeated.
        Database db(file.string(), Database::Mode::ReadOnly);
        rows = queryDatabase(db, sql, {});
      } catch (const TrevaloError&) {
        return false;  // not made yet
      }
      return check(rows);
    });
    EXPECT_TRUE(found) << "no such rows in " << file << "; the program printed:\n" << process_->output();
    return rows;
  }

  // Writes the character setting "run automation scripts" = "no" straight
  // into the state database, before the session's first state load.
  void turnAutomationOff() {
    // Plain CREATE TABLE fails if the table exists, so this has to run before the program has made
    // its own; the directory is created here for the same reason, as the program may not have done
    // so yet.
    std::filesystem::create_directories(stateFile().parent_path());
    Database db(stateFile().string());
    execDatabase(db, "CREATE TABLE character(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name))", {});
    execDatabase(db, "INSERT INTO character VALUES('run automation scripts', 'no')", {});
  }

  static void expectHtmlHeaders(const BrowserReply& reply) {
    // The reason phrase is empty, which leaves a trailing space after the code.
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 ");
    EXPECT_EQ(reply.headers, htmlHeaders());
  }
};

TEST_F(ProgramRoadTest, APageTakesAllFourScriptsAndThePrinter) {
  const BrowserReply reply = get("/main.php?x=1");
  expectHtmlHeaders(reply);
  EXPECT_EQ(reply.body, gamePage("page /main.php?x=1") + kAllMarks);
  const auto pages = game_.pageRequests();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].pathAndQuery(), "/main.php?x=1");
  EXPECT_EQ(pages[0].header("Cookie"), kCookie);
  EXPECT_EQ(pages[0].header("User-Agent"), "trevalo/3.0-beta (linux) Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0");
}

TEST_F(ProgramRoadTest, AFormIsPostedToTheGame) {
  // raw_input_params is a string holding a Lua table; parse_table_string and loadstring turn it
  // back into fields for submit_page. This script adds no "[intercepted]", so that mark is absent
  // from the body expected below.
  writeFile("scripts/intercept.lua",
            "return function(t) local p, u = submit_page('POST', t.requestpath, "
            "loadstring(parse_table_string(t.raw_input_params))()) return t.request_type .. ' ' .. p, u end\n");
  const BrowserReply reply = post("/inv_use.php", "whichitem=25&pwd=formtoken");
  EXPECT_EQ(reply.body, "POST " + gamePage("page /inv_use.php") + "[processed][automated][printed]");
  const auto pages = game_.pageRequests();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].method, "POST");
  EXPECT_EQ(pages[0].body, "whichitem=25&pwd=formtoken");
}

TEST_F(ProgramRoadTest, ARedirectIsFollowedAndShownUnderItsFinalAddress) {
  game_.setReply("/adventure.php", FakeReply::status(302, "Found").with("Location", "/fight.php?ireallymeanit=1"));
  // path and query come from the final address and requestpath from the one the browser asked for,
  // so the body shows both.
  writeFile("scripts/printer.lua", "return function(t) return t.path .. t.query .. ' from ' .. t.requestpath end\n");
  const BrowserReply reply = get("/adventure.php?snarfblat=1");
  expectHtmlHeaders(reply);
  EXPECT_EQ(reply.body, "/fight.php?ireallymeanit=1 from /adventure.php");
}

TEST_F(ProgramRoadTest, AFailedFetchAnswersTheErrorPage) {
  // With automation on, the fetch would happen inside the intercept script; off, the failed page
  // comes straight from the page road's own fetch.
  turnAutomationOff();
  FakeReply broken;
  broken.closeInstead = true;
  game_.setReply("/broken.php", broken);
  const BrowserReply reply = get("/broken.php");
  expectHtmlHeaders(reply);
  EXPECT_THAT(reply.body, ::testing::StartsWith("<pre style=\"color: red\">process-page.lua exception: Network "
                                                "connection error while loading /broken.php"));
  // Nothing follows the placeholder text, so neither the automate nor the printer step touched the
  // error page.
  EXPECT_THAT(reply.body, ::testing::EndsWith("</pre>{ Trevalo page processing. }"));
  EXPECT_TRUE(process_->waitForOutput("Exception while processing page[/broken.php]: "));
}

TEST_F(ProgramRoadTest, AScriptErrorIsShownInABoxInThePage) {
  writeFile("scripts/automate.lua", "return function(t) error('automation broke') end\n");
  const BrowserReply reply = get("/main.php");
  expectHtmlHeaders(reply);
  EXPECT_THAT(reply.body, HasSubstr("<center><table width=95%><tr><td><pre style=\"color: red\">automate.lua error: "));
  EXPECT_THAT(reply.body, HasSubstr("automation broke"));
  // The page with the box goes out directly, without the printer step.
  EXPECT_THAT(reply.body, Not(HasSubstr("[printed]")));
  EXPECT_TRUE(process_->waitForOutput("automate.lua error: "));
}

TEST_F(ProgramRoadTest, EveryPageIsRecordedInTheAscensionsLog) {
  get("/main.php?x=1");
  // Waits for the table first: table_info gives one row per column, with the name at index 1, and
  // no rows while the table is missing.
  const auto columns = rowsOnceThere(logFile(), "PRAGMA table_info(pageloads)", [](const auto& r) { return !r.empty(); });
  std::vector<std::string> names;
  for (const auto& column : columns) names.push_back(*column[1]);
  EXPECT_EQ(names, (std::vector<std::string>{"idx", "time", "statusbefore", "statusafter", "statebefore",
                                             "stateafter", "sessionid", "requestedurl", "parameters", "retrievedurl",
                                             "pagetext"}));
  const auto rows = rowsOnceThere(logFile(), "SELECT requestedurl, parameters, retrievedurl, pagetext, sessionid, "
                                             "statusafter FROM pageloads",
                                  [](const auto& r) { return !r.empty(); });
  ASSERT_EQ(rows.size(), 1u) << process_->output();
  EXPECT_EQ(rows[0][0], "/main.php?x=1");
  EXPECT_EQ(rows[0][1], std::nullopt);
  EXPECT_EQ(rows[0][2], game_.baseUrl() + "main.php?x=1");
  EXPECT_EQ(rows[0][3], gamePage("page /main.php?x=1"));
  // The row holds the MD5 hex digest of the session value, not the value.
  EXPECT_EQ(rows[0][4], md5Hex("e2e0session"));
  EXPECT_THAT(*rows[0][5], HasSubstr("\"turnsplayed\":101"));
}

TEST_F(ProgramRoadTest, AStateValueSetByAScriptOutlivesARestart) {
  writeFile("scripts/process-page.lua",
            "return function(t) if t.path == '/remember.php' then set_state('ascension', 'remembered', 'yes') end "
            "return t.text end\n");
  writeFile("scripts/printer.lua",
            "return function(t) return 'remembered=' .. get_state('ascension', 'remembered') end\n");
  EXPECT_EQ(get("/remember.php").body, "remembered=yes");
  // Waits until the value is in the file, because the answer can come before it is written and the
  // restart below must find it there.
  rowsOnceThere(stateFile(), "SELECT name, value FROM ascension_5", [](const auto& rows) {
    return rows.size() == 1 && rows[0][0] == "remembered" && rows[0][1] == "yes";
  });
  start();
  // The script sets the value on /remember.php alone, so this answer can only come from what the
  // file kept.
  EXPECT_EQ(get("/main.php").body, "remembered=yes");
}

TEST_F(ProgramRoadTest, ALogoutStoresTheSettingsMirrorFirst) {
  writeFile("scripts/process-page.lua",
            "return function(t) set_state('ascension', 'mark', 'kept') return t.text end\n");
  get("/main.php");
  const BrowserReply reply = get("/logout.php");
  expectHtmlHeaders(reply);
  const std::string bar = game_.actionBar();
  EXPECT_THAT(bar, HasSubstr("\"trevalo state\":{"));
  EXPECT_THAT(bar, HasSubstr("mark"));
  // The byte count printed is the length of the action bar text the game received.
  EXPECT_TRUE(process_->waitForOutput("stored settings on server (" + std::to_string(bar.size()) + " bytes.)"));
  const auto pages = game_.pageRequests();
  // Three requests are expected at least: /main.php, the store's POST and /logout.php. The
  // assertion also keeps size() - 2 from wrapping below zero.
  ASSERT_GE(pages.size(), 3u);
  EXPECT_EQ(pages[pages.size() - 2].method + " " + pages[pages.size() - 2].pathAndQuery(), "POST /actionbar.php");
  EXPECT_EQ(pages.back().pathAndQuery(), "/logout.php");
}

TEST_F(ProgramRoadTest, AutomationOffSkipsInterceptAndAutomate) {
  writeFile("scripts/process-page.lua",
            "return function(t) if t.path == '/off.php' then set_state('session', 'x', 'y') end return t.text .. "
            "'[processed]' end\n");
  turnAutomationOff();
  // Without intercept, the road fetches the page itself, so process-page still marks it, and the
  // printer step does not depend on the setting.
  EXPECT_EQ(get("/main.php").body, gamePage("page /main.php") + "[processed][printed]");
}

TEST_F(ProgramRoadTest, TheStateGateShowsTheFightPageWithARedBox) {
  game_.failStatusUntilNextPage();
  game_.setReply("/custom-settings", FakeReply::status(302, "Found").with("Location", "/fight.php"));
  const BrowserReply reply = get("/custom-settings?pwd=formtoken");
  expectHtmlHeaders(reply);
  // The body has the process-page mark alone: intercept, automate and printer left nothing in it.
  EXPECT_EQ(reply.body, add_error_message_to_page("Error: trevalo can't read state!",
                                                  gamePage("page /fight.php") + "[processed]"));
  EXPECT_TRUE(process_->waitForOutput("Error: Can't read state! Don't log in for the first time in a day"));
}

TEST_F(ProgramRoadTest, AFailingPageGetsTheFailureAnswerNamingTheFailure) {
  // The failure is answered with a plain-text 500 for this request, and the page fetched
  // afterwards shows that the program goes on serving.
  const BrowserReply reply = get("/custom-logs?which=Nobody-1");
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 500 ");
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_THAT(reply.body, ::testing::StartsWith("Error:\n\n"));
  EXPECT_THAT(reply.body, HasSubstr("Nobody-1"));
  // The next page is served as usual.
  EXPECT_EQ(get("/main.php").body, gamePage("page /main.php") + kAllMarks);
}

}  // namespace
}  // namespace trevalo
