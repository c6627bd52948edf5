#include "trevalo_server/connection.h"

#include <system_error>
#include <utility>
#include <variant>

#include "logging.h"
#include "qeth/http_lowlevel.h"
#include "qeth/network.h"
#include "qeth/util.h"
#include "trevalo_server/browser_refusals.h"
#include "trevalo_server/responses.h"
#include "support/print_line.h"

namespace trevalo {

namespace {

// Closes the connection when the handling ends, whichever way it ends.
class ClosesOnExit {
 public:
  explicit ClosesOnExit(BufferedStream& connection) : connection_(connection) {}
  ~ClosesOnExit() { closeConnection(connection_); }
  ClosesOnExit(const ClosesOnExit&) = delete;
  ClosesOnExit& operator=(const ClosesOnExit&) = delete;

 private:
  BufferedStream& connection_;
};

}  // namespace

OptParams bodyParameters(const std::string& body) {
  if (body.empty()) return std::nullopt;
  return decodeFormText(body);
}

void handleConnection(BufferedStream& connection, const ServerContext& context) {
  ClosesOnExit closes(connection);
  auto received = receiveHTTP(connection);
  if (auto* error = std::get_if<StreamError>(&received)) {
    printFailure("recverror ", std::make_exception_ptr(NetworkError(error->printed())));
    return;
  }
  Request& request = std::get<Request>(received);
  if (request.method.kind == HttpMethod::Kind::CONNECT) {
    // A tunnel would hand the browser's bytes to a host of its choosing:
    // nothing goes anywhere, and no session is made for it.
    sendResponse(connection, failureResponse(std::make_exception_ptr(UserError(
                                 "Trevalo does not tunnel: CONNECT " + request.uri.toString() + " is refused"))));
    return;
  }
  if (request.uri.path == "/trevalo-test") {
    sendResponse(connection, aliveResponse());
    return;
  }

  const RequestCookie cookie = requestCookie(headerValue(HeaderName::Known::Cookie, request.headers));
  Uri uri = repairRequestTarget(request.uri);
  if (std::optional<Response> refusal = refusalOf(request, uri, context.port)) {
    sendResponse(connection, *refusal);
    return;
  }
  // The body goes as soon as it is decoded: a big form is held once, not twice.
  OptParams params = bodyParameters(std::exchange(request.body, std::string()));
  std::string userAgent = upstreamUserAgent(headerValue(HeaderName::Known::UserAgent, request.headers));
  ServerSettings settings = currentServerSettings();

  ServerSessionType session = context.sessions->findOrCreateSession({cookie.sessionId, settings.serverKey});
  bool chat = isChatRequest(uri);
  auto depth = chat ? std::make_shared<std::atomic<int>>(0) : context.intervalDepth;
  RefType ref =
      makeRequestRef(session, chat, depth, cookie, userAgent, settings.baseUrl, context.logQueue, context.discardQueue);
  auto slot = std::make_shared<OneShot<Response>>();
  Waitable<Response> result = slot->waitable();
  QueuedRequest item{std::move(uri), std::move(params), std::move(ref), slot, depth};
  if (chat) {
    context.chatQueue->push(std::move(item));
  } else {
    context.runPage(item);
  }

  Response answer;
  try {
    // This thread is the only waiter of its request's result.
    answer = takeOnlyValue(result);
  } catch (...) {
    answer = failureResponse(std::current_exception());
  }
  sendResponse(connection, answer);
}

// Rethrows to classify by type, so classes derived from std::system_error also count. failure must
// not be null, as std::rethrow_exception requires.
bool isIoFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error&) {
    return true;
  } catch (const NetworkError&) {
    return true;
  } catch (const UserError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace trevalo
