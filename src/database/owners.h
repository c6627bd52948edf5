// The database unit: the vocabulary of operations run on a database file's
// owner thread (DbOperation, dbOperationWithResult), the owner threads of the
// SQLite files the proxy writes, and the routing of a character's data to its
// file (the page-load log of an ascension, or the state database).
//
// The files are the per-ascension page-load logs ("sqlite3 log" directory, with their pageloads table) and the
// per-character state databases ("state" directory). Each file is opened on
// the first operation queued for it and then held by exactly one owner
// thread until the owners are destroyed (at the end of the process); every
// access is an operation queued for that thread. Files are opened in
// write-ahead log mode with synchronous=NORMAL (openDatabase): a commit
// costs no disk sync and survives a killed program; a power failure can
// lose the last commits but leaves every file whole.
//
// Group commit: an owner thread takes every operation already queued for its
// file and runs the Shared ones (DbTransaction) in one transaction, each in a
// savepoint of its own, so a burst of single writes costs one commit and a
// failing operation undoes only itself. When the transaction as a whole is
// lost (SQLite drops it after a full disk, an I/O error or an interrupt;
// its COMMIT fails; one of the owner's savepoint statements fails), it is
// rolled back and the operations that had run in it are run again one by
// one, each in a transaction of its own, so only the operation that really
// fails is lost. Own operations run alone. Locks of other connections are
// waited for (the connection's busy timeout; the owner's transactions take
// the write lock when they begin, and a COMMIT answered "database is locked",
// which only a file left in rollback mode gives, is tried again); other
// connections' reads never hold up a commit of a file in write-ahead log
// mode; work is lost only when the database refuses
// it, and the printed line then says how many operations were lost.
// Operations of one file run one at a time in queue order; a failing
// operation is printed and the owner goes on with the next. A waiter
// (dbOperationWithResult) gets its result once the commit is known.
//
// Thread-safety: safe for concurrent use. Each map has its own lock, held
// while a missing file is opened; no other lock is taken while it is held.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "qeth/database.h"
#include "qeth/util_types.h"
#include "support/concurrency.h"

namespace trevalo {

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

// Whose database file an operation is for: the character's name and, for a
// page-load log, the ascension.
struct DbFileKey {
  std::string characterName;
  int64_t ascension = 0;
};

inline constexpr const char* kCreatePageloadsSql =
    "CREATE TABLE IF NOT EXISTS pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TEXT NOT NULL, "
    "statusbefore TEXT NOT NULL, statusafter TEXT, statebefore TEXT, stateafter TEXT, sessionid TEXT NOT NULL, "
    "requestedurl TEXT NOT NULL, parameters TEXT, retrievedurl TEXT, pagetext TEXT);";

class DatabaseOwners {
 public:
  // Opens the file of that name in the kind's directory ("sqlite3 log" or
  // "state"). The default is openDatabase; tests substitute their own.
  using Opener = std::function<std::unique_ptr<Database>(const std::string& kind, const std::string& fileName)>;

  struct Options {
    Opener opener;             // empty: openDatabase
    bool groupCommits = true;  // false: every operation commits on its own
  };

  DatabaseOwners();
  explicit DatabaseOwners(Options options);
  // Lets every owner thread finish the operations queued so far, then stops
  // and joins them and closes the files.
  ~DatabaseOwners();
  DatabaseOwners(const DatabaseOwners&) = delete;
  DatabaseOwners& operator=(const DatabaseOwners&) = delete;

  // Queues operation for the page-load log fileName, opening it first when
  // it is not open yet: prints "opening log db: " + fileName, opens the file
  // and creates the pageloads table. Returns once the operation is queued.
  // THROWS InternalError for an empty operation, for a fileName that is
  // empty or holds "/", a NUL byte or "..", and for one too long to have
  // SQLite's journal ("-journal" appended) beside it; the failure of the
  // open or of the CREATE TABLE statement (the map is then unchanged,
  // nothing is queued, and the next operation tries to open the file again).
  void openLogDatabase(const std::string& fileName, DbOperation operation);

  // The same for the state database fileName: prints "opening state db: "
  // + fileName; creates no table.
  void openStateDatabase(const std::string& fileName, DbOperation operation);

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

// ------------------------------------------------------------ file routing
// The database access operations of a game session: they find the file of
// a character (the page-load log of one of its ascensions, or its state
// database) and queue an operation for that file's owner thread. Callers
// name the character and ascension the data belongs to (a state write the
// loaded state it changed, a page-load row the status after its page), so
// no operation waits for a game reply, and the log follows the character
// into a new ascension without any change of session.
//
// The returned functions are safe for concurrent use.

// How the page-load log of an ascension is named after its character and
// ascension number, plain and once compressed; the reports find the logs by
// the same names.
inline constexpr const char* kLogDatabaseSuffix = ".ascension-log.sqlite3";
inline constexpr const char* kCompressedLogDatabaseSuffix = ".ascension-log.sqlite3.bz2";

// characterName "-" ascension kLogDatabaseSuffix.
// THROWS InternalError for a character name that is empty or holds "/", a
// NUL byte or "..", so no file can be placed outside its directory.
std::string logDatabaseFileName(const DbFileKey& key);
// "character-" characterName ".state.sqlite3". THROWS as logDatabaseFileName.
std::string stateDatabaseFileName(const DbFileKey& key);

// The session's logDatabase and stateDatabase. Each call forms the file name
// of the key and queues the operation; it returns once the operation is
// queued. THROWS whatever the name check or the opening of the file throws
// (DatabaseOwners refuses a name too long to have SQLite's journal beside
// it); nothing is queued then.
// REQUIRES: owners outlive every use of the returned function.
DbAccessFn makeLogDatabaseAccess(std::shared_ptr<DatabaseOwners> owners);
DbAccessFn makeStateDatabaseAccess(std::shared_ptr<DatabaseOwners> owners);

}  // namespace trevalo
