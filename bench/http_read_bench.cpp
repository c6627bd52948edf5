// Reading throughput of browser requests: a writer thread keeps sending the
// same request over a socket pair and the benchmark reads them one after
// another with receiveHTTP, as a connection thread would.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "qeth/http_lowlevel.h"
#include "testing/sockets.h"

namespace trevalo {
namespace {

constexpr size_t kBodySize = 100 * 1024;

std::string bodyBytes() {
  std::string body(kBodySize, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 % 256);
  return body;
}

std::string contentLengthRequest() {
  return "POST /game.php HTTP/1.1\r\nHost: localhost:18481\r\nContent-Type: application/octet-stream\r\n"
         "Content-Length: " +
         std::to_string(kBodySize) + "\r\n\r\n" + bodyBytes();
}

std::string chunkedRequest(size_t chunk) {
  std::string body = bodyBytes();
  std::string out = "POST /game.php HTTP/1.1\r\nHost: localhost:18481\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += chunk) {
    size_t size = std::min(chunk, body.size() - at);
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    out += line;
    out.append(body, at, size);
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

void readRequests(benchmark::State& state, const std::string& message) {
  auto pair = test_support::makeUnixPair();
  std::thread writer([fd = pair.far.get(), &message] {
    // Ends when the reader side goes away and the write fails.
    while (test_support::writeAll(fd, message)) {
    }
  });
  BufferedStream stream(std::move(pair.near));
  for (auto _ : state) {
    auto request = receiveHTTP(stream);
    if (!std::holds_alternative<Request>(request) || std::get<Request>(request).body.size() != kBodySize) {
      state.SkipWithError("request not read");
      break;
    }
    benchmark::DoNotOptimize(request);
  }
  stream.shutdownBoth();
  writer.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}

void BM_ReadContentLengthBody(benchmark::State& state) { readRequests(state, contentLengthRequest()); }
BENCHMARK(BM_ReadContentLengthBody)->UseRealTime();

void BM_ReadChunkedBody(benchmark::State& state) {
  readRequests(state, chunkedRequest(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_ReadChunkedBody)->Arg(1024)->Arg(16 * 1024)->UseRealTime();

}  // namespace
}  // namespace trevalo

BENCHMARK_MAIN();
