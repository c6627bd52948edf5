// The two guards of the pages the proxy answers itself. The state gate lets
// a local page run only while the session state can be read (the login
// always passes); otherwise it prints a warning and shows the game's own
// answer to the same request. The page password check lets a local page act
// only for a request that carries the character's form token as "pwd".
//
// Thread-safety: runs in the page turn, one request at a time.
#pragma once

#include <functional>

#include "proxy/request_context.h"
#include "qeth/http_message.h"

namespace trevalo {

using PageHandler = std::function<Response()>;

// handler() when the prepared reference can read the state or the request
// path is "/login.php". Otherwise prints "Error: Can't read state! ..." and
// answers the page fetch of the request instead: an error page unchanged, a
// "/fight.php" or "/choice.php" page with the red "Error: trevalo can't
// read state!" box (no printer), any other page through the printer.
// THROWS what handler or the printer step throws.
Response stateGate(const PageHandler& handler, const RequestContext& request);

// Whether the first "pwd" of allParams equals apiPwd of the reference's
// character status (whole texts, letter case counts); false without "pwd".
// THROWS what getApiInfo throws.
bool pagePasswordCheck(const ParamGroups& allParams, const RefType& ref);

}  // namespace trevalo
