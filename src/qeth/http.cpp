#include "qeth/http.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "logging.h"
#include "qeth/http_lowlevel/game_server_side.h"
#include "qeth/network.h"
#include "support/printed.h"
#include "qeth/util.h"
#include "support/print_line.h"

namespace trevalo {

namespace {

// ------------------------------------------------------------ small helpers

bool isRedirect(const std::array<int, 3>& code) { return code[0] == 3; }

// The cookie a Set-Cookie value sets: the text before its first ";".
std::string cookieFromSetCookie(const std::string& value) { return value.substr(0, value.find(';')); }

std::string lowerCase(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char above 127 can have.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The port a URI talks to; http's default when it names none.
std::string effectivePort(const Uri& uri) {
  // The port text includes its colon, so both an empty port and a bare ":" mean the default, and
  // ":8080" gives "8080".
  if (!uri.authority || uri.authority->port.size() <= 1) {
    return lowerCase(uri.scheme) == "https:" ? "443" : "80";
  }
  return uri.authority->port.substr(1);
}

// Whether uri points at the game server itself (same host, same port), the
// only place the game cookie may go.
bool isGameServer(const Uri& uri, const Uri& gameServer) {
  if (!uri.authority || !gameServer.authority) return false;
  // Ports are compared after defaults are filled in, so an https URI without a port matches one
  // that names 443, but not an http URI without a port.
  return lowerCase(uri.authority->host) == lowerCase(gameServer.authority->host) &&
         effectivePort(uri) == effectivePort(gameServer);
}

std::optional<std::string> cookieFor(const Uri& target, const Uri& gameServer,
                                     const std::optional<std::string>& cookie) {
  return isGameServer(target, gameServer) ? cookie : std::nullopt;
}

// Fails the redirect that would go beyond the limit.
void checkRedirectLimit(int followed, const Uri& from) {
  // followed is the number of redirects already taken, 0 for the first request. The check runs
  // just before the next one is taken, so exactly kMaxRedirects can be followed. The count goes
  // along when a chain changes from the piped to the one-shot route.
  if (followed >= kMaxRedirects) {
    throw InternalError("Too many redirects: more than " + std::to_string(kMaxRedirects) + " while loading " +
                        from.toString());
  }
}

[[noreturn]] void failMissingLocation() { throw InternalError("Error parsing redirect: No location header"); }

// A relative Location as the game sends it; some locations carry raw blanks,
// which are tried again as "+".
Uri parseLocationReference(const std::string& location) {
  if (auto parsed = Uri::parseReference(location)) return *parsed;
  printLine("parseuriref fail: " + showText(location));
  std::string mended = location;
  std::replace(mended.begin(), mended.end(), ' ', '+');
  if (auto parsed = Uri::parseReference(mended)) return *parsed;
  throw UserError("Error parsing redirect: unparsable location " + showText(location));
}

std::vector<Header> toHeaders(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<Header> headers;
  headers.reserve(pairs.size());
  for (const auto& [name, value] : pairs) headers.push_back(Header{HeaderName::fromText(name), value});
  return headers;
}

// Keeps order and repeated headers, so several Set-Cookie lines all survive. A header whose name
// is not among the known ones is dropped.
std::vector<Header> onlyNamed(const std::vector<Header>& headers, std::initializer_list<HeaderName::Known> names) {
  std::vector<Header> kept;
  for (const auto& header : headers) {
    auto known = header.name.known();
    if (known && std::find(names.begin(), names.end(), *known) != names.end()) kept.push_back(header);
  }
  return kept;
}

// Uses makeUri as the requests do, so both sides of a path comparison have gone through the same
// parsing.
std::string pathOf(const std::string& path) { return makeUri(path).path; }

// --------------------------------------------------- single-request hops

PageReply gameServerRequestFrom(const Uri& uri, const OptParams& params, const ConnectionData& connection,
                                int followed) {
  const Uri resolved = uri.resolvedAgainst(connection.baseUri);
  auto [requestUri, request] = makeServerRequest(
      connection.userAgent, cookieFor(resolved, connection.baseUri, connection.cookie), resolved, params, true);
  OneShotReply answer = doHTTPreq(requestUri, request);
  std::vector<Header> headers = toHeaders(answer.headers);

  std::optional<std::string> cookie = connection.cookie;
  if (auto setCookie = headerValue(HeaderName::Known::SetCookie, headers)) {
    cookie = cookieFromSetCookie(*setCookie);
    printLine("set-cookie_single: " + hideCookieValues(*cookie));
  }

  if (!isRedirect(answer.code)) return PageReply{std::move(answer.body), resolved, std::move(headers), nullptr};

  auto location = headerValue(HeaderName::Known::Location, headers);
  if (!location) failMissingLocation();
  checkRedirectLimit(followed, resolved);
  Uri next;
  if (auto absolute = Uri::parseAbsolute(*location)) {
    next = *absolute;
  } else {
    next = parseLocationReference(*location);
  }
  PageReply result =
      gameServerRequestFrom(next, std::nullopt, ConnectionData{cookie, connection.userAgent, connection.baseUri},
                            followed + 1);
  std::vector<Header> merged = onlyNamed(headers, {HeaderName::Known::SetCookie});
  merged.insert(merged.end(), result.headers.begin(), result.headers.end());
  result.headers = std::move(merged);
  return result;
}

// --------------------------------------------------- the session's connection

Waitable<PageReply> pipedRequestFrom(const RefType& ref, const Uri& uri, const OptParams& params, bool reset,
                                     int followed, const ThreadStarter& threads);

// What the completion of one piped request needs.
struct PipedCall {
  RefType ref;
  Uri uri;  // as passed in
  std::string logText;  // of the http log line: the form itself is not kept
  bool reset = false;
  int followed = 0;
  Uri absolute;
  WallTime start;
  ThreadStarter threads;
  std::shared_ptr<StatusSlot> slot;  // the status slot this request put in (reset)
};

std::string httpLogText(const Uri& uri, const OptParams& params) {
  std::string text = loggedUri(uri);
  if (params) text += " " + loggedParams(uri, *params);
  return text;
}

PageReply completePiped(const PipedCall& call, const Waitable<ServerReply>& replyWait) {
  ServerReply got;
  try {
    // This thread is the reply's only waiter.
    got = takeOnlyValue(replyWait);
  } catch (const std::future_error&) {
    // The wait itself broke, not the request.
    printLine("httpreq read exception for " + call.absolute.path + ": " + showException(std::current_exception()));
    throw;
  } catch (...) {
    // The failure that ended the write or the read of this request.
    throw ConnectionException::HttpRequestException(call.absolute, showException(std::current_exception()));
  }
  const WallTime end = std::chrono::system_clock::now();
  const auto& session = call.ref.sessionData();
  WallTime previous;
  session.lastRequestTime->update([&](WallTime last) {
    previous = last;
    return end;
  });
  http_log_line(call.ref, call.logText, std::max(previous, call.start), end);

  std::vector<Header> headers = toHeaders(got.replyHeaders);
  std::optional<std::string> cookie = call.ref.connection().cookie.text;
  if (auto setCookie = headerValue(HeaderName::Known::SetCookie, headers)) {
    cookie = cookieFromSetCookie(*setCookie);
    printLine("set-cookie_pipe: " + hideCookieValues(*cookie));
  }

  if (!isRedirect(got.replyCode)) {
    return PageReply{std::move(got.replyBody), got.replyUri, std::move(headers), call.slot};
  }

  auto location = headerValue(HeaderName::Known::Location, headers);
  if (!location) failMissingLocation();
  checkRedirectLimit(call.followed, call.absolute);
  const auto& connection = call.ref.connection();
  if (auto absolute = Uri::parseAbsolute(*location)) {
    // Elsewhere than the session's connection: a connection of its own, with
    // whatever cookie this reply set.
    PageReply elsewhere = gameServerRequestFrom(*absolute, std::nullopt,
                                                ConnectionData{cookie, connection.userAgent, connection.serverUri},
                                                call.followed + 1);
    elsewhere.statusSlot = call.slot;
    return elsewhere;
  }
  Uri relative = parseLocationReference(*location);
  PageReply result =
      pipedRequestFrom(call.ref, relative, std::nullopt, call.reset, call.followed + 1, call.threads).get();
  std::vector<Header> merged = onlyNamed(headers, {HeaderName::Known::Location, HeaderName::Known::SetCookie});
  merged.insert(merged.end(), result.headers.begin(), result.headers.end());
  result.headers = std::move(merged);
  return result;
}

// Lets a failure before queueing reach the caller through get(), just as a later failure would.
template <class T>
Waitable<T> failedWaitable(std::exception_ptr failure) {
  OneShot<T> slot;
  slot.set_exception(std::move(failure));
  return slot.waitable();
}

// The completion of one piped request (completePiped), done once: by the
// first thread that waits for the request's result when it waits before
// the reply is in, so that the reply wakes the waiter itself and no thread
// between them; else, as the reply arrives, on a thread of call.threads, so
// that a result nobody waits for yet is finished (its log line, its time,
// its redirect) when it comes.
class PipedCompletion : public std::enable_shared_from_this<PipedCompletion> {
 public:
  PipedCompletion(PipedCall call, Waitable<ServerReply> replyWait)
      : call_(std::move(call)), replyWait_(std::move(replyWait)) {}

  // For the connection's reader, once the reply is in: hands the completion
  // to a thread unless a waiter has it (or no thread can be had: then the
  // first waiter does it). Never blocks, never throws.
  void onReply() noexcept {
    if (!claim()) return;
    try {
      auto self = shared_from_this();
      call_.threads("httpreq completion error: ", [self] { self->finishOnThisThread(); });
    } catch (...) {
      // No thread to be had: the first waiter completes it after all.
      {
        std::lock_guard<std::mutex> lock(mu_);
        claimed_ = false;
      }
      done_.notify_all();
    }
  }

  // The result, for the one deferred call that all waiters share: completes
  // the request in this thread when no one has yet, else waits for it.
  // THROWS what completePiped throws.
  PageReply take() {
    std::unique_lock<std::mutex> lock(mu_);
    // A claim given back (no thread to be had) falls to this waiter.
    done_.wait(lock, [this] { return finished_ || !claimed_; });
    if (!finished_) {
      claimed_ = true;
      lock.unlock();
      return completePiped(call_, replyWait_);
    }
    if (failure_) std::rethrow_exception(failure_);
    return std::move(*reply_);
  }

 private:
  bool claim() {
    std::lock_guard<std::mutex> lock(mu_);
    if (claimed_) return false;
    claimed_ = true;
    return true;
  }

  void finishOnThisThread() {
    try {
      finish(completePiped(call_, replyWait_), nullptr);
    } catch (...) {
      finish(std::nullopt, std::current_exception());
    }
  }

  void finish(std::optional<PageReply> reply, std::exception_ptr failure) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      reply_ = std::move(reply);
      failure_ = std::move(failure);
      finished_ = true;
    }
    done_.notify_all();
  }

