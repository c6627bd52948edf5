// A burst of single state writes followed by one read that waits: how long
// after the last write was queued the read's answer arrives, with group
// commits (the default) and with one commit per write.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "qeth/database.h"
#include "trevalo_server/database_owners.h"

namespace trevalo {
namespace {

constexpr int kWrites = 10000;

void BM_SingleStateWritesThenRead(benchmark::State& state) {
  const bool groupCommits = state.range(0) != 0;
  char pattern[] = "/tmp/trevalo-bench-XXXXXX";
  if (!::mkdtemp(pattern)) {
    state.SkipWithError("no scratch directory");
    return;
  }
  const std::string base = pattern;
  ::setenv("TREVALO_DIRECTORY", base.c_str(), 1);

  double totalMs = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string file = "character-Bench" + std::to_string(round++) + ".state.sqlite3";
    DatabaseOwners::Options options;
    options.groupCommits = groupCommits;
    DatabaseOwners owners(options);
    auto [create, created] = dbOperationWithResult([](Database& db) {
      execDatabase(db, "CREATE TABLE IF NOT EXISTS character(name TEXT PRIMARY KEY, value TEXT)", {});
    });
    owners.openStateDatabase(file, create);
    created.get();

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kWrites; ++i) {
      std::string name = "name" + std::to_string(i);
      owners.openStateDatabase(file, [name](Database& db) {
        execDatabase(db, "INSERT OR REPLACE INTO character(name, value) VALUES(?, ?)", {name, "value"});
      });
    }
    const auto lastQueued = std::chrono::steady_clock::now();
    auto [read, rows] = dbOperationWithResult(
        [](Database& db) { return queryDatabase(db, "SELECT count(*) FROM character", {}); });
    owners.openStateDatabase(file, read);
    const std::vector<DbRow> count = rows.get();
    const auto answered = std::chrono::steady_clock::now();

    if (count.size() != 1 || count[0][0] != std::to_string(kWrites)) {
      state.SkipWithError("rows missing after the read");
      break;
    }
    const double ms = std::chrono::duration<double, std::milli>(answered - lastQueued).count();
    totalMs += ms;
    state.SetIterationTime(std::chrono::duration<double>(answered - start).count());
  }
  state.counters["read_after_last_write_ms"] =
      benchmark::Counter(totalMs / (round ? round : 1), benchmark::Counter::kDefaults);
  ::unsetenv("TREVALO_DIRECTORY");
  std::filesystem::remove_all(base);
}

// One commit per write pays one disk sync per write, so it runs once only.
BENCHMARK(BM_SingleStateWritesThenRead)
    ->ArgName("group_commits")
    ->Arg(1)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SingleStateWritesThenRead)
    ->ArgName("group_commits")
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trevalo

BENCHMARK_MAIN();
