/*
 * Builds each answer through withStatus, which sets the status digits, headers and body and leaves
 * the reason empty. HTML and redirect answers get default headers ahead of the caller's, while the
 * plain-text ones bring their own pair. No state is kept between calls.
 */
#include "trevalo_server/responses.h"

#include <utility>

#include "qeth/util_types.h"

namespace trevalo {

namespace {

Response withStatus(std::array<int, 3> code, Headers headers, std::string body) {
  Response response;
  response.code = code;
  response.reason = "";
  response.headers = std::move(headers);
  response.body = std::move(body);
  return response;
}

Headers htmlHeadersThen(const Headers& extra) {
  Headers headers{{HeaderName::Known::ContentType, "text/html; charset=UTF-8"},
                  {HeaderName::Known::CacheControl, "no-cache"}};
  // Appended without a duplicate check: an extra Content-Type would leave two, the default first.
  headers.insert(headers.end(), extra.begin(), extra.end());
  return headers;
}

}  // namespace

Response make_html_response(std::string body, const Uri&, const Headers& headers) {
  return withStatus({2, 0, 0}, htmlHeadersThen(headers), std::move(body));
}

Response make_bare_response(std::string body, const Uri&, const Headers& headers) {
  return withStatus({2, 0, 0}, headers, std::move(body));
}

Response make_redirect_response(std::string body, const Uri&, const Headers& headers) {
  return withStatus({3, 0, 2}, htmlHeadersThen(headers), std::move(body));
}

Headers plainTextHeaders() {
  return {{HeaderName::Known::ContentType, "text/plain; charset=UTF-8"}, {HeaderName::Known::CacheControl, "no-cache"}};
}

Response loadingDataResponse() { return withStatus({5, 0, 3}, plainTextHeaders(), kLoadingDataBody); }

// Uses the bare builder, as the HTML one would put text/html ahead of the plain-text type.
Response aliveResponse() { return make_bare_response(kAliveBody, Uri{}, plainTextHeaders()); }

Response failureResponse(const std::exception_ptr& failure) {
  return withStatus({5, 0, 0}, plainTextHeaders(), "Error:\n\n" + showException(failure));
}

// As a 200 HTML answer this passes isPage, so tellLostWrites can add its box here, unlike to the
// 403.
Response loginRefusedResponse() { return make_html_response(kLoginRefusedText, Uri{}, {}); }

Response forbiddenResponse(std::string reason) {
  return withStatus({4, 0, 3}, plainTextHeaders(), std::move(reason));
}

}  // namespace trevalo
