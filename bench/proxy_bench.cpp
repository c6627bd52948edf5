// What the proxy adds to a game page, measured against a fake game that
// behaves as a player's game server does. Every page is a GET on a browser
// connection of its own with the session's cookie, through the trevalo
// program with five scripts that hand the page on unchanged (the intercept
// script loads it with submit_page), a state of 1,000 values that every
// page-load row records, and a 15 KB status answer (1,500 inventory items).
// Each proxy fetch is followed by a direct fetch of the same page from the
// fake game, so both see the same machine in one run.
//
// Scenarios, each with a program and a fake game of its own:
// - "nodelay": pages of 2 KB, 20 KB, 200 KB and 2 MB from a server that sets
//   TCP_NODELAY and writes each reply in one piece;
// - "nagle": the same pages from a server that leaves Nagle's algorithm on
//   and writes each reply's head and body apart, as common servers do;
// - "slow game": 20 KB pages from a server whose replies take 40 ms and
//   whose status answers take 30 ms more; the page-processing script sets a
//   state value on one page ("sets state") and not on the other;
// - "slow+100ms": the slow game with 100 ms between a page and the next
//   click (a player reading), so the status after each page, which takes
//   the session's connection right behind its page, is in before the next;
// - "4 browsers": four browsers (sessions of their own) asking for 20 KB
//   pages at once, each alternating proxy and direct fetches.
//
// Printed per scenario and page: median, 90th and 99th percentile of the
// proxy and the direct fetches (microseconds), the added median, how many
// proxy answers came more than 10 ms after their direct fetch's time, and
// the program's cost per page: CPU time (utime + stime of /proc/<pid>/stat,
// all threads, ended ones included) and context switches, counted twice:
// by kernel counters that follow every thread the program starts ("all"),
// and from /proc/<pid>/task/*/status ("live": only threads that live through
// the whole page, which leaves out the short-lived threads of each page).
// A page's cost runs from the start of its proxy fetch to the start of the
// next one, so work the program does after answering is counted. The
// machine's load average is printed at the start and the end.
//
// TREVALO_BENCH_ROUNDS sets the rounds (one proxy and one direct fetch of
// every page) of the "nodelay", "nagle" and "4 browsers" scenarios
// (default 50, per browser in "4 browsers"); "slow game" runs a fifth of
// them, at least 10. TREVALO_BENCH_ONLY, if set, runs only the scenarios
// whose names it contains ("nodelay,4 browsers").
#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_game.h"
#include "testing/lua_scripts.h"
#include "testing/percentiles.h"
#include "testing/sockets.h"
#include "testing/trevalo_process.h"

namespace trevalo {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using test_support::Percentiles;
using test_support::percentiles;

// ------------------------------------------------------ the program's cost

// Context switches of a process and of every thread it starts from now on,
// ended threads included: one inheriting software counter per thread that
// exists when it is made. Unavailable when the kernel refuses the counters.
class SwitchCounters {
 public:
  explicit SwitchCounters(pid_t pid) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      perf_event_attr attr{};
      attr.type = PERF_TYPE_SOFTWARE;
      attr.size = sizeof attr;
      attr.config = PERF_COUNT_SW_CONTEXT_SWITCHES;
      attr.inherit = 1;
      const pid_t tid = std::stoi(entry.path().filename().string());
      FileDescriptor fd(static_cast<int>(::syscall(SYS_perf_event_open, &attr, tid, -1, -1, 0)));
      if (fd) {
        counters_.push_back(std::move(fd));
      } else if (errno != ESRCH) {  // (a thread that has just ended is no loss)
        std::fprintf(stderr, "no context-switch counters: %s\n", std::strerror(errno));
        counters_.clear();
        return;
      }
    }
  }
  bool available() const { return !counters_.empty(); }
  long total() const {
    long sum = 0;
    for (const auto& fd : counters_) {
      uint64_t value = 0;
      if (::read(fd.get(), &value, sizeof value) == sizeof value) sum += static_cast<long>(value);
    }
    return sum;
  }

 private:
  std::vector<FileDescriptor> counters_;
};

// The program's counters at one moment.
struct Snapshot {
  double cpuUs = 0;                 // utime + stime of all its threads
  std::map<int, long> liveSwitches;  // per live thread: voluntary + nonvoluntary
  long allSwitches = 0;             // from SwitchCounters
};

