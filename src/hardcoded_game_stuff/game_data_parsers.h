// Readers for the downloaded game-data sources (tab-separated tables of the
// other client, its main source file, two user scripts, the fax-bot monster
// list) and the values that the cache files below "cache/data/" hold.
//
// Every cache file is the printed form (qeth/printed.h) of one value of the
// types below, written with show() and no line break after it. Field values
// that are themselves printed values (ingredient lists, spoiler lists) are
// kept as their printed text, so they are quoted a second time in the file.
//
// Downloaded texts are only ever parsed, never run. Texts hold one byte per
// character; names are kept exactly as the sources write them.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trevalo {

// The cache directory below the working directory and its six files, each
// the printed form of the type named beside it. The rebuild writes them and
// the script functions read them at game_data_path(file).
inline constexpr const char* kGameDataDirectory = "cache/data";
inline constexpr const char* kItemsFile = "items";                        // std::vector<DataRecord>
inline constexpr const char* kRecipesFile = "recipes";                    // std::vector<RecipeEntry>
inline constexpr const char* kSemiraresFile = "semirares";                // std::vector<std::string>
inline constexpr const char* kChoiceSpoilersFile = "choice-spoilers";     // std::vector<DataRecord>
inline constexpr const char* kPulverizeGroupsFile = "pulverize-groups";   // std::vector<PulverizeGroup>
inline constexpr const char* kFaxbotMonstersFile = "faxbot-monsterlist";  // std::vector<DataRecord>
inline constexpr const char* kGameDataFiles[] = {kItemsFile,          kRecipesFile,         kSemiraresFile,
                                                 kChoiceSpoilersFile, kPulverizeGroupsFile, kFaxbotMonstersFile};

// The path of a file of the game-data cache: kGameDataDirectory and the name.
inline std::filesystem::path game_data_path(std::string_view file) {
  return std::filesystem::path(kGameDataDirectory) / file;
}

// A record of (key, value) texts in a fixed key order.
using DataRecord = std::vector<std::pair<std::string, std::string>>;
using TsvFields = std::vector<std::string>;

// --------------------------------------------------------------- lines

// The text split at line feeds; a final line feed adds no empty last line and
// a carriage return stays part of its line. "" gives no lines.
std::vector<std::string> split_data_lines(std::string_view text);

// --------------------------------------------------- tab-separated tables

// The rows of a tab-separated table: the first line (the header) dropped,
// then empty lines and lines starting with "#"; each other line split at
// every tab (n tabs give n + 1 fields, empty ones included).
// THROWS InternalError when the text holds no line at all.
std::vector<TsvFields> parse_tsv_rows(std::string_view text, std::string_view fileName);

// The rows for which the row parser yields a value, in file order.
template <class Row, class Parser>
std::vector<Row> parse_tsv_data(std::string_view text, std::string_view fileName, Parser parser) {
  std::vector<Row> rows;
  for (const auto& fields : parse_tsv_rows(text, fileName)) {
    if (auto row = parser(fields)) rows.push_back(std::move(*row));
  }
  return rows;
}

// ------------------------------------------------------------------ items

struct ItemDescription {
  int64_t id = 0;
  std::string name;
};
// "itemdescs.txt": at least 4 fields, field 1 an integer (the id), field 4
// the name.
std::optional<ItemDescription> parse_itemdesc_row(const TsvFields& fields);

// "fullness.txt", "inebriety.txt", "spleenhit.txt": at least 2 fields and
// field 2 an integer; the key is field 1 lower-cased.
using ConsumableRow = std::pair<std::string, int64_t>;
std::optional<ConsumableRow> parse_consumable_row(const TsvFields& fields);

// Lower-cases every character (ASCII and the Latin-1 capitals, each byte
// taken as one character), as the consumable keys are compared.
std::string lower_data_text(std::string_view text);

// One record per description, in order: ("name", n), ("id", decimal), then
// "fullness", "drunkenness", "spleen" for the tables whose key equals the
// lower-cased name (the first row of a key counts).
std::vector<DataRecord> build_item_records(const std::vector<ItemDescription>& descriptions,
                                           const std::vector<ConsumableRow>& fullness,
                                           const std::vector<ConsumableRow>& inebriety,
                                           const std::vector<ConsumableRow>& spleen);

// An item list that has lost a well-known item means the source changed its
// layout; such a list must not replace a good cache file.
bool item_records_look_sane(const std::vector<DataRecord>& records);
// The eight report lines printed instead of writing such a list.
std::vector<std::string> item_sanity_failure_lines(const std::vector<DataRecord>& records);

// ---------------------------------------------------------------- recipes

using RecipeEntry = std::pair<std::string, DataRecord>;
// "concoctions.txt": (result, kind, rest...). Cocktail kinds give
// [("type","cocktailcrafting"),("ingredients", printed [(1,a),(2,b)...])],
// still kinds with exactly one ingredient [("type","still"),("ingredient",
// printed text)]; every other row gives nothing.
std::optional<RecipeEntry> parse_recipe_row(const TsvFields& fields);

// ------------------------------------------------------ special encounters

// The semirare encounter names declared in the other client's main source
// file, in line order.
std::vector<std::string> parse_semirares(std::string_view source);
bool semirares_look_sane(const std::vector<std::string>& names);

// --------------------------------------------------------- choice spoilers

// Records [("choice number", digits), ("spoilers", printed option list)] of
// the "var advOptions" table of the choice-spoiler user script.
std::vector<DataRecord> parse_choice_spoilers(std::string_view script);

// -------------------------------------------------------- pulverize groups

using PulverizeGroup = std::pair<std::string, std::vector<int64_t>>;
// The labelled groups of the pulverize user script, in label order. An item
// id or group number beyond 64 bits skips its entry.
// THROWS InternalError when the label line is missing or repeated, and
// "Error parsing pulverize data" for a group entry it cannot read.
std::vector<PulverizeGroup> parse_pulverize_groups(std::string_view script);

// ------------------------------------------------------ fax-bot monsters

// The texts of the "<monsterdata>" ... "</monsterdata>" blocks, each joined
// without separators; a later "<monsterdata>" starts its block afresh.
// Lines outside a block are dropped, an end line without a start included.
std::vector<std::string> split_monsterdata_blocks(const std::vector<std::string>& lines);
// Records [("name",...),("command",...),("category",...),("description",...)].
// THROWS InternalError when a block lacks one of its four elements or
// repeats one.
std::vector<DataRecord> parse_faxbot_monsters(std::string_view xml);

}  // namespace trevalo
