/*
 * Checks table naming, loading, single writes and the bulk store of the state against SQLite files
 * in a temporary directory. Most tests use the StateTest fixture, which loads through its own ref,
 * changes the state through a copy marked as readable, and then compares the maps in memory with
 * the rows in the tables. The owner's queue count shows whether a call made a database operation,
 * and pausing the owner holds queued operations back so that their order against memory changes is
 * fixed. The last test repeats the main path over DatabaseOwners instead of the fixture's owner.
 */
#include "state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "qeth/database.h"
#include "qeth/util.h"
#include "testing/captured_stdout.h"
#include "testing/failures.h"
#include "testing/state_fixture.h"
#include "testing/test_ref.h"
#include "database/owners.h"

namespace trevalo {
namespace {

using ::testing::ElementsAre;
using ::testing::Contains;
using ::testing::HasSubstr;
using test_support::internalErrorOf;

// A non-null script cache that is never dereferenced; only its identity counts.
std::shared_ptr<LuaScriptCache> someScriptCache() {
  static int marker = 0;
  // Sharing ownership with an empty pointer gives a non-null pointer that owns nothing, so nothing
  // is deleted when it goes. The marker is static, so repeated calls return the same address and
  // compare equal.
  return std::shared_ptr<LuaScriptCache>(std::shared_ptr<int>(), reinterpret_cast<LuaScriptCache*>(&marker));
}

TEST(StateTableNames, FromStatusAndSessionId) {
  const std::string sid(32, 'a');
  const auto info = [](int64_t ascension, int64_t day) {
    ApiInfo i;
    i.apiName = "Hero";
    i.apiAscension = ascension;
    i.apiDaysThisRun = day;
    return i;
  };
  struct Case {
    ApiInfo info;
    std::optional<std::string> sid;
    std::string set;
    std::string expected;  // a table name, or "!" followed by the error's start
  };
  // The rejected session ids fail for different reasons: "abc" is too short, while 31 times 'a'
  // plus "g" has the right length of 32 and fails on the character that is no hex digit. The day
  // case without a session id passes because just the session table needs one.
  const Case cases[] = {
      {info(12, 3), sid, "ascension", "ascension_12"},
      {info(12, 3), sid, "day", "day_12_3"},
      {info(12, 3), sid, "session", "session_12_3_" + sid},
      {info(12, 3), sid, "character", "character"},
      {info(1, 0), std::nullopt, "day", "day_1_0"},
      {info(12, 3), sid, "request", "!Invalid state table type: request"},
      {info(12, 3), sid, "Day", "!Invalid state table type: Day"},
      {info(12, 3), std::nullopt, "session", "!No session id"},
      {info(12, 3), std::string("abc"), "session", "!Invalid session id"},
      {info(12, 3), std::string(31, 'a') + "g", "session", "!Invalid session id"},
      {info(12, 3), std::string(26, 'a') + ";DROP", "session", "!Invalid session id"},
      {info(-4, 3), sid, "ascension", "!Invalid ascension number"},
      {info(12, -1), sid, "day", "!Invalid day number"},
      {info(12, -1), sid, "session", "!Invalid day number"},
  };
  for (const auto& c : cases) {
    // The '!' is a mark of this table and is cut off before the comparison; the rest needs to
    // match only the start of the message.
    if (c.expected[0] == '!') {
      EXPECT_THAT(internalErrorOf([&] { stateTableName(c.info, c.sid, c.set); }),
                  ::testing::StartsWith(c.expected.substr(1)))
          << c.set;
    } else {
      EXPECT_EQ(stateTableName(c.info, c.sid, c.set), c.expected);
    }
  }
}

class StateTest : public ::testing::Test {
 protected:
  StateTest() {
    // The second cookie shows that the session id is picked out by its name, not taken from the
    // whole header.
    t_.ref.otherStuff.connection.cookie = requestCookie("PHPSESSID=abc123; other=1");
    t_.ref.otherStuff.sessionData.stateDatabase = owner_.accessFn();
    setStatus("Hero", 11, 3);
  }

