// Requests to the game server as the rest of the program sees them.
//
// pipedRequest sends one request over the session's persistent connection
// and hands back a waitable page reply; it keeps the session's request time,
// writes the http-log line, reports new cookies and follows redirects. The
// five page operations load a page through the reference's page operations
// and wait for it. gameServerRequest, postLogin and fetchUrl send one request
// on a connection of their own (directly or through the upstream proxy).
//
// Redirects: at most kMaxRedirects are followed for one request, counting
// the hops on the session's connection and on connections of their own
// together; one more fails with InternalError "Too many redirects ...".
// The game cookie is only ever sent to the game server (the host and port of
// the base URI); a hop to any other address goes without a Cookie header.
// Cookie values are never printed: "set-cookie_pipe: " and
// "set-cookie_single: " lines show "name=<hidden>".
//
// Thread-safety: every function may be called from any thread at any time.
// The functions that return a Waitable return at once; the rest block until
// the answer is there.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "qeth/util_types.h"
#include "support/concurrency.h"
#include "support/reused_threads.h"
#include "support/uri.h"

namespace trevalo {

inline constexpr int kMaxRedirects = 20;

// ------------------------------------------------ the session's connection

// Queues one request (GET without params, POST with them as a form body) on
// the reference's requestChannel; uri is resolved against the session's
// serverUri. With reset set, the session gets a new empty status slot first,
// and the slot's status request (statusApiPath) is queued right behind the
// request, in the calling thread; the reply names that slot (statusSlot),
// and the slot's first reader takes the status from it.
// The Waitable yields (body, final absolute URI, headers) or throws
// ConnectionException::HttpRequestException when the request failed,
// InternalError for a redirect without Location or too many redirects,
// UserError for a Location that does not parse.
// The request's completion (its http-log line, the session's time of the
// last reply, the redirect it follows) runs once: in the first thread that
// waits for the Waitable, when it waits before the reply is in, so that the
// reply wakes that thread and no other; else on a thread started as the
// reply arrives. Timed waits on the Waitable (wait_for) do not run it:
// wait with get() or wait().
Waitable<PageReply> pipedRequest(const RefType& ref, const Uri& uri, const OptParams& params, bool reset);

// pipedRequest, but a completion that no waiter runs (also that of the
// redirects it follows and of the status refresh) runs on a thread from
// start instead of a thread of its own; when start cannot give one, the
// first waiter runs it.
Waitable<PageReply> pipedRequestOn(const RefType& ref, const Uri& uri, const OptParams& params, bool reset,
                                   const ThreadStarter& start);

// The page and final URI from the reference's processPageFn (a failure page
// counts as a page). THROWS InternalError when path is no URI reference or
// the page operations are not installed.
std::pair<std::string, Uri> getPageProcessed(const std::string& path, const RefType& ref);
std::pair<std::string, Uri> postPageProcessed(const std::string& path, const Params& params, const RefType& ref);

// The body of path fetched with the reference's fetchPageFn (rawGetPage) or
// requestFn without reset (rawGetApiPage). Only the paths are compared.
// THROWS ConnectionException::NotLoggedInException when the game answered
// from "/login.php" or "/maint.php", UrlMismatchException (after a "got uri: "
// line) when it answered from another path, and the fetch's own failures.
std::string rawGetPage(const std::string& path, const RefType& ref);
std::string rawGetApiPage(const std::string& path, const RefType& ref);
// The check of rawGetApiPage on a reply already had for path.
std::string checkedApiReply(const std::string& path, PageReply reply);

// The processed page of a POST to path. THROWS UrlMismatchException (after a
// "got uri: " line) whenever the final path differs, "/login.php" included.
std::string rawPostPage(const std::string& path, const Params& params, const RefType& ref);

// ----------------------------------------- requests on their own connection

// What a single request needs to know about the game server.
struct ConnectionData {
  std::optional<std::string> cookie;  // Cookie header value for the game server
  std::string userAgent;
  Uri baseUri;  // the game server's base URI (absolute)
};

// One request with redirect and cookie handling, each hop on a connection
// of its own. uri is resolved against baseUri. The result's headers are the
// Set-Cookie headers of every redirect followed, then all headers of the
// final answer. THROWS the connection failures of the single request
// (UserError "doHTTPreq [...]", lookup and socket failures), InternalError
// "Error parsing redirect: No location header", InternalError for too many
// redirects, UserError for a Location that does not parse.
PageReply gameServerRequest(const Uri& uri, const OptParams& params, const ConnectionData& connection);

// Prints "posting login!" and posts the login form without a cookie; the
// result keeps only the "Location" and "Set-Cookie" headers, in order. ref is
// not used. THROWS as gameServerRequest.
PageReply postLogin(const Uri& loginUri, const Params& params, const RefType& ref, const std::string& userAgent,
                    const Uri& baseUri);

// The body of whatever answer a GET of the absolute uri gets (any status, no
// redirects followed, no cookie). Used for downloads of outside files.
// THROWS the connection failures of the single request.
std::string fetchUrl(const std::string& userAgent, const Uri& uri);

// ------------------------------------------------------------ helpers

// A cookie text for printing: every value replaced by "<hidden>", names kept
// ("PHPSESSID=abc; path=/" -> "PHPSESSID=<hidden>; path=<hidden>").
std::string hideCookieValues(const std::string& cookie);

}  // namespace trevalo
