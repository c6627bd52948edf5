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
#include <type_traits>
#include <utility>
#include <vector>

#include "qeth/http_message.h"
#include "support/channel.h"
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

using ProcessPageFn = std::function<Waitable<PageResult>(const RefType&, const Uri&, const OptParams&)>;
using ProcessPageNowFn = std::function<PageResult(const RefType&, const Uri&, const OptParams&)>;
using FetchPageFn = std::function<Waitable<PageReply>(const RefType&, const Uri&, const OptParams&)>;
using RequestFn =
    std::function<Waitable<PageReply>(const RefType&, const Uri&, const OptParams&, bool reset)>;
struct StatusAnswer;  // below
// Waits for the status slot's answer (fetching it when the slot is empty).
using StatusAction = std::function<std::shared_ptr<const StatusAnswer>()>;
using GetStatusFn = std::function<StatusAction(const RefType&)>;

// How a database operation stands to the owner thread's transactions.
enum class DbTransaction {
  // Runs inside a transaction of the owner's, in a savepoint of its own; it
  // neither begins nor ends a transaction. It may be run again, alone, when
  // a later failure made SQLite drop the transaction it ran in.
  Shared,
  // Begins and ends its transaction itself (BEGIN IMMEDIATE ... COMMIT:
  // taking the write lock first, so that another connection's write is
  // waited for), so it runs alone, outside any transaction of the owner's.
  Own,
};

// An operation run on a database's owner thread with the open handle. The
// transaction kind belongs to the operation and is named whenever one is
// made: there is no conversion from a bare function, so code that wraps an
// operation in another has to state the kind of the wrapper (normally the
// inner one's transaction()). An operation leaves the handle's commit and
// rollback hooks alone: its owner uses them.
class DbOperation {
 public:
  // Tells the operation's waiter the outcome once the transaction holding
  // the operation's work has ended: null when the work committed, otherwise
  // the failure that lost it.
  using Settle = std::function<void(const std::exception_ptr& lost)>;

  DbOperation() = default;  // empty: converts to false; refused by the owners
  // body(db) returns nothing (nobody waits), or the Settle of its waiter.
  template <class F>
  DbOperation(DbTransaction transaction, F body) : transaction_(transaction) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, Database&>>) {
      body_ = [body = std::move(body)](Database& db) mutable -> Settle {
        body(db);
        return nullptr;
      };
    } else {
      body_ = std::move(body);
    }
  }

  DbTransaction transaction() const { return transaction_; }
  explicit operator bool() const { return static_cast<bool>(body_); }
  // Runs the body and returns how to settle its waiter (may be empty).
  // THROWS what the body throws; a waiter then has its failure already.
  Settle run(Database& db) const { return body_(db); }
  // Runs the body and settles its waiter at once, for runners that commit
  // every statement as it runs. THROWS what the body throws.
  void operator()(Database& db) const {
    if (Settle settle = run(db)) settle(nullptr);
  }

 private:
  DbTransaction transaction_ = DbTransaction::Shared;
  std::function<Settle(Database&)> body_;
};

// The failure handed to the waiters of operations whose work did not reach
// the file: the transaction holding it was lost for good. Printed as an
// InternalError "Database operation on " file " lost: " why; why says what
// failed, in SQLite's words where SQLite refused (such as "commit failed:
// database or disk is full").
class LostDatabaseWork : public InternalError {
 public:
  LostDatabaseWork(const std::string& file, std::string why)
      : InternalError("Database operation on " + file + " lost: " + why), why_(std::move(why)) {}
  const std::string& why() const { return why_; }

 private:
  std::string why_;
};

// The failure of a dbOperationWithResult dropped without having run: made
// once and shared. THROWS std::bad_alloc on its first use when out of memory.
const std::exception_ptr& droppedDatabaseOperationFailure();

// An operation that runs body(db) and hands its result, or the failure it
// raised, to the returned waitable. The failure is rethrown as well, so the
// owner prints it and undoes the operation. The result is handed over once
// the transaction holding the operation has committed; when that
// transaction is lost the waiter gets that failure instead (or, when the
// owner runs the operation again, the outcome of that run). An operation
// destroyed without having settled its waiter fails it, so nobody waits for
// ever.
template <class F>
auto dbOperationWithResult(DbTransaction transaction, F body)
    -> std::pair<DbOperation, Waitable<std::invoke_result_t<F&, Database&>>> {
  using R = std::invoke_result_t<F&, Database&>;
  // Shared by every copy of the operation; the last one gone fails a slot
  // that is still open (a second set is ignored). The failure is made
  // beforehand: the destructor may run when memory has run out, and must
  // neither allocate nor throw.
  struct State {
    explicit State(F f) : body(std::move(f)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { slot.set_exception(dropped); }
    F body;
    const std::exception_ptr dropped = droppedDatabaseOperationFailure();
    OneShot<R> slot;
  };
  auto state = std::make_shared<State>(std::move(body));
  Waitable<R> result = state->slot.waitable();
  DbOperation operation(transaction, [state](Database& db) -> DbOperation::Settle {
    try {
      if constexpr (std::is_void_v<R>) {
        state->body(db);
        return [state](const std::exception_ptr& lost) {
          if (lost) {
            state->slot.set_exception(lost);
          } else {
            state->slot.set_value();
          }
        };
      } else {
        auto value = std::make_shared<R>(state->body(db));
        return [state, value](const std::exception_ptr& lost) {
          if (lost) {
            state->slot.set_exception(lost);
          } else {
            state->slot.set_value(std::move(*value));
          }
        };
      }
    } catch (...) {
      state->slot.set_exception(std::current_exception());
      throw;
    }
  });
  return {std::move(operation), std::move(result)};
}

// Queues an operation for the owner thread of the reference's database file.
// Whose database file an operation is for: the character's name and, for a
// page-load log, the ascension.
struct DbFileKey {
  std::string characterName;
  int64_t ascension = 0;
};
using DbAccessFn = std::function<void(const DbFileKey&, DbOperation)>;

struct LogRefStuff {
  LogChannel logChannel;
  LogChannel mainLogChannel;
};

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
PageResult processPageNow(const RefType& ref, const Uri& uri, const OptParams& params);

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
class LostWrites;         // trevalo_server/lost_writes.h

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
  std::string pagetext;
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
