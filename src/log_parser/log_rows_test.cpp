/*
 * Checks the row reader at three depths: whole log files written to disk and read back through
 * SQLite, single rows given to go_build_thing as texts, and json_number_field alone. Status texts
 * for the single rows come from one set of default members, which a case changes only where it
 * matters. Standard output is captured along with the results, because the printed lines are what
 * tells a dropped row from a silently skipped one. Failures that must end the reading are expected
 * as InternalError.
 */
#include "log_parser/log_rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qeth/database.h"
#include "qeth/util.h"
#include "testing/captured_stdout.h"
#include "testing/pageload_log.h"
#include "testing/state_fixture.h"

namespace trevalo {
namespace {

using test_support::LogStatus;
using test_support::statusJson;

// A status text from the default members with some replaced (a value),
// removed (nullopt) or added.
using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;
// Values are raw JSON and are written without added quotes: "1" gives the number 1, while a JSON
// string must bring its own quotes, as in "\"1\"".
std::string status(const Changes& changes) {
  // Unchanged, these members make a complete row: 41 gives turn 42, and the day is 2. "rollover"
  // differs from "daysthisrun" so that a result shows which of the two was used.
  Changes members = {{"turnsthisrun", "41"},
                     {"daysthisrun", "2"},
                     {"rollover", "7"},
                     {"lastadv", "{\"name\":\"Zone\",\"container\":\"Box\"}"},
                     {"rawmuscle", "10"},
                     {"rawmysticality", "20"},
                     {"rawmoxie", "30"},
                     {"effects", "[]"}};
  for (const auto& [name, value] : changes) {
    bool found = false;
    for (auto& member : members) {
      if (member.first == name) {
        // A replaced member keeps its place in the text. Removal only stores nullopt here; the
        // writing loop below leaves the member out.
        member.second = value;
        found = true;
      }
    }
    // A name without a default, such as "freedralph", goes to the end.
    if (!found) members.emplace_back(name, value);
  }
  std::string text = "{\"status\":{";
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!value) continue;
    // The comma depends on whether a member has been written, not on the position in the list, so
    // removing "turnsthisrun", the first default, still gives valid JSON.
    text += (first ? "\"" : ",\"") + name + "\":" + *value;
    first = false;
  }
  return text + "}}";
}

// Both URIs and the idx are good, so what happens to the row depends on the two status texts
// alone.
std::vector<std::string> texts(const std::string& before, const std::string& after) {
  return {"7", "/adventure.php?snarfblat=15", "/fight.php?ireallymeanit=1", before, after};
}

// Reads a real log file as the report does; stdout is captured.
struct ReadResult {
  std::vector<LogPageload> rows;
  std::string printed;
};
// The log must have been flushed to path before this call. An exception from read_pageload_rows
// passes through to the test, which relies on that for unreadable rows.
ReadResult readLog(const std::string& path) {
  Database db(path, Database::Mode::ReadOnly);
  sqlite3_stmt* raw = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db.handle(), kPageloadRowsSql, -1, &raw, nullptr), SQLITE_OK);
  // Declared after db, so the statement is finalized before the connection is closed, on a throw
  // as well.
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, &sqlite3_finalize);
  test_support::CapturedStdout capture;  // ends on a throw too
  ReadResult result;
  result.rows = read_pageload_rows(statement.get());
  result.printed = capture.take();
  return result;
}

class LogRowsTest : public ::testing::Test {
 protected:
  // Members are built in the order declared and destroyed in reverse, so the directory is there
  // before log_ is made and outlives it.
  test_support::TempTrevaloDirectory dir_;
  test_support::PageloadLogWriter log_{"Bob", 2};
};

// The first step already reports the end of the rows, so neither a row nor a line comes out.
TEST_F(LogRowsTest, EmptyLogGivesNoRowsAndPrintsNothing) {
  log_.flush();
  const ReadResult got = readLog(log_.path());
  EXPECT_TRUE(got.rows.empty());
  EXPECT_EQ(got.printed, "");
}

