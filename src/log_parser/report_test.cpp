/*
 * Writes small page-load logs, renders them with write_log_report and compares the resulting HTML
 * exactly. The fixture's report function stores the loads, runs the report and keeps what it
 * printed; body then checks the fixed head and end lines and hands back the day fragments between
 * them. Expected fragments are put together from turnLine, groupOpen and kGroupClose, nested the
 * way the groups nest. The last test calls the formatting functions directly, without a database.
 */
#include "log_parser/report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qeth/database.h"
#include "qeth/util.h"
#include "testing/captured_stdout.h"
#include "testing/pageload_log.h"
#include "testing/state_fixture.h"

namespace trevalo {
namespace {

// The 25 head lines joined by newlines, with none at the end. It repeats the text held in
// report.cpp, so a change to the page head has to be made in both places.
const char* const kHead =
    "<html>\n<head>\n  <style>\n    body { font-family: monospace; }\n    .expander { color: green; }\n"
    "    .turnrange { color: blue; }\n    .turnrange.pageload { color: darkcyan; }\n"
    "    .inside { min-width: 12em; }\n    .details { margin-left: 20px; color: dimgray; display: none; }\n"
    "  </style>\n  <script type=\"text/javascript\">\n    function toggle(t, id) {\n"
    "      if (id.style.display == 'block') {\n        t.innerHTML = '[+]'\n        id.style.display = 'none'\n"
    "        return false\n      } else {\n        t.innerHTML = '[-]'\n        id.style.display = 'block'\n"
    "        return false\n      }\n    }\n  </script>\n</head>\n<body>";

// One page load: the game's turn counter before and after, the day, where
// the character adventured, the stats before and after, and the page.
struct Load {
  int64_t day;
  std::string container;
  std::string zone;
  // Counters as logged; the report shows turns one higher, so a load from 0 to 1 appears as turn
  // 1.
  int64_t turnsBefore;
  int64_t turnsAfter;
  std::string page;
  // Both defaults are equal, so loads without stats of their own add up to "+0" for each stat.
  StatTriple before{10, 20, 30};
  StatTriple after{10, 20, 30};
};

std::string titleBox(const std::string& title) {
  return "<tr><td style=\"color: white;\" align=center bgcolor=blue><b>" + title + "</b></td></tr>";
}
// The last bracket is part of what the monster pattern requires after the closing span tag.
std::string monster(const std::string& name) { return ">You're fighting <span id='monname'>" + name + "</span><"; }

std::string turnLine(const std::string& range, const std::string& text) {
  return "<span class=\"turnrange inside pageload\">(" + range + ")</span> " + text + "<br>\n";
}
// Opens a group that has children, so it includes the expander link and the details div. Each call
// needs one matching kGroupClose after the children. Zones without turn lines have neither link
// nor details and are written out in full in the tests.
std::string groupOpen(const std::string& prefix, int n, const std::string& range, const std::string& title,
                      const std::string& stats) {
  const std::string id = std::to_string(n);
  return "<div id=\"" + prefix + id + "\" class=\"" + prefix + "\">\n<span class=\"turnrange inside\">[" + range +
         "]</span> " + title + " " + stats + " <a href=\"#\" onclick=\"return toggle(this, " + prefix + "d" + id +
         ");\" class=\"expander\">[+]</a><br>\n  <div id=\"" + prefix + "d" + id + "\" class=\"details\">\n";
}
const char* const kGroupClose = "  </div>\n</div>\n";

class ReportTest : public ::testing::Test {
 protected:
  // Writes the loads as a log and renders its report; stdout is captured.
  std::vector<std::string> report(const std::vector<Load>& loads) {
    test_support::PageloadLogWriter log("Report" + std::to_string(++logs_), 1);
    for (const Load& l : loads) {
      test_support::LogStatus before, after;
      before.turns = l.turnsBefore;
      before.day = l.day;
      before.muscle = l.before.muscle;
      before.mysticality = l.before.mysticality;
      before.moxie = l.before.moxie;
      // The copy carries the day and the stats over to the after status; the lines below then
      // replace whatever the load changes. Zone and container are set on the after status only.
      after = before;
      after.turns = l.turnsAfter;
      after.zone = l.zone;
      after.container = l.container;
      after.muscle = l.after.muscle;
      after.mysticality = l.after.mysticality;
      after.moxie = l.after.moxie;
      // Both paths are adventure paths, so a caption found on the page is accepted whichever of
      // them describe_turn sees.
      log.add(test_support::statusJson(before), "/adventure.php", "/fight.php", l.page, test_support::statusJson(after));
    }
    log.flush();
    path_ = log.path();
    // Starts after the log is written, so printed_ holds only what the report prints.
    test_support::CapturedStdout capture;
    std::vector<std::string> lines;
    try {
      lines = write_log_report(path_);
    } catch (...) {
      // The output is taken before the exception goes on, so printed_ is set on failure too.
      printed_ = capture.take();
      throw;
    }
    printed_ = capture.take();
    return lines;
  }

