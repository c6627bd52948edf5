// Answers per second to "/trevalo-test" over a new connection each, from the
// local server, next to the same client against a trivial accept-and-answer
// loop in the same run; the ratio is trevalo's rate over the trivial one.
// The trivial loop also runs with a thread per connection, as trevalo does.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "testing/sockets.h"
#include "trevalo_server/responses.h"
#include "trevalo_server/server.h"

namespace trevalo {
namespace {

constexpr int kConnectionsPerClient = 2000;
const std::string kRequest = "GET /trevalo-test HTTP/1.1\r\nHost: localhost\r\n\r\n";

// kConnectionsPerClient exchanges from each of clients threads; answers/s.
double answersPerSecond(uint16_t port, int clients, const std::string& expected) {
  std::atomic<int> wrong{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      for (int i = 0; i < kConnectionsPerClient; ++i) {
        if (test_support::exchange(port, kRequest) != expected) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (wrong > 0) return 0;
  return clients * kConnectionsPerClient / seconds;
}

// accept, read the head, write the answer, close: the least any server does;
// optionally on a new thread per connection, as the local server does.
class TrivialServer {
 public:
  TrivialServer(std::string answer, bool threadPerConnection)
      : answer_(std::move(answer)), threadPerConnection_(threadPerConnection) {
    listening_ = test_support::occupyLocalPort(port_);
    ::listen(listening_.get(), 128);
    thread_ = std::thread([this] { run(); });
  }
  ~TrivialServer() {
    stopping_ = true;
    ::shutdown(listening_.get(), SHUT_RDWR);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  void run() {
    while (!stopping_) {
      FileDescriptor client(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      if (threadPerConnection_) {
        std::thread([this, fd = client.release()] { answer(FileDescriptor(fd)); }).detach();
      } else {
        answer(std::move(client));
      }
    }
  }
  void answer(FileDescriptor client) const {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<size_t>(n));
    }
    test_support::writeAll(client.get(), answer_);
  }
  std::string answer_;
  bool threadPerConnection_;
  FileDescriptor listening_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

void BM_LivenessAnswersOverNewConnections(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const std::string expected = renderResponse(aliveResponse()) + aliveResponse().body;
  auto unused = [](const Uri&, const OptParams&, const RefType&) -> Response { throw InternalError("unused"); };
  auto serving = std::make_shared<std::promise<void>>();
  ServerOptions options;
  options.launchSetting = [serving]() -> std::optional<std::string> {
    serving->set_value();
    return "0";
  };
  LocalServer server(unused, unused, test_support::freeLocalPort(), std::move(options));
  std::thread loop([&] { server.acceptLoop(); });
  serving->get_future().wait();
  TrivialServer trivial(expected, false);
  TrivialServer threaded(expected, true);

  double trevaloRate = 0;
  double trivialRate = 0;
  double threadedRate = 0;
  for (auto _ : state) {
    trevaloRate += answersPerSecond(server.port(), clients, expected);
    trivialRate += answersPerSecond(trivial.port(), clients, expected);
    threadedRate += answersPerSecond(threaded.port(), clients, expected);
  }
  double runs = static_cast<double>(state.iterations());
  state.counters["trevalo_answers_per_s"] = trevaloRate / runs;
  state.counters["trivial_answers_per_s"] = trivialRate / runs;
  // The same loop starting a thread per connection: what that design costs.
  state.counters["trivial_threaded_answers_per_s"] = threadedRate / runs;
  state.counters["ratio"] = trivialRate > 0 ? trevaloRate / trivialRate : 0;
  server.stop();
  loop.join();
}
BENCHMARK(BM_LivenessAnswersOverNewConnections)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace trevalo

BENCHMARK_MAIN();
