// Pattern matching over page-sized texts: time must grow linearly with the
// text, also for patterns that make backtracking matchers explode.
#include <benchmark/benchmark.h>

#include <string>

#include "qeth/util.h"

namespace {

std::string page(size_t rows) {
  std::string out = "<html><body><table>\n";
  for (size_t i = 0; i < rows; ++i) {
    out += "<tr><td style=\"color: white;\" align=center bgcolor=blue><b>Row " + std::to_string(i) +
           "</b></td></tr><tr><td><a target=mainpane href=\"showplayer.php?who=" + std::to_string(1000 + i) +
           "\">player</a></td></tr>\n";
  }
  return out + "</table></body></html>\n";
}

void BM_PlayerLinks(benchmark::State& state) {
  std::string text = page(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto groups = trevalo::getAllMatchGroups("<a target=mainpane href=\"showplayer.php\\?who=([0-9]+)\">", text);
    benchmark::DoNotOptimize(groups);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PlayerLinks)->Arg(100)->Arg(400)->Arg(1600);

void BM_TitleBoxes(benchmark::State& state) {
  std::string text = page(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto groups = trevalo::getAllMatchGroups(
        "<tr><td style=\"color: white;\" align=center bgcolor=blue><b>([^<]+)</b></td></tr>", text);
    benchmark::DoNotOptimize(groups);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TitleBoxes)->Arg(100)->Arg(400)->Arg(1600);

void BM_NoMatch(benchmark::State& state) {
  std::string text = page(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto groups = trevalo::getAllMatchGroups(">You're fighting <span id='monname'>([^<]*)</span><", text);
    benchmark::DoNotOptimize(groups);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NoMatch)->Arg(100)->Arg(400)->Arg(1600);

void BM_Pathological(benchmark::State& state) {
  std::string text(static_cast<size_t>(state.range(0)), 'a');
  for (auto _ : state) {
    auto groups = trevalo::getAllMatchGroups("(a|aa)*c", text);
    benchmark::DoNotOptimize(groups);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Pathological)->Arg(1000)->Arg(4000)->Arg(16000);

void BM_WholePageGroup(benchmark::State& state) {
  std::string text = page(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto groups = trevalo::getAllMatchGroups("<body>(.*)</body>", text);
    benchmark::DoNotOptimize(groups);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WholePageGroup)->Arg(100)->Arg(400)->Arg(1600);

// Patterns are compiled at every call: the cost for a long pattern on a
// short text.
void BM_LongPatternShortText(benchmark::State& state) {
  for (auto _ : state) {
    auto groups = trevalo::getAllMatchGroups(
        "<td style=\"color: white;\" align=center bgcolor=blue><b>[a-zA-Z]* Results:</b></td></tr><tr><td "
        "style=\"padding: 5px; border: 1px solid blue;\"><center><table><tr><td><center><b>([^<]*)</b>",
        "<html>no results here</html>");
    benchmark::DoNotOptimize(groups);
  }
}
BENCHMARK(BM_LongPatternShortText);

}  // namespace

BENCHMARK_MAIN();