  // ascensions as the API reports them: the tables are of ascension + 1.
  void setStatus(const std::string& name, int64_t ascensions, int64_t days) {
    // For example, setStatus("Hero", 11, 3) leads to the tables ascension_12 and day_12_3.
    test_support::installFakePages(t_.ref, test_support::statusText(name, ascensions, days));
  }
  // State access is refused unless stateValid is set, while loading works without it, so t_.ref
  // stays unmarked. The copy shares the loadedState cell with t_.ref: a load through one is seen
  // through the other.
  RefType readable() const {
    RefType r = t_.ref;
    r.stateValid = true;
    return r;
  }
  // Returns the snapshot now in the cell, or null before the first load. Later changes put a new
  // snapshot in the cell, so a result kept by a test still shows the old values.
  std::shared_ptr<const LoadedState> loaded() const { return t_.ref.otherStuff.sessionData.loadedState->get(); }
  // Loads the state and returns what was printed.
  std::string load() {
    test_support::CapturedStdout capture;  // ends on a throw too
    loadStateFromDatabase(t_.ref);
    return capture.take();
  }
  // The query goes through the same owner as the queued writes, so the tests count on it seeing
  // the writes queued before it. It must not be called while the owner is paused.
  std::vector<DbRow> rows(const std::string& table) {
    return owner_.query("SELECT name, value FROM " + table + " ORDER BY name;");
  }
  void exec(const std::string& sql) { owner_.query(sql); }

  static DbRow row(const std::string& name, const std::string& value) { return {name, value}; }

