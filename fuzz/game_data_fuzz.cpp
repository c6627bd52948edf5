// The game-data parsers: the first byte of the input picks a source, the
// rest is its text. A parser gives its values or a clear failure, and every
// value it gives is one that its cache file reads back equal.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "hardcoded_game_stuff/game_data_parsers.h"
#include "support/printed.h"
#include "qeth/util_types.h"

namespace {

using namespace trevalo;

template <class T>
void checkCacheValue(const T& value, const char* kind) {
  const std::string text = show(value);
  auto back = tryRead<T>(text);
  fuzz::check(back.has_value(), kind, text);
  fuzz::check(*back == value, kind, text);
}

void parse(uint8_t which, std::string_view text) {
  switch (which % 8) {
    case 0: {
      auto descriptions = parse_tsv_data<ItemDescription>(text, "itemdescs.txt", parse_itemdesc_row);
      auto consumables = parse_tsv_data<ConsumableRow>(text, "fullness.txt", parse_consumable_row);
      auto records = build_item_records(descriptions, consumables, consumables, consumables);
      (void)item_records_look_sane(records);
      checkCacheValue(records, "items");
      break;
    }
    case 1:
      checkCacheValue(parse_tsv_data<RecipeEntry>(text, "concoctions.txt", parse_recipe_row), "recipes");
      break;
    case 2: {
      auto names = parse_semirares(text);
      (void)semirares_look_sane(names);
      checkCacheValue(names, "semirares");
      break;
    }
    case 3:
      checkCacheValue(parse_choice_spoilers(text), "choice spoilers");
      break;
    case 4:
      checkCacheValue(parse_pulverize_groups(text), "pulverize groups");
      break;
    case 5:
      checkCacheValue(parse_faxbot_monsters(text), "faxbot monsters");
      break;
    case 6:
      checkCacheValue(split_monsterdata_blocks(split_data_lines(text)), "monster blocks");
      break;
    default:
      checkCacheValue(lower_data_text(text), "lower-cased text");
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    parse(data[0], text);
  } catch (const TrevaloError&) {
    // A source the parser refuses, with a message.
  }
  return 0;
}
