/*
 * Exercises the owners end to end against real SQLite files in a scratch directory, checking rows,
 * waiters' results and printed lines. Most tests queue operations from the test thread, then read
 * back through the same queue; since one file's operations run in order, that read also waits for
 * everything queued before it. Tests about groups first park the owner thread on a promise, queue
 * their work behind it, then release it. Standard output is captured before the release or the
 * first open and collected only after a waited result, so the expected lines are already printed.
 */
#include "trevalo_server/database_owners.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "testing/temp_directory.h"

namespace trevalo {
namespace {

using ::testing::HasSubstr;

namespace fs = std::filesystem;

// Bounds every timed wait here, so a lost result shows up as a failed expectation and a parked
// owner thread resumes even if its release is never set.
constexpr auto kWait = std::chrono::seconds(10);

// A scratch base directory for the data files.
class DatabaseOwnersTest : public ::testing::Test {
 protected:
  // Runs before the test body creates any owners, so the first open already goes to the scratch
  // directory.
  void SetUp() override {
    ::setenv("TREVALO_DIRECTORY", base_.c_str(), 1);
  }
  // The body's owners are destroyed by now and their threads joined, so no owner thread is running
  // while the environment changes.
  void TearDown() override {
    ::unsetenv("TREVALO_DIRECTORY");
  }

  // For results expected to succeed: get() rethrows a stored failure into the test. Tests that
  // expect a failure call wait_for and get themselves.
  template <class T>
  static T wait(const Waitable<T>& result) {
    EXPECT_EQ(result.wait_for(kWait), std::future_status::ready);
    return result.get();
  }

  // A read queued for the state file, waited for.
  static std::vector<DbRow> readState(DatabaseOwners& owners, const std::string& file, const std::string& sql) {
    // The SQL is captured by value because the body runs later, on the owner thread. Its rows are
    // handed over only after the surrounding transaction has committed.
    auto [op, result] = dbOperationWithResult([sql](Database& db) { return queryDatabase(db, sql, {}); });
    owners.openStateDatabase(file, op);
    return wait(result);
  }

  // Creates the table when needed, so whichever insert runs first works. The primary key makes a
  // repeated value fail instead of adding a second row.
  static DbOperation insert(const std::string& value) {
    return [value](Database& db) {
      execDatabase(db, "CREATE TABLE IF NOT EXISTS t(v TEXT PRIMARY KEY)", {});
      execDatabase(db, "INSERT INTO t(v) VALUES(?)", {value});
    };
  }

  // Holds the owner thread of file until release is set, so that what is
  // queued meanwhile is served as one group.
  static void block(DatabaseOwners& owners, const std::string& file, std::shared_future<void> release) {
    owners.openStateDatabase(file, [release](Database&) { release.wait_for(kWait); });
  }

  // Must stay above base_, which is initialized from it.
  testing::TempDirectory temp_{"trevalo-owners"};
  const std::string base_ = temp_.path().string();
};

TEST_F(DatabaseOwnersTest, LogFileIsOpenedOnceWithItsTableAndKeptAcrossRuns) {
  const std::string file = "Bob-1.ascension-log.sqlite3";
  // Fills pagetext and the NOT NULL columns; idx is left to AUTOINCREMENT, so the order by idx is
  // the order of insertion.
  auto row = [](const std::string& page) {
    return [page](Database& db) {
      execDatabase(db, "INSERT INTO pageloads(time, statusbefore, sessionid, requestedurl, pagetext) VALUES(?,?,?,?,?)",
                   {"t", "s", "id", "/x", page});
    };
  };
  auto count = [&](DatabaseOwners& owners) {
    auto [op, result] = dbOperationWithResult(
        [](Database& db) { return queryDatabase(db, "SELECT pagetext FROM pageloads ORDER BY idx", {}); });
    owners.openLogDatabase(file, op);
    return wait(result).size();
  };
  {
    // The inner scope ends these owners, which drains the queue and closes the file, so that the
    // later owners really reopen it.
    DatabaseOwners owners;
    ::testing::internal::CaptureStdout();
    owners.openLogDatabase(file, row("one"));
    owners.openLogDatabase(file, row("two"));
    EXPECT_EQ(count(owners), 2u);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "opening log db: " + file + "\n");
  }
  const fs::path path = fs::path(base_) / "logs" / "raw" / file;
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Reopening runs CREATE TABLE IF NOT EXISTS again, which must leave the two stored rows alone: 2
  // + 1 = 3.
  DatabaseOwners again;
  again.openLogDatabase(file, row("three"));
  EXPECT_EQ(count(again), 3u);

