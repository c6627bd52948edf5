// The trevalo program keeps answering pages when a script runs out of its
// memory or loops: the program runs with small limits, as its settings
// allow, against the fake game.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "lua/runner.h"
#include "testing/program_fixture.h"

namespace trevalo {
namespace {

using test_support::BrowserReply;
using test_support::FakeReply;
using test_support::gamePage;
using test_support::writeFile;
using ::testing::HasSubstr;

// A page held up beyond this went unanswered: the limits below end any
// script call within about a second.
constexpr std::chrono::seconds kAnswerWithin(15);

class ScriptLimitsProgramTest : public test_support::ProgramFixture {
 protected:
  ScriptLimitsProgramTest()
      : ProgramFixture({{kScriptMemorySetting, "32"}, {kScriptTimeSetting, "200"}}) {}

  BrowserReply page(const std::string& target, const std::string& cookie = kCookie) {
    return test_support::browserRequest(port_, "GET", target, cookie, "", kAnswerWithin);
  }
  // The script error box a page gets when its process-page script failed.
  static std::string processError(const std::string& message) {
    return "process-page.lua error: error running code (scripts/process-page.lua):\n" + message;
  }
};

// Each script only misbehaves for its own path, and only so far: without
// the limits it would end well (after 4 s of its own time, or with 256 MiB
// of text), and the page would show no error.
TEST_F(ScriptLimitsProgramTest, APageScriptThatFillsItsMemoryOrLoopsFailsAndTheNextPagesAreAnswered) {
  writeFile("scripts/process-page.lua",
            "return function(t)\n"
            "  if t.path == '/fill.php' then\n"
            "    local parts = {} for i = 1, 4096 do parts[i] = string.rep('x', 65536) .. i end\n"
            "  elseif t.path == '/loop.php' then\n"
            "    local started = os.clock() while os.clock() - started < 4 do end\n"
            "  end\n"
            "  return t.text .. '[processed]'\n"
            "end\n");
  struct Case {
    const char* path;
    const char* message;
  };
  const Case cases[] = {
      {"/fill.php", "not enough memory"},
      {"/loop.php", "script ran for more than 200 ms of its own time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const BrowserReply failed = page(c.path);
    EXPECT_EQ(failed.statusLine, "HTTP/1.1 200 ");
    EXPECT_THAT(failed.body, HasSubstr(processError(c.message)));
    EXPECT_THAT(failed.body, HasSubstr(std::string("<td>page ") + c.path + "</td>"));
    // The same character's next page, and another character's.
    EXPECT_EQ(page("/main.php").body, gamePage("page /main.php") + "[processed][intercepted][automated][printed]");
    EXPECT_EQ(page("/main.php?other=1", "PHPSESSID=otherplayer1").body,
              gamePage("page /main.php?other=1") + "[processed][intercepted][automated][printed]");
  }
  EXPECT_TRUE(process_->waitForOutput("Error processing page[/loop.php]: "));
}

TEST_F(ScriptLimitsProgramTest, ALoopingChatScriptEndsAndThePollGetsTheGamesText) {
  writeFile("scripts/chat.lua",
            "return function(t) local started = os.clock() while os.clock() - started < 4 do end return 'late' end\n");
  game_.setReply("/newchatmessages.php", FakeReply::ok("<font>hello</font>"));
  const BrowserReply poll = page("/newchatmessages.php?lasttime=1");
  EXPECT_EQ(poll.body, "<font>hello</font>");
  EXPECT_TRUE(process_->waitForOutput("script ran for more than 200 ms of its own time"));
}

}  // namespace
}  // namespace trevalo
