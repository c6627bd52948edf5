// The road of every game page the player opens: the settings store before a
// logout, the first page from the intercept script or from the game, the
// state reload after an unreadable state or the afterlife, the automate
// script, and the printer script with the browser's response. An error page
// met on the way goes to the browser unchanged.
//
// Thread-safety: runs in the page turn, one request at a time.
#pragma once

#include <string>

#include "lua/runner.h"
#include "proxy/request_context.h"
#include "qeth/http_message.h"

namespace trevalo {

// Whether the reference allows the intercept and automate scripts: its state
// is readable and its character setting "run automation scripts" is not
// exactly "no" (the setting is not read while the state is unreadable).
// THROWS what getState throws.
bool automationAllowed(const RefType& ref);

// The page an intercept script run gave: its page, or for a script error
// (printed as "intercept.lua error: ", the message, a line feed and the
// traceback) an error page under "/error": a red box with that text at the
// top of emptyPage.
PageResult interceptedPage(InterceptScriptResult result, const std::string& emptyPage);

// The browser's response for the request. Script errors of the intercept and
// automate scripts become error pages with a red box (one line printed).
// THROWS every other failure of a step (the settings store, the script
// runners beyond their script errors, the printer step).
Response pageRoad(const RequestContext& request);

}  // namespace trevalo
