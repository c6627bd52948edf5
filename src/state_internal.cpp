/*
 * Supplies the state store's shared helpers; table names enter the SQL text unquoted, so callers
 * must pass well-formed ones.
 */
#include "state_internal.h"

#include <cstdio>
#include <utility>

namespace trevalo::state_detail {

std::shared_ptr<const LoadedState> requireLoaded(std::shared_ptr<const LoadedState> state) {
  if (!state) throw InternalError("No state is loaded for this session");
  return state;
}

std::string createTableSql(const std::string& table) {
  return "CREATE TABLE IF NOT EXISTS " + table + "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));";
}
std::string selectSql(const std::string& table) { return "SELECT name, value FROM " + table + ";"; }

// Ascension, day and session stay out of the key, so their data is told apart by table name only.
DbFileKey stateFileKey(const SessionIdentity& identity) { return DbFileKey{identity.characterName, 0}; }

}  // namespace trevalo::state_detail
