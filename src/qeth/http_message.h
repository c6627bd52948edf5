// The HTTP/1.1 message model shared by both sides of the proxy: requests,
// responses, header names in the program's spelling, methods, the failure
// kinds of the message layer and what follows a response head.
//
// Thread-safety: values; the functions are pure.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/stream.h"
#include "support/uri.h"

namespace trevalo {

// One of the 51 known header names, or a custom name held exactly as written.
class HeaderName {
 public:
  enum class Known {
    CacheControl, Connection, Date, Pragma, TransferEncoding, Upgrade, Via,
    Accept, AcceptCharset, AcceptEncoding, AcceptLanguage, Authorization, Cookie, Expect, From,
    Host, IfModifiedSince, IfMatch, IfNoneMatch, IfRange, IfUnmodifiedSince, MaxForwards,
    ProxyAuthorization, Range, Referer, UserAgent,
    Age, Location, ProxyAuthenticate, Public, RetryAfter, Server, SetCookie, TE, Trailer, Vary,
    Warning, WWWAuthenticate,
    Allow, ContentBase, ContentEncoding, ContentLanguage, ContentLength, ContentLocation,
    ContentMD5, ContentRange, ContentType, ETag, Expires, LastModified, ContentTransferEncoding,
  };

  HeaderName(Known known) : known_(known) {}  // NOLINT: implicit by design
  static HeaderName custom(std::string name) { return HeaderName(std::move(name)); }
  // The known name matching text ignoring letter case, else a custom name.
  static HeaderName fromText(std::string_view text);

  std::optional<Known> known() const { return known_; }
  // The printed spelling: the table's for known names, the text for custom ones.
  std::string text() const;
  bool operator==(const HeaderName& other) const {
    return known_ == other.known_ && (known_ || custom_ == other.custom_);
  }

 private:
  explicit HeaderName(std::string custom) : custom_(std::move(custom)) {}
  std::optional<Known> known_;
  std::string custom_;
};

struct Header {
  HeaderName name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

struct HttpMethod {
  enum class Kind { HEAD, PUT, GET, POST, DELETE, OPTIONS, TRACE, CONNECT, Custom };
  Kind kind = Kind::GET;
  std::string custom;  // the token, for Custom
  // The method name, or the custom token.
  std::string text() const;
  bool operator==(const HttpMethod&) const = default;
};

struct Request {
  Uri uri;
  HttpMethod method;
  Headers headers;
  std::string body;  // one character per byte
};

struct Response {
  std::array<int, 3> code{2, 0, 0};  // one decimal digit each: 302 is {3, 0, 2}
  std::string reason;
  Headers headers;
  std::string body;  // one character per byte
};

struct NextStep {
  enum class Kind { Continue, Retry, Done, ExpectEntity, DieHorribly };
  Kind kind = Kind::Done;
  std::string text;  // for DieHorribly
  bool operator==(const NextStep&) const = default;
};

// The chunk size at the start of a chunk line: the hexadecimal number there,
// 0 when the line does not begin with a hexadecimal digit. A number above
// bound gives bound + 1, so no size can overflow.
uint64_t chunkSizeOfLine(std::string_view line, uint64_t bound);

// ErrorParse whose text is location, one blank and detail.
StreamError parseFailure(std::string_view location, std::string_view detail);
// Headers of the lines of a head after its first line. Never fails. Lines
// that would not be written back as they were read are dropped: a
// continuation line with no line before it, and a line whose name would
// begin with a blank; so a rendered head parses back to the same headers.
Headers parseHeaderLines(const std::vector<std::string>& lines);
// The runs of non-blank characters of a request or status line, in order;
// the views point into line.
std::vector<std::string_view> splitWords(std::string_view line);
// The value of the first header with that name.
std::optional<std::string> headerValue(const HeaderName& name, const Headers& headers);

struct ResponseHead {
  std::array<int, 3> code{};
  std::string reason;
  Headers headers;
};
// All lines of a response head, the status line first, each with its line end.
StreamResult<ResponseHead> parseResponseHead(const std::vector<std::string>& lines);
// The printed heads, ending in the empty line. The request target is the
// URI's exact text (toRawString), password included.
std::string renderRequest(const Request& request);
std::string renderResponse(const Response& response);
NextStep nextStepFor(const HttpMethod& method, const std::array<int, 3>& code);

// ------------------------------------------- printing for logs and diagnostics
// Log lines and diagnostics never show a credential: these give the forms to
// print instead of the raw messages.

// True for the headers whose value is a credential: "Cookie", "Set-Cookie",
// "Authorization" and "Proxy-Authorization", in any letter case, known or
// custom.
bool isSecretHeader(const HeaderName& name);
// The headers, each credential value replaced by "<hidden>".
Headers hideSecretHeaders(const Headers& headers);
// renderRequest, each credential header value printed as "<hidden>" and a
// password in the target as "...".
std::string renderRequestForLog(const Request& request);
// (Form fields with their secrets hidden: loggableParams of logging.h.)

}  // namespace trevalo
