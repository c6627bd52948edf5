// The script functions for the game-data cache, the character's status and
// inventory, the program versions, and the chat script's own functions.
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

#include "hardcoded_game_stuff/game_data_parsers.h"
#include "hardcoded_game_stuff/game_data_update.h"
#include "lua/function_bodies.h"
#include "lua/host.h"
#include "qeth/api.h"
#include "qeth/info.h"
#include "support/printed.h"
#include "qeth/util.h"
#include "state.h"
#include "support/stream.h"
#include "support/files.h"

namespace trevalo::script_fn {

namespace {

using Records = std::vector<DataRecord>;

std::string cachePath(const char* file) { return game_data_path(file).string(); }

// Reads the file anew on each call. There are two kinds of failure: a file that cannot be read
// throws from readWholeFile, and text that does not parse as a whole T throws the InternalError
// with the path.
template <class T>
T readCacheValue(const std::string& path) {
  std::optional<T> value = tryRead<T>(readWholeFile(path));
  if (!value) throw InternalError("Error parsing cache file: " + path);
  return std::move(*value);
}

// The first field of that name wins. A missing field gives nullopt, which callers tell apart from
// a field that is present but empty.
std::optional<std::string> recordValue(const Params& record, std::string_view key) {
  for (const auto& [name, value] : record) {
    if (name == key) return value;
  }
  return std::nullopt;
}

// Pushing beyond the reserved slots would overrun the Lua stack. Callers pass the number of values
// they hold on it at one time, not the number of entries in the table.
void checkStack(lua_State* L, int slots) {
  if (!lua_checkstack(L, slots)) throw InternalError("Lua stack cannot grow for a table");
}

// "chat-" + the character's name + ".state", refused when the name could
// leave the state directory.
std::string chatStateFile(const RefType& ref) {
  const std::string name = getApiInfo(ref).apiName;
  // The empty name needs its own check, since "chat-.state" has nothing in it that leads out of
  // the directory.
  if (name.empty()) throw InternalError("Invalid character name for a chat state file: " + showText(name));
  std::string file = "chat-" + name + ".state";
  checkSafeFileName(file);
  return file;
}

// Chat requests run in parallel and each change rewrites the whole chat state
// file, so changes take turns under an exclusive lock on the state directory
// (other processes included); the lock goes with the descriptor.
class ChatStateLock {
 public:
  // A lock taken with flock belongs to the opened descriptor, so each instance opens the directory
  // for itself; that way threads of one process exclude each other as well. If locking throws, fd_
  // is already constructed and closes the descriptor.
  ChatStateLock() {
    const std::string directory = getDirectoryPath("state");
    fd_.reset(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_) throw std::system_error(errno, std::generic_category(), "opening " + directory);
    // The call waits until the lock is free. A signal can interrupt the wait with EINTR, which
    // just means asking again.
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "locking " + directory);
    }
  }

 private:
  FileDescriptor fd_;
};

// Fills both indexes in one pass and records errors instead of throwing, separately for ids and
// names, so that a record without an id still leaves lookups by name working. When two records
// share a key, the later one replaces the earlier.
std::shared_ptr<const ItemDataCache> buildItemTables(const std::string& text) {
  auto tables = std::make_shared<ItemDataCache>();
  std::optional<Records> records = tryRead<Records>(text);
  if (!records) {
    tables->byIdError = tables->byNameError = "Error parsing cache file: " + cachePath(kItemsFile);
    return tables;
  }
  for (const Params& record : *records) {
    std::optional<std::string> id = recordValue(record, "id");
    std::optional<int64_t> number = id ? tryRead<int64_t>(*id) : std::nullopt;
    // An empty error text means no error so far, so the message names the first bad record.
    if (!number && tables->byIdError.empty()) tables->byIdError = "Invalid item record, id: " + show(record);
    if (number) tables->byId[*number] = record;
    std::optional<std::string> name = recordValue(record, "name");
    if (!name && tables->byNameError.empty()) tables->byNameError = "Invalid item record, name: " + show(record);
    if (name) tables->byName[*name] = record;
  }
  // One bad record makes its whole index unusable; the entries are dropped because lookups check
  // the error first.
  if (!tables->byIdError.empty()) tables->byId.clear();
  if (!tables->byNameError.empty()) tables->byName.clear();
  return tables;
}

}  // namespace

// ------------------------------------------------------------ cache readers

int get_semirare_encounters(lua_State* L, const RefType&) {
  push_string_array(L, readCacheValue<std::vector<std::string>>(cachePath(kSemiraresFile)));
  return 1;
}

int get_faxbot_monsterlist(lua_State* L, const RefType&) {
  const Records records = readCacheValue<Records>(cachePath(kFaxbotMonstersFile));
  checkStack(L, 4);
  lua_createtable(L, static_cast<int>(records.size()), 0);
  int n = 1;
  for (const Params& record : records) {
    lua_pushinteger(L, n++);
    push_string_table(L, record);
    lua_rawset(L, -3);
  }
  return 1;
}

int get_pulverize_groups(lua_State* L, const RefType&) {
  const auto groups = readCacheValue<std::vector<PulverizeGroup>>(cachePath(kPulverizeGroupsFile));
  // At the deepest point the stack holds the outer table, the group, its items table, a key and a
  // value: five slots.
  checkStack(L, 5);
  lua_createtable(L, static_cast<int>(groups.size()), 0);
  int n = 1;
  for (const auto& [label, items] : groups) {
    lua_createtable(L, 0, 2);
    pushText(L, label);
    lua_setfield(L, -2, "label");
    lua_createtable(L, 0, static_cast<int>(items.size()));
    for (int64_t item : items) {
      // Items form a set: the number is the key and true the value, so a script tests items[11]
      // directly and gets nil for an item outside the group.
      lua_pushnumber(L, static_cast<lua_Number>(item));
      lua_pushboolean(L, 1);
      lua_rawset(L, -3);
    }
    lua_setfield(L, -2, "items");
    lua_rawseti(L, -2, n++);
  }
  return 1;
}

