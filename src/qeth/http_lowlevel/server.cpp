#include "qeth/http_lowlevel/server.h"

#include <cctype>
#include <cstdint>
#include <cstdio>

#include "qeth/printed.h"
#include "qeth/util.h"

namespace trevalo {

namespace {

// A response head longer than this is not a game page; reading it would only
// let a broken server fill the memory.
constexpr size_t kMaxHeadBytes = 1 << 20;
// Chunk sizes beyond this are a broken stream, not a page.
constexpr uint64_t kMaxChunkSize = uint64_t{1} << 40;

// '&', '=' and '+' are absent because they have a meaning in the encoded text: a literal '+' kept
// here would read back as a space. The parameter is unsigned so that bytes from 0x80 up are valid
// arguments for std::isalnum.
bool isKeptInForm(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                                  // unreserved
    case ':': case '/': case '?': case '#': case '[': case ']': case '@':   // general delimiters
    case '!': case '$': case '\'': case '(': case ')': case '*': case ',': case ';':  // sub-delimiters
      return true;
    default:
      return false;
  }
}

// A body past the readers' bound is a broken server, not a page.
StreamError bodyTooLong() {
  return StreamError{StreamError::Kind::ErrorMisc,
                     "response body longer than " + std::to_string(kMaxBodyBytes) + " bytes"};
}

// The bytes of a body as read: the end of the connection inside the body is
// a failed read (returned); a socket failure is raised, like every failure
// of the handle, so the reader reports it as one.
StreamResult<std::string> bodyBytes(StreamResult<std::string> read) {
  auto* error = std::get_if<StreamError>(&read);
  if (error && error->kind != StreamError::Kind::ErrorClosed) {
    throw NetworkError("reading a body: " + error->printed());
  }
  return read;
}

void writeOrThrow(BufferedStream& handle, std::string_view data) {
  auto written = handle.writeBlock(data);
  if (auto* error = std::get_if<StreamError>(&written)) {
    throw NetworkError("writing to the server: " + error->printed());
  }
}

StreamResult<ResponseHead> readHead(BufferedStream& handle) {
  return parseResponseHead(readResponseHeadLines(handle));
}

std::string normalizedCoding(const std::string& value) {
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c)) out += static_cast<char>(std::tolower(c));
  }
  return out;
}

StreamResult<std::string> readChunkedBody(BufferedStream& handle) {
  std::string body;
  for (;;) {
    std::string line = readHandleLine(handle);
    uint64_t size = chunkSizeOfLine(line, kMaxChunkSize);
    if (size > kMaxChunkSize) return parseFailure("switchResponse", "Chunk size too large");
    if (size == 0) {
      readResponseHeadLines(handle);  // trailers are dropped
      return body;
    }
    if (body.size() + size > kMaxBodyBytes) return bodyTooLong();
    auto piece = bodyBytes(handle.readBlock(static_cast<size_t>(size)));
    if (auto* error = std::get_if<StreamError>(&piece)) return *error;
    body += std::get<std::string>(piece);
    readHandleLine(handle);
  }
}

StreamResult<std::string> readEntity(BufferedStream& handle, const Headers& headers, bool& readToClose) {
  if (auto coding = headerValue(HeaderName::Known::TransferEncoding, headers)) {
    if (normalizedCoding(*coding) != "chunked") return parseFailure("switchResponse", "Unknown Transfer-Encoding");
    return readChunkedBody(handle);
  }
  if (auto length = headerValue(HeaderName::Known::ContentLength, headers)) {
    auto count = tryRead<int64_t>(*length);
    if (!count) return parseFailure("unrecognized content-length value", *length);
    if (*count < 0) throw NetworkError("negative Content-Length: " + *length);
    if (static_cast<uint64_t>(*count) > kMaxBodyBytes) return bodyTooLong();
    // A body cut short is a failed read, never a page.
    return bodyBytes(handle.readBlock(static_cast<size_t>(*count)));
  }
  std::printf("WARNING! No content-length header!\n");
  std::fflush(stdout);
  auto rest = handle.readToEnd();
  readToClose = true;
  handle.shutdownBoth();
  return bodyBytes(std::move(rest));
}

}  // namespace

std::pair<Uri, Request> makeServerRequest(const std::string& userAgent, const std::optional<std::string>& cookie,
                                          const Uri& uri, const OptParams& params, bool proxyForm) {
  Request request;
  request.uri = uri;
  request.headers.push_back({HeaderName::Known::UserAgent, userAgent});
  if (cookie) request.headers.push_back({HeaderName::Known::Cookie, *cookie});
  // The presence of the parameters decides, not their number: an empty list still gives a POST,
  // with an empty body and Content-Length 0.
  if (!params) {
    request.method.kind = HttpMethod::Kind::GET;
  } else {
    request.method.kind = HttpMethod::Kind::POST;
    request.body = encodeFormBody(*params);
    request.headers.push_back({HeaderName::Known::ContentType, "application/x-www-form-urlencoded"});
    request.headers.push_back({HeaderName::Known::ContentLength, std::to_string(request.body.size())});
  }
  return {uri, normalizeForSending(std::move(request), false, proxyForm)};
}

