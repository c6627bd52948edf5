#include "state.h"

#include <memory>
#include <optional>
#include <utility>

#include "database/owners.h"
#include "logging.h"
#include "qeth/api.h"
#include "qeth/database.h"
#include "qeth/util.h"
#include "support/printed.h"
#include "state_internal.h"

namespace trevalo {

using namespace state_detail;

namespace {

// The rows of one state table as a map.
StateMap readTable(Database& db, const std::string& table) {
  (void)queryDatabase(db, createTableSql(table), {});
  StateMap map;
  for (const DbRow& row : queryDatabase(db, selectSql(table), {})) {
    if (row.size() != 2 || !row[0] || !row[1]) throw InternalError("Error loading state from database");
    map[*row[0]] = *row[1];
  }
  return map;
}

StateMap sessionSeed(const ApiInfo& info) {
  return {{"character", info.apiName},
          {"pwd", info.apiPwd},
          {"ascension number", showInteger(info.apiAscension)},
          {"day", showInteger(info.apiDaysThisRun)}};
}

// Changes of one map from before to after, applied to target.
void reapplyChanges(const SharedStateMap& before, const SharedStateMap& after, SharedStateMap& target) {
  if (before == after) return;
  for (const auto& [name, value] : before) {
    if (!after.count(name)) target.erase(name);
  }
  for (const auto& [name, value] : after) {
    auto old = before.find(name);
    if (old == before.end() || old->second != value) target.set(name, value);
  }
}

}  // namespace

// ================================================================ state load

namespace {

// The identity of the character of info in the request's session (its id
// worked out once, with the request's reference).
// THROWS InternalError when the request carries no session id.
SessionIdentity identityOf(const ApiInfo& info, const RefType& ref) {
  const std::optional<std::string>& sessionId = ref.connection().cookie.sessionId;
  if (!sessionId) throw InternalError("No session id: the request has no PHPSESSID cookie");
  return SessionIdentity{info.apiName, info.apiAscension, info.apiDaysThisRun, *sessionId};
}

}  // namespace

SessionIdentity getSessionIdentity(const RefType& ref) { return identityOf(getApiInfo(ref), ref); }

std::shared_ptr<const LoadedState> loadStateFromDatabase(const RefType& ref) {
  // One status reading gives the identity, the table names and the seed, so
  // the maps read always belong to the identity they are stored under.
  const ApiInfo info = getApiInfo(ref);
  const SessionIdentity identity = identityOf(info, ref);
  const std::optional<std::string>& sessionId = ref.connection().cookie.sessionId;

  const SessionDataType& session = ref.sessionData();
  const std::shared_ptr<const LoadedState> seen = session.loadedState->get();
  if (seen && seen->identity == identity) return seen;

  return log_time_interval(ref, "read state from db", [&]() -> std::shared_ptr<const LoadedState> {
    printLine("loading state from DB...");
    const std::string sessionTable = stateTableName(info, sessionId, "session");
    const std::string characterTable = stateTableName(info, sessionId, "character");
    const std::string ascensionTable = stateTableName(info, sessionId, "ascension");
    const std::string dayTable = stateTableName(info, sessionId, "day");

    auto [operation, read] = dbOperationWithResult(DbTransaction::Shared, [=](Database& db) {
      LoadedState loaded;
      loaded.identity = identity;
      loaded.session = readTable(db, sessionTable);
      if (!loaded.session.count("character")) {
        printLine("DB:Retrieving session data...");
        printLine("DB:retrieved name=" + info.apiName);
        loaded.session = sessionSeed(info);
      }
      loaded.character = readTable(db, characterTable);
      loaded.ascension = readTable(db, ascensionTable);
      loaded.day = readTable(db, dayTable);
      return loaded;
    });
    session.stateDatabase(stateFileKey(identity), std::move(operation));
    const LoadedState& fresh = read.get();

    session.luaScriptCache->set(nullptr);
    std::shared_ptr<const LoadedState> stored;
    session.loadedState->update([&](std::shared_ptr<const LoadedState> current) {
      auto next = std::make_shared<LoadedState>(fresh);
      // A write that replaced the state while it was being read keeps its
      // change: it is applied on top of what was read.
      if (seen && current && current != seen) {
        reapplyChanges(seen->request, current->request, next->request);
        reapplyChanges(seen->session, current->session, next->session);
        reapplyChanges(seen->character, current->character, next->character);
        reapplyChanges(seen->ascension, current->ascension, next->ascension);
        reapplyChanges(seen->day, current->day, next->day);
      }
      stored = next;
      return stored;
    });
    return stored;
  });
}

}  // namespace trevalo
