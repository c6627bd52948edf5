#include "trevalo_server/lost_writes_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include "page_messages.h"
#include "qeth/database.h"
#include "testing/captured_stdout.h"
#include "testing/temp_directory.h"
#include "database/owners.h"
#include "trevalo_server/responses.h"

namespace trevalo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr auto kWait = std::chrono::seconds(10);
const DbFileKey kHero{"Hero", 5};
constexpr const char* kStateFile = "character-Hero.state.sqlite3";
constexpr const char* kLogFile = "Hero-5.ascension-log.sqlite3";

// Real owners on files in a scratch directory, and the losses of one session.
class LostWritesTest : public ::testing::Test {
 protected:
  LostWritesTest() {
    DatabaseOwners::Options options;
    options.opener = [dir = temp_.path()](const std::string&, const std::string& fileName) {
      return std::make_unique<Database>((dir / fileName).string());
    };
    owners_ = std::make_unique<DatabaseOwners>(std::move(options));
  }

  // Queues body for the state file, watched as one state value.
  Waitable<void> write(std::function<void(Database&)> body) {
    auto [operation, committed] = watchedWrite(lost_, LostWrites::What::StateValue, kHero, std::move(body));
    owners_->openStateDatabase(kStateFile, std::move(operation));
    return committed;
  }
  // A write made and dropped without having run.
  void drop(LostWrites::What what, const DbFileKey& key) {
    auto [operation, committed] = watchedWrite(lost_, what, key, [](Database&) {});
    DbOperation copy = operation;
  }
  // Waits until the state file's owner has served everything queued so far.
  void settle() {
    auto [operation, done] = dbOperationWithResult(DbTransaction::Shared, [](Database&) {});
    owners_->openStateDatabase(kStateFile, std::move(operation));
    ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
  }
  // Holds the owner until the returned promise is set, so that what is
  // queued meanwhile is served as one group.
  std::promise<void> block() {
    std::promise<void> gate;
    std::promise<void> inside;
    std::future<void> entered = inside.get_future();
    owners_->openStateDatabase(kStateFile, DbOperation(DbTransaction::Own, [&inside, opened = gate.get_future().share()](Database&) {
                                 inside.set_value();
                                 opened.wait_for(kWait);
                               }));
    EXPECT_EQ(entered.wait_for(kWait), std::future_status::ready);
    return gate;
  }

  test_support::TempDirectory temp_{"trevalo-lost"};
  std::unique_ptr<DatabaseOwners> owners_;
  std::shared_ptr<LostWrites> lost_ = std::make_shared<LostWrites>();
};

void insertInto(Database& db, const std::string& value) {
  execDatabase(db, "CREATE TABLE IF NOT EXISTS t(v TEXT PRIMARY KEY)", {});
  execDatabase(db, "INSERT INTO t(v) VALUES(?)", {value});
}

