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
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qeth/http_message.h"
#include "support/concurrency.h"
#include "support/failures.h"
#include "support/uri.h"

namespace trevalo {

// ---------------------------------------------------------------- failures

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

// A failure of a connection to a server: a socket error, the end of the
// connection inside a message, a reply that cannot be read, a time limit.
// Printed as its text.
class NetworkError : public TrevaloError {
 public:
  explicit NetworkError(std::string text) : text_(std::move(text)) {}
  std::string printed() const override { return text_; }

 private:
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


// --------------------------------------------------------------- records

struct RefType;
class Database;          // an open SQLite database (qeth/database.h)
struct LoadedState;      // the session's loaded state (state.h)
class LuaScriptCache;    // cached script instances (lua/)
struct ItemDataCache;    // item tables loaded for scripts (lua/)
class ServerConnection;  // a session's persistent game-server connection (qeth/network.h)

using Params = std::vector<std::pair<std::string, std::string>>;

// Lists of name/value pairs read as one list, in their order, where they
// are: the query parameters of a request followed by its form, as scripts
// and local pages see them, without a merged copy of a big form. Null lists
// are skipped. The lists must outlive the value.
// Thread-safety: a value of one caller; reads only.
class ParamGroups {
 public:
  // No pairs.
  ParamGroups() : groups_{nullptr, nullptr, nullptr} {}
  // One list is one group: a Params converts implicitly.
  ParamGroups(const Params& params) : groups_{&params, nullptr, nullptr} {}  // NOLINT(google-explicit-constructor)
  ParamGroups(const Params* first, const Params* second, const Params* third = nullptr)
      : groups_{first, second, third} {}

  template <class F>
  void forEach(F&& f) const {
    for (const Params* group : groups_) {
      if (group == nullptr) continue;
      for (const auto& pair : *group) f(pair);
    }
  }
  // The number of pairs.
  size_t size() const;
  // The value of the first pair with the name, nullopt when none has it.
  std::optional<std::string> lookup(std::string_view name) const;