  // Tables are named with the MD5 of the cookie's session id, not the id itself; its 32 hex digits
  // satisfy the check on session ids in table names.
  const std::string sid_ = md5Hex("abc123");
  // The order matters, because members are destroyed in reverse: t_, which holds access to owner_,
  // goes first, then the owner, and the directory with the database files last.
  test_support::TempTrevaloDirectory dir_;
  test_support::FakeStateOwner owner_;
  test_support::TestRef t_ = test_support::makeTestRef();
};

TEST_F(StateTest, TableNamesOfTheRequest) {
  EXPECT_EQ(stateTableName(t_.ref, "session"), "session_12_3_" + sid_);
  EXPECT_EQ(stateTableName(t_.ref, "day"), "day_12_3");
  t_.ref.otherStuff.connection.cookie = requestCookie(std::nullopt);
  EXPECT_THAT(internalErrorOf([&] { stateTableName(t_.ref, "session"); }), HasSubstr("No session id"));
  // Without a cookie the other names still work, since stateTableName reads the session id just
  // for the session set.
  EXPECT_EQ(stateTableName(t_.ref, "ascension"), "ascension_12");
}

TEST_F(StateTest, FirstLoadReadsTheTables) {
  exec("CREATE TABLE character(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));");
  exec("INSERT INTO character VALUES('b', '2'), ('a', '1');");
  exec("CREATE TABLE session_12_3_" + sid_ + "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));");
  // The row named character makes this session table count as filled in; without it the loader
  // would put its seed in place of these rows.
  exec("INSERT INTO session_12_3_" + sid_ + " VALUES('character', 'Hero'), ('x', 'y');");
  t_.ref.otherStuff.sessionData.luaScriptCache->set(someScriptCache());

  // The single line also shows that no seed was needed, as seeding prints lines of its own.
  EXPECT_EQ(load(), "loading state from DB...\n");
  const auto state = loaded();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->identity, (SessionIdentity{"Hero", 12, 3, sid_}));
  EXPECT_TRUE(state->request.empty());
  EXPECT_EQ(state->session, (StateMap{{"character", "Hero"}, {"x", "y"}}));
  EXPECT_EQ(state->character, (StateMap{{"a", "1"}, {"b", "2"}}));
  EXPECT_TRUE(state->ascension.empty());
  EXPECT_TRUE(state->day.empty());
  EXPECT_EQ(t_.ref.otherStuff.sessionData.luaScriptCache->get(), nullptr);
  // The tables now exist.
  EXPECT_TRUE(rows("ascension_12").empty());
  EXPECT_TRUE(rows("day_12_3").empty());
}

TEST_F(StateTest, SameIdentityChangesNothing) {
  load();
  // Request values exist in memory alone, so this one would vanish if the second load rebuilt the
  // state.
  setState(readable(), "request", "r", "1");
  const auto before = loaded();
  const size_t queued = owner_.queued();
  t_.ref.otherStuff.sessionData.luaScriptCache->set(someScriptCache());

  EXPECT_EQ(load(), "");
  // This compares pointers, not contents: the same snapshot must still be in the cell.
  EXPECT_EQ(loaded(), before);
  EXPECT_EQ(owner_.queued(), queued);
  EXPECT_EQ(getState(readable(), "request", "r"), "1");
  EXPECT_EQ(t_.ref.otherStuff.sessionData.luaScriptCache->get(), someScriptCache());
}

TEST_F(StateTest, NewDayReloadsWithTheSessionSeed) {
  load();
  setState(readable(), "request", "r", "1");
  setState(readable(), "day", "d", "old day");
  setState(readable(), "session", "character", "Hero");
  setStatus("Hero", 11, 4);

  // The character value set above lies in session_12_3, but day 4 uses session_12_4, which is
  // empty. The load therefore fills the session map from the status, and the printed lines tell of
  // it.
  EXPECT_EQ(load(), "loading state from DB...\nDB:Retrieving session data...\nDB:retrieved name=Hero\n");
  const auto state = loaded();
  EXPECT_EQ(state->identity.day, 4);
  EXPECT_TRUE(state->request.empty());
  EXPECT_TRUE(state->day.empty());
  EXPECT_EQ(state->session,
            (StateMap{{"ascension number", "12"}, {"character", "Hero"}, {"day", "4"}, {"pwd", "pw"}}));
  // The seed is not written; the old day's rows stay in their tables.
  EXPECT_TRUE(rows("session_12_4_" + sid_).empty());
  EXPECT_THAT(rows("day_12_3"), ElementsAre(row("d", "old day")));
}

TEST_F(StateTest, SessionTableWithoutCharacterIsReplacedBySeed) {
  exec("CREATE TABLE session_12_3_" + sid_ + "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));");
  exec("INSERT INTO session_12_3_" + sid_ + " VALUES('x', 'y');");
  load();
  EXPECT_FALSE(loaded()->session.count("x"));
  EXPECT_EQ(loaded()->session.at("character"), "Hero");
  // The seed replaced the session map in memory, while the row already in the table was left
  // alone.
  EXPECT_THAT(rows("session_12_3_" + sid_), ElementsAre(row("x", "y")));
}

TEST_F(StateTest, FailedLoadsLeaveEverythingAsItWas) {
  load();
  const auto before = loaded();
  t_.ref.otherStuff.sessionData.luaScriptCache->set(someScriptCache());

  // No session id.
  t_.ref.otherStuff.connection.cookie = requestCookie(std::nullopt);
  EXPECT_THROW(load(), InternalError);
  // A row of another shape in a table of the new day.
  t_.ref.otherStuff.connection.cookie = requestCookie("PHPSESSID=abc123");
  setStatus("Hero", 11, 5);
  exec("CREATE TABLE day_12_5(name TEXT, value TEXT);");
  exec("INSERT INTO day_12_5 VALUES('k', NULL);");
  // The loader hides the reading error behind one message of its own; the NULL value is what makes
  // the read fail.
  EXPECT_EQ(internalErrorOf([&] { load(); }), "Error loading state from database");
  // A status that cannot be read.
  test_support::installFakePages(t_.ref, "{}");
  EXPECT_THROW(load(), InternalError);

  EXPECT_EQ(loaded(), before);
  EXPECT_EQ(t_.ref.otherStuff.sessionData.luaScriptCache->get(), someScriptCache());
  // The failing read reached the loader above and its owner, which undid it
  // (counted once the owner has gone on: a later query has run).
  exec("SELECT 1;");
  // Three loads failed, but only the NULL row fails inside the owner. The missing session id and
  // the unreadable status end the load without a failing operation there.
  EXPECT_EQ(owner_.failures(), 1u);
}

TEST_F(StateTest, LoadWithoutCookieOnAFreshSession) {
  t_.ref.otherStuff.connection.cookie = requestCookie(std::nullopt);
  EXPECT_THROW(load(), InternalError);
  EXPECT_EQ(loaded(), nullptr);
  EXPECT_EQ(owner_.queued(), 0u);
}

TEST_F(StateTest, SetIsVisibleAtOnceAndReachesTheTable) {
  load();
  // While the owner is paused no write can reach the table, so the value read back next must come
  // from memory.
  owner_.pause();
  const size_t queued = owner_.queued();
  setState(readable(), "day", "x", "1");
  EXPECT_EQ(getState(readable(), "day", "x"), "1");
  EXPECT_EQ(owner_.queued(), queued + 1);
  owner_.resume();
  EXPECT_THAT(rows("day_12_3"), ElementsAre(row("x", "1")));

  // A second set of the same name replaces the row, so one row is expected, not two.
  setState(readable(), "day", "x", "2");
  EXPECT_THAT(rows("day_12_3"), ElementsAre(row("x", "2")));
  unsetState(readable(), "day", "x");
  EXPECT_EQ(getState(readable(), "day", "x"), std::nullopt);
  EXPECT_TRUE(rows("day_12_3").empty());
}

TEST_F(StateTest, EverySetGoesToItsOwnTable) {
  load();
  const std::pair<std::string, std::string> sets[] = {
      {"session", "session_12_3_" + sid_}, {"character", "character"}, {"ascension", "ascension_12"}, {"day", "day_12_3"}};
  for (const auto& [set, table] : sets) {
    // The value names its set, so a value that landed in another set's table would be noticed.
    setState(readable(), set, "k", "v of " + set);
    EXPECT_EQ(getState(readable(), set, "k"), "v of " + set);
    EXPECT_THAT(rows(table), ::testing::Contains(row("k", "v of " + set))) << set;
  }
}

TEST_F(StateTest, RequestSetIsMemoryOnly) {
  load();
  const size_t queued = owner_.queued();
  setState(readable(), "request", "r", "1");
  EXPECT_EQ(getState(readable(), "request", "r"), "1");
  unsetState(readable(), "request", "r");
  setState(readable(), "request", "r", "2");
  // Three changes were made and none was queued, because changeOne returns before writeOne for the
  // request set.
  EXPECT_EQ(owner_.queued(), queued);

  // Another session id makes another identity, which forces a real reload and so an empty request
  // map.
  t_.ref.otherStuff.connection.cookie = requestCookie("PHPSESSID=other");
  load();
  EXPECT_EQ(getState(readable(), "request", "r"), std::nullopt);
}

TEST_F(StateTest, UnknownNamesAndMissingValues) {
  load();
  setState(readable(), "day", "kept", "1");
  const auto before = loaded();
  const size_t queued = owner_.queued();

  // The set name is checked before the state is changed or a write is queued, which the unchanged
  // queue count and contents below confirm.
  EXPECT_EQ(internalErrorOf([&] { setState(readable(), "foo", "a", "b"); }), "Invalid state table type: foo");
  EXPECT_EQ(internalErrorOf([&] { unsetState(readable(), "foo", "a"); }), "Invalid state table type: foo");
  EXPECT_EQ(internalErrorOf([&] { getState(readable(), "foo", "a"); }), "Invalid state table type: foo");
  EXPECT_EQ(getState(readable(), "day", "never"), std::nullopt);
  EXPECT_EQ(owner_.queued(), queued);
  EXPECT_EQ(*loaded(), *before);

  // Removing an absent name is no error. It still goes through the normal change and queues a
  // DELETE that matches no row, so contents are compared here and not pointers.
  unsetState(readable(), "day", "never");
  EXPECT_EQ(*loaded(), *before);
  EXPECT_THAT(rows("day_12_3"), ElementsAre(row("kept", "1")));
}

TEST_F(StateTest, UnreadableStateRefusesEveryOperation) {
  load();
  const size_t queued = owner_.queued();
  // A plain copy of t_.ref has a loaded state but not the stateValid mark, so the refusal comes
  // from the mark and not from an empty cell.
  RefType unreadable = t_.ref;
  const std::string message = "Invalid state while trying to read";
  EXPECT_EQ(internalErrorOf([&] { getState(unreadable, "day", "a"); }), message);
  EXPECT_EQ(internalErrorOf([&] { setState(unreadable, "day", "a", "b"); }), message);
  EXPECT_EQ(internalErrorOf([&] { unsetState(unreadable, "day", "a"); }), message);
  EXPECT_EQ(internalErrorOf([&] { uglyhack_resetFightState(unreadable); }), message);
  EXPECT_EQ(internalErrorOf([&] { mirrorStateIntoDatabase(unreadable); }), message);
  EXPECT_EQ(owner_.queued(), queued);
  EXPECT_TRUE(loaded()->day.empty());
}

TEST_F(StateTest, EmptyCellFailsWithoutChange) {
  // Here it is the other way round: the ref is marked readable, but nothing has been loaded, so
  // the cell holds null.
  EXPECT_THROW(setState(readable(), "day", "a", "b"), InternalError);
  EXPECT_THROW(getState(readable(), "day", "a"), InternalError);
  EXPECT_EQ(loaded(), nullptr);
  EXPECT_EQ(owner_.queued(), 0u);
}

// A write goes to the tables of the loaded state it changes, and reads no
// status: the status may be one the state was not loaded from (a page that
// began a new day), unreadable, or not to be had at all (logged out).
TEST_F(StateTest, WritesGoToTheTablesOfTheLoadedStateAndNeedNoStatus) {
  load();  // "Hero", ascension 12, day 3
  struct Case {
    const char* why;
    std::string status;
  };
  const Case cases[] = {
      {"the page began a new day", test_support::statusText("Hero", 11, 4)},
      {"the page began a new ascension", test_support::statusText("Hero", 12, 1)},
      {"the status cannot be read", "not json"},
      {"a status with a negative day", test_support::statusText("Hero", 11, -1)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    test_support::installFakePages(t_.ref, c.status);
    // Each case uses a fresh name, x1 to x4, so a row found below was written in this round and
    // not left by an earlier one.
    const std::string name = "x" + std::to_string(++n);
    setState(readable(), "day", name, "1");
    setState(readable(), "session", name, "2");
    setState(readable(), "ascension", name, "3");
    EXPECT_EQ(getState(readable(), "day", name), "1");
    EXPECT_THAT(rows("day_12_3"), Contains(row(name, "1")));
    EXPECT_THAT(rows("session_12_3_" + sid_), Contains(row(name, "2")));
    EXPECT_THAT(rows("ascension_12"), Contains(row(name, "3")));
    // The bulk store empties and refills the tables of the loaded identity, so the row must still
    // be in day_12_3 afterwards, whatever the status says.
    mirrorStateIntoDatabase(readable());
    EXPECT_THAT(rows("day_12_3"), Contains(row(name, "1")));
  }
  // These are the names that the first two statuses would give: 11 and 4 make day_12_4, 12 and 1
  // make day_13_1 and ascension_13. None of them may have been created.
  EXPECT_EQ(owner_.query("SELECT name FROM sqlite_master WHERE name IN ('day_12_4', 'day_13_1', 'ascension_13')"),
            std::vector<DbRow>{});
}

// Table names go into SQL texts: a status with a negative number is refused
// by the loader, before any statement is queued, and the loaded state stays.
TEST_F(StateTest, MalformedStatusNumbersLoadNothing) {
  load();
  const auto before = loaded();
  const size_t queued = owner_.queued();
  struct Case {
    int64_t ascensions, days;
    std::string error;
  };
  // The status value -5 becomes ascension -4, which is below zero and refused; the day is used as
  // given.
  const Case cases[] = {
      {11, -1, "Invalid day number"},
      {-5, 3, "Invalid ascension number"},
  };
  for (const auto& c : cases) {
    setStatus("Hero", c.ascensions, c.days);
    EXPECT_THAT(internalErrorOf([&] { load(); }), HasSubstr(c.error));
    EXPECT_EQ(loaded(), before);
  }
  EXPECT_EQ(owner_.queued(), queued);
}

TEST_F(StateTest, FightResetRemovesOnlyFightNames) {
  load();
  // The name "fightx" lacks the dot and so does not start with "fight."; it must survive together
  // with "other".
  for (const char* name : {"fight.b", "other", "fight.a", "fightx"}) setState(readable(), "day", name, "1");
  const size_t queued = owner_.queued();
  uglyhack_resetFightState(readable());
  // Two names match, and each is removed by its own unsetState, which queues one write.
  EXPECT_EQ(owner_.queued(), queued + 2);
  EXPECT_EQ(loaded()->day, (StateMap{{"fightx", "1"}, {"other", "1"}}));
  EXPECT_THAT(rows("day_12_3"), ElementsAre(row("fightx", "1"), row("other", "1")));

  // Nothing matches any more, so a second reset queues nothing.
  uglyhack_resetFightState(readable());
  EXPECT_EQ(owner_.queued(), queued + 2);
}

TEST_F(StateTest, WritesQueuedBeforeAReloadAreRead) {
  load();
  owner_.pause();
  const size_t queued = owner_.queued();
  setState(readable(), "character", "k", "v");
  t_.ref.otherStuff.connection.cookie = requestCookie("PHPSESSID=second");
  // The load waits for its read, which cannot run while the owner is paused. It needs its own
  // thread, or this one would never reach resume().
  std::thread loader([&] { EXPECT_NO_THROW(loadStateFromDatabase(t_.ref)); });
  EXPECT_TRUE(owner_.waitQueued(queued + 2));  // the write, then the read
  owner_.resume();
  loader.join();
  EXPECT_EQ(loaded()->identity.sessionId, md5Hex("second"));
  // The write stood before the read in the queue, so the reload finds its row.
  EXPECT_EQ(loaded()->character, (StateMap{{"k", "v"}}));
}

TEST_F(StateTest, WriteDuringAReloadIsKept) {
  load();
  setState(readable(), "character", "gone", "1");
  owner_.pause();
  const size_t queued = owner_.queued();
  setStatus("Hero", 11, 4);
  std::thread loader([&] { EXPECT_NO_THROW(loadStateFromDatabase(t_.ref)); });
  EXPECT_TRUE(owner_.waitQueued(queued + 1));  // the read is queued, not run
  // Both changes are made after the read was queued and stand behind it, so the read still returns
  // "gone" and knows no "k". The expected result therefore needs the loader to carry over changes
  // made in the meantime.
  setState(readable(), "character", "k", "v");
  unsetState(readable(), "character", "gone");
  owner_.resume();
  loader.join();
  EXPECT_EQ(loaded()->identity.day, 4);
  EXPECT_EQ(loaded()->character, (StateMap{{"k", "v"}}));
  // The table ends in the same state as memory, because the two writes run after the read.
  EXPECT_THAT(rows("character"), ElementsAre(row("k", "v")));
}

// A write copies only the map it changes: the new state shares the other
// four with the old one, and a state read earlier keeps its values.
TEST_F(StateTest, AWriteCopiesOnlyTheMapItChanges) {
  load();
  setState(readable(), "character", "big", std::string(1 << 20, 'x'));
  setState(readable(), "day", "d", "1");
  const auto before = loaded();
  setState(readable(), "day", "d", "2");
  const auto after = loaded();
  // Equal contents would not prove sharing, so the addresses of the maps are compared.
  EXPECT_EQ(&after->character.get(), &before->character.get());
  EXPECT_EQ(&after->session.get(), &before->session.get());
  EXPECT_EQ(&after->request.get(), &before->request.get());
  EXPECT_EQ(&after->ascension.get(), &before->ascension.get());
  EXPECT_NE(&after->day.get(), &before->day.get());
  EXPECT_EQ(before->day, (StateMap{{"d", "1"}}));
  EXPECT_EQ(after->day, (StateMap{{"d", "2"}}));

  LoadedState copy = *after;  // as the settings mirror and tests change a copy
  // Changing a map of the copy must detach it from the shared one: the original keeps its single
  // character entry, "big", while the copy has two.
  copy.character["c"] = "new";
  copy.day.erase("d");
  EXPECT_EQ(after->character.size(), 1u);
  EXPECT_EQ(after->day, (StateMap{{"d", "2"}}));
  EXPECT_EQ(copy.character.size(), 2u);
  EXPECT_TRUE(copy.day.empty());
}

TEST_F(StateTest, ConcurrentWritersLoseNothing) {
  load();
  constexpr int kPerThread = 200;
  auto writer = [&](const std::string& prefix) {
    // The prefixes keep the names apart, a0 to a199 and b0 to b199, so 400 entries are expected
    // and a lost update would lower the count. The request set keeps the database out of it.
    for (int i = 0; i < kPerThread; ++i) setState(readable(), "request", prefix + std::to_string(i), "1");
  };
  std::thread a(writer, "a"), b(writer, "b");
  a.join();
  b.join();
  EXPECT_EQ(loaded()->request.size(), 2u * kPerThread);
}

TEST_F(StateTest, MirrorRewritesTheThreeTables) {
  load();
  setState(readable(), "character", "c", "1");
  setState(readable(), "ascension", "gone", "1");
  setState(readable(), "day", "d", "1");
  setState(readable(), "session", "s", "1");
  // This row is in the table but not in the loaded state; the bulk store must remove it, since it
  // empties a table before filling it.
  exec("INSERT INTO character VALUES('stale', 'x');");
  // The ascension map is now empty, which checks that a table is emptied also when there is
  // nothing to put into it.
  unsetState(readable(), "ascension", "gone");
  exec("INSERT INTO ascension_12 VALUES('stale', 'x');");

  test_support::CapturedStdout capture;
  mirrorStateIntoDatabase(readable());
  EXPECT_EQ(capture.take(), "storing loaded settings.\n");
  EXPECT_THAT(rows("character"), ElementsAre(row("c", "1")));
  EXPECT_TRUE(rows("ascension_12").empty());
  EXPECT_THAT(rows("day_12_3"), ElementsAre(row("d", "1")));
  // The session table is not among the three that are rewritten.
  EXPECT_THAT(rows("session_12_3_" + sid_), ::testing::Contains(row("s", "1")));
}

TEST_F(StateTest, FailedMirrorRollsBackAndReports) {
  // The table is made before the load so that its CHECK stays in force; it is what makes the store
  // fail partway.
  exec("CREATE TABLE day_12_3(name TEXT NOT NULL, value TEXT NOT NULL CHECK(value <> 'bad'), PRIMARY KEY(name));");
  load();
  setState(readable(), "character", "c", "old");
  EXPECT_THAT(rows("character"), ElementsAre(row("c", "old")));
  // Changing the cell directly queues no write, so the tables still hold the old rows when the
  // store begins.
  t_.ref.otherStuff.sessionData.loadedState->update([](std::shared_ptr<const LoadedState> s) {
    auto copy = std::make_shared<LoadedState>(*s);
    copy->character = {{"c", "new"}};
    // The day table is written last, after "new" has gone into the character table, so the failure
    // leaves something to roll back.
    copy->day = {{"d", "bad"}};
    return std::shared_ptr<const LoadedState>(copy);
  });

  test_support::CapturedStdout capture;
  EXPECT_THROW(mirrorStateIntoDatabase(readable()), SqliteError);
  const std::string out = capture.take();
  EXPECT_THAT(out, HasSubstr("db exception: "));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("storing loaded settings.")));
  // The old row is back, although the store had already emptied and refilled this table.
  EXPECT_THAT(rows("character"), ElementsAre(row("c", "old")));

