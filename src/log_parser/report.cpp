/*
 * Reads all rows of a page-load log into memory and renders them as nested HTML groups.
 * write_log_report splits the rows into days and hands each day to one Renderer, which recurses
 * through containers and zones down to turn runs and asks describe_turn for the text of each turn
 * line. The groups are spans into the one row vector, which must stay unchanged while rendering
 * goes on. The Renderer's counters and compiled patterns carry over from day to day, so element
 * ids stay unique in the document.
 */
#include "log_parser/report.h"

#include <array>
#include <functional>
#include <memory>

#include "log_parser/page_descriptions.h"
#include "support/print_line.h"
#include "qeth/database.h"
#include "qeth/util_types.h"

namespace trevalo {

namespace {

// The array size must equal the number of strings: a missing one would leave a null pointer that
// write_log_report turns into a std::string. In the script, a details block has no inline display
// style at first, although the style sheet hides it, so the first click takes the else branch and
// opens it. Returning false keeps the browser from following the "#" link.
constexpr std::array<const char*, 25> kHeadLines = {
    "<html>",
    "<head>",
    "  <style>",
    "    body { font-family: monospace; }",
    "    .expander { color: green; }",
    "    .turnrange { color: blue; }",
    "    .turnrange.pageload { color: darkcyan; }",
    "    .inside { min-width: 12em; }",
    "    .details { margin-left: 20px; color: dimgray; display: none; }",
    "  </style>",
    "  <script type=\"text/javascript\">",
    "    function toggle(t, id) {",
    "      if (id.style.display == 'block') {",
    "        t.innerHTML = '[+]'",
    "        id.style.display = 'none'",
    "        return false",
    "      } else {",
    "        t.innerHTML = '[-]'",
    "        id.style.display = 'block'",
    "        return false",
    "      }",
    "    }",
    "  </script>",
    "</head>",
    "<body>",
};

// after - before with its sign, without wrapping: stats read from a log can
// lie anywhere in 64 bits.
std::string signedDifference(int64_t after, int64_t before) {
  // The size of the difference always fits in 64 unsigned bits, and
  // unsigned subtraction wraps to exactly that size.
  const auto a = static_cast<uint64_t>(after);
  const auto b = static_cast<uint64_t>(before);
  // From 3 to -2, b - a is 5 and the result "-5". Equal values give "+0".
  return after >= before ? "+" + std::to_string(a - b) : "-" + std::to_string(b - a);
}

using Rows = std::span<const LogPageload>;

// The levels of the report, outermost first; Turn has no group of its own.
enum class Level { Day = 0, Container = 1, Zone = 2, Turn = 3 };

bool sameKey(Level level, const LogPageload& a, const LogPageload& b) {
  switch (level) {
    case Level::Day:
      return a.ascensionday == b.ascensionday;
    case Level::Container:
      return a.zonecontainer == b.zonecontainer;
    case Level::Zone:
      return a.zonename == b.zonename;
    // Loads that spend no turn share turn_before with the load that then spends it. Rows with
    // turns 5 to 5, 5 to 6 and 6 to 6 make two runs: the first two rows, then the third.
    case Level::Turn:
      return a.turn_before == b.turn_before;
  }
  return false;
}

// The maximal runs of consecutive rows with the key of their first row.
std::vector<Rows> splitRuns(Level level, Rows rows) {
  std::vector<Rows> runs;
  size_t start = 0;
  for (size_t i = 1; i <= rows.size(); ++i) {
    // The step at i == rows.size() closes the last run, and testing it first keeps rows[i] in
    // range. Keys 1 1 2 1 give runs of 2, 1 and 1 rows; a key that returns later starts a new run.
    // Empty rows give no runs.
    if (i == rows.size() || !sameKey(level, rows[start], rows[i])) {
      runs.push_back(rows.subspan(start, i - start));
      start = i;
    }
  }
  return runs;
}

// One report's rendering: the database the descriptions read and the
// three group counters, which follow document order.
class Renderer {
 public:
  explicit Renderer(Database& db) : db_(db) {}

