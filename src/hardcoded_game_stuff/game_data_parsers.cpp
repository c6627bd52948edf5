/*
 * Turns the text of downloaded game data into rows and records, working purely on values passed in
 * and returned. Tab-separated text goes through parse_tsv_rows, whose fields feed the item,
 * consumable and recipe row parsers; build_item_records then joins items and consumables by
 * lower-cased name. Scripts and XML are cut into lines and searched with regular expressions. A
 * row or entry that does not fit is mostly skipped, while an empty table or a source of the wrong
 * overall shape throws InternalError.
 */
#include "hardcoded_game_stuff/game_data_parsers.h"

#include <unordered_map>

#include "support/printed.h"
#include "qeth/util.h"
#include "qeth/util_types.h"

namespace trevalo {

namespace {

bool contains(std::string_view line, std::string_view literal) { return line.find(literal) != std::string_view::npos; }

// The capture groups of the first match of pattern in text, if any.
std::optional<std::vector<std::string>> firstMatch(std::string_view pattern, std::string_view text) {
  auto matches = getAllMatchGroups(pattern, text);
  if (matches.empty()) return std::nullopt;
  return std::move(matches.front());
}

std::optional<int64_t> readInteger(std::string_view text) { return tryRead<int64_t>(text); }

// The lines from the first one containing start up to, not including, the
// first one (the start line included in the test) containing end.
std::vector<std::string> section(const std::vector<std::string>& lines, std::string_view start, std::string_view end) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < lines.size() && !contains(lines[i], start)) ++i;
  // When no line contains start, i is already lines.size() and the result is empty; when no later
  // line contains end, the section runs to the last line.
  for (; i < lines.size() && !contains(lines[i], end); ++i) out.push_back(lines[i]);
  return out;
}

// Puts nothing between the lines, so a pattern can match an entry that was spread over several:
// "12:[3," and "4]" become "12:[3,4]".
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line;
  return out;
}

}  // namespace

// Cuts at '\n' only, so a '\r' stays at the end of its line. "a\n\nb\n" gives "a", "" and "b":
// inner empty lines are kept, a final newline adds none, and empty text gives no lines.
std::vector<std::string> split_data_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<TsvFields> parse_tsv_rows(std::string_view text, std::string_view fileName) {
  auto lines = split_data_lines(text);
  if (lines.empty()) throw InternalError("Empty data file: " + std::string(fileName));
  std::vector<TsvFields> rows;
  // Starts at 1 because the first line is never a row, whatever it holds. Text with only that line
  // gives no rows and no error.
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty() || line[0] == '#') continue;
    TsvFields fields;
    size_t start = 0;
    // Empty fields are kept so that columns hold their positions: "a\t\tb" gives three fields, and
    // a trailing tab gives an empty last one.
    while (true) {
      size_t tab = line.find('\t', start);
      if (tab == std::string::npos) {
        fields.push_back(line.substr(start));
        break;
      }
      fields.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    rows.push_back(std::move(fields));
  }
  return rows;
}

// ------------------------------------------------------------------ items

std::optional<ItemDescription> parse_itemdesc_row(const TsvFields& fields) {
  // Only columns 0 and 3 are used, but a row must reach column 3 to count.
  if (fields.size() < 4) return std::nullopt;
  auto id = readInteger(fields[0]);
  if (!id) return std::nullopt;
  return ItemDescription{*id, fields[3]};
}

std::optional<ConsumableRow> parse_consumable_row(const TsvFields& fields) {
  if (fields.size() < 2) return std::nullopt;
  auto value = readInteger(fields[1]);
  if (!value) return std::nullopt;
  // The key is lowered here because build_item_records looks it up with a lowered item name; both
  // sides must use the same function or nothing matches.
  return ConsumableRow{lower_data_text(fields[0]), *value};
}

// Lowers byte by byte and expects Latin-1: 'A' (65) becomes 'a' (97) and 0xC9 becomes 0xE9. In
// UTF-8 text it would change lead bytes, turning 0xC3 into 0xE3.
std::string lower_data_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Where char is signed, bytes from 0x80 up are negative and would fail the range tests without
    // this cast.
    auto code = static_cast<unsigned char>(c);
    bool asciiCapital = code >= 'A' && code <= 'Z';
    // 0xD7 is the multiplication sign, which sits among the Latin-1 capitals but has no lower
    // case.
    bool latinCapital = code >= 0xC0 && code <= 0xDE && code != 0xD7;
    if (asciiCapital || latinCapital) c = static_cast<char>(code + 32);
  }
  return out;
}