// Of the four rows written, the second is skipped for "freedralph", the third is dropped for its
// status after, and the first and fourth come back with idx 1 and 4.
TEST_F(LogRowsTest, RealLogRowsComeInTableOrderWithSkippedAndDroppedRowsLeftOut) {
  LogStatus before;
  before.turns = 10;
  before.day = 3;
  before.muscle = 5;
  before.mysticality = 6;
  before.moxie = 7;
  // Copied from before, so the members not set below keep their values: mysticality stays 6 in
  // both statuses.
  LogStatus after = before;
  after.turns = 11;
  after.zone = "The Haunted Pantry";
  after.container = "Spookyraven Manor";
  after.muscle = 8;
  after.moxie = 4;
  after.trail = true;
  LogStatus freed = before;
  freed.extra = "\"freedralph\":1";
  // Turn and stats are present, so the missing "lastadv" is the failure reported. The missing day
  // does no harm, since the day comes from the status before.
  const std::string noZone = "{\"status\":{\"turnsthisrun\":12,\"rawmuscle\":1,\"rawmysticality\":1,\"rawmoxie\":1}}";

  log_.add(statusJson(before), "/adventure.php?snarfblat=113", "/fight.php", "<p>1</p>", statusJson(after));
  log_.add(statusJson(freed), "/main.php", "/main.php", "<p>2</p>", statusJson(after));
  log_.add(statusJson(after), "/fight.php?action=attack", "/fight.php", "<p>3</p>", noZone);
  // An absolute URL with a fragment, which must come back unchanged from effuri.
  log_.add(statusJson(after), "/fight.php?action=attack", "http://127.0.0.1/fight.php#x", "<p>4</p>",
           statusJson(after));
  log_.flush();

  const ReadResult got = readLog(log_.path());
  ASSERT_EQ(got.rows.size(), 2u);
  const LogPageload& first = got.rows[0];
  EXPECT_EQ(first.logidx, 1);
  EXPECT_EQ(first.uri.toString(), "/adventure.php?snarfblat=113");
  EXPECT_EQ(first.effuri.path, "/fight.php");
  // Each turn is the stored count plus 1: 10 gives 11 before the page load, and 11 gives 12 after
  // it.
  EXPECT_EQ(first.turn_before, 11);
  EXPECT_EQ(first.turn_after, 12);
  EXPECT_EQ(first.ascensionday, 3);
  EXPECT_EQ(first.zonename, "The Haunted Pantry");
  EXPECT_EQ(first.zonecontainer, "Spookyraven Manor");
  EXPECT_EQ(first.stats_before, (StatTriple{5, 6, 7}));
  EXPECT_EQ(first.stats_after, (StatTriple{8, 6, 4}));
  EXPECT_FALSE(first.trail_before);
  EXPECT_TRUE(first.trail_after);
  EXPECT_EQ(got.rows[1].logidx, 4);
  EXPECT_EQ(got.rows[1].effuri.toString(), "http://127.0.0.1/fight.php#x");
  // This row has the status after on both sides, so its turn before is already 11 + 1.
  EXPECT_EQ(got.rows[1].turn_before, 12);

  // The two lines belong to the third row; the skipped second row adds nothing. The idx appears in
  // quotes because the row is printed from its texts.
  EXPECT_EQ(got.printed,
            "Error parsing row: \"3\": InternalError \"the status after has no object \\\"lastadv\\\"\"\n"
            "  contents: [\"3\",\"/fight.php?action=attack\",\"/fight.php\"," +
                show(statusJson(after)) + "," + show(noZone) + "]\n");
}

