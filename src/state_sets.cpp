#include "state.h"

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "database/lost_writes.h"
#include "database/owners.h"
#include "qeth/api.h"
#include "qeth/database.h"
#include "qeth/util.h"
#include "support/printed.h"
#include "state_internal.h"

namespace trevalo {

using namespace state_detail;

namespace {

// ------------------------------------------------------------ sets

bool isStateSet(const std::string& set) {
  return set == "ascension" || set == "character" || set == "day" || set == "request" || set == "session";
}

[[noreturn]] void invalidSet(const std::string& set) { throw InternalError("Invalid state table type: " + set); }

// The set's map, tested in the order ascension, character, day, request,
// session. THROWS InternalError for any other name.
template <class State>
auto& selectMap(State& state, const std::string& set) {
  if (set == "ascension") return state.ascension;
  if (set == "character") return state.character;
  if (set == "day") return state.day;
  if (set == "request") return state.request;
  if (set == "session") return state.session;
  invalidSet(set);
}

// Table names are put into SQL texts, so everything in them is checked first.
void checkTableNumber(int64_t value, const char* what) {
  if (value < 0) throw InternalError(std::string("Invalid ") + what + " for a state table name: " + showInteger(value));
}

void checkSessionId(const std::string& id) {
  bool ok = id.size() == 32;
  for (char c : id) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  if (!ok) throw InternalError("Invalid session id for a state table name: " + showText(id));
}

std::string storeSql(const std::string& table) { return "INSERT OR REPLACE INTO " + table + "(name, value) VALUES(?, ?);"; }
std::string removeSql(const std::string& table) { return "DELETE FROM " + table + " WHERE name = ?;"; }
std::string emptySql(const std::string& table) { return "DELETE FROM " + table + ";"; }

// Queues the write of one value into the table of the loaded state it was
// made in (identity), so memory and database agree also when the page that
// made it began a new day, and no write waits for a game reply. The commit is
// remembered for the answers of the session's requests, and a loss is told
// on the session's next page.
void writeOne(const RefType& ref, const SessionIdentity& identity, const std::string& set, const std::string& name,
              const std::optional<std::string>& value) {
  const std::string table = stateTableName(identity, set);
  auto write = [table, name, value](Database& db) {
    execDatabase(db, createTableSql(table), {});
    if (value) {
      execDatabase(db, storeSql(table), {name, *value});
    } else {
      execDatabase(db, removeSql(table), {name});
    }
  };
  const DbFileKey key = stateFileKey(identity);
  const SessionDataType& session = ref.sessionData();
  auto [operation, committed] = watchedWrite(session.lostWrites, LostWrites::What::StateValue, key, std::move(write));
  session.stateDatabase(key, std::move(operation));
  if (session.stateWrites) session.stateWrites->add(key.characterName, std::move(committed));
}

void changeOne(const RefType& ref, const std::string& set, const std::string& name,
               const std::optional<std::string>& value) {
  if (!isStateSet(set)) invalidSet(set);
  StateCell& cell = *getStateRef(ref);
  SessionIdentity identity;
  changeLoadedState(cell, [&](LoadedState& state) {
    identity = state.identity;
    SharedStateMap& map = selectMap(state, set);
    if (value) {
      map.set(name, *value);
    } else {
      map.erase(name);
    }
  });
  if (set == "request") return;
  writeOne(ref, identity, set, name, value);
}

}  // namespace

// ================================================================ state sets

std::string stateTableName(const ApiInfo& info, const std::optional<std::string>& sessionId, const std::string& set) {
  if (set == "ascension") {
    checkTableNumber(info.apiAscension, "ascension number");
    return "ascension_" + showInteger(info.apiAscension);
  }
  if (set == "character") return "character";
  if (set == "day") {
    checkTableNumber(info.apiAscension, "ascension number");
    checkTableNumber(info.apiDaysThisRun, "day number");
    return "day_" + showInteger(info.apiAscension) + "_" + showInteger(info.apiDaysThisRun);
  }
  if (set == "session") {
    checkTableNumber(info.apiAscension, "ascension number");
    checkTableNumber(info.apiDaysThisRun, "day number");
    if (!sessionId) throw InternalError("No session id for the session state table: the request has no PHPSESSID cookie");
    checkSessionId(*sessionId);
    return "session_" + showInteger(info.apiAscension) + "_" + showInteger(info.apiDaysThisRun) + "_" + *sessionId;
  }
  invalidSet(set);
}

std::string stateTableName(const SessionIdentity& identity, const std::string& set) {
  ApiInfo info;
  info.apiName = identity.characterName;
  info.apiAscension = identity.ascension;
  info.apiDaysThisRun = identity.day;
  std::optional<std::string> sessionId;
  if (!identity.sessionId.empty()) sessionId = identity.sessionId;
  return stateTableName(info, sessionId, set);
}

std::string stateTableName(const RefType& ref, const std::string& set) {
  const ApiInfo info = getApiInfo(ref);
  std::optional<std::string> sessionId;
  if (set == "session") sessionId = ref.connection().cookie.sessionId;
  return stateTableName(info, sessionId, set);
}

std::optional<std::string> getState(const RefType& ref, const std::string& set, const std::string& name) {
  const auto state = requireLoaded(getStateRef(ref)->get());
  const StateMap& map = selectMap(*state, set);
  auto found = map.find(name);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

void setState(const RefType& ref, const std::string& set, const std::string& name, const std::string& value) {
  changeOne(ref, set, name, value);
}

void unsetState(const RefType& ref, const std::string& set, const std::string& name) {
  changeOne(ref, set, name, std::nullopt);
}

uint64_t StateWriteCommits::count() const {
  std::lock_guard lock(mu_);
  return count_;
}

void StateWriteCommits::add(const std::string& file, Waitable<void> committed) {
  Waitable<void> replaced;
  std::lock_guard lock(mu_);
  ++count_;
  replaced = std::exchange(latest_[file], std::move(committed));
}

bool StateWriteCommits::waitForWritesAfter(uint64_t count, std::chrono::milliseconds timeout) {
  std::map<std::string, Waitable<void>> waiting;
  {
    std::lock_guard lock(mu_);
    if (count_ <= count) return true;
    waiting = latest_;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (const auto& [file, committed] : waiting) {
    if (committed.wait_until(deadline) != std::future_status::ready) return false;
  }
  return true;
}

void uglyhack_resetFightState(const RefType& ref) {
  const auto state = requireLoaded(getStateRef(ref)->get());
  for (const auto& [name, value] : state->day) {
    if (name.rfind("fight.", 0) == 0) unsetState(ref, "day", name);
  }
}

void mirrorStateIntoDatabase(const RefType& ref) {
  const auto state = requireLoaded(getStateRef(ref)->get());
  // Every table name is known before the transaction starts.
  // The tables of the state whose maps are written, like every other write.
  const std::vector<std::pair<std::string, SharedStateMap>> tables = {
      {stateTableName(state->identity, "character"), state->character},
      {stateTableName(state->identity, "ascension"), state->ascension},
      {stateTableName(state->identity, "day"), state->day},
  };
  // The transaction is the operation's own, so it runs outside the owner's
  // group of single writes. It takes the write lock at once: a transaction
  // that has read the schema first is refused the lock without waiting
  // while another connection writes.
  auto [operation, done] = dbOperationWithResult(DbTransaction::Own, [tables](Database& db) {
    execDatabase(db, "BEGIN IMMEDIATE", {});
    bool open = true;
    try {
      for (const auto& [table, map] : tables) {
        execDatabase(db, createTableSql(table), {});
        execDatabase(db, emptySql(table), {});
        for (const auto& [name, value] : map) execDatabase(db, storeSql(table), {name, value});
      }
      execDatabase(db, "COMMIT", {});
      open = false;
    } catch (...) {
      if (open) {
        try {
          execDatabase(db, "ROLLBACK", {});
        } catch (...) {
          // Already reported; the original failure is the one that counts.
        }
      }
      throw;
    }
    printLine("storing loaded settings.");
  });
  ref.sessionData().stateDatabase(stateFileKey(state->identity), std::move(operation));
  done.get();
}

}  // namespace trevalo
