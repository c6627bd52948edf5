/*
 * Ties a character's log and state files to the owners that open them, by way of closures that
 * name the file on each call.
 */
#include "trevalo_server/session_data.h"

#include <utility>

#include "state.h"
#include "support/files.h"

namespace trevalo {

std::string logDatabaseFileName(const DbFileKey& key) {
  checkSafeFileName(key.characterName);
  // The ascension is part of the name, so each one logs to its own file: "Ann" with ascension 7
  // gives "Ann-7.ascension-log.sqlite3".
  return key.characterName + "-" + std::to_string(key.ascension) + ".ascension-log.sqlite3";
}

std::string stateDatabaseFileName(const DbFileKey& key) {
  checkSafeFileName(key.characterName);
  return "character-" + key.characterName + ".state.sqlite3";
}

DbAccessFn makeLogDatabaseAccess(std::shared_ptr<DatabaseOwners> owners) {
  // The closure holds a shared reference to the owners and takes the key per call, so one function
  // serves different characters.
  return [owners = std::move(owners)](const DbFileKey& key, DbOperation operation) {
    owners->openLogDatabase(logDatabaseFileName(key), std::move(operation));
  };
}

DbAccessFn makeStateDatabaseAccess(std::shared_ptr<DatabaseOwners> owners) {
  return [owners = std::move(owners)](const DbFileKey& key, DbOperation operation) {
    owners->openStateDatabase(stateDatabaseFileName(key), std::move(operation));
  };
}

}  // namespace trevalo
