/*
 * Both functions stand in front of a local page. stateGate picks between running the handler and
 * relaying the game's page, and pagePasswordCheck compares a request parameter with the token in
 * the character status.
 */
#include "proxy/state_gate.h"

#include "page_messages.h"
#include "support/reused_threads.h"
#include "proxy/page_printing.h"
#include "qeth/api.h"
#include "qeth/util.h"
#include "trevalo_server/responses.h"
#include "support/print_line.h"

namespace trevalo {

Response stateGate(const PageHandler& handler, const RequestContext& request) {
  if (canReadState(request.prepared) || request.requestUri.path == "/login.php") return handler();

  printLine(
      "Error: Can't read state! Don't log in for the first time in a day while in a fight or choice noncombat, and "
      "don't log in while in valhalla!");
  const PageResult page = request.pageFetch(request);
  if (page.kind == PageResult::Kind::ErrorPage) return make_html_response(page.text, page.uri, {});
  // Tested on the path where the fetch ended, not the one requested: /custom-logs redirected to
  // /fight.php gets the box.
  if (page.uri.path == "/fight.php" || page.uri.path == "/choice.php") {
    return make_html_response(add_error_message_to_page("Error: trevalo can't read state!", page.text), page.uri,
                              {});
  }
  return makeResponse(request.prepared, request.requestUri, page.uri, {}, request.bodyParams, page.text);
}

bool pagePasswordCheck(const ParamGroups& allParams, const RefType& ref) {
  // Read before "pwd" is looked up, so a malformed status throws even when the request has no
  // "pwd".
  const ApiInfo info = getApiInfo(ref);
  const std::optional<std::string> pwd = allParams.lookup("pwd");
  return pwd && *pwd == info.apiPwd;
}

}  // namespace trevalo
