/*
 * Checks how a DbFileKey, a character name with an ascension number, becomes SQLite file names,
 * and how the access functions built on a shared DatabaseOwners run an operation on the file so
 * named. The name tests call the two file name functions directly. The access tests hand over a
 * key and an operation, then look at its result and at the files under a temporary directory. For
 * refused names they check both that the call throws and that the operation has not run.
 */
#include "database/owners.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "qeth/database.h"
#include "qeth/util.h"
#include "testing/failures.h"
#include "testing/state_fixture.h"
#include "testing/test_ref.h"

namespace trevalo {
namespace {

TEST(SessionDataFileNames, FollowTheCharacterAndAscension) {
  struct Case {
    std::string name;
    int64_t ascension;
    std::string log;
    std::string state;
  } cases[] = {
      {"Hero", 1, "Hero-1.ascension-log.sqlite3", "character-Hero.state.sqlite3"},
      {"two words", 37, "two words-37.ascension-log.sqlite3", "character-two words.state.sqlite3"},
  };
  for (const auto& c : cases) {
    const DbFileKey key{c.name, c.ascension};
    EXPECT_EQ(logDatabaseFileName(key), c.log);
    // The state name leaves out the ascension: 37 shows up in the log name alone, so all
    // ascensions of a character share one state file.
    EXPECT_EQ(stateDatabaseFileName(key), c.state);
  }
}

TEST(SessionDataFileNames, RefuseNamesThatCouldLeaveTheDirectory) {
  // The explicit length 3 keeps the embedded NUL; built from the literal alone, the last string
  // would be just "a".
  for (std::string name : {std::string(""), std::string("a/b"), std::string("..x"), std::string("a\0b", 3)}) {
    const DbFileKey key{name, 1};
    EXPECT_THROW(logDatabaseFileName(key), InternalError) << name;
    EXPECT_THROW(stateDatabaseFileName(key), InternalError) << name;
  }
}

TEST(SessionDataAccess, QueuesOnTheFileOfTheNamedCharacter) {
  test_support::TempTrevaloDirectory dir;
  auto owners = std::make_shared<DatabaseOwners>();
  const DbFileKey key{"Hero", 1};
  auto logAccess = makeLogDatabaseAccess(owners);
  auto stateAccess = makeStateDatabaseAccess(owners);

  auto [logOp, logTables] = dbOperationWithResult(DbTransaction::Shared, [](Database& db) {
    // Nothing in this test creates pageloads, so a count of 1 shows that the log database has its
    // tables before the operation runs.
    return queryDatabase(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'pageloads'", {}).size();
  });
  logAccess(key, logOp);
  EXPECT_EQ(logTables.get(), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/logs/raw/Hero-1.ascension-log.sqlite3"));

  auto [stateOp, stateDone] = dbOperationWithResult(DbTransaction::Shared, [](Database& db) {
    // SQLite may put off creating a new file until something is written, so the operation writes a
    // table before the test looks for the file.
    execDatabase(db, "CREATE TABLE t(x)", {});
    return 0;
  });
  stateAccess(key, stateOp);
  EXPECT_EQ(stateDone.get(), 0);
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/state/character-Hero.state.sqlite3"));
}

// "character-" + name + ".state.sqlite3" + "-journal" must fit in a file
// name: longer names are refused before anything is opened, saying why.
TEST(SessionDataAccess, ACharacterNameTooLongForTheJournalOpensNothing) {
  test_support::TempTrevaloDirectory dir;
  auto owners = std::make_shared<DatabaseOwners>();
  // The fixed parts take 10 + 14 + 8 = 32 bytes, so 224 gives 256, one past the usual limit of
  // 255. At 231 the database name alone is still 231 + 24 = 255 and would fit, so these lengths
  // fail on the journal and not on the database file.
  for (size_t length : {224u, 228u, 231u}) {
    const DbFileKey key{std::string(length, 'n'), 1};
    bool ran = false;
    const DbOperation op(DbTransaction::Shared, [&](Database&) { ran = true; });
    EXPECT_THAT(test_support::internalErrorOf([&] { makeStateDatabaseAccess(owners)(key, op); }),
                ::testing::HasSubstr("SQLite's journal")) << length;
    EXPECT_FALSE(ran);
  }
  const std::string stateDir = dir.path() + "/state";
  // Whether the directory itself is made before the refusal is left open; only a file in it fails
  // the test.
  EXPECT_TRUE(!std::filesystem::exists(stateDir) || std::filesystem::is_empty(stateDir));

  // The longest name that leaves room for the journal works.
  const DbFileKey longest{std::string(223, 'n'), 1};
  auto [op, done] = dbOperationWithResult(DbTransaction::Shared, [](Database& db) {
    execDatabase(db, "CREATE TABLE t(x)", {});
    return 1;
  });
  makeStateDatabaseAccess(owners)(longest, op);
  EXPECT_EQ(done.get(), 1);
}

TEST(SessionDataAccess, AnUnsafeCharacterNameOpensNothing) {
  test_support::TempTrevaloDirectory dir;
  auto owners = std::make_shared<DatabaseOwners>();
  const DbFileKey key{"../evil", 1};
  bool ran = false;
  const DbOperation op(DbTransaction::Shared, [&](Database&) { ran = true; });
  // The same key must be refused by both access functions, since each builds its own file name
  // from it.
  EXPECT_THROW(makeStateDatabaseAccess(owners)(key, op), InternalError);
  EXPECT_THROW(makeLogDatabaseAccess(owners)(key, op), InternalError);
  owners.reset();
  EXPECT_FALSE(ran);
  // The two paths are where such a name could land: next to the state directory, or below it
  // through the slash in the name.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/evil.state.sqlite3"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/state/character-../evil.state.sqlite3"));
}

}  // namespace
}  // namespace trevalo
