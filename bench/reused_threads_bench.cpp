// The time from handing a body to the reused threads to the body's start,
// after a pause like the one between two pages (the threads idle, their
// processors possibly asleep), with several threads waiting.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "support/concurrency.h"
#include "support/reused_threads.h"

namespace trevalo {
namespace {

void BM_HandOffAfterAPause(benchmark::State& state) {
  const BackgroundThreads threads;
  const auto pause = std::chrono::microseconds(state.range(0));
  // Warm: four threads made and waiting.
  {
    std::vector<Waitable<int>> all;
    OneShot<void> go;
    for (int i = 0; i < 4; ++i) {
      all.push_back(runInBackground<int>(threads, "bench: ", [w = go.waitable()] {
        w.wait();
        return 0;
      }));
    }
    go.set_value();
    for (auto& one : all) one.get();
  }
  while (threads.idleThreads() < 4) std::this_thread::yield();
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(pause);
    state.ResumeTiming();
    const auto handed = std::chrono::steady_clock::now();
    const auto began = runInBackground<std::chrono::steady_clock::time_point>(threads, "bench: ", [] {
                         return std::chrono::steady_clock::now();
                       }).get();
    state.SetIterationTime(std::chrono::duration<double>(began - handed).count());
    state.PauseTiming();
    while (threads.idleThreads() < 4) std::this_thread::yield();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HandOffAfterAPause)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
}  // namespace trevalo

BENCHMARK_MAIN();
