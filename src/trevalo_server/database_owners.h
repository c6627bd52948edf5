// The owner threads of the SQLite files the proxy writes: the per-ascension
// page-load logs ("sqlite3 log" directory, with their pageloads table) and the
// per-character state databases ("state" directory). Each file is opened on
// the first operation queued for it and then held by exactly one owner
// thread until the owners are destroyed (at the end of the process); every
// access is an operation queued for that thread.
//
// Group commit: an owner thread takes every operation already queued for its
// file and runs them in one transaction, each in its own savepoint, so a
// burst of single writes costs one commit and a failing operation undoes only
// itself. Operations marked with ownTransaction (util_types.h) run on their
// own, outside any group. Operations of one file run one at a time in queue
// order; a failing operation is printed and the owner goes on with the next.
// An operation that reports a result must hand its failure to its waiter
// itself; dbOperationWithResult does, and also hands over a failed commit.
//
// Thread-safety: safe for concurrent use. Each map has its own lock, held
// while a missing file is opened; no other lock is taken while it is held.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "qeth/database.h"
#include "qeth/util_types.h"
#include "support/channel.h"

namespace trevalo {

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
  // THROWS InternalError for a fileName that is empty or holds "/", a NUL
  // byte or ".."; the failure of the open or of the CREATE TABLE statement
  // (the map is then unchanged, nothing is queued, and the next operation
  // tries to open the file again).
  void openLogDatabase(const std::string& fileName, DbOperation operation);

  // The same for the state database fileName: prints "opening state db: "
  // + fileName; creates no table.
  void openStateDatabase(const std::string& fileName, DbOperation operation);

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

namespace database_owners_detail {
// What dbOperationWithResult queues. The owner runs it in its group and
// hands the result over only once the group's commit is known, so a waiter
// never sees success for work that was rolled back.
struct ResultOperation {
  // Settles the waiter: with the result when commitFailure is null,
  // otherwise with commitFailure.
  using Settle = std::function<void(const std::exception_ptr& commitFailure)>;
  // Runs the body and returns how to settle its waiter. When the body
  // throws, the waiter gets the failure at once and it is rethrown.
  std::function<Settle(Database&)> run;
  // Run on its own, outside the owner's bookkeeping: settles at once.
  void operator()(Database& db) const { run(db)(nullptr); }
};
}  // namespace database_owners_detail

// An operation that runs body(db) and puts its result, or the failure it
// raised, into the returned waitable; the failure is rethrown as well, so
// the owner thread prints it and rolls the operation back. The result is
// handed over once the transaction holding the operation has committed; a
// failed commit, or a later operation of the group whose failure made SQLite
// roll the whole transaction back, hands over that failure instead. When
// body opens a transaction itself, queue ownTransaction(operation): the
// result then follows its own COMMIT.
template <class F>
auto dbOperationWithResult(F body) -> std::pair<DbOperation, Waitable<std::invoke_result_t<F&, Database&>>> {
  using R = std::invoke_result_t<F&, Database&>;
  using Settle = database_owners_detail::ResultOperation::Settle;
  auto slot = std::make_shared<OneShot<R>>();
  Waitable<R> result = slot->waitable();
  auto shared = std::make_shared<F>(std::move(body));
  database_owners_detail::ResultOperation operation{[slot, shared](Database& db) -> Settle {
    try {
      if constexpr (std::is_void_v<R>) {
        (*shared)(db);
        return [slot](const std::exception_ptr& failure) {
          if (failure) {
            slot->set_exception(failure);
          } else {
            slot->set_value();
          }
        };
      } else {
        auto value = std::make_shared<R>((*shared)(db));
        return [slot, value](const std::exception_ptr& failure) {
          if (failure) {
            slot->set_exception(failure);
          } else {
            slot->set_value(std::move(*value));
          }
        };
      }
    } catch (...) {
      slot->set_exception(std::current_exception());
      throw;
    }
  }};
  return {DbOperation(std::move(operation)), std::move(result)};
}

}  // namespace trevalo
