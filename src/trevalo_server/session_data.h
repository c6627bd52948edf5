// The database access operations of a game session: they find the file of
// the reference's character (the page-load log of its current ascension, or
// its state database) and queue an operation for that file's owner thread.
// The file name is worked out anew for every operation, so the log follows
// the character into a new ascension without any change of session.
//
// Thread-safety: the returned functions are safe for concurrent use.
#pragma once

#include <memory>
#include <string>

#include "qeth/util_types.h"
#include "trevalo_server/database_owners.h"

namespace trevalo {

// apiName "-" apiAscension ".ascension-log.sqlite3".
// THROWS InternalError for a character name that is empty or holds "/", a
// NUL byte or "..", so no file can be placed outside its directory.
std::string logDatabaseFileName(const ApiInfo& info);
// "character-" apiName ".state.sqlite3". THROWS as logDatabaseFileName.
std::string stateDatabaseFileName(const ApiInfo& info);

// The session's logDatabase and stateDatabase. Each call reads the
// character's status with getApiInfo (so the reference must carry its page
// operations), forms the file name and queues the operation; it returns once
// the operation is queued. THROWS whatever getApiInfo, the name check or the
// opening of the file throws (DatabaseOwners refuses a name too long to have
// SQLite's journal beside it); nothing is queued then.
// REQUIRES: owners outlive every use of the returned function.
DbAccessFn makeLogDatabaseAccess(std::shared_ptr<DatabaseOwners> owners);
DbAccessFn makeStateDatabaseAccess(std::shared_ptr<DatabaseOwners> owners);

}  // namespace trevalo
