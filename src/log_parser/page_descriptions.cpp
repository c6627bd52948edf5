#include "log_parser/page_descriptions.h"

#include <array>
#include <stdexcept>

#include "page_load_log.h"
#include "support/printed.h"
#include "qeth/util_types.h"
#include "support/posix_regex.h"

namespace trevalo {

namespace {

constexpr const char* kMonsterPattern = ">You're fighting <span id='monname'>([^<]*)</span><";
constexpr const char* kResultsBoxPattern =
    "<td style=\"color: white;\" align=center bgcolor=blue><b>[a-zA-Z]* Results:</b></td></tr><tr><td "
    "style=\"padding: 5px; border: 1px solid blue;\"><center><table><tr><td><center><b>([^<]*)</b>";
constexpr const char* kTitleBoxPattern =
    "<tr><td style=\"color: white;\" align=center bgcolor=blue><b>([^<]+)</b></td></tr>";

constexpr std::array<std::string_view, 3> kAdventurePaths = {"/adventure.php", "/choice.php", "/fight.php"};

bool isAdventurePath(std::string_view path) {
  for (std::string_view p : kAdventurePaths) {
    if (p == path) return true;
  }
  return false;
}

// The literal text each caption pattern starts with. Every match of a
// pattern begins with its literal, so a search may start at the literal's
// next occurrence, and a text without it has no match: most pages hold
// none of the three, and a plain text search skips them quickly.
constexpr std::string_view kMonsterLiteral = ">You're fighting <span id='monname'>";
constexpr std::string_view kResultsBoxLiteral = "<td style=\"color: white;\" align=center bgcolor=blue><b>";
constexpr std::string_view kTitleBoxLiteral = "<tr><td style=\"color: white;\" align=center bgcolor=blue><b>";

// Group 1 of the pattern's match when it matches exactly once. The search
// stops at a second match: two or more count as none.
std::optional<std::string> onlyMatchGroup(PosixRegex& re, std::string_view literal, std::string_view text) {
  try {
    const size_t start = text.find(literal);
    if (start == std::string_view::npos) return std::nullopt;
    std::optional<std::vector<PosixRegex::Span>> first = re.search(text, start);
    if (!first) return std::nullopt;
    // None of the caption patterns matches the empty text.
    const size_t next = text.find(literal, (*first)[0].end);
    if (next != std::string_view::npos && re.search(text, next)) return std::nullopt;
    const PosixRegex::Span& group = (*first)[1];
    return std::string(text.substr(group.begin, group.end - group.begin));
  } catch (const std::invalid_argument& e) {
    throw InternalError(std::string("Caption pattern failed: ") + e.what());
  }
}

}  // namespace

PageCaptioner::PageCaptioner()
    : monster_(std::make_unique<PosixRegex>(kMonsterPattern)),
      results_(std::make_unique<PosixRegex>(kResultsBoxPattern)),
      title_(std::make_unique<PosixRegex>(kTitleBoxPattern)) {}

PageCaptioner::~PageCaptioner() = default;

std::optional<std::string> PageCaptioner::caption(std::string_view pageText) {
  if (auto monster = onlyMatchGroup(*monster_, kMonsterLiteral, pageText)) return monster;
  if (auto results = onlyMatchGroup(*results_, kResultsBoxLiteral, pageText)) return results;
  if (auto title = onlyMatchGroup(*title_, kTitleBoxLiteral, pageText)) {
    if (*title != "Results:" && *title != "Adventure Results:") return title;
  }
  return std::nullopt;
}

std::optional<std::string> page_caption(std::string_view pageText) { return PageCaptioner().caption(pageText); }

std::string describe_turn(Database& db, std::span<const LogPageload> run, PageCaptioner& captioner) {
  std::optional<std::string> remembered;
  for (auto row = run.rbegin(); row != run.rend(); ++row) {
    const std::string idx = std::to_string(row->logidx);
    std::vector<DbRow> found = queryDatabase(db, kPageTextSql, {idx});
    if (found.size() != 1 || found[0].size() != 1 || !found[0][0]) {
      throw InternalError("No page text stored for page load " + idx);
    }
    const std::string& path = row->effuri.path;
    std::optional<std::string> caption = captioner.caption(*found[0][0]);
    found.clear();  // the page text is not needed any more
    const bool adventure = isAdventurePath(path);
    if (caption && (row->turn_before != row->turn_after || adventure)) return *caption;
    if (adventure && (!remembered || *remembered == path)) {
      remembered = path;
      continue;
    }
    return "??? " + remembered.value_or("?") + " <- " + path + " ???";
  }
  return "??? " + remembered.value_or("?") + " ???";
}

}  // namespace trevalo
