/*
 * Carries one PageResult through the steps of a request: firstPage makes it from the intercept
 * script or the game, the automate script may replace its text, and makeResponse turns it into the
 * browser's answer. Automation is decided twice, first on the prepared reference and again on the
 * one in use after a possible state reload. Script errors leave the chain early as red-box pages,
 * past the printer.
 */
#include "proxy/page_road.h"

#include <variant>

#include "logging.h"
#include "lua/runner.h"
#include "page_messages.h"
#include "support/reused_threads.h"
#include "proxy/request_operations.h"
#include "proxy/page_printing.h"
#include "proxy/settings_mirror.h"
#include "support/printed.h"
#include "qeth/util.h"
#include "state.h"
#include "trevalo_server/responses.h"
#include "support/print_line.h"

namespace trevalo {

namespace {


// The report of a failed intercept or automate script: printed, and the text
// of its red box.
std::string reportScriptError(const std::string& script, const ScriptError& error) {
  const std::string text = script + ".lua error: " + error.message + "\n" + error.traceback;
  printLine(text);
  return text;
}

PageResult firstPage(const RequestContext& request, bool automate, const std::string& uriText) {
  if (!automate) return log_time_interval(request.prepared, {"run getpage for: ", uriText}, [&] { return request.pageFetch(request); });
  InterceptScriptResult intercepted = log_time_interval(request.prepared, {"intercepting: ", uriText}, [&] {
    // The method follows from whether bodyParams is set, not from what it holds.
    return run_intercept_script(showParams, request.prepared, request.requestUri, request.allParams(),
                                request.bodyParams ? "POST" : "GET");
  });
  return interceptedPage(std::move(intercepted), "{ No page loaded. }");
}

Response answerUnchanged(PageResult page) { return make_html_response(std::move(page.text), page.uri, {}); }

}  // namespace

PageResult interceptedPage(InterceptScriptResult result, const std::string& emptyPage) {
  if (auto* error = std::get_if<ScriptError>(&result)) {
    const std::string text = reportScriptError("intercept", *error);
    return PageResult{PageResult::Kind::ErrorPage, add_error_message_to_page(text, emptyPage), makeUri("/error")};
  }
  // get_if has ruled out the error above, so this get cannot throw.
  auto& page = std::get<InterceptPage>(result);
  return PageResult{PageResult::Kind::Page, std::move(page.text), std::move(page.uri)};
}

bool automationAllowed(const RefType& ref) {
  if (!canReadState(ref)) return false;
  // An unset value differs from "no", so automation is on until it is switched off; "No" would
  // leave it on as well.
  return getState(ref, "character", "run automation scripts") != std::optional<std::string>("no");
}

Response pageRoad(const RequestContext& request) {
  const std::string uriText = loggedUri(request.requestUri);
  const bool readable = canReadState(request.prepared);

  if (request.requestUri.path == "/logout.php" && readable) {
    // Stored before firstPage, since fetching /logout.php ends the session that the store needs to
    // reach the game.
    const std::string stored = storeSettingsOnServer(request.prepared);
    printLine("stored settings on server (" + std::to_string(stored.size()) + " bytes.)");
  }

  PageResult page = firstPage(request, automationAllowed(request.prepared), uriText);
  if (page.kind == PageResult::Kind::ErrorPage) return answerUnchanged(std::move(page));

  RefType pageRef = request.prepared;
  if (!readable || page.uri.path == "/afterlife.php") {
    pageRef = log_time_interval(request.prepared, {"make ref-2 for: ", uriText},
                                [&] { return loadState(request.requestRef, request.operations); });
  }

  // Asked again because a reload can make an unreadable state readable; automate may then run
  // although intercept was skipped.
  if (automationAllowed(pageRef)) {
    // The text goes in without a copy; it stays as it was unless the
    // script handed it back unchanged, so an error box can still use it.
    PageScriptResult automated = log_time_interval(pageRef, {"automating: ", uriText}, [&] {
      return run_automate_script(showParams, pageRef, request.requestUri, page.uri, std::move(page.text),
                                 request.allParams());
    });
    if (auto* error = std::get_if<ScriptError>(&automated)) {
      const std::string text = reportScriptError("automate", *error);
      return make_html_response(add_error_message_to_page(text, page.text), page.uri, {});
    }
    page.text = std::move(std::get<std::string>(automated));
  }

  return log_time_interval(pageRef, {"run handle request for: ", uriText}, [&] {
    return makeResponse(pageRef, request.requestUri, page.uri, {}, request.bodyParams, std::move(page.text));
  });
}

}  // namespace trevalo
