// One browser connection from its request to its closing: reads exactly one
// request, answers the liveness path on the spot, ties every other request
// to its game session, runs a page request in its turn or queues a chat
// request for the chat dispatcher, waits for the result and writes it. No keep-alive: the connection is
// closed after the answer, and on every other path too.
//
// Thread-safety: handleConnection runs on the connection's own thread; the
// context is shared by all connections and safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "qeth/http_message.h"
#include "qeth/util_types.h"
#include "support/concurrency.h"
#include "support/stream.h"
#include "trevalo_server/sessions.h"

namespace trevalo {

// One request handed to the page runner or the chat dispatcher, which puts
// exactly one result (the response or the failure) into the slot.
struct QueuedRequest {
  Uri uri;  // repaired
  OptParams params;
  RefType ref;
  std::shared_ptr<OneShot<Response>> result;
  std::shared_ptr<std::atomic<int>> intervalDepth;  // the same counter as the reference's
};
using RequestQueue = std::shared_ptr<Channel<std::optional<QueuedRequest>>>;
// Handles one page request on the calling thread, waiting first for every
// page request that asked before it, and fills its slot before returning.
using PageRunner = std::function<void(QueuedRequest& item)>;

// What the server start makes once and every connection shares.
struct ServerContext {
  std::shared_ptr<SessionsMap> sessions;
  PageRunner runPage;
  RequestQueue chatQueue;
  LogChannel logQueue;
  LogChannel discardQueue;
  std::shared_ptr<std::atomic<int>> intervalDepth;  // shared by page requests
  uint16_t port = 0;  // the server's own, which names the proxy's origins
};

// The form parameters of a body: absent when it is empty, else the body
// decoded as application/x-www-form-urlencoded text.
OptParams bodyParameters(const std::string& body);

// Serves the connection. An unreadable request prints "recverror " and the
// failure and is not answered; a request that refusalOf refuses
// (browser_refusals.h) gets that answer and goes no further. The connection is closed on every path.
// THROWS the failures between reading and queueing (no answer is written)
// and of writing the answer.
void handleConnection(BufferedStream& connection, const ServerContext& context);

// True for operating-system and connection failures (std::system_error,
// NetworkError, UserError), which end a connection thread with
// "proxyError IO: "; every other failure gets "proxyError Some: ".
bool isIoFailure(const std::exception_ptr& failure);

}  // namespace trevalo
