// A player's browser on the proxy: headless chromium, driven over the
// DevTools protocol by tools/browser_play.py, plays two pages through the
// trevalo program against the fake game.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>

#include "support/json.h"
#include "testing/fake_game.h"
#include "testing/lua_scripts.h"
#include "testing/sockets.h"
#include "testing/trevalo_process.h"

namespace trevalo {
namespace {

using test_support::FakeReply;
using test_support::writeFile;

// Each script puts its own mark into the page, before "</body>".
std::string markingScript(const std::string& mark) {
  // Lua's gsub also returns the number of replacements; the outer parentheses drop it, so the
  // script returns one value. The final 1 limits the change to the first "</body>", and a page
  // without that tag stays unmarked. The mark lands in a quoted Lua string used as a replacement,
  // so it must not contain a single quote or a percent sign.
  return "return function(t) return (t.text:gsub('</body>', '<span class=\"trevalo-mark\">" + mark +
         "</span></body>', 1)) end\n";
}

// The marks' texts of one page as the browser saw it.
std::vector<std::string> marksOf(const Json& page) {
  std::vector<std::string> marks;
  // A page without "marks" gives an empty list, which then fails the comparison with the expected
  // marks.
  if (const Json* list = page.find("marks")) {
    for (const auto& mark : list->array) marks.push_back(mark.string);
  }
  return marks;
}

std::string textOf(const Json& page, const char* member) {
  const Json* value = page.find(member);
  // A missing member and an empty one both give an empty text.
  return value ? value->string : "";
}

// Runs command and returns its standard output; its exit status in status.
std::string run(const std::string& command, int& status) {
  // popen hands the command to a shell, so spaces in a path would split it into two arguments.
  // Standard error is not captured.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buffer[4096];
  // Reads to the end before pclose; closing the pipe earlier could cut the command off while it
  // still writes.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  // pclose waits for the command and gives a wait status, not a plain exit code, so the caller
  // takes it apart with WIFEXITED and WEXITSTATUS.
  status = ::pclose(pipe);
  return out;
}

// The five scripts, each marking the page.
void writeMarkingScripts() {
  writeFile("scripts/process-page.lua", markingScript("processed"));
  writeFile("scripts/automate.lua", markingScript("automated"));
  writeFile("scripts/printer.lua", markingScript("printed"));
  writeFile("scripts/chat.lua", "return function(t) return t.text end\n");
  writeFile("scripts/intercept.lua",
            "return function(t)\n"
            "  local page, uri = submit_page('GET', t.requestpath)\n"
            "  return (page:gsub('</body>', '<span class=\"trevalo-mark\">intercepted</span></body>', 1)), uri\n"
            "end\n");
}

// The directory where a test's screenshots go.
std::filesystem::path outputDirectory(const std::string& test) {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "test-output" / test;
}

// Runs tools/browser_play.py against the program on port with arguments;
// returns what it printed and its exit status in status.
std::string playInChromium(uint16_t port, const std::string& arguments, const std::filesystem::path& output,
                           int& status) {
  const auto script = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "tools" /
                      "browser_play.py";
  return run("/usr/bin/python3 " + script.string() + " --port " + std::to_string(port) + " " + arguments +
                 " --marks .trevalo-mark --output-dir " + output.string(),
             status);
}

TEST(ChromiumPlayTest, APlayerPlaysTwoPagesThroughTheProxyInChromium) {
  test_support::ScratchDirectory dir;
  test_support::FakeGame game;
  writeMarkingScripts();
  test_support::markGameDataFresh(dir.path());
  game.setReply("/main.php", FakeReply::ok("<html><head><title>Main Map</title></head><body>"
                                           "<div style='overflow: auto'><center><table><tr><td>"
                                           "<a id=\"next\" href=\"/second.php\">Go on</a>"
                                           "</td></tr></table></center></div></body></html>"));
  game.setReply("/second.php", FakeReply::ok(test_support::gamePage("The second page")));
  const uint16_t port = test_support::freeLocalPort();
  test_support::TrevaloProcess trevalo({dir.path(), dir.path() / "base", game.baseUrl(), port});

  const auto output = outputDirectory("chromium_play_test");
  int status = 0;
  const std::string seen =
      playInChromium(port, "--path /main.php --cookie PHPSESSID=browser0player --link-id next", output, status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen << "\nthe program printed:\n"
                                                             << trevalo.output();
  const std::optional<Json> pages = Json::parse(seen);
  ASSERT_TRUE(pages && pages->isObject()) << seen;
  const Json& first = *pages->find("first");
  const Json& second = *pages->find("second");
  const std::vector<std::string> all = {"processed", "intercepted", "automated", "printed"};
  EXPECT_EQ(marksOf(first), all);
  EXPECT_EQ(textOf(first, "title"), "Main Map");
  EXPECT_EQ(textOf(first, "location"), "/main.php");
  EXPECT_EQ(marksOf(second), all);
  EXPECT_EQ(textOf(second, "location"), "/second.php");
  EXPECT_THAT(textOf(second, "text"), ::testing::HasSubstr("The second page"));
  EXPECT_TRUE(std::filesystem::file_size(output / "first-page.png") > 0);
  EXPECT_TRUE(std::filesystem::file_size(output / "second-page.png") > 0);

  // The browser's own requests reached the game through the proxy, with its cookie.
  std::vector<std::string> pagesAsked;
  for (const auto& request : game.pageRequests()) {
    pagesAsked.push_back(request.pathAndQuery());
    EXPECT_EQ(request.header("Cookie"), "PHPSESSID=browser0player");
  }
  EXPECT_THAT(pagesAsked, ::testing::IsSupersetOf({"/main.php", "/second.php"}));
}

// The game's own login form: its script puts the hash of the password into
// a field and empties the password field before the form is sent.
TEST(ChromiumPlayTest, APlayerLogsInWithTheGamesHashFormAndEndsOnTheGame) {
  test_support::ScratchDirectory dir;
  test_support::FakeGame game;
  writeMarkingScripts();
  test_support::markGameDataFresh(dir.path());
  game.setReply("/loginform.php",
                FakeReply::ok("<html><head><title>Log in</title></head><body>"
                              "<form id=\"login\" method=\"post\" action=\"/login.php\" onsubmit=\""
                              "this.response.value = 'hash-of-' + this.password.value; this.password.value = '';\">"
                              "<input name=\"loginname\" value=\"hero\">"
                              "<input type=\"password\" name=\"password\" value=\"hunter2typed\">"
                              "<input type=\"hidden\" name=\"response\" value=\"\">"
                              "<input type=\"hidden\" name=\"secure\" value=\"1\">"
                              "</form></body></html>"));
  game.setReply("/login.php", FakeReply::ok(test_support::gamePage("Welcome back"))
                                  .with("Set-Cookie", "PHPSESSID=gamesn3wcookie; path=/"));
  game.setReply("/game.php", FakeReply::ok(test_support::gamePage("The game")));
  const uint16_t port = test_support::freeLocalPort();
  test_support::TrevaloProcess trevalo({dir.path(), dir.path() / "base", game.baseUrl(), port});

  int status = 0;
  const std::string seen = playInChromium(port, "--path /loginform.php --cookie PHPSESSID=beforelogin --form-id login",
                                          outputDirectory("chromium_login_test"), status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen << "\nthe program printed:\n"
                                                             << trevalo.output();
  const std::optional<Json> pages = Json::parse(seen);
  ASSERT_TRUE(pages && pages->isObject()) << seen;
  const Json& second = *pages->find("second");
  EXPECT_EQ(textOf(second, "location"), "/game.php");
  EXPECT_THAT(textOf(second, "text"), ::testing::HasSubstr("The game"));
  std::vector<std::string> cookies;
  for (const auto& cookie : pages->find("cookies")->array) cookies.push_back(cookie.string);
  EXPECT_EQ(cookies, std::vector<std::string>{"PHPSESSID=gamesn3wcookie"});

  // The game got the hash form with an empty password, and the browser
  // came back with the game's cookie.
  std::vector<std::string> logins;
  for (const auto& request : game.pageRequests()) {
    if (request.method == "POST" && request.pathAndQuery() == "/login.php") logins.push_back(request.body);
    if (request.pathAndQuery() == "/game.php") {
      EXPECT_EQ(request.header("Cookie"), "PHPSESSID=gamesn3wcookie");
    }
  }
  EXPECT_EQ(logins, std::vector<std::string>{"loginname=hero&password=&response=hash-of-hunter2typed&secure=1"});
  EXPECT_THAT(trevalo.output(), ::testing::Not(::testing::HasSubstr("gamesn3wcookie")));
}

}  // namespace
}  // namespace trevalo