// Gives one record per description, in the same order, duplicates included. Name and id come
// first, then a field for each table that knows the item, so an item in no table has just those
// two. The name keeps its original spelling; only the lookup key is lowered.
std::vector<DataRecord> build_item_records(const std::vector<ItemDescription>& descriptions,
                                           const std::vector<ConsumableRow>& fullness,
                                           const std::vector<ConsumableRow>& inebriety,
                                           const std::vector<ConsumableRow>& spleen) {
  auto index = [](const std::vector<ConsumableRow>& rows) {
    std::unordered_map<std::string, int64_t> byKey;
    for (const auto& [key, value] : rows) byKey.emplace(key, value);  // the first row of a key stays
    return byKey;
  };
  const std::pair<const char*, std::unordered_map<std::string, int64_t>> tables[] = {
      {"fullness", index(fullness)}, {"drunkenness", index(inebriety)}, {"spleen", index(spleen)}};

  std::vector<DataRecord> records;
  records.reserve(descriptions.size());
  for (const auto& item : descriptions) {
    DataRecord record{{"name", item.name}, {"id", showInteger(item.id)}};
    std::string key = lower_data_text(item.name);
    for (const auto& [field, byKey] : tables) {
      auto found = byKey.find(key);
      if (found != byKey.end()) record.emplace_back(field, showInteger(found->second));
    }
    records.push_back(std::move(record));
  }
  return records;
}

// One known item name stands for a good parse. The comparison is exact, and an empty list fails.
bool item_records_look_sane(const std::vector<DataRecord>& records) {
  for (const auto& record : records) {
    for (const auto& [key, value] : record) {
      if (key == "name" && value == "Orcish Frat House blueprints") return true;
    }
  }
  return false;
}

std::vector<std::string> item_sanity_failure_lines(const std::vector<DataRecord>& records) {
  const std::string rule = "  ---   ";
  const std::string error = "Error parsing item names!";
  return {rule, error, rule, "  " + std::to_string(records.size()) + " items, data:", "      " + show(records),
          rule, error, rule};
}

// ---------------------------------------------------------------- recipes

std::optional<RecipeEntry> parse_recipe_row(const TsvFields& fields) {
  if (fields.size() < 2) return std::nullopt;
  const std::string& kind = fields[1];
  if (kind == "ACOCK" || kind == "SCOCK" || kind == "MIX") {
    std::vector<std::pair<int64_t, std::string>> ingredients;
    // Ingredients are numbered from 1, so field 2 gets number 1. A row "x", "MIX", "a", "b" yields
    // the pairs (1, "a") and (2, "b"); with no ingredient fields the list is empty.
    for (size_t i = 2; i < fields.size(); ++i) ingredients.emplace_back(static_cast<int64_t>(i - 1), fields[i]);
    return RecipeEntry{fields[0], {{"type", "cocktailcrafting"}, {"ingredients", show(ingredients)}}};
  }
  // A still takes a single ingredient, so a row with any other number of fields is no recipe.
  if ((kind == "BSTILL" || kind == "MSTILL") && fields.size() == 3) {
    return RecipeEntry{fields[0], {{"type", "still"}, {"ingredient", showText(fields[2])}}};
  }
  return std::nullopt;
}

// ------------------------------------------------------ special encounters

std::vector<std::string> parse_semirares(std::string_view source) {
  std::vector<std::string> names;
  for (const auto& line : split_data_lines(source)) {
    // Only lines naming the marker can match; skipping the rest keeps a file
    // of tens of thousands of lines cheap.
    if (!contains(line, "SEMIRARE")) continue;
    // The group is greedy, so quotes inside a name do not cut it short. At most one name is taken
    // from a line.
    if (auto groups = firstMatch("\\{ *\"(.*)\", *SEMIRARE *\\}", line)) names.push_back(groups->at(0));
  }
  return names;
}

bool semirares_look_sane(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (name == "All The Rave") return true;
  }
  return false;
}

// --------------------------------------------------------- choice spoilers

std::vector<DataRecord> parse_choice_spoilers(std::string_view script) {
  std::vector<DataRecord> records;
  for (const auto& line : section(split_data_lines(script), "var advOptions", "};")) {
    auto groups = firstMatch("([0-9]+):(\\[.*\\]),", line);
    if (!groups) continue;
    auto options = tryRead<std::vector<std::string>>(groups->at(1));
    // The empty check must come before begin() + 1 below, which would step past the end of an
    // empty list.
    if (!options || options->empty()) continue;
    std::vector<std::string> spoilers(options->begin() + 1, options->end());  // the first is the title
    records.push_back({{"choice number", groups->at(0)}, {"spoilers", show(spoilers)}});
  }
  return records;
}

// -------------------------------------------------------- pulverize groups

