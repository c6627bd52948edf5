// A burst of single state writes followed by one read that waits: how long
// after the last write was queued the read's answer arrives, with group
// commits (the default) and with one commit per write. And what one setState
// costs its caller on the real road: the session's status, the session's
// state database access and the owner threads, with a status of the size the
// game sends for a long-played character.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "qeth/database.h"
#include "qeth/util.h"
#include "state.h"
#include "testing/state_fixture.h"
#include "testing/test_ref.h"
#include "database/owners.h"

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
    auto [create, created] = dbOperationWithResult(DbTransaction::Shared, [](Database& db) {
      execDatabase(db, "CREATE TABLE IF NOT EXISTS character(name TEXT PRIMARY KEY, value TEXT)", {});
    });
    owners.openStateDatabase(file, create);
    created.get();

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kWrites; ++i) {
      std::string name = "name" + std::to_string(i);
      owners.openStateDatabase(file, DbOperation(DbTransaction::Shared, [name](Database& db) {
                                 execDatabase(db, "INSERT OR REPLACE INTO character(name, value) VALUES(?, ?)",
                                              {name, "value"});
                               }));
    }
    const auto lastQueued = std::chrono::steady_clock::now();
    auto [read, rows] = dbOperationWithResult(
        DbTransaction::Shared, [](Database& db) { return queryDatabase(db, "SELECT count(*) FROM character", {}); });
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

// setState on the day set, timed from the caller's side. Arguments: the
// number of inventory items in the status (1,500 make an 18 KB status), the
// size in MiB of one value kept in the character set beside the writes, and
// how many names the writes go to (the size of the day set they change).
void BM_SetStateThroughOwners(benchmark::State& state) {
  const int names = static_cast<int>(state.range(2));
  const int items = static_cast<int>(state.range(0));
  const size_t bigValue = static_cast<size_t>(state.range(1)) << 20;
  test_support::TempTrevaloDirectory dir;
  auto owners = std::make_shared<DatabaseOwners>();
  test_support::TestRef t = test_support::makeTestRef();
  t.ref.otherStuff.connection.cookie = requestCookie("PHPSESSID=abc123");
  t.ref.otherStuff.sessionData.stateDatabase = makeStateDatabaseAccess(owners);
  test_support::installFakePages(t.ref, test_support::largeStatusText("Bench", 11, 3, items));
  loadStateFromDatabase(t.ref);
  RefType readable = t.ref;
  readable.stateValid = true;
  if (bigValue) setState(readable, "character", "big", std::string(bigValue, 'x'));

  int i = 0;
  for (auto _ : state) {
    setState(readable, "day", "name" + std::to_string(i % names), "value" + std::to_string(i));
    ++i;
  }

  // Everything queued has run before the owners go.
  auto [read, rows] = dbOperationWithResult(
      DbTransaction::Shared, [](Database& db) { return queryDatabase(db, "SELECT count(*) FROM day_12_3", {}); });
  owners->openStateDatabase("character-Bench.state.sqlite3", read);
  const std::vector<DbRow> count = rows.get();
  const std::string expected = std::to_string(std::min(i, names));
  if (count.size() != 1 || count[0][0] != expected) state.SkipWithError("writes missing from the table");
  state.counters["status_bytes"] = static_cast<double>(test_support::largeStatusText("Bench", 11, 3, items).size());
}
BENCHMARK(BM_SetStateThroughOwners)
    ->ArgNames({"items", "big_value_mib", "day_names"})
    ->Args({1, 0, 200})
    ->Args({1500, 0, 200})
    ->Args({1500, 16, 200})
    ->Args({1500, 0, 20})
    ->Unit(benchmark::kMicrosecond);

// One write that its caller waits for until it is committed, alone: what a
// single state value or a single page-load row costs on disk, with no other
// write to share its commit. Argument: 0 a state value, 1 a page-load row
// of a 20 KB page.
void BM_OneCommittedWrite(benchmark::State& state) {
  const bool row = state.range(0) != 0;
  test_support::TempTrevaloDirectory dir;
  DatabaseOwners owners;
  const std::string file = row ? "Bench-1.ascension-log.sqlite3" : "character-Bench.state.sqlite3";
  const auto queue = [&](DbOperation operation) {
    if (row) {
      owners.openLogDatabase(file, std::move(operation));
    } else {
      owners.openStateDatabase(file, std::move(operation));
    }
  };
  auto [create, created] = dbOperationWithResult(DbTransaction::Shared, [](Database& db) {
    execDatabase(db, "CREATE TABLE IF NOT EXISTS character(name TEXT PRIMARY KEY, value TEXT)", {});
  });
  queue(create);
  created.get();
  const std::string page(20 * 1024, 'p');
  int i = 0;
  for (auto _ : state) {
    const std::string n = std::to_string(i++);
    auto [write, written] = dbOperationWithResult(DbTransaction::Shared, [&, n](Database& db) {
      if (row) {
        execDatabase(db,
                     "INSERT INTO pageloads(time, statusbefore, statusafter, sessionid, requestedurl, pagetext) "
                     "VALUES(?, ?, ?, ?, ?, ?)",
                     {n, "{}", "{}", "abc123", "/fight.php", page});
      } else {
        execDatabase(db, "INSERT OR REPLACE INTO character(name, value) VALUES(?, ?)", {"name" + n, "value"});
      }
    });
    queue(write);
    written.get();
  }
}
BENCHMARK(BM_OneCommittedWrite)->ArgName("pageload_row")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace trevalo

BENCHMARK_MAIN();
