// Costs of the script bridge: host-function calls from Lua (get_state on a
// loaded state) and the overhead of one cached process-page run over a
// 100 KB page whose script returns the page unchanged.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "lua/runner.h"
#include "state.h"
#include "testing/lua_scripts.h"

namespace trevalo {
namespace {

// Drops the queued log lines so a long run does not pile them up.
void dropLogs(const test_support::TestRef& t) {
  for (const auto& channel : {t.ref.logStuff.logChannel, t.ref.logStuff.mainLogChannel}) {
    while (channel->tryPop()) {
    }
  }
}

test_support::TestRef loadedRef() {
  test_support::TestRef t = test_support::makeTestRef();
  test_support::installFakePages(t.ref, "{}");
  auto state = std::make_shared<LoadedState>();
  state->identity = SessionIdentity{"Hero", 1, 1, "0123456789abcdef0123456789abcdef"};
  state->day = {{"turns", "5"}, {"fight.round", "2"}};
  t.ref.sessionData().loadedState->set(state);
  t.ref.stateValid = true;
  return t;
}

constexpr int kCallsPerRun = 10000;

// Runs a cached script whose function makes kCallsPerRun calls in a loop.
void runCallLoop(benchmark::State& bench, const std::string& script) {
  test_support::ScratchDirectory dir;
  test_support::TestRef t = loadedRef();
  test_support::writeFile("scripts/calls.lua", script);
  auto setup = setupLuaInstance(t.ref, "scripts/calls.lua", "process");
  ScriptInstance& instance = *std::get<1>(setup);
  const Params fields = {{"n", std::to_string(kCallsPerRun)}};
  for (auto _ : bench) {
    RunResult result = run_lua_code(t.ref, "scripts/calls.lua", fields, "", instance);
    benchmark::DoNotOptimize(result);
    dropLogs(t);
  }
  bench.SetItemsProcessed(bench.iterations() * kCallsPerRun);
}

void BM_GetStateCallsFromLua(benchmark::State& bench) {
  runCallLoop(bench,
              "return function(t) local n = tonumber(t.n) local v for i = 1, n do "
              "v = get_state('day', 'turns') end return v end");
}
BENCHMARK(BM_GetStateCallsFromLua)->Unit(benchmark::kMillisecond);

// The same loop calling a plain Lua function: the interpreter's own cost.
void BM_PlainLuaCallsForComparison(benchmark::State& bench) {
  runCallLoop(bench,
              "local function f(a, b) return b end return function(t) local n = tonumber(t.n) local v "
              "for i = 1, n do v = f('day', 'turns') end return v end");
}
BENCHMARK(BM_PlainLuaCallsForComparison)->Unit(benchmark::kMillisecond);

// One whole cached run through the entry point: cache lookup, lock, marker
// line, intervals, request table, the call, and the result copied out.
void BM_CachedProcessPageRun(benchmark::State& bench) {
  test_support::ScratchDirectory dir;
  test_support::TestRef t = loadedRef();
  test_support::writeFile("scripts/process-page.lua", "return function(t) return t.text end");
  std::string page(static_cast<size_t>(bench.range(0)), 'x');
  for (size_t i = 0; i < page.size(); i += 61) page[i] = static_cast<char>('a' + i % 26);
  const Uri requested = *Uri::parseReference("/main.php?x=1");
  const Uri retrieved = *Uri::parseReference("/main.php");
  const Params params = {{"action", "use"}, {"whichitem", "25"}};
  benchmark::DoNotOptimize(run_process_page_script(t.ref, requested, retrieved, page, params));
  for (auto _ : bench) {
    PageScriptResult result = run_process_page_script(t.ref, requested, retrieved, page, params);
    benchmark::DoNotOptimize(result);
    dropLogs(t);
  }
  bench.SetBytesProcessed(bench.iterations() * static_cast<int64_t>(page.size()));
}
// 100 KB is the page of interest; 1 KB shows the fixed part of the cost.
BENCHMARK(BM_CachedProcessPageRun)->Arg(100 * 1024)->Arg(1024)->Unit(benchmark::kMicrosecond);

// What one copy of the page costs on this machine: a run needs two (into
// the interpreter and back out), whatever the bridge does.
void BM_CopyOf100KPageForComparison(benchmark::State& bench) {
  std::string page(100 * 1024, 'x');
  for (auto _ : bench) {
    std::string copy = page;
    benchmark::DoNotOptimize(copy);
  }
  bench.SetBytesProcessed(bench.iterations() * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_CopyOf100KPageForComparison)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace trevalo

BENCHMARK_MAIN();