  const PipedCall call_;
  const Waitable<ServerReply> replyWait_;
  std::mutex mu_;
  std::condition_variable done_;
  bool claimed_ = false;             // guarded by mu_
  bool finished_ = false;            // guarded by mu_; set only after a thread claimed it
  std::optional<PageReply> reply_;   // guarded by mu_
  std::exception_ptr failure_;       // guarded by mu_
};

// Queues the request itself on the session's connection and returns the
// completion of its reply. THROWS when it cannot be queued.
std::shared_ptr<PipedCompletion> queueOnConnection(PipedCall call, const OptParams& params) {
  // The request item's own copy of the reference, read here because call
  // goes to its completion below; it is moved into the item at the end.
  RefType itemRef = call.ref;
  call.start = std::chrono::system_clock::now();
  const auto& connection = itemRef.connection();
  if (!connection.requestChannel) throw InternalError("No game-server connection for this request");
  const RequestChannel channel = connection.requestChannel;
  const Uri resolved = call.uri.resolvedAgainst(connection.serverUri);
  auto [itemUri, request] = makeServerRequest(
      connection.userAgent, cookieFor(resolved, connection.serverUri, connection.cookie.text), resolved, params, true);
  call.absolute = itemUri;
  auto replySlot = std::make_shared<OneShot<ServerReply>>();
  auto completion = std::make_shared<PipedCompletion>(std::move(call), replySlot->waitable());
  channel->push(RequestItem{std::move(itemUri), std::move(request), replySlot, std::move(itemRef),
                            [completion] { completion->onReply(); }});
  return completion;
}

Waitable<PageReply> pipedRequestFrom(const RefType& ref, const Uri& uri, const OptParams& params, bool reset,
                                     int followed, const ThreadStarter& threads) {
  PipedCall call{ref, uri, httpLogText(uri, params), reset, followed, Uri{}, WallTime{}, threads, nullptr};
  std::shared_ptr<PipedCompletion> completion;
  try {
    if (!reset) {
      completion = queueOnConnection(std::move(call), params);
    } else {
      // The new slot's lock is held until its status request is queued, so
      // no reader finds it empty and asks for a status of its own. The
      // status request goes out from this thread, right behind the page, so
      // no later request of this caller comes between them.
      const auto slot = std::make_shared<StatusSlot>();
      call.slot = slot;
      std::lock_guard<std::mutex> slotLock(slot->mu);
      ref.sessionData().cachedStatus->set(slot);
      completion = queueOnConnection(std::move(call), params);
      try {
        slot->queued = pipedRequestFrom(ref, makeUri(statusApiPath()), std::nullopt, false, 0, threads);
      } catch (...) {
        // The slot stays empty: its first reader asks for the status itself.
        printLine("status retrieval connection error: " + showException(std::current_exception()));
      }
    }
  } catch (...) {
    return failedWaitable<PageReply>(std::current_exception());
  }
  // Deferred: the first wait runs take() in the waiting thread, and every
  // other wait, from any thread, gets that one outcome.
  return std::async(std::launch::deferred, [completion] { return completion->take(); }).share();
}

}  // namespace

