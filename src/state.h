// The per-character state store: the named state sets kept in memory in the
// session's LoadedState and in tables of the character's state database, the
// loading of a session's state, the settings mirror document stored on the
// game server, and the small name/value state files.
//
// Sets: "request" (memory only), "session", "character", "ascension", "day".
// Reads touch memory only. A write changes memory first (under the cell's
// update lock, so concurrent writers never lose each other's change) and then
// queues its statements for the state database's owner thread without
// waiting. Loads and the bulk store go through the same queue, so they see
// every write queued before them.
//
// Each concern has its own file: the shared maps in state.cpp, the sets in
// state_sets.cpp, the load in state_load.cpp, the mirror document in
// state_mirror.cpp and the state files in state_files.cpp; what they share is
// state_internal.h.
//
// Thread-safety: every function may be called from any thread. None holds a
// lock across a network request or a database wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qeth/util_types.h"
#include "support/json.h"

namespace trevalo {

// Ordered by name, one value per name.
using StateMap = std::map<std::string, std::string>;

// A StateMap shared by the copies of a LoadedState until one of them changes
// it: copying a LoadedState copies five pointers, and a write copies only the
// map it changes. The shared map itself never changes. Reads as a const
// StateMap; every change (assignment, operator[], erase) puts a changed copy
// in place, leaving other holders of the old map untouched.
// One thread at a time per object; the maps it shares are safe to share.
class SharedStateMap {
 public:
  using const_iterator = StateMap::const_iterator;
  using iterator = const_iterator;
  using value_type = StateMap::value_type;

  SharedStateMap() = default;
  SharedStateMap(StateMap map) : map_(std::make_shared<const StateMap>(std::move(map))) {}
  SharedStateMap(std::initializer_list<value_type> entries) : SharedStateMap(StateMap(entries)) {}

  const StateMap& get() const { return map_ ? *map_ : emptyMap(); }
  operator const StateMap&() const { return get(); }

  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  const_iterator find(const std::string& name) const { return get().find(name); }
  size_t count(const std::string& name) const { return get().count(name); }
  const std::string& at(const std::string& name) const { return get().at(name); }
  size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }

  // Binds name to value in a changed copy.
  void set(const std::string& name, const std::string& value);
  // Removes name in a changed copy; no copy when name is absent.
  void erase(const std::string& name);
  // The value of name in a changed copy, made empty when absent.
  std::string& operator[](const std::string& name);

  friend bool operator==(const SharedStateMap& a, const SharedStateMap& b) {
    return a.map_ == b.map_ || a.get() == b.get();
  }
  friend bool operator==(const SharedStateMap& a, const StateMap& b) { return a.get() == b; }

 private:
  static const StateMap& emptyMap();
  // A copy of the map that only this object holds, now in place.
  StateMap& changedCopy();

  std::shared_ptr<const StateMap> map_;  // null: empty
};

// Who the loaded state belongs to; a change of any field makes a reload.
struct SessionIdentity {
  std::string characterName;
  int64_t ascension = 0;
  int64_t day = 0;
  std::string sessionId;  // 32 lower-case hexadecimal digits
  bool operator==(const SessionIdentity&) const = default;
};

// The content of a session's loadedState cell. Immutable once in the cell:
// every change puts a changed copy in its place, which shares the maps it
// does not change.
struct LoadedState {
  SessionIdentity identity;
  SharedStateMap request;
  SharedStateMap session;
  SharedStateMap character;
  SharedStateMap ascension;
  SharedStateMap day;
  bool operator==(const LoadedState&) const = default;
};

// ------------------------------------------------------------ state sets

// The table of a persistent set: "character", "ascension_A", "day_A_D",
// "session_A_D_S" (A ascension, D day, S session id).
// THROWS InternalError "Invalid state table type: " + set for any other set
// ("request" included); InternalError when the request has no session id
// (for "session") or a number or session id is malformed (checked before any
// name is built); whatever getApiInfo throws.
std::string stateTableName(const RefType& ref, const std::string& set);
// The same from a status summary and a session id, without any request.
std::string stateTableName(const ApiInfo& info, const std::optional<std::string>& sessionId,
                           const std::string& set);
// The same for the loaded state of identity (an empty sessionId stands for
// none).
std::string stateTableName(const SessionIdentity& identity, const std::string& set);

