// Costs of the state operations that run on every page request and every
// script state access: the unchanged-identity load, a read, and a write with
// its queueing (the owner thread runs the statements meanwhile).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "qeth/api.h"
#include "qeth/util.h"
#include "page_load_log.h"
#include "state.h"
#include "testing/state_fixture.h"
#include "testing/test_ref.h"
#include "database/owners.h"

namespace trevalo {
namespace {

// The real owner threads: their group commits keep up with the writes, so
// the queue does not grow while a write is timed.
struct Loaded {
  test_support::TempTrevaloDirectory dir;
  std::shared_ptr<DatabaseOwners> owners = std::make_shared<DatabaseOwners>();
  test_support::TestRef t = test_support::makeTestRef();
  RefType readable;

  Loaded() {
    t.ref.otherStuff.connection.cookie = requestCookie("PHPSESSID=abc123");
    t.ref.otherStuff.sessionData.stateDatabase = makeStateDatabaseAccess(owners);
    test_support::installFakePages(t.ref, test_support::statusText("Hero", 11, 3));
    loadStateFromDatabase(t.ref);
    readable = t.ref;
    readable.stateValid = true;
    for (int i = 0; i < 200; ++i) setState(readable, "day", "name" + std::to_string(i), "value");
  }
};

void BM_UnchangedIdentityLoad(benchmark::State& s) {
  Loaded l;
  for (auto _ : s) benchmark::DoNotOptimize(loadStateFromDatabase(l.t.ref));
}
BENCHMARK(BM_UnchangedIdentityLoad);

void BM_GetState(benchmark::State& s) {
  Loaded l;
  for (auto _ : s) benchmark::DoNotOptimize(getState(l.readable, "day", "name100"));
}
BENCHMARK(BM_GetState);

void BM_SetStateDay(benchmark::State& s) {
  Loaded l;
  int i = 0;
  for (auto _ : s) setState(l.readable, "day", "name" + std::to_string(i++ % 200), "other");
}
BENCHMARK(BM_SetStateDay);

// The text of a state of 1,000 values, as every page-load row records it
// twice (before and after the page).
void BM_StateText(benchmark::State& s) {
  StateMap values;
  for (int i = 1; i <= 1000; ++i) values["value " + std::to_string(i)] = "a value of some length " + std::to_string(i);
  LoadedState state;
  state.ascension = SharedStateMap(std::move(values));
  size_t bytes = 0;
  for (auto _ : s) {
    std::string text = stateText(state);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  s.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_StateText);

void BM_ParseApiInfo(benchmark::State& s) {
  const std::string status = test_support::statusText("Hero", 11, 3);
  for (auto _ : s) benchmark::DoNotOptimize(parseApiInfo(status));
}
BENCHMARK(BM_ParseApiInfo);

}  // namespace
}  // namespace trevalo

BENCHMARK_MAIN();
