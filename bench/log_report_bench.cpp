// The report of a long ascension: a log of 5,000 page loads of about 40 KB
// each (fights, adventure results and other pages over 25 days), turned
// into its report page the way a player's "/custom-logs?which=" request does
// it: the copy into the scratch file, the rendering with one page-text
// query per described turn, and the report file. Reports the wall time per
// report and the peak resident memory of the process.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <string>

#include "log_parser/log_pages.h"
#include "testing/pageload_log.h"
#include "testing/sample_pages.h"
#include "testing/state_fixture.h"
#include "testing/temp_directory.h"

namespace trevalo {
namespace {

constexpr int kPageLoads = 5000;
constexpr size_t kPageBytes = 40000;

double peakResidentMegabytes() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// The page of load i: a fight, an adventure with its results box, or a page
// of the town, with the marks the descriptions look for.
std::string pageText(int i) {
  std::string page = test_support::samplePage(kPageBytes, static_cast<unsigned>(i));
  std::string mark;
  switch (i % 3) {
    case 0:
      mark = ">You're fighting <span id='monname'>monster " + std::to_string(i % 97) + "</span><";
      break;
    case 1:
      mark = "<td style=\"color: white;\" align=center bgcolor=blue><b>Adventure Results:</b></td></tr><tr><td "
             "style=\"padding: 5px; border: 1px solid blue;\"><center><table><tr><td><center><b>Result " +
             std::to_string(i) + "</b>";
      break;
    default:
      mark = "<tr><td style=\"color: white;\" align=center bgcolor=blue><b>Town</b></td></tr>";
  }
  return page.replace(page.size() / 2, mark.size(), mark);
}

struct GeneratedLog {
  test_support::TempTrevaloDirectory base;
  test_support::TempDirectory work{"trevalo-report-bench"};
  test_support::WorkingDirectory inside{work.path()};
  double baselineMegabytes = 0;

  GeneratedLog() {
    test_support::PageloadLogWriter log("Bench", 1);
    test_support::LogStatus before, after;
    for (int i = 0; i < kPageLoads; ++i) {
      // Most loads spend a turn; every fourth is a page of the same turn.
      before = after;
      before.day = 1 + i / 200;
      after.turns = before.turns + (i % 4 == 3 ? 0 : 1);
      after.zone = "Zone " + std::to_string(i / 40 % 30);
      after.container = "Container " + std::to_string(i / 120 % 8);
      after.muscle = before.muscle + (i % 5 == 0 ? 1 : 0);
      const std::string path = i % 3 == 0 ? "/fight.php" : i % 3 == 1 ? "/adventure.php" : "/town.php";
      log.add(test_support::statusJson(before), path + "?i=" + std::to_string(i), path, pageText(i),
              test_support::statusJson(after));
      if (i % 100 == 99) log.flush();  // keeps the queued rows few
    }
    log.flush();
    baselineMegabytes = peakResidentMegabytes();
  }
};

void BM_ReportOfALongAscension(benchmark::State& state) {
  static GeneratedLog* log = new GeneratedLog();  // made once, kept for every run
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string page = logs_page("Bench-1");
    bytes = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["report_bytes"] = static_cast<double>(bytes);
  state.counters["peak_rss_MB"] = peakResidentMegabytes();
  state.counters["peak_rss_before_MB"] = log->baselineMegabytes;
}
BENCHMARK(BM_ReportOfALongAscension)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace trevalo

BENCHMARK_MAIN();
