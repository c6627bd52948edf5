#include "qeth/http_lowlevel/browser.h"

#include <cctype>
#include <string_view>
#include <utility>

#include "qeth/http_lowlevel/reader.h"

namespace trevalo {

namespace {

template <class T>
const StreamError* failed(const StreamResult<T>& result) {
  return std::get_if<StreamError>(&result);
}

// A browser may send empty lines before its request (between requests on
// a kept connection); the head ends at a line end alone or at the end of
// the stream; the body is empty without a length.
constexpr ReadRules kBrowserRules{
    .location = "receiveHTTP",
    .message = "Request",
    .headEnd = HeadEnd::LineEndOrStreamEnd,
    .skipLeadingLineEnds = true,
    .coding = CodingMatch::Trimmed,
    .length = LengthForm::Leading,
    .unrecognizedLength = "unrecognized Content-Length value",
    .keepTrailers = true,
    .withoutLength = WithoutLength::Empty,
    .maxBody = kMaxRequestBody,
    .raise = nullptr,
};

bool isUriCharacter(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

// The request target as a URI may hold it: square brackets (form field
// names such as a[]) and every byte that no URI may hold but that browsers
// send as it is ("|", "{", "}", "^", "`" in queries; bytes above 127) are
// percent-encoded. Blanks never reach here and controls stay, so a target
// holding one still fails to parse.
std::string escapeTarget(std::string_view target) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  for (char ch : target) {
    auto c = static_cast<unsigned char>(ch);
    bool control = c < 0x20 || c == 0x7f;
    if (c == '[' || c == ']' || (!control && !isUriCharacter(c))) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

StreamResult<RequestHead> parseRequestHead(const std::vector<std::string>& lines) {
  if (lines.empty() || lines.front().empty()) return StreamError{StreamError::Kind::ErrorClosed, ""};
  const std::string& requestLine = lines.front();
  auto failure = [&] { return parseFailure("parseRequestHead", "Request command line parse failure: " + requestLine); };
  auto parts = splitWords(requestLine);
  if (parts.size() < 2) return failure();

  auto uri = Uri::parseReference(escapeTarget(parts[1]));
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
  HeadBudget budget;
  auto lines = readHeadLines(stream, kBrowserRules, budget);
  if (auto* error = failed(lines)) return *error;
  auto parsed = parseRequestHead(std::get<std::vector<std::string>>(lines));
  if (auto* error = failed(parsed)) return *error;
  auto& head = std::get<RequestHead>(parsed);
  auto body = readBody(stream, kBrowserRules, head.headers, budget);
  if (auto* error = failed(body)) return *error;
  Body& read = std::get<Body>(body);

  Request request;
  request.uri = std::move(head.uri);
  request.method = std::move(head.method);
  request.headers = std::move(head.headers);
  for (auto& header : read.trailers) request.headers.push_back(std::move(header));
  request.body = std::move(read.bytes);
  return request;
}

void sendResponse(BufferedStream& stream, const Response& response) {
  // One gathered write, whatever the body's size: a head sent alone is a
  // small segment, and under Nagle's algorithm the body's last piece would
  // wait for its acknowledgement, which the peer may delay by 40 ms.
  (void)stream.writeBlocks(renderResponse(response), response.body);
}

void closeConnection(BufferedStream& stream) { stream.close(); }

}  // namespace trevalo