int get_fallback_choicespoilers(lua_State* L, const RefType&) {
  const Records records = readCacheValue<Records>(cachePath(kChoiceSpoilersFile));
  checkStack(L, 4);
  lua_newtable(L);
  for (const Params& record : records) {
    std::optional<std::string> numberText = recordValue(record, "choice number");
    std::optional<std::string> spoilersText = recordValue(record, "spoilers");
    // Each field is text that is parsed once more. "5" with the spoilers text ["a","b"] becomes
    // t[5] = {"a", "b"}, and a later record for choice 5 replaces that list.
    std::optional<int64_t> number = numberText ? tryRead<int64_t>(*numberText) : std::nullopt;
    std::optional<std::vector<std::string>> spoilers =
        spoilersText ? tryRead<std::vector<std::string>>(*spoilersText) : std::nullopt;
    // One unreadable record fails the whole call instead of being skipped.
    if (!number || !spoilers) throw InternalError("Invalid choice spoiler, id: " + show(record));
    lua_pushnumber(L, static_cast<lua_Number>(*number));
    push_string_array(L, *spoilers);
    lua_rawset(L, -3);
  }
  return 1;
}

// Hands over the file's text unparsed, so malformed content is not noticed here.
std::string get_recipes(const RefType&) { return readWholeFile(cachePath(kRecipesFile)); }

// -------------------------------------------------------------- item tables

std::shared_ptr<const ItemDataCache> load_item_tables(const RefType& ref) {
  // Nothing locks the span from get to set. Two first calls at once may both read the file, and
  // each returns the tables it built.
  const auto& cell = ref.sessionData().itemDataCache;
  if (std::shared_ptr<const ItemDataCache> cached = cell->get()) return cached;
  // A file that cannot be read stores nothing, so the next call tries again;
  // content that does not parse is kept and fails every later lookup.
  std::shared_ptr<const ItemDataCache> tables = buildItemTables(readWholeFile(cachePath(kItemsFile)));
  cell->set(tables);
  return tables;
}

int get_item_data_by_name(lua_State* L, const RefType& ref) {
  std::optional<std::string> name = optionalText(L, 1);
  // Returning 0 gives the script no value at all, not a nil. The argument is checked before the
  // tables are loaded, so a wrong one does not touch the file.
  if (!name) return 0;
  std::shared_ptr<const ItemDataCache> tables = load_item_tables(ref);
  if (!tables->byNameError.empty()) throw InternalError(tables->byNameError);
  auto it = tables->byName.find(*name);
  if (it == tables->byName.end()) return 0;
  push_string_table(L, it->second);
  return 1;
}

int get_item_data_by_id(lua_State* L, const RefType& ref) {
  // lua_isnumber also accepts text that reads as a number, so '25' finds the same item as 25.
  if (!lua_isnumber(L, 1)) return 0;
  const auto id = static_cast<int64_t>(lua_tointeger(L, 1));
  std::shared_ptr<const ItemDataCache> tables = load_item_tables(ref);
  if (!tables->byIdError.empty()) throw InternalError(tables->byIdError);
  auto it = tables->byId.find(id);
  if (it == tables->byId.end()) return 0;
  push_string_table(L, it->second);
  return 1;
}

// ------------------------------------------------------------ status, versions

int get_status_info(lua_State* L, const RefType& ref) {
  push_json_value(L, getCharStatusObj(ref));
  return 1;
}

int get_inventory_counts(lua_State* L, const RefType& ref) {
  const std::vector<std::pair<int64_t, int64_t>> counts = getInventoryCounts(ref);
  checkStack(L, 3);
  lua_createtable(L, 0, static_cast<int>(counts.size()));
  for (const auto& [item, count] : counts) {
    // Keys are numbers, so t[25] finds a count and t['25'] does not.
    lua_pushnumber(L, static_cast<lua_Number>(item));
    lua_pushnumber(L, static_cast<lua_Number>(count));
    lua_rawset(L, -3);
  }
  return 1;
}

std::string get_current_trevalo_version(const RefType&) { return "v" + std::string(versionNumber); }

std::string get_latest_trevalo_version(const RefType&) {
  // The updater's own check, with the hosts and the download it uses.
  return GameDataUpdater().get_latest_version();
}

// -------------------------------------------------------------------- chat

std::string get_character_name(const RefType& ref) { return getApiInfo(ref).apiName; }

std::string get_player_id(const RefType& ref, const std::string& playerName) {
  std::optional<int64_t> id = getPlayerId(playerName, ref);
  // An unknown player is reported as the text "-1", not as an error.
  return id ? std::to_string(*id) : "-1";
}

std::string get_chat_state(const RefType& ref, const std::string& name) {
  const StateMap map = readMapFromFile(chatStateFile(ref));
  auto it = map.find(name);
  // An entry that was never set and one set to the empty text look the same to the script.
  return it == map.end() ? "" : it->second;
}

void set_chat_state(const RefType& ref, const std::string& name, const std::string& value) {
  // Worked out before the lock is taken, because it needs the character's name and may throw, and
  // other writers should not wait for that.
  const std::string file = chatStateFile(ref);
  // Must be a named object: an unnamed temporary would release the lock at the end of this
  // statement.
  const ChatStateLock lock;
  // Read under the lock. A map read earlier could miss another writer's change, and writing it
  // back would erase that change.
  StateMap map = readMapFromFile(file);
  map[name] = value;
  writeMapToFile(file, map);
}

}  // namespace trevalo::script_fn
