/*
 * Keeps a session's game state in memory and carries it to and from SQLite tables, a JSON document
 * and map files. The loaded state is an immutable snapshot in a cell: readers hold the snapshot
 * they took, and a change swaps in an altered copy under the cell's lock. Setting one value
 * changes memory first and then queues a database write without waiting for it.
 * loadStateFromDatabase fills the cell; the other calls that use the state throw until it holds
 * one. The JSON functions take their name and numbers from the session map, and loading a document
 * changes memory alone.
 */
#include "state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <future>
#include <system_error>
#include <utility>

#include "platform.h"
#include "qeth/api.h"
#include "qeth/database.h"
#include "support/printed.h"
#include "qeth/util.h"
#include "logging.h"
#include "support/stream.h"
#include "trevalo_server/lost_writes.h"

namespace trevalo {

namespace {

using StateCell = Cell<std::shared_ptr<const LoadedState>>;

// One line on standard output, written in one piece.
void printLine(const std::string& text) {
  // The newline goes into the same fwrite call as the text, so another thread's line cannot come
  // between them.
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// ------------------------------------------------------------ sets

bool isStateSet(const std::string& set) {
  return set == "ascension" || set == "character" || set == "day" || set == "request" || set == "session";
}

// Being noreturn lets functions that return a value end with this call.
[[noreturn]] void invalidSet(const std::string& set) { throw InternalError("Invalid state table type: " + set); }

// The set's map, tested in the order ascension, character, day, request,
// session. THROWS InternalError for any other name.
template <class State>
auto& selectMap(State& state, const std::string& set) {
  // The constness of State carries over to the result: a const snapshot gives a read-only map, a
  // copy being changed gives a writable one.
  if (set == "ascension") return state.ascension;
  if (set == "character") return state.character;
  if (set == "day") return state.day;
  if (set == "request") return state.request;
  if (set == "session") return state.session;
  invalidSet(set);
}

// Hands the same pointer back, so the caller can test and keep a snapshot in one expression.
std::shared_ptr<const LoadedState> requireLoaded(std::shared_ptr<const LoadedState> state) {
  if (!state) throw InternalError("No state is loaded for this session");
  return state;
}

// Table names are put into SQL texts, so everything in them is checked first.
void checkTableNumber(int64_t value, const char* what) {
  // A minus sign would break the unquoted table name, as in "day_12_-3". Zero is allowed.
  if (value < 0) throw InternalError(std::string("Invalid ") + what + " for a state table name: " + showInteger(value));
}

void checkSessionId(const std::string& id) {
  // Exactly 32 hexadecimal digits of either case; an empty or shorter id fails on its size.
  bool ok = id.size() == 32;
  for (char c : id) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  if (!ok) throw InternalError("Invalid session id for a state table name: " + showText(id));
}

// SQL cannot bind a table name as a parameter, so it is joined into the text here, while names and
// values go through "?" in the statements below.
std::string createTableSql(const std::string& table) {
  return "CREATE TABLE IF NOT EXISTS " + table + "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));";
}
// The primary key on name makes this overwrite an existing row, so a name has at most one value.
std::string storeSql(const std::string& table) { return "INSERT OR REPLACE INTO " + table + "(name, value) VALUES(?, ?);"; }
std::string removeSql(const std::string& table) { return "DELETE FROM " + table + " WHERE name = ?;"; }
std::string emptySql(const std::string& table) { return "DELETE FROM " + table + ";"; }
std::string selectSql(const std::string& table) { return "SELECT name, value FROM " + table + ";"; }

// Replaces the cell's state with a changed copy, serialized with every other
// replacement of the cell. The copy shares the maps that change leaves
// alone. change runs under the cell's update lock and must not block.
// THROWS when no state is loaded (nothing changes then).
template <class F>
void changeLoadedState(StateCell& cell, F change) {
  cell.update([&](std::shared_ptr<const LoadedState> current) {
    // Built inside the update from the state current at that moment, so a replacement made just
    // before is not lost.
    auto next = std::make_shared<LoadedState>(*requireLoaded(std::move(current)));
    change(*next);
    return std::shared_ptr<const LoadedState>(std::move(next));
  });
}

// The key depends on the character's name alone, so a new day or ascension stays in the same file
// and just uses other tables.
DbFileKey stateFileKey(const SessionIdentity& identity) { return DbFileKey{identity.characterName, 0}; }

// Queues the write of one value into the table of the loaded state it was
// made in (identity), so memory and database agree also when the page that
// made it began a new day, and no write waits for a game reply. The commit is
// remembered for the answers of the session's requests, and a loss is told
// on the session's next page.
void writeOne(const RefType& ref, const SessionIdentity& identity, const std::string& set, const std::string& name,
              const std::optional<std::string>& value) {
  // Worked out before anything is queued, so a bad number or session id throws to the caller and
  // not inside the operation.
  const std::string table = stateTableName(identity, set);
  // Captures copies, because the operation may run after this call and its reference arguments are
  // gone.
  auto write = [table, name, value](Database& db) {
    // The first value of a new day or ascension finds no table yet, and a removal would fail
    // without one too.
    execDatabase(db, createTableSql(table), {});
    if (value) {
      execDatabase(db, storeSql(table), {name, *value});
    } else {
      execDatabase(db, removeSql(table), {name});
    }
  };
  const DbFileKey key = stateFileKey(identity);
  const SessionDataType& session = ref.sessionData();
  // Yields the operation to queue and a handle that becomes ready when its outcome is known; the
  // two go to different owners.
  auto [operation, committed] = watchedWrite(session.lostWrites, LostWrites::What::StateValue, key, std::move(write));
  session.stateDatabase(key, std::move(operation));
  // Commits are recorded only where the session has a recorder. They are filed under the
  // character's name, the varying part of the file key.
  if (session.stateWrites) session.stateWrites->add(key.characterName, std::move(committed));
}

void changeOne(const RefType& ref, const std::string& set, const std::string& name,
               const std::optional<std::string>& value) {
  // Tested before the cell is touched, so an unknown set is reported even when no state is loaded.
  if (!isStateSet(set)) invalidSet(set);
  StateCell& cell = *getStateRef(ref);
  SessionIdentity identity;
  changeLoadedState(cell, [&](LoadedState& state) {
    // Taken inside the update, so it belongs to the very state that was changed. Read separately,
    // it could already be that of a new day, and the value would go to the wrong table.
    identity = state.identity;
    SharedStateMap& map = selectMap(state, set);
    if (value) {
      map.set(name, *value);
    } else {
      map.erase(name);
    }
  });
  // Request values live in memory alone; stateTableName knows no table for them and would throw.
  if (set == "request") return;
  writeOne(ref, identity, set, name, value);
}

// ------------------------------------------------------------ load

// The rows of one state table as a map.
StateMap readTable(Database& db, const std::string& table) {
  (void)queryDatabase(db, createTableSql(table), {});
  StateMap map;
  // A table that was just created gives no rows and so an empty map.
  for (const DbRow& row : queryDatabase(db, selectSql(table), {})) {
    // The table is declared NOT NULL, but CREATE TABLE IF NOT EXISTS leaves an older table as it
    // is, so both columns are tested before they are dereferenced.
    if (row.size() != 2 || !row[0] || !row[1]) throw InternalError("Error loading state from database");
    map[*row[0]] = *row[1];
  }
  return map;
}

// Numbers are kept as text like other state values; the mirror functions parse them again.
StateMap sessionSeed(const ApiInfo& info) {
  return {{"character", info.apiName},
          {"pwd", info.apiPwd},
          {"ascension number", showInteger(info.apiAscension)},
          {"day", showInteger(info.apiDaysThisRun)}};
}

// Changes of one map from before to after, applied to target.
void reapplyChanges(const SharedStateMap& before, const SharedStateMap& after, SharedStateMap& target) {
  // Replays what happened between two snapshots onto a third map. With before {a:1, b:2} and after
  // {b:3, c:4}, target loses a, gets b=3 and c=4, and keeps its other entries. Equal maps leave
  // target untouched and uncopied.
  if (before == after) return;
  for (const auto& [name, value] : before) {
    if (!after.count(name)) target.erase(name);
  }
  for (const auto& [name, value] : after) {
    auto old = before.find(name);
    // An unchanged value is skipped, so target keeps the one it has, which may differ.
    if (old == before.end() || old->second != value) target.set(name, value);
  }
}

// ------------------------------------------------------------ mirror

std::string sessionValue(const RefType& ref, const char* name) {
  auto value = getState(ref, "session", name);
  if (!value) throw InternalError(std::string("The session state has no value \"") + name + "\"");
  return *value;
}

// Accepts what tryRead takes as an integer, such as "0x0C" for 12; "3rd" is refused.
int64_t sessionNumber(const std::string& text, const char* name) {
  auto number = tryRead<int64_t>(text);
  if (!number) throw InternalError(std::string("The session value \"") + name + "\" is not an integer: " + showText(text));
  return *number;
}

// The result points into object, which must outlive it.
const Json& mirrorMember(const Json& object, const char* name) {
  const Json* member = object.find(name);
  if (!member) throw InternalError(std::string("Stored settings have no member \"") + name + "\"");
  return *member;
}

// Reads the string field without looking at the value's kind, so stored must have passed
// isObjectOfStringObjects first.
const std::string& mirrorText(const Json& stored, const char* outer, const char* inner) {
  return mirrorMember(mirrorMember(stored, outer), inner).string;
}

// Parses the text that show() made for the map when the document was written.
StateMap mirrorMap(const Json& stored, const char* outer) {
  auto map = tryRead<StateMap>(mirrorText(stored, outer, "state"));
  if (!map) throw InternalError(std::string("Stored settings hold an unreadable \"") + outer + "\" state");
  return std::move(*map);
}

// Checks the shape alone: an empty object passes, and a missing member is found later by
// mirrorMember.
bool isObjectOfStringObjects(const Json& value) {
  if (!value.isObject()) return false;
  for (const auto& [name, inner] : value.object) {
    if (!inner.isObject()) return false;
    for (const auto& [innerName, text] : inner.object) {
      if (text.kind != Json::Kind::String) return false;
    }
  }
  return true;
}

// Keeps the members in the order given, which is the order they are dumped in.
Json jsonObject(std::vector<std::pair<std::string, std::string>> members) {
  std::vector<std::pair<std::string, Json>> object;
  for (auto& [name, text] : members) object.emplace_back(std::move(name), Json::fromString(std::move(text)));
  return Json::fromObject(std::move(object));
}

}  // namespace

// ================================================================ maps

const StateMap& SharedStateMap::emptyMap() {
  // Built once, on first use, and kept until the program ends, so references to it stay valid.
  static const StateMap kEmpty;
  return kEmpty;
}

// The copy-on-write step: copies the whole map, points this object at the copy and returns it for
// writing. Other holders of the old map see no change. The reference is meant for immediate use;
// once this object has been copied again, a write through it would show in that copy too.
StateMap& SharedStateMap::changedCopy() {
  auto copy = std::make_shared<StateMap>(get());
  // Taken before the move; the map itself stays where it is when the pointer moves.
  StateMap& map = *copy;
  map_ = std::move(copy);
  return map;
}

// Costs a copy of the whole map per call, even when the value is the same.
void SharedStateMap::set(const std::string& name, const std::string& value) { changedCopy()[name] = value; }

void SharedStateMap::erase(const std::string& name) {
  // Removing an absent name leaves the map shared and costs no copy.
  if (count(name)) changedCopy().erase(name);
}

// Copies the map even if the caller just reads, and adds an empty value for an absent name, as
// std::map does.
std::string& SharedStateMap::operator[](const std::string& name) { return changedCopy()[name]; }

// ================================================================ state sets

std::string stateTableName(const ApiInfo& info, const std::optional<std::string>& sessionId, const std::string& set) {
  // Ascension 12 on day 3 gives "ascension_12", "day_12_3" and "session_12_3_" followed by the
  // session id. Old days and ascensions thus keep their own tables. "request" matches no branch
  // and throws.
  if (set == "ascension") {
    checkTableNumber(info.apiAscension, "ascension number");
    return "ascension_" + showInteger(info.apiAscension);
  }
  // Needs no number: the database file is already chosen by the character's name.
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
    // The id comes from a cookie and becomes part of an SQL text.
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
  // An empty id becomes no id, so the session set fails with the message about a missing id and
  // the other sets still work.
  if (!identity.sessionId.empty()) sessionId = identity.sessionId;
  return stateTableName(info, sessionId, set);
}

std::string stateTableName(const RefType& ref, const std::string& set) {
  const ApiInfo info = getApiInfo(ref);
  std::optional<std::string> sessionId;
  // The cookie is consulted for the session set alone, so the other names can be made for a
  // request without one.
  if (set == "session") sessionId = ref.connection().cookie.sessionId;
  return stateTableName(info, sessionId, set);
}

std::optional<std::string> getState(const RefType& ref, const std::string& set, const std::string& name) {
  // Holding the snapshot keeps the map alive during the lookup even if another thread replaces the
  // state. The value is returned as a copy.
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

// A caller notes this number, lets work run, and passes it to waitForWritesAfter to wait if
// anything was added since.
uint64_t StateWriteCommits::count() const {
  std::lock_guard lock(mu_);
  return count_;
}

void StateWriteCommits::add(const std::string& file, Waitable<void> committed) {
  // Declared before the lock, so it is destroyed after the unlock: the old handle's cleanup does
  // not run while the mutex is held.
  Waitable<void> replaced;
  std::lock_guard lock(mu_);
  ++count_;
  // One handle is kept per file, the last added, so the map grows with the number of files and not
  // of writes.
  replaced = std::exchange(latest_[file], std::move(committed));
}

bool StateWriteCommits::waitForWritesAfter(uint64_t count, std::chrono::milliseconds timeout) {
  std::map<std::string, Waitable<void>> waiting;
  {
    std::lock_guard lock(mu_);
    // Nothing was added since the caller's count, so there is no wait, even if older writes are
    // still under way.
    if (count_ <= count) return true;
    // Copied so that the waiting below happens without the mutex and add() is not held up.
    waiting = latest_;
  }
  // One deadline for all files together; the timeout does not start again for each file.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (const auto& [file, committed] : waiting) {
    // Asks for readiness alone; the outcome of the write is not fetched here.
    if (committed.wait_until(deadline) != std::future_status::ready) return false;
  }
  return true;
}

void uglyhack_resetFightState(const RefType& ref) {
  // The loop runs over this snapshot while unsetState swaps new maps into the cell, so erasing
  // does not disturb the iteration.
  const auto state = requireLoaded(getStateRef(ref)->get());
  for (const auto& [name, value] : state->day) {
    // A prefix test: "fight.x" is removed, "fights" stays. Each removal is a separate change and a
    // separate queued write.
    if (name.rfind("fight.", 0) == 0) unsetState(ref, "day", name);
  }
}

void mirrorStateIntoDatabase(const RefType& ref) {
  // One snapshot supplies the three maps, so they belong to the same moment and identity.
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
    // Still true when COMMIT itself throws, so a rollback is tried then as well.
    bool open = true;
    try {
      for (const auto& [table, map] : tables) {
        execDatabase(db, createTableSql(table), {});
        // Emptied first, so names that are gone from memory do not survive in the table. Inside
        // the transaction, other connections do not see the empty table.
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
    // Reached after the commit alone, since the handler above rethrows.
    printLine("storing loaded settings.");
  });
  ref.sessionData().stateDatabase(stateFileKey(state->identity), std::move(operation));
  // Waits for the operation to finish, unlike single writes, which are queued and left.
  done.get();
}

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
  // Throws here for a request without a session id, before anything is queued.
  const SessionIdentity identity = identityOf(info, ref);
  const std::optional<std::string>& sessionId = ref.connection().cookie.sessionId;