  // A new ascension gets a file and owner of its own; the first stays usable.
  again.openLogDatabase("Bob-2.ascension-log.sqlite3", row("next"));
  EXPECT_EQ(count(again), 3u);
}

TEST_F(DatabaseOwnersTest, ConcurrentFirstUseOpensOnce) {
  DatabaseOwners owners;
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&owners, i] { owners.openStateDatabase("character-Bob.state.sqlite3", insert(std::to_string(i))); });
  }
  // Joining first guarantees that all eight inserts are queued, so the read below lands behind
  // them. The map's lock is held during the open, so seven threads find the entry the eighth made.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(readState(owners, "character-Bob.state.sqlite3", "SELECT v FROM t").size(), 8u);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "opening state db: character-Bob.state.sqlite3\n");
}

TEST_F(DatabaseOwnersTest, FailingOperationUndoesOnlyItselfAndReachesItsWaiter) {
  DatabaseOwners owners;
  const std::string file = "character-Al.state.sqlite3";
  std::promise<void> release;
  block(owners, file, release.get_future().share());

  owners.openStateDatabase(file, insert("a"));
  auto [failing, failed] = dbOperationWithResult([](Database& db) {
    execDatabase(db, "INSERT INTO t(v) VALUES('x')", {});
    execDatabase(db, "INSERT INTO missing_table VALUES(1)", {});
  });
  owners.openStateDatabase(file, failing);
  owners.openStateDatabase(file, [](Database& db) {
    // Inserts the same key as the failed operation before it. Had that 'x' survived, this line
    // would fail on the primary key and "half done" would never be printed.
    execDatabase(db, "INSERT INTO t(v) VALUES('x')", {});
    throw InternalError("half done");  // undone: 'x' must not stay
  });
  owners.openStateDatabase(file, insert("b"));
  ::testing::internal::CaptureStdout();
  release.set_value();

  EXPECT_EQ(failed.wait_for(kWait), std::future_status::ready);
  EXPECT_THROW(failed.get(), SqliteError);
  const auto rows = readState(owners, file, "SELECT v FROM t ORDER BY v");
  EXPECT_EQ(rows, (std::vector<DbRow>{{"a"}, {"b"}}));
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("half done"));
}

TEST_F(DatabaseOwnersTest, QueuedWritesShareOneCommitAndOwnTransactionsRunAlone) {
  DatabaseOwners owners;
  const std::string file = "character-Cy.state.sqlite3";
  auto commits = std::make_shared<std::atomic<int>>(0);
  owners.openStateDatabase(file, [commits](Database& db) {
    execDatabase(db, "CREATE TABLE t(v TEXT PRIMARY KEY)", {});
    // Installed inside the operation, before its transaction commits, so that commit is counted
    // too. The hook holds a bare pointer, so the counter must outlive the last commit.
    sqlite3_commit_hook(
        db.handle(),
        [](void* counter) {
          static_cast<std::atomic<int>*>(counter)->fetch_add(1);
          // Zero lets the commit go ahead; any other value would turn it into a rollback.
          return 0;
        },
        commits.get());
  });
  std::promise<void> release;
  block(owners, file, release.get_future().share());
  for (int i = 0; i < 100; ++i) owners.openStateDatabase(file, insert("w" + std::to_string(i)));
  // A bulk store with its own transaction, queued among the single writes.
  auto [bulk, bulkDone] = dbOperationWithResult([](Database& db) {
    execDatabase(db, "BEGIN", {});
    execDatabase(db, "DELETE FROM t WHERE v LIKE 'w1%'", {});
    execDatabase(db, "COMMIT", {});
  });
  // The mark is required: inside a group's transaction the body's own BEGIN would fail.
  owners.openStateDatabase(file, ownTransaction(bulk));
  owners.openStateDatabase(file, ownTransaction([](Database& db) {
    execDatabase(db, "BEGIN", {});
    execDatabase(db, "INSERT INTO t(v) VALUES('own')", {});
    execDatabase(db, "COMMIT", {});
  }));
  // w100 to w109 also match 'w1%', so they survive only if queue order is kept. Run before the
  // bulk delete, they would leave 90 rows instead of 100.
  for (int i = 100; i < 110; ++i) owners.openStateDatabase(file, insert("w" + std::to_string(i)));
  release.set_value();

  EXPECT_NO_THROW(wait(bulkDone));
  const auto rows = readState(owners, file, "SELECT count(*) FROM t");
  // 100 writes, minus w1 and w10..w19 deleted by the bulk store, plus 'own'
  // and the ten written after it.
  EXPECT_EQ(rows, (std::vector<DbRow>{{"100"}}));
  // Group of 100, bulk, own, group of 10 (plus the blocking operation's).
  EXPECT_LE(commits->load(), 5);
}

