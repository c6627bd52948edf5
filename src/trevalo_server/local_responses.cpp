/*
 * Both default-adding makers run the caller's list through withDefaults before build fills the
 * Response, while the bare one hands it over unchanged; the status travels as three digits, so {3,
 * 0, 2} is 302.
 */
#include "trevalo_server/local_responses.h"

namespace trevalo {

namespace {

Response build(std::array<int, 3> code, Headers headers, const std::string& body) {
  Response response;
  response.code = code;
  response.reason = "";
  response.headers = std::move(headers);
  response.body = body;
  return response;
}

Headers withDefaults(const Headers& headers) {
  Headers all = {Header{HeaderName::Known::ContentType, "text/html; charset=UTF-8"},
                 Header{HeaderName::Known::CacheControl, "no-cache"}};
  // Appending drops no duplicates: a caller's Cache-Control becomes a second entry after
  // "no-cache", not its replacement.
  all.insert(all.end(), headers.begin(), headers.end());
  return all;
}

}  // namespace

Response make_html_response(const std::string& body, const Uri&, const Headers& headers) {
  return build({2, 0, 0}, withDefaults(headers), body);
}

Response make_bare_response(const std::string& body, const Uri&, const Headers& headers) {
  return build({2, 0, 0}, headers, body);
}

Response make_redirect_response(const std::string& body, const Uri&, const Headers& headers) {
  return build({3, 0, 2}, withDefaults(headers), body);
}

}  // namespace trevalo
