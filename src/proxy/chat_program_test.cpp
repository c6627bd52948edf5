// Chat and favicon requests through the trevalo program, against the fake
// game over real sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "testing/program_fixture.h"

namespace trevalo {
namespace {

using test_support::BrowserReply;
using test_support::FakeReply;
using test_support::gamePage;
using ::testing::HasSubstr;
using test_support::writeFile;

// Adds nothing to the program fixture; it only gives these tests a suite name of their own.
class ChatProgramTest : public test_support::ProgramFixture {};

// Holds one page request open at the game and polls the chat meanwhile. If the poll had to queue
// behind the held page, it could not be answered before the gate opens.
TEST_F(ChatProgramTest, AChatPollIsAnsweredWhileThePageWorkerWaitsForTheGame) {
  writeFile("scripts/chat.lua", "return function(t) return '[chat]' .. t.text end\n");
  auto gate = std::make_shared<test_support::Gate>();
  FakeReply held = FakeReply::ok(gamePage("held page"));
  held.holdUntil = gate;
  game_.setReply("/held.php", held);
  game_.setReply("/newchatmessages.php", FakeReply::ok("<font>hello</fon>").with("X-Game", "1"));

  // Another player's page takes the page worker and is held by the game.
  const size_t before = game_.server().requestCount();
  auto page = std::async(std::launch::async, [&] { return get("/held.php", "PHPSESSID=otherplayer1"); });
  ASSERT_TRUE(game_.server().waitForRequests(before + 2));  // its status, then the page

  const BrowserReply poll = get("/newchatmessages.php?lasttime=1");
  // The gate is still closed once the poll's answer is here, so the answer did not depend on the
  // held page finishing.
  EXPECT_FALSE(gate->isOpen());
  EXPECT_EQ(poll.statusLine, "HTTP/1.1 200 ");
  EXPECT_TRUE(poll.headers.empty());
  EXPECT_EQ(poll.body, "[chat]<font>hello</fon>");

  // This must come before page.get(), which would otherwise wait for a reply that the game is
  // still holding.
  gate->open();
  // The page carries the marks of the page scripts, while the poll above carries only "[chat]".
  EXPECT_EQ(page.get().body, gamePage("held page") + "[processed][intercepted][automated][printed]");
}

TEST_F(ChatProgramTest, AChatCommandHasItsFontTagsRepaired) {
  // The script replaces the whole text with "never", so running it on a command by mistake would
  // show in the body.
  writeFile("scripts/chat.lua", "return function(t) return 'never' end\n");
  // Mixes two truncated tags with a complete one, which has to come through without a second "t".
  game_.setReply("/submitnewchat.php", FakeReply::ok("<font color=blue>said</fon> and </font></fon>"));
  const BrowserReply reply = post("/submitnewchat.php", "graf=hello&pwd=formtoken");
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 ");
  EXPECT_TRUE(reply.headers.empty());
  EXPECT_EQ(reply.body, "<font color=blue>said</font> and </font></font>");
  EXPECT_EQ(game_.pageRequests().back().body, "graf=hello&pwd=formtoken");
}

TEST_F(ChatProgramTest, TheFaviconsBytesPassUnchanged) {
  std::string icon;
  // Covers each byte value once, including NUL, carriage return and line feed, so any text
  // conversion on the way would change the body.
  for (int i = 0; i < 256; ++i) icon += static_cast<char>(i);
  // A truncated tag and a blank line at the end would reveal a font repair or a second split
  // between headers and body.
  icon += "</fon>\r\n\r\n";
  game_.setReply("/favicon.ico", FakeReply::ok(icon).with("Content-Type", "image/x-icon"));
  const BrowserReply reply = get("/favicon.ico", std::nullopt);
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 ");
  EXPECT_TRUE(reply.headers.empty());
  EXPECT_EQ(reply.body, icon);
}

// Each poll's script changes the chat state while the others run; every
// change is kept.
TEST_F(ChatProgramTest, ChatPollsAtOnceKeepEveryChatStateChange) {
  // Each poll writes four keys made from its own query, such as "?n0-1" to "?n0-4", so the polls
  // never overwrite one another and a missing key means a lost update.
  writeFile("scripts/chat.lua",
            "return function(t)\n"
            "  for i = 1, 4 do set_chat_state(t.requestquery .. '-' .. i, 'seen') end\n"
            "  return 'done' .. t.requestquery\n"
            "end\n");
  constexpr int kPolls = 6;
  std::vector<std::future<BrowserReply>> polls;
  for (int n = 0; n < kPolls; ++n) {
    polls.push_back(
        std::async(std::launch::async, [this, n] { return get("/newchatmessages.php?n" + std::to_string(n)); }));
  }
  // Collecting every answer first ensures that the scripts have finished before the state file is
  // read.
  for (int n = 0; n < kPolls; ++n) EXPECT_EQ(polls[n].get().body, "done?n" + std::to_string(n));
  const std::string state = test_support::readFile((stateDirectory() / "chat-Hero.state").string());
  for (int n = 0; n < kPolls; ++n) {
    // Looks for 6 * 4 = 24 entries, the first being "?n0-1","seen".
    for (int i = 1; i <= 4; ++i) {
      EXPECT_THAT(state, HasSubstr("\"?n" + std::to_string(n) + "-" + std::to_string(i) + "\",\"seen\""));
    }
  }
}

}  // namespace
}  // namespace trevalo