// Every way the owner gives work up is told, with SQLite's reason; work kept
// (also after being run again alone) is not.
TEST_F(LostWritesTest, EveryWayOfLosingAWriteIsToldOnceWithItsReason) {
  struct Case {
    std::string name;
    std::function<void(Database&)> setUp;  // run first, alone
    std::function<void(Database&)> body;   // the watched write
    std::vector<std::string> told;
  };
  const std::string big(100 * 1024, 'x');
  const std::string prefix = std::string("Trevalo could not save 1 state value to ") + kStateFile + ": ";
  const Case cases[] = {
      {"kept", nullptr, [](Database& db) { insertInto(db, "kept"); }, {}},
      {"disk full",
       [](Database& db) {
         insertInto(db, "first");
         execDatabase(db, "PRAGMA max_page_count=1", {});
       },
       [big](Database& db) { insertInto(db, big); },
       {prefix + "database or disk is full"}},
      // A deferred foreign key lets the write run and its COMMIT fail.
      {"commit fails",
       [](Database& db) {
         execDatabase(db, "PRAGMA foreign_keys=ON", {});
         execDatabase(db, "CREATE TABLE p(id INTEGER PRIMARY KEY)", {});
         execDatabase(db, "CREATE TABLE c(id INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)", {});
       },
       [](Database& db) { execDatabase(db, "INSERT INTO c(id) VALUES(7)", {}); },
       {prefix + "commit failed: FOREIGN KEY constraint failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::CapturedStdout out;
    owners_.reset();
    std::filesystem::remove(temp_.path() / kStateFile);
    owners_ = std::make_unique<DatabaseOwners>(DatabaseOwners::Options{
        [dir = temp_.path()](const std::string&, const std::string& fileName) {
          return std::make_unique<Database>((dir / fileName).string());
        },
        true});
    if (c.setUp) owners_->openStateDatabase(kStateFile, DbOperation(DbTransaction::Own, c.setUp));
    // The loss is noted before the write's waiter learns of it.
    ASSERT_EQ(write(c.body).wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(lost_->take(), c.told);
    EXPECT_THAT(lost_->take(), IsEmpty());
  }
}

// A group lost as a whole runs its writes again one by one: only the one
// that really fails counts, and the others' first runs are not told.
TEST_F(LostWritesTest, WritesKeptWhenTheirGroupIsRunAgainAreNotTold) {
  test_support::CapturedStdout out;
  owners_->openStateDatabase(kStateFile, DbOperation(DbTransaction::Own, [](Database& db) {
                               insertInto(db, "first");
                               execDatabase(db, "PRAGMA max_page_count=1", {});
                             }));
  std::promise<void> gate = block();
  for (int i = 0; i < 3; ++i) write([i](Database& db) { insertInto(db, "s" + std::to_string(i)); });
  write([](Database& db) { insertInto(db, std::string(100 * 1024, 'x')); });
  write([](Database& db) { insertInto(db, std::string(100 * 1024, 'y')); });
  gate.set_value();
  settle();
  EXPECT_THAT(lost_->take(), ElementsAre(std::string("Trevalo could not save 2 state values to ") + kStateFile +
                                         ": database or disk is full"));
}

TEST_F(LostWritesTest, AWriteDroppedWithoutRunningIsTold) {
  drop(LostWrites::What::PageLoadRow, kHero);
  EXPECT_THAT(lost_->take(), ElementsAre(std::string("Trevalo could not save 1 page-load row to ") + kLogFile +
                                         ": Database operation was dropped without running"));
}

// One line per file and kind, in file order; losses after a take are told
// by the next one.
TEST_F(LostWritesTest, LossesAreCountedPerFileAndKind) {
  drop(LostWrites::What::StateValue, kHero);
  drop(LostWrites::What::PageLoadRow, kHero);
  drop(LostWrites::What::PageLoadRow, kHero);
  drop(LostWrites::What::PageLoadRow, DbFileKey{"Hero", 6});
  const std::string why = ": Database operation was dropped without running";
  EXPECT_THAT(lost_->take(), ElementsAre("Trevalo could not save 2 page-load rows to Hero-5.ascension-log.sqlite3" + why,
                                         "Trevalo could not save 1 page-load row to Hero-6.ascension-log.sqlite3" + why,
                                         "Trevalo could not save 1 state value to character-Hero.state.sqlite3" + why));
  drop(LostWrites::What::StateValue, kHero);
  EXPECT_THAT(lost_->take(), ElementsAre("Trevalo could not save 1 state value to character-Hero.state.sqlite3" + why));
}

// Only a page shows the box; any other answer leaves the losses for the
// next page.
TEST_F(LostWritesTest, OnlyAPageTellsTheLosses) {
  drop(LostWrites::What::StateValue, DbFileKey{"A<b>", 0});
  const std::string page = "<html>page</html>";
  const Response notPages[] = {make_redirect_response(page, Uri{}, {}), make_bare_response(page, Uri{}, {}),
                               failureResponse(std::make_exception_ptr(InternalError(page))),
                               forbiddenResponse(page)};
  for (Response response : notPages) {
    const Response before = response;
    tellLostWrites(lost_.get(), response);
    EXPECT_EQ(response.body, before.body);
  }
  Response response = make_html_response(page, Uri{}, {});
  tellLostWrites(lost_.get(), response);
  EXPECT_EQ(response.body,
            add_error_message_to_page("Trevalo could not save 1 state value to character-A&lt;b&gt;.state.sqlite3: "
                                      "Database operation was dropped without running",
                                      page));
  Response next = make_html_response(page, Uri{}, {});
  tellLostWrites(lost_.get(), next);
  EXPECT_EQ(next.body, page);
  tellLostWrites(nullptr, next);
  EXPECT_EQ(next.body, page);
}

}  // namespace
}  // namespace trevalo
