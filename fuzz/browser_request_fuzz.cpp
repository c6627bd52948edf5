// The browser-side request reader: any bytes give a request or a stream
// failure, never a crash or a hang, and a request's head rendered again
// parses back to the same method, target and headers.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_stream.h"
#include "qeth/http_lowlevel/browser.h"
#include "qeth/http_message.h"

namespace {

using namespace trevalo;

std::vector<std::string> headLines(const std::string& rendered) {
  std::vector<std::string> lines = fuzz::renderedLines(rendered);
  if (!lines.empty() && (lines.back() == "\r\n" || lines.back() == "\n")) lines.pop_back();
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);
  StreamResult<Request> result;
  {
    fuzz::BytesPeer peer(input);
    BufferedStream stream(peer.take());
    result = receiveHTTP(stream);
  }
  if (std::holds_alternative<StreamError>(result)) return 0;
  const Request& request = std::get<Request>(result);
  const std::string rendered = renderRequest(request);
  auto again = parseRequestHead(headLines(rendered));
  fuzz::check(std::holds_alternative<RequestHead>(again), "rendered request head parses", rendered);
  const RequestHead& head = std::get<RequestHead>(again);
  fuzz::check(head.method == request.method, "method kept", rendered);
  fuzz::check(head.headers == request.headers, "headers kept", rendered);
  fuzz::check(renderRequest(Request{head.uri, head.method, head.headers, {}}) == rendered,
              "rendering again gives the same head", rendered);
  return 0;
}