  // The day fragments of a report, checked to sit between the head and the end.
  std::vector<std::string> body(const std::vector<std::string>& lines) {
    EXPECT_GE(lines.size(), 27u);
    // A fatal assertion cannot be used in a function that returns a value, so this return keeps a
    // short report from being indexed past its end.
    if (lines.size() < 27) return {};
    std::string head;
    for (size_t i = 0; i < 25; ++i) head += (i ? "\n" : "") + lines[i];
    EXPECT_EQ(head, kHead);
    EXPECT_EQ(lines[lines.size() - 2], "</body>");
    EXPECT_EQ(lines.back(), "</html>");
    // Drops the 25 head lines and the two end lines.
    return std::vector<std::string>(lines.begin() + 25, lines.end() - 2);
  }

  test_support::TempTrevaloDirectory dir_;
  int logs_ = 0;
  std::string path_;
  std::string printed_;
};

TEST_F(ReportTest, EmptyLogIsTheHeadAndTheEnd) {
  const std::vector<std::string> lines = report({});
  EXPECT_EQ(lines.size(), 27u);
  EXPECT_TRUE(body(lines).empty());
  EXPECT_EQ(printed_, path_ + " length rsgood: 0\n");
}

TEST_F(ReportTest, GroupsNestAndCollapseWithNumbersInDocumentOrder) {
  // Container C1 takes number c1 but has the single zone Z1, so only z1 shows. C2 and Z2 take c2
  // and z2 and shrink to the one line for m3. The day keeps two children and its own header, with
  // muscle going from 10 to 14 and moxie from 30 to 29.
  const std::vector<Load> loads = {
      {1, "C1", "Z1", 0, 1, monster("m1"), {10, 20, 30}, {11, 20, 30}},
      {1, "C1", "Z1", 1, 2, monster("m2"), {11, 20, 30}, {12, 20, 30}},
      {1, "C2", "Z2", 2, 3, monster("m3"), {12, 20, 30}, {14, 20, 29}},
  };
  const std::vector<std::string> fragments = body(report(loads));
  EXPECT_EQ(printed_, path_ + " length rsgood: 3\n");
  ASSERT_EQ(fragments.size(), 1u);
  EXPECT_EQ(fragments[0], groupOpen("d", 1, "1-3", "Day 1", "(+4 mus, +0 mys, -1 mox)") +
                              groupOpen("z", 1, "1-2", "Z1", "(+2 mus, +0 mys, +0 mox)") + turnLine("1", "m1") +
                              turnLine("2", "m2") + kGroupClose + turnLine("3", "m3") + kGroupClose);
}

TEST_F(ReportTest, OneTurnLineStandsForItsWholeDay) {
  // Zone, container and day each have one child, so the counters 7 and 8 leave just the line for
  // turn 8. The ampersand and quotes must come through unescaped.
  const std::vector<std::string> fragments = body(report({{3, "C", "Z", 7, 8, monster("Ed & \"Co\"")}}));
  ASSERT_EQ(fragments.size(), 1u);
  EXPECT_EQ(fragments[0], turnLine("8", "Ed & \"Co\""));
}

TEST_F(ReportTest, DaysAreFragmentsOfTheirOwnAndCountersRunOn) {
  const std::vector<Load> loads = {
      {1, "Town", "Mall", 0, 0, titleBox("Mall")},                  // no turn: no line
      {1, "Woods & <Co>", "Forest", 0, 1, monster("m1")},
      {1, "Woods & <Co>", "Forest", 1, 2, monster("m2")},
      {1, "Woods & <Co>", "Pantry", 2, 3, monster("m3")},
      {1, "Woods & <Co>", "Forest", 3, 4, monster("m4")},
      {2, "Woods & <Co>", "Forest", 4, 5, monster("m5")},
      {2, "Woods & <Co>", "Forest", 5, 5, "a later page of the same turn"},
      {2, "Town", "Mall", 5, 5, "no turn"},
  };
  // The second Forest load of day 2 starts a run of its own, because its turn_before is 6 and that
  // of the load before is 5. It spends no turn and yields no line, so that Forest still collapses
  // to the line for m5.
  const std::vector<std::string> fragments = body(report(loads));
  ASSERT_EQ(fragments.size(), 2u);
  const std::string noChange = "(+0 mus, +0 mys, +0 mox)";
  // Day 1: d1; Town c1 (shows only zone z1, a zone without turn lines); the
  // woods c2 with Forest z2, Pantry z3 (one line) and Forest again z4.
  EXPECT_EQ(fragments[0],
            groupOpen("d", 1, "1-4", "Day 1", noChange) + "<div id=\"z1\" class=\"z\">\n" +
                "<span class=\"turnrange inside\">[#]</span> Mall " + noChange + "<br>\n</div>\n" +
                groupOpen("c", 2, "1-4", "Woods & <Co>", noChange) + groupOpen("z", 2, "1-2", "Forest", noChange) +
                turnLine("1", "m1") + turnLine("2", "m2") + kGroupClose + turnLine("3", "m3") +
                turnLine("4", "m4") + kGroupClose + kGroupClose);
  // Day 2: d2, the woods c3 (one zone z5, one line) and the town c4 (z6,
  // no line): two children, so the day shows.
  EXPECT_EQ(fragments[1], groupOpen("d", 2, "5", "Day 2", noChange) + turnLine("5", "m5") +
                              "<div id=\"z6\" class=\"z\">\n<span class=\"turnrange inside\">[#]</span> Mall " +
                              noChange + "<br>\n</div>\n" + kGroupClose);
}

TEST_F(ReportTest, FailuresOfTheLogReachTheCaller) {
  {
    // The inner scope closes this handle before the report opens the same file.
    Database db((dir_.path() + "/other.sqlite3"));
    execDatabase(db, "CREATE TABLE other(x)", {});
  }
  test_support::CapturedStdout capture;
  EXPECT_THROW(write_log_report(dir_.path() + "/other.sqlite3"), SqliteError);
  EXPECT_THROW(write_log_report(dir_.path() + "/missing.sqlite3"), SqliteError);
  // Both failures happen before the row count is known, so nothing may have been printed.
  EXPECT_EQ(capture.take(), "");

  test_support::PageloadLogWriter log("Broken", 1);
  test_support::LogStatus before, after;
  // The load has to spend a turn; otherwise no page text would be read and the NULL below would go
  // unnoticed.
  after.turns = 1;
  log.add(test_support::statusJson(before), "/adventure.php", "/fight.php", "", test_support::statusJson(after));
  log.flush();
  {
    Database db(log.path());
    execDatabase(db, "UPDATE pageloads SET pagetext = NULL", {});
  }
  test_support::CapturedStdout capture2;
  EXPECT_THROW(write_log_report(log.path()), InternalError);
  // The row count is printed before rendering, so it is there although the report failed.
  EXPECT_EQ(capture2.take(), log.path() + " length rsgood: 1\n");
}

TEST(ReportPieces, TurnRangesAndStatChanges) {
  struct Range {
    int64_t first, end;
    std::string want;
  };
  // In "-3-1" the second hyphen is the separator: the turns run from -3 to 1. The last two ranges
  // sit at the limits of int64_t. With INT64_MIN as the end, taking end - 1 would overflow, so the
  // reversed form must be chosen first.
  const Range ranges[] = {{5, 6, "5"}, {5, 8, "5-7"}, {5, 5, "#"}, {5, 3, "5..3"}, {0, 1, "0"}, {-3, 2, "-3-1"},
                          {INT64_MAX, INT64_MIN, "9223372036854775807..-9223372036854775808"},
                          {INT64_MIN, INT64_MAX, "-9223372036854775808-9223372036854775806"}};
  for (const Range& r : ranges) EXPECT_EQ(format_number_range(r.first, r.end), r.want) << r.first << " " << r.end;

  LogPageload first, last;
  // Only the first row's start values and the last row's end values are set, because the functions
  // read no others. Turns 12 to 15 give "12-14", and moxie from 30 to 28 gives "-2".
  first.turn_before = 12;
  first.stats_before = {10, 20, 30};
  last.turn_after = 15;
  last.stats_after = {15, 20, 28};
  const std::vector<LogPageload> rows = {first, last};
  EXPECT_EQ(turn_range_span(RangeFormat::TurnLine, rows), "<span class=\"turnrange inside pageload\">(12-14)</span>");
  EXPECT_EQ(turn_range_span(RangeFormat::GroupHeader, rows), "<span class=\"turnrange inside\">[12-14]</span>");
  EXPECT_EQ(stat_change_text(rows), "(+5 mus, +0 mys, -2 mox)");

  // Stats read from a log can lie anywhere in 64 bits; their change cannot wrap.
  LogPageload low, high;
  // The distance between the two limits is 2^64 - 1, which fits only in an unsigned 64-bit number.
  // Muscle rises by that much and mysticality falls by it, which covers both signs.
  low.stats_before = {INT64_MIN, INT64_MAX, 0};
  high.stats_after = {INT64_MAX, INT64_MIN, 0};
  EXPECT_EQ(stat_change_text(std::vector<LogPageload>{low, high}),
            "(+18446744073709551615 mus, -18446744073709551615 mys, +0 mox)");
}

}  // namespace
}  // namespace trevalo
