#include "database/owners.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>

#include "testing/captured_stdout.h"
#include "testing/failures.h"
#include "testing/killed_writes.h"
#include "testing/stdout_lines.h"
#include "testing/temp_directory.h"

namespace trevalo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test_support::CapturedStdout;

namespace fs = std::filesystem;

constexpr auto kWait = std::chrono::seconds(10);

// Operations are made with their transaction kind named: no bare function
// turns into one, so wrapping cannot drop the kind.
static_assert(!std::is_convertible_v<std::function<void(Database&)>, DbOperation>);

// Opens the gate that block() put in front of an owner.
class Gate {
 public:
  void open() { release_.set_value(); }
  std::shared_future<void> opened() { return opened_; }

 private:
  std::promise<void> release_;
  std::shared_future<void> opened_ = release_.get_future().share();
};

// Opens files kept in rollback journal mode, as where the file system cannot
// keep a write-ahead log: there a commit needs every other connection's read
// to end, and the file header counts the commits.
std::unique_ptr<Database> openInRollbackMode(const std::string& kind, const std::string& fileName) {
  std::unique_ptr<Database> db = openDatabase(kind, fileName);
  execDatabase(*db, "PRAGMA journal_mode=DELETE", {});
  return db;
}

// A scratch base directory for the data files.
class DatabaseOwnersTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TREVALO_DIRECTORY", base_.c_str(), 1); }
  void TearDown() override { ::unsetenv("TREVALO_DIRECTORY"); }

  template <class T>
  static T wait(const Waitable<T>& result) {
    EXPECT_EQ(result.wait_for(kWait), std::future_status::ready);
    return result.get();
  }

  static DbOperation shared(std::function<void(Database&)> body) {
    return DbOperation(DbTransaction::Shared, std::move(body));
  }
  static DbOperation own(std::function<void(Database&)> body) { return DbOperation(DbTransaction::Own, std::move(body)); }

  // A read queued for the state file, waited for.
  static std::vector<DbRow> readState(DatabaseOwners& owners, const std::string& file, const std::string& sql) {
    auto [op, result] =
        dbOperationWithResult(DbTransaction::Shared, [sql](Database& db) { return queryDatabase(db, sql, {}); });
    owners.openStateDatabase(file, op);
    return wait(result);
  }

  static DbOperation insert(const std::string& value) {
    return shared([value](Database& db) {
      execDatabase(db, "CREATE TABLE IF NOT EXISTS t(v TEXT PRIMARY KEY)", {});
      execDatabase(db, "INSERT INTO t(v) VALUES(?)", {value});
    });
  }

  // The file with t holding "first", written and committed.
  static void writeFirst(DatabaseOwners& owners, const std::string& file) {
    owners.openStateDatabase(file, insert("first"));
    EXPECT_EQ(readState(owners, file, "SELECT count(*) FROM t"), (std::vector<DbRow>{{"1"}}));
  }

  // An insert into t whose waiter gets the value.
  static Waitable<std::string> waitedInsert(DatabaseOwners& owners, const std::string& file, const std::string& value) {
    auto [op, done] = dbOperationWithResult(DbTransaction::Shared, [value](Database& db) {
      execDatabase(db, "INSERT INTO t(v) VALUES(?)", {value});
      return value;
    });
    owners.openStateDatabase(file, op);
    return done;
  }

  // Holds the owner thread of file until the gate is opened, so that what is
  // queued meanwhile is served as one group. Returns once the owner thread
  // is inside the blocking operation: nothing queued later can join an
  // earlier group.
  static std::shared_ptr<Gate> block(DatabaseOwners& owners, const std::string& file) {
    auto gate = std::make_shared<Gate>();
    auto started = std::make_shared<std::promise<void>>();
    std::future<void> inside = started->get_future();
    owners.openStateDatabase(file, own([started, opened = gate->opened()](Database&) {
                               started->set_value();
                               opened.wait_for(kWait);
                             }));
    EXPECT_EQ(inside.wait_for(kWait), std::future_status::ready);
    return gate;
  }

  std::string statePath(const std::string& file) const { return (fs::path(base_) / "state" / file).string(); }

  static DatabaseOwners::Options rollbackMode() {
    DatabaseOwners::Options options;
    options.opener = openInRollbackMode;
    return options;
  }

  // SQLite's count of committed write transactions, from the file header
  // (of a file in rollback mode).
  int changeCounter(const std::string& file) const {
    std::ifstream in(statePath(file), std::ios::binary);
    unsigned char header[28] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    return (header[24] << 24) | (header[25] << 16) | (header[26] << 8) | header[27];
  }

  test_support::TempDirectory temp_{"trevalo-owners"};
  const std::string base_ = temp_.path().string();
};

