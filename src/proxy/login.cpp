/*
 * Takes a login from the browser to the game and decides the answer from the game's reply. The
 * form is judged before anything is printed or sent; after that, the reply's cookie chooses
 * between showing the game's page and loading the new character. Loading works through a copy of
 * the session reference that carries the new cookie. A failure while loading is caught and costs
 * the redirect target, whereas a failure of the forward itself reaches the caller.
 */
#include "proxy/login.h"

#include <exception>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "logging.h"
#include "support/reused_threads.h"
#include "proxy/request_operations.h"
#include "proxy/page_printing.h"
#include "proxy/settings_mirror.h"
#include "qeth/api.h"
#include "qeth/http.h"
#include "qeth/login_form.h"
#include "support/printed.h"
#include "qeth/util.h"
#include "trevalo_server/responses.h"
#include "support/print_line.h"

namespace trevalo {

namespace {

// Gives the first "Set-Cookie" value whole, attributes included, or nullopt. Further cookies are
// not looked at here but still reach the browser, since handleLogin passes on the full header
// list.
std::optional<std::string> newCookie(const Headers& kept) {
  for (const Header& header : kept) {
    if (header.name == HeaderName(HeaderName::Known::SetCookie)) return header.value;
  }
  return std::nullopt;
}

// Prints header values in clear, so it may be used only on a reply without a "Set-Cookie", as
// answerWithoutCookie does.
std::string printedHeaders(const Headers& headers) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const Header& header : headers) pairs.emplace_back(header.name.text(), header.value);
  return show(pairs);
}

Response answerWithoutCookie(const Uri& uri, const RefType& prepared, const Params& bodyParams,
                             const PageReply& reply) {
  printLine("Error: No cookie from logging in!");
  printLine("  headers: " + printedHeaders(reply.headers));
  printLine("  url: " + reply.uri.toString());
  return makeResponse(prepared, uri, reply.uri, reply.headers, bodyParams, reply.body);
}

// Loads everything of the new login through a reference carrying its cookie.
void loadNewLogin(const RefType& requestRef, const RefType& prepared, const std::string& cookie,
                  const StartLogCompression& startCompression) {
  // A status kept from before the login (another character, or an earlier
  // ascension) must not name the state tables and the log of this one.
  requestRef.sessionData().cachedStatus->set(std::make_shared<StatusSlot>());
  // requestRef is const and keeps its old cookie; the new one goes into this copy.
  RefType loginRef = requestRef;
  loginRef.otherStuff.connection.cookie = requestCookie(cookie);
  const RefType loaded = loadState(loginRef, prepared.processing());
  printLine("login.php getting state");
  // Asked through the loaded reference, so name and ascension belong to the new login.
  const ApiInfo info = getApiInfo(loaded);
  printLine("New login: " + show(std::make_tuple(loaded.connection().cookie.sessionId, loaded.connection().serverUri, info.apiName,
                                                 info.apiAscension)));
  printLine("Logging in as " + info.apiName + " (ascension " + std::to_string(info.apiAscension) + ")");
  const std::optional<std::string> settings = loadSettingsFromServer(loaded);
  printLine("loaded settings: " + settings.value_or("nothing"));
  // Comes last: if a step above throws, no compression is started.
  startCompression(info.apiName, info.apiAscension);
}

}  // namespace

Response handleLogin(const RefType& requestRef, const Uri& uri, const RefType& prepared, const Params& bodyParams,
                     const StartLogCompression& startCompression) {
  // Stands before the first output and the forward, so a refused login leaves no trace here.
  if (loginKind(uri, bodyParams) != LoginKind::HashLogin) return loginRefusedResponse();

  printLine("Logging in...");
  const PageReply reply =
      postLogin(uri, bodyParams, prepared, prepared.connection().userAgent, prepared.connection().serverUri);
  // Paths only; the query is left out of the output.
  printLine("Login fetch " + showText(uri.path) + ", gave " + showText(reply.uri.path));
  const std::optional<std::string> cookie = newCookie(reply.headers);
  printLine(std::string("new_cookie: ") + (cookie ? "Just <hidden>" : "Nothing"));
  if (!cookie) return answerWithoutCookie(uri, prepared, bodyParams, reply);

  Headers headers = reply.headers;
  try {
    loadNewLogin(requestRef, prepared, *cookie, startCompression);
    printLine("login.php redirect");
    // The last step of the try block, so "Location" is added only once everything has loaded, and
    // it follows the kept headers.
    headers.push_back(Header{HeaderName::Known::Location, "game.php"});
  } catch (...) {
    // The game has already accepted the login at this point. Rethrowing would lose its cookie, so
    // the failure is printed and the answer still goes out.
    printLine(
        "Error: Failed to read state. This can happen if you try to log in for the first time in a day while in "
        "combat, in a choice adventure or in valhalla.");
    printFailure("Login error: ", std::current_exception());
  }
  // Reached with and without a loaded state. Both answers are redirects in status; they differ in
  // the "Location" header.
  return make_redirect_response(reply.body, uri, headers);
}

}  // namespace trevalo
