// One request on a connection of its own, directly or through the upstream
// proxy: the login forwarding, redirects to absolute addresses and the data
// downloads go this way. The connection is closed after every exchange.
#include <cstdio>

#include "qeth/http_lowlevel/reader.h"
#include "qeth/network.h"
#include "support/printed.h"
#include "qeth/util.h"

namespace trevalo {

namespace {

// The one-shot exchange reads its response as the browser side reads a
// request (line ends before a head skipped, the end of the stream ends a
// head, the length at the start of its value, trailers kept), to the end
// of the stream without a length, and returns every failure.
constexpr ReadRules kOneShotRules{
    .location = "sendHTTP",
    .message = "Response",
    .headEnd = HeadEnd::LineEndOrStreamEnd,
    .skipLeadingLineEnds = true,
    .coding = CodingMatch::Trimmed,
    .length = LengthForm::Leading,
    .unrecognizedLength = "unrecognized content-length value",
    .keepTrailers = true,
    .withoutLength = WithoutLength::ToEnd,
    .maxBody = kMaxBodyBytes,
    .raise = nullptr,
};

StreamResult<Response> exchange(BufferedStream& stream, const Request& request) {
  auto sent = stream.writeBlock(renderRequest(request) + request.body);
  if (auto* error = std::get_if<StreamError>(&sent)) return *error;
  // The body went out with the head, so a 100 reply never sends it again.
  HeadBudget budget;
  bool readToEnd = false;
  return readResponseRest(stream, kOneShotRules, true, true, readResponseHead(stream, kOneShotRules, budget), request,
                          budget, readToEnd);
}

}  // namespace

StreamResult<Response> requestViaOptionalProxy(const Request& request, const NetTimeouts& timeouts) {
  std::optional<ServerAuthority> authority;
  if (auto proxy = getEnvironmentSetting("TREVALO_USE_PROXY_SERVER")) {
    auto uri = Uri::parseAbsolute("proxy://" + *proxy + "/");
    if (uri && uri->authority) authority = parseServerAuthority(*proxy);
    if (!authority) throw NetworkError("TREVALO_USE_PROXY_SERVER is not host:port: " + showText(*proxy));
  } else {
    auto host = headerValue(HeaderName::Known::Host, request.headers);
    if (host) {
      authority = parseServerAuthority(*host);
      if (!authority) throw NetworkError("requestViaOptionalProxy: unusable Host header " + showText(*host));
    } else {
      if (request.uri.authority) {
        std::string text = request.uri.authority->userInfo + request.uri.authority->host + request.uri.authority->port;
        authority = parseServerAuthority(text);
      }
      if (!authority) throw NetworkError("requestViaOptionalProxy: no server in " + showText(request.uri.toString()));
    }
  }
  std::unique_ptr<BufferedStream> stream = connectTCP(authority->host, authority->port.value_or(kDefaultPort), timeouts);
  Request complete = normalizeForSending(request, true, true);
  // Once the response is read (or the exchange failed) nothing more is
  // wanted from the server, so the connection is shut down rather than
  // drained: a server that ignores "Connection: close" costs no wait.
  struct Closer {
    BufferedStream& stream;
    ~Closer() { stream.shutdownBoth(); }
  } closer{*stream};
  return exchange(*stream, complete);
}

OneShotReply doHTTPreq(const Uri& tag, const Request& request, const NetTimeouts& timeouts) {
  auto result = requestViaOptionalProxy(request, timeouts);
  if (auto* error = std::get_if<StreamError>(&result)) {
    std::string printed = printStreamFailure(*error);
    std::printf("%s\n", ("doHTTPreq: " + printed + " while downloading " + renderRequestForLog(request)).c_str());
    std::fflush(stdout);
    throw UserError("doHTTPreq [" + printed + "]");
  }
  Response& response = std::get<Response>(result);
  return OneShotReply{tag, std::move(response.body), headerPairs(response.headers), response.code};
}

}  // namespace trevalo
