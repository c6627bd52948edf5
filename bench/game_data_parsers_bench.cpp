// Rebuild-sized inputs for the game-data parsers: a main source file of tens
// of thousands of lines and item tables of ten thousand rows.
#include <benchmark/benchmark.h>

#include <string>

#include "hardcoded_game_stuff/game_data_parsers.h"
#include "support/printed.h"

namespace {

std::string mainSource(int lines) {
  std::string text = "public class Moltrak {\n";
  for (int i = 0; i < lines; ++i) {
    if (i % 500 == 0) {
      text += "    { \"Encounter " + std::to_string(i) + "\", SEMIRARE },\n";
    } else {
      text +=
          "    private static final int FIELD_" + std::to_string(i) + " = " + std::to_string(i * 7) + "; // filler\n";
    }
  }
  return text + "}\n";
}

// Builds a "1" line followed by rows numbered from 1: seven tab-separated columns with
// descriptions, otherwise three. The short rows step their names by 3, so row 2 is "item number
// 6", which differs from the long table's "Item Number 6" only in letter case.
std::string table(int rows, bool descriptions) {
  std::string text = "1\n";
  for (int i = 1; i <= rows; ++i) {
    text += descriptions ? std::to_string(i) + "\t" + std::to_string(i * 31) + "\titem" + std::to_string(i) +
                               ".gif\tItem Number " + std::to_string(i) + "\tfood\tt,d\t5\n"
                         : "item number " + std::to_string(i * 3) + "\t" + std::to_string(i % 15) + "\t1\n";
  }
  return text;
}

void BM_Semirares(benchmark::State& state) {
  const std::string source = mainSource(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(trevalo::parse_semirares(source));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_Semirares)->Arg(50000);

void BM_Items(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  // A third of the rows keeps the short table's names within the long one's: 3333 rows end at
  // "item number 9999" of 10000.
  const std::string descs = table(rows, true), fullness = table(rows / 3, false);
  for (auto _ : state) {
    auto items = trevalo::parse_tsv_data<trevalo::ItemDescription>(descs, "itemdescs.txt", trevalo::parse_itemdesc_row);
    auto full =
        trevalo::parse_tsv_data<trevalo::ConsumableRow>(fullness, "fullness.txt", trevalo::parse_consumable_row);
    // One table stands in for all three consumable arguments; the timing covers both parses, the
    // build and the printing.
    benchmark::DoNotOptimize(trevalo::show(trevalo::build_item_records(items, full, full, full)));
  }
}
BENCHMARK(BM_Items)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
