// How long a chat poll through the trevalo program takes while a page
// script holds the page worker for 200 ms, against the same poll while the
// page worker is idle, in one run. The poll goes through "scripts/chat.lua"
// and over the same game session's connection as the page.
//
// Reports, in microseconds, the median and the 99th percentile of both, and
// busy_over_idle: the ratio of the medians (aim: under 1.5).
// TREVALO_BENCH_SAMPLES sets the number of polls of each kind (default 50;
// every busy poll costs a 200 ms page).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/fake_game.h"
#include "testing/lua_scripts.h"
#include "testing/percentiles.h"
#include "testing/sockets.h"
#include "testing/trevalo_process.h"

namespace trevalo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCookie = "PHPSESSID=bench0chatter";

using test_support::Percentiles;
using test_support::percentiles;

std::string get(uint16_t port, const std::string& path) {
  const test_support::BrowserReply reply = test_support::browserRequest(port, "GET", path, kCookie);
  if (reply.code() != 200) throw std::runtime_error("unexpected answer for " + path + ": " + reply.statusLine);
  return reply.body;
}

// One chat poll; its time in microseconds.
double timedPoll(uint16_t port) {
  const auto start = Clock::now();
  const std::string body = get(port, "/newchatmessages.php?lasttime=1");
  const auto end = Clock::now();
  if (body.rfind("[chat]", 0) != 0) throw std::runtime_error("not a chat answer: " + body);
  return std::chrono::duration<double, std::micro>(end - start).count();
}

void BM_ChatPollWhileThePageWorkerIsHeld(benchmark::State& state) {
  unsetenv("TREVALO_USE_PROXY_SERVER");
  const char* setting = std::getenv("TREVALO_BENCH_SAMPLES");
  const size_t samples = setting ? std::stoul(setting) : 50;

  test_support::ScratchDirectory dir;
  for (const char* script : {"process-page", "printer", "automate"}) {
    test_support::writeFile(std::string("scripts/") + script + ".lua", "return function(t) return t.text end\n");
  }
  test_support::writeFile("scripts/chat.lua", "return function(t) return '[chat]' .. t.text end\n");
  // After its page, the intercept script says that it holds the page worker
  // and holds it for 200 ms.
  test_support::writeFile("scripts/intercept.lua",
                     "return function(t)\n"
                     "  local page, uri = submit_page('GET', t.requestpath)\n"
                     "  if t.requestpath == '/hold.php' then\n"
                     "    local mark = io.open('holding', 'w') mark:write('1') mark:close()\n"
                     "    os.execute('sleep 0.2')\n"
                     "  end\n"
                     "  return page, uri\n"
                     "end\n");
  test_support::markGameDataFresh(dir.path());
  test_support::FakeGame game;
  game.setReply("/newchatmessages.php", test_support::FakeReply::ok("<font>chat line</font>"));
  const uint16_t port = test_support::freeLocalPort();
  test_support::TrevaloProcess trevalo({dir.path(), dir.path() / "base", game.baseUrl(), port});

  std::vector<double> idle, busy;
  for (auto _ : state) {
    // Warm up: state load, script instances, the session's connection.
    for (int i = 0; i < 10; ++i) {
      get(port, "/main.php");
      timedPoll(port);
    }
    for (size_t i = 0; i < samples; ++i) {
      idle.push_back(timedPoll(port));

      std::filesystem::remove("holding");
      auto page = std::async(std::launch::async, [port] { return get(port, "/hold.php"); });
      if (!test_support::waitForFiles(dir.path(), [] { return std::filesystem::exists("holding"); })) {
        throw std::runtime_error("the page script did not start holding");
      }
      busy.push_back(timedPoll(port));
      if (page.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
        throw std::runtime_error("the page ended before the poll did: no hold measured");
      }
      page.get();
    }
  }
  const Percentiles quiet = percentiles(idle);
  const Percentiles held = percentiles(busy);
  state.counters["idle_median_us"] = quiet.median;
  state.counters["idle_p99_us"] = quiet.p99;
  state.counters["busy_median_us"] = held.median;
  state.counters["busy_p99_us"] = held.p99;
  state.counters["busy_over_idle"] = held.median / quiet.median;
}
BENCHMARK(BM_ChatPollWhileThePageWorkerIsHeld)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace trevalo

BENCHMARK_MAIN();
