// A player's first run: the working directory made by the run script's own
// preparation (tools/prepare-workdir.sh with the shipped scripts/), the
// built program started there against the fake game, a login and pages
// played through the shipped scripts; the start lines that tell the player
// what is missing, and the settings refused at start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hardcoded_game_stuff/game_data_parsers.h"
#include "hardcoded_game_stuff/game_data_update.h"
#include "support/printed.h"
#include "qeth/util.h"
#include "testing/fake_game.h"
#include "testing/files.h"
#include "testing/program_process.h"
#include "testing/sockets.h"
#include "testing/temp_directory.h"
#include "testing/trevalo_process.h"

namespace trevalo {
namespace {

namespace fs = std::filesystem;
using test_support::BrowserReply;
using test_support::FakeReply;
using test_support::gamePage;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kGameCookie = "PHPSESSID=f1rstrunc00kie; path=/";
constexpr const char* kBrowserCookie = "PHPSESSID=f1rstrunc00kie";
constexpr const char* kHashForm = "loginname=hero&password=&challenge=c0ffee&response=5ecretha5h&secure=1";
// An absolute path set when the test is built, so the tools and the shipped scripts are found
// whatever directory the test runs in.
const fs::path kSourceDirectory = TREVALO_SOURCE_DIR;
const char* const kScripts[] = {"process-page.lua", "printer.lua", "automate.lua", "intercept.lua", "chat.lua"};

// The status keeps -1 when the tool could not be started and also when it did not exit by itself,
// so a test that expects 0 fails in both cases.
struct ToolRun {
  int status = -1;
  std::string output;  // standard output and error
};

// Runs a tool of the repository with one argument and waits for its end.
ToolRun runTool(const std::string& tool, const fs::path& argument) {
  // The single quotes let both paths hold blanks; neither may hold a single quote itself. popen
  // hands back standard output only, so "2>&1" is what brings the error text into the result.
  const std::string command =
      "'" + (kSourceDirectory / "tools" / tool).string() + "' '" + argument.string() + "' 2>&1";
  ToolRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  // Reads to the end of the output before pclose: a tool that prints more than the pipe holds
  // could not finish while nobody reads.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
  const int status = ::pclose(pipe);
  // pclose gives a wait status, not the exit code: on Linux a tool ending with exit 3 yields 768,
  // which WEXITSTATUS turns back into 3. A tool killed by a signal has no exit code and counts as
  // -1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string readFile(const fs::path& path) { return test_support::readFile(path.string()); }

// One player with a scratch directory, a fake game and a port; each test gets its own. Nothing
// runs until a test calls start(), normally after prepareWork(). Members are destroyed in reverse
// order, so the program in process_ ends first, while the game it talks to and the directory it
// works in still exist.
class FirstRunTest : public ::testing::Test {
 protected:
  // Only the login gets a reply of its own, which hands out the game's cookie. The other pages in
  // these tests get the fake game's standing answer, a page that names the path asked for.
  FirstRunTest() { game_.setReply("/login.php", FakeReply::ok("Welcome").with("Set-Cookie", kGameCookie)); }

  // Lies beside "base" in the scratch directory and is not created here: the preparing tool makes
  // it, or a test does so by hand to have files there beforehand.
  fs::path work() const { return dir_.path() / "work"; }

  // The working directory as tools/run.sh prepares it, with game data that
  // counts as just updated, so the start downloads nothing.
  void prepareWork() {
    const ToolRun run = runTool("prepare-workdir.sh", work());
    // A failed ASSERT leaves only this helper, not the test that called it; the tool's output is
    // printed with it because it says why the preparation failed.
    ASSERT_EQ(run.status, 0) << run.output;
    test_support::markGameDataFresh(work());
  }

  // Needs process_ to be empty: the new program is started before the assignment would destroy an
  // old one, and both would want the same port. A test that starts several times resets process_
  // in between.
  void start() {
    process_ = std::make_unique<test_support::TrevaloProcess>(
        test_support::TrevaloProcess::Options{work(), dir_.path() / "base", game_.baseUrl(), port_});
  }

  // Both helpers send the cookie the game hands out at login, even on the login request itself, so
  // a test needs no cookie handling between requests.
  BrowserReply get(const std::string& target) { return test_support::browserRequest(port_, "GET", target, kBrowserCookie); }
  BrowserReply post(const std::string& target, const std::string& body) {
    return test_support::browserRequest(port_, "POST", target, kBrowserCookie, body);
  }

  // The program's own settings only; a test adds what it needs.
  std::map<std::string, std::optional<std::string>> settings() const {
    // The same port, base directory and game that start() uses, but as environment values, for a
    // test that must run the program with a value start() would not give.
    return {{"TREVALO_PORT", std::to_string(port_)},
            {"TREVALO_DIRECTORY", (dir_.path() / "base").string()},
            {"TREVALO_SERVER", game_.baseUrl()},
            {"TREVALO_LAUNCH_BROWSER", "0"}};
  }

  std::string luaLog() const { return readFile(work() / "lua-log.txt"); }

  test_support::TempDirectory dir_{"trevalo-first-run"};
  test_support::FakeGame game_;
  // Picked once per test, so the address in the expected start line is known beforehand and a
  // restarted program serves on the same port.
  uint16_t port_ = test_support::freeLocalPort();
  std::unique_ptr<test_support::TrevaloProcess> process_;
};

// The whole way of a first run: prepare, start, log in, play, then look from three sides at what
// happened: the browser's replies, the requests the game received, and the program's log and
// output.
TEST_F(FirstRunTest, APreparedWorkingDirectoryPlaysThroughTheShippedScripts) {
  prepareWork();
  for (const char* script : kScripts) {
    // Compares whole contents, so a script that was cut short or changed on the way fails here and
    // not later as an odd page.
    EXPECT_EQ(readFile(work() / "scripts" / script), readFile(kSourceDirectory / "scripts" / script)) << script;
  }
  start();
  // A login that works is answered with a redirect. The blank at the end belongs to the line: the
  // program sends an empty reason phrase after the code.
  EXPECT_EQ(post("/login.php", kHashForm).statusLine, "HTTP/1.1 302 ");

  // A page with a query and a posted form, each passed through unchanged.
  const BrowserReply page = get("/adventure.php?snarfblat=12&x=a+b");
  EXPECT_EQ(page.statusLine, "HTTP/1.1 200 ");
  // The fake game writes the target it received into the page, so this one comparison covers both
  // ways: the query arrived with its "+" still a "+", and the scripts left the page's text alone.
  EXPECT_EQ(page.body, gamePage("page /adventure.php?snarfblat=12&x=a+b"));
  const BrowserReply form = post("/inv_use.php", "which=3&whichitem=1234");
  EXPECT_EQ(form.statusLine, "HTTP/1.1 200 ");
  EXPECT_EQ(form.body, gamePage("page /inv_use.php"));
  const BrowserReply chat = get("/newchatmessages.php?lasttime=7");
  EXPECT_EQ(chat.body, gamePage("page /newchatmessages.php?lasttime=7"));

  const std::vector<test_support::FakeRequest> requests = game_.pageRequests();
  ASSERT_GE(requests.size(), 3u);
  // True when one request matches in method, target and body together. Order and additional
  // requests do not matter, as the program may ask the game for pages of its own.
  auto sent = [&](const std::string& method, const std::string& target, const std::string& body) {
    for (const auto& request : requests) {
      if (request.method == method && request.pathAndQuery() == target && request.body == body) return true;
    }
    return false;
  };
  EXPECT_TRUE(sent("GET", "/adventure.php?snarfblat=12&x=a+b", ""));
  EXPECT_TRUE(sent("POST", "/inv_use.php", "which=3&whichitem=1234"));

  // The page scripts ran: each call leaves its marker line (the chat's log
  // lines are dropped; its page above came through chat.lua).
  ASSERT_TRUE(test_support::waitForFiles(work(), [&] {
    // The log is read afresh on each try, and all four marker lines must be there at once; the
    // replies above do not prove that the lines are already written.
    const std::string log = luaLog();
    for (const char* script : {"intercept.lua", "process-page.lua", "automate.lua", "printer.lua"}) {
      if (log.find("run_lua_code:scripts/" + std::string(script)) == std::string::npos) return false;
    }
    return true;
  })) << luaLog();
  // Taken after the wait, so that messages from the script runs have had time to appear.
  // "xception" without its first letter matches both "Exception" and "exception", since HasSubstr
  // minds the case.
  const std::string output = process_->output();
  EXPECT_THAT(output, HasSubstr("Trevalo is serving on http://localhost:" + std::to_string(port_) + "/\n"));
  EXPECT_THAT(output, Not(HasSubstr("Missing scripts/")));
  EXPECT_THAT(output, Not(HasSubstr("error")));
  EXPECT_THAT(output, Not(HasSubstr("xception")));
}

// Three kinds of existing entry must survive: a script with content, an empty one, and a link
// whose target is missing. Only names with no entry at all are filled in.
TEST_F(FirstRunTest, PreparingKeepsThePlayersOwnScriptsAndCopiesTheMissingOnes) {
  fs::create_directories(work() / "scripts");
  test_support::writeFile((work() / "scripts" / "intercept.lua").string(), "-- my own\n");
  test_support::writeFile((work() / "scripts" / "chat.lua").string(), "");
  // A check that follows the link would call this script missing, and a copy written through it
  // would create nowhere.lua outside the working directory; the checks below rule out both.
  fs::create_symlink(dir_.path() / "nowhere.lua", work() / "scripts" / "printer.lua");
  const ToolRun first = runTool("prepare-workdir.sh", work());
  ASSERT_EQ(first.status, 0) << first.output;

  struct Case {
    const char* script;
    bool copied;
  } cases[] = {
      {"process-page.lua", true}, {"printer.lua", false}, {"automate.lua", true},
      {"intercept.lua", false},   {"chat.lua", false},
  };
  for (const auto& c : cases) {
    // Tested in both directions: a copied script must be announced, and a kept one must not be.
    const bool copiedLine = first.output.find("copied the shipped scripts/" + std::string(c.script)) != std::string::npos;
    EXPECT_EQ(copiedLine, c.copied) << c.script << "\n" << first.output;
    if (c.copied) {
      EXPECT_EQ(readFile(work() / "scripts" / c.script), readFile(kSourceDirectory / "scripts" / c.script));
    }
  }
  EXPECT_EQ(readFile(work() / "scripts" / "intercept.lua"), "-- my own\n");
  EXPECT_EQ(readFile(work() / "scripts" / "chat.lua"), "");
  // is_symlink looks at the link itself while exists follows it, so the two checks together say
  // that the link stayed and its target was not created.
  EXPECT_TRUE(fs::is_symlink(work() / "scripts" / "printer.lua"));
  EXPECT_FALSE(fs::exists(dir_.path() / "nowhere.lua"));
  EXPECT_TRUE(fs::is_directory(work() / kGameDataDirectory));

  // A second run finds everything in place and changes nothing.
  test_support::writeFile((work() / "scripts" / "automate.lua").string(), "-- edited\n");
  // The first run copied automate.lua itself; edited since, it now counts as the player's own. The
  // empty output shows that a run with nothing to do stays silent.
  const ToolRun again = runTool("prepare-workdir.sh", work());
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.output, "");
  EXPECT_EQ(readFile(work() / "scripts" / "automate.lua"), "-- edited\n");
}

// Each missing script gets its line at start, and the line says what the
// player then meets on a page after logging in.
TEST_F(FirstRunTest, EachMissingScriptIsNamedAtStartWithWhatFailsWithoutIt) {
  // One script to take away, the start line that names it, and a check of what the player then
  // gets. The check receives a game page and a chat poll, because a missing chat.lua shows only in
  // the poll.
  struct Case {
    const char* script;
    std::string line;
    std::vector<std::string> before;  // lines printed ahead of it
    std::function<void(const BrowserReply& page, const BrowserReply& chat)> meets;
  } cases[] = {
      {"process-page.lua",
       "Missing scripts/process-page.lua: every game page shows a \"process-page.lua exception\" box instead of the "
       "page.",
       {"WARNING: Trying to start without required files in the \"scripts\" directory.",
        "         Did you unzip the files correctly?"},
       [](const BrowserReply& page, const BrowserReply&) {
         EXPECT_EQ(page.code(), 200);
         EXPECT_THAT(page.body, HasSubstr("process-page.lua exception: "));
       }},
      {"intercept.lua", "Missing scripts/intercept.lua: while automation is on, every game page fails with status 500.",
       {"Starting..."},
       [](const BrowserReply& page, const BrowserReply&) { EXPECT_EQ(page.code(), 500); }},
      {"automate.lua", "Missing scripts/automate.lua: while automation is on, every game page fails with status 500.",
       {"Starting..."},
       [](const BrowserReply& page, const BrowserReply&) { EXPECT_EQ(page.code(), 500); }},
      {"printer.lua", "Missing scripts/printer.lua: every page fails with status 500.",
       {"Starting..."},
       [](const BrowserReply& page, const BrowserReply&) { EXPECT_EQ(page.code(), 500); }},
      {"chat.lua", "Missing scripts/chat.lua: every chat poll fails with status 500, so the chat shows no new messages.",
       {"Starting..."},
       [](const BrowserReply& page, const BrowserReply& chat) {
         EXPECT_EQ(page.code(), 200);
         EXPECT_EQ(chat.code(), 500);
       }},
  };
  prepareWork();
  // All rounds share one working directory. Each takes one script away and puts it back at the
  // end, so exactly one is missing at every start.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const fs::path file = work() / "scripts" / c.script;
    const std::string kept = readFile(file);
    fs::remove(file);
    start();
    std::vector<std::string> expected = c.before;
    expected.push_back(c.line);
    std::vector<std::string> lines;
    {
      std::istringstream output(process_->output());
      // Stops once as many lines are read as expected: three for process-page.lua, two for the
      // others. Later output is not compared, but the first lines must match in content and order.
      for (std::string line; lines.size() < expected.size() && std::getline(output, line);) lines.push_back(line);
    }
    EXPECT_EQ(lines, expected);
    // Must succeed with any of the five scripts missing: the failures promised in the start lines
    // concern the pages after the login.
    EXPECT_EQ(post("/login.php", kHashForm).statusLine, "HTTP/1.1 302 ");
    // C++ leaves open which of the two requests is sent first, so no check may depend on their
    // order.
    c.meets(get("/main.php"), get("/newchatmessages.php?lasttime=7"));
    // Ends the program before the script is restored, so it cannot pick the file up again, and
    // frees the port for the next round.
    process_.reset();
    test_support::writeFile(file.string(), kept);
  }
}

TEST_F(FirstRunTest, AnUnusableServerSettingEndsTheProgramAtOnce) {
  struct Case {
    std::string value;
    std::string reason;
  } cases[] = {
      {"127.0.0.1:18611", "is not an absolute URL"},
      {"localhost:18611", "is not an http URL"},
      {"ftp://x/", "is not an http URL"},
      {"https://x/", "is not an http URL"},
      {"", "is not an absolute URL"},
      {"game.example", "is not an absolute URL"},
      {"http://", "names no usable host"},
      {"http:/x", "names no usable host"},
      {"http://x:99999/", "names no usable host"},
  };
  prepareWork();
  for (const auto& c : cases) {
    auto s = settings();
    s["TREVALO_SERVER"] = c.value;
    // Run directly and not through start(), which waits until the program serves; here it has to
    // end before that.
    test_support::ProgramProcess program(test_support::trevaloProgramPath().string(), work(), s);
    EXPECT_EQ(program.waitForExit(), 1) << c.value;
    // The complete output, so a line about serving would fail the test too. The value appears as
    // showText quotes it, which keeps even the empty one visible.
    EXPECT_EQ(program.lines(), (std::vector<std::string>{
                                   "Starting...",
                                   "mainError: user error (TREVALO_SERVER value " + showText(c.value) + " " + c.reason +
                                       "; write it as http://host/ or http://host:port/)",
                                   "Done! (main finished)"}))
        << c.value;
  }
}

// prepareWork() marks the data as fresh, so both stamp files have to be overwritten after it and
// before the start.
TEST_F(FirstRunTest, AStartAfterAFailedUpdateSaysTheGameDataAreMissing) {
  prepareWork();
  // The update failed an hour ago: this start does not try again.
  test_support::writeFile((work() / game_data_path("last_update")).string(), "failed");
  // Written with the program's own stamp function, so the text has the form the program reads. The
  // stamp carries the program version beside the time.
  test_support::writeFile((work() / game_data_path("last_attempt")).string(),
                     show_update_stamp(std::string(versionString),
                                       std::chrono::system_clock::now() - std::chrono::hours(1)));
  // The line comes before the program serves, which start() waits for.
  start();
  std::string missing;
  // Joins the paths with ", " between them and none in front, in the order of kGameDataFiles,
  // which the program's line must follow.
  for (const char* file : kGameDataFiles) missing += (missing.empty() ? "" : ", ") + game_data_path(file).string();
  // One substring spans the end of the serving line and the start of the next, so the notice must
  // follow it directly. The text after the colon is left open.
  EXPECT_THAT(process_->output(), HasSubstr("Trevalo is serving on http://localhost:" + std::to_string(port_) +
                                            "/\nGame data missing (" + missing + "): "));
}

}  // namespace
}  // namespace trevalo