std::vector<PulverizeGroup> parse_pulverize_groups(std::string_view script) {
  const auto lines = split_data_lines(script);
  const std::string closing = "});";

  std::vector<const std::string*> labelLines;
  for (const auto& line : lines) {
    if (contains(line, "var groupNames")) labelLines.push_back(&line);
  }
  // The position of a label is its group number further down, so zero or several candidate lines
  // leave no reliable numbering and the whole parse stops.
  if (labelLines.size() != 1) {
    throw InternalError("Error parsing pulverize group names: " + std::to_string(labelLines.size()) +
                        " lines with var groupNames");
  }
  std::vector<std::string> labels;
  for (const auto& groups : getAllMatchGroups("\"([^\"]+)\"", *labelLines.front())) labels.push_back(groups.at(0));

  // The patterns take only digits, so a number that does not read is one
  // beyond 64 bits: no real item or group, and that entry alone is skipped.
  std::vector<int64_t> worthless;
  for (const auto& groups : getAllMatchGroups("([0-9]+):1", joined(section(lines, "var worthless", closing)))) {
    if (auto item = readInteger(groups.at(0))) worthless.push_back(*item);
  }

  std::vector<PulverizeGroup> result;
  // Every label gets its group up front, in label order, so result can be indexed by group number
  // and groups without items still appear.
  for (const auto& label : labels) result.emplace_back(label, std::vector<int64_t>{});
  const std::string entries = joined(section(lines, "var groupList", closing));
  for (const auto& entry : getAllMatchGroups("([0-9]+:\\[[0-9,]+\\])", entries)) {
    // Only the first number in the brackets counts: 1234:[3,5] puts item 1234 into result[3], the
    // fourth label. The outer pattern also lets through a list that starts with a comma, such as
    // 12:[,3], and that throws.
    auto parts = firstMatch("([0-9]+):\\[([0-9]+)", entry.at(0));
    if (!parts) throw InternalError("Error parsing pulverize data");
    auto item = readInteger(parts->at(0));
    auto group = readInteger(parts->at(1));
    if (!item || !group) continue;
    // Items whose group number has no label are dropped. The sign is tested before the cast, since
    // a negative number would turn into a huge unsigned one.
    if (*group >= 0 && static_cast<uint64_t>(*group) < result.size()) result[*group].second.push_back(*item);
  }
  for (auto& [label, items] : result) {
    // These items follow any that groupList already put there, without removing duplicates. If no
    // label reads "Worthless", they are left out.
    if (label == "Worthless") items.insert(items.end(), worthless.begin(), worthless.end());
  }
  return result;
}

// ------------------------------------------------------ fax-bot monsters

std::vector<std::string> split_monsterdata_blocks(const std::vector<std::string>& lines) {
  std::vector<std::string> blocks;
  std::optional<std::string> collected;  // inside a block: its lines so far
  for (const auto& line : lines) {
    // The tags must fill their line exactly; an indented tag or one followed by '\r' is not
    // recognised. A second start tag throws away the block begun before it, and a block still open
    // at the end of the input is dropped.
    if (line == "<monsterdata>") {
      collected = line;
    } else if (!collected) {
      continue;  // outside every block, an end line included
    } else if (line == "</monsterdata>") {
      blocks.push_back(*collected + line);
      collected.reset();
    } else {
      *collected += line;
    }
  }
  return blocks;
}

std::vector<DataRecord> parse_faxbot_monsters(std::string_view xml) {
  struct Element {
    const char* key;
    const char* pattern;
  };
  // The opening bracket in each pattern keeps <name> from matching inside <actual_name>. The
  // captured text is taken as it stands, so an entity such as &amp; is not decoded.
  static constexpr Element kElements[] = {
      {"name", "<actual_name>([^<]*)</actual_name>"},
      {"command", "<command>([^<]*)</command>"},
      {"category", "<category>([^<]*)</category>"},
      {"description", "<name>([^<]*)</name>"},
  };
  std::vector<DataRecord> records;
  for (const auto& block : split_monsterdata_blocks(split_data_lines(xml))) {
    DataRecord record;
    for (const auto& element : kElements) {
      auto matches = getAllMatchGroups(element.pattern, block);
      // Each element must occur exactly once in a block; one bad block fails the whole parse.
      // Input without any blocks gives an empty list instead. Since each finished block adds one
      // record, records.size() + 1 is the number of the current block, counted from 1.
      if (matches.size() != 1) {
        throw InternalError("Error parsing faxbot monster data: " + std::to_string(matches.size()) + " matches of " +
                            element.pattern + " in monster block " + std::to_string(records.size() + 1));
      }
      record.emplace_back(element.key, matches.front().at(0));
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace trevalo
