/*
 * Builds the requests that go to the game server and reads the answers on its persistent
 * connection. makeServerRequest encodes the form and passes the result through
 * normalizeForSending, which fills in headers. The reading functions hand kPipelinedRules to the
 * shared reader; line and head failures are raised as NetworkError, while switchResponse returns a
 * StreamResult.
 */
#include "qeth/http_lowlevel/game_server_side.h"

#include <cctype>

#include "qeth/http_lowlevel/reader.h"
#include "qeth/util.h"

namespace trevalo {

namespace {

// "&", "=", "+" and "%" are absent because they have a meaning in a form body: pair separator,
// name end, blank and escape. The parameter is unsigned because std::isalnum is undefined for
// negative values.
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

[[noreturn]] void raiseNetworkError(const std::string& text) { throw NetworkError(text); }

// The persistent connection: a head ends only at CR LF, the length is the
// whole value, trailers are dropped, and the reader of the connection takes
// failures of the stream as exceptions.
constexpr ReadRules kPipelinedRules{
    .location = "switchResponse",
    .message = "Response",
    .headEnd = HeadEnd::CrLfOnly,
    .skipLeadingLineEnds = false,
    .coding = CodingMatch::LettersAndDigits,
    .length = LengthForm::Exact,
    .unrecognizedLength = "unrecognized content-length value",
    .keepTrailers = false,
    .withoutLength = WithoutLength::ToEndWithWarning,
    .maxBody = kMaxBodyBytes,
    .raise = raiseNetworkError,
};

// Failures that this side's interface raises rather than returns.
template <class T>
T valueOrRaise(StreamResult<T> result, const char* doing) {
  // doing goes in front of the printed error, as in "reading a line: ...".
  if (auto* error = std::get_if<StreamError>(&result)) raiseNetworkError(std::string(doing) + ": " + error->printed());
  return std::move(std::get<T>(result));
}

}  // namespace

// The given cookie is sent whatever host uri names, so the caller decides who may get it.
std::pair<Uri, Request> makeServerRequest(const std::string& userAgent, const std::optional<std::string>& cookie,
                                          const Uri& uri, const OptParams& params, bool proxyForm) {
  Request request;
  request.uri = uri;
  request.headers.push_back({HeaderName::Known::UserAgent, userAgent});
  if (cookie) request.headers.push_back({HeaderName::Known::Cookie, *cookie});
  // Absent params mean GET; present but empty ones still make a POST, with an empty body and
  // Content-Length 0.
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

// Keeps the order and any duplicates: {"a", "1 2"}, {"b", "x&y"} becomes "a=1+2&b=x%26y". No
// params give an empty text.
std::string encodeFormBody(const Params& params) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encode = [](const std::string& text, std::string& out) {
    // Unsigned, so that c >> 4 stays a valid index into kHex for bytes above 127.
    for (unsigned char c : text) {
      if (c == ' ') {
        out += '+';
      } else if (isKeptInForm(c)) {
        out += static_cast<char>(c);
      } else {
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
  // Looks at request.headers at the time of each call, so the User-Agent check below sees the list
  // as rebuilt for close.
  auto has = [&](HeaderName::Known name) { return headerValue(name, request.headers).has_value(); };
  if (proxyForm && !has(HeaderName::Known::Host) && request.uri.authority) {
    const auto& authority = *request.uri.authority;
    // port includes its colon: ":8080" is appended, while an empty port or a lone ":" leaves just
    // the host.
    std::string host = authority.host + (authority.port.size() > 1 ? authority.port : "");
    request.headers.push_back({HeaderName::Known::Host, host});
  }
  if (close) {
    // Replaces every Connection header with a single "close" in first place; the others keep their
    // order.
    Headers kept{{HeaderName::Known::Connection, "close"}};
    for (auto& header : request.headers) {
      if (!(header.name == HeaderName(HeaderName::Known::Connection))) kept.push_back(std::move(header));
    }
    request.headers = std::move(kept);
  }
  if (!has(HeaderName::Known::UserAgent)) {
    request.headers.push_back({HeaderName::Known::UserAgent, std::string(versionString)});
  }
  return request;
}

std::string readHandleLine(BufferedStream& handle) {
  return valueOrRaise(readHeadLine(handle, kPipelinedRules), "reading a line");
}

std::vector<std::string> readResponseHeadLines(BufferedStream& handle) {
  HeadBudget budget;
  return readResponseHeadLines(handle, budget);
}

// Takes the caller's budget, so that what is read later for the same response can be charged to it
// as well; the overload above starts a new one per head.
std::vector<std::string> readResponseHeadLines(BufferedStream& handle, HeadBudget& budget) {
  return valueOrRaise(readHeadLines(handle, kPipelinedRules, budget), "reading a response head");
}

StreamResult<Response> switchResponseFramed(BufferedStream& handle, bool retryAllowed, bool bodySent,
                                            const StreamResult<ResponseHead>& head, const Request& request,
                                            HeadBudget& budget, bool& readToClose) {
  return readResponseRest(handle, kPipelinedRules, retryAllowed, bodySent, head, request, budget, readToClose);
}

StreamResult<Response> switchResponse(BufferedStream& handle, bool retryAllowed, bool bodySent,
                                      const StreamResult<ResponseHead>& head, const Request& request) {
  HeadBudget budget;
  // Dropped here; callers that need the flag use switchResponseFramed.
  bool readToClose = false;
  return switchResponseFramed(handle, retryAllowed, bodySent, head, request, budget, readToClose);
}

HeaderPairs headerPairs(const Headers& headers) {
  HeaderPairs pairs;
  pairs.reserve(headers.size());
  for (const auto& header : headers) pairs.emplace_back(header.name.text(), header.value);
  return pairs;
}

}  // namespace trevalo