  const SessionDataType& session = ref.sessionData();
  // Serves twice: as the answer if it already fits, and as the base for finding changes made
  // during the read.
  const std::shared_ptr<const LoadedState> seen = session.loadedState->get();
  // A difference in name, ascension, day or session id forces a read, so the step from day 3 to
  // day 4 loads the new day's table.
  if (seen && seen->identity == identity) return seen;

  return log_time_interval(ref, "read state from db", [&]() -> std::shared_ptr<const LoadedState> {
    printLine("loading state from DB...");
    // All four names are made before the operation is queued, so a bad one throws without a
    // database read.
    const std::string sessionTable = stateTableName(info, sessionId, "session");
    const std::string characterTable = stateTableName(info, sessionId, "character");
    const std::string ascensionTable = stateTableName(info, sessionId, "ascension");
    const std::string dayTable = stateTableName(info, sessionId, "day");

    auto [operation, read] = dbOperationWithResult(DbTransaction::Shared, [=](Database& db) {
      LoadedState loaded;
      loaded.identity = identity;
      loaded.session = readTable(db, sessionTable);
      // A session table without "character" counts as new and its map is replaced by the seed. The
      // seed goes into memory; this code does not write it to the table.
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
    // Waits for the read to finish.
    const LoadedState& fresh = read.get();

    // Emptied before the new state goes into the cell.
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
      // Passed out of the update, so the caller gets exactly the snapshot installed here and not a
      // later one.
      stored = next;
      return stored;
    });
    return stored;
  });
}

// ================================================================ mirror

Json makeStateJSON(const RefType& ref, int64_t turnsPlayed) {
  // Missing session values throw before anything is printed.
  const std::string character = sessionValue(ref, "character");
  const std::string ascensionText = sessionValue(ref, "ascension number");
  const std::string dayText = sessionValue(ref, "day");
  const auto state = requireLoaded(getStateRef(ref)->get());

  const Json timestamp = jsonObject({{"turnsplayed", showInteger(turnsPlayed)}});
  printLine("new server settings timestamp: (" + showInteger(turnsPlayed) + "," + timestamp.dump() + ")");

  // Parsed and printed again below, so "0x0C" is written as "12". loadStateJSON compares the day
  // as text and relies on this plain form.
  const int64_t ascension = sessionNumber(ascensionText, "ascension number");
  const int64_t day = sessionNumber(dayText, "day");
  // Request and session maps are left out; ascension 12 on day 3 gives the day's key "12-3".
  return Json::fromObject({
      {"character", jsonObject({{"name", character}, {"state", show(state->character.get())}})},
      {"ascension", jsonObject({{"ascension", showInteger(ascension)}, {"state", show(state->ascension.get())}})},
      {"day", jsonObject({{"ascension-day", showInteger(ascension) + "-" + showInteger(day)},
                          {"state", show(state->day.get())}})},
      {"timestamp", timestamp},
  });
}

std::vector<std::string> loadStateJSON(const RefType& ref, const Json& stored, int64_t currentTurnsPlayed) {
  // The three values are required up front, even if the document is then turned down as old or as
  // another character's.
  const std::string character = sessionValue(ref, "character");
  const std::string ascensionText = sessionValue(ref, "ascension number");
  const std::string dayText = sessionValue(ref, "day");
  StateCell& cell = *getStateRef(ref);
  (void)requireLoaded(cell.get());

  // The lookups below read string fields without checking kinds and depend on this test.
  if (!isObjectOfStringObjects(stored)) {
    throw InternalError("Stored settings are not an object of objects of texts");
  }
  // No timestamp at all is an ordinary outcome, while one that is present but unreadable throws.
  const Json* timestamp = stored.find("timestamp");
  if (!timestamp) {
    printLine("no turnsplayed timestamp for server settings");
    return {"Nothing"};
  }
  const Json* storedTurnsText = timestamp->find("turnsplayed");
  const auto storedTurns = storedTurnsText ? tryRead<int64_t>(storedTurnsText->string) : std::nullopt;
  if (!storedTurns) throw InternalError("Stored settings have no usable turnsplayed timestamp");
  // Equal turns are accepted: with 121 now, 121 and 500 pass and 120 is old.
  if (*storedTurns < currentTurnsPlayed) {
    printLine("server settings are old (" + showInteger(*storedTurns) + "," + showInteger(currentTurnsPlayed) + ")");
    return {"Nothing"};
  }

  printLine("loading character state");
  // Compared byte for byte, so "hero" is not "Hero".
  if (mirrorText(stored, "character", "name") != character) return {"Nothing"};

  std::vector<std::string> result = {"account", "skills"};
  // Parsed maps wait here until the whole document has been read, so a failure further down leaves
  // the loaded state unchanged.
  std::optional<StateMap> characterMap, ascensionMap, dayMap;
  printLine("loading ascension state");
  characterMap = mirrorMap(stored, "character");
  // An unreadable stored number counts as a different ascension and keeps the character map, while
  // an unreadable number in the session throws.
  const auto storedAscension = tryRead<int64_t>(mirrorText(stored, "ascension", "ascension"));
  const int64_t ascension = sessionNumber(ascensionText, "ascension number");
  if (storedAscension && *storedAscension == ascension) {
    printLine("loading day state");
    ascensionMap = mirrorMap(stored, "ascension");
    result.push_back("ascension flags");
    const int64_t day = sessionNumber(dayText, "day");
    // Compared as text with the plain form that makeStateJSON writes, so "12-03" does not match
    // "12-3".
    if (mirrorText(stored, "day", "ascension-day") == showInteger(ascension) + "-" + showInteger(day)) {
      dayMap = mirrorMap(stored, "day");
      result.push_back("day flags");
    }
  }

  // One update applies the maps together, so a reader sees none or all of them. The tables are not
  // written; mirrorStateIntoDatabase does that for the loaded state.
  changeLoadedState(cell, [&](LoadedState& state) {
    if (characterMap) state.character = std::move(*characterMap);
    if (ascensionMap) state.ascension = std::move(*ascensionMap);
    if (dayMap) state.day = std::move(*dayMap);
  });
  return result;
}

// ================================================================ files

void checkSafeFileName(const std::string& name) {
  // ".." is refused anywhere in the name, so "a..b" fails too. A NUL byte would cut the path short
  // at c_str().
  if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
      name.find("..") != std::string::npos) {
    throw InternalError("Refusing the file name " + showText(name) +
                        ": it is empty or holds \"/\", a NUL byte or \"..\"");
  }
}

StateMap readMapFromFile(const std::string& name) {
  checkSafeFileName(name);
  const std::string path = getFilePath("state", name);
  // O_CLOEXEC keeps the descriptor out of programs started by exec.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // Saved at once, because later calls may overwrite errno.
    const int error = errno;
    // A file that does not exist reads as an empty map; other open errors throw.
    if (error == ENOENT) {
      printLine("State file " + name + " does not already exist.");
      return {};
    }
    throw std::system_error(error, std::generic_category(), "reading " + path);
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      // A signal interrupted the read before any data came, so it is tried again.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "reading " + path);
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  std::string_view body = text;
  // Drops one final newline, such as an editor adds; a second one is left for the parser.
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  auto map = tryRead<StateMap>(body);
  if (!map) throw InternalError("Error parsing file: " + name);
  return std::move(*map);
}

void writeMapToFile(const std::string& name, const StateMap& map) {
  checkSafeFileName(name);
  const std::string path = getFilePath("state", name);
  // Writes show()'s text, the form readMapFromFile parses.
  write_file_atomically(path, getDirectoryPath("state"), show(map));
}

}  // namespace trevalo
