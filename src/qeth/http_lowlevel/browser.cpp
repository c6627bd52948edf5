#include "qeth/http_lowlevel/browser.h"

#include <cctype>
#include <optional>
#include <utility>

namespace trevalo {

namespace {

constexpr size_t kMaxHeadLines = 10000;

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool isLineEndOnly(const std::string& line) { return line == "\r\n" || line == "\n"; }

template <class T>
const StreamError* failed(const StreamResult<T>& result) {
  return std::get_if<StreamError>(&result);
}

StreamError headTooLarge(const char* what) {
  return parseFailure("receiveHTTP", std::string(what) + " larger than " + std::to_string(kMaxRequestHead) +
                                         " bytes or " + std::to_string(kMaxHeadLines) + " lines");
}

// The lines of a head up to and including the line end alone that ends it,
// or up to the end of the stream. skipLeading drops the line ends alone that
// come before the first other line (browsers may send some between requests).
StreamResult<std::vector<std::string>> readHeadLines(BufferedStream& stream, bool skipLeading, const char* what) {
  std::vector<std::string> lines;
  size_t bytes = 0;
  size_t count = 0;
  for (;;) {
    auto line = stream.readLine();
    if (auto* error = failed(line)) return *error;
    auto& text = std::get<std::string>(line);
    bytes += text.size();
    if (bytes > kMaxRequestHead || ++count > kMaxHeadLines) return headTooLarge(what);
    if (skipLeading && lines.empty() && isLineEndOnly(text)) continue;
    bool last = text.empty() || isLineEndOnly(text);
    lines.push_back(std::move(text));
    if (last) return lines;
  }
}

std::string lowerTrimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int digitIn(char c, size_t base) {
  int digit = hexDigit(c);
  return digit >= 0 && static_cast<size_t>(digit) < base ? digit : -1;
}

// The announced length: an integer as the printed-value reader takes it
// (decimal, or "0x" hexadecimal, or "0o" octal) at the start of the value,
// leading white space allowed, the rest ignored. nullopt when no number is
// there. Values past the body bound are clamped to one above it; the caller
// refuses them.
struct Length {
  bool negative = false;
  size_t value = 0;
};
std::optional<Length> leadingInteger(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  Length length;
  if (i < text.size() && text[i] == '-') {
    length.negative = true;
    ++i;
  }
  size_t base = 10;
  if (i + 2 < text.size() && text[i] == '0') {
    char marker = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 1])));
    size_t wanted = marker == 'x' ? 16 : marker == 'o' ? 8 : 0;
    if (wanted != 0 && digitIn(text[i + 2], wanted) >= 0) {
      base = wanted;
      i += 2;
    }
  }
  size_t digits = 0;
  for (; i < text.size() && digitIn(text[i], base) >= 0; ++i, ++digits) {
    auto digit = static_cast<size_t>(digitIn(text[i], base));
    if (length.value <= kMaxRequestBody) length.value = length.value * base + digit;
  }
  if (digits == 0) return std::nullopt;
  if (length.value == 0) length.negative = false;  // "-0" is an empty body
  return length;
}

StreamError bodyTooLarge() {
  return parseFailure("receiveHTTP", "Request body larger than " + std::to_string(kMaxRequestBody) + " bytes");
}

struct Body {
  std::string bytes;
  Headers trailers;
};

StreamResult<Body> readChunkedBody(BufferedStream& stream) {
  Body body;
  for (;;) {
    auto sizeLine = stream.readLine();
    if (auto* error = failed(sizeLine)) return *error;
    size_t size = static_cast<size_t>(chunkSizeOfLine(std::get<std::string>(sizeLine), kMaxRequestBody));
    if (size == 0) break;
    if (size > kMaxRequestBody - body.bytes.size()) return bodyTooLarge();
    auto piece = stream.readBlock(size);
    if (auto* error = failed(piece)) return *error;
    body.bytes += std::get<std::string>(piece);
    auto lineEnd = stream.readLine();
    if (auto* error = failed(lineEnd)) return *error;
  }
  auto trailerLines = readHeadLines(stream, false, "Chunked trailer");
  if (auto* error = failed(trailerLines)) return *error;
  body.trailers.push_back(Header{HeaderName::Known::ContentLength, std::to_string(body.bytes.size())});
  for (auto& header : parseHeaderLines(std::get<std::vector<std::string>>(trailerLines))) {
    body.trailers.push_back(std::move(header));
  }
  return body;
}