// ------------------------------------------------------------ public

Waitable<PageReply> pipedRequest(const RefType& ref, const Uri& uri, const OptParams& params, bool reset) {
  return pipedRequestFrom(ref, uri, params, reset, 0, startThread);
}

Waitable<PageReply> pipedRequestOn(const RefType& ref, const Uri& uri, const OptParams& params, bool reset,
                                   const ThreadStarter& start) {
  return pipedRequestFrom(ref, uri, params, reset, 0, start);
}

std::pair<std::string, Uri> getPageProcessed(const std::string& path, const RefType& ref) {
  PageResult page = processPageNow(ref, makeUri(path), std::nullopt);
  return {std::move(page.text), std::move(page.uri)};
}

std::pair<std::string, Uri> postPageProcessed(const std::string& path, const Params& params, const RefType& ref) {
  PageResult page = processPageNow(ref, makeUri(path), params);
  return {std::move(page.text), std::move(page.uri)};
}

namespace {

std::string checkedRawPage(const std::string& path, PageReply page) {
  const std::string wanted = pathOf(path);
  // Compared first, so a caller that asks for /login.php itself gets the page and not a
  // NotLoggedIn failure.
  if (page.uri.path == wanted) return std::move(page.body);
  if (page.uri.path == "/login.php" || page.uri.path == "/maint.php") {
    throw ConnectionException::NotLoggedInException();
  }
  printLine("got uri: " + page.uri.toString() + " when raw-getting " + path);
  throw ConnectionException::UrlMismatchException(path, page.uri);
}

}  // namespace

