/*
 * Answers the proxy's own pages, mostly in one pattern: check the form token, act on the session
 * behind the prepared reference, and reply. Short notices go straight out as HTML, while the
 * settings page and the automation script's page pass through makeResponse and so through the
 * printer script. The log page takes neither a token nor a session reference. Failures are not
 * caught here and leave through the caller.
 */
#include "proxy/local_pages.h"

#include <memory>
#include <utility>

#include "lua/instance.h"
#include "lua/runner.h"
#include "proxy/page_road.h"
#include "proxy/page_printing.h"
#include "proxy/settings_mirror.h"
#include "support/printed.h"
#include "qeth/util.h"
#include "state.h"
#include "trevalo_server/responses.h"

namespace trevalo {

namespace {


Response text(const std::string& body, const Uri& uri) { return make_html_response(body, uri, {}); }

// The action is judged before the other parameters, so an unknown one fails the request even when
// they are missing. After that a missing parameter means no change, without an error.
void applySettingsAction(const ParamGroups& allParams, const RefType& prepared) {
  const std::optional<std::string> action = allParams.lookup("action");
  if (!action) return;
  if (*action != "set state") throw InternalError("Custom settings action not recognized: " + *action);
  const std::optional<std::string> stateset = allParams.lookup("stateset");
  if (!stateset) return;
  const std::optional<std::string> name = allParams.lookup("name");
  if (!name) return;
  const std::optional<std::string> value = allParams.lookup("value");
  if (!value) return;
  // An empty value is not a missing one: "value=" clears the name, while a request without "value"
  // has already returned above.
  if (value->empty()) {
    unsetState(prepared, *stateset, *name);
  } else {
    setState(prepared, *stateset, *name, *value);
  }
}

}  // namespace

Response clearScriptCachePage(const Uri& uri, const PasswordCheck& check, const RefType& prepared) {
  if (!check(prepared)) return text(kInvalidPwdText, uri);
  std::shared_ptr<LuaScriptCache> dropped;
  // The callback only swaps pointers, which keeps the time under the cell's lock short. The old
  // cache moves to a variable outside the call and so outlives it.
  prepared.sessionData().luaScriptCache->update([&](std::shared_ptr<LuaScriptCache> current) {
    dropped = std::move(current);
    return std::make_shared<LuaScriptCache>();
  });
  // Closing an instance runs its script's finalizers: only now, with no
  // lock of the cell held.
  dropped.reset();
  return text("Cleared Lua script cache.", uri);
}

Response loadSettingsPage(const Uri& uri, const PasswordCheck& check, const RefType& prepared) {
  if (!check(prepared)) return text(kInvalidPwdText, uri);
  const std::optional<std::string> applied = loadSettingsFromServer(prepared);
  if (!applied) return text("Error: No trevalo settings stored on server.", uri);
  return text("Settings loaded: " + *applied + ".", uri);
}

// The only page here without a password check.
Response logsPage(const Uri& uri, const LogsPageFn& logsPage) {
  // Matched in the query as received (its "?" kept), then decoded: the list
  // page's links carry the name percent-encoded.
  const auto matches = getAllMatchGroups("which=([^.]+)", uri.query);
  std::optional<std::string> which;
  // With no match or several, the name stays unset and the list is shown. "which=Mr%2E%20X-3"
  // gives "Mr. X-3": the encoded dot passes the pattern, which stops at a plain one, and is
  // decoded only afterwards.
  if (matches.size() == 1 && matches[0].size() == 1) which = decodeFormComponent(matches[0][0]);
  return text(logsPage(which), uri);
}

Response settingsPage(const Uri& uri, const OptParams& bodyParams, const ParamGroups& allParams, const PasswordCheck& check,
                      const RefType& prepared) {
  if (!check(prepared)) return text(kInvalidPwdText, uri);
  // Comes before the page is made, so the printer script already sees the new state; an unknown
  // action throws here and no page is made.
  applySettingsAction(allParams, prepared);
  return makeResponse(prepared, uri, uri, {}, bodyParams, "Empty page.");
}

Response storeSettingsPage(const Uri& uri, const PasswordCheck& check, const RefType& prepared) {
  if (!check(prepared)) return text(kInvalidPwdText, uri);
  const std::string stored = storeSettingsOnServer(prepared);
  return text("Stored " + std::to_string(stored.size()) + " bytes.", uri);
}

Response automationPage(const Uri& uri, const OptParams& bodyParams, const ParamGroups& allParams,
                        const PasswordCheck& check, const RefType& prepared) {
  if (!check(prepared)) return text(kInvalidPwdText, uri);
  // The gate let this page run, so the state is readable: only the
  // character setting decides.
  if (!automationAllowed(prepared)) {
    return text(
        "Automation is currently disabled (scripts are not allowed to download pages). Go to the trevalo settings "
        "to change it.",
        uri);
  }
  // The script is told the method by whether a form body came with the request. The page's address
  // may differ from the requested one, so both are handed on below.
  const PageResult page = interceptedPage(run_intercept_script(showParams, prepared, uri, allParams,
                                                               bodyParams ? "POST" : "GET"),
                                          "{ Trevalo automation script. }");
  // Unlike on the page road, an error page too goes through the printer.
  return makeResponse(prepared, uri, page.uri, {}, bodyParams, page.text);
}

}  // namespace trevalo
