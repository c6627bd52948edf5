// The records that carry a request through the whole system, the data shared
// by the requests of one game session, the record of one page load, and the
// failures of the core with their printed forms.
//
// Records are values; whatever changes over time sits in a Cell, a Channel or
// a lock-guarded slot, so copies of a record share that state. Records may be
// shared freely between threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qeth/http_message.h"
#include "support/channel.h"
#include "support/uri.h"

namespace trevalo {

// ---------------------------------------------------------------- failures

// Base of every failure the system raises itself. printed() is the text that
// follows a handler's prefix ("proxyError Some: ", ...). A failure object
// may be rethrown in several threads at once (one Waitable, many waiters):
// what() is safe for that.
class TrevaloError : public std::exception {
 public:
  virtual std::string printed() const = 0;
  const char* what() const noexcept override;

 private:
  struct WhatText {
    std::once_flag once;
    std::string text;
  };
  std::shared_ptr<WhatText> what_ = std::make_shared<WhatText>();
};

// An internal invalid state. Printed "InternalError " and the quoted message.
class InternalError : public TrevaloError {
 public:
  explicit InternalError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  std::string printed() const override;

 private:
  std::string message_;
};

// A failure of the game server.
class ConnectionException : public TrevaloError {
 public:
  enum class Kind { UrlMismatch, NotLoggedIn, ApiPage, HttpRequest };

  // "Error loading URL: " requested ", received: " received
  static ConnectionException UrlMismatchException(std::string requested, const Uri& received);
  // "Not logged in"
  static ConnectionException NotLoggedInException();
  // "Error loading API, page returned: " page
  static ConnectionException ApiPageException(std::string page);
  // "Network connection error while loading " path " (exception: " cause ")";
  // only the path of the URI is printed. cause is the printed underlying failure.
  static ConnectionException HttpRequestException(const Uri& uri, std::string cause);

  Kind kind() const { return kind_; }
  std::string printed() const override { return text_; }

