/*
 * Tests captions on single pages first, then descriptions of whole turn runs. The small builders
 * return HTML pieces shaped for the three caption patterns, and the page tests join them into
 * texts for page_caption. Generated texts are also checked against a second, slower way of finding
 * the caption. The run tests store pages in a log database through writeRun, which returns
 * matching rows and leaves that database open in db_, so describe_turn must be called with the
 * rows of the latest writeRun.
 */
#include "log_parser/page_descriptions.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qeth/database.h"
#include "qeth/util.h"
#include "testing/captured_stdout.h"
#include "testing/pageload_log.h"
#include "testing/state_fixture.h"

namespace trevalo {
namespace {

// The monster pattern wants one more opening bracket right after the closing span tag; the td end
// tag supplies it here. The name itself must hold no such bracket, because the pattern's group
// stops there.
std::string monster(const std::string& name) {
  return "<td>>You're fighting <span id='monname'>" + name + "</span></td><td><b>";
}
// The heading row is a complete title box too, so each results box also adds one match of the
// title pattern. The results pattern accepts a heading of letters or nothing, then a space, then
// "Results:".
std::string resultsBox(const std::string& heading, const std::string& first) {
  return "<tr><td style=\"color: white;\" align=center bgcolor=blue><b>" + heading +
         "</b></td></tr><tr><td style=\"padding: 5px; border: 1px solid blue;\"><center><table><tr><td><center><b>" +
         first + "</b></td></tr>";
}
// An empty title gives no match, as the title pattern's group needs at least one character; the
// groups of the other two patterns may be empty.
std::string titleBox(const std::string& title) {
  return "<tr><td style=\"color: white;\" align=center bgcolor=blue><b>" + title + "</b></td></tr>";
}

TEST(PageCaption, PatternsInOrderOfPrecedence) {
  struct Case {
    const char* what;
    std::string page;
    std::optional<std::string> want;
  };
  // The less obvious wants come from counting title matches. Two results boxes and the Bookshelf
  // title make three title matches, so no pattern matches exactly once and the result is nullopt.
  // "Day2 Results:" fails the results pattern because of its digit, yet still counts as a title
  // next to "X", which makes two. A heading of just "Results:" lacks the space before the word,
  // and as the only title it is skipped.
  const Case cases[] = {
      {"no boxes", "<html>nothing</html>", std::nullopt},
      {"monster", titleBox("Combat!") + monster("a fluffy bunny"), "a fluffy bunny"},
      {"empty monster name", titleBox("Combat!") + monster(""), ""},
      {"monster name over lines", monster("a\nbig bat"), "a\nbig bat"},
      {"monster twice: the title decides", monster("a") + titleBox("Combat!") + monster("b"), "Combat!"},
      {"monster twice, results box", monster("a") + resultsBox("Adventure Results:", "You win") + monster("a"),
       "You win"},
      {"results box", resultsBox("Adventure Results:", "You acquire an item"), "You acquire an item"},
      {"results box with an empty first bold", resultsBox("Fishing Results:", ""), ""},
      {"two results boxes, no title", resultsBox("Adventure Results:", "a") + resultsBox("Adventure Results:", "b"),
       std::nullopt},
      {"two results boxes, one title",
       resultsBox("Adventure Results:", "a") + resultsBox("Adventure Results:", "b") + titleBox("Bookshelf"),
       std::nullopt},
      {"a box headed just Results:", resultsBox("Results:", "a"), std::nullopt},
      {"a box headed with digits", resultsBox("Day2 Results:", "a") + titleBox("X"), std::nullopt},
      {"title box", titleBox("The Mall"), "The Mall"},
      {"title Results: is skipped", titleBox("Results:"), std::nullopt},
      {"title Adventure Results: is skipped", titleBox("Adventure Results:"), std::nullopt},
      {"two title boxes", titleBox("A") + titleBox("B"), std::nullopt},
      {"empty title", titleBox(""), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(page_caption(c.page), c.want) << c.what;
  }
}

// The captions as defined: every match counted with getAllMatchGroups.
std::optional<std::string> countedCaption(const std::string& page) {
  // The patterns are spelled out again here, so a change to the ones in page_descriptions.cpp must
  // be repeated in this function or the comparison below fails.
  const char* monsterPattern = ">You're fighting <span id='monname'>([^<]*)</span><";
  const char* resultsPattern =
      "<td style=\"color: white;\" align=center bgcolor=blue><b>[a-zA-Z]* Results:</b></td></tr><tr><td "
      "style=\"padding: 5px; border: 1px solid blue;\"><center><table><tr><td><center><b>([^<]*)</b>";
  const char* titlePattern = "<tr><td style=\"color: white;\" align=center bgcolor=blue><b>([^<]+)</b></td></tr>";
  auto monsters = getAllMatchGroups(monsterPattern, page);
  // Entry [0][0] is the text of the pattern's only group in its only match. An empty text still
  // counts as a caption, since the number of matches decides.
  if (monsters.size() == 1) return monsters[0][0];
  auto results = getAllMatchGroups(resultsPattern, page);
  if (results.size() == 1) return results[0][0];
  auto titles = getAllMatchGroups(titlePattern, page);
  if (titles.size() == 1 && titles[0][0] != "Results:" && titles[0][0] != "Adventure Results:") return titles[0][0];
  return std::nullopt;
}

TEST(PageCaption, AgreesWithCountingEveryMatch) {
  // Pieces that start matches, break them off half way, or complete them.
  const std::vector<std::string> pieces = {
      monster("bat"), ">You're fighting <span id='monname'>", "half</span>", "</span><", "<b>",
      resultsBox("Adventure Results:", "found"), "<td style=\"color: white;\" align=center bgcolor=blue><b>",
      " Results:</b></td></tr>", titleBox("Title"), "<tr>", "x", titleBox("Results:")};
  // The fixed start value gives the same 3000 texts on every run, so a failure can be repeated.
  uint32_t state = 7;
  for (int page = 0; page < 3000; ++page) {
    std::string text;
    // Texts have 0 to 6 pieces; page 0 and each seventh page after it are empty.
    const int count = page % 7;
    for (int i = 0; i < count; ++i) {
      // Unsigned arithmetic wraps at 32 bits by definition. The piece is picked from the upper 16
      // bits, because the low bits of such a generator repeat after short cycles.
      state = state * 1664525 + 1013904223;
      text += pieces[(state >> 16) % pieces.size()];
    }
    ASSERT_EQ(page_caption(text), countedCaption(text)) << text;
  }
}

// One page load of a turn run.
struct Page {
  std::string path;
  std::string text;
  // Turn counters as the log stores them. Equal values mean that the page spent no turn.
  int64_t turnsBefore = 5;
  int64_t turnsAfter = 5;
};

class DescribeTurnTest : public ::testing::Test {
 protected:
  // Writes the pages as a log of their own and reads its rows back.
  std::vector<LogPageload> writeRun(const std::vector<Page>& pages) {
    // The running number gives each log of a test its own name, so a later run does not mix with
    // the pages of an earlier one.
    test_support::PageloadLogWriter log("Run" + std::to_string(++logs_), 1);
    for (const Page& p : pages) {
      test_support::LogStatus before, after;
      before.turns = p.turnsBefore;
      after.turns = p.turnsAfter;
      log.add(test_support::statusJson(before), p.path, p.path, p.text, test_support::statusJson(after));
    }
    // The rows are read back through a separate database handle, so the log is flushed before that
    // handle is opened.
    log.flush();
    db_ = std::make_unique<Database>(log.path());
    std::vector<LogPageload> rows;
    // Ordering by idx puts the rows in the order of pages, so rows.size() is the index of the page
    // that belongs to the row being built. Only the fields that describe_turn reads are filled in.
    for (const DbRow& r : queryDatabase(*db_, "SELECT idx, retrievedurl FROM pageloads ORDER BY idx", {})) {
      LogPageload row;
      row.logidx = std::stoll(*r[0]);
      row.effuri = makeUri(*r[1]);
      // The row's turn numbers are one above the stored counters: a page logged with 5 before and
      // 6 after becomes turns 6 and 7.
      row.turn_before = pages[rows.size()].turnsBefore + 1;
      row.turn_after = pages[rows.size()].turnsAfter + 1;
      rows.push_back(row);
    }
    return rows;
  }

  test_support::TempTrevaloDirectory dir_;
  int logs_ = 0;
  // Replaced by each writeRun. Members are destroyed in reverse order, so the handle is gone
  // before dir_ is.
  std::unique_ptr<Database> db_;
  PageCaptioner captioner_;
};

TEST_F(DescribeTurnTest, WalksFromTheLastPageBack) {
  struct Case {
    const char* what;
    std::vector<Page> pages;
    std::string want;
  };
  // In the case with two adventure paths, the last page has no caption and /fight.php is
  // remembered. The page before it is /choice.php, also without a caption but with a different
  // path, so the walk ends there and "Woods" is never looked at. In the /craft.php case a caption
  // is found but refused: the page spent no turn and lies outside the adventure paths.
  const Case cases[] = {
      {"monster on the last page", {{"/adventure.php", titleBox("Woods"), 5, 5}, {"/fight.php", monster("a bat"), 5, 6}},
       "a bat"},
      {"empty monster name", {{"/fight.php", monster(""), 5, 6}}, ""},
      {"fight after adventure, no captions", {{"/adventure.php", "x", 5, 5}, {"/fight.php", "y", 5, 6}},
       "??? /fight.php <- /adventure.php ???"},
      {"fight pages only", {{"/fight.php", "a", 5, 5}, {"/fight.php", "b", 5, 6}}, "??? /fight.php ???"},
      {"caption on an earlier adventure page",
       {{"/choice.php", titleBox("Choose"), 5, 5}, {"/choice.php", "", 5, 5}, {"/choice.php", "", 5, 6}}, "Choose"},
      {"last page outside the adventure paths", {{"/fight.php", monster("bat"), 5, 5}, {"/inventory.php", "", 5, 6}},
       "??? ? <- /inventory.php ???"},
      {"outside page that spent a turn is captioned", {{"/campground.php", titleBox("Resting"), 5, 6}}, "Resting"},
      {"outside page without a turn never gives its caption",
       {{"/fight.php", monster("bat"), 5, 6}, {"/craft.php", titleBox("Crafting"), 6, 6}},
       "??? ? <- /craft.php ???"},
      {"two adventure paths end at the earlier one",
       {{"/adventure.php", titleBox("Woods"), 5, 5}, {"/choice.php", "", 5, 5}, {"/fight.php", "", 5, 6}},
       "??? /fight.php <- /choice.php ???"},
      {"outside page before adventure pages",
       {{"/main.php", "", 5, 5}, {"/fight.php", "", 5, 5}, {"/fight.php", "", 5, 6}},
       "??? /fight.php <- /main.php ???"},
  };
  for (const Case& c : cases) {
    // Must come before describe_turn is given *db_, since it puts the new log's database there.
    const std::vector<LogPageload> rows = writeRun(c.pages);
    EXPECT_EQ(describe_turn(*db_, rows, captioner_), c.want) << c.what;
  }
}

TEST_F(DescribeTurnTest, StopsAtTheFirstUsableCaption) {
  const std::vector<LogPageload> rows =
      writeRun({{"/adventure.php", "", 5, 5}, {"/fight.php", "", 5, 5}, {"/fight.php", monster("bat"), 5, 6}});
  // Pages before the captioned one are never loaded.
  execDatabase(*db_, "UPDATE pageloads SET pagetext = NULL WHERE idx < 3", {});
  EXPECT_EQ(describe_turn(*db_, rows, captioner_), "bat");
}

TEST_F(DescribeTurnTest, MissingPageTextFails) {
  struct Case {
    const char* what;
    const char* change;
  };
  // Row 2 is the last page and so the first one examined. A NULL text and an absent row must end
  // in the same message.
  const Case cases[] = {
      {"NULL page text", "UPDATE pageloads SET pagetext = NULL WHERE idx = 2"},
      {"row gone", "DELETE FROM pageloads WHERE idx = 2"},
  };
  for (const Case& c : cases) {
    // Each case damages its log, so the next one starts with a new log.
    const std::vector<LogPageload> rows = writeRun({{"/fight.php", "", 5, 5}, {"/fight.php", "", 5, 6}});
    execDatabase(*db_, c.change, {});
    try {
      describe_turn(*db_, rows, captioner_);
      // Records the failure without leaving the loop, so the other case still runs.
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const InternalError& e) {
      EXPECT_EQ(e.message(), "No page text stored for page load 2") << c.what;
    }
  }
  const std::vector<LogPageload> rows = writeRun({{"/fight.php", "", 5, 6}});
  execDatabase(*db_, "DROP TABLE pageloads", {});
  test_support::CapturedStdout capture;
  EXPECT_THROW(describe_turn(*db_, rows, captioner_), SqliteError);
  // Pins the text of the page query as well as the error line, so rewording that query means
  // changing this string.
  EXPECT_EQ(capture.take(),
            "db exception: SQLite error 1: no such table: pageloads\n"
            "  for query: SELECT pagetext FROM pageloads WHERE idx = ?;\n");
}

}  // namespace
}  // namespace trevalo