  // No transaction was left open: the next store commits.
  t_.ref.otherStuff.sessionData.loadedState->update([](std::shared_ptr<const LoadedState> s) {
    auto copy = std::make_shared<LoadedState>(*s);
    copy->day = {{"d", "good"}};
    return std::shared_ptr<const LoadedState>(copy);
  });
  test_support::CapturedStdout capture2;
  // SQLite refuses BEGIN inside an open transaction, so this store could not succeed had the
  // failed one left its transaction open.
  mirrorStateIntoDatabase(readable());
  EXPECT_EQ(capture2.take(), "storing loaded settings.\n");
  EXPECT_THAT(rows("character"), ElementsAre(row("c", "new")));
}

// The bulk store reads the schema before it writes; another connection in
// the middle of a write (the sqlite3 tool) is waited for instead of
// refusing the store at once.
TEST_F(StateTest, MirrorWaitsForAnOutsideWriter) {
  load();
  setState(readable(), "character", "c", "1");
  // Reading the row back also drains the queue, so the single write cannot meet the lock taken
  // next.
  EXPECT_THAT(rows("character"), ElementsAre(row("c", "1")));  // the write is done
  Database outside(getFilePath("state", "character-Hero.state.sqlite3"));
  execDatabase(outside, "BEGIN IMMEDIATE", {});
  execDatabase(outside, "CREATE TABLE outside(v TEXT)", {});
  test_support::CapturedStdout capture;
  // The store blocks until its operation is done, so it runs on another thread while this one
  // holds the write lock and later releases it. The ref is captured by value for that thread.
  auto stored = std::async(std::launch::async, [r = readable()] { mirrorStateIntoDatabase(r); });
  // Refused at once if it does not wait; if it waits it stays waiting
  // until the outside write ends.
  EXPECT_EQ(stored.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  execDatabase(outside, "COMMIT", {});
  EXPECT_NO_THROW(stored.get());
  EXPECT_EQ(capture.take(), "storing loaded settings.\n");
  EXPECT_THAT(rows("character"), ElementsAre(row("c", "1")));
}

TEST_F(StateTest, MirrorOperationRunsOnItsOwnAndNeverHangs) {
  load();
  RefType r = readable();
  bool marked = false;
  // The operation is destroyed at the end of this function without having run. The waiting store
  // must then end with an error instead of waiting forever.
  r.otherStuff.sessionData.stateDatabase = [&](const DbFileKey&, DbOperation op) {
    marked = op.transaction() == DbTransaction::Own;  // then dropped without running
  };
  EXPECT_THAT(internalErrorOf([&] { mirrorStateIntoDatabase(r); }), HasSubstr("dropped"));
  EXPECT_TRUE(marked);

  // Here the access itself throws, so its error comes through unchanged, before the store starts
  // to wait for a result.
  r.otherStuff.sessionData.stateDatabase = [](const DbFileKey&, DbOperation) {
    throw InternalError("cannot open the state database");
  };
  EXPECT_EQ(internalErrorOf([&] { mirrorStateIntoDatabase(r); }), "cannot open the state database");
}

}  // namespace
}  // namespace trevalo