// Runs one go_build_thing call per table entry, each changing the default statuses on one side. An
// entry expects either four numbers and no output, or no row, with printed telling a drop from a
// silent skip.
TEST(GoBuildThing, FieldRules) {
  struct Case {
    const char* what;
    Changes before;
    Changes after;
    // nullopt: the row is left out.
    std::optional<std::vector<int64_t>> want;  // turn_before, turn_after, ascensionday, trail_before
    bool printed;                              // a left-out row was dropped with its two lines
  };
  // 41 + 1 on both sides, day 2, no trail effect.
  const std::vector<int64_t> plain = {42, 42, 2, 0};
  // Rounding comes before the 1 is added: 2.5 becomes 2 and gives turn 3, 3.5 becomes 4 and gives
  // 5, -2.5 becomes -2 and gives -1. At the upper limit 9223372036854775806 still has room for the
  // 1, while 9223372036854775807 drops the row. For the day, a value of the wrong kind falls back
  // to "rollover" 7, null counts as day 0, and a bad string drops the row although "rollover" is
  // there. The trail effect counts by its key, even with the value 0.
  const Case cases[] = {
      {"plain row", {}, {}, plain, false},
      {"freedralph 1", {{"freedralph", "1"}}, {}, std::nullopt, false},
      {"freedralph string 1", {{"freedralph", "\"1\""}}, {}, std::nullopt, false},
      {"freedralph 1.4", {{"freedralph", "1.4"}}, {}, std::nullopt, false},
      {"freedralph true", {{"freedralph", "true"}}, {}, plain, false},
      {"freedralph null", {{"freedralph", "null"}}, {}, plain, false},
      {"freedralph 0", {{"freedralph", "0"}}, {}, plain, false},
      {"freedralph in the status after", {}, {{"freedralph", "1"}}, plain, false},
      {"freedralph beyond 64 bits drops", {{"freedralph", "1e300"}}, {}, std::nullopt, true},
      {"freedralph beyond 64 bits below zero drops", {{"freedralph", "-1e300"}}, {}, std::nullopt, true},
      {"turns as a string", {{"turnsthisrun", "\"41\""}}, {}, plain, false},
      {"turns 2.5 rounds to even", {{"turnsthisrun", "2.5"}}, {}, std::vector<int64_t>{3, 42, 2, 0}, false},
      {"turns 3.5 rounds to even", {{"turnsthisrun", "3.5"}}, {}, std::vector<int64_t>{5, 42, 2, 0}, false},
      {"turns -2.5 rounds to even", {{"turnsthisrun", "-2.5"}}, {}, std::vector<int64_t>{-1, 42, 2, 0}, false},
      {"turns after null", {}, {{"turnsthisrun", "null"}}, std::vector<int64_t>{42, 1, 2, 0}, false},
      {"turns one below the 64-bit limit", {{"turnsthisrun", "9223372036854775806"}}, {},
       std::vector<int64_t>{9223372036854775807, 42, 2, 0}, false},
      {"turns at the lowest 64-bit number", {{"turnsthisrun", "-9223372036854775808"}}, {},
       std::vector<int64_t>{-9223372036854775807, 42, 2, 0}, false},
      {"turns missing", {{"turnsthisrun", std::nullopt}}, {}, std::nullopt, true},
      {"turns after true", {}, {{"turnsthisrun", "true"}}, std::nullopt, true},
      {"turns not an integer string", {{"turnsthisrun", "\"4x\""}}, {}, std::nullopt, true},
      {"turns at the largest integer", {{"turnsthisrun", "9223372036854775807"}}, {}, std::nullopt, true},
      {"turns after at the largest integer", {}, {{"turnsthisrun", "\"9223372036854775807\""}}, std::nullopt, true},
      {"day absent: rollover", {{"daysthisrun", std::nullopt}}, {}, std::vector<int64_t>{42, 42, 7, 0}, false},
      {"day true: rollover", {{"daysthisrun", "true"}}, {}, std::vector<int64_t>{42, 42, 7, 0}, false},
      {"day false: rollover", {{"daysthisrun", "false"}}, {}, std::vector<int64_t>{42, 42, 7, 0}, false},
      {"day list: rollover", {{"daysthisrun", "[3]"}}, {}, std::vector<int64_t>{42, 42, 7, 0}, false},
      {"day object: rollover", {{"daysthisrun", "{}"}}, {}, std::vector<int64_t>{42, 42, 7, 0}, false},
      {"day null is 0", {{"daysthisrun", "null"}}, {}, std::vector<int64_t>{42, 42, 0, 0}, false},
      {"day bad string drops despite rollover", {{"daysthisrun", "\"two\""}}, {}, std::nullopt, true},
      {"no day at all", {{"daysthisrun", std::nullopt}, {"rollover", std::nullopt}}, {}, std::nullopt, true},
      {"no lastadv", {}, {{"lastadv", std::nullopt}}, std::nullopt, true},
      {"lastadv a list", {}, {{"lastadv", "[]"}}, std::nullopt, true},
      {"container a number", {}, {{"lastadv", "{\"name\":\"Zone\",\"container\":5}"}}, std::nullopt, true},
      {"lastadv of the status before is not used", {{"lastadv", std::nullopt}}, {}, plain, false},
      {"stats as strings", {{"rawmuscle", "\"12\""}}, {}, plain, false},
      {"stat a bad string", {}, {{"rawmoxie", "\"lots\""}}, std::nullopt, true},
      {"stat missing", {{"rawmysticality", std::nullopt}}, {}, std::nullopt, true},
      {"stat a list", {}, {{"rawmuscle", "[]"}}, std::nullopt, true},
      {"effects missing", {{"effects", std::nullopt}}, {}, plain, false},
      {"trail effect", {{"effects", "{\"91635be2834f8a07c8ff9e3b47d2e43a\":0}"}}, {},
       std::vector<int64_t>{42, 42, 2, 1}, false},
      {"other effects", {{"effects", "{\"abc\":[\"Trail\",1]}"}}, {}, plain, false},
  };
  for (const Case& c : cases) {
    test_support::CapturedStdout capture;
    std::optional<LogPageload> row = go_build_thing(texts(status(c.before), status(c.after)));
    const std::string printed = capture.take();
    if (!c.want) {
      EXPECT_FALSE(row) << c.what;
      EXPECT_EQ(!printed.empty(), c.printed) << c.what << ": " << printed;
      // There is no row to look into, so the field checks below are passed over.
      continue;
    }
    // An ASSERT, because the lines below dereference row; a failure here ends the test with the
    // remaining cases not run.
    ASSERT_TRUE(row) << c.what << ": " << printed;
    EXPECT_EQ(printed, "") << c.what;
    EXPECT_EQ((std::vector<int64_t>{row->turn_before, row->turn_after, row->ascensionday, row->trail_before}),
              *c.want)
        << c.what;
  }
}

