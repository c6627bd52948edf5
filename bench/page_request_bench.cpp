// Cost of a game page request on the session's connection against the fake
// game server on 127.0.0.1: one request waited for at a time, and a burst of
// requests queued at once and then waited for (the pipelined case).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <vector>

#include "qeth/http.h"
#include "qeth/network.h"
#include "qeth/util.h"
#include "testing/fake_game_server.h"
#include "testing/test_ref.h"

namespace trevalo {
namespace {

struct Session {
  test_support::FakeGameServer game{[](const test_support::FakeRequest&) { return test_support::FakeReply::ok(std::string(20000, 'x')); }};
  test_support::TestRef t = test_support::makeTestRef();

  Session() {
    unsetenv("TREVALO_USE_PROXY_SERVER");
    t.ref.otherStuff.connection.serverUri = *Uri::parseAbsolute(game.baseUrl());
    t.ref.otherStuff.connection.cookie = requestCookie("PHPSESSID=abc");
    t.ref.otherStuff.connection.requestChannel = openServerConnection(game.baseUrl());
  }
  // Drops the queued log lines so they do not pile up.
  void dropLogs() {
    while (t.ref.logStuff.mainLogChannel->tryPop()) {
    }
  }
};

void BM_PageRequestOneAtATime(benchmark::State& state) {
  Session s;
  const Uri page = makeUri("/main.php");
  for (auto _ : state) {
    benchmark::DoNotOptimize(pipedRequest(s.t.ref, page, std::nullopt, false).get());
    s.dropLogs();
  }
}
BENCHMARK(BM_PageRequestOneAtATime)->UseRealTime();

void BM_PageRequestBurst(benchmark::State& state) {
  Session s;
  const Uri page = makeUri("/main.php");
  const auto burst = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    std::vector<Waitable<PageReply>> waiting;
    waiting.reserve(burst);
    for (size_t i = 0; i < burst; ++i) waiting.push_back(pipedRequest(s.t.ref, page, std::nullopt, false));
    for (auto& w : waiting) benchmark::DoNotOptimize(w.get());
    s.dropLogs();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * burst));
}
BENCHMARK(BM_PageRequestBurst)->Arg(16)->Arg(64)->UseRealTime();

}  // namespace
}  // namespace trevalo

BENCHMARK_MAIN();
