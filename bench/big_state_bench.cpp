// What a big state costs the trevalo program: the character's ascension set
// holds TREVALO_BIG_STATE_VALUES values (default 100,000; about 4.5 MB of
// state text, so about 9 MB of row text per page load), seeded in the state
// database before the program starts. Then TREVALO_BIG_STATE_PAGES game
// pages (default 100) are asked for one after another, each its own
// browser connection, and the bench waits until every page has its
// page-load row.
//
// Cases (the argument): 0, the script hands the page on unchanged, so the
// state before and after a page is the same; 1, the script sets a value, so
// every page makes a new ascension map; 2, as 1 with the game's status
// answers 150 ms late, so rows wait for their statuses and the backlog
// fills.
//
// Reports the program's peak and final resident memory (VmHWM, VmRSS of
// /proc/<pid>/status) in MB, pages per second until the last answer, and
// the seconds until the last row was in the log.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "qeth/database.h"
#include "testing/fake_game.h"
#include "testing/lua_scripts.h"
#include "testing/pipeline_session.h"
#include "testing/sockets.h"
#include "testing/trevalo_process.h"

namespace trevalo {
namespace {

constexpr const char* kCookie = "PHPSESSID=bigstate0session";

long settingOr(const char* name, long fallback) {
  const char* setting = std::getenv(name);
  return setting ? std::stol(setting) : fallback;
}

// A line of /proc/<pid>/status ("VmHWM", "VmRSS") in MB.
double statusMb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024;
  }
  throw std::runtime_error("no " + field + " for process " + std::to_string(pid));
}

// The ascension set of the fake game's character (Hero, four ascensions
// done, so in its fifth) with values names of about 45 bytes of state text
// each, in the state database the program loads it from.
void seedState(const std::filesystem::path& base, long values) {
  std::filesystem::create_directories(base / "state");
  Database db((base / "state" / "character-Hero.state.sqlite3").string());
  execDatabase(db, "CREATE TABLE ascension_5(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));", {});
  execDatabase(db,
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(values) +
                   ") INSERT INTO ascension_5 SELECT printf('setting %06d', i), printf('value %06d of the run', i) "
                   "FROM n;",
               {});
}

// The rows in the character's page-load log so far (0 while it is missing
// or busy).
long loggedRows(const std::filesystem::path& base) {
  const std::filesystem::path log = base / "logs" / "raw" / "Hero-5.ascension-log.sqlite3";
  if (!std::filesystem::exists(log)) return 0;
  try {
    Database db(log.string(), Database::Mode::ReadOnly);
    const std::string table = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'pageloads';";
    if (queryDatabase(db, table, {}).empty()) return 0;
    const std::vector<DbRow> rows = queryDatabase(db, "SELECT count(*) FROM pageloads;", {});
    return rows.empty() || !rows[0][0] ? 0 : std::stol(*rows[0][0]);
  } catch (const std::exception&) {
    return 0;
  }
}

void askPage(uint16_t port, const std::string& target) {
  const test_support::BrowserReply reply = test_support::browserRequest(port, "GET", target, kCookie);
  if (reply.code() != 200 || reply.body.find("[printed]") == std::string::npos) {
    throw std::runtime_error("unexpected answer for " + target + ": " + reply.statusLine + " " +
                             reply.body.substr(0, 200));
  }
}

void BM_BigState(benchmark::State& state) {
  unsetenv("TREVALO_USE_PROXY_SERVER");
  const long values = settingOr("TREVALO_BIG_STATE_VALUES", 100000);
  const long pages = settingOr("TREVALO_BIG_STATE_PAGES", 100);
  const bool setsValue = state.range(0) >= 1;
  const bool slowStatus = state.range(0) >= 2;

  test_support::ScratchDirectory dir;
  const std::filesystem::path base = dir.path() / "base";
  seedState(base, values);
  test_support::writeMarkingScripts();
  test_support::writeFile("scripts/process-page.lua",
                     setsValue ? "return function(t) set_state('ascension', 'last page', t.query) return t.text end\n"
                               : "return function(t) return t.text end\n");
  test_support::markGameDataFresh(dir.path());
  test_support::FakeGame game;
  const uint16_t port = test_support::freeLocalPort();
  test_support::TrevaloProcess trevalo({dir.path(), base, game.baseUrl(), port});
  if (slowStatus) game.setReplyDelays(std::chrono::milliseconds(0), std::chrono::milliseconds(150));

  for (auto _ : state) {
    try {
      // The first page loads the state; its row is in before the count starts.
      askPage(port, "/big.php?n=0");
      if (!test_support::waitForFiles(base / "logs" / "raw", [&] { return loggedRows(base) >= 1; },
                                 std::chrono::seconds(60))) {
        throw std::runtime_error("the first page's row was not written within 60 s");
      }
      const long rowsBefore = loggedRows(base);
      const double startMb = statusMb(trevalo.pid(), "VmRSS");
      const auto start = std::chrono::steady_clock::now();
      for (long n = 1; n <= pages; ++n) {
        askPage(port, "/big.php?n=" + std::to_string(n));
        // The program's output is taken in too, so its pipe never fills.
        if (n % 20 == 0) trevalo.output();
      }
      const auto answered = std::chrono::steady_clock::now();
      const bool allLogged = test_support::waitForFiles(
          base / "logs" / "raw", [&] { return loggedRows(base) >= rowsBefore + pages; }, std::chrono::seconds(120));
      const auto logged = std::chrono::steady_clock::now();
      if (!allLogged) throw std::runtime_error("the page-load rows were not all written within 120 s");
      const double seconds = std::chrono::duration<double>(answered - start).count();
      state.counters["start_rss_MB"] = startMb;
      state.counters["peak_rss_MB"] = statusMb(trevalo.pid(), "VmHWM");
      state.counters["final_rss_MB"] = statusMb(trevalo.pid(), "VmRSS");
      state.counters["pages_per_s"] = static_cast<double>(pages) / seconds;
      state.counters["rows_done_s"] = std::chrono::duration<double>(logged - start).count();
    } catch (const std::exception& e) {
      const std::string output = trevalo.output();
      state.SkipWithError((std::string(e.what()) + "; the program's last output:\n" +
                          output.substr(output.size() > 2000 ? output.size() - 2000 : 0)).c_str());
      return;
    }
  }
  const std::string output = trevalo.output();
  if (output.find("Page loads wait for the page-load log") != std::string::npos) {
    state.SetLabel("backlog was full");
  }
}
BENCHMARK(BM_BigState)
    ->ArgName("case")
    ->DenseRange(0, 2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace trevalo

BENCHMARK_MAIN();
