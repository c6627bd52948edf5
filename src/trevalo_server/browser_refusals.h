// The refusals a browser connection gives before its request is queued,
// decided on what only the connection sees, the request's headers:
// - a POST whose "Origin" names another origin than the proxy's own: a page
//   of another site the player visits could otherwise post a login (or any
//   form) through the proxy and act as the player;
// - a non-empty body for the login page that is not declared
//   "application/x-www-form-urlencoded": the login takes only the game's
//   form, and a body of another kind (multipart, JSON) could carry the
//   password where the form fields do not show it.
// A refused request reaches neither the page handler nor the game.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "qeth/http_message.h"
#include "support/uri.h"

namespace trevalo {

// Whether the serialized origin is one of the proxy's own on that port:
// "http://localhost:PORT", "http://127.0.0.1:PORT" or "http://[::1]:PORT"
// (letter case ignored; without ":80" when the port is 80, as browsers
// write it).
bool isOwnOrigin(std::string_view origin, uint16_t port);

// Whether the headers declare the body "application/x-www-form-urlencoded"
// (parameters such as "; charset=UTF-8" allowed, letter case ignored).
bool declaresFormBody(const Headers& headers);

// The answer that refuses the request, or nullopt when it goes on:
// forbiddenResponse(kOtherOriginText) for a POST with another site's
// Origin (every "Origin" header counts; none: it goes on), then
// loginRefusedResponse for a login-page body (isLoginPage of repaired) that
// is not a declared form.
std::optional<Response> refusalOf(const Request& request, const Uri& repaired, uint16_t port);

}  // namespace trevalo
