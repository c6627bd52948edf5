// Requests per second through one session's pipelined connection, next to
// the same requests sent one connection per request, against the fake game
// server on 127.0.0.1.
#include <benchmark/benchmark.h>

#include <vector>

#include "qeth/network.h"
#include "testing/fake_game_server.h"
#include "testing/test_ref.h"

namespace trevalo {
namespace {

// Shared by both benchmarks, so one iteration means the same number of requests in each.
constexpr int kRequests = 20000;

test_support::FakeGameServer::Script smallPage() {
  return [](const test_support::FakeRequest&) { return test_support::FakeReply::ok("<html>ok</html>"); };
}

void BM_PipelinedSession(benchmark::State& state) {
  test_support::FakeGameServer server(smallPage());
  RequestChannel channel = openServerConnection(server.baseUrl());
  test_support::TestRef ref = test_support::makeTestRef();
  // Built once, ahead of the timed loop, so the figures leave out the cost of making the request.
  auto [uri, request] = makeServerRequest("bench", std::string("PHPSESSID=bench"),
                                          *Uri::parseAbsolute(server.baseUrl() + "main.php"), std::nullopt, true);
  for (auto _ : state) {
    std::vector<Waitable<ServerReply>> replies;
    replies.reserve(kRequests);
    // The whole batch is queued before the first reply is waited for; a get() inside this loop
    // would allow one request in flight at a time and measure round trips instead.
    for (int i = 0; i < kRequests; ++i) {
      auto slot = std::make_shared<OneShot<ServerReply>>();
      replies.push_back(slot->waitable());
      // The item shares ownership of slot, because this loop's own pointer is gone at the end of
      // each turn, possibly before the reply is in.
      channel->push(RequestItem{uri, request, slot, ref.ref, {}});
    }
    for (auto& reply : replies) benchmark::DoNotOptimize(reply.get().replyBody.size());
  }
  // kIsRate divides the total by the elapsed time, which UseRealTime makes wall time: 3 iterations
  // are 60,000 requests, so 2 seconds would read as 30,000.
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(kRequests) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PipelinedSession)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ConnectionPerRequest(benchmark::State& state) {
  test_support::FakeGameServer server(smallPage());
  Uri uri = *Uri::parseAbsolute(server.baseUrl() + "main.php");
  auto request = makeServerRequest("bench", std::string("PHPSESSID=bench"), uri, std::nullopt, true).second;
  for (auto _ : state) {
    // The body is read from each result at once, so a request ends before the next begins.
    for (int i = 0; i < kRequests; ++i) benchmark::DoNotOptimize(doHTTPreq(uri, request).body.size());
  }
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(kRequests) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConnectionPerRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace trevalo

BENCHMARK_MAIN();
