// One request on a connection of its own, directly or through the upstream
// proxy: the login forwarding, redirects to absolute addresses and the data
// downloads go this way. The connection is closed after every exchange.
#include <cctype>
#include <cstdio>

#include "qeth/network.h"
#include "qeth/printed.h"
#include "qeth/util.h"

namespace trevalo {

namespace {

constexpr size_t kMaxHeadBytes = 1 << 20;
constexpr uint64_t kMaxChunkSize = uint64_t{1} << 40;

// A body past the readers' bound is a broken server, not a download.
StreamError bodyTooLong() {
  return StreamError{StreamError::Kind::ErrorMisc,
                     "response body longer than " + std::to_string(kMaxBodyBytes) + " bytes"};
}

bool isLineEnd(const std::string& line) { return line == "\r\n" || line == "\n"; }

std::string trimmedLower(const std::string& text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = text.find_last_not_of(" \t\r\n");
  std::string out = text.substr(b, e - b + 1);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Lines of a head: leading empty lines skipped, then up to and including the
// first line end alone or the end of the stream.
StreamResult<std::vector<std::string>> readHeadLines(BufferedStream& stream, bool skipLeading) {
  std::vector<std::string> lines;
  size_t total = 0;
  for (;;) {
    auto line = stream.readLine();
    if (auto* error = std::get_if<StreamError>(&line)) return *error;
    std::string text = std::move(std::get<std::string>(line));
    if (skipLeading && lines.empty() && isLineEnd(text)) continue;
    bool end = text.empty() || isLineEnd(text);
    total += text.size();
    lines.push_back(std::move(text));
    if (end) return lines;
    if (total > kMaxHeadBytes) return parseFailure("sendHTTP", "Response head too long");
  }
}

StreamResult<ResponseHead> readHead(BufferedStream& stream) {
  auto lines = readHeadLines(stream, true);
  if (auto* error = std::get_if<StreamError>(&lines)) return *error;
  return parseResponseHead(std::get<std::vector<std::string>>(lines));
}

// Leading white space, an optional minus and decimal digits; what follows
// is ignored.
std::optional<int64_t> leadingInteger(const std::string& value) {
  size_t i = value.find_first_not_of(" \t");
  if (i == std::string::npos) return std::nullopt;
  bool negative = value[i] == '-';
  if (negative) ++i;
  size_t start = i;
  int64_t n = 0;
  for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i) {
    if (n > (INT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + (value[i] - '0');
  }
  if (i == start) return std::nullopt;
  return negative ? -n : n;
}

// Chunked body; its trailer headers (the computed length first) go to trailers.
StreamResult<std::string> readChunked(BufferedStream& stream, Headers& trailers) {
  std::string body;
  for (;;) {
    auto line = stream.readLine();
    if (auto* error = std::get_if<StreamError>(&line)) return *error;
    const std::string& text = std::get<std::string>(line);
    uint64_t size = chunkSizeOfLine(text, kMaxChunkSize);
    if (size > kMaxChunkSize) return parseFailure("sendHTTP", "Chunk size too large");
    if (size == 0) {
      auto lines = readHeadLines(stream, false);
      if (auto* error = std::get_if<StreamError>(&lines)) return *error;
      trailers.push_back({HeaderName::Known::ContentLength, std::to_string(body.size())});
      for (auto& header : parseHeaderLines(std::get<std::vector<std::string>>(lines))) trailers.push_back(header);
      return body;
    }
    if (body.size() + size > kMaxBodyBytes) return bodyTooLong();
    auto piece = stream.readBlock(static_cast<size_t>(size));
    if (auto* error = std::get_if<StreamError>(&piece)) return *error;
    body += std::get<std::string>(piece);
    auto end = stream.readLine();
    if (auto* error = std::get_if<StreamError>(&end)) return *error;
  }
}

StreamResult<Response> readEntity(BufferedStream& stream, const ResponseHead& head) {
  Response response{head.code, head.reason, head.headers, ""};
  StreamResult<std::string> body;
  if (auto coding = headerValue(HeaderName::Known::TransferEncoding, head.headers)) {
    if (trimmedLower(*coding) != "chunked") return parseFailure("sendHTTP", "Unknown Transfer-Encoding");
    Headers trailers;
    body = readChunked(stream, trailers);
    for (auto& header : trailers) response.headers.push_back(std::move(header));
  } else if (auto length = headerValue(HeaderName::Known::ContentLength, head.headers)) {
    auto count = leadingInteger(*length);
    if (!count || *count < 0) return parseFailure("unrecognized content-length value", *length);
    if (static_cast<uint64_t>(*count) > kMaxBodyBytes) return bodyTooLong();
    body = stream.readBlock(static_cast<size_t>(*count));
  } else {
    body = stream.readToEnd();
  }
  if (auto* error = std::get_if<StreamError>(&body)) return *error;
  response.body = std::move(std::get<std::string>(body));
  return response;
}

StreamResult<Response> exchange(BufferedStream& stream, const Request& request) {
  auto sent = stream.writeBlock(renderRequest(request) + request.body);
  if (auto* error = std::get_if<StreamError>(&sent)) return *error;
  // The body went out with the head, so a 100 reply never sends it again.
  bool retryAllowed = true;
  StreamResult<ResponseHead> head = readHead(stream);
  for (;;) {
    if (auto* error = std::get_if<StreamError>(&head)) return *error;
    const ResponseHead& h = std::get<ResponseHead>(head);
    NextStep step = nextStepFor(request.method, h.code);
    switch (step.kind) {
      case NextStep::Kind::Continue:
        head = readHead(stream);
        continue;
      case NextStep::Kind::Retry: {
        if (!retryAllowed) return parseFailure("sendHTTP", "Expectation failed");
        retryAllowed = false;
        auto again = stream.writeBlock(renderRequest(request) + request.body);
        if (auto* error = std::get_if<StreamError>(&again)) return *error;
        head = readHead(stream);
        continue;
      }
      case NextStep::Kind::Done:
        return Response{h.code, h.reason, h.headers, ""};
      case NextStep::Kind::ExpectEntity:
        return readEntity(stream, h);
      case NextStep::Kind::DieHorribly:
        return parseFailure("Invalid response:", step.text);
    }
  }
}

}  // namespace

StreamResult<Response> requestViaOptionalProxy(const Request& request, const NetTimeouts& timeouts) {
  std::optional<URIAuthority> authority;
  if (auto proxy = getEnvironmentSetting("TREVALO_USE_PROXY_SERVER")) {
    auto uri = Uri::parseAbsolute("proxy://" + *proxy + "/");
    if (uri && uri->authority) authority = parseURIAuthority(*proxy);
    if (!authority) throw NetworkError("TREVALO_USE_PROXY_SERVER is not host:port: " + showText(*proxy));
  } else {
    auto host = headerValue(HeaderName::Known::Host, request.headers);
    if (host) {
      authority = parseURIAuthority(*host);
      if (!authority) throw NetworkError("requestViaOptionalProxy: unusable Host header " + showText(*host));
    } else {
      if (request.uri.authority) {
        std::string text = request.uri.authority->userInfo + request.uri.authority->host + request.uri.authority->port;
        authority = parseURIAuthority(text);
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