// What the program spent over some pages.
struct Cost {
  double cpuUs = 0;
  long liveSwitches = 0;
  long allSwitches = 0;
  size_t pages = 0;
  void add(const Snapshot& from, const Snapshot& to) {
    cpuUs += to.cpuUs - from.cpuUs;
    allSwitches += to.allSwitches - from.allSwitches;
    for (const auto& [tid, count] : to.liveSwitches) {
      auto before = from.liveSwitches.find(tid);
      if (before != from.liveSwitches.end()) liveSwitches += count - before->second;
    }
    ++pages;
  }
};

double cpuMicroseconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold blanks): state is field 3,
  // utime and stime are fields 14 and 15.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n >= 14) ticks += std::stod(field);
  }
  return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long switchesOfThread(const std::filesystem::path& status) {
  std::ifstream in(status);
  long sum = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("ctxt_switches:") != std::string::npos) sum += std::stol(line.substr(line.find(':') + 1));
  }
  return sum;
}

Snapshot snapshot(pid_t pid, const SwitchCounters& counters) {
  Snapshot s;
  s.cpuUs = cpuMicroseconds(pid);
  std::error_code ignored;  // a thread may end while the list is read
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    s.liveSwitches[std::stoi(entry.path().filename().string())] = switchesOfThread(entry.path() / "status");
  }
  s.allSwitches = counters.total();
  return s;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// --------------------------------------------------------------- fetching

// One GET on a connection of its own; its time in microseconds.
double timedGet(uint16_t port, const std::string& path, const std::string& cookie, size_t expectedAtLeast) {
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie +
                              "\r\nUser-Agent: Mozilla/5.0 Chrome/120.0\r\nConnection: close\r\n\r\n";
  const auto start = Clock::now();
  const std::string answer = test_support::exchange(port, request);
  const auto end = Clock::now();
  if (answer.size() < expectedAtLeast || answer.compare(0, 12, "HTTP/1.1 200") != 0) {
    throw std::runtime_error("unexpected answer for " + path + ": " + answer.substr(0, 200));
  }
  return std::chrono::duration<double, std::micro>(end - start).count();
}

struct Page {
  std::string name;
  std::string path;
  size_t size;
};

// The timings and the cost of one page in one scenario.
struct Result {
  std::string scenario;
  std::string page;
  std::vector<double> proxy, direct;
  Cost cost;
};

constexpr const char* kProcessPage = R"(return function(t)
  if t.path == '/seed.php' then
    for i = 1, 1000 do set_state('ascension', 'value ' .. i, 'a value of some length ' .. i) end
  elseif t.path == '/set.php' then
    set_state('ascension', 'last page', t.query)
  end
  return t.text
end
)";

// The program, its scripts and its fake game for one scenario.
class Setup {
 public:
  enum class Server { NoDelay, Nagle, Slow };

  Setup(Server server, const std::vector<Page>& pages) {
    for (const char* script : {"printer", "automate", "chat"}) {
      test_support::writeFile(std::string("scripts/") + script + ".lua", "return function(t) return t.text end\n");
    }
    test_support::writeFile("scripts/process-page.lua", kProcessPage);
    test_support::writeFile("scripts/intercept.lua", "return function(t) return submit_page('GET', t.requestpath) end\n");
    test_support::markGameDataFresh(dir_.path());
    game_.setInventoryItems(1500);
    game_.server().setNagleMode(server == Server::Nagle);
    if (server == Server::Slow) game_.setReplyDelays(40ms, 30ms);
    const std::string frame = test_support::gamePage("");
    for (const auto& page : pages) {
      game_.setReply(page.path, test_support::FakeReply::ok(test_support::gamePage(std::string(page.size - frame.size(), 'x'))));
    }
    game_.setReply("/seed.php", test_support::FakeReply::ok(test_support::gamePage("seed")));
    trevalo_ = std::make_unique<test_support::TrevaloProcess>(
        test_support::TrevaloProcess::Options{dir_.path(), dir_.path() / "base", game_.baseUrl(), test_support::freeLocalPort()});
    // Made before any session exists, so they follow every thread of it.
    counters_ = std::make_unique<SwitchCounters>(trevalo_->pid());
  }

  uint16_t proxyPort() const { return trevalo_->port(); }
  uint16_t directPort() { return game_.server().port(); }
  Snapshot now() const { return snapshot(trevalo_->pid(), *counters_); }
  bool countsAllSwitches() const { return counters_->available(); }
  // Takes in the program's output, so its pipe never fills.
  void drainOutput() { trevalo_->output(); }

  // The session's first page loads the state; this one also fills it.
  void seed(const std::string& cookie) { timedGet(proxyPort(), "/seed.php", cookie, 100); }