// The row has three faults: a quote in the requested URI, no "rawmuscle" before and no "lastadv"
// after. The URI is reported because buildRow makes the URIs first.
TEST(GoBuildThing, DroppedRowPrintsTheFirstFailureAndTheQuotedContents) {
  const std::vector<std::string> row = {"12", "/a\"b.php", "/c.php", status({{"rawmuscle", std::nullopt}}),
                                        status({{"lastadv", std::nullopt}})};
  test_support::CapturedStdout capture;
  EXPECT_FALSE(go_build_thing(row));
  EXPECT_EQ(capture.take(),
            "Error parsing row: \"12\": InternalError \"Invalid URI: /a\\\"b.php\"\n"
            "  contents: " +
                show(row) + "\n");
  // The expectation above calls show itself, so the quoted form is checked here against a literal.
  EXPECT_THAT(show(row), ::testing::StartsWith("[\"12\",\"/a\\\"b.php\",\"/c.php\",\"{\\\"status\\\""));

  test_support::CapturedStdout capture2;
  // Two stats are missing from the same status; "rawmuscle" is named because it is asked for
  // first.
  EXPECT_FALSE(go_build_thing(texts(status({{"rawmuscle", std::nullopt}, {"rawmoxie", std::nullopt}}), status({}))));
  EXPECT_THAT(capture2.take(), ::testing::HasSubstr("\\\"rawmuscle\\\" of the status before"));
}

