// A long session through the trevalo program: 10,000 game pages of 20 KB,
// each followed by a chat poll through the chat handler, every request a
// connection of its own, the page's script setting a state value and every
// page logged. Every 1,000
// pages the program's resident memory (VmRSS of /proc/<pid>/status) and its
// open descriptors (/proc/<pid>/fd) are taken.
//
// Reports each sample (rss_kb_<pages>, fds_<pages>) and the change over the
// last half of the run (rss_growth_last_half_kb, fds_growth_last_half).
// TREVALO_SOAK_PAGES sets the number of pages (default 10000; samples are
// taken every tenth of it).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/fake_game.h"
#include "testing/lua_scripts.h"
#include "testing/pipeline_session.h"
#include "testing/sockets.h"
#include "testing/trevalo_process.h"

namespace trevalo {
namespace {

constexpr const char* kCookie = "PHPSESSID=soak0session";

// Resident memory of the process in kB.
long residentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  throw std::runtime_error("no VmRSS for process " + std::to_string(pid));
}

long openDescriptors(pid_t pid) {
  long count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Asks for target and checks that the answer has the code and holds wanted.
void expectAnswer(uint16_t port, const std::string& target, int code, const std::string& wanted) {
  const test_support::BrowserReply reply = test_support::browserRequest(port, "GET", target, kCookie);
  if (reply.code() != code || reply.body.find(wanted) == std::string::npos) {
    throw std::runtime_error("unexpected answer for " + target + ": " + reply.statusLine + " " +
                             reply.body.substr(0, 200));
  }
}

void BM_Soak(benchmark::State& state) {
  unsetenv("TREVALO_USE_PROXY_SERVER");
  const char* setting = std::getenv("TREVALO_SOAK_PAGES");
  const long pages = setting ? std::stol(setting) : 10000;
  const long every = std::max(1L, pages / 10);

  test_support::ScratchDirectory dir;
  test_support::writeMarkingScripts();
  test_support::writeFile("scripts/process-page.lua",
                     "return function(t) set_state('ascension', 'last page', t.query) return t.text end\n");
  test_support::markGameDataFresh(dir.path());
  test_support::FakeGame game;
  const std::string frame = test_support::gamePage("");
  game.setReply("/soak.php", test_support::FakeReply::ok(test_support::gamePage(std::string(20 * 1024 - frame.size(), 'x'))));
  const uint16_t port = test_support::freeLocalPort();
  test_support::TrevaloProcess trevalo({dir.path(), dir.path() / "base", game.baseUrl(), port});

  struct Sample {
    long pages, rssKb, fds;
  };
  std::vector<Sample> samples;
  for (auto _ : state) {
    try {
      samples.push_back({0, residentKb(trevalo.pid()), openDescriptors(trevalo.pid())});
      for (long n = 1; n <= pages; ++n) {
        expectAnswer(port, "/soak.php?n=" + std::to_string(n), 200, "[printed]");
        // The chat handler fetches the poll and runs it through the chat script.
        expectAnswer(port, "/newchatmessages.php?lasttime=" + std::to_string(n), 200, "/newchatmessages.php");
        if (n % every == 0) {
          // The program's output is taken in too, so its pipe never fills.
          trevalo.output();
          samples.push_back({n, residentKb(trevalo.pid()), openDescriptors(trevalo.pid())});
        }
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  std::printf("%8s %10s %6s\n", "pages", "VmRSS kB", "fds");
  for (const Sample& s : samples) {
    std::printf("%8ld %10ld %6ld\n", s.pages, s.rssKb, s.fds);
    state.counters["rss_kb_" + std::to_string(s.pages)] = static_cast<double>(s.rssKb);
    state.counters["fds_" + std::to_string(s.pages)] = static_cast<double>(s.fds);
  }
  const Sample& half = samples[samples.size() / 2];
  const Sample& last = samples.back();
  state.counters["rss_growth_last_half_kb"] = static_cast<double>(last.rssKb - half.rssKb);
  state.counters["fds_growth_last_half"] = static_cast<double>(last.fds - half.fds);
}
BENCHMARK(BM_Soak)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace trevalo

BENCHMARK_MAIN();