namespace trevalo {
namespace {

// The same store over the real owner threads, which group single writes into
// one transaction: the bulk store's own transaction must run outside them,
// also when the access wraps every operation in one of its own (as a
// decorator that logs or times them would).
TEST(StateOverOwnerThreads, WritesMirrorAndReload) {
  using Access = std::function<void(DatabaseOwners&, DbOperation)>;
  const std::pair<std::string, Access> accesses[] = {
      {"plain", [](DatabaseOwners& owners, DbOperation op) {
         owners.openStateDatabase("character-Hero.state.sqlite3", std::move(op));
       }},
      {"wrapped", [](DatabaseOwners& owners, DbOperation op) {
         // The wrapper passes op.transaction() on. Without it the owner could not tell that the
         // bulk store brings its own transaction and must stay outside the group.
         owners.openStateDatabase("character-Hero.state.sqlite3",
                                  DbOperation(op.transaction(), [op](Database& db) { return op.run(db); }));
       }},
  };
  for (const auto& [name, access] : accesses) {
    SCOPED_TRACE(name);
    test_support::TempTrevaloDirectory dir;
    // Made after the directory and so destroyed before it, while the database files still exist.
    auto owners = std::make_unique<DatabaseOwners>();
    auto t = test_support::makeTestRef();
    t.ref.otherStuff.connection.cookie = requestCookie("PHPSESSID=abc123");
    // The init-capture gives the lambda a copy of access under an ordinary name, since capturing a
    // structured binding directly is not allowed before C++20. The key is ignored because the
    // access opens one fixed file.
    t.ref.otherStuff.sessionData.stateDatabase = [&owners, access = access](const DbFileKey&, DbOperation op) {
      access(*owners, std::move(op));
    };
    test_support::installFakePages(t.ref, test_support::statusText("Hero", 11, 3));
    RefType readable = t.ref;
    readable.stateValid = true;

    test_support::CapturedStdout captured;
    loadStateFromDatabase(t.ref);
    for (int i = 0; i < 50; ++i) setState(readable, "character", "c" + std::to_string(i), "1");
    setState(readable, "day", "d", "1");
    // Of the 50 names c0 to c49 one is removed, which leaves the 49 entries expected after the
    // reload.
    unsetState(readable, "character", "c0");
    mirrorStateIntoDatabase(readable);
    // A single write after the bulk store shows that normal writing goes on once the separate
    // transaction has ended.
    setState(readable, "ascension", "a", "after the store");

    // A new session id forces the state to be read again from the file, so the checks below see
    // what was stored and not what was still in memory.
    t.ref.otherStuff.connection.cookie = requestCookie("PHPSESSID=other");
    loadStateFromDatabase(t.ref);
    const std::string out = captured.take();
    EXPECT_THAT(out, HasSubstr("storing loaded settings.\n"));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("failed")));

    const auto state = t.ref.otherStuff.sessionData.loadedState->get();
    EXPECT_EQ(state->identity.sessionId, md5Hex("other"));
    EXPECT_EQ(state->character.size(), 49u);
    EXPECT_FALSE(state->character.count("c0"));
    EXPECT_EQ(state->day, (StateMap{{"d", "1"}}));
    EXPECT_EQ(state->ascension, (StateMap{{"a", "after the store"}}));
  }
}

}  // namespace
}  // namespace trevalo