// These rows must throw rather than be dropped. The entry with "freedralph" 1 shows that the
// status after is parsed before the skip is decided, so a bad one is not hidden by it.
TEST(GoBuildThing, BadStatusTextsEndTheReading) {
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"empty status after", status({}), ""},
      {"status after not JSON", status({}), "{\"status\":"},
      {"a list", "[]", status({})},
      {"no status member", status({}), "{\"inventory\":{}}"},
      {"status not an object", "{\"status\":[1]}", status({})},
      {"bad status after in a skipped row", status({{"freedralph", "1"}}), "{}"},
      {"freedralph a bad string", status({{"freedralph", "\"yes\""}}), status({})},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(go_build_thing(texts(c.before, c.after)), InternalError) << c.what;
  }
}

// The bad row stands between two good ones, and the read must still throw as a whole instead of
// returning the good rows. Besides bad status texts, the cases cover columns whose storage class
// is not text, which are refused before any status is parsed.
TEST_F(LogRowsTest, UnreadableRowsOfARealLogEndTheReading) {
  struct Case {
    const char* what;
    std::string statusAfter;
    // Null when the row is bad as written and needs no change.
    const char* update;  // applied to the second row after writing
  };
  const Case cases[] = {
      {"empty status after", "", nullptr},
      {"status after without a status object", "{\"status\":5}", nullptr},
      {"NULL status after", status({}), "UPDATE pageloads SET statusafter = NULL WHERE idx = 2"},
      {"NULL retrieved URL", status({}), "UPDATE pageloads SET retrievedurl = NULL WHERE idx = 2"},
      {"a blob as requested URL", status({}), "UPDATE pageloads SET requestedurl = x'2f612e706870' WHERE idx = 2"},
  };
  for (const Case& c : cases) {
    test_support::PageloadLogWriter log(c.what, 1);
    log.add(status({}), "/a.php", "/a.php", "", status({}));
    log.add(status({}), "/b.php", "/b.php", "", c.statusAfter);
    log.add(status({}), "/c.php", "/c.php", "", status({}));
    // The rows must be in the file before the UPDATE, which looks for idx 2.
    log.flush();
    if (c.update) {
      // Lives in this inner block, so the connection is closed before readLog opens the same file.
      Database db(log.path());
      execDatabase(db, c.update, {});
    }
    EXPECT_THROW(readLog(log.path()), InternalError) << c.what;
  }
}

// Covers each kind of member on its own, without the row around it. Halves go to the even
// neighbour: 0.5 gives 0, 2.5 gives 2 and 3.5 gives 4, while 1.6 simply rounds up to 2.
TEST(JsonNumberField, NumberRule) {
  struct Case {
    const char* member;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"null", 0},         {"true", std::nullopt}, {"false", std::nullopt}, {"7", 7},
      {"-3", -3},          {"2.5", 2},             {"3.5", 4},              {"-2.5", -2},
      {"0.5", 0},          {"1.4", 1},             {"1.6", 2},              {"1e2", 100},
      {"\"12\"", 12},      {"\"-4\"", -4},         {"[]", std::nullopt},    {"{}", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Case& c : cases) {
    const Json object = *Json::parse(std::string("{\"n\":") + c.member + "}");
    EXPECT_EQ(json_number_field("n", object), c.want) << c.member;
  }
  // An absent member gives nullopt, the same answer as a boolean or a list.
  EXPECT_EQ(json_number_field("n", *Json::parse("{}")), std::nullopt);
  EXPECT_EQ(json_number_field("n", *Json::parse("{\"n\":3,\"n\":\"x\"}")), 3) << "the first member counts";
  // A string has to be a printed integer, so "1.0" is refused in quotes, although numbers with a
  // fraction are rounded. 1e300 is a proper number but does not fit 64 bits.
  for (const char* bad : {"\"\"", "\"1.0\"", "\"x\"", "\"12 monkeys\"", "1e300"}) {
    EXPECT_THROW(json_number_field("n", *Json::parse(std::string("{\"n\":") + bad + "}")), InternalError) << bad;
  }
}

}  // namespace
}  // namespace trevalo
