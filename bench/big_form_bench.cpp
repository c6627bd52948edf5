// What one big form costs: a POST whose one field holds TREVALO_BENCH_FORM_MB
// megabytes (default 60) goes through the trevalo program (scripts that
// hand the page on unchanged, the page-load log, the state and status work)
// to the fake game, after a few small pages have warmed the program up.
//
// Reports the program's peak resident memory (VmHWM) before and after the
// form, the growth as a multiple of the form's size, what stays resident
// (VmRSS) after it, and the bytes the form added to the four text logs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "testing/fake_game.h"
#include "testing/lua_scripts.h"
#include "testing/sockets.h"
#include "testing/trevalo_process.h"

namespace trevalo {
namespace {

// A memory figure of the process from its status ("VmHWM": the peak
// resident set, "VmRSS": the resident set now), in bytes.
double residentFigure(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = name + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) * 1024;
  }
  throw std::runtime_error("no " + name + " for the program");
}

double peakResident(pid_t pid) { return residentFigure(pid, "VmHWM"); }

double textLogBytes(const std::filesystem::path& directory) {
  double bytes = 0;
  for (const char* log : {"files-downloaded.txt", "timing-log.txt", "lua-log.txt", "http-log.txt"}) {
    std::error_code error;
    auto size = std::filesystem::file_size(directory / log, error);
    if (!error) bytes += static_cast<double>(size);
  }
  return bytes;
}

void askPage(uint16_t port, const std::string& request) {
  const std::string answer = test_support::exchange(port, request);
  if (answer.compare(0, 12, "HTTP/1.1 200") != 0) {
    throw std::runtime_error("unexpected answer: " + answer.substr(0, 200));
  }
}

void BM_BigFormPost(benchmark::State& state) {
  unsetenv("TREVALO_USE_PROXY_SERVER");
  const char* setting = std::getenv("TREVALO_BENCH_FORM_MB");
  const size_t formBytes = (setting ? std::stoul(setting) : 60) * 1000 * 1000;

  test_support::ScratchDirectory dir;
  for (const char* script : {"process-page", "printer", "automate", "chat"}) {
    test_support::writeFile(std::string("scripts/") + script + ".lua", "return function(t) return t.text end\n");
  }
  test_support::writeFile("scripts/intercept.lua",
                     "return function(t) local p, u = submit_page(t.request_type, t.requestpath, "
                     "loadstring(parse_table_string(t.raw_input_params))()) return p, u end\n");
  test_support::markGameDataFresh(dir.path());
  test_support::FakeGame game;
  const uint16_t port = test_support::freeLocalPort();
  test_support::TrevaloProcess trevalo({dir.path(), dir.path() / "base", game.baseUrl(), port});
  const std::string head = "Host: 127.0.0.1\r\nCookie: PHPSESSID=bench0session\r\n";
  const std::string body = "field=" + std::string(formBytes, 'x');

  for (auto _ : state) {
    try {
      for (int i = 0; i < 5; ++i) askPage(port, "GET /main.php HTTP/1.1\r\n" + head + "\r\n");
      const double peakBefore = peakResident(trevalo.pid());
      const double logsBefore = textLogBytes(dir.path());
      askPage(port, "POST /main.php HTTP/1.1\r\n" + head + "Content-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body);
      // The answer is out before the page-load row and the log lines are
      // written: a small page after it waits for the page worker, and the
      // logs are read once they stop growing.
      askPage(port, "GET /main.php HTTP/1.1\r\n" + head + "\r\n");
      test_support::waitForFiles(dir.path(), [] { return false; }, std::chrono::seconds(2));
      const double peakAfter = peakResident(trevalo.pid());
      state.counters["peak_before_MB"] = peakBefore / 1e6;
      state.counters["peak_after_MB"] = peakAfter / 1e6;
      // What the form leaves held once it is answered and logged.
      state.counters["resident_after_MB"] = residentFigure(trevalo.pid(), "VmRSS") / 1e6;
      state.counters["growth_per_form_byte"] = (peakAfter - peakBefore) / static_cast<double>(body.size());
      state.counters["text_log_MB"] = (textLogBytes(dir.path()) - logsBefore) / 1e6;
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}
BENCHMARK(BM_BigFormPost)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace trevalo

BENCHMARK_MAIN();