StreamResult<Body> readBody(BufferedStream& stream, const Headers& headers) {
  if (auto coding = headerValue(HeaderName::Known::TransferEncoding, headers)) {
    if (lowerTrimmed(*coding) == "chunked") return readChunkedBody(stream);
    return parseFailure("receiveHTTP", "Unknown Transfer-Encoding");
  }
  if (auto announced = headerValue(HeaderName::Known::ContentLength, headers)) {
    auto length = leadingInteger(*announced);
    if (!length) return parseFailure("unrecognized Content-Length value", *announced);
    if (length->negative) return parseFailure("receiveHTTP", "Negative Content-Length: " + *announced);
    if (length->value > kMaxRequestBody) return bodyTooLarge();
    auto block = stream.readBlock(length->value);
    if (auto* error = failed(block)) return *error;
    return Body{std::move(std::get<std::string>(block)), {}};
  }
  return Body{};
}

}  // namespace

StreamResult<RequestHead> parseRequestHead(const std::vector<std::string>& lines) {
  if (lines.empty() || lines.front().empty()) return StreamError{StreamError::Kind::ErrorClosed, ""};
  const std::string& requestLine = lines.front();
  auto failure = [&] { return parseFailure("parseRequestHead", "Request command line parse failure: " + requestLine); };
  auto parts = splitWords(requestLine);
  if (parts.size() < 2) return failure();

  // Browsers send square brackets of form field names (a[]=1) unescaped.
  auto uri = Uri::parseReference(escapeSquareBrackets(parts[1]));
  if (!uri) return failure();

  RequestHead head;
  head.uri = std::move(*uri);
  static constexpr std::pair<std::string_view, HttpMethod::Kind> kMethods[] = {
      {"HEAD", HttpMethod::Kind::HEAD},       {"PUT", HttpMethod::Kind::PUT},
      {"GET", HttpMethod::Kind::GET},         {"POST", HttpMethod::Kind::POST},
      {"DELETE", HttpMethod::Kind::DELETE},   {"OPTIONS", HttpMethod::Kind::OPTIONS},
      {"TRACE", HttpMethod::Kind::TRACE},     {"CONNECT", HttpMethod::Kind::CONNECT},
  };
  head.method = HttpMethod{HttpMethod::Kind::Custom, std::string(parts[0])};
  for (const auto& [token, kind] : kMethods) {
    if (parts[0] == token) head.method = HttpMethod{kind, ""};
  }

  head.headers = parseHeaderLines(std::vector<std::string>(lines.begin() + 1, lines.end()));
  if (parts.size() >= 3 && parts[2] != "HTTP/1.1") {
    head.headers.insert(head.headers.begin(), Header{HeaderName::custom("X-HTTP-Version"), std::string(parts[2])});
  }
  return head;
}

StreamResult<Request> receiveHTTP(BufferedStream& stream) {
  auto lines = readHeadLines(stream, true, "Request head");
  if (auto* error = failed(lines)) return *error;
  auto parsed = parseRequestHead(std::get<std::vector<std::string>>(lines));
  if (auto* error = failed(parsed)) return *error;
  auto& head = std::get<RequestHead>(parsed);
  auto body = readBody(stream, head.headers);
  if (auto* error = failed(body)) return *error;
  auto& [bytes, trailers] = std::get<Body>(body);

  Request request;
  request.uri = std::move(head.uri);
  request.method = std::move(head.method);
  request.headers = std::move(head.headers);
  for (auto& header : trailers) request.headers.push_back(std::move(header));
  request.body = std::move(bytes);
  return request;
}

void sendResponse(BufferedStream& stream, const Response& response) {
  // One write for small answers: a head and a short body sent apart can sit
  // behind the peer's delayed acknowledgement.
  constexpr size_t kJoinBelow = 64 * 1024;
  std::string head = renderResponse(response);
  if (response.body.size() < kJoinBelow) {
    head += response.body;
    (void)stream.writeBlock(head);
    return;
  }
  (void)stream.writeBlock(head);
  (void)stream.writeBlock(response.body);
}

void closeConnection(BufferedStream& stream) { stream.close(); }

}  // namespace trevalo
