// The proxy's own pages through the trevalo program, against the fake game
// over real sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "qeth/database.h"
#include "testing/program_fixture.h"

namespace trevalo {
namespace {

using test_support::BrowserReply;
using test_support::gamePage;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test_support::writeFile;

// Runs the program with a printer script that writes a session value into the page. A test can so
// read from an ordinary reply whether a settings request changed the state.
class LocalPagesProgramTest : public test_support::ProgramFixture {
 protected:
  LocalPagesProgramTest() {
    // The printer shows the session value "x" under every printed page.
    writeFile("scripts/printer.lua",
              "return function(t) return t.text .. '[x=' .. get_state('session', 'x') .. ']' end\n");
  }
  // Compared before and after a request, this shows whether the proxy answered alone or asked the
  // game.
  size_t gameRequests() const { return game_.pageRequests().size(); }
  // Page-load rows are written in the background: waits until the first
  // page's row is in Hero's log.
  void waitForTheFirstRow() {
    const std::filesystem::path log = dir_.path() / "base" / "logs" / "raw" / "Hero-5.ascension-log.sqlite3";
    test_support::waitForFiles(log.parent_path(), [&] {
      // Three states mean "not yet": no file, a file without the table, and a table without rows.
      // The first is tested, the second arrives as an exception, the third as an empty result.
      if (!std::filesystem::exists(log)) return false;
      try {
        Database db(log.string());
        return !queryDatabase(db, "SELECT 1 FROM pageloads", {}).empty();
      } catch (const std::exception&) {
        return false;  // the table is not there yet
      }
    });
  }
};

TEST_F(LocalPagesProgramTest, EveryPageChecksTheFormToken) {
  // The pages that require the token; "/custom-logs" is left out because it answers without one.
  const char* pages[] = {"/custom-clear-lua-script-cache", "/custom-load-settings", "/custom-settings",
                         "/custom-store-settings", "/trevalo-automation-script"};
  get("/main.php");  // the session's state is loaded
  for (const char* page : pages) {
    // No token, a wrong one and an empty one: an empty token must not pass as if it matched.
    for (const std::string query : {"", "?pwd=wrong", "?pwd="}) {
      SCOPED_TRACE(page + query);
      const size_t before = gameRequests();
      // The separator depends on the query so far: "?pwd=wrong" continues with "&action=...", the
      // empty one starts with "?action=...". Each request carries a complete settings change, so a
      // page that acted despite the refusal would leave a trace in "x".
      const BrowserReply reply =
          get(page + query + (query.empty() ? "?" : "&") + "action=set+state&stateset=session&name=x&value=changed");
      EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 ");
      EXPECT_EQ(reply.headers, htmlHeaders());
      EXPECT_EQ(reply.body, "Invalid pwd field");
      // A refusal costs the game no request: the token is compared with the state loaded before
      // the loop.
      EXPECT_EQ(gameRequests(), before);
    }
  }
  // The right token without an action changes nothing and prints the state: "x" is still empty
  // after all the refused changes.
  EXPECT_EQ(get("/custom-settings?pwd=formtoken").body, "Empty page.[x=]");
}

TEST_F(LocalPagesProgramTest, PagesWithTheFormTokenDoTheirWork) {
  struct Case {
    std::string target;
    std::string body;  // a form body, when not empty
    std::string answer;
  };
  // The cases run in order on one session, and "x" carries over: set to "one" by the form, kept
  // when "value" is missing, cleared by an empty value, untouched without an action, then "q".
  // There the query wins over the form body for the token, the action and the value. The last case
  // still shows "q".
  const Case cases[] = {
      {"/custom-clear-lua-script-cache?pwd=formtoken", "", "Cleared Lua script cache."},
      {"/custom-load-settings?pwd=formtoken", "", "Error: No trevalo settings stored on server."},
      {"/custom-settings", "pwd=formtoken&action=set+state&stateset=session&name=x&value=one", "Empty page.[x=one]"},
      {"/custom-settings?pwd=formtoken&action=set+state&stateset=session&name=x", "", "Empty page.[x=one]"},
      {"/custom-settings?pwd=formtoken&action=set+state&stateset=session&name=x&value=", "", "Empty page.[x=]"},
      {"/custom-settings?pwd=formtoken&stateset=session&name=x&value=two", "", "Empty page.[x=]"},
      {"/custom-settings?pwd=formtoken&action=set+state&stateset=session&name=x&value=q",
       "pwd=wrong&action=other&value=b", "Empty page.[x=q]"},
      {"/trevalo-automation-script?pwd=formtoken", "",
       gamePage("page /trevalo-automation-script?pwd=formtoken") + "[processed][intercepted][x=q]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    const BrowserReply reply = c.body.empty() ? get(c.target) : post(c.target, c.body);
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 ");
    EXPECT_EQ(reply.headers, htmlHeaders());
    EXPECT_EQ(reply.body, c.answer);
  }
  // The reported number must equal the size of the bar the game now holds, so the count and the
  // stored text are checked against each other.
  const BrowserReply stored = get("/custom-store-settings?pwd=formtoken");
  EXPECT_EQ(stored.body, "Stored " + std::to_string(game_.actionBar().size()) + " bytes.");
  EXPECT_THAT(game_.actionBar(), HasSubstr("trevalo state"));
}

TEST_F(LocalPagesProgramTest, AnUnknownSettingsActionFailsTheRequest) {
  // An empty action is present, so it is refused and not treated like an absent one. "Set+State"
  // decodes to "Set State", which differs from the known action only in its capitals.
  for (const std::string action : {"", "Set+State"}) {
    SCOPED_TRACE(action);
    const BrowserReply reply = get("/custom-settings?pwd=formtoken&stateset=session&name=x&value=1&action=" + action);
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 500 ");
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_THAT(reply.body, StartsWith("Error:\n\nInternalError \"Custom settings action not recognized: "));
  }
  // Both refused requests carried a full change to "x"; it is still empty, so they failed before
  // touching the state.
  EXPECT_EQ(get("/custom-settings?pwd=formtoken").body, "Empty page.[x=]");
}

TEST_F(LocalPagesProgramTest, TheLogPagesListTheLogsAndShowOneWithoutAFormToken) {
  get("/main.php");
  waitForTheFirstRow();
  const BrowserReply list = get("/custom-logs");
  EXPECT_EQ(list.statusLine, "HTTP/1.1 200 ");
  EXPECT_EQ(list.headers, htmlHeaders());
  EXPECT_THAT(list.body, HasSubstr("<a href=\"custom-logs?which=Hero-5\">5</a>"));

  const BrowserReply report = get("/custom-logs?which=Hero-5");
  EXPECT_EQ(report.statusLine, "HTTP/1.1 200 ");
  EXPECT_EQ(report.headers, htmlHeaders());
  // The report is also left as a file in the working directory, and the reply must be the same
  // text.
  EXPECT_EQ(report.body, test_support::readFile((dir_.path() / "parsed-log-Hero-5.html").string()));
  EXPECT_TRUE(process_->waitForOutput("log parsing done!"));
}

// Follows names that need encoding all the way round: from the file name to the link in the list,
// and from the link back to the report.
TEST_F(LocalPagesProgramTest, TheReportsOfNamesWithBlanksAndOtherLettersOpenFromTheirLinks) {
  get("/main.php");
  const std::filesystem::path raw = dir_.path() / "base" / "logs" / "raw";
  waitForTheFirstRow();
  // Shows that Hero's log can be turned into a report before its copies are used under other
  // names.
  const BrowserReply before = get("/custom-logs?which=Hero-5");
  ASSERT_EQ(before.statusLine, "HTTP/1.1 200 ") << before.body;
  struct Case {
    std::string name;  // the log base name
    std::string href;
  };
  // The blank becomes %20 and the two UTF-8 bytes of the accented letter become %C3%AB. The dot
  // must be written %2E, as the page's pattern ends a name at a plain dot and would cut "Mr. X-3"
  // down to "Mr".
  const Case cases[] = {
      {"Bob Smith-1", "custom-logs?which=Bob%20Smith-1"},
      {"Zo\xc3\xab-2", "custom-logs?which=Zo%C3%AB-2"},
      {"Mr. X-3", "custom-logs?which=Mr%2E%20X-3"},
  };
  for (const auto& c : cases) {
    // With its write-ahead log, which may still hold the latest rows.
    for (const std::string side : {"", "-wal"}) {
      const auto from = raw / ("Hero-5.ascension-log.sqlite3" + side);
      // SQLite finds a write-ahead log by the database's name plus "-wal", so both copies need the
      // same new base name. The side file may be absent, which is why each is looked for first.
      if (std::filesystem::exists(from)) std::filesystem::copy_file(from, raw / (c.name + ".ascension-log.sqlite3" + side));
    }
  }
  // Fetched once all copies are in place; the last check uses the same text to recognise that a
  // refused name brought the list.
  const std::string list = get("/custom-logs").body;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(list, HasSubstr("<a href=\"" + c.href + "\">"));
    const BrowserReply report = get("/" + c.href);
    EXPECT_EQ(report.statusLine, "HTTP/1.1 200 ");
    // The file carries the decoded name, so this also proves that the link was decoded to exactly
    // the original bytes.
    EXPECT_EQ(report.body, test_support::readFile((dir_.path() / ("parsed-log-" + c.name + ".html")).string()));
  }
  // An encoded "/" is refused like a plain one: the list comes back.
  EXPECT_EQ(get("/custom-logs?which=..%2Fraw%2FHero-5").body, list);
}

}  // namespace
}  // namespace trevalo
