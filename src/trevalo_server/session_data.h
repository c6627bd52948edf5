// The database access operations of a game session: they find the file of
// a character (the page-load log of one of its ascensions, or its state
// database) and queue an operation for that file's owner thread. Callers
// name the character and ascension the data belongs to (a state write the
// loaded state it changed, a page-load row the status after its page), so
// no operation waits for a game reply, and the log follows the character
// into a new ascension without any change of session.
//
// Thread-safety: the returned functions are safe for concurrent use.
#pragma once

#include <memory>
#include <string>

#include "qeth/util_types.h"
#include "database/owners.h"

namespace trevalo {

// characterName "-" ascension ".ascension-log.sqlite3".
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
