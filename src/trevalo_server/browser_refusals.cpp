#include "trevalo_server/browser_refusals.h"

#include <string>

#include "qeth/login_form.h"
#include "qeth/util.h"
#include "trevalo_server/responses.h"

namespace trevalo {

namespace {

std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool fromAnotherOrigin(const Headers& headers, uint16_t port) {
  for (const Header& header : headers) {
    if (asciiLowerCase(header.name.text()) == "origin" && !isOwnOrigin(header.value, port)) return true;
  }
  return false;
}

}  // namespace

bool isOwnOrigin(std::string_view origin, uint16_t port) {
  const std::string given = asciiLowerCase(trimmed(origin));
  for (const char* host : {"http://localhost", "http://127.0.0.1", "http://[::1]"}) {
    if (given == host + (":" + std::to_string(port))) return true;
    if (port == 80 && given == host) return true;
  }
  return false;
}

bool declaresFormBody(const Headers& headers) {
  const std::optional<std::string> type = headerValue(HeaderName::Known::ContentType, headers);
  if (!type) return false;
  const std::string_view value = *type;
  return asciiLowerCase(trimmed(value.substr(0, value.find(';')))) == "application/x-www-form-urlencoded";
}

std::optional<Response> refusalOf(const Request& request, const Uri& repaired, uint16_t port) {
  if (request.method.kind == HttpMethod::Kind::POST && fromAnotherOrigin(request.headers, port)) {
    return forbiddenResponse(kOtherOriginText);
  }
  if (!request.body.empty() && isLoginPage(repaired) && !declaresFormBody(request.headers)) {
    return loginRefusedResponse();
  }
  return std::nullopt;
}

}  // namespace trevalo
