/*
 * Tests the chat handler in-process, with the pipeline fixture supplying the session and the fake
 * game. The font repair is checked alone on small strings; the other tests send a request through
 * handleChatRequest and compare the response, what the game received and what was left in the
 * session or on disk. The default chat script marks its output, so a body shows whether the script
 * ran. The last test runs polls in parallel and reads the chat state back after joining them.
 */
#include "proxy/chat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "lua/function_bodies.h"
#include "testing/pipeline_fixture.h"
#include "testing/stdout_lines.h"

namespace trevalo {
namespace {

using test_support::FakeReply;
using ::testing::HasSubstr;
using test_support::StdoutLines;
using test_support::writeFile;

TEST(FixFontTagsTest, RepairsEveryTruncatedClosingTag) {
  // The cases cover empty text, an unfinished tag, adjacent tags, a complete tag and leftovers
  // around a match. The last one needs explicit lengths because of its leading NUL: 1 + 1 + 6 + 1
  // bytes plus the literal's own terminator make 10, and the longer tag makes 11.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a</fon>", "a</font>"},
      {"<font>x</fon", "<font>x</fon"},
      {"</fon></fon>", "</font></font>"},
      {"<b>x</font></b>", "<b>x</font></b>"},
      {"</fon>>", "</font>>"},
      {"<</fon>/fon>", "<</font>/fon>"},
      {std::string("\0\xff</fon>\x80", 10), std::string("\0\xff</font>\x80", 11)},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(fixFontTags(in), out);
  }
}

class ChatTest : public test_support::PipelineFixture {
 protected:
  ChatTest() {
    // Puts the path and the raw parameters in front of the text, so a test can see both that the
    // script ran and what it was given. Tests that need another script overwrite the file.
    writeFile("scripts/chat.lua",
              "return function(t) return '[chat ' .. t.path .. ' ' .. t.raw_input_params .. ']' .. t.text end\n");
  }
  Response chat(const std::string& target, const OptParams& params = std::nullopt) {
    return handleChatRequest(threads_, makeUri(target), params, session_.requestRef());
  }
};

TEST_F(ChatTest, AChatPollGoesThroughTheChatScriptOnly) {
  game_.setReply("/newchatmessages.php", FakeReply::ok("<font>hi</fon>"));
  // Kept for comparison after the request: an unchanged value shows that the poll did not replace
  // the status slot.
  const auto slotBefore = session_.requestRef().sessionData().cachedStatus->get();
  const Response response = chat("/newchatmessages.php?lasttime=7");
  EXPECT_EQ(response.code, (std::array<int, 3>{2, 0, 0}));
  EXPECT_TRUE(response.headers.empty());
  // The pair is expected twice although the query holds it once; ScriptParameters is given both
  // the request's address and the page's.
  EXPECT_EQ(response.body, "[chat /newchatmessages.php [(\"lasttime\",\"7\"),(\"lasttime\",\"7\")]]<font>hi</fon>");
  // No status reset, no files-downloaded line, no page-load row.
  EXPECT_EQ(session_.requestRef().sessionData().cachedStatus->get(), slotBefore);
  // Logging is run before the checks, so that a missing line is not merely one still waiting to be
  // written.
  session_.runLogs();
  EXPECT_TRUE(test_support::fileLines("files-downloaded.txt").empty());
  EXPECT_EQ(session_.pageloadsQueued(), 0u);
  const auto pages = game_.pageRequests();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].pathAndQuery(), "/newchatmessages.php?lasttime=7");
  EXPECT_EQ(pages[0].header("Cookie"), "PHPSESSID=abc123");
}

TEST_F(ChatTest, AChatCommandIsRepairedAndNeverScripted) {
  game_.setReply("/submitnewchat.php", FakeReply::ok("<font color=green>done</fon>"));
  const Response response = chat("/submitnewchat.php", Params{{"graf", "/who"}, {"pwd", "formtoken"}});
  EXPECT_TRUE(response.headers.empty());
  // Without the "[chat " prefix of the default script, the body shows that only the font repair
  // touched it.
  EXPECT_EQ(response.body, "<font color=green>done</font>");
  const auto pages = game_.pageRequests();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].method, "POST");
  // The slash in "/who" reaches the game as it is, not percent-encoded.
  EXPECT_EQ(pages[0].body, "graf=/who&pwd=formtoken");
}

