#include "qeth/http_message.h"

#include <cctype>
#include <utility>

#include "support/printed.h"

namespace trevalo {

namespace {

using Known = HeaderName::Known;

struct KnownSpelling {
  Known known;
  std::string_view text;
};

// Serves both directions: fromText searches by text and text() searches by value, so the order of
// entries does not matter. A Known value without an entry would print as an empty name.
constexpr KnownSpelling kKnownNames[] = {
    {Known::CacheControl, "Cache-Control"},
    {Known::Connection, "Connection"},
    {Known::Date, "Date"},
    {Known::Pragma, "Pragma"},
    {Known::TransferEncoding, "Transfer-Encoding"},
    {Known::Upgrade, "Upgrade"},
    {Known::Via, "Via"},
    {Known::Accept, "Accept"},
    {Known::AcceptCharset, "Accept-Charset"},
    {Known::AcceptEncoding, "Accept-Encoding"},
    {Known::AcceptLanguage, "Accept-Language"},
    {Known::Authorization, "Authorization"},
    {Known::Cookie, "Cookie"},
    {Known::Expect, "Expect"},
    {Known::From, "From"},
    {Known::Host, "Host"},
    {Known::IfModifiedSince, "If-Modified-Since"},
    {Known::IfMatch, "If-Match"},
    {Known::IfNoneMatch, "If-None-Match"},
    {Known::IfRange, "If-Range"},
    {Known::IfUnmodifiedSince, "If-Unmodified-Since"},
    {Known::MaxForwards, "Max-Forwards"},
    {Known::ProxyAuthorization, "Proxy-Authorization"},
    {Known::Range, "Range"},
    {Known::Referer, "Referer"},
    {Known::UserAgent, "User-Agent"},
    {Known::Age, "Age"},
    {Known::Location, "Location"},
    {Known::ProxyAuthenticate, "Proxy-Authenticate"},
    {Known::Public, "Public"},
    {Known::RetryAfter, "Retry-After"},
    {Known::Server, "Server"},
    {Known::SetCookie, "Set-Cookie"},
    {Known::TE, "TE"},
    {Known::Trailer, "Trailer"},
    {Known::Vary, "Vary"},
    {Known::Warning, "Warning"},
    {Known::WWWAuthenticate, "WWW-Authenticate"},
    {Known::Allow, "Allow"},
    {Known::ContentBase, "Content-Base"},
    {Known::ContentEncoding, "Content-Encoding"},
    {Known::ContentLanguage, "Content-Language"},
    {Known::ContentLength, "Content-Length"},
    {Known::ContentLocation, "Content-Location"},
    {Known::ContentMD5, "Content-MD5"},
    {Known::ContentRange, "Content-Range"},
    {Known::ContentType, "Content-Type"},
    {Known::ETag, "ETag"},
    {Known::Expires, "Expires"},
    {Known::LastModified, "Last-Modified"},
    {Known::ContentTransferEncoding, "Content-Transfer-Encoding"},
};
// Counts the table alone; that each Known value has a spelling of its own is checked by the
// HeaderNameTest tests.
static_assert(std::size(kKnownNames) == 51);

constexpr std::string_view kHidden = "<hidden>";

// The cast matters here and in lower: a byte above 0x7F may be a negative char, for which the
// <cctype> functions are undefined.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Equal lengths also keep b[i] in range in the loop.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Separates an empty status line, which parseResponseHead reports as ErrorClosed, from a malformed
// one. A line of blanks such as " \r\n" does not count as empty.
bool isLineEndOnly(std::string_view line) { return line.empty() || line == "\r\n" || line == "\n"; }

// A line break inside a name or value would let the text start a header or
// a body of its own; it is written as a blank instead.
void appendSingleLine(std::string& out, std::string_view text) {
  // Each character gives exactly one, so "\r\n" becomes two blanks.
  for (char c : text) out += (c == '\r' || c == '\n') ? ' ' : c;
}

// Appends the header lines without the empty line that ends a head; the caller adds that. Hiding
// affects values, and the names stay readable.
void appendHeaders(std::string& out, const Headers& headers, bool hideSecrets) {
  for (const auto& header : headers) {
    appendSingleLine(out, header.name.text());
    out += ": ";
    if (hideSecrets && isSecretHeader(header.name)) {
      out += kHidden;
    } else {
      appendSingleLine(out, header.value);
    }
    out += "\r\n";
  }
}

// The target as written on the wire (password included: the server needs
// it) or, for logs, with the password hidden.
std::string requestTarget(const Uri& uri, bool hideSecrets) {
  Uri target = uri;
  // Works on a copy, so the caller's URI is unchanged. "main.php" becomes "/main.php" and an empty
  // path becomes "/", so the request line has a path in its target.
  if (target.path.empty() || target.path.front() != '/') target.path.insert(0, "/");
  return hideSecrets ? target.toString() : target.toRawString();
}

// The wire and log forms share this code so that they differ in nothing but the hidden parts. The
// body is not written.
std::string renderRequestHead(const Request& request, bool hideSecrets) {
  std::string out;
  appendSingleLine(out, request.method.text());
  out += ' ';
  appendSingleLine(out, requestTarget(request.uri, hideSecrets));
  out += " HTTP/1.1\r\n";
  appendHeaders(out, request.headers, hideSecrets);
  out += "\r\n";
  return out;
}

// Joins the digits as text to keep leading zeros: {0, 9, 9} gives "099". Ranges are not checked
// here.
std::string codeDigits(const std::array<int, 3>& code) {
  return std::to_string(code[0]) + std::to_string(code[1]) + std::to_string(code[2]);
}

}  // namespace

// ------------------------------------------------------------------ names

HeaderName HeaderName::fromText(std::string_view text) {
  for (const auto& entry : kKnownNames) {
    if (equalsIgnoringCase(entry.text, text)) return HeaderName(entry.known);
  }
  // The text is kept untrimmed, so "Host " with its blank is a custom name and not Host.
  return custom(std::string(text));
}

// The spelling that was read is not remembered for a known name: "content-length" is printed as
// "Content-Length".
std::string HeaderName::text() const {
  if (!known_) return custom_;
  for (const auto& entry : kKnownNames) {
    if (entry.known == *known_) return std::string(entry.text);
  }
  return custom_;  // unreachable: every Known value has its entry
}

std::string HttpMethod::text() const {
  switch (kind) {
    case Kind::HEAD: return "HEAD";
    case Kind::PUT: return "PUT";
    case Kind::GET: return "GET";
    case Kind::POST: return "POST";
    case Kind::DELETE: return "DELETE";
    case Kind::OPTIONS: return "OPTIONS";
    case Kind::TRACE: return "TRACE";
    case Kind::CONNECT: return "CONNECT";
    case Kind::Custom: return custom;
  }
  return custom;
}

// ------------------------------------------------------------------ failures

StreamError parseFailure(std::string_view location, std::string_view detail) {
  std::string text(location);
  text += ' ';
  text += detail;
  return StreamError{StreamError::Kind::ErrorParse, std::move(text)};
}

// ------------------------------------------------------------------ parsing

std::vector<std::string_view> splitWords(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    // Blanks at the end of the line leave an empty run, which is not a word.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

Headers parseHeaderLines(const std::vector<std::string>& lines) {
  // Folded lines are joined in a first pass, because a header can be split at its colon only once
  // its text is complete.
  std::vector<std::string> joined;
  joined.reserve(lines.size());
  for (const auto& line : lines) {
    bool continues = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    if (!continues) {
      joined.push_back(line);
    } else if (!joined.empty()) {
      joined.back() += ' ';
      // Copies from index 1: the leading blank or tab has already been replaced by the blank added
      // above.
      joined.back().append(line, 1);
    }
    // A continuation with nothing before it continues nothing: it is dropped.
  }
  Headers headers;
  for (auto& line : joined) {
    for (char& c : line) {
      // Done before the split, so line ends become blanks that trim can remove, and a break inside
      // a name or value cannot survive into the header.
      if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    }
    size_t colon = line.find(':');
    // Skips the empty line that closes the head as well as garbage. Past this point line holds at
    // least the colon, so front() is valid.
    if (colon == std::string::npos) continue;
    // A name beginning with a blank (a line that began with CR) would be
    // written back as the continuation of the header before it, so the
    // message passed on would not be the one read.
    if (line.front() == ' ') continue;
    std::string_view view(line);
    // The value is trimmed but the name is not: "Host : a" gives the custom name "Host ", which is
    // written back as it was read.
    headers.push_back(Header{HeaderName::fromText(view.substr(0, colon)), std::string(trim(view.substr(colon + 1)))});
  }
  return headers;
}

std::optional<std::string> headerValue(const HeaderName& name, const Headers& headers) {
  for (const auto& header : headers) {
    // Custom names must match in letter case too; known names compare by their enum value.
    if (header.name == name) return header.value;
  }
  return std::nullopt;
}

StreamResult<ResponseHead> parseResponseHead(const std::vector<std::string>& lines) {
  if (lines.empty()) return StreamError{StreamError::Kind::ErrorClosed, ""};
  const std::string& statusLine = lines.front();
  // Builds the message only when a check fails. The status line goes in whole, with its line end.
  auto failure = [&] { return parseFailure("parseResponseHead", "Response status line parse failure: " + statusLine); };
  auto parts = splitWords(statusLine);
  if (parts.size() < 2) {
    if (isLineEndOnly(statusLine)) return StreamError{StreamError::Kind::ErrorClosed, ""};
    return failure();
  }
  ResponseHead head;
  // The parts are views into statusLine, which belongs to the caller's lines and outlives them
  // here.
  std::string_view code = parts[1];
  if (code.size() != 3) return failure();
  for (size_t i = 0; i < 3; ++i) {
    if (code[i] < '0' || code[i] > '9') return failure();
    head.code[i] = code[i] - '0';
  }
  for (size_t i = 2; i < parts.size(); ++i) {
    // Each word is followed by a blank, so "OK" is stored as "OK " and a run of blanks shrinks to
    // one. Without words the reason stays empty.
    head.reason += parts[i];
    head.reason += ' ';
  }
  head.headers = parseHeaderLines(std::vector<std::string>(lines.begin() + 1, lines.end()));
  // renderResponse writes HTTP/1.1 whatever was read, so another version is preserved as a header
  // in front. Reading the rendered head again finds HTTP/1.1 and adds no second one.
  if (parts[0] != "HTTP/1.1") {
    head.headers.insert(head.headers.begin(), Header{HeaderName::custom("X-HTTP-Version"), std::string(parts[0])});
  }
  return head;
}

// ------------------------------------------------------------------ writing

std::string renderRequest(const Request& request) { return renderRequestHead(request, false); }

std::string renderRequestForLog(const Request& request) { return renderRequestHead(request, true); }

std::string renderResponse(const Response& response) {
  std::string out = "HTTP/1.1 " + codeDigits(response.code) + " ";
  appendSingleLine(out, response.reason);
  out += "\r\n";
  appendHeaders(out, response.headers, false);
  out += "\r\n";
  return out;
}

bool isSecretHeader(const HeaderName& name) {
  // By text, so a custom name spelt like a known one is hidden as well.
  std::string text = name.text();
  for (std::string_view secret : {"Cookie", "Set-Cookie", "Authorization", "Proxy-Authorization"}) {
    if (equalsIgnoringCase(text, secret)) return true;
  }
  return false;
}

Headers hideSecretHeaders(const Headers& headers) {
  // Changes a copy, so names, order and count stay those of the original.
  Headers out = headers;
  for (auto& header : out) {
    if (isSecretHeader(header.name)) header.value = std::string(kHidden);
  }
  return out;
}

NextStep nextStepFor(const HttpMethod& method, const std::array<int, 3>& code) {
  // A response to HEAD has no body even where its code would allow one.
  NextStep entity{method.kind == HttpMethod::Kind::HEAD ? NextStep::Kind::Done : NextStep::Kind::ExpectEntity, ""};
  NextStep unknown{NextStep::Kind::DieHorribly, "Response code " + codeDigits(code) + " not recognised"};
  // Checked before the digits are combined: {2, 10, 0} would otherwise add up to 300 and be
  // accepted.
  for (int digit : code) {
    if (digit < 0 || digit > 9) return unknown;
  }
  int value = code[0] * 100 + code[1] * 10 + code[2];
  // Single codes are tested before their class, since the first match wins: 204 must be seen
  // before the rule for all of 2xx, and 417 before that for 4xx.
  if (value == 100) return {NextStep::Kind::Continue, ""};
  if (value == 101) return {NextStep::Kind::Done, ""};
  if (code[0] == 1) return {NextStep::Kind::Continue, ""};
  if (value == 204 || value == 205) return {NextStep::Kind::Done, ""};
  if (code[0] == 2) return entity;
  if (value == 304 || value == 305) return {NextStep::Kind::Done, ""};
  if (code[0] == 3) return entity;
  if (value == 417) return {NextStep::Kind::Retry, ""};
  if (code[0] == 4 || code[0] == 5) return entity;
  // Left for codes whose first digit is 0 or 6 to 9.
  return unknown;
}

uint64_t chunkSizeOfLine(std::string_view line, uint64_t bound) {
  uint64_t size = 0;
  for (char c : line) {
    int digit = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
    // Ends at the first other character, such as the ";" of a chunk extension or the line end:
    // "1A;x" gives 1 * 16 + 10 = 26.
    if (digit < 0) break;
    size = size * 16 + static_cast<uint64_t>(digit);
    // Tested after every digit, so size is at most bound before the next multiplication, which
    // then fits 64 bits for any bound below 2^60. With bound 100, "65" reaches 6 * 16 + 5 = 101
    // and returns 101.
    if (size > bound) return bound + 1;
  }
  return size;
}

}  // namespace trevalo
