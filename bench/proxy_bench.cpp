// What the proxy adds to a game page: sequential GETs of a 20 KB and a
// 200 KB page through the trevalo program (five scripts that hand the page
// on unchanged, the page-load log, the state and status work of every
// request) against the same pages fetched straight from the fake game, one
// request of each kind in turn, in one run. Every request is a connection
// of its own, as the browser's are with the proxy.
//
// Reports, in microseconds, the median and the 99th percentile of each and
// the added median (proxy minus direct). TREVALO_BENCH_SAMPLES sets the
// number of requests of each kind (default 2000).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/fake_game.h"
#include "testing/lua_scripts.h"
#include "testing/sockets.h"
#include "testing/trevalo_process.h"

namespace trevalo {
namespace {

using Clock = std::chrono::steady_clock;

struct Percentiles {
  double median = 0;
  double p99 = 0;
};

Percentiles percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))]; };
  return {at(0.5), at(0.99)};
}

// One GET on a connection of its own; its time in microseconds.
double timedGet(uint16_t port, const std::string& path, size_t expectedAtLeast) {
  const std::string request = "GET " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: PHPSESSID=bench0session\r\n"
                              "User-Agent: Mozilla/5.0 Chrome/120.0\r\nConnection: close\r\n\r\n";
  const auto start = Clock::now();
  const std::string answer = testing::exchange(port, request);
  const auto end = Clock::now();
  if (answer.size() < expectedAtLeast || answer.compare(0, 12, "HTTP/1.1 200") != 0) {
    throw std::runtime_error("unexpected answer for " + path + ": " + answer.substr(0, 200));
  }
  return std::chrono::duration<double, std::micro>(end - start).count();
}

void BM_ProxyAgainstDirect(benchmark::State& state) {
  unsetenv("TREVALO_USE_PROXY_SERVER");
  const char* setting = std::getenv("TREVALO_BENCH_SAMPLES");
  const size_t samples = setting ? std::stoul(setting) : 2000;

  testing::ScratchDirectory dir;
  for (const char* script : {"process-page", "printer", "automate", "chat"}) {
    testing::writeFile(std::string("scripts/") + script + ".lua", "return function(t) return t.text end\n");
  }
  testing::writeFile("scripts/intercept.lua",
                     "return function(t) return submit_page('GET', t.requestpath) end\n");
  testing::markGameDataFresh(dir.path());

  testing::FakeGame game;
  struct Page {
    std::string path;
    size_t size;
  };
  const Page pages[] = {{"/page20k.php", 20 * 1024}, {"/page200k.php", 200 * 1024}};
  for (const auto& page : pages) {
    const std::string frame = testing::gamePage("");
    game.setReply(page.path, testing::FakeReply::ok(testing::gamePage(std::string(page.size - frame.size(), 'x'))));
  }
  const uint16_t port = testing::freeLocalPort();
  testing::TrevaloProcess trevalo({dir.path(), dir.path() / "base", game.baseUrl(), port});

  std::vector<double> proxy[2], direct[2];
  for (auto _ : state) {
    try {
      // Warm up: the first page loads the state and makes the script instances.
      for (int i = 0; i < 20; ++i) {
        for (const auto& page : pages) {
          timedGet(port, page.path, page.size);
          timedGet(game.server().port(), page.path, page.size);
        }
      }
      for (size_t i = 0; i < samples; ++i) {
        for (size_t p = 0; p < 2; ++p) {
          proxy[p].push_back(timedGet(port, pages[p].path, pages[p].size));
          direct[p].push_back(timedGet(game.server().port(), pages[p].path, pages[p].size));
        }
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  const char* names[] = {"20k", "200k"};
  for (size_t p = 0; p < 2; ++p) {
    const Percentiles viaProxy = percentiles(proxy[p]);
    const Percentiles straight = percentiles(direct[p]);
    state.counters[std::string("proxy_") + names[p] + "_median_us"] = viaProxy.median;
    state.counters[std::string("proxy_") + names[p] + "_p99_us"] = viaProxy.p99;
    state.counters[std::string("direct_") + names[p] + "_median_us"] = straight.median;
    state.counters[std::string("direct_") + names[p] + "_p99_us"] = straight.p99;
    state.counters[std::string("added_") + names[p] + "_median_us"] = viaProxy.median - straight.median;
  }
}
BENCHMARK(BM_ProxyAgainstDirect)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace trevalo

BENCHMARK_MAIN();
