/*
 * Checks how character names become database file names and which files on disk the access
 * functions then open. The file-name tests need only an ApiInfo. The access tests set up a
 * temporary directory, a reference with fake status pages and a DatabaseOwners, then queue
 * operations through the returned functions. Results come back through futures, while refused
 * names must throw in the calling thread and leave the operation unrun.
 */
#include "trevalo_server/session_data.h"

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
    ApiInfo info;
    info.apiName = c.name;
    info.apiAscension = c.ascension;
    EXPECT_EQ(logDatabaseFileName(info), c.log);
    EXPECT_EQ(stateDatabaseFileName(info), c.state);
  }
}

TEST(SessionDataFileNames, RefuseNamesThatCouldLeaveTheDirectory) {
  // The name with a NUL byte needs its explicit length 3; built from the literal alone it would
  // end at the NUL and test the harmless name "a".
  for (std::string name : {std::string(""), std::string("a/b"), std::string("..x"), std::string("a\0b", 3)}) {
    ApiInfo info;
    info.apiName = name;
    EXPECT_THROW(logDatabaseFileName(info), InternalError) << name;
    EXPECT_THROW(stateDatabaseFileName(info), InternalError) << name;
  }
}

TEST(SessionDataAccess, QueuesOnTheFileOfTheCurrentCharacter) {
  testing::TempTrevaloDirectory dir;
  auto owners = std::make_shared<DatabaseOwners>();
  auto t = testing::makeTestRef();
  // A character that has never ascended logs into ascension 1.
  testing::installFakePages(t.ref, testing::statusText("Hero", 0, 3));
  auto logAccess = makeLogDatabaseAccess(owners);
  auto stateAccess = makeStateDatabaseAccess(owners);

  // The query counts the tables named pageloads, so a result of 1 shows that the log's table is
  // already there when the first queued operation runs.
  auto [logOp, logTables] = dbOperationWithResult(DbTransaction::Shared, [](Database& db) {
    return queryDatabase(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'pageloads'", {}).size();
  });
  logAccess(t.ref, logOp);
  // Waiting for the result comes before the file check, because the access call returns once the
  // operation is queued, not once it has run.
  EXPECT_EQ(logTables.get(), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/logs/raw/Hero-1.ascension-log.sqlite3"));

  auto [stateOp, stateDone] = dbOperationWithResult(DbTransaction::Shared, [](Database& db) {
    execDatabase(db, "CREATE TABLE t(x)", {});
    return 0;
  });
  stateAccess(t.ref, stateOp);
  EXPECT_EQ(stateDone.get(), 0);
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/state/character-Hero.state.sqlite3"));
}

// "character-" + name + ".state.sqlite3" + "-journal" must fit in a file
// name: longer names are refused before anything is opened, saying why.
TEST(SessionDataAccess, ACharacterNameTooLongForTheJournalOpensNothing) {
  testing::TempTrevaloDirectory dir;
  auto owners = std::make_shared<DatabaseOwners>();
  // The fixed parts take 10 + 14 characters and "-journal" 8 more, so 223 + 32 = 255 is the
  // longest that fits. At 224 the journal name has 256. At 231 the database name alone is still
  // 255, so only the journal rules it out.
  for (size_t length : {224u, 228u, 231u}) {
    auto t = testing::makeTestRef();
    testing::installFakePages(t.ref, testing::statusText(std::string(length, 'n'), 0, 3));
    bool ran = false;
    const DbOperation op(DbTransaction::Shared, [&](Database&) { ran = true; });
    EXPECT_THAT(testing::internalErrorOf([&] { makeStateDatabaseAccess(owners)(t.ref, op); }),
                ::testing::HasSubstr("SQLite's journal")) << length;
    EXPECT_FALSE(ran);
  }
  const std::string stateDir = dir.path() + "/state";
  // Either outcome is accepted: the refusal may come before the state directory is created, or
  // leave it behind empty.
  EXPECT_TRUE(!std::filesystem::exists(stateDir) || std::filesystem::is_empty(stateDir));

  // The longest name that leaves room for the journal works.
  auto t = testing::makeTestRef();
  testing::installFakePages(t.ref, testing::statusText(std::string(223, 'n'), 0, 3));
  auto [op, done] = dbOperationWithResult(DbTransaction::Shared, [](Database& db) {
    execDatabase(db, "CREATE TABLE t(x)", {});
    return 1;
  });
  makeStateDatabaseAccess(owners)(t.ref, op);
  EXPECT_EQ(done.get(), 1);
}

TEST(SessionDataAccess, AnUnsafeCharacterNameOpensNothing) {
  testing::TempTrevaloDirectory dir;
  auto owners = std::make_shared<DatabaseOwners>();
  auto t = testing::makeTestRef();
  testing::installFakePages(t.ref, testing::statusText("../evil", 0, 3));
  bool ran = false;
  const DbOperation op(DbTransaction::Shared, [&](Database&) { ran = true; });
  EXPECT_THROW(makeStateDatabaseAccess(owners)(t.ref, op), InternalError);
  EXPECT_THROW(makeLogDatabaseAccess(owners)(t.ref, op), InternalError);
  // Both access functions were temporaries and are gone, so this drops the test's remaining
  // pointer to the owners before ran is read.
  owners.reset();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/evil.state.sqlite3"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/state/character-../evil.state.sqlite3"));
}

}  // namespace
}  // namespace trevalo
