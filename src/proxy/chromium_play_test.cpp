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

using testing::FakeReply;
using testing::writeFile;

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

TEST(ChromiumPlayTest, APlayerPlaysTwoPagesThroughTheProxyInChromium) {
  testing::ScratchDirectory dir;
  testing::FakeGame game;
  writeFile("scripts/process-page.lua", markingScript("processed"));
  writeFile("scripts/automate.lua", markingScript("automated"));
  writeFile("scripts/printer.lua", markingScript("printed"));
  writeFile("scripts/chat.lua", "return function(t) return t.text end\n");
  // Written out instead of using markingScript, because this script has to fetch the page itself
  // and return its address as a second value.
  writeFile("scripts/intercept.lua",
            "return function(t)\n"
            "  local page, uri = submit_page('GET', t.requestpath)\n"
            "  return (page:gsub('</body>', '<span class=\"trevalo-mark\">intercepted</span></body>', 1)), uri\n"
            "end\n");
  testing::markGameDataFresh(dir.path());
  // The link's id is the one passed as --link-id below, and its target is the second page.
  game.setReply("/main.php", FakeReply::ok("<html><head><title>Main Map</title></head><body>"
                                           "<div style='overflow: auto'><center><table><tr><td>"
                                           "<a id=\"next\" href=\"/second.php\">Go on</a>"
                                           "</td></tr></table></center></div></body></html>"));
  game.setReply("/second.php", FakeReply::ok(testing::gamePage("The second page")));
  const uint16_t port = testing::freeLocalPort();
  testing::TrevaloProcess trevalo({dir.path(), dir.path() / "base", game.baseUrl(), port});

  // The screenshots go beside the test binary, whatever the current directory is.
  const auto output = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "test-output" / "chromium_play_test";
  // Three steps up from this source file, through src/proxy and src, is the directory that holds
  // tools, so the source tree must be present when the test runs.
  const auto script = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "tools" /
                      "browser_play.py";
  int status = 0;
  const std::string seen = run("/usr/bin/python3 " + script.string() + " --port " + std::to_string(port) +
                                   " --path /main.php --cookie PHPSESSID=browser0player --link-id next"
                                   " --marks .trevalo-mark --output-dir " + output.string(),
                               status);
  // A failure shows both the driver's output and the program's, since either side may be the
  // cause.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen << "\nthe program printed:\n"
                                                             << trevalo.output();
  const std::optional<Json> pages = Json::parse(seen);
  ASSERT_TRUE(pages && pages->isObject()) << seen;
  const Json& first = *pages->find("first");
  const Json& second = *pages->find("second");
  // A script puts its mark directly before "</body>", so after the earlier ones. The list
  // therefore also checks the order in which the scripts ran.
  const std::vector<std::string> all = {"processed", "intercepted", "automated", "printed"};
  EXPECT_EQ(marksOf(first), all);
  EXPECT_EQ(textOf(first, "title"), "Main Map");
  EXPECT_EQ(textOf(first, "location"), "/main.php");
  EXPECT_EQ(marksOf(second), all);
  EXPECT_EQ(textOf(second, "location"), "/second.php");
  EXPECT_THAT(textOf(second, "text"), ::testing::HasSubstr("The second page"));
  // file_size throws for a missing file, so a missing picture fails the test as an empty one does.
  // The pictures' content is not compared.
  EXPECT_TRUE(std::filesystem::file_size(output / "first-page.png") > 0);
  EXPECT_TRUE(std::filesystem::file_size(output / "second-page.png") > 0);

  // The browser's own requests reached the game through the proxy, with its cookie.
  std::vector<std::string> pagesAsked;
  for (const auto& request : game.pageRequests()) {
    pagesAsked.push_back(request.pathAndQuery());
    EXPECT_EQ(request.header("Cookie"), "PHPSESSID=browser0player");
  }
  // A superset, because a browser may ask for more than the two pages, such as the favicon.
  EXPECT_THAT(pagesAsked, ::testing::IsSupersetOf({"/main.php", "/second.php"}));
}

}  // namespace
}  // namespace trevalo