 private:
  ConnectionException(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// An error reported by SQLite: its result code and message.
class SqliteError : public TrevaloError {
 public:
  SqliteError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  int code() const { return code_; }
  const std::string& message() const { return message_; }
  // "SQLite error " code ": " message
  std::string printed() const override;

 private:
  int code_;
  std::string message_;
};

// An I/O error of the user kind. Printed "user error (" message ")".
class UserError : public TrevaloError {
 public:
  explicit UserError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  std::string printed() const override { return "user error (" + message_ + ")"; }

 private:
  std::string message_;
};

// The printed form of any caught failure: printed() for TrevaloError, what()
// for other std::exception, "unknown exception" otherwise. Never throws.
std::string showException(const std::exception_ptr& failure);
std::string showException(const std::exception& failure);

// --------------------------------------------------------------- records

struct RefType;
class Database;          // an open SQLite database (qeth/database.h)
struct LoadedState;      // the session's loaded state (state.h)
class LuaScriptCache;    // cached script instances (lua/)
struct ItemDataCache;    // item tables loaded for scripts (lua/)
class ServerConnection;  // a session's persistent game-server connection (qeth/network.h)

using Params = std::vector<std::pair<std::string, std::string>>;
using OptParams = std::optional<Params>;
using WallTime = std::chrono::system_clock::time_point;

// A text-log write operation; run by the log writer thread.
using LogAction = std::function<void()>;
using LogChannel = std::shared_ptr<Channel<LogAction>>;

// The request channel of a session's persistent game-server connection.
using RequestChannel = std::shared_ptr<ServerConnection>;

// A game page as fetched: body, final URI, response headers.
struct PageReply {
  std::string body;
  Uri uri;
  std::vector<Header> headers;
};

// What processPageFn yields: the (processed) page with the URI it was
// finally loaded from, or a failure page with its location.
struct PageResult {
  enum class Kind { Page, ErrorPage };
  Kind kind = Kind::Page;
  std::string text;
  Uri uri;
};

using ProcessPageFn = std::function<Waitable<PageResult>(const RefType&, const Uri&, const OptParams&)>;
using FetchPageFn = std::function<Waitable<PageReply>(const RefType&, const Uri&, const OptParams&)>;
using RequestFn =
    std::function<Waitable<PageReply>(const RefType&, const Uri&, const OptParams&, bool reset)>;
using StatusAction = std::function<std::string()>;
using GetStatusFn = std::function<StatusAction(const RefType&)>;

// An operation run on a database's owner thread with the open handle.
using DbOperation = std::function<void(Database&)>;

// The owner thread runs the operations queued for a file in one transaction,
// each in its own savepoint. An operation that opens a transaction itself
// (BEGIN ... COMMIT) must be marked with ownTransaction, so that it runs on
// its own, outside any group. Pass the marked operation on unchanged:
// wrapping it in another function hides the mark.
struct OwnTransactionOperation {
  DbOperation operation;
  void operator()(Database& db) const { operation(db); }
};
inline DbOperation ownTransaction(DbOperation operation) {
  return OwnTransactionOperation{std::move(operation)};
}
inline bool runsOwnTransaction(const DbOperation& operation) {
  return operation.target<OwnTransactionOperation>() != nullptr;
}
// Queues an operation for the owner thread of the reference's database file.
using DbAccessFn = std::function<void(const RefType&, DbOperation)>;

struct LogRefStuff {
  LogChannel logChannel;
  LogChannel mainLogChannel;
};

struct ProcessingRefStuff {
  ProcessPageFn processPageFn;
  FetchPageFn fetchPageFn;
  RequestFn requestFn;
  GetStatusFn getStatusFn;
};

struct ConnectionType {
  std::optional<std::string> cookie;
  std::string userAgent;
  Uri serverUri;
  RequestChannel requestChannel;
};

// The session's current status slot: empty until the API status answer has
// been fetched. mu is held while the status is fetched.
struct StatusSlot {
  std::mutex mu;
  std::optional<std::string> status;  // guarded by mu
};

struct SessionDataType {
  std::shared_ptr<Cell<std::shared_ptr<StatusSlot>>> cachedStatus;
  std::shared_ptr<Cell<WallTime>> lastRequestTime;
  std::shared_ptr<Cell<std::shared_ptr<const ItemDataCache>>> itemDataCache;
  DbAccessFn logDatabase;
  DbAccessFn stateDatabase;
  std::shared_ptr<Cell<std::shared_ptr<const LoadedState>>> loadedState;
  std::shared_ptr<Cell<std::shared_ptr<LuaScriptCache>>> luaScriptCache;
};

struct OtherRefStuff {
  ConnectionType connection;
  SessionDataType sessionData;
  std::shared_ptr<std::atomic<int>> intervalDepth;
};

struct RefType {
  LogRefStuff logStuff;
  std::optional<ProcessingRefStuff> processingStuff;
  OtherRefStuff otherStuff;
  bool stateValid = false;

  // THROWS InternalError when the page operations are not installed yet.
  const ProcessingRefStuff& processing() const;
  const ConnectionType& connection() const { return otherStuff.connection; }
  const SessionDataType& sessionData() const { return otherStuff.sessionData; }
  const LogChannel& logChannel() const { return logStuff.logChannel; }
  const LogChannel& mainLogChannel() const { return logStuff.mainLogChannel; }
  std::atomic<int>& intervalDepth() const { return *otherStuff.intervalDepth; }
};

struct ServerSessionType {
  RequestChannel chatConnection;
  RequestChannel pageConnection;
  SessionDataType serverSessionData;
};

// The character summary from the API status answer.
struct ApiInfo {
  std::string apiName;
  int64_t apiTurnsPlayed = 0;
  int64_t apiAscension = 0;  // the API's "ascensions" plus one
  int64_t apiDaysThisRun = 0;
  std::string apiPwd;
};

// One page load, in the order of the pageloads columns.
struct LogItem {
  std::string time;  // local time with zone
  std::string statusbefore;
  std::string statusafter;
  std::string statebefore;
  std::string stateafter;
  std::string sessionid;
  Uri requestedurl;
  OptParams parameters;
  Uri retrievedurl;
  std::string pagetext;
};

// The session's cached API status text: runs getStatusFn and its action.
// THROWS whatever the status fetch throws.
std::string runGetStatus(const RefType& ref);
// runGetStatus with the result dropped.
void refreshStatus(const RefType& ref);
// The session's loaded-state cell.
// THROWS InternalError "Invalid state while trying to read" unless stateValid.
const std::shared_ptr<Cell<std::shared_ptr<const LoadedState>>>& getStateRef(const RefType& ref);

}  // namespace trevalo
