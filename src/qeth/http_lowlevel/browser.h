// The browser side of the message layer: reading the one request of a
// browser connection, writing its response and ending the connection.
//
// Thread-safety: the functions keep no state; a stream is used by one
// thread at a time.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "qeth/http_message.h"
#include "support/stream.h"

namespace trevalo {

// The largest request body (announced or chunked) that is read; a larger
// one is refused before it is buffered. (The bounds of heads: reader.h.)
inline constexpr size_t kMaxRequestBody = 64 * 1024 * 1024;

struct RequestHead {
  HttpMethod method;
  Uri uri;
  Headers headers;
};

// The method, target and headers of the lines of a request head, the
// request line first, each line with its line end. ErrorClosed for no lines
// or an empty request line; ErrorParse for a request line that is not one.
StreamResult<RequestHead> parseRequestHead(const std::vector<std::string>& lines);

// Reads one request: head, then the body by "Transfer-Encoding: chunked" or
// "Content-Length" (none: empty). Failures of the exchange come back as the
// StreamError, never thrown: the stream's own failures, parse failures, a
// body that ends early (ErrorClosed), a negative length or a body or head
// above the bounds (ErrorParse). Leaves the stream after the body.
StreamResult<Request> receiveHTTP(BufferedStream& stream);

// Writes the response head and then the body, adding nothing: the end of
// the body is the end of the connection. Write failures are not reported.
void sendResponse(BufferedStream& stream, const Response& response);

// The stream's graceful close.
void closeConnection(BufferedStream& stream);

}  // namespace trevalo