TEST_F(ChatTest, TheFaviconsBytesPassUnchanged) {
  std::string icon;
  for (int i = 0; i < 256; ++i) icon += static_cast<char>(i);
  icon += "</fon>";
  game_.setReply("/favicon.ico", FakeReply::ok(icon).with("Content-Type", "image/x-icon"));
  const Response response = chat("/favicon.ico");
  EXPECT_TRUE(response.headers.empty());
  EXPECT_EQ(response.body, icon);
}

TEST_F(ChatTest, AChatScriptErrorAnswersTheGamesText) {
  game_.setReply("/newchatmessages.php", FakeReply::ok("raw </fon> chat"));
  // Two ways to fail: the first script raises an error, the second returns two values where one is
  // expected. Both must end in the same fallback.
  for (const char* script : {"return function(t) error('chat broke') end\n", "return function(t) return 1, 2 end\n"}) {
    SCOPED_TRACE(script);
    writeFile("scripts/chat.lua", script);
    StdoutLines out;
    const Response response = chat("/newchatmessages.php");
    EXPECT_EQ(response.code, (std::array<int, 3>{2, 0, 0}));
    EXPECT_TRUE(response.headers.empty());
    // The truncated tag stays, since the repair belongs to the command path and not to a poll
    // whose script failed.
    EXPECT_EQ(response.body, "raw </fon> chat");
    EXPECT_TRUE(out.waitFor("chat error: "));
  }
}

TEST_F(ChatTest, AFailedFetchIsRaised) {
  FakeReply broken;
  broken.closeInstead = true;
  game_.setReply("/newchatmessages.php", broken);
  // The script would leave a state file behind if it ran. The fetch throws before chatPollBody is
  // reached, so the file must not exist.
  writeFile("scripts/chat.lua", "return function(t) set_chat_state('ran', 'yes') return t.text end\n");
  EXPECT_THROW(chat("/newchatmessages.php"), ConnectionException);
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::path(getenv("TREVALO_DIRECTORY")) / "state" / "chat-Hero.state"));
}

// Every poll's script changes the chat state while the others run.
TEST_F(ChatTest, ChatScriptsRunningAtOnceKeepEveryChange) {
  writeFile("scripts/chat.lua",
            "return function(t)\n"
            "  for i = 1, 5 do set_chat_state(t.requestquery .. '-' .. i, 'v' .. i) end\n"
            "  return t.requestquery\n"
            "end\n");
  constexpr int kPolls = 8;
  // Sized before the threads start, so each thread writes only its own element and the vector
  // never reallocates under them.
  std::vector<std::string> bodies(kPolls);
  std::vector<std::thread> threads;
  for (int n = 0; n < kPolls; ++n) {
    // n is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, n] {
      try {
        bodies[n] = chat("/newchatmessages.php?n=" + std::to_string(n)).body;
      } catch (const std::exception& failure) {
        // An exception leaving a thread function would end the test program; stored as the body,
        // its text appears in the failed comparison instead.
        bodies[n] = failure.what();
      }
    });
  }
  // Joining comes before any read of bodies or of the chat state, so all writes are complete by
  // then.
  for (auto& thread : threads) thread.join();
  for (int n = 0; n < kPolls; ++n) EXPECT_EQ(bodies[n], "?n=" + std::to_string(n));
  RefType ref = session_.requestRef();
  ref.processingStuff = chatRequestOperations(threads_);
  // Reads back 8 * 5 = 40 values; for example, key "?n=0-1" must hold "v1".
  for (int n = 0; n < kPolls; ++n) {
    for (int i = 1; i <= 5; ++i) {
      EXPECT_EQ(script_fn::get_chat_state(ref, "?n=" + std::to_string(n) + "-" + std::to_string(i)),
                "v" + std::to_string(i));
    }
  }
}

}  // namespace
}  // namespace trevalo
