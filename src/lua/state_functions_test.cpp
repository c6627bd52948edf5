/*
 * Runs small Lua snippets against a hand-built loaded state and compares the text they return,
 * errors included. The fixture installs the state, marks it readable and replaces the state
 * database with a counter, so writes change the loaded state in memory while the database work is
 * only counted. The tests then look at the maps directly as well, because a script cannot tell a
 * deleted value from an empty one.
 */
#include <gtest/gtest.h>

#include "lua/runner.h"
#include "qeth/util.h"
#include "state.h"
#include "testing/lua_scripts.h"

namespace trevalo {
namespace {

using test_support::makeTestRef;
using test_support::runSnippet;
using test_support::ScratchDirectory;
using test_support::textOf;

constexpr const char* kStatus =
    R"({"status":{"name":"Hero","turnsplayed":10,"ascensions":2,"daysthisrun":3,"pwd":"tok"},"inventory":{}})";

class StateFunctionsTest : public ::testing::Test {
 protected:
  // Cached instances hold the reference that holds the cache: the session
  // keeps them alive until the cache is emptied.
  void TearDown() override { t_.ref.sessionData().luaScriptCache->set(nullptr); }
  void SetUp() override {
    test_support::installFakePages(t_.ref, kStatus);
    t_.ref.otherStuff.connection.cookie = requestCookie("PHPSESSID=abc123");
    // Stands in for the database: operations are counted and dropped, not run.
    t_.ref.otherStuff.sessionData.stateDatabase = [this](const DbFileKey&, DbOperation) { ++queued_; };
    auto state = std::make_shared<LoadedState>();
    state->identity = SessionIdentity{"Hero", 3, 3, "0123456789abcdef0123456789abcdef"};
    state->character = {{"skill", "yes"}};
    // Two "fight." entries for the reset to clear, a plain one it must leave, and the name "5",
    // which a script reaches with the number 5.
    state->day = {{"fight.old", "1"}, {"fight.older", "2"}, {"turns", "5"}, {"5", "five"}};
    t_.ref.sessionData().loadedState->set(state);
    t_.ref.stateValid = true;
  }

  // The body runs under pcall, so a raised error comes back as text after "ERR:" instead of
  // failing the snippet. tostring makes a missing result readable as "nil".
  std::string run(const std::string& body, const std::string& level = "process") {
    // Each snippet runs in a cached instance of its own file.
    return textOf(runSnippet(t_.ref, level,
                             "local ok, a = pcall(function() " + body +
                                 " end) if not ok then return 'ERR:' .. a end return tostring(a)"));
  }
  std::shared_ptr<const LoadedState> state() const { return t_.ref.sessionData().loadedState->get(); }

  ScratchDirectory dir_;
  test_support::TestRef t_ = makeTestRef();
  int queued_ = 0;
};

TEST_F(StateFunctionsTest, ReadsAndWritesTheSets) {
  struct Case {
    const char* body;
    const char* result;
  };
  // The cases run in order on one state: the value written through "fight" as x is read from "day"
  // as "fight.x", and the next case deletes it there and reads "" through "fight".
  const Case cases[] = {
      {"return get_state('day', 'never')", ""},
      {"return get_state('day', 'turns')", "5"},
      {"return get_state('day', 5)", "five"},
      {"return get_state('character', 'skill')", "yes"},
      {"return get_state('fight', 'old')", "1"},
      {"set_state('fight', 'x', 1) return get_state('day', 'fight.x')", "1"},
      {"set_state('day', 'fight.x', '') return get_state('fight', 'x')", ""},
      {"set_state('session', 's', 'v') return get_state('session', 's')", "v"},
      {"set_state('ascension', 'a', 'w') return get_state('ascension', 'a')", "w"},
      {"set_state('ascension', 'a', '') return get_state('ascension', 'a')", ""},
      {"return can_read_state()", "yes"},
      {"return get_state('request', 'x')", "ERR:user error (cannot read stateset \"request\")"},
      {"return get_state('Day', 'x')", "ERR:user error (cannot read stateset \"Day\")"},
      {"return get_state('fight\\n', 'x')", "ERR:user error (cannot read stateset \"fight\\n\")"},
      {"return set_state('character', 'skill', 'no')", "ERR:user error (cannot write to stateset \"character\")"},
      {"return set_state('request', 'x', 'y')", "ERR:user error (cannot write to stateset \"request\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(run(c.body), c.result);
  }
  EXPECT_EQ(state()->character.at("skill"), "yes");
  // get_state would give "" either way; only the map shows that the empty write removed the entry.
  EXPECT_EQ(state()->day.count("fight.x"), 0u);
  EXPECT_GT(queued_, 0);
}

TEST_F(StateFunctionsTest, ResetFightStateClearsOnlyFightValues) {
  // Both fight values read as "" after the reset, so the joined text is "" + "" + "5".
  EXPECT_EQ(run("set_state('fight', 'new', 'n') reset_fight_state() return get_state('fight', 'old') .. "
                "get_state('day', 'fight.new') .. get_state('day', 'turns')"),
            "5");
  EXPECT_EQ(state()->day, (StateMap{{"5", "five"}, {"turns", "5"}}));
  EXPECT_EQ(run("return type(reset_fight_state())"), "nil");
}

TEST_F(StateFunctionsTest, UnreadableStateIsRefused) {
  // The loaded state stays in place; only the flag changes, and that alone must block access.
  t_.ref.stateValid = false;
  EXPECT_EQ(run("return get_state('day', 'hp')"),
            "ERR:user error (Error: Trying to get state \"hp\" before state is available.)");
  // "request" is no readable set, yet the complaint is about the state, which is checked first.
  EXPECT_EQ(run("return get_state('request', 'hp')"),
            "ERR:user error (Error: Trying to get state \"hp\" before state is available.)");
  EXPECT_EQ(run("return set_state('day', 'hp', '1')"),
            "ERR:user error (Error: Trying to set state \"hp\" before state is available.)");
  EXPECT_EQ(run("return can_read_state()"), "no");
  EXPECT_EQ(run("return reset_fight_state()"), "ERR:InternalError \"Invalid state while trying to read\"");
  // The four entries from SetUp are all there: neither the refused write nor the refused reset
  // touched them.
  EXPECT_EQ(state()->day.size(), 4u);
}

}  // namespace
}  // namespace trevalo
