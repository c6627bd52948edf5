// Pattern matching over page-sized texts: time must grow linearly with the
// text, also for patterns that make backtracking matchers explode. And the
// session id read from each request's cookie.
#include <benchmark/benchmark.h>

#include <optional>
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

// Matches pattern over text at every iteration; counts the bytes of text.
void matchAll(benchmark::State& state, const char* pattern, const std::string& text) {
  for (auto _ : state) {
    auto groups = trevalo::getAllMatchGroups(pattern, text);
    benchmark::DoNotOptimize(groups);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_PlayerLinks(benchmark::State& state) {
  matchAll(state, "<a target=mainpane href=\"showplayer.php\\?who=([0-9]+)\">",
           page(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_PlayerLinks)->Arg(100)->Arg(400)->Arg(1600);

void BM_TitleBoxes(benchmark::State& state) {
  matchAll(state, "<tr><td style=\"color: white;\" align=center bgcolor=blue><b>([^<]+)</b></td></tr>",
           page(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_TitleBoxes)->Arg(100)->Arg(400)->Arg(1600);

void BM_NoMatch(benchmark::State& state) {
  matchAll(state, ">You're fighting <span id='monname'>([^<]*)</span><", page(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_NoMatch)->Arg(100)->Arg(400)->Arg(1600);

// The same pattern where the page holds it once, in the middle.
void BM_OneMatch(benchmark::State& state) {
  std::string text = page(static_cast<size_t>(state.range(0)));
  text.insert(text.size() / 2, "<td>You're fighting <span id='monname'>a goblin</span></td>");
  matchAll(state, ">You're fighting <span id='monname'>([^<]*)</span><", text);
}
BENCHMARK(BM_OneMatch)->Arg(100)->Arg(400)->Arg(1600);

void BM_Pathological(benchmark::State& state) {
  matchAll(state, "(a|aa)*c", std::string(static_cast<size_t>(state.range(0)), 'a'));
}
BENCHMARK(BM_Pathological)->Arg(1000)->Arg(4000)->Arg(16000);

// A repeated group whose iterations could run to the end of the text: the
// groups must still be found in one pass.
void BM_RepeatedVariableGroup(benchmark::State& state) {
  matchAll(state, "(a*b|a)*", std::string(static_cast<size_t>(state.range(0)), 'a'));
}
BENCHMARK(BM_RepeatedVariableGroup)->Arg(1000)->Arg(4000)->Arg(16000);

void BM_WholePageGroup(benchmark::State& state) {
  matchAll(state, "<body>(.*)</body>", page(static_cast<size_t>(state.range(0))));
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

// The session of every request is read from its cookie: a browser's
// cookie header with the session among other cookies.
void BM_SessionIdOfACookie(benchmark::State& state) {
  const std::optional<std::string> cookie =
      "appserver=www4; PHPSESSID=9f0c2bd1a4e85763c0aa1e2d77b3f051; chatpref=1; inventory=2";
  for (auto _ : state) {
    auto id = trevalo::getSessionId(cookie);
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_SessionIdOfACookie);

}  // namespace

BENCHMARK_MAIN();