 private:
  test_support::ScratchDirectory dir_;
  test_support::FakeGame game_;  // before the program, which is ended first
  std::unique_ptr<test_support::TrevaloProcess> trevalo_;
  std::unique_ptr<SwitchCounters> counters_;
};

constexpr size_t kWarmUpRounds = 5;

// One browser: every round fetches each page through the proxy, then
// directly; each page's cost runs to the next proxy fetch.
// pause: the player's time on a page before the next click, after each
// page's direct fetch.
std::vector<Result> runOneBrowser(Setup& setup, const std::string& scenario, const std::vector<Page>& pages,
                                  size_t rounds, std::chrono::milliseconds pause = 0ms) {
  const std::string cookie = "PHPSESSID=bench0session";
  setup.seed(cookie);
  for (size_t i = 0; i < kWarmUpRounds; ++i) {
    for (const auto& page : pages) {
      timedGet(setup.proxyPort(), page.path, cookie, page.size);
      timedGet(setup.directPort(), page.path, cookie, page.size);
    }
  }
  setup.drainOutput();
  std::vector<Result> results;
  for (const auto& page : pages) results.push_back(Result{scenario, page.name, {}, {}, {}});
  std::optional<size_t> last;
  Snapshot lastStart;
  for (size_t round = 0; round < rounds; ++round) {
    for (size_t p = 0; p < pages.size(); ++p) {
      Snapshot start = setup.now();
      if (last) results[*last].cost.add(lastStart, start);
      last = p;
      lastStart = std::move(start);
      results[p].proxy.push_back(timedGet(setup.proxyPort(), pages[p].path, cookie, pages[p].size));
      results[p].direct.push_back(timedGet(setup.directPort(), pages[p].path, cookie, pages[p].size));
      if (pause > 0ms) std::this_thread::sleep_for(pause);
    }
    if (round % 20 == 19) setup.drainOutput();
  }
  if (last) results[*last].cost.add(lastStart, setup.now());
  return results;
}

// Four browsers at once, each a session of its own, each alternating proxy
// and direct fetches of the page; the cost is shared out over all pages.
Result runFourBrowsers(Setup& setup, const Page& page, size_t rounds) {
  constexpr int kBrowsers = 4;
  Result result{"4 browsers", page.name, {}, {}, {}};
  std::mutex mu;
  std::string failure;  // guarded by mu
  std::latch ready(kBrowsers + 1), go(1);
  std::vector<std::thread> browsers;
  for (int b = 0; b < kBrowsers; ++b) {
    browsers.emplace_back([&, b] {
      std::vector<double> proxy, direct;
      const std::string cookie = "PHPSESSID=bench" + std::to_string(b) + "browser";
      bool counted = false;
      try {
        setup.seed(cookie);
        for (size_t i = 0; i < kWarmUpRounds; ++i) timedGet(setup.proxyPort(), page.path, cookie, page.size);
        ready.count_down();
        counted = true;
        go.wait();
        for (size_t i = 0; i < rounds; ++i) {
          proxy.push_back(timedGet(setup.proxyPort(), page.path, cookie, page.size));
          direct.push_back(timedGet(setup.directPort(), page.path, cookie, page.size));
        }
      } catch (const std::exception& e) {
        if (!counted) ready.count_down();
        std::lock_guard<std::mutex> lock(mu);
        failure = e.what();
      }
      std::lock_guard<std::mutex> lock(mu);
      result.proxy.insert(result.proxy.end(), proxy.begin(), proxy.end());
      result.direct.insert(result.direct.end(), direct.begin(), direct.end());
    });
  }
  ready.arrive_and_wait();
  setup.drainOutput();
  const Snapshot start = setup.now();
  go.count_down();
  for (auto& browser : browsers) browser.join();
  const Snapshot end = setup.now();
  if (!failure.empty()) throw std::runtime_error(failure);
  result.cost.add(start, end);
  result.cost.pages = kBrowsers * rounds;
  return result;
}

// ----------------------------------------------------------------- report

// Proxy answers that came more than 10 ms after their direct fetch's time.
size_t lateAnswers(const Result& r) {
  size_t late = 0;
  for (size_t i = 0; i < r.proxy.size() && i < r.direct.size(); ++i) {
    if (r.proxy[i] - r.direct[i] > 10000) ++late;
  }
  return late;
}