std::string encodeFormBody(const Params& params) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encode = [](const std::string& text, std::string& out) {
    for (unsigned char c : text) {
      if (c == ' ') {
        out += '+';
      } else if (isKeptInForm(c)) {
        out += static_cast<char>(c);
      } else {
        // High half first: '&' is 0x26, so c >> 4 picks '2' and c & 15 picks '6', giving %26.
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  std::string out;
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) out += '&';
    encode(params[i].first, out);
    out += '=';
    encode(params[i].second, out);
  }
  return out;
}

Request normalizeForSending(Request request, bool close, bool proxyForm) {
  auto has = [&](HeaderName::Known name) { return headerValue(name, request.headers).has_value(); };
  if (proxyForm && !has(HeaderName::Known::Host) && request.uri.authority) {
    const auto& authority = *request.uri.authority;
    // The port text carries its own colon: ":8080" is appended as it stands, while an empty port
    // or a lone ":" is left out.
    std::string host = authority.host + (authority.port.size() > 1 ? authority.port : "");
    request.headers.push_back({HeaderName::Known::Host, host});
  }
  if (close) {
    Headers kept{{HeaderName::Known::Connection, "close"}};
    for (auto& header : request.headers) {
      if (!(header.name == HeaderName(HeaderName::Known::Connection))) kept.push_back(std::move(header));
    }
    // The kept headers were moved out of the old list, so it must be replaced before has()
    // searches for User-Agent below.
    request.headers = std::move(kept);
  }
  if (!has(HeaderName::Known::UserAgent)) {
    request.headers.push_back({HeaderName::Known::UserAgent, std::string(versionString)});
  }
  return request;
}

std::string readHandleLine(BufferedStream& handle) {
  auto line = handle.readLine();
  if (auto* error = std::get_if<StreamError>(&line)) throw NetworkError("reading a line: " + error->printed());
  std::string text = std::move(std::get<std::string>(line));
  if (text.empty()) throw NetworkError("reading a line: end of file");
  if (text.back() == '\n') text.pop_back();
  text += '\n';
  return text;
}

std::vector<std::string> readResponseHeadLines(BufferedStream& handle) {
  std::vector<std::string> lines;
  size_t total = 0;
  for (;;) {
    lines.push_back(readHandleLine(handle));
    if (lines.back() == "\r\n") return lines;
    total += lines.back().size();
    if (total > kMaxHeadBytes) throw NetworkError("reading a response head: head too long");
  }
}

StreamResult<Response> switchResponseFramed(BufferedStream& handle, bool retryAllowed, bool bodySent,
                                            const StreamResult<ResponseHead>& firstHead, const Request& request,
                                            bool& readToClose) {
  readToClose = false;
  StreamResult<ResponseHead> head = firstHead;
  for (;;) {
    if (auto* error = std::get_if<StreamError>(&head)) return *error;
    const ResponseHead& h = std::get<ResponseHead>(head);
    NextStep step = nextStepFor(request.method, h.code);
    switch (step.kind) {
      case NextStep::Kind::Continue:
        if (!bodySent) {
          writeOrThrow(handle, request.body);
          bodySent = true;
        }
        head = readHead(handle);
        continue;
      case NextStep::Kind::Retry:
        // A second 417, or one on a connection that cannot re-send, ends the
        // exchange: sending again could repeat for ever or break a pipeline.
        if (!retryAllowed) return parseFailure("switchResponse", "Expectation failed");
        writeOrThrow(handle, renderRequest(request) + request.body);
        retryAllowed = false;
        head = readHead(handle);
        continue;
      case NextStep::Kind::Done:
        return Response{h.code, h.reason, h.headers, ""};
      case NextStep::Kind::ExpectEntity: {
        auto body = readEntity(handle, h.headers, readToClose);
        if (auto* error = std::get_if<StreamError>(&body)) return *error;
        return Response{h.code, h.reason, h.headers, std::move(std::get<std::string>(body))};
      }
      case NextStep::Kind::DieHorribly:
        return parseFailure("Invalid response:", step.text);
    }
  }
}

StreamResult<Response> switchResponse(BufferedStream& handle, bool retryAllowed, bool bodySent,
                                      const StreamResult<ResponseHead>& head, const Request& request) {
  bool readToClose = false;
  return switchResponseFramed(handle, retryAllowed, bodySent, head, request, readToClose);
}

HeaderPairs headerPairs(const Headers& headers) {
  HeaderPairs pairs;
  pairs.reserve(headers.size());
  for (const auto& header : headers) pairs.emplace_back(header.name.text(), header.value);
  return pairs;
}

}  // namespace trevalo