std::string rawGetPage(const std::string& path, const RefType& ref) {
  const Uri uri = makeUri(path);
  return checkedRawPage(path, ref.processing().fetchPageFn(ref, uri, std::nullopt).get());
}

std::string rawGetApiPage(const std::string& path, const RefType& ref) {
  const Uri uri = makeUri(path);
  // Goes to requestFn directly and with reset false, so reading the API leaves the cached status
  // in place.
  return checkedRawPage(path, ref.processing().requestFn(ref, uri, std::nullopt, false).get());
}

std::string checkedApiReply(const std::string& path, PageReply reply) { return checkedRawPage(path, std::move(reply)); }

std::string rawPostPage(const std::string& path, const Params& params, const RefType& ref) {
  auto [page, finalUri] = postPageProcessed(path, params, ref);
  const std::string wanted = pathOf(path);
  if (finalUri.path == wanted) return page;
  printLine("got uri: " + finalUri.path + " when posting " + wanted);
  // Every other final path ends here; the login and maintenance pages have no case of their own as
  // they do in checkedRawPage.
  throw ConnectionException::UrlMismatchException(path, finalUri);
}

PageReply gameServerRequest(const Uri& uri, const OptParams& params, const ConnectionData& connection) {
  return gameServerRequestFrom(uri, params, connection, 0);
}

PageReply postLogin(const Uri& loginUri, const Params& params, const RefType& ref, const std::string& userAgent,
                    const Uri& baseUri) {
  (void)ref;
  printLine("posting login!");
  // Starts without a cookie. One set by the login reply is taken up by gameServerRequestFrom and
  // goes along with the redirects that follow to the game server.
  PageReply reply = gameServerRequest(loginUri, params, ConnectionData{std::nullopt, userAgent, baseUri});
  reply.headers = onlyNamed(reply.headers, {HeaderName::Known::Location, HeaderName::Known::SetCookie});
  return reply;
}

std::string fetchUrl(const std::string& userAgent, const Uri& uri) {
  auto [requestUri, request] = makeServerRequest(userAgent, std::nullopt, uri, std::nullopt, true);
  // Neither follows redirects nor looks at the reply code; the body is returned whatever the
  // server answered.
  return doHTTPreq(requestUri, request).body;
}

// Works through the parts between semicolons and hides what follows the first "=" of each. "a=1;
// Secure" keeps "a=" and " Secure" and loses the 1.
std::string hideCookieValues(const std::string& cookie) {
  std::string out;
  size_t pos = 0;
  while (pos <= cookie.size()) {
    size_t end = cookie.find(';', pos);
    if (end == std::string::npos) end = cookie.size();
    std::string part = cookie.substr(pos, end - pos);
    size_t eq = part.find('=');
    if (eq != std::string::npos) {
      part = part.substr(0, eq + 1) + kHiddenValue;
    } else if (pos == 0 && !part.empty()) {
      part = kHiddenValue;  // a nameless cookie is all value
    }
    out += part;
    // The last part gets no semicolon, so the output has as many as the input.
    if (end == cookie.size()) break;
    out += ";";
    pos = end + 1;
  }
  return out;
}

}  // namespace trevalo
