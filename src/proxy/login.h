// The login through the proxy. Only the game's challenge-response form goes
// on: its "password" field is present and empty, and no password field of
// the body or the query holds a value (loginKind, qeth/login_form.h). Any
// other login is refused, since it could send the player's password in
// clear text. A
// forwarded login goes to the game on a connection of its own; with the
// game's new cookie the character's status, state and stored settings are
// loaded, the compression of the character's earlier ascension logs is
// started, and the browser is redirected to "game.php" with the game's
// cookie.
//
// No cookie value and no "password" value is ever printed or logged: the
// "new_cookie: " line only says whether a cookie came.
//
// Thread-safety: runs in the page turn, one request at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "qeth/http_message.h"
#include "qeth/util_types.h"
#include "trevalo_server/responses.h"

namespace trevalo {

// Starts the compression of the logs of the character's ascensions before
// `ascension` in the background and returns at once; never throws.
using StartLogCompression = std::function<void(const std::string& name, int64_t ascension)>;

// The answer to a request of the login page (isLoginPage) that has body
// parameters or a password in its query; bodyParams is empty without a
// body.
// - not the hash form (loginKind of uri and the body is not HashLogin):
//   loginRefusedResponse; nothing forwarded, nothing printed.
// - no "Set-Cookie" in the game's reply: the game's page through the
//   printer script, the kept headers after the default ones.
// - otherwise: 302 with the kept headers, then "Location" "game.php"; when
//   the status, state or settings load fails, the kept headers without the
//   "Location" of its own (one failure line printed).
// The session gets a new empty status slot before the login reference's
// state is loaded, so no status of before the login is taken for the new one.
// THROWS the failures of the forward and of the printer step of the
// no-cookie answer.
Response handleLogin(const RefType& requestRef, const Uri& uri, const RefType& prepared, const Params& bodyParams,
                     const StartLogCompression& startCompression);

}  // namespace trevalo