void report(const std::vector<Result>& results, bool allSwitches, benchmark::State& state) {
  std::printf("\n%-11s %-10s %26s %26s %9s %5s %8s %7s %7s\n", "scenario", "page", "proxy med/p90/p99 us",
              "direct med/p90/p99 us", "added us", ">10ms", "cpu us", "cs all", "cs live");
  for (const Result& r : results) {
    const Percentiles viaProxy = percentiles(r.proxy);
    const Percentiles straight = percentiles(r.direct);
    const double pages = static_cast<double>(std::max<size_t>(1, r.cost.pages));
    char proxyText[64], directText[64], allText[16];
    std::snprintf(proxyText, sizeof proxyText, "%.0f/%.0f/%.0f", viaProxy.median, viaProxy.p90, viaProxy.p99);
    std::snprintf(directText, sizeof directText, "%.0f/%.0f/%.0f", straight.median, straight.p90, straight.p99);
    if (allSwitches) std::snprintf(allText, sizeof allText, "%.1f", static_cast<double>(r.cost.allSwitches) / pages);
    else std::snprintf(allText, sizeof allText, "n/a");
    const double added = viaProxy.median - straight.median;
    std::printf("%-11s %-10s %26s %26s %9.0f %5zu %8.0f %7s %7.1f\n", r.scenario.c_str(), r.page.c_str(), proxyText,
                directText, added, lateAnswers(r), r.cost.cpuUs / pages, allText,
                static_cast<double>(r.cost.liveSwitches) / pages);
    std::string key = r.scenario + "_" + r.page;
    std::replace(key.begin(), key.end(), ' ', '_');
    state.counters["added_" + key + "_median_us"] = added;
  }
  std::printf("\n");
}

size_t roundsSetting() {
  const char* setting = std::getenv("TREVALO_BENCH_ROUNDS");
  return setting ? std::max<size_t>(1, std::stoul(setting)) : 50;
}

void BM_ProxyAgainstDirect(benchmark::State& state) {
  unsetenv("TREVALO_USE_PROXY_SERVER");
  const size_t rounds = roundsSetting();
  const std::vector<Page> sizes = {{"2 KB", "/page2k.php", 2 * 1024},
                                   {"20 KB", "/page20k.php", 20 * 1024},
                                   {"200 KB", "/page200k.php", 200 * 1024},
                                   {"2 MB", "/page2m.php", 2 * 1024 * 1024}};
  const std::vector<Page> slowPages = {{"sets state", "/set.php", 20 * 1024}, {"no state", "/plain.php", 20 * 1024}};
  std::vector<Result> results;
  bool allSwitches = true;
  auto wanted = [](const char* name) {
    const char* only = std::getenv("TREVALO_BENCH_ONLY");
    return !only || std::string(only).find(name) != std::string::npos;
  };
  const std::string loadBefore = loadAverage();
  for (auto _ : state) {
    try {
      auto take = [&](std::vector<Result> more) {
        results.insert(results.end(), more.begin(), more.end());
      };
      if (wanted("nodelay")) {
        Setup setup(Setup::Server::NoDelay, sizes);
        allSwitches = allSwitches && setup.countsAllSwitches();
        take(runOneBrowser(setup, "nodelay", sizes, rounds));
      }
      if (wanted("nagle")) {
        Setup setup(Setup::Server::Nagle, sizes);
        allSwitches = allSwitches && setup.countsAllSwitches();
        take(runOneBrowser(setup, "nagle", sizes, rounds));
      }
      if (wanted("slow game")) {
        Setup setup(Setup::Server::Slow, slowPages);
        allSwitches = allSwitches && setup.countsAllSwitches();
        take(runOneBrowser(setup, "slow game", slowPages, std::max<size_t>(10, rounds / 5)));
      }
      if (wanted("slow+100ms")) {
        // The same with 100 ms on each page, less than any player takes to
        // read one: the status after a page, queued right behind it on the
        // session's connection, is in before the next click, as in play.
        Setup setup(Setup::Server::Slow, slowPages);
        allSwitches = allSwitches && setup.countsAllSwitches();
        take(runOneBrowser(setup, "slow+100ms", slowPages, std::max<size_t>(10, rounds / 5), 100ms));
      }
      if (wanted("4 browsers")) {
        Setup setup(Setup::Server::NoDelay, {sizes[1]});
        allSwitches = allSwitches && setup.countsAllSwitches();
        results.push_back(runFourBrowsers(setup, sizes[1], rounds));
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  std::printf("\nload average at the start: %s; at the end: %s\n", loadBefore.c_str(), loadAverage().c_str());
  report(results, allSwitches, state);
}
BENCHMARK(BM_ProxyAgainstDirect)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace trevalo

BENCHMARK_MAIN();