TEST_F(DatabaseOwnersTest, LogFileIsOpenedOnceWithItsTableAndKeptAcrossRuns) {
  const std::string file = "Bob-1.ascension-log.sqlite3";
  auto row = [](const std::string& page) {
    return shared([page](Database& db) {
      execDatabase(db, "INSERT INTO pageloads(time, statusbefore, sessionid, requestedurl, pagetext) VALUES(?,?,?,?,?)",
                   {"t", "s", "id", "/x", page});
    });
  };
  auto count = [&](DatabaseOwners& owners) {
    auto [op, result] = dbOperationWithResult(DbTransaction::Shared, [](Database& db) {
      return queryDatabase(db, "SELECT pagetext FROM pageloads ORDER BY idx", {});
    });
    owners.openLogDatabase(file, op);
    return wait(result).size();
  };
  {
    DatabaseOwners owners;
    CapturedStdout out;
    owners.openLogDatabase(file, row("one"));
    owners.openLogDatabase(file, row("two"));
    EXPECT_EQ(count(owners), 2u);
    EXPECT_EQ(out.take(), "opening log db: " + file + "\n");
  }
  const fs::path path = fs::path(base_) / "logs" / "raw" / file;
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  DatabaseOwners again;
  again.openLogDatabase(file, row("three"));
  EXPECT_EQ(count(again), 3u);

  // A new ascension gets a file and owner of its own; the first stays usable.
  again.openLogDatabase("Bob-2.ascension-log.sqlite3", row("next"));
  EXPECT_EQ(count(again), 3u);
}

TEST_F(DatabaseOwnersTest, ConcurrentFirstUseOpensOnce) {
  DatabaseOwners owners;
  CapturedStdout out;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&owners, i] { owners.openStateDatabase("character-Bob.state.sqlite3", insert(std::to_string(i))); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(readState(owners, "character-Bob.state.sqlite3", "SELECT v FROM t").size(), 8u);
  EXPECT_EQ(out.take(), "opening state db: character-Bob.state.sqlite3\n");
}

TEST_F(DatabaseOwnersTest, FailingOperationUndoesOnlyItselfAndReachesItsWaiter) {
  DatabaseOwners owners;
  const std::string file = "character-Al.state.sqlite3";
  std::shared_ptr<Gate> gate = block(owners, file);

  owners.openStateDatabase(file, insert("a"));
  auto [failing, failed] = dbOperationWithResult(DbTransaction::Shared, [](Database& db) {
    execDatabase(db, "INSERT INTO t(v) VALUES('x')", {});
    execDatabase(db, "INSERT INTO missing_table VALUES(1)", {});
  });
  owners.openStateDatabase(file, failing);
  owners.openStateDatabase(file, shared([](Database& db) {
                             execDatabase(db, "INSERT INTO t(v) VALUES('x')", {});
                             throw InternalError("half done");  // undone: 'x' must not stay
                           }));
  owners.openStateDatabase(file, insert("b"));
  CapturedStdout out;
  gate->open();

  EXPECT_EQ(failed.wait_for(kWait), std::future_status::ready);
  EXPECT_THROW(failed.get(), SqliteError);
  const auto rows = readState(owners, file, "SELECT v FROM t ORDER BY v");
  EXPECT_EQ(rows, (std::vector<DbRow>{{"a"}, {"b"}}));
  const std::string printed = out.take();
  EXPECT_THAT(printed, HasSubstr("half done"));
  EXPECT_THAT(printed, Not(HasSubstr("again one by one")));
}

TEST_F(DatabaseOwnersTest, QueuedWritesShareOneCommitAndOwnTransactionsRunAlone) {
  DatabaseOwners owners(rollbackMode());
  const std::string file = "character-Cy.state.sqlite3";
  owners.openStateDatabase(file, own([](Database& db) { execDatabase(db, "CREATE TABLE t(v TEXT PRIMARY KEY)", {}); }));
  std::shared_ptr<Gate> gate = block(owners, file);
  const int before = changeCounter(file);
  for (int i = 0; i < 100; ++i) owners.openStateDatabase(file, insert("w" + std::to_string(i)));
  // A bulk store with its own transaction, queued among the single writes.
  auto [bulk, bulkDone] = dbOperationWithResult(DbTransaction::Own, [](Database& db) {
    execDatabase(db, "BEGIN", {});
    execDatabase(db, "DELETE FROM t WHERE v LIKE 'w1%'", {});
    execDatabase(db, "COMMIT", {});
  });
  owners.openStateDatabase(file, bulk);
  owners.openStateDatabase(file, own([](Database& db) {
                             execDatabase(db, "BEGIN", {});
                             execDatabase(db, "INSERT INTO t(v) VALUES('own')", {});
                             execDatabase(db, "COMMIT", {});
                           }));
  for (int i = 100; i < 110; ++i) owners.openStateDatabase(file, insert("w" + std::to_string(i)));
  gate->open();

  EXPECT_NO_THROW(wait(bulkDone));
  const auto rows = readState(owners, file, "SELECT count(*) FROM t");
  // 100 writes, minus w1 and w10..w19 deleted by the bulk store, plus 'own'
  // and the ten written after it.
  EXPECT_EQ(rows, (std::vector<DbRow>{{"100"}}));
  // Group of 100, bulk, own, group of 10.
  EXPECT_EQ(changeCounter(file) - before, 4);
}