  // Exactly one fragment for a day, container or zone group.
  std::string renderGroup(Level level, Rows rows) {
    // Level::Turn must not get here: both arrays have entries for the three group levels only.
    const char* prefix = kPrefixes[static_cast<size_t>(level)];
    // The number is taken before the children are rendered, so an outer group is counted before
    // the groups of the same level that follow it. It is used up even if the group collapses
    // below, which leaves gaps in the visible numbers.
    const int64_t number = counters_[static_cast<size_t>(level)]++;
    const Level inner = static_cast<Level>(static_cast<int>(level) + 1);
    std::vector<std::string> children;
    for (Rows run : splitRuns(inner, rows)) {
      if (inner == Level::Turn) {
        if (std::optional<std::string> line = renderTurn(run)) children.push_back(std::move(*line));
      } else {
        children.push_back(renderGroup(inner, run));
      }
    }
    // A group with a single child is replaced by that child, and its own header is dropped. This
    // repeats upwards, so a day with one turn line shrinks to that line.
    if (children.size() == 1) return std::move(children[0]);
    const std::string header = turn_range_span(RangeFormat::GroupHeader, rows) + " " + title(level, rows.front());
    const std::string stats = stat_change_text(rows);
    const std::string n = std::to_string(number);
    std::string out = "<div id=\"" + std::string(prefix) + n + "\" class=\"" + prefix + "\">\n";
    // Only a zone can have no children, because each container or zone run yields one fragment. It
    // gets no expander, as there is nothing to open.
    if (children.empty()) return out + header + " " + stats + "<br>\n</div>\n";
    // The script receives the details element by its bare id, which browsers expose as a global
    // variable. The id built here, such as zd2 for group z2, must stay equal to that of the
    // details div below.
    out += header + " " + stats + " <a href=\"#\" onclick=\"return toggle(this, " + prefix + "d" + n +
           ");\" class=\"expander\">[+]</a><br>\n";
    out += "  <div id=\"" + std::string(prefix) + "d" + n + "\" class=\"details\">\n";
    for (const std::string& child : children) out += child;
    return out + "  </div>\n</div>\n";
  }

 private:
  // In the order of the Level values, which serve as indexes.
  static constexpr std::array<const char*, 3> kPrefixes = {"d", "c", "z"};

  static std::string title(Level level, const LogPageload& first) {
    switch (level) {
      case Level::Day:
        return "Day " + std::to_string(first.ascensionday);
      case Level::Container:
        return first.zonecontainer;
      default:
        return first.zonename;
    }
  }

  // The turn line of a run in which a turn was spent; nullopt otherwise
  // (then no page text is read).
  std::optional<std::string> renderTurn(Rows run) {
    // A run with turns 5 to 5 and 5 to 6 compares 5 with 6 and gets a line; one that stays at 5
    // gets none.
    if (run.front().turn_before == run.back().turn_after) return std::nullopt;
    return turn_range_span(RangeFormat::TurnLine, run) + " " + describe_turn(db_, run, captioner_) + "<br>\n";
  }

  Database& db_;
  PageCaptioner captioner_;
  // Indexed by Level and never reset, so numbering goes on across days.
  std::array<int64_t, 3> counters_ = {1, 1, 1};
};

}  // namespace

std::vector<std::string> write_log_report(const std::string& path) {
  Database db(path, Database::Mode::ReadOnly);
  std::vector<LogPageload> rows;
  {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db.handle(), kPageloadRowsSql, -1, &raw, nullptr);
    Statement statement(raw);
    // SQLite's own message does not name the file, so the path is added.
    if (rc != SQLITE_OK) throw SqliteError(rc, std::string(sqlite3_errmsg(db.handle())) + " (" + path + ")");
    rows = read_pageload_rows(statement.get());
  }
  // Printed before rendering starts, so the line appears even when a description throws later.
  printLine(path + " length rsgood: " + std::to_string(rows.size()));

  std::vector<std::string> lines(kHeadLines.begin(), kHeadLines.end());
  Renderer renderer(db);
  for (Rows day : splitRuns(Level::Day, rows)) lines.push_back(renderer.renderGroup(Level::Day, day));
  lines.emplace_back("</body>");
  lines.emplace_back("</html>");
  return lines;
}

std::string format_number_range(int64_t first, int64_t end) {
  if (first == end) return "#";
  // Tested before end - 1 is taken, which then cannot wrap.
  if (first > end) return std::to_string(first) + ".." + std::to_string(end);
  // first is below end here. Turns 12 to 15 give "12-14", and 7 to 8 give "7".
  if (first == end - 1) return std::to_string(first);
  return std::to_string(first) + "-" + std::to_string(end - 1);
}

std::string turn_range_span(RangeFormat format, std::span<const LogPageload> rows) {
  // Only the first row's start and the last row's end count, so the rows must be in log order.
  const std::string range = format_number_range(rows.front().turn_before, rows.back().turn_after);
  if (format == RangeFormat::TurnLine) return "<span class=\"turnrange inside pageload\">(" + range + ")</span>";
  return "<span class=\"turnrange inside\">[" + range + "]</span>";
}

std::string stat_change_text(std::span<const LogPageload> rows) {
  const StatTriple& before = rows.front().stats_before;
  const StatTriple& after = rows.back().stats_after;
  return "(" + signedDifference(after.muscle, before.muscle) + " mus, " +
         signedDifference(after.mysticality, before.mysticality) + " mys, " +
         signedDifference(after.moxie, before.moxie) + " mox)";
}

}  // namespace trevalo
