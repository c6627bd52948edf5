/*
 * Maps the character behind a request's reference to its SQLite file names and passes the work for
 * those files to DatabaseOwners. Both returned lambdas keep their own shared pointer to the
 * owners.
 */
#include "trevalo_server/session_data.h"

#include <utility>

#include "qeth/api.h"
#include "state.h"

namespace trevalo {

std::string logDatabaseFileName(const ApiInfo& info) {
  checkSafeFileName(info.apiName);
  return info.apiName + "-" + std::to_string(info.apiAscension) + ".ascension-log.sqlite3";
}

std::string stateDatabaseFileName(const ApiInfo& info) {
  checkSafeFileName(info.apiName);
  return "character-" + info.apiName + ".state.sqlite3";
}

DbAccessFn makeLogDatabaseAccess(std::shared_ptr<DatabaseOwners> owners) {
  return [owners = std::move(owners)](const RefType& ref, DbOperation operation) {
    // The file name is an argument, so a throw from the status read or the name check comes before
    // openLogDatabase is entered.
    owners->openLogDatabase(logDatabaseFileName(getApiInfo(ref)), std::move(operation));
  };
}

DbAccessFn makeStateDatabaseAccess(std::shared_ptr<DatabaseOwners> owners) {
  return [owners = std::move(owners)](const RefType& ref, DbOperation operation) {
    owners->openStateDatabase(stateDatabaseFileName(getApiInfo(ref)), std::move(operation));
  };
}

}  // namespace trevalo