// A group whose transaction is lost as a whole: every operation in it but
// the one that really fails is kept, and every waiter gets its own result.
TEST_F(DatabaseOwnersTest, AGroupLostAsAWholeKeepsAllButTheFailingOperation) {
  struct Case {
    std::string name;
    std::function<void(Database&)> setUp;  // run alone, before the group
    std::function<void(Database&)> middle;  // queued between the small writes
    std::vector<DbRow> extraRows;           // what the middle one keeps
    std::string printed;                    // part of the owner's line
  };
  const std::string bigValue(200 * 1024, 'x');
  const Case cases[] = {
      {"full",
       [](Database& db) { execDatabase(db, "PRAGMA max_page_count=8", {}); },
       [bigValue](Database& db) { execDatabase(db, "INSERT INTO t(v) VALUES(?)", {bigValue}); },
       {},
       "again one by one"},
      {"interrupted",
       [](Database& db) {
         sqlite3_create_function(
             db.handle(), "interrupt_now", 0, SQLITE_UTF8, db.handle(),
             [](sqlite3_context* context, int, sqlite3_value**) {
               sqlite3_interrupt(static_cast<sqlite3*>(sqlite3_user_data(context)));
               sqlite3_result_int(context, 1);
             },
             nullptr, nullptr);
       },
       [](Database& db) {
         execDatabase(db,
                      "INSERT INTO t(v) WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n LIMIT 1000) "
                      "SELECT 'n' || x || interrupt_now() FROM n",
                      {});
       },
       {},
       "were rolled back with a failing one"},
      // A deferred foreign key lets the operation succeed and the COMMIT fail.
      {"commit fails",
       [](Database& db) {
         execDatabase(db, "PRAGMA foreign_keys=ON", {});
         execDatabase(db, "CREATE TABLE p(id INTEGER PRIMARY KEY)", {});
         execDatabase(db, "CREATE TABLE c(id INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)", {});
       },
       [](Database& db) {
         execDatabase(db, "INSERT INTO c(id) VALUES(7)", {});
         execDatabase(db, "INSERT INTO t(v) VALUES('c7')", {});
       },
       {},
       "database commit failed for "},
      // Its savepoint gone, the failing operation's first insert could not
      // be undone alone: it must not commit with the others.
      {"savepoint gone",
       nullptr,
       [](Database& db) {
         execDatabase(db, "RELEASE trevalo_operation", {});
         execDatabase(db, "INSERT INTO t(v) VALUES('partial')", {});
         throw InternalError("failed after its first insert");
       },
       {},
       "database savepoint rollback failed on "},
      {"rolls back itself",
       nullptr,
       [](Database& db) {
         execDatabase(db, "INSERT INTO t(v) VALUES('undone')", {});
         execDatabase(db, "ROLLBACK", {});
       },
       {},
       "ended its group's transaction itself (rolled back)"},
      {"commits itself",
       nullptr,
       [](Database& db) {
         execDatabase(db, "INSERT INTO t(v) VALUES('m')", {});
         execDatabase(db, "COMMIT", {});
       },
       {{"m"}},
       "ended its group's transaction itself (committed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatabaseOwners owners;
    const std::string file = "character-Lost.state.sqlite3";
    ::unlink(statePath(file).c_str());
    owners.openStateDatabase(file, own([&c](Database& db) {
                               execDatabase(db, "CREATE TABLE IF NOT EXISTS t(v TEXT PRIMARY KEY)", {});
                               if (c.setUp) c.setUp(db);
                             }));
    std::shared_ptr<Gate> gate = block(owners, file);
    std::vector<Waitable<std::string>> small;
    std::vector<DbRow> expected;
    for (int i = 0; i < 10; ++i) {
      if (i == 5) owners.openStateDatabase(file, shared(c.middle));
      const std::string value = "s" + std::to_string(i);
      small.push_back(waitedInsert(owners, file, value));
      expected.push_back({value});
    }
    CapturedStdout out;
    gate->open();
    for (size_t i = 0; i < small.size(); ++i) EXPECT_EQ(wait(small[i]), "s" + std::to_string(i));
    expected.insert(expected.begin(), c.extraRows.begin(), c.extraRows.end());
    EXPECT_EQ(readState(owners, file, "SELECT v FROM t WHERE length(v) < 100 ORDER BY v"), expected);
    EXPECT_THAT(out.take(), HasSubstr(c.printed));
  }
}

// An outside connection (the sqlite3 tool, a backup) that keeps taking read
// transactions: the owner waits for its locks instead of losing writes.
TEST_F(DatabaseOwnersTest, WritesWaitForAnOutsideReader) {
  DatabaseOwners owners;
  const std::string file = "character-Reader.state.sqlite3";
  owners.openStateDatabase(file, insert("first"));
  EXPECT_EQ(readState(owners, file, "PRAGMA busy_timeout"), (std::vector<DbRow>{{std::to_string(kDatabaseBusyTimeoutMs)}}));

  std::atomic<bool> writing{true};
  std::promise<void> firstRead;
  std::thread reader([&] {
    Database outside(statePath(file));
    bool first = true;
    while (writing.load()) {
      try {
        execDatabase(outside, "BEGIN", {});
        (void)queryDatabase(outside, "SELECT count(*) FROM t", {});
        execDatabase(outside, "COMMIT", {});
        if (first) firstRead.set_value();
        first = false;
      } catch (...) {
        try {
          execDatabase(outside, "ROLLBACK", {});
        } catch (...) {
        }
      }
    }
  });
  EXPECT_EQ(firstRead.get_future().wait_for(kWait), std::future_status::ready);
  CapturedStdout out;
  constexpr int kWrites = 2000;
  for (int i = 0; i < kWrites; ++i) owners.openStateDatabase(file, insert("w" + std::to_string(i)));
  const auto rows = readState(owners, file, "SELECT count(*) FROM t");
  writing.store(false);
  reader.join();
  EXPECT_EQ(rows, (std::vector<DbRow>{{std::to_string(kWrites + 1)}}));
  const std::string printed = out.take();
  EXPECT_THAT(printed, Not(HasSubstr("failed")));
  EXPECT_THAT(printed, Not(HasSubstr("lost")));
}

// How the owner's connection meets another connection's lock, as a test
// decides: the busy handler of the connection.
struct BusyGate {
  std::atomic<int> calls{0};
  std::promise<void> firstCall;
  std::function<int(int)> answer;  // SQLite's busy handler: nonzero waits and tries again
  bool rollbackMode = false;       // the files in rollback journal mode

  DatabaseOwners::Options options() {
    DatabaseOwners::Options o;
    o.opener = [this](const std::string& kind, const std::string& fileName) {
      std::unique_ptr<Database> db =
          rollbackMode ? openInRollbackMode(kind, fileName) : openDatabase(kind, fileName);
      sqlite3_busy_handler(
          db->handle(),
          [](void* self, int count) {
            auto* gate = static_cast<BusyGate*>(self);
            if (gate->calls.fetch_add(1) == 0) gate->firstCall.set_value();
            return gate->answer(count);
          },
          this);
      return db;
    };
    return o;
  }
};

TEST_F(DatabaseOwnersTest, ACommitRefusedByALockIsTriedAgain) {
  BusyGate busy;
  std::promise<void> readEnded;
  std::shared_future<void> ended = readEnded.get_future().share();
  // The first refusal comes back at once; later tries wait until the
  // outside read has ended.
  busy.answer = [&busy, ended](int) {
    if (busy.calls.load() == 1) return 0;
    ended.wait_for(kWait);
    return 1;
  };
  busy.rollbackMode = true;
  {
    DatabaseOwners owners(busy.options());
    const std::string file = "character-Busy.state.sqlite3";
    writeFirst(owners, file);

    Database outside(statePath(file));
    execDatabase(outside, "BEGIN", {});
    (void)queryDatabase(outside, "SELECT count(*) FROM t", {});
    CapturedStdout out;
    Waitable<std::string> written = waitedInsert(owners, file, "second");
    EXPECT_EQ(busy.firstCall.get_future().wait_for(kWait), std::future_status::ready);
    execDatabase(outside, "COMMIT", {});
    readEnded.set_value();

    EXPECT_EQ(wait(written), "second");
    EXPECT_EQ(readState(owners, file, "SELECT v FROM t ORDER BY v"), (std::vector<DbRow>{{"first"}, {"second"}}));
    EXPECT_THAT(out.take(), Not(HasSubstr("failed")));
  }
  EXPECT_GE(busy.calls.load(), 1);
}

// Another connection in the middle of a write (the sqlite3 tool, a backup
// program restoring) when a write that reads the schema first (as every
// state write does) comes: the owner waits for that writer instead of
// having its write refused at once (SQLite gives no wait to a reader that
// would take the write lock, as that could deadlock).
TEST_F(DatabaseOwnersTest, AWriteThatReadsFirstWaitsForAnOutsideWriter) {
  BusyGate busy;
  std::promise<void> writeEnded;
  std::shared_future<void> ended = writeEnded.get_future().share();
  busy.answer = [ended](int) {
    ended.wait_for(kWait);
    return 1;
  };
  DatabaseOwners owners(busy.options());
  const std::string file = "character-Wren.state.sqlite3";
  writeFirst(owners, file);

  Database outside(statePath(file));
  execDatabase(outside, "BEGIN IMMEDIATE", {});
  execDatabase(outside, "INSERT INTO t(v) VALUES('outside')", {});
  CapturedStdout out;
  auto [write, written] = dbOperationWithResult(DbTransaction::Shared, [](Database& db) {
    execDatabase(db, "CREATE TABLE IF NOT EXISTS t(v TEXT PRIMARY KEY)", {});
    execDatabase(db, "INSERT INTO t(v) VALUES('mine')", {});
  });
  owners.openStateDatabase(file, write);
  EXPECT_EQ(busy.firstCall.get_future().wait_for(kWait), std::future_status::ready);
  execDatabase(outside, "COMMIT", {});
  writeEnded.set_value();

  EXPECT_NO_THROW(wait(written));
  EXPECT_EQ(readState(owners, file, "SELECT v FROM t ORDER BY v"),
            (std::vector<DbRow>{{"first"}, {"mine"}, {"outside"}}));
  EXPECT_THAT(out.take(), Not(HasSubstr("failed")));
}

// An operation that commits the group's transaction itself and then fails:
// what ran before it is in the file, so it is not run a second time.
TEST_F(DatabaseOwnersTest, WorkCommittedByAFailingOperationIsNotRunAgain) {
  DatabaseOwners owners;
  const std::string file = "character-Tam.state.sqlite3";
  owners.openStateDatabase(file, shared([](Database& db) {
                             execDatabase(db, "CREATE TABLE n(idx INTEGER PRIMARY KEY AUTOINCREMENT)", {});
                           }));
  std::shared_ptr<Gate> gate = block(owners, file);
  auto [counted, countedDone] = dbOperationWithResult(DbTransaction::Shared, [](Database& db) {
    execDatabase(db, "INSERT INTO n DEFAULT VALUES", {});
  });
  owners.openStateDatabase(file, counted);
  owners.openStateDatabase(file, shared([](Database& db) {
                             execDatabase(db, "COMMIT", {});
                             throw InternalError("failed after committing");
                           }));
  CapturedStdout out;
  gate->open();
  EXPECT_NO_THROW(wait(countedDone));
  EXPECT_EQ(readState(owners, file, "SELECT count(*) FROM n"), (std::vector<DbRow>{{"1"}}));
  const std::string printed = out.take();
  EXPECT_THAT(printed, HasSubstr("failed after committing"));
  EXPECT_THAT(printed, HasSubstr("ended its group's transaction itself (committed)"));
  EXPECT_THAT(printed, Not(HasSubstr("again one by one")));
}

// Another connection that keeps its write lock past the busy timeout: the
// group waits for it once, and its operations are then lost together with
// one line, instead of each waiting for the lock again, alone.
TEST_F(DatabaseOwnersTest, AGroupRefusedTheWriteLockWaitsOnce) {
  BusyGate busy;
  busy.answer = [](int) { return 0; };  // a lock that is never given up
  DatabaseOwners owners(busy.options());
  const std::string file = "character-Vic.state.sqlite3";
  writeFirst(owners, file);

  Database outside(statePath(file));
  execDatabase(outside, "BEGIN IMMEDIATE", {});
  std::shared_ptr<Gate> gate = block(owners, file);
  Waitable<std::string> a = waitedInsert(owners, file, "a");
  owners.openStateDatabase(file, insert("b"));
  Waitable<std::string> c = waitedInsert(owners, file, "c");
  CapturedStdout out;
  const int before = busy.calls.load();
  gate->open();
  for (const auto& lost : {a, c}) {
    EXPECT_EQ(lost.wait_for(kWait), std::future_status::ready);
    EXPECT_ANY_THROW(lost.get());
  }
  EXPECT_EQ(busy.calls.load() - before, 1);
  EXPECT_THAT(out.take(), HasSubstr("database transaction unavailable for " + file +
                                    ": database is locked; 3 operations lost"));

  execDatabase(outside, "COMMIT", {});
  owners.openStateDatabase(file, insert("later"));
  EXPECT_EQ(readState(owners, file, "SELECT v FROM t ORDER BY v"), (std::vector<DbRow>{{"first"}, {"later"}}));
}

// Work is lost only when the database refuses it for good: then every
// waiter of the group gets the failure and the line says how much was lost.
TEST_F(DatabaseOwnersTest, WaitersOfARolledBackGroupGetTheFailure) {
  BusyGate busy;
  busy.answer = [](int) { return 0; };  // a lock that is never given up
  busy.rollbackMode = true;
  DatabaseOwners owners(busy.options());
  const std::string file = "character-Ed.state.sqlite3";
  writeFirst(owners, file);

  Database outside(statePath(file));
  execDatabase(outside, "BEGIN", {});
  (void)queryDatabase(outside, "SELECT count(*) FROM t", {});
  std::shared_ptr<Gate> gate = block(owners, file);
  Waitable<std::string> a = waitedInsert(owners, file, "a");
  owners.openStateDatabase(file, insert("b"));
  Waitable<std::string> c = waitedInsert(owners, file, "c");
  CapturedStdout out;
  gate->open();
  for (const auto& lost : {a, c}) {
    EXPECT_EQ(lost.wait_for(kWait), std::future_status::ready);
    EXPECT_THAT(test_support::internalErrorOf([&] { lost.get(); }), HasSubstr("lost: commit failed: database is locked"));
  }
  EXPECT_THAT(out.take(), HasSubstr("database commit failed for " + file + ": database is locked; 3 operations lost"));

  execDatabase(outside, "COMMIT", {});
  owners.openStateDatabase(file, insert("later"));
  EXPECT_EQ(readState(owners, file, "SELECT v FROM t ORDER BY v"), (std::vector<DbRow>{{"first"}, {"later"}}));
}

// Both kinds of file keep a write-ahead log and sync only at checkpoints:
// a commit costs no disk sync, and what a commit has written is in the
// files (the log beside the database) the moment its waiter hears of it, so
// a program killed then loses none of it.
TEST_F(DatabaseOwnersTest, BothKindsOfFileKeepAWriteAheadLogAndACommitOutlivesAKill) {
  DatabaseOwners owners;
  struct Case {
    std::string file;
    std::string path;
    std::function<void(DbOperation)> queue;
  };
  const Case cases[] = {
      {"Bob-1.ascension-log.sqlite3", (fs::path(base_) / "logs" / "raw" / "Bob-1.ascension-log.sqlite3").string(),
       [&](DbOperation op) { owners.openLogDatabase("Bob-1.ascension-log.sqlite3", std::move(op)); }},
      {"character-Bob.state.sqlite3", statePath("character-Bob.state.sqlite3"),
       [&](DbOperation op) { owners.openStateDatabase("character-Bob.state.sqlite3", std::move(op)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto [op, result] = dbOperationWithResult(DbTransaction::Shared, [](Database& db) {
      execDatabase(db, "CREATE TABLE IF NOT EXISTS t(v TEXT PRIMARY KEY)", {});
      execDatabase(db, "INSERT INTO t(v) VALUES('committed')", {});
      return std::vector<DbRow>{queryDatabase(db, "PRAGMA journal_mode", {})[0],
                                queryDatabase(db, "PRAGMA synchronous", {})[0]};
    });
    c.queue(op);
    EXPECT_EQ(wait(result), (std::vector<DbRow>{{"wal"}, {"1"}})) << "journal mode, and NORMAL syncs";
    // The files as SIGKILL leaves them now, opened again elsewhere.
    const test_support::KilledFiles killed(c.path);
    EXPECT_TRUE(killed.holds("-wal"));
    const std::string copy = base_ + "/killed-copy.sqlite3";
    killed.putBackAt(copy);
    Database reopened(copy, Database::Mode::ReadOnly);
    EXPECT_EQ(queryDatabase(reopened, "SELECT v FROM t", {}), (std::vector<DbRow>{{"committed"}}));
  }
}

// Records what each thread writes to database files and their logs: a VFS
// that hands everything to SQLite's default one, made the default while the
// recorder lives.
class WriteRecorder {
 public:
  WriteRecorder() : real_(sqlite3_vfs_find(nullptr)), vfs_(*real_) {
    vfs_.zName = "trevalo-write-recorder";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &WriteRecorder::open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~WriteRecorder() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }
  WriteRecorder(const WriteRecorder&) = delete;
  WriteRecorder& operator=(const WriteRecorder&) = delete;

  // Pages a thread wrote into database files (checkpoints copy the log
  // into the file; commits write only the log).
  int filePagesBy(std::thread::id thread) {
    std::lock_guard<std::mutex> lock(mu_);
    return filePages_[thread];
  }
  int filePagesByAll() {
    std::lock_guard<std::mutex> lock(mu_);
    int all = 0;
    for (const auto& [thread, n] : filePages_) all += n;
    return all;
  }
  // Waits for a checkpoint that reached the end of a log (and synced the
  // file), ended after this call, by a thread other than the caller and
  // owner.
  bool waitForCheckpointBesides(std::thread::id owner) {
    std::unique_lock<std::mutex> lock(mu_);
    const int seen = checkpoints_;
    return checkpointed_.wait_for(lock, kWait, [&] {
      return checkpoints_ > seen && checkpointedBy_ != owner && checkpointedBy_ != std::this_thread::get_id();
    });
  }
  // Writes into database files by threads other than these fail as on a
  // full disk.
  void failFileWritesBesides(std::thread::id a, std::thread::id b) {
    std::lock_guard<std::mutex> lock(mu_);
    allowedA_ = a;
    allowedB_ = b;
    failing_ = true;
  }
  // Bytes in the log since it last started over.
  sqlite3_int64 logBytes() {
    std::lock_guard<std::mutex> lock(mu_);
    return logEnd_;
  }
  // Logs started over from their beginning (their header written again).
  int logRestarts() {
    std::lock_guard<std::mutex> lock(mu_);
    return logHeaders_ > 0 ? logHeaders_ - 1 : 0;
  }

 private:
  // Ours, followed by the default VFS's own file.
  struct File {
    sqlite3_file base;
    WriteRecorder* recorder;
    int kind;  // SQLITE_OPEN_MAIN_DB, SQLITE_OPEN_WAL or 0
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  template <class Method>
  struct Forward;
  template <class R, class... A>
  struct Forward<R (*)(sqlite3_file*, A...)> {
    template <R (*sqlite3_io_methods::*method)(sqlite3_file*, A...)>
    static R to(sqlite3_file* file, A... a) {
      sqlite3_file* real = reinterpret_cast<File*>(file)->real();
      return (real->pMethods->*method)(real, a...);
    }
  };
#define TREVALO_FORWARD(name) Forward<decltype(sqlite3_io_methods::name)>::to<&sqlite3_io_methods::name>

  // A checkpoint that reached the end of the log syncs the file, then marks
  // the log as copied and unlocks: that unlock is when it has ended.
  static int sync(sqlite3_file* file, int flags) {
    auto* ours = reinterpret_cast<File*>(file);
    const int rc = TREVALO_FORWARD(xSync)(file, flags);
    if (ours->kind == SQLITE_OPEN_MAIN_DB) {
      std::lock_guard<std::mutex> lock(ours->recorder->mu_);
      ours->recorder->syncedBy_ = std::this_thread::get_id();
    }
    return rc;
  }
  static int shmLock(sqlite3_file* file, int offset, int n, int flags) {
    auto* ours = reinterpret_cast<File*>(file);
    const int rc = TREVALO_FORWARD(xShmLock)(file, offset, n, flags);
    if ((flags & SQLITE_SHM_UNLOCK) != 0) {
      std::lock_guard<std::mutex> lock(ours->recorder->mu_);
      if (ours->recorder->syncedBy_ == std::this_thread::get_id()) {
        ours->recorder->syncedBy_ = {};
        ours->recorder->checkpointedBy_ = std::this_thread::get_id();
        ++ours->recorder->checkpoints_;
        ours->recorder->checkpointed_.notify_all();
      }
    }
    return rc;
  }

  static int write(sqlite3_file* file, const void* data, int size, sqlite3_int64 offset) {
    auto* ours = reinterpret_cast<File*>(file);
    {
      std::lock_guard<std::mutex> lock(ours->recorder->mu_);
      const std::thread::id self = std::this_thread::get_id();
      if (ours->kind == SQLITE_OPEN_MAIN_DB && ours->recorder->failing_ && self != ours->recorder->allowedA_ &&
          self != ours->recorder->allowedB_) {
        return SQLITE_FULL;
      }
      if (ours->kind == SQLITE_OPEN_MAIN_DB) ++ours->recorder->filePages_[std::this_thread::get_id()];
      if (ours->kind == SQLITE_OPEN_WAL) {
        if (offset == 0) ++ours->recorder->logHeaders_;
        ours->recorder->logEnd_ = offset == 0 ? size : std::max<sqlite3_int64>(ours->recorder->logEnd_, offset + size);
      }
    }
    return TREVALO_FORWARD(xWrite)(file, data, size, offset);
  }

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    auto* self = static_cast<WriteRecorder*>(vfs->pAppData);
    auto* ours = reinterpret_cast<File*>(file);
    ours->recorder = self;
    ours->kind = flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL);
    const int rc = self->real_->xOpen(self->real_, name, ours->real(), flags, outFlags);
    const sqlite3_io_methods* real = ours->real()->pMethods;
    ours->base.pMethods = nullptr;
    if (!real) return rc;
    std::lock_guard<std::mutex> lock(self->mu_);
    auto [found, added] = self->methods_.try_emplace(real, *real);
    if (added) {
      sqlite3_io_methods& m = found->second;
      m.xClose = TREVALO_FORWARD(xClose);
      m.xRead = TREVALO_FORWARD(xRead);
      m.xWrite = &WriteRecorder::write;
      m.xTruncate = TREVALO_FORWARD(xTruncate);
      m.xSync = &WriteRecorder::sync;
      m.xFileSize = TREVALO_FORWARD(xFileSize);
      m.xLock = TREVALO_FORWARD(xLock);
      m.xUnlock = TREVALO_FORWARD(xUnlock);
      m.xCheckReservedLock = TREVALO_FORWARD(xCheckReservedLock);
      m.xFileControl = TREVALO_FORWARD(xFileControl);
      m.xSectorSize = TREVALO_FORWARD(xSectorSize);
      m.xDeviceCharacteristics = TREVALO_FORWARD(xDeviceCharacteristics);
      if (m.iVersion >= 2) {
        m.xShmMap = TREVALO_FORWARD(xShmMap);
        m.xShmLock = &WriteRecorder::shmLock;
        m.xShmBarrier = TREVALO_FORWARD(xShmBarrier);
        m.xShmUnmap = TREVALO_FORWARD(xShmUnmap);
      }
      if (m.iVersion >= 3) {
        m.xFetch = TREVALO_FORWARD(xFetch);
        m.xUnfetch = TREVALO_FORWARD(xUnfetch);
      }
    }
    ours->base.pMethods = &found->second;
    return rc;
  }
#undef TREVALO_FORWARD

  sqlite3_vfs* const real_;
  sqlite3_vfs vfs_;
  std::mutex mu_;
  std::map<std::thread::id, int> filePages_;                          // guarded by mu_
  int logHeaders_ = 0;                                               // guarded by mu_
  std::thread::id syncedBy_;        // guarded by mu_: synced a file and has not unlocked since
  sqlite3_int64 logEnd_ = 0;        // guarded by mu_: bytes written into the log since it started over
  bool failing_ = false;            // guarded by mu_
  std::thread::id allowedA_;        // guarded by mu_
  std::thread::id allowedB_;        // guarded by mu_
  int checkpoints_ = 0;             // guarded by mu_
  std::thread::id checkpointedBy_;  // guarded by mu_: the last one's
  std::condition_variable checkpointed_;
  std::map<const sqlite3_io_methods*, sqlite3_io_methods> methods_;  // guarded by mu_; entries never move
};

// A checkpoint copies the log into the file and syncs both to disk; run
// inside a commit, as SQLite does by default, it holds up every operation
// queued behind that commit. Another thread checkpoints; the log still
// starts over once a checkpoint has reached its end.
TEST_F(DatabaseOwnersTest, CheckpointsRunBesideTheCommitsAndTheLogStillStartsOver) {
  WriteRecorder writes;
  DatabaseOwners owners;
  const std::string file = "character-Chk.state.sqlite3";
  writeFirst(owners, file);
  auto [op, ownerThread] =
      dbOperationWithResult(DbTransaction::Shared, [](Database&) { return std::this_thread::get_id(); });
  owners.openStateDatabase(file, op);
  const std::thread::id owner = wait(ownerThread);
  int values = 1;
  const auto insertValue = [&] {
    ASSERT_EQ(wait(waitedInsert(owners, file, std::to_string(values) + std::string(8 * 1024, 'v'))).size(),
              std::to_string(values).size() + 8 * 1024);
    ++values;
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // A thousand pages of 4 KiB in the log (a header of 32 bytes, and 24
    // before each page), one commit after another. The bound, far off, ends
    // the test of a log that never gets there.
    const int bound = values + 10000;
    while (writes.logBytes() < 32 + 1010 * (24 + 4096) && values < bound) insertValue();
    // Then a checkpoint that reached the end of the log, and a write.
    ASSERT_TRUE(writes.waitForCheckpointBesides(owner));
    const int restarts = writes.logRestarts();
    insertValue();
    EXPECT_EQ(writes.logRestarts(), restarts + 1);
    EXPECT_LT(writes.logBytes(), 1000 * 4096);
  }
  EXPECT_EQ(writes.filePagesBy(owner), 0);
  EXPECT_EQ(readState(owners, file, "SELECT count(*) FROM t"), (std::vector<DbRow>{{std::to_string(values)}}));
}

// A file that cannot be checkpointed (a full disk) fails again at every
// commit past the bound: it is told once, with the file and the reason,
// and the writes themselves go on.
TEST_F(DatabaseOwnersTest, ACheckpointThatKeepsFailingIsToldOnce) {
  WriteRecorder writes;
  DatabaseOwners owners;
  const std::string file = "character-Full.state.sqlite3";
  writeFirst(owners, file);
  auto [op, ownerThread] =
      dbOperationWithResult(DbTransaction::Shared, [](Database&) { return std::this_thread::get_id(); });
  owners.openStateDatabase(file, op);
  const std::thread::id owner = wait(ownerThread);
  writes.failFileWritesBesides(owner, std::this_thread::get_id());
  test_support::StdoutLines out;
  int values = 1;
  // Three thousand pages of log: every commit past the first thousand asks
  // for a checkpoint.
  while (writes.logBytes() < 3000 * (24 + 4096) && values < 20000) {
    ASSERT_EQ(wait(waitedInsert(owners, file, std::to_string(values) + std::string(8 * 1024, 'v'))).size(),
              std::to_string(values).size() + 8 * 1024);
    ++values;
  }
  const std::string told = "database checkpoint failed for " + file + " (told once until one succeeds): ";
  EXPECT_TRUE(out.waitFor(told, kWait));
  EXPECT_EQ(readState(owners, file, "SELECT count(*) FROM t"), (std::vector<DbRow>{{std::to_string(values)}}));
  const std::string printed = out.text();
  size_t times = 0;
  for (size_t at = printed.find(told); at != std::string::npos; at = printed.find(told, at + 1)) ++times;
  EXPECT_EQ(times, 1u) << printed;
  EXPECT_NE(printed.find("database or disk is full"), std::string::npos) << printed;
}

// Another program reading the file (the sqlite3 tool, a backup, a report's
// copy) holds up no commit: its read keeps the snapshot it began with.
TEST_F(DatabaseOwnersTest, AnOutsideReadHoldsUpNoCommit) {
  BusyGate busy;
  busy.answer = [](int) { return 0; };  // a lock would refuse the commit at once
  DatabaseOwners owners(busy.options());
  const std::string file = "character-Rea.state.sqlite3";
  writeFirst(owners, file);

  Database outside(statePath(file));
  execDatabase(outside, "BEGIN", {});
  EXPECT_EQ(queryDatabase(outside, "SELECT count(*) FROM t", {}), (std::vector<DbRow>{{"1"}}));
  CapturedStdout out;
  EXPECT_EQ(wait(waitedInsert(owners, file, "second")), "second");
  EXPECT_EQ(readState(owners, file, "SELECT count(*) FROM t"), (std::vector<DbRow>{{"2"}}));
  EXPECT_EQ(queryDatabase(outside, "SELECT count(*) FROM t", {}), (std::vector<DbRow>{{"1"}}));
  execDatabase(outside, "COMMIT", {});
  EXPECT_EQ(out.take(), "");
  EXPECT_EQ(busy.calls.load(), 0);
}

TEST_F(DatabaseOwnersTest, UnsafeNamesAndFailedOpensQueueNothing) {
  int opens = 0;
  DatabaseOwners::Options options;
  options.opener = [&opens](const std::string& kind, const std::string& name) -> std::unique_ptr<Database> {
    if (++opens == 1) throw SqliteError(SQLITE_CANTOPEN, "unable to open database file");
    return openDatabase(kind, name);
  };
  DatabaseOwners owners(options);
  bool ran = false;
  auto op = shared([&ran](Database&) { ran = true; });

  const std::vector<std::string> unsafe = {"", "../x.state.sqlite3", "a/b.sqlite3", "..", std::string("a\0b", 3)};
  for (const auto& name : unsafe) {
    EXPECT_THROW(owners.openStateDatabase(name, op), InternalError) << name;
  }
  EXPECT_THROW(owners.openStateDatabase("character-x.state.sqlite3", DbOperation()), InternalError);
  EXPECT_EQ(opens, 0);

  CapturedStdout out;
  EXPECT_THROW(owners.openLogDatabase("Dee-1.ascension-log.sqlite3", op), SqliteError);
  auto [read, result] = dbOperationWithResult(DbTransaction::Shared, [](Database& db) {
    return queryDatabase(db, "SELECT count(*) FROM pageloads", {});
  });
  owners.openLogDatabase("Dee-1.ascension-log.sqlite3", read);  // tries again
  EXPECT_EQ(wait(result), (std::vector<DbRow>{{"0"}}));
  EXPECT_EQ(out.take(), "opening log db: Dee-1.ascension-log.sqlite3\nopening log db: Dee-1.ascension-log.sqlite3\n");
  EXPECT_FALSE(ran);
  EXPECT_FALSE(fs::exists(fs::path(base_) / "x.state.sqlite3"));
}

// A file name that leaves no room for "-journal" would open and then fail
// every write; it is refused before anything is opened.
TEST_F(DatabaseOwnersTest, NamesWithoutRoomForTheJournalAreRefused) {
  DatabaseOwners owners;
  const std::string longest = std::string(255 - 8 - 6, 'n') + ".state";  // 247 bytes
  owners.openStateDatabase(longest, insert("kept"));
  EXPECT_EQ(readState(owners, longest, "SELECT v FROM t"), (std::vector<DbRow>{{"kept"}}));

  for (const std::string& name : {longest + "x", std::string(255, 'n')}) {
    const std::string message = test_support::internalErrorOf([&] { owners.openStateDatabase(name, insert("x")); });
    EXPECT_THAT(message, HasSubstr("\"-journal\""));
    EXPECT_THAT(message, HasSubstr("longer than the 255 bytes"));
    EXPECT_FALSE(fs::exists(statePath(name)));
  }
}

}  // namespace
}  // namespace trevalo
