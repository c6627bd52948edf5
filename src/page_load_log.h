// The page-load record: one row of the ascension's pageloads table per
// page that the page processing fetched, with the character's status and
// state before and after it. The row is built on the logging thread and
// queued for the log database's owner thread; nobody on the page's road
// waits for it.
//
// Secret form values (login_form.h), the whole body of a refused login and
// secret query values never reach a row in the clear.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "qeth/util_types.h"

namespace trevalo {

// The time form of the pageloads table: "2011-06-01 17:03:09.25 CEST", the
// zone as its local abbreviation, or as "+0100" when it has none.
std::string formatLocalTime(WallTime time);

// The printed list [("character",...),("ascension",...),("day",...)] of the
// state's three stored maps.
std::string stateText(const LoadedState& state);

// The state text of the last row, kept for the next one: a page that set no
// value leaves the same snapshot behind, which is the next page's state
// before, so most rows would print the same state again. Texts of a big
// state are not kept.
// Thread-safety: safe for concurrent use.
class StateTexts {
 public:
  static constexpr size_t kMaxKeptBytes = 1u << 20;
  // stateText(*state), from the kept text when it is of this very snapshot.
  // REQUIRES: state is not null.
  std::string textOf(const std::shared_ptr<const LoadedState>& state);

 private:
  std::mutex mu_;
  std::weak_ptr<const LoadedState> state_;    // guarded by mu_
  std::shared_ptr<const std::string> text_;  // guarded by mu_
};

// Records one processed page: checks that the state is readable and holds
// "character" and "ascension number" in its session map, then queues the
// pageloads insert on the session's logDatabase without waiting for it, and
// returns a handle that is ready once the insert is committed (or raises
// its failure). The row goes to the log of the character and ascension of
// the status after the page (of the state after, when that status gives no
// summary).
// THROWS InternalError "Invalid state while trying to read" (after printing
// "State invalid while logging and trying to get session state") when the
// state is not readable; InternalError for a missing session value, a
// missing session id, or an absent state ("Invalid state while logging");
// whatever logDatabase throws (unusable file name, open failure).
// pageText is kept, unchanged and uncopied, until the row is written. The
// state texts come from texts when given.
// REQUIRES: pageText is not null.
Waitable<void> log_pageload(const RefType& ref, const StatusAnswer& statusBefore, WallTime time,
                            const std::shared_ptr<const LoadedState>& stateBefore, const Uri& requestedUri,
                            OptParams params, const Uri& retrievedUri,
                            std::shared_ptr<const std::string> pageText,
                            const StatusAnswer& statusAfter, const std::shared_ptr<const LoadedState>& stateAfter,
                            StateTexts* texts = nullptr);

// Queues the pageloads insert of item on the session's logDatabase, in the
// log of key, the parameters as loggableParams keeps them and the URIs'
// queries with their secret values hidden (hideQuerySecrets). The insert
// fails on the owner thread (and is printed there) when it fails.
// The handle is ready once the insert is committed, or raises the failure.
// THROWS whatever logDatabase throws.
Waitable<void> write_pageload_row(const RefType& ref, const DbFileKey& key, LogItem item);

// The rows as the report reads them, in the order of idx's insertion:
// idx, requestedurl, retrievedurl, statusbefore, statusafter.
inline constexpr const char* kPageloadRowsSql =
    "SELECT idx, requestedurl, retrievedurl, statusbefore, statusafter FROM pageloads;";
// The page text of the row whose idx is the one parameter.
inline constexpr const char* kPageTextSql = "SELECT pagetext FROM pageloads WHERE idx = ?;";

// The pageloads insert statement, with its ten parameters in column order.
inline constexpr const char* kInsertPageloadSql =
    "INSERT INTO pageloads(time, statusbefore, statusafter, statebefore, stateafter, sessionid, requestedurl, "
    "parameters, retrievedurl, pagetext) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

}  // namespace trevalo
