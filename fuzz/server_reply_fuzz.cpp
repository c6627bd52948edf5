// The game-server reply readers: the first byte picks the framing (even:
// the persistent connection's, odd: the one-shot exchange's), the rest is
// what the server sends. Any bytes give a reply or a clear failure, never a
// crash or a hang, and a reply's head rendered again parses back the same.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <thread>
#include <variant>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_stream.h"
#include "qeth/http_lowlevel/reader.h"
#include "qeth/http_lowlevel/game_server_side.h"
#include "qeth/network.h"
#include "qeth/util_types.h"

namespace {

using namespace trevalo;

Request getRequest(const std::string& target, const std::string& host) {
  Request request;
  request.uri = *Uri::parseAbsolute(target);
  request.headers.push_back(Header{HeaderName::Known::Host, host});
  return request;
}

void checkHead(const std::array<int, 3>& code, const Headers& headers) {
  Response response;
  response.code = code;
  response.headers = headers;
  const std::string rendered = renderResponse(response);
  auto again = parseResponseHead(fuzz::renderedLines(rendered));
  fuzz::check(std::holds_alternative<ResponseHead>(again), "rendered reply head parses", rendered);
  fuzz::check(std::get<ResponseHead>(again).code == code, "status kept", rendered);
  fuzz::check(std::get<ResponseHead>(again).headers == headers, "headers kept", rendered);
}

void pipelined(const std::string& bytes) {
  fuzz::BytesPeer peer(bytes);
  BufferedStream stream(peer.take());
  HeadBudget budget;
  const Request request = getRequest("http://127.0.0.1/page.php", "127.0.0.1");
  try {
    auto lines = readResponseHeadLines(stream, budget);
    auto head = parseResponseHead(lines);
    bool readToClose = false;
    auto reply = switchResponseFramed(stream, false, true, head, request, budget, readToClose);
    if (auto* response = std::get_if<Response>(&reply)) checkHead(response->code, response->headers);
  } catch (const TrevaloError&) {
  }
}

// A server on 127.0.0.1 that takes one connection, reads what the client
// sends until it stops, answers with the bytes and closes.
void oneShot(const std::string& bytes) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) std::abort();
  FileDescriptor owned(listener);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  std::thread server([listener, &bytes] {
    FileDescriptor conn(accept(listener, nullptr, nullptr));
    if (!conn) return;
    // The request head ends in an empty line; the body follows with it.
    std::string seen;
    char buf[4096];
    while (seen.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(conn.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      seen.append(buf, static_cast<size_t>(n));
    }
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = send(conn.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    shutdown(conn.get(), SHUT_WR);
    while (recv(conn.get(), buf, sizeof buf, 0) > 0) {
    }
  });
  const std::string host = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const std::string target = "http://" + host + "/data.txt";
  try {
    OneShotReply reply = doHTTPreq(*Uri::parseAbsolute(target), getRequest(target, host), NetTimeouts{});
    fuzz::check(reply.code[0] >= 0 && reply.code[0] <= 9, "status digits", target);
  } catch (const TrevaloError&) {
  }
  // Wakes the server thread should the exchange have failed before connecting.
  shutdown(listener, SHUT_RDWR);
  server.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    pipelined(bytes);
  } else {
    oneShot(bytes);
  }
  return 0;
}