// The commits of the state values written in one session, so that a
// request's answer can wait for those its scripts set (SessionDataType's
// stateWrites). Only the latest commit per database file is kept: the owner
// thread commits a file's operations in queue order, so it stands for every
// earlier one.
// Thread-safety: safe for concurrent use.
class StateWriteCommits {
 public:
  // How many writes were added so far.
  uint64_t count() const;
  void add(const std::string& file, Waitable<void> committed);
  // When more than count writes were added so far, waits for the latest
  // commit of every file, at most timeout in all; a write that failed has
  // been reported by its owner thread. False when the time ran out.
  bool waitForWritesAfter(uint64_t count, std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mu_;
  uint64_t count_ = 0;                            // guarded by mu_
  std::map<std::string, Waitable<void>> latest_;  // guarded by mu_
};

// The value of name in the set, from memory; nullopt when there is none.
// THROWS InternalError "Invalid state while trying to read" unless the state
// is readable; InternalError when no state is loaded; "Invalid state table
// type: " + set.
std::optional<std::string> getState(const RefType& ref, const std::string& set, const std::string& name);

// Binds name to value in the set in memory, then (all sets but "request")
// queues the table's create and store statements without waiting. The table
// and the database file are those of the loaded state that was changed (its
// identity), never read from the game's status.
// THROWS as getState, before any change; afterwards whatever stateTableName
// or the stateDatabase queueing throws (the memory change then stays).
void setState(const RefType& ref, const std::string& set, const std::string& name, const std::string& value);

// Removes name from the set in memory (no change when absent), then queues
// the create and delete statements. THROWS as setState.
void unsetState(const RefType& ref, const std::string& set, const std::string& name);

// unsetState of every day-set name beginning with "fight.", in name order.
void uglyhack_resetFightState(const RefType& ref);

// Rewrites the character, ascension and day tables from memory in one
// transaction (each emptied first), waits for it and prints "storing loaded
// settings.". On any failure the transaction is rolled back and the failure
// raised here. THROWS InternalError when the state is not readable; the
// failures of stateTableName, of the queueing and of the statements.
void mirrorStateIntoDatabase(const RefType& ref);

// ----------------------------------------------------------- state load

// Character name, ascension and day of the status, and the request's
// session id. THROWS InternalError when the request has no session id;
// whatever getApiInfo throws.
SessionIdentity getSessionIdentity(const RefType& ref);

// Makes sure the session's loadedState belongs to the current identity:
// unchanged identity does nothing; otherwise the four persistent sets are
// read from the state database (waiting for its owner thread), the request
// set starts empty, the session's script instance cache is emptied (the
// luaScriptCache cell is set to nullptr, which stands for no instances) and
// the new state is stored. Returns the state now loaded (never null).
// THROWS on any failure, leaving loadedState and the script cache as they
// were: no session id, the status read, the database, InternalError "Error
// loading state from database" for a row of another shape.
std::shared_ptr<const LoadedState> loadStateFromDatabase(const RefType& ref);

// -------------------------------------------------------- settings mirror

// The mirror document of the loaded state: {"character": {"name", "state"},
// "ascension": {"ascension", "state"}, "day": {"ascension-day", "state"},
// "timestamp": {"turnsplayed"}}, all values strings. Prints the line
// "new server settings timestamp: (turns,...)".
// THROWS InternalError when the state is not readable or not loaded, when the
// session set lacks "character", "ascension number" or "day", or one of the
// two numbers is not an integer.
Json makeStateJSON(const RefType& ref, int64_t turnsPlayed);

// Applies a stored mirror document to the loaded state and returns what was
// taken: ["Nothing"], ["account","skills"], [... ,"ascension flags"] or
// [... ,"day flags"]. Only the character, ascension and day maps may change,
// each replaced whole; nothing is written to the database.
// THROWS InternalError for a document of another shape or a member the chosen
// branch needs that is missing or unreadable, and as makeStateJSON; the
// loaded state is then unchanged.
std::vector<std::string> loadStateJSON(const RefType& ref, const Json& stored, int64_t currentTurnsPlayed);

// ------------------------------------------------------------ state files

// The map held by the state file name in the "state" directory. A missing file
// prints "State file <name> does not already exist." and gives the empty map.
// THROWS InternalError "Error parsing file: " + name for any other content than
// one printed map (optionally followed by one line feed); std::system_error for
// other read failures; InternalError for an unsafe name.
StateMap readMapFromFile(const std::string& name);

// Replaces the state file name with the printed map and a line feed, through
// a temporary file and a rename (readable by the owner only).
// THROWS InternalError for an unsafe name; the write's failure (the old file
// then stays as it was).
void writeMapToFile(const std::string& name, const StateMap& map);

}  // namespace trevalo