TEST_F(DatabaseOwnersTest, WaitersOfARolledBackGroupGetTheFailure) {
  DatabaseOwners owners;
  const std::string file = "character-Ed.state.sqlite3";
  // A deferred foreign key lets an operation succeed and the group's COMMIT
  // fail; a function that interrupts its own statement makes SQLite roll the
  // whole transaction back in the middle of a group. (Alone: the pragma does
  // nothing inside a transaction.)
  owners.openStateDatabase(file, ownTransaction([](Database& db) {
    execDatabase(db, "PRAGMA foreign_keys=ON", {});
    execDatabase(db, "CREATE TABLE t(v TEXT PRIMARY KEY)", {});
    execDatabase(db, "CREATE TABLE p(id INTEGER PRIMARY KEY)", {});
    execDatabase(db,
                 "CREATE TABLE c(id INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)", {});
    // Receives its own connection as user data, so the interrupt hits the very statement that is
    // calling it.
    sqlite3_create_function(
        db.handle(), "interrupt_now", 0, SQLITE_UTF8, db.handle(),
        [](sqlite3_context* context, int, sqlite3_value**) {
          sqlite3_interrupt(static_cast<sqlite3*>(sqlite3_user_data(context)));
          sqlite3_result_int(context, 1);
        },
        nullptr, nullptr);
  }));
  auto waitedInsert = [&](const std::string& value) {
    auto [op, done] = dbOperationWithResult([value](Database& db) {
      execDatabase(db, "INSERT INTO t(v) VALUES(?)", {value});
      return value;
    });
    owners.openStateDatabase(file, op);
    return done;
  };
  ::testing::internal::CaptureStdout();

  std::promise<void> commitFails;
  block(owners, file, commitFails.get_future().share());
  Waitable<std::string> lostAtCommit = waitedInsert("a");
  // Table p has no row 7, so the insert succeeds and the deferred check fails at COMMIT, taking
  // "a" down with it.
  owners.openStateDatabase(file, [](Database& db) { execDatabase(db, "INSERT INTO c(id) VALUES(7)", {}); });
  commitFails.set_value();
  EXPECT_EQ(lostAtCommit.wait_for(kWait), std::future_status::ready);
  EXPECT_ANY_THROW(lostAtCommit.get());

  std::promise<void> rolledBack;
  block(owners, file, rolledBack.get_future().share());
  Waitable<std::string> lostMidGroup = waitedInsert("b");
  owners.openStateDatabase(file, insert("c"));
  owners.openStateDatabase(file, [](Database& db) {
    execDatabase(db,
                 "INSERT INTO t(v) WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n LIMIT 1000) "
                 "SELECT 'n' || x || interrupt_now() FROM n",
                 {});
  });
  // Queued behind the rollback: the owner finds no open transaction, begins a new one and commits
  // "d" there.
  Waitable<std::string> kept = waitedInsert("d");
  rolledBack.set_value();
  EXPECT_EQ(lostMidGroup.wait_for(kWait), std::future_status::ready);
  EXPECT_ANY_THROW(lostMidGroup.get());
  EXPECT_EQ(wait(kept), "d");

  EXPECT_EQ(readState(owners, file, "SELECT v FROM t ORDER BY v"), (std::vector<DbRow>{{"d"}}));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("database commit failed for " + file));
  // The number is left out because it depends on whether the blocking operation shared the batch:
  // 3 with it, 2 for "b" and "c" alone.
  EXPECT_THAT(out, HasSubstr(" earlier operations on " + file + " were rolled back"));
}

TEST_F(DatabaseOwnersTest, UnsafeNamesAndFailedOpensQueueNothing) {
  int opens = 0;
  DatabaseOwners::Options options;
  // Runs on the thread that queues the operation, so a plain counter is enough. Only the first
  // open fails; later ones are real.
  options.opener = [&opens](const std::string& kind, const std::string& name) -> std::unique_ptr<Database> {
    if (++opens == 1) throw SqliteError(SQLITE_CANTOPEN, "unable to open database file");
    return openDatabase(kind, name);
  };
  DatabaseOwners owners(options);
  bool ran = false;
  auto op = [&ran](Database&) { ran = true; };

  // The explicit length keeps the NUL byte inside the last name; without it the string would end
  // at "a".
  const std::vector<std::string> unsafe = {"", "../x.state.sqlite3", "a/b.sqlite3", "..", std::string("a\0b", 3)};
  for (const auto& name : unsafe) {
    EXPECT_THROW(owners.openStateDatabase(name, op), InternalError) << name;
  }
  EXPECT_EQ(opens, 0);

  ::testing::internal::CaptureStdout();
  EXPECT_THROW(owners.openLogDatabase("Dee-1.ascension-log.sqlite3", op), SqliteError);
  auto [read, result] = dbOperationWithResult(
      [](Database& db) { return queryDatabase(db, "SELECT count(*) FROM pageloads", {}); });
  owners.openLogDatabase("Dee-1.ascension-log.sqlite3", read);  // tries again
  // Zero rows rather than an error shows that the second attempt also created the table.
  EXPECT_EQ(wait(result), (std::vector<DbRow>{{"0"}}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "opening log db: Dee-1.ascension-log.sqlite3\nopening log db: Dee-1.ascension-log.sqlite3\n");
  EXPECT_FALSE(ran);
  EXPECT_FALSE(fs::exists(fs::path(base_) / "x.state.sqlite3"));
}

}  // namespace
}  // namespace trevalo
