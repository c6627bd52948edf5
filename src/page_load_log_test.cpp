/*
 * Checks what a page-load record holds, when it is refused and how its helpers print times and
 * states. Most tests call log_pageload with a hook that stores the queued operations, then run
 * them on a scratch database and read the rows back. One test uses real database owners instead,
 * to see a row survive the loss of its group's transaction. The last test covers the reuse of a
 * state's printed text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <vector>

#include "logging.h"
#include "page_load_log.h"
#include "qeth/api.h"
#include "qeth/database.h"
#include "qeth/util.h"
#include "state.h"
#include "testing/captured_stdout.h"
#include "testing/state_fixture.h"
#include "testing/temp_directory.h"
#include "testing/test_ref.h"
#include "database/owners.h"

namespace trevalo {
namespace {

using ::testing::HasSubstr;

namespace fs = std::filesystem;

// A session with a readable state whose log database is a scratch file;
// queued operations are kept until the test runs them.
class PageloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<Database>((dir_.path() / "log.sqlite3").string());
    execDatabase(*db_, kCreatePageloadsSql, {});
    t_.ref.stateValid = true;
    t_.ref.otherStuff.connection.cookie = requestCookie("PHPSESSID=abc123");
    // Only stores the operation: the insert happens when rows() runs it, so a test can also check
    // that nothing was queued.
    t_.ref.otherStuff.sessionData.logDatabase = [this](const DbFileKey&, DbOperation op) { queued_.push_back(op); };
    // log_pageload refuses to record unless the session map has both of these names.
    setSession({{"character", "Bob"}, {"ascension number", "3"}});
  }
  void TearDown() override {
    // Closes the database while its directory still exists.
    db_.reset();
  }

  // Replaces the whole loaded state, so values from an earlier call are gone. The character map is
  // the one stored map with an entry, which shows in the printed state.
  void setSession(StateMap session) {
    auto state = std::make_shared<LoadedState>();
    state->session = std::move(session);
    state->character = {{"a", "1"}};
    t_.ref.sessionData().loadedState->set(state);
  }

  std::shared_ptr<const LoadedState> snapshot() const { return t_.ref.sessionData().loadedState->get(); }

  // The same loaded state serves as before and after. The page holds the byte e9, which is not
  // valid UTF-8 there, to show that page text is stored byte for byte.
  Waitable<void> logPage(const OptParams& params) {
    return log_pageload(t_.ref, *makeStatusAnswer(statusBefore_), WallTime{} + std::chrono::seconds(1306947789),
                 snapshot(), *Uri::parseReference("/fight.php?a=1"), params, *Uri::parseReference("/fight.php?b=2"),
                 std::make_shared<const std::string>("<html>\xe9</html>"), *makeStatusAnswer(statusAfter_), snapshot());
  }

  const std::string statusBefore_ = test_support::statusText("Bob", 2, 4);
  // A 3 here means Bob is in his fourth ascension, and the status after the page picks the log.
  const std::string statusAfter_ = test_support::statusText("Bob", 3, 1);

  std::vector<DbRow> rows() {
    // Runs the inserts in the order they were queued; clearing the list keeps a second call from
    // inserting them again.
    for (const auto& op : queued_) op(*db_);
    queued_.clear();
    return queryDatabase(*db_,
                         "SELECT idx, time, statusbefore, statusafter, statebefore, stateafter, sessionid, "
                         "requestedurl, parameters, retrievedurl, pagetext FROM pageloads ORDER BY idx",
                         {});
  }

  test_support::TestRef t_ = test_support::makeTestRef();
  test_support::TempDirectory dir_{"trevalo-pageload"};
  std::unique_ptr<Database> db_;
  std::vector<DbOperation> queued_;
};

TEST_F(PageloadTest, RowHoldsTheTenValues) {
  logPage(std::nullopt);
  const auto got = rows();
  ASSERT_EQ(got.size(), 1u);
  const DbRow& row = got[0];
  EXPECT_EQ(row[0], "1");
  // The time is printed in the machine's zone: 17:03:09 UTC is 02:03:09 on 2 June at UTC+9. Hour
  // and minute may therefore differ, but the seconds stay 09.
  EXPECT_THAT(*row[1], ::testing::MatchesRegex("2011-06-0[12] [0-9]{2}:[0-9]{2}:09 .+"));
  EXPECT_EQ(row[2], statusBefore_);
  EXPECT_EQ(row[3], statusAfter_);
  // Empty maps are printed too. The session map is not part of the text, though it has values
  // here.
  const std::string state = "[(\"character\",fromList [(\"a\",\"1\")]),(\"ascension\",fromList []),(\"day\",fromList [])]";
  EXPECT_EQ(row[4], state);
  EXPECT_EQ(row[5], state);
  // The row gets the MD5 of the cookie's value, not the value itself.
  EXPECT_EQ(row[6], md5Hex("abc123"));
  EXPECT_EQ(row[7], "/fight.php?a=1");
  EXPECT_EQ(row[8], std::nullopt);  // a GET
  EXPECT_EQ(row[9], "/fight.php?b=2");
  EXPECT_EQ(row[10], "<html>\xe9</html>");
}

TEST_F(PageloadTest, ParametersArePrintedWithPasswordsHidden) {
  struct Case {
    Params params;
    std::string want;
  };
  // An empty form prints as "[]", unlike a request without parameters, whose column is null.
  const Case cases[] = {
      {{}, "[]"},
      {{{"a", "1"}, {"b", "x"}}, "[(\"a\",\"1\"),(\"b\",\"x\")]"},
      {{{"loginname", "bob"}, {"password", "hunter2"}}, "[(\"loginname\",\"bob\"),(\"password\",\"<hidden>\")]"},
  };
  for (const auto& c : cases) logPage(c.params);
  const auto got = rows();
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i][8], cases[i].want);
}

TEST_F(PageloadTest, SecretsOfTheQueriesAndTheFormStayOutOfTheRow) {
  struct Case {
    const char* requested;
    const char* retrieved;
    Params params;
    const char* wantRequested;
    const char* wantRetrieved;
    const char* wantParams;
  };
  // "password" is hidden in any letter case, with a "[]" suffix and even when empty. "response" is
  // hidden for login.php, also when reached through "/x/../", but stays readable for account.php,
  // and "challenge" stays readable too.
  const Case cases[] = {
      {"/login.php?loginname=bob&password=hunter2", "/main.php?Password=hunter2", {},
       "/login.php?loginname=bob&password=<hidden>", "/main.php?Password=<hidden>", "[]"},
      {"/x/../login.php?response=r1", "/login.php?response=r1", {{"password", ""}, {"challenge", "c1"}, {"response", "r2"}},
       "/x/../login.php?response=<hidden>", "/login.php?response=<hidden>",
       "[(\"password\",\"<hidden>\"),(\"challenge\",\"c1\"),(\"response\",\"<hidden>\")]"},
      {"/account.php", "/account.php", {{"PASSWORD", "hunter2"}, {"password[]", "hunter2"}, {"response", "2"}},
       "/account.php", "/account.php",
       "[(\"PASSWORD\",\"<hidden>\"),(\"password[]\",\"<hidden>\"),(\"response\",\"2\")]"},
  };
  for (const auto& c : cases) {
    log_pageload(t_.ref, *makeStatusAnswer(statusBefore_), WallTime{}, snapshot(), makeUri(c.requested), c.params,
                 makeUri(c.retrieved), std::make_shared<const std::string>("page"), *makeStatusAnswer(statusAfter_), snapshot());
  }
  const auto got = rows();
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(cases[i].requested);
    EXPECT_EQ(got[i][7], cases[i].wantRequested);
    EXPECT_EQ(got[i][9], cases[i].wantRetrieved);
    EXPECT_EQ(got[i][8], cases[i].wantParams);
  }
}

TEST_F(PageloadTest, RefusedRecordsQueueNothing) {
  // A refusal must come before logDatabase is called, so besides the message the queue has to be
  // empty.
  auto expectRefused = [&](const std::string& why, const std::string& message) {
    try {
      logPage(std::nullopt);
      ADD_FAILURE() << why << ": no failure";
    } catch (const InternalError& e) {
      EXPECT_THAT(e.message(), HasSubstr(message)) << why;
    }
    EXPECT_TRUE(queued_.empty()) << why;
  };

  setSession({{"character", "Bob"}});
  expectRefused("no ascension number", "ascension number");
  setSession({{"ascension number", "3"}});
  expectRefused("no character", "character");
  // Both values are back, so the next refusal can only come from the cookie.
  setSession({{"character", "Bob"}, {"ascension number", "3"}});

  t_.ref.otherStuff.connection.cookie = requestCookie("other=1");
  expectRefused("no session id", "session id");
  t_.ref.otherStuff.connection.cookie = requestCookie("PHPSESSID=abc123");

  try {
    // The loaded state is still good and passes the session checks; the null state before the page
    // is what gets refused.
    log_pageload(t_.ref, *makeStatusAnswer(statusBefore_), WallTime{}, nullptr, Uri{}, std::nullopt, Uri{},
                 std::make_shared<const std::string>(), *makeStatusAnswer(statusAfter_), snapshot());
    ADD_FAILURE() << "absent state accepted";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Invalid state while logging");
  }

  t_.ref.stateValid = false;
  // The notice is printed before the exception is thrown, so the capture has to start before the
  // call.
  test_support::CapturedStdout capture;
  expectRefused("state not readable", "Invalid state while trying to read");
  EXPECT_EQ(capture.take(), "State invalid while logging and trying to get session state\n");
}

TEST(LocalTime, ZoneNameOrOffset) {
  const char* oldTz = std::getenv("TZ");
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  const std::string saved = oldTz ? oldTz : "";
  struct Case {
    const char* tz;
    WallTime time;
    std::string want;
  };
  const WallTime base = WallTime{} + std::chrono::seconds(1306947789);  // 2011-06-01 17:03:09 UTC
  // TZ counts offsets westward, so "-5:30" lies east of Greenwich: 17:03:09 becomes 22:33:09. Its
  // name starts with "+", so the offset is printed instead: 330 minutes give +0530. Trailing zeros
  // of the fraction are cut, 250 ms leaving ".25", while one nanosecond needs all nine digits.
  const Case cases[] = {
      {"UTC0", base + std::chrono::milliseconds(250), "2011-06-01 17:03:09.25 UTC"},
      {"UTC0", base, "2011-06-01 17:03:09 UTC"},
      {"<+0530>-5:30", base, "2011-06-01 22:33:09 +0530"},
      {"<-03>3", base + std::chrono::nanoseconds(1), "2011-06-01 14:03:09.000000001 -0300"},
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(formatLocalTime(c.time), c.want) << c.tz;
  }
  // An unset TZ and an empty one mean different things, so an unset one is removed again.
  if (oldTz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// The log's owner runs a row again, alone, when the transaction of the
// group it ran in was lost; that run writes the whole row.
TEST_F(PageloadTest, ARowRunAgainAfterItsGroupWasLostIsWrittenWhole) {
  auto owners = std::make_shared<DatabaseOwners>(DatabaseOwners::Options{
      [this](const std::string&, const std::string& fileName) {
        return std::make_unique<Database>((dir_.path() / fileName).string());
      },
      true});
  t_.ref.otherStuff.sessionData.logDatabase = makeLogDatabaseAccess(owners);
  // The log of the status after the page: Bob's fourth ascension.
  const std::string file = logDatabaseFileName(DbFileKey{"Bob", 4});
  test_support::CapturedStdout out;
  // Holds the owner, so that the row and the operation behind it, which
  // rolls the group's transaction back, are taken as one group.
  std::promise<void> entered;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  owners->openLogDatabase(file, DbOperation(DbTransaction::Own, [&entered, opened](Database&) {
                            entered.set_value();
                            opened.wait();
                          }));
  // Waits until the owner is inside the blocking operation; whatever is queued from here on piles
  // up behind it.
  entered.get_future().wait();
  const Waitable<void> committed = logPage(std::nullopt);
  owners->openLogDatabase(file, DbOperation(DbTransaction::Shared, [](Database& db) { execDatabase(db, "ROLLBACK", {}); }));
  open.set_value();
  // The handle is told the final outcome, so the lost first run does not show as a failure once
  // the second has committed.
  EXPECT_NO_THROW(committed.get());
  owners.reset();
  EXPECT_THAT(out.take(), HasSubstr("ended its group's transaction itself (rolled back)"));
  Database log((dir_.path() / file).string(), Database::Mode::ReadOnly);
  // Exactly one row, with all its texts: the first run left nothing behind, and the values were
  // still held for the second.
  EXPECT_EQ(queryDatabase(log, "SELECT sessionid, requestedurl, retrievedurl, pagetext FROM pageloads", {}),
            (std::vector<DbRow>{{md5Hex("abc123"), "/fight.php?a=1", "/fight.php?b=2", "<html>\xe9</html>"}}));
}

// The kept text is that of the very snapshot asked for: not of an equal
// one, nor of a freed one whose memory a new snapshot took over.
TEST(StateTextsTest, TheKeptTextIsOnlyThatOfTheSameSnapshot) {
  auto snapshotOf = [](const std::string& value) {
    LoadedState state;
    state.ascension = SharedStateMap(StateMap{{"v", value}});
    return std::make_shared<const LoadedState>(std::move(state));
  };
  StateTexts texts;
  auto first = snapshotOf("one");
  EXPECT_EQ(texts.textOf(first), stateText(*first));
  // The second call can answer from the kept text; the result must be the same.
  EXPECT_EQ(texts.textOf(first), stateText(*first));
  // Each round has a different value, so a stale text would show. The cache holds the snapshot
  // weakly: once freed, it no longer matches any new one.
  for (int i = 0; i < 100; ++i) {
    first.reset();
    first = snapshotOf("value " + std::to_string(i));
    ASSERT_EQ(texts.textOf(first), stateText(*first)) << i;
  }
  auto other = snapshotOf("other");
  EXPECT_EQ(texts.textOf(other), stateText(*other));
  // Only one text is kept, and it is now that of the other snapshot, so this one is built afresh.
  EXPECT_EQ(texts.textOf(first), stateText(*first));
  // The value alone fills the limit, and the names and brackets around it push the text over. It
  // is returned but not kept, leaving the earlier text in place.
  const auto big = snapshotOf(std::string(StateTexts::kMaxKeptBytes, 'x'));
  EXPECT_EQ(texts.textOf(big), stateText(*big));
  EXPECT_EQ(texts.textOf(first), stateText(*first));
}

}  // namespace
}  // namespace trevalo