 private:
  const Params* groups_[3];
};

// The printed form of the whole list, as show of one Params, in a string
// sized once: a form value can be tens of megabytes.
std::string showParams(const ParamGroups& params);
using OptParams = std::optional<Params>;
using WallTime = std::chrono::system_clock::time_point;

// A text-log write operation; run by the log writer thread.
using LogAction = std::function<void()>;
using LogChannel = std::shared_ptr<Channel<LogAction>>;

// The request channel of a session's persistent game-server connection.
using RequestChannel = std::shared_ptr<ServerConnection>;

struct StatusSlot;  // below

// A game page as fetched: body, final URI, response headers, and the status
// slot that the request put into its session (requests with the status
// reset; for a redirect followed on the session's connection, the slot of
// the last request): it receives the status after this page. Null for
// requests without the reset.
struct PageReply {
  std::string body;
  Uri uri;
  std::vector<Header> headers;
  std::shared_ptr<StatusSlot> statusSlot = nullptr;
};

// What processPageFn yields: the (processed) page with the URI it was
// finally loaded from, or a failure page with its location.
struct PageResult {
  enum class Kind { Page, ErrorPage };
  Kind kind = Kind::Page;
  std::string text;
  Uri uri;
};

// The form is taken by value: a caller that needs it no more moves it in, so
// a big form is not copied for the page-load row.
using ProcessPageFn = std::function<Waitable<PageResult>(const RefType&, const Uri&, OptParams)>;
using ProcessPageNowFn = std::function<PageResult(const RefType&, const Uri&, OptParams)>;
using FetchPageFn = std::function<Waitable<PageReply>(const RefType&, const Uri&, const OptParams&)>;
using RequestFn =
    std::function<Waitable<PageReply>(const RefType&, const Uri&, const OptParams&, bool reset)>;
struct StatusAnswer;  // below
// Waits for the status slot's answer (fetching it when the slot is empty).
using StatusAction = std::function<std::shared_ptr<const StatusAnswer>()>;
using GetStatusFn = std::function<StatusAction(const RefType&)>;

class DbOperation;  // an operation for a database's owner thread (database/owners.h)
struct DbFileKey;   // whose database file an operation is for (database/owners.h)
// Queues an operation for the owner thread of the database file of a key.
using DbAccessFn = std::function<void(const DbFileKey&, DbOperation)>;

struct LogRefStuff {
  LogChannel logChannel;
  LogChannel mainLogChannel;
};

// The page operations a request carries in its reference. The page road and
// what runs below it (processPageNow, the page fetch of a request, the
// script functions that load pages, the status readers) call them only
// through these values; where each is bound:
// - page requests: pageRequestOperations (proxy/request_operations.cpp):
//   processPage of proxy/page_processing.cpp, fetchPageAsync, pipedRequest
//   on the reused threads, getSessionStatus, processPageInline;
// - chat requests: chatRequestOperations (proxy/chat.cpp):
//   fetchPageUnprocessed, fetchWithoutStatusReset (pipedRequest without the
//   status reset), pipedRequest, getSessionStatus;
// - tests: testing/test_ref.cpp and the tests' own fakes.
struct ProcessingRefStuff {
  ProcessPageFn processPageFn;
  FetchPageFn fetchPageFn;
  RequestFn requestFn;
  GetStatusFn getStatusFn;
  // processPageFn for a caller that waits for the result at once: the same
  // steps in the same order, the page's own work done in the caller's
  // thread instead of handed to another. Empty: processPageFn, waited for.
  ProcessPageNowFn processPageNowFn;
};

// The result of ref's page operation for a caller that waits at once:
// processPageNowFn when the operations have one, else processPageFn waited
// for. THROWS what the operation throws.
PageResult processPageNow(const RefType& ref, const Uri& uri, OptParams params);

// The browser's Cookie text and the session id it names (getSessionId),
// worked out once when the request's reference is made (requestCookie,
// qeth/util.h): the sessions map, the state identity, the state tables and
// the page-load row all read this one id instead of matching and hashing the
// text again. Made only by requestCookie, so the two always agree.
struct RequestCookie {
  std::optional<std::string> text;       // absent: the request had no Cookie header
  std::optional<std::string> sessionId;  // getSessionId(text)
};

struct ConnectionType {
  RequestCookie cookie;
  std::string userAgent;
  Uri serverUri;
  RequestChannel requestChannel;
};

// The session's current status slot: empty until the API status answer has
// been fetched. mu is held while the status is fetched. A page fetch sends
// the slot's status request at once, right behind its page, and leaves its
// reply in queued for the first reader to take.
struct StatusSlot {
  std::mutex mu;
  std::shared_ptr<const StatusAnswer> status;  // guarded by mu; null: empty
  std::optional<Waitable<PageReply>> queued;    // guarded by mu; taken by the first reader
};

class StateWriteCommits;  // state.h
class LostWrites;         // database/lost_writes.h

struct SessionDataType {
  std::shared_ptr<Cell<std::shared_ptr<StatusSlot>>> cachedStatus;
  std::shared_ptr<Cell<WallTime>> lastRequestTime;
  std::shared_ptr<Cell<std::shared_ptr<const ItemDataCache>>> itemDataCache;
  DbAccessFn logDatabase;
  DbAccessFn stateDatabase;
  std::shared_ptr<Cell<std::shared_ptr<const LoadedState>>> loadedState;
  std::shared_ptr<Cell<std::shared_ptr<LuaScriptCache>>> luaScriptCache;
  // The commits of the state values written in this session, which a
  // request's answer waits for; null: nobody waits for them.
  std::shared_ptr<StateWriteCommits> stateWrites;
  // The session's writes that the database owners gave up and the player
  // has not been told of yet; null: losses are only printed.
  std::shared_ptr<LostWrites> lostWrites;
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

// One API status answer as a status slot keeps it: the text, and the
// character summary read from it once, when the answer was made
// (makeStatusAnswer, qeth/api.h), however many readers need it later.
struct StatusAnswer {
  std::string text;
  std::optional<ApiInfo> summary;
  std::exception_ptr summaryFailure;  // why the text gives no summary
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
  // The page as fetched, shared and never changed: the row binds it where
  // it lies, so a big page is not copied for its row. Never null.
  std::shared_ptr<const std::string> pagetext;
};

// The session's cached API status answer: runs getStatusFn and its action.
// Never null. THROWS whatever the status fetch throws.
std::shared_ptr<const StatusAnswer> runGetStatusAnswer(const RefType& ref);
// The text of that answer.
std::string runGetStatus(const RefType& ref);
// runGetStatus with the result dropped.
void refreshStatus(const RefType& ref);
// The session's loaded-state cell.
// THROWS InternalError "Invalid state while trying to read" unless stateValid.
const std::shared_ptr<Cell<std::shared_ptr<const LoadedState>>>& getStateRef(const RefType& ref);

}  // namespace trevalo
